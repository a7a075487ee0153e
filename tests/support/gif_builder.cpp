/*
 * Appends GIF blocks to a growing byte vector, so a test composes a stream by calling the writers
 * in file order, from header to trailer. The writers take field values as given, which lets a
 * fixture hold a malformed one. Extensions and image data both pass through put_sub_blocks, which
 * cuts bytes into length-prefixed runs. For real pixels, put_image sends the indices through
 * lzw_encode, which pairs each code with its bit width and hands the pairs to pack_codes.
 */
#include "gif_builder.h"

#include <cstring>
#include <map>

void put_header(bytes& gif, const char* version) {
    for (char c : {'G', 'I', 'F', version[0], version[1], version[2]}) {
        gif.push_back(static_cast<uint8_t>(c));
    }
}

// Low byte first, as GIF stores its numbers: 300 becomes 0x2C 0x01.
static void put_16(bytes& gif, int value) {
    gif.push_back(static_cast<uint8_t>(value & 0xFF));
    gif.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

void put_screen(bytes& gif, int width, int height, uint8_t packed, uint8_t background,
                uint8_t aspect) {
    put_16(gif, width);
    put_16(gif, height);
    gif.push_back(packed);
    gif.push_back(background);
    gif.push_back(aspect);
}

void put_colour_table(bytes& gif, const std::vector<rgb>& entries) {
    for (const rgb& entry : entries) {
        gif.insert(gif.end(), {entry.r, entry.g, entry.b});
    }
}

// With {11, 3}, 14 bytes give blocks of 11 and 3; with {255}, 600 bytes give 255, 255 and 90.
// Sizes must lie between 1 and 255, since the length is one byte and a repeated 0 would never
// advance. Empty data writes no block, just the terminator if asked for.
void put_sub_blocks(bytes& gif, const bytes& data, const std::vector<int>& sizes, bool terminate) {
    size_t at = 0;
    size_t which = 0;
    while (at < data.size()) {
        size_t size = static_cast<size_t>(sizes[which]);
        if (which + 1 < sizes.size()) {
            ++which;
        }
        size_t n = std::min(size, data.size() - at);
        gif.push_back(static_cast<uint8_t>(n));
        gif.insert(gif.end(), data.begin() + static_cast<long>(at),
                   data.begin() + static_cast<long>(at + n));
        at += n;
    }
    if (terminate) {
        gif.push_back(0);
    }
}

void put_extension(bytes& gif, uint8_t label, const bytes& data, const std::vector<int>& sizes) {
    gif.push_back(0x21);
    gif.push_back(label);
    put_sub_blocks(gif, data, sizes);
}

void put_graphic_control(bytes& gif, uint8_t packed, int delay, uint8_t transparent) {
    put_extension(gif, 0xF9,
                  {packed, static_cast<uint8_t>(delay & 0xFF),
                   static_cast<uint8_t>((delay >> 8) & 0xFF), transparent});
}

void put_loop(bytes& gif, int count) {
    static constexpr char identifier[] = "NETSCAPE2.0";
    // The 11 leaves out the literal's closing NUL; the three bytes added next fill the second
    // block of the {11, 3} split.
    bytes data(identifier, identifier + 11);
    data.insert(data.end(),
                {1, static_cast<uint8_t>(count & 0xFF), static_cast<uint8_t>((count >> 8) & 0xFF)});
    put_extension(gif, 0xFF, data, {11, 3});
}

void put_comment(bytes& gif, const std::string& text, const std::vector<int>& sizes) {
    put_extension(gif, 0xFE, bytes(text.begin(), text.end()), sizes);
}

void put_image_descriptor(bytes& gif, int left, int top, int width, int height, uint8_t packed) {
    gif.push_back(0x2C);
    put_16(gif, left);
    put_16(gif, top);
    put_16(gif, width);
    put_16(gif, height);
    gif.push_back(packed);
}

void put_image_data(bytes& gif, uint8_t min_code_size, const bytes& codes,
                    const std::vector<int>& sizes, bool terminate) {
    gif.push_back(min_code_size);
    put_sub_blocks(gif, codes, sizes, terminate);
}

void put_trailer(bytes& gif) {
    gif.push_back(0x3B);
}

// Codes must fit their widths, or their high bits would run into the next code. The pairs (4, 3),
// (1, 3), (5, 3) gather as 4 + 8 + 320 = 332, nine bits, which leave as 0x4C and a zero-padded
// 0x01.
bytes pack_codes(const std::vector<std::pair<int, int>>& codes) {
    bytes out;
    uint32_t accumulator = 0;
    int bits = 0;
    for (const auto& [code, width] : codes) {
        accumulator |= static_cast<uint32_t>(code) << bits;
        bits += width;
        while (bits >= 8) {
            out.push_back(static_cast<uint8_t>(accumulator & 0xFF));
            accumulator >>= 8;
            bits -= 8;
        }
    }
    if (bits > 0) {
        out.push_back(static_cast<uint8_t>(accumulator & 0xFF));
    }
    return out;
}

// The code widths follow the decoder's rule: the width grows right after the decoder adds the
// entry that brings its next free slot to the current limit, and a decoder adds no entry for
// the first code after a clear.
struct width_tracker {
    int min_code_size;
    int width;
    int next_slot;
    bool first_after_clear;

    void clear() {
        width = min_code_size + 1;
        next_slot = (1 << min_code_size) + 2;
        first_after_clear = true;
    }
    // Called once the code is recorded, so a new width applies from the next code on. With
    // min_code_size 2 the width starts at 3 and the slot at 6: the second code brings the slot to
    // 7, the third to 8, and the fourth is written in 4 bits. The width stops at 12.
    void after_data_code() {
        if (first_after_clear) {
            first_after_clear = false;
            return;
        }
        if (next_slot <= 4095) {
            ++next_slot;
            if (next_slot >= (1 << width) && (1 << width) <= 4095) {
                ++width;
            }
        }
    }
};

// Greedy matching: current is the code of the longest known run, and a pair missing from the table
// ends it. Indices must be below the clear code. With min_code_size 2, the indices 1, 1, 1 give
// clear 4, literal 1, then 6 for the new pair (1, 1), then end 5.
bytes lzw_encode(const std::vector<uint8_t>& indices, int min_code_size, lzw_options options) {
    const int clear = 1 << min_code_size;
    std::vector<std::pair<int, int>> codes;
    width_tracker decoder{min_code_size, 0, 0, true};
    decoder.clear();
    std::map<std::pair<int, int>, int> table;
    int next_code = clear + 2;
    auto emit_data = [&](int code) {
        codes.push_back({code, decoder.width});
        decoder.after_data_code();
    };
    auto emit_clear = [&]() {
        codes.push_back({clear, decoder.width});
        decoder.clear();
        table.clear();
        next_code = clear + 2;
    };
    if (options.leading_clear) {
        // Only the code is needed here: the tracker and the table already stand as after a clear.
        codes.push_back({clear, decoder.width});
    }
    if (!indices.empty()) {
        int current = indices[0];
        for (size_t i = 1; i < indices.size(); ++i) {
            int k = indices[i];
            auto found = table.find({current, k});
            if (found != table.end()) {
                current = found->second;
                continue;
            }
            emit_data(current);
            if (next_code < 4096) {
                table[{current, k}] = next_code++;
            } else if (options.clear_when_full) {
                // The run before k is already written, so k starts the fresh table and no entry
                // spans the clear. Without this option the full table stays in use, at 12 bits a
                // code.
                emit_clear();
            }
            current = k;
        }
        emit_data(current);
    }
    if (options.end_code) {
        codes.push_back({clear + 1, decoder.width});
    }
    return pack_codes(codes);
}

void put_image(bytes& gif, int width, int height, const std::vector<uint8_t>& indices,
               int min_code_size, uint8_t packed, const std::vector<rgb>& local, int left, int top,
               const std::vector<int>& sizes) {
    put_image_descriptor(gif, left, top, width, height, packed);
    put_colour_table(gif, local);
    put_image_data(gif, static_cast<uint8_t>(min_code_size), lzw_encode(indices, min_code_size),
                   sizes);
}

// For a height of 5 the rows are stored as 0, 4, 2, 1, 3.
std::vector<uint8_t> interlace_rows(const std::vector<uint8_t>& display, int width, int height) {
    std::vector<uint8_t> stored;
    static constexpr int starts[4] = {0, 4, 2, 1};
    static constexpr int steps[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
        for (int r = starts[pass]; r < height; r += steps[pass]) {
            stored.insert(stored.end(), display.begin() + r * width,
                          display.begin() + (r + 1) * width);
        }
    }
    return stored;
}

std::vector<rgb> gray_ramp(int count) {
    std::vector<rgb> table;
    for (int i = 0; i < count; ++i) {
        // A count of 4 gives 0, 85, 170, 255; a count of 1 is kept from dividing by zero.
        uint8_t level = static_cast<uint8_t>(count == 1 ? 0 : i * 255 / (count - 1));
        table.push_back({level, level, level});
    }
    return table;
}

bytes gif_start(const std::vector<rgb>& table, uint8_t background, uint8_t aspect,
                const char* version) {
    bytes gif;
    put_header(gif, version);
    int size_bits = 0;
    // The field holds n for a table of 2 << n entries: 5 colours give n = 2, three black entries
    // of padding and a packed byte of 0x82. An empty table still gets two entries, and 256 is the
    // most that fits.
    while ((2 << size_bits) < static_cast<int>(table.size())) {
        ++size_bits;
    }
    std::vector<rgb> padded = table;
    padded.resize(static_cast<size_t>(2 << size_bits), rgb{0, 0, 0});
    put_screen(gif, 1, 1, static_cast<uint8_t>(0x80 | size_bits), background, aspect);
    put_colour_table(gif, padded);
    return gif;
}

bytes large_noise(int width, int height) {
    std::vector<uint8_t> indices(static_cast<size_t>(width) * height);
    uint32_t seed = 7;
    for (uint8_t& index : indices) {
        index = static_cast<uint8_t>(next_random(seed) % 256);
    }
    bytes gif = gif_start(gray_ramp(256));
    put_image(gif, width, height, indices, 8);
    put_trailer(gif);
    return gif;
}
