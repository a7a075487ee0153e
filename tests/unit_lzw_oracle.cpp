// The LZW decoder on streams from an encoder written here, apart from the test GIF builder's,
// with giflib's decoder as the oracle: an encoder that never clears and so fills the table to
// code 4095 and keeps coding with it, every root width from 2 to 8, and end codes that come
// before the last pixel.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>

#include "decode_helper.h"
#include "gif/lzw.h"

using namespace lumivert;

namespace {

struct encoded {
    bytes data;         // the packed codes
    int last_entry = 0; // the highest code the table reached
    // Uses of code 4095 later than right after its entry was made: the one use a decoder gets
    // right without the entry is the previous string plus its own first index.
    int late_uses_of_4095 = 0;
    std::vector<uint8_t> string_of_4095;
};

// A plain LZW encoder: a leading clear code unless told otherwise, no clear when the table is
// full (later codes are all 12 bits wide and add nothing), and an end code after `coded` of
// the indices (all of them by default). The code width follows the decoder's table, which gets
// each entry one code later than the encoder's. Root widths from 2 on: GIF allows no narrower,
// and below 2 the program widens one code later than giflib (tested on chosen codes elsewhere).
encoded encode(const std::vector<uint8_t>& indices, int root_width, bool leading_clear = true,
               size_t coded = SIZE_MAX) {
    const int clear = 1 << root_width;
    encoded out;
    uint64_t bits = 0;
    int bit_count = 0;
    int width = root_width + 1;
    int decoder_next = clear + 2;
    long emitted = 0;
    long made_4095_at = -1;
    auto put = [&](int code) {
        bits |= uint64_t(code) << bit_count;
        bit_count += width;
        while (bit_count >= 8) {
            out.data.push_back(static_cast<uint8_t>(bits));
            bits >>= 8;
            bit_count -= 8;
        }
    };
    auto emit = [&](int code) {
        if (code == 4095 && made_4095_at >= 0 && emitted > made_4095_at + 1) {
            ++out.late_uses_of_4095;
        }
        put(code);
        if (emitted > 0 && decoder_next < 4096) {
            ++decoder_next;
        }
        if (decoder_next >= (1 << width) && width < 12) {
            ++width;
        }
        ++emitted;
    };
    std::map<std::pair<int, int>, int> table;
    int next = clear + 2;
    if (leading_clear) {
        put(clear);
    }
    size_t n = coded < indices.size() ? coded : indices.size();
    if (n > 0) {
        int current = indices[0];
        size_t started = 0; // where the string of `current` begins
        for (size_t i = 1; i < n; ++i) {
            auto found = table.find({current, indices[i]});
            if (found != table.end()) {
                current = found->second;
                continue;
            }
            emit(current);
            size_t code_start = started;
            started = i;
            if (next < 4096) {
                if (next == 4095) {
                    // The entry's string is the code's own plus the next index, which ends
                    // where that string ends.
                    out.string_of_4095.assign(indices.begin() + long(code_start),
                                              indices.begin() + long(i) + 1);
                }
                out.last_entry = next;
                made_4095_at = next == 4095 ? emitted - 1 : made_4095_at;
                table[{current, indices[i]}] = next++;
            }
            current = indices[i];
        }
        emit(current);
    }
    put(clear + 1);
    if (bit_count > 0) {
        out.data.push_back(static_cast<uint8_t>(bits));
    }
    return out;
}

// A one-image GIF of the codes, for giflib.
bytes gif_of(const bytes& codes, int root_width, int width, int height) {
    bytes gif;
    put_header(gif);
    int table_bits = root_width < 1 ? 1 : root_width;
    put_screen(gif, width, height, static_cast<uint8_t>(0x80 | (table_bits - 1)));
    put_colour_table(gif, gray_ramp(1 << table_bits));
    put_image_descriptor(gif, 0, 0, width, height);
    put_image_data(gif, static_cast<uint8_t>(root_width), codes);
    put_trailer(gif);
    return gif;
}

struct memory_source {
    const bytes* data;
    size_t at;
};

int read_memory(GifFileType* gif, GifByteType* buffer, int length) {
    auto* source = static_cast<memory_source*>(gif->UserData);
    size_t n = std::min(static_cast<size_t>(length), source->data->size() - source->at);
    memcpy(buffer, source->data->data() + source->at, n);
    source->at += n;
    return static_cast<int>(n);
}

// giflib's rows, as many as it decodes whole before an error.
std::vector<uint8_t> giflib_rows(const bytes& gif) {
    memory_source source{&gif, 0};
    int error = 0;
    GifFileType* file = DGifOpen(&source, read_memory, &error);
    std::vector<uint8_t> pixels;
    GifRecordType type;
    while (file != nullptr && DGifGetRecordType(file, &type) == GIF_OK &&
           type != IMAGE_DESC_RECORD_TYPE) {
    }
    if (file != nullptr && DGifGetImageDesc(file) == GIF_OK) {
        std::vector<uint8_t> row(static_cast<size_t>(file->Image.Width));
        for (int y = 0; y < file->Image.Height; ++y) {
            if (DGifGetLine(file, row.data(), file->Image.Width) != GIF_OK) {
                break;
            }
            pixels.insert(pixels.end(), row.begin(), row.end());
        }
    }
    DGifCloseFile(file, &error);
    return pixels;
}

struct decoded {
    std::vector<uint8_t> indices;
    int stop = 0; // the value that ended the run, when it ended early
    std::string err;
};

// The image decoder's way, on the codes as a plain span: the run decoder over `count` pixels,
// then the drain.
decoded decode(const bytes& codes, int root_width, int64_t count) {
    auto lzw = std::make_unique<lzw_state>();
    captured_stream errors;
    lzw_input input = lzw_span(codes.data(), codes.size(), errors.file);
    lzw_begin(*lzw, static_cast<uint8_t>(root_width));
    decoded out;
    out.indices.resize(static_cast<size_t>(count));
    int64_t n = lzw_decode_run(*lzw, input, out.indices.data(), count, 1 << root_width, &out.stop);
    out.indices.resize(static_cast<size_t>(n));
    if (n == count) {
        lzw_drain(*lzw, input);
    }
    out.err = errors.take();
    return out;
}

// Indices over `colours` values: random ones, or runs of random lengths that repeat the strings
// late table entries hold.
std::vector<uint8_t> indices_of(size_t n, int colours, bool runs, uint32_t seed) {
    std::vector<uint8_t> out;
    while (out.size() < n) {
        auto v = static_cast<uint8_t>(next_random(seed) % static_cast<uint32_t>(colours));
        size_t length = runs ? 1 + next_random(seed) % 7 : 1;
        out.insert(out.end(), std::min(length, n - out.size()), v);
    }
    return out;
}

} // namespace

