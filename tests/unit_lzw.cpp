#include <gtest/gtest.h>
#include <memory>

#include "decode_helper.h"
#include "gif/input.h"
#include "gif/lzw.h"

using namespace lumivert;

namespace {

struct lzw_run {
    std::vector<int> values; // up to and including the first negative one
    std::string err;
    long position; // of the input after the last call
};

// Feeds `data` (sub-blocks as the image data holds them, after the minimum code size byte).
// One decoder state for a whole test, so that an image can follow another as in a stream.
lzw_run run_decoder(lzw_state& lzw, int min_code_size, const bytes& data, size_t limit = 1000000) {
    captured_stream errors;
    gif_input stream{stream_of(data), stdout, errors.file, 0, {}, nullptr};
    lzw_input input = lzw_blocks(stream);
    lzw_begin(lzw, static_cast<uint8_t>(min_code_size));
    lzw_run run;
    for (size_t i = 0; i < limit; ++i) {
        int v = next_index(lzw, input);
        run.values.push_back(v);
        if (v < 0) {
            break;
        }
    }
    run.err = errors.take();
    run.position = ftell(stream.stream);
    fclose(stream.stream);
    return run;
}

// The same, with the codes handed over as a plain span.
lzw_run run_span(lzw_state& lzw, int min_code_size, const bytes& codes) {
    captured_stream errors;
    lzw_input input = lzw_span(codes.data(), codes.size(), errors.file);
    lzw_begin(lzw, static_cast<uint8_t>(min_code_size));
    lzw_run run;
    for (size_t i = 0; i < 1000000; ++i) {
        int v = next_index(lzw, input);
        run.values.push_back(v);
        if (v < 0) {
            break;
        }
    }
    run.err = errors.take();
    run.position = static_cast<long>(input.span_at);
    return run;
}

bytes blocks(const bytes& codes, const std::vector<int>& sizes = {255}, bool terminate = true) {
    bytes data;
    put_sub_blocks(data, codes, sizes, terminate);
    return data;
}

std::vector<int> with_end(std::vector<uint8_t> indices, int end) {
    std::vector<int> values(indices.begin(), indices.end());
    values.push_back(end);
    return values;
}

std::vector<uint8_t> pattern(size_t n, int modulus) {
    std::vector<uint8_t> indices;
    for (size_t i = 0; i < n; ++i) {
        indices.push_back(static_cast<uint8_t>((i * 7 + i / 13) % static_cast<size_t>(modulus)));
    }
    return indices;
}

} // namespace

class lzw : public testing::Test {
  protected:
    std::unique_ptr<lzw_state> state = std::make_unique<lzw_state>();
};

