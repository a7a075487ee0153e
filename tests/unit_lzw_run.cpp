// The run decoder and the drain against the plain decoder: next_index called once per pixel,
// and then until it returns a negative value, is the reference, and the two must agree on every
// index, the value that stops decoding, every message and every byte read.
#include <gtest/gtest.h>
#include <memory>

#include "decode_helper.h"
#include "gif/lzw.h"
#include "gif_builder.h"

using namespace lumivert;

namespace {

struct outcome {
    std::vector<int> indices;
    int bad = 0;
    std::string err;
    long position = 0;
    std::vector<int> drained; // the drain after the run, as values
    std::string drain_err;
    long drain_position = 0;
    // Which indices appear: from the indices themselves for the plain decoder, and from what the
    // run decoder says it wrote (and the parts it expanded) for the run decoder.
    std::vector<bool> appearing = std::vector<bool>(256);
};

void note_appearing(outcome& o, const uint8_t* indices, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        o.appearing[indices[i]] = true;
    }
}

// The decoder state is carried from case to case, so that each decode starts on the table that
// the one before left, as the images of a stream do.
void drain_into(lzw_state& lzw, lzw_input& input, captured_stream& errors, outcome& o) {
    for (int64_t guard = 0; guard < (int64_t{1} << 28); ++guard) {
        int v = next_index(lzw, input);
        if (v < 0) {
            o.drained.push_back(v);
            break;
        }
    }
    o.drain_err = errors.take();
    o.drain_position = ftell(input.blocks->stream);
}

outcome reference(lzw_state& lzw, const bytes& data, int min_code_size, int64_t count,
                  int colour_count) {
    outcome o;
    captured_stream errors;
    gif_input stream{stream_of(data), stdout, errors.file, 0, {}, nullptr};
    lzw_input input = lzw_blocks(stream);
    lzw_begin(lzw, static_cast<uint8_t>(min_code_size));
    for (int64_t i = 0; i < count; ++i) {
        int v = next_index(lzw, input);
        if (v < 0 || v >= colour_count) {
            o.bad = v;
            break;
        }
        o.indices.push_back(v);
        o.appearing[v] = true;
    }
    o.err = errors.take();
    o.position = ftell(stream.stream);
    if (static_cast<int64_t>(o.indices.size()) == count || o.bad >= 0) {
        drain_into(lzw, input, errors, o);
    }
    fclose(stream.stream);
    return o;
}

void fast_drain_into(lzw_state& lzw, lzw_input& input, captured_stream& errors, outcome& o) {
    o.drained.push_back(lzw_drain(lzw, input));
    o.drain_err = errors.take();
    o.drain_position = ftell(input.blocks->stream);
}

// One run over the raster, or parts of `part` indices each when it is not 0.
outcome fast(lzw_state& lzw, const bytes& data, int min_code_size, int64_t count, int colour_count,
             int64_t part = 0) {
    outcome o;
    captured_stream errors;
    gif_input stream{stream_of(data), stdout, errors.file, 0, {}, nullptr};
    lzw_input input = lzw_blocks(stream);
    lzw_begin(lzw, static_cast<uint8_t>(min_code_size));
    // Exactly the image's size, so that an overrun of one byte is caught under ASan.
    std::vector<uint8_t> raster(static_cast<size_t>(count));
    int64_t n = 0;
    if (part == 0) {
        n = lzw_decode_run(lzw, input, raster.data(), count, colour_count, &o.bad);
        if (lzw.part_expanded == 1) {
            note_appearing(o, raster.data(), n);
        }
    }
    while (part > 0) {
        int64_t reached =
            lzw_decode_part(lzw, input, raster.data(), n, n + part, count, colour_count, &o.bad);
        if (lzw.part_expanded == 1) {
            note_appearing(o, raster.data() + n, reached - n);
        }
        bool ended = reached < n + part && reached < count;
        n = reached;
        if (ended || n >= count) {
            break;
        }
    }
    for (int k = 0; k < 256; ++k) {
        o.appearing[k] = o.appearing[k] || lzw.indices_written[k] == 1;
    }
    o.err = errors.take();
    o.position = ftell(stream.stream);
    o.indices.assign(raster.begin(), raster.begin() + n);
    if (n < count) {
        if (o.bad >= 0) {
            fast_drain_into(lzw, input, errors, o);
        }
    } else {
        o.bad = 0;
        fast_drain_into(lzw, input, errors, o);
    }
    fclose(stream.stream);
    return o;
}

