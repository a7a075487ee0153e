/*
 * Checks the arithmetic that converts between a row's place on display and its place in interlaced
 * storage, without decoding any GIF. Small heights are compared with orders written out by hand,
 * the two mappings are checked against each other, and the count of complete display rows is
 * compared with a direct search.
 */
#include <gtest/gtest.h>
#include <vector>

#include "store/interlace.h"

using namespace lumivert;

static std::vector<int32_t> storage_order(int32_t height) {
    std::vector<int32_t> order;
    for (int32_t s = 0; s < height; ++s) {
        order.push_back(display_row_of(height, s));
    }
    return order;
}

TEST(interlace, storage_order_of_small_heights) {
    using rows = std::vector<int32_t>;
    EXPECT_EQ(storage_order(1), (rows{0}));
    EXPECT_EQ(storage_order(2), (rows{0, 1}));
    EXPECT_EQ(storage_order(3), (rows{0, 2, 1}));
    // The passes start at rows 0, 4, 2 and 1 with steps 8, 8, 4 and 2; at height 5 only the last
    // one has two rows, 1 and 3.
    EXPECT_EQ(storage_order(5), (rows{0, 4, 2, 1, 3}));
    EXPECT_EQ(storage_order(8), (rows{0, 4, 2, 6, 1, 3, 5, 7}));
    EXPECT_EQ(storage_order(9), (rows{0, 8, 4, 2, 6, 1, 3, 5, 7}));
}

TEST(interlace, the_two_mappings_are_inverse_for_every_row) {
    for (int32_t h = 1; h <= 300; ++h) {
        for (int32_t r = 0; r < h; ++r) {
            ASSERT_EQ(display_row_of(h, stored_row_of(h, r)), r) << "height " << h;
            ASSERT_EQ(stored_row_of(h, display_row_of(h, r)), r) << "height " << h;
        }
    }
    // 65535 is the largest height a GIF can state, so only chosen rows near both ends are tried.
    for (int32_t r : {0, 1, 2, 4, 8, 65533, 65534}) {
        ASSERT_EQ(display_row_of(65535, stored_row_of(65535, r)), r);
    }
}

// Display rows 0..R-1 are complete when each of them is stored before the rows decoded so far.
TEST(interlace, display_rows_are_complete_only_once_every_row_above_is_stored) {
    for (int32_t h = 1; h <= 100; ++h) {
        for (int32_t stored = 0; stored <= h; ++stored) {
            int32_t complete = 0;
            // With height 5 and three rows stored (0, 4, 2), row 1 is missing and only one row is
            // complete; storing row 1 raises that to three at once.
            while (complete < h && stored_row_of(h, complete) < stored) {
                ++complete;
            }
            ASSERT_EQ(display_rows_complete(h, stored), complete)
                << "height " << h << ", " << stored << " rows stored";
        }
    }
}