TEST_F(lzw, round_trips_the_encoder_at_every_code_size) {
    for (int m = 2; m <= 8; ++m) {
        std::vector<uint8_t> indices = pattern(20000, 1 << m);
        lzw_run run = run_decoder(*state, m, blocks(lzw_encode(indices, m)));
        ASSERT_EQ(run.values, with_end(indices, -2)) << "code size " << m;
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(lzw, one_byte_sub_blocks_decode_to_the_right_indices) {
    // Legal GIFs may split their data anywhere; a code then spans several sub-blocks.
    std::vector<uint8_t> indices = pattern(50000, 256);
    for (std::vector<int> sizes : {std::vector<int>{1}, {2}, {3, 1, 1, 7}}) {
        lzw_run run = run_decoder(*state, 8, blocks(lzw_encode(indices, 8), sizes));
        ASSERT_EQ(run.values, with_end(indices, -2)) << "first size " << sizes[0];
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(lzw, data_without_a_leading_clear_decodes_the_same) {
    std::vector<uint8_t> indices = pattern(500, 16);
    lzw_options no_clear;
    no_clear.leading_clear = false;
    EXPECT_EQ(run_decoder(*state, 4, blocks(lzw_encode(indices, 4, no_clear))).values,
              with_end(indices, -2));
}

TEST_F(lzw, consecutive_clear_codes_count_as_one) {
    bytes codes = pack_codes({{4, 3}, {4, 3}, {4, 3}, {1, 3}, {2, 3}, {5, 3}});
    EXPECT_EQ(run_decoder(*state, 2, blocks(codes)).values, (std::vector<int>{1, 2, -2}));
}

TEST_F(lzw, first_code_after_a_clear_is_delivered_unchecked) {
    // The end code right after the clear comes out as an index; no end is reported.
    lzw_run run = run_decoder(*state, 2, blocks(pack_codes({{4, 3}, {5, 3}, {5, 3}})));
    EXPECT_EQ(run.values, (std::vector<int>{5, -2}));
    lzw_run unknown = run_decoder(*state, 2, blocks(pack_codes({{4, 3}, {7, 3}, {5, 3}})));
    EXPECT_EQ(unknown.values.front(), 7);
}

TEST_F(lzw, codes_at_or_above_the_next_slot_repeat_the_previous_string) {
    // min 2: next_slot is 6. Code 6 (equal) and code 7 (above) both give prior + first root.
    lzw_run equal = run_decoder(*state, 2, blocks(pack_codes({{4, 3}, {1, 3}, {6, 3}, {5, 3}})));
    lzw_run above = run_decoder(*state, 2, blocks(pack_codes({{4, 3}, {1, 3}, {7, 3}, {5, 3}})));
    EXPECT_EQ(equal.values, (std::vector<int>{1, 1, 1, -2}));
    EXPECT_EQ(above.values, equal.values);
}

TEST_F(lzw, code_width_grows_after_entry_511_for_code_size_8) {
    // 254 literal codes of 9 bits after the first add entries 258..511; the next code is 10 bits.
    std::vector<std::pair<int, int>> codes = {{256, 9}, {0, 9}};
    for (int i = 0; i < 254; ++i) {
        codes.push_back({1, 9});
    }
    codes.push_back({2, 10});
    codes.push_back({257, 10});
    lzw_run run = run_decoder(*state, 8, blocks(pack_codes(codes)));
    ASSERT_EQ(run.values.size(), 257u);
    EXPECT_EQ(run.values[254], 1);
    EXPECT_EQ(run.values[255], 2);
    EXPECT_EQ(run.values[256], -2);
}

TEST_F(lzw, full_table_keeps_decoding_12_bit_codes_until_a_clear) {
    std::vector<uint8_t> indices = pattern(200000, 256);
    lzw_options no_reset;
    no_reset.clear_when_full = false;
    lzw_run run = run_decoder(*state, 8, blocks(lzw_encode(indices, 8, no_reset)));
    EXPECT_EQ(run.values, with_end(indices, -2));
    // With clears at the full table (what encoders do), the width resets.
    EXPECT_EQ(run_decoder(*state, 8, blocks(lzw_encode(indices, 8))).values, with_end(indices, -2));
}

TEST_F(lzw, end_code_ending_its_sub_block_reads_nothing_more) {
    // The end code fills its sub-block to the last bit; the code reader then fetches the
    // terminator itself before it delivers the end code.
    bytes data = blocks(pack_codes({{8, 4}, {1, 4}, {2, 4}, {9, 4}}));
    data.push_back(0x3B);
    lzw_run run = run_decoder(*state, 3, data);
    EXPECT_EQ(run.values, (std::vector<int>{1, 2, -2}));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.position, 4); // length, two bytes, terminator; the trailer stays unread
}

TEST_F(lzw, sub_blocks_after_the_end_code_are_skipped_silently) {
    bytes codes = pack_codes({{4, 3}, {1, 3}, {5, 3}});
    codes.insert(codes.end(), {0xAA, 0xBB, 0xCC});
    bytes data = blocks(codes, {2, 3});
    size_t length = data.size();
    data.push_back(0x3B);
    lzw_run run = run_decoder(*state, 2, data);
    EXPECT_EQ(run.values, (std::vector<int>{1, -2}));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.position, static_cast<long>(length));
}

TEST_F(lzw, stream_ending_after_the_end_code_reports_missing_eod) {
    bytes codes = pack_codes({{4, 3}, {1, 3}, {5, 3}});
    codes.push_back(0x11);
    lzw_run run = run_decoder(*state, 2, blocks(codes, {3}, false));
    EXPECT_EQ(run.values, (std::vector<int>{1, -2}));
    EXPECT_EQ(run.err, "error in getting DataBlock size\n"
                       "missing EOD in data stream (common occurence)\n");
}

TEST_F(lzw, terminator_before_the_end_code_runs_off_the_end) {
    lzw_run run = run_decoder(*state, 2, blocks(pack_codes({{4, 3}, {1, 3}, {2, 3}})));
    ASSERT_GE(run.values.size(), 3u);
    EXPECT_EQ(run.values[0], 1);
    EXPECT_EQ(run.values[1], 2);
    EXPECT_EQ(run.values.back(), -1);
    EXPECT_EQ(run.err, "ran off the end of my bits\n");
    // Every later call fails the same way.
    captured_stream errors;
    gif_input ended{nullptr, stdout, errors.file, 0, {}, nullptr};
    lzw_input input = lzw_blocks(ended);
    EXPECT_EQ(next_index(*state, input), -1);
}

TEST_F(lzw, undecodable_minimum_code_sizes_end_at_once) {
    for (int m : {12, 13, 30, 31, 200, 255}) {
        lzw_run run = run_decoder(*state, m, bytes{0x05, 1, 2, 3, 4, 5, 0});
        EXPECT_EQ(run.values, (std::vector<int>{-2})) << m;
        EXPECT_EQ(run.position, 0) << m;
    }
}

TEST_F(lzw, code_size_11_reads_12_bit_codes) {
    EXPECT_EQ(
        run_decoder(*state, 11, blocks(pack_codes({{2048, 12}, {2000, 12}, {2049, 12}}))).values,
        (std::vector<int>{2000, -2}));
}

TEST_F(lzw, tiny_code_sizes_are_accepted) {
    // Size 0: clear 1, end 2, 1-bit codes at first.
    EXPECT_EQ(run_decoder(*state, 0, blocks(pack_codes({{1, 1}, {0, 1}, {0, 1}, {2, 2}}))).values,
              (std::vector<int>{0, 0, -2}));
    std::vector<uint8_t> bits = {0, 1, 1, 0, 1, 1, 1, 0, 0, 0, 1};
    EXPECT_EQ(run_decoder(*state, 1, blocks(lzw_encode(bits, 1))).values, with_end(bits, -2));
}

TEST_F(lzw, self_referring_entry_is_reported_and_its_code_returned) {
    // Code 7 above next_slot twice makes entry 7 its own prefix; the third 7 walks into it.
    lzw_run run =
        run_decoder(*state, 2, blocks(pack_codes({{4, 3}, {0, 3}, {7, 3}, {7, 3}, {7, 4}})));
    EXPECT_NE(run.err.find("circular table entry BIG ERROR\n"), std::string::npos);
    EXPECT_NE(std::find(run.values.begin(), run.values.end(), 7), run.values.end());
}

TEST_F(lzw, two_entry_cycle_overflows_the_stack_without_harm) {
    std::vector<std::pair<int, int>> codes = {{256, 9}, {0, 9}, {300, 9}, {301, 9}};
    for (int i = 0; i < 39; ++i) {
        codes.push_back({0, 9});
    }
    codes.insert(codes.end(), {{259, 9}, {0, 9}, {300, 9}, {257, 9}});
    lzw_run run = run_decoder(*state, 8, blocks(pack_codes(codes)));
    EXPECT_NE(run.err.find("circular table STACK OVERFLOW!\n"), std::string::npos);
    // The code being walked when the stack filled comes back in place of an index, and the
    // pushed indices are still delivered after it.
    auto faulty =
        std::find_if(run.values.begin(), run.values.end(), [](int v) { return v >= 256; });
    ASSERT_NE(faulty, run.values.end());
    EXPECT_GT(run.values.end() - faulty, 8000);
}

TEST_F(lzw, long_runs_of_short_sub_blocks_stay_inside_the_buffer) {
    // Codes of 12 bits in 1-byte sub-blocks, followed by an early terminator: no read outside
    // the code reader's buffer, whatever the stale bytes hold.
    std::vector<std::pair<int, int>> codes = {{2048, 12}};
    for (int i = 0; i < 5000; ++i) {
        codes.push_back({i % 2048, 12});
    }
    lzw_run run = run_decoder(*state, 11, blocks(pack_codes(codes), {1}));
    EXPECT_EQ(run.values.back(), -1);
    EXPECT_EQ(run.values.size(), 5002u);
}

TEST_F(lzw, clear_code_empties_entries_an_earlier_image_left) {
    // The first image defines entries 6 and 7 (suffix 2 and 1); the second reaches entry 7
    // through codes above next_slot, where a table freshly cleared reads suffix 0.
    for (int first_size : {2, 5, 2}) {
        std::vector<uint8_t> first(64);
        for (size_t i = 0; i < first.size(); ++i) {
            first[i] = static_cast<uint8_t>(1 + i % 2);
        }
        run_decoder(*state, first_size, blocks(lzw_encode(first, first_size)));
        lzw_run second =
            run_decoder(*state, 2, blocks(pack_codes({{4, 3}, {7, 3}, {7, 3}, {5, 3}})));
        EXPECT_EQ(second.values, (std::vector<int>{7, 0, 0, 7, -2})) << first_size;
    }
}

TEST_F(lzw, undecodable_code_size_leaves_the_next_image_intact) {
    // Regression: the table bookkeeping of a code size from 12 on once reached past the table
    // and damaged the roots of the next image.
    std::vector<uint8_t> indices = {1, 2, 3, 1, 1, 0, 3};
    run_decoder(*state, 12, bytes{0x02, 0x11, 0x22, 0x00});
    EXPECT_EQ(run_decoder(*state, 2, blocks(lzw_encode(indices, 2))).values, with_end(indices, -2));
}

TEST_F(lzw, a_span_decodes_as_its_bytes_in_sub_blocks) {
    std::vector<uint8_t> indices = pattern(30000, 16);
    lzw_options no_end;
    no_end.end_code = false;
    struct span_case {
        int m;
        bytes codes;
        // Data without an end code runs off the end of its bits, and its last code is cut from
        // the stale bytes of the buffer, which depend on how the data was split.
        bool any_split;
    };
    const span_case cases[] = {
        {4, lzw_encode(indices, 4), true},
        {8, lzw_encode(pattern(70000, 256), 8), true},
        {4, lzw_encode(indices, 4, no_end), false},
        {2, pack_codes({{4, 3}, {1, 3}, {5, 3}, {1, 3}, {1, 3}}), true}, // an early end code
    };
    for (const span_case& c : cases) {
        lzw_run span = run_span(*state, c.m, c.codes);
        for (std::vector<int> sizes : {std::vector<int>{255}, {1}, {3, 1, 1, 7}}) {
            if (!c.any_split && sizes[0] != 255) {
                continue;
            }
            lzw_run in_blocks = run_decoder(*state, c.m, blocks(c.codes, sizes));
            EXPECT_EQ(span.values, in_blocks.values) << c.m << " in sub-blocks of " << sizes[0];
            EXPECT_EQ(span.err, in_blocks.err) << c.m << " in sub-blocks of " << sizes[0];
        }
        // An end code passes over the rest of the span, as it skips the rest of the sub-blocks.
        EXPECT_EQ(span.position, static_cast<long>(c.codes.size()));
    }
}