// Mostly valid data of varied kinds, then truncated or corrupted now and then.
bytes random_stream(uint32_t& seed, int& min_code_size, int& colour_count, int64_t& count) {
    min_code_size = static_cast<int>(next_random(seed) % 9);
    if (next_random(seed) % 20 == 0) {
        min_code_size = static_cast<int>(next_random(seed) % 14);
    }
    int alphabet = 1 << std::min(min_code_size, 8);
    static const int colour_counts[] = {2, 3, 4, 16, 100, 256};
    colour_count = colour_counts[next_random(seed) % 6];
    // Long enough, often, for the copying fast loop, which keeps its distance from the end.
    size_t pixels = next_random(seed) % (next_random(seed) % 3 == 0 ? 40000 : 6000);
    std::vector<uint8_t> indices(pixels);
    int modulus = std::max(1, std::min(alphabet, static_cast<int>(next_random(seed) % 300) + 1));
    for (size_t i = 0; i < pixels; ++i) {
        indices[i] = (i > 0 && next_random(seed) % 3 != 0)
                         ? indices[i - 1]
                         : static_cast<uint8_t>(next_random(seed) % static_cast<uint32_t>(modulus));
    }
    lzw_options options;
    options.leading_clear = next_random(seed) % 4 != 0;
    options.end_code = next_random(seed) % 5 != 0;
    options.clear_when_full = next_random(seed) % 3 != 0;
    bytes codes = min_code_size <= 11 ? lzw_encode(indices, std::max(min_code_size, 1), options)
                                      : bytes(pixels / 2 + 1, 0x5A);
    if (next_random(seed) % 8 == 0) {
        for (uint8_t& b : codes) {
            b = static_cast<uint8_t>(next_random(seed));
        }
    }
    int corruptions = next_random(seed) % 3 == 0 ? static_cast<int>(next_random(seed) % 6) : 0;
    for (int k = 0; k < corruptions && !codes.empty(); ++k) {
        codes[next_random(seed) % codes.size()] ^=
            static_cast<uint8_t>(1 << (next_random(seed) % 8));
    }
    std::vector<int> sizes = {static_cast<int>(next_random(seed) % 255) + 1};
    if (next_random(seed) % 4 == 0) {
        sizes = {1 + static_cast<int>(next_random(seed) % 3)};
    }
    bytes data;
    put_sub_blocks(data, codes, sizes, next_random(seed) % 6 != 0);
    if (next_random(seed) % 5 == 0 && !data.empty()) {
        data.resize(next_random(seed) % data.size());
    }
    if (next_random(seed) % 4 == 0) {
        data.insert(data.end(), {3, 1, 2, 3, 0, 0x3B});
    }
    int64_t slack = static_cast<int64_t>(next_random(seed) % 40) - 20;
    count = std::max<int64_t>(0, static_cast<int64_t>(pixels) + slack);
    if (next_random(seed) % 10 == 0) {
        count = static_cast<int64_t>(next_random(seed) % 50);
    }
    return data;
}

// Every field, so that a test compares all of what the two decoders did, and names the first
// field that differs.
testing::AssertionResult agree(const outcome& actual, const outcome& expected) {
    const char* differs = actual.indices != expected.indices                 ? "indices"
                          : actual.bad != expected.bad                       ? "stopping value"
                          : actual.err != expected.err                       ? "messages"
                          : actual.position != expected.position             ? "bytes read"
                          : actual.drained != expected.drained               ? "drain result"
                          : actual.drain_err != expected.drain_err           ? "drain messages"
                          : actual.drain_position != expected.drain_position ? "bytes drained"
                          : actual.appearing != expected.appearing           ? "indices appearing"
                                                                             : nullptr;
    if (differs == nullptr) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "the decoders differ in " << differs;
}

} // namespace

TEST(lzw_run, agrees_with_the_plain_decoder_on_random_streams) {
    auto lzw = std::make_unique<lzw_state>();
    uint32_t seed = 20261222;
    for (int k = 0; k < 6000; ++k) {
        int min_code_size = 0;
        int colour_count = 0;
        int64_t count = 0;
        bytes data = random_stream(seed, min_code_size, colour_count, count);
        outcome expected = reference(*lzw, data, min_code_size, count, colour_count);
        outcome actual = fast(*lzw, data, min_code_size, count, colour_count);
        ASSERT_TRUE(agree(actual, expected)) << "case " << k;
        // In parts of any size, strings crossing their ends and pending indices carried over.
        static constexpr int64_t parts[] = {1, 2, 7, 300, 4096};
        outcome in_parts = fast(*lzw, data, min_code_size, count, colour_count, parts[k % 5]);
        ASSERT_TRUE(agree(in_parts, expected)) << "case " << k << " in parts of " << parts[k % 5];
    }
}

TEST(lzw_run, agrees_on_the_table_fault_fixtures) {
    auto lzw = std::make_unique<lzw_state>();
    const std::pair<int, bytes> cases[] = {
        {2, pack_codes({{4, 3}, {0, 3}, {7, 3}, {7, 3}, {7, 4}, {5, 4}})},
        {2, pack_codes({{4, 3}, {5, 3}, {5, 3}})},
        {2, pack_codes({{4, 3}, {7, 3}, {6, 3}, {1, 4}, {5, 4}})},
        {8, pack_codes({{256, 9}, {300, 9}, {0, 9}, {258, 9}, {257, 9}})},
    };
    for (const auto& [m, codes] : cases) {
        bytes data;
        put_sub_blocks(data, codes);
        for (int colours : {2, 4, 256}) {
            for (int count : {1, 50}) {
                outcome expected = reference(*lzw, data, m, count, colours);
                outcome actual = fast(*lzw, data, m, count, colours);
                EXPECT_TRUE(agree(actual, expected))
                    << "colours " << colours << ", count " << count;
                EXPECT_TRUE(agree(fast(*lzw, data, m, count, colours, 1), expected))
                    << "colours " << colours << ", count " << count << " in parts";
            }
        }
    }
}

// Images of a pixel or two followed by long data: nearly everything goes through the drain,
// including garbage whose codes build loops, self references and chains through entries that
// are not yet in the table.
TEST(lzw_run, drain_agrees_with_the_plain_decoder_after_tiny_images) {
    auto lzw = std::make_unique<lzw_state>();
    uint32_t seed = 20261223;
    for (int k = 0; k < 3000; ++k) {
        int min_code_size = 0;
        int colour_count = 0;
        int64_t count = 0;
        bytes data = random_stream(seed, min_code_size, colour_count, count);
        count = next_random(seed) % 3;
        outcome expected = reference(*lzw, data, min_code_size, count, 256);
        outcome actual = fast(*lzw, data, min_code_size, count, 256);
        ASSERT_TRUE(agree(actual, expected)) << "case " << k;
    }
}