TEST(lzw_oracle, a_table_never_cleared_is_used_up_to_code_4095) {
    struct table_case {
        int root_width;
        bool runs;
        bool leading_clear;
        int width, height;
    };
    const table_case cases[] = {
        {2, false, true, 400, 300}, {2, true, false, 400, 300}, {3, true, true, 400, 300},
        {4, false, true, 400, 300}, {8, true, true, 400, 300},  {8, false, true, 400, 300},
    };
    for (const table_case& c : cases) {
        // Data that fills the table, then the string of its last entry over and over: where a
        // code starts at the beginning of one, it is coded as 4095.
        std::vector<uint8_t> pixels =
            indices_of(40000, 1 << c.root_width, c.runs, 41u + c.root_width);
        std::vector<uint8_t> last = encode(pixels, c.root_width).string_of_4095;
        ASSERT_FALSE(last.empty()) << c.root_width;
        // A random index between them moves where the codes start.
        uint32_t seed = 5;
        while (pixels.size() < size_t(c.width) * c.height) {
            pixels.insert(pixels.end(), last.begin(), last.end());
            pixels.push_back(static_cast<uint8_t>(next_random(seed) % (1u << c.root_width)));
        }
        pixels.resize(size_t(c.width) * c.height);
        encoded e = encode(pixels, c.root_width, c.leading_clear);
        // The fixture reaches what it is for: the last entry, coded later than right after it
        // was made.
        ASSERT_EQ(e.last_entry, 4095) << c.root_width;
        ASSERT_GT(e.late_uses_of_4095, 0) << c.root_width;
        ASSERT_EQ(giflib_rows(gif_of(e.data, c.root_width, c.width, c.height)), pixels)
            << c.root_width;
        decoded ours = decode(e.data, c.root_width, int64_t(c.width) * c.height);
        EXPECT_EQ(ours.indices, pixels) << c.root_width;
        EXPECT_EQ(ours.err, "") << c.root_width;
    }
}

TEST(lzw_oracle, every_root_width_decodes_as_giflib_decodes_it) {
    // Root width 2 widens its codes at the first entries, 8 is the widest a colour table fills.
    for (int root_width = 2; root_width <= 8; ++root_width) {
        for (bool runs : {false, true}) {
            const int width = 97, height = 61;
            std::vector<uint8_t> pixels =
                indices_of(size_t(width) * height, 1 << root_width, runs, 7u * root_width);
            encoded e = encode(pixels, root_width);
            ASSERT_EQ(giflib_rows(gif_of(e.data, root_width, width, height)), pixels) << root_width;
            decoded ours = decode(e.data, root_width, int64_t(width) * height);
            EXPECT_EQ(ours.indices, pixels) << root_width << (runs ? " runs" : "");
            EXPECT_EQ(ours.err, "") << root_width;
        }
    }
}

TEST(lzw_oracle, an_early_end_code_stops_the_image_after_the_pixels_before_it) {
    struct early_case {
        int root_width;
        size_t coded; // pixels before the end code
    };
    const int width = 64, height = 50;
    const early_case cases[] = {
        {2, 0}, {2, 1}, {2, 640}, {4, 1000}, {8, 3199}, {8, 64 * 17 + 5}, {2, 2000},
    };
    for (const early_case& c : cases) {
        std::vector<uint8_t> pixels =
            indices_of(size_t(width) * height, 1 << c.root_width, true, 3u + c.coded);
        encoded e = encode(pixels, c.root_width, true, c.coded);
        std::vector<uint8_t> before(pixels.begin(), pixels.begin() + long(c.coded));
        // giflib gives the rows that were whole before the end code.
        std::vector<uint8_t> rows = giflib_rows(gif_of(e.data, c.root_width, width, height));
        size_t whole = c.coded / width * width;
        EXPECT_EQ(rows, std::vector<uint8_t>(pixels.begin(), pixels.begin() + long(whole)))
            << c.coded;
        decoded ours = decode(e.data, c.root_width, int64_t(width) * height);
        EXPECT_EQ(ours.indices, before) << c.coded;
        // An end code right after the clear is delivered as the first code's value; the image
        // decoder then finds it outside the colour table.
        EXPECT_EQ(ours.stop, c.coded == 0 ? (1 << c.root_width) + 1 : -2) << c.coded;
        EXPECT_EQ(ours.err, "") << c.coded;
    }
}
