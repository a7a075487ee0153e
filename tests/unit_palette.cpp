/*
 * Checks how the colours an image uses are turned into a gray or palette plan with a bit depth,
 * and how soon that plan is final. record_of builds an image_record from a short list of used
 * colours, and analyse runs analyse_colours on it in place, handing back the plan together with
 * the text written to stderr. The first tests pin messages, depths and changes made to the record.
 * The later ones ask plan_certain_early for an answer while usage is still partial, and the random
 * test compares that answer with plan_colours on the finished record.
 */
#include <gtest/gtest.h>

#include "gif_builder.h"
#include "png/palette.h"

using namespace lumivert;

namespace {

struct used_colour {
    int index;
    rgb_colour colour;
    uint32_t count;
};

// Entries not listed keep a count of 0 and a colour that is not gray, so a gray result shows that
// unused entries were left out of the decision. If an index is listed twice, the last one wins.
// colour_count stays at its initial value, so tests that depend on the table size must set it
// themselves.
image_record record_of(const std::vector<used_colour>& used, int transparent = -1) {
    image_record record{};
    for (int i = 0; i < 256; ++i) {
        record.colours[i] = rgb_colour{200, 100, 50}; // an unused colour that is not gray
    }
    for (const used_colour& u : used) {
        record.colours[u.index] = u.colour;
        record.usage[u.index] = u.count;
    }
    record.transparent = transparent;
    return record;
}

rgb_colour gray(uint8_t level) {
    return rgb_colour{level, level, level};
}

struct analysis {
    colour_plan plan;
    std::string err;
};

// The record is passed by reference because analyse_colours may blacken unused entries or drop the
// transparent index, and several tests look at the record afterwards.
analysis analyse(image_record& record) {
    // The capture has to start before the call and be read after it; GetCapturedStderr also ends
    // the capture, so the next call can start a new one.
    testing::internal::CaptureStderr();
    colour_plan plan = analyse_colours(&record, stderr);
    return {plan, testing::internal::GetCapturedStderr()};
}

} // namespace

TEST(palette, choices_of_colour_type_and_depth) {
    struct choice {
        const char* name;
        std::vector<used_colour> used;
        int transparent;
        const char* err;
    };
    // Gray depth follows the levels and palette depth follows the highest used index; the smaller
    // wins and a tie goes to gray. White at index 200 would need an 8-bit palette but only 1-bit
    // gray. Level 0x80 needs 8-bit gray, while indices 0 to 2 fit a 2-bit palette. A used
    // transparent entry whose level also occurs in a visible used entry forces the palette, since
    // gray could not tell the two apart.
    const choice cases[] = {
        {"nothing used",
         {},
         -1,
         "image is grayscale\n0 colors used, highest color 0, gray, bitdepth 1\n"},
        {"black and white",
         {{0, gray(0), 5}, {1, gray(255), 5}},
         -1,
         "image is grayscale\n2 colors used, highest color 1, gray, bitdepth 1\n"},
        {"white far up",
         {{0, gray(0), 5}, {200, gray(255), 5}},
         -1,
         "image is grayscale\n2 colors used, highest color 200, gray, bitdepth 1\n"},
        {"gray needs 8 bits",
         {{0, gray(0), 1}, {1, gray(0x80), 1}, {2, gray(0xFF), 1}},
         -1,
         "image is grayscale\n3 colors used, highest color 2, palette, bitdepth 2\n"},
        {"tie goes to gray",
         {{0, gray(0), 1}, {1, gray(0x55), 1}, {2, gray(0xAA), 1}, {3, gray(0xFF), 1}},
         -1,
         "image is grayscale\n4 colors used, highest color 3, gray, bitdepth 2\n"},
        {"one colour",
         {{0, gray(0), 1}, {5, rgb_colour{1, 2, 3}, 1}},
         -1,
         "2 colors used, highest color 5, palette, bitdepth 4\n"},
        {"unused transparent dropped",
         {{0, gray(0), 1}, {1, gray(255), 1}},
         7,
         "image is grayscale\n2 colors used, highest color 1, gray, bitdepth 1\n"},
        {"transparent level repeated",
         {{0, gray(17), 1}, {1, gray(17), 1}, {2, gray(0), 1}},
         1,
         "image is grayscale\ntrans color is repeated in visible colors, using palette\n"
         "3 colors used, highest color 2, palette, bitdepth 2\n"},
        {"black transparent among blackened unused",
         {{3, gray(0), 1}, {4, gray(255), 1}},
         3,
         "image is grayscale\n2 colors used, highest color 4, gray, bitdepth 1\n"},
        {"white transparent",
         {{0, gray(0), 1}, {9, gray(255), 1}},
         9,
         "image is grayscale\n2 colors used, highest color 9, gray, bitdepth 1\n"},
    };
    for (const choice& c : cases) {
        image_record record = record_of(c.used, c.transparent);
        EXPECT_EQ(analyse(record).err, c.err) << c.name;
    }
}

// A level is divided by the step of its depth: 255 / 3 = 85 for 2 bits, so 0x55, 0xAA and 0xFF
// become 1, 2 and 3.
TEST(palette, gray_levels_are_rescaled_exactly) {
    image_record record =
        record_of({{0, gray(0), 1}, {1, gray(0x55), 1}, {2, gray(0xAA), 1}, {3, gray(0xFF), 1}});
    colour_plan plan = analyse(record).plan;
    EXPECT_EQ(plan.is_gray, 1);
    EXPECT_EQ((std::vector<int>{plan.gray_levels[0], plan.gray_levels[1], plan.gray_levels[2],
                                plan.gray_levels[3]}),
              (std::vector<int>{0, 1, 2, 3}));
    // With 4 bits the step is 255 / 15 = 17, so 0x11 becomes 1 and 0xEE (238) becomes 14. Index 20
    // would need an 8-bit palette, which is why gray wins here.
    image_record four = record_of({{0, gray(0x11), 1}, {20, gray(0xEE), 1}});
    colour_plan four_plan = analyse(four).plan;
    EXPECT_EQ(four_plan.bit_depth, 4);
    EXPECT_EQ(four_plan.gray_levels[0], 1);
    EXPECT_EQ(four_plan.gray_levels[20], 14);
}

// The palette wins because 0x80 needs 8-bit gray, yet the unused entries were already turned black
// while the image was a candidate for gray. Used entries such as index 1 keep their colour.
TEST(palette, gray_candidate_blackens_unused_entries_and_keeps_them_as_palette) {
    image_record record = record_of({{0, gray(0), 1}, {1, gray(0x80), 1}, {2, gray(0xFF), 1}});
    colour_plan plan = analyse(record).plan;
    EXPECT_EQ(plan.is_gray, 0);
    EXPECT_EQ(record.colours[3].red, 0);
    EXPECT_EQ(record.colours[255].green, 0);
    EXPECT_EQ(record.colours[1].red, 0x80);
}

// One used colour that is not gray rules gray out, and then the unused entries keep the 200 that
// record_of gave them.
TEST(palette, colour_image_keeps_unused_entries) {
    image_record record = record_of({{0, rgb_colour{1, 2, 3}, 1}});
    analyse(record);
    EXPECT_EQ(record.colours[9].red, 200);
}

// No pixel has index 200, so nothing would be transparent; the record itself is changed to say so.
TEST(palette, transparent_index_without_pixels_becomes_none) {
    image_record record = record_of({{0, rgb_colour{1, 2, 3}, 1}}, 200);
    analyse(record);
    EXPECT_EQ(record.transparent, -1);
}

// The depth is the smallest of 1, 2, 4 and 8 bits that can hold the highest used index, so the
// pairs sit on both sides of each step: 3 fits 2 bits and 4 needs 4, 15 fits 4 and 16 needs 8.
TEST(palette, palette_depth_follows_the_highest_index) {
    const std::pair<int, int> cases[] = {{1, 1},  {2, 2},  {3, 2},  {4, 4},
                                         {15, 4}, {16, 8}, {255, 8}};
    for (auto [highest, depth] : cases) {
        // The colour at index 0 is not gray, which keeps gray out of the choice so that only the
        // index decides the depth.
        image_record record = record_of({{0, rgb_colour{1, 2, 3}, 1}, {highest, gray(9), 1}});
        EXPECT_EQ(analyse(record).plan.bit_depth, depth) << highest;
    }
}

namespace {

// What the rows of the PNG are made of: the colour type, the depth and, for gray, the level
// of every index that the image uses.
void expect_same_row_bytes(const colour_plan& early, const colour_plan& plan,
                           const image_record& record, const std::string& what) {
    // A failed ASSERT only leaves this function, so the caller has to ask for a fatal failure
    // itself in order to stop.
    ASSERT_EQ(early.is_gray, plan.is_gray) << what;
    ASSERT_EQ(early.bit_depth, plan.bit_depth) << what;
    // Levels matter only in a gray plan, and only for indices with pixels; the others never reach
    // a row, so the two plans may differ there.
    for (int i = 0; i < 256 && plan.is_gray == 1; ++i) {
        if (record.usage[i] != 0) {
            ASSERT_EQ(early.gray_levels[i], plan.gray_levels[i]) << what << ", index " << i;
        }
    }
}

// Tables whose entries are gray at every depth, partly gray, or not gray at all, of every size.
image_record random_table(uint32_t& seed) {
    image_record record{};
    static const int sizes[] = {2, 4, 8, 16, 32, 64, 128, 256};
    record.colour_count = sizes[next_random(seed) % 8];
    // Each set has a gray depth of its own: 1 bit, 2 bits (multiples of 85), 4 bits (multiples of
    // 17, such as 238 = 14 * 17) and 8 bits.
    static const uint8_t level_sets[][4] = {
        {0, 255, 0, 255}, {0, 85, 170, 255}, {17, 34, 238, 102}, {3, 128, 200, 77}};
    // Kinds 0 and 1 are gray with levels from one set, kind 2 has a coloured entry about once in
    // eight, kind 3 has no gray at all, and kind 4 is gray with arbitrary levels.
    int kind = static_cast<int>(next_random(seed) % 5);
    const uint8_t* levels = level_sets[next_random(seed) % 4];
    for (int i = 0; i < 256; ++i) {
        auto level =
            static_cast<uint8_t>(kind == 4 ? next_random(seed) : levels[next_random(seed) % 4]);
        bool gray = kind != 3 && (kind != 2 || next_random(seed) % 8 != 0);
        // Flipping the lowest bit of green is the smallest step away from gray, so a near-gray
        // colour must still count as a colour.
        record.colours[i] = gray ? rgb_colour{level, level, level}
                                 : rgb_colour{level, static_cast<uint8_t>(level ^ 1), level};
    }
    // Values from 256 to 299 stand for no transparent index. The index may also lie beyond
    // colour_count, in which case no pixel ever uses it.
    int t = static_cast<int>(next_random(seed) % 300);
    record.transparent = t < 256 ? t : -1;
    return record;
}

} // namespace

// Whatever comes after the moment the plan is found certain, the whole image's plan makes the
// same row bytes: indices come from the table (below its count) in runs that favour a few of
// them, so that depths and gray findings change late in some images and never in others.
TEST(palette, a_plan_certain_early_is_the_whole_images_plan) {
    // A fixed seed makes each run draw the same images, so a failing round can be repeated by its
    // number.
    uint32_t seed = 2024;
    int certain = 0;
    int uncertain = 0;
    for (int round = 0; round < 20000; ++round) {
        image_record record = random_table(seed);
        int steps = 1 + static_cast<int>(next_random(seed) % 12);
        int reach = 1 + static_cast<int>(next_random(seed) % record.colour_count);
        colour_plan early{};
        int found = 0;
        for (int step = 0; step < steps; ++step) {
            // Later steps may reach further up the table.
            int top = reach + step * record.colour_count / steps;
            // With 16 colours, 4 steps and a reach of 2, the limit grows as 2, 6, 10, 14; the
            // clamp keeps the index inside the table when the reach is larger.
            top = top < record.colour_count ? top : record.colour_count;
            int index = static_cast<int>(next_random(seed) % static_cast<uint32_t>(top));
            // About one step in four takes the transparent index, so that repeated transparent
            // levels turn up often enough.
            if (next_random(seed) % 4 == 0 && record.transparent >= 0 &&
                record.transparent < record.colour_count) {
                index = record.transparent;
            }
            ++record.usage[index];
            colour_plan now{};
            // Only the first certain answer is kept, since that is the one the rest of the image
            // must not overturn.
            if (found == 0 && plan_certain_early(&record, &now) == 1) {
                early = now;
                found = 1;
            }
        }
        // The plan is made on a copy because planning may change the record, while the comparison
        // needs the usage as it was counted.
        image_record whole = record;
        colour_plan plan = plan_colours(&whole);
        if (found == 1) {
            ++certain;
            expect_same_row_bytes(early, plan, record, "round " + std::to_string(round));
        } else {
            ++uncertain;
        }
        if (testing::Test::HasFatalFailure()) {
            return;
        }
    }
    // Both answers come up often enough for the comparison to mean something.
    EXPECT_GT(certain, 2000);
    EXPECT_GT(uncertain, 2000);
}

// The cases that make pieces early in practice, and cases where an index still to come changes
// the plan.
TEST(palette, plans_that_are_certain_before_the_image_ends) {
    struct certainty_case {
        const char* name;
        int colour_count;
        std::vector<used_colour> used;
        int transparent;
        int certain;
        int is_gray;
        int bit_depth;
    };
    auto table_of = [](const certainty_case& c) {
        image_record record = record_of(c.used, c.transparent);
        record.colour_count = c.colour_count;
        return record;
    };
    // Certain means that no index still to come can change the answer. With a colour seen, index 9
    // in a 16-entry table already needs 4 bits and index 15 needs no more, but index 3 in a
    // 256-entry table may still be followed by one above 15. A repeated transparent level rules
    // gray out just as a colour does.
    const certainty_case cases[] = {
        {"a colour and an index above 15",
         256,
         {{3, gray(9), 1}, {200, rgb_colour{1, 2, 3}, 1}},
         -1,
         1,
         0,
         8},
        {"a colour, a low index and more table above",
         256,
         {{3, rgb_colour{1, 2, 3}, 1}},
         -1,
         0,
         0,
         0},
        {"a colour and the last index of a 16-entry table",
         16,
         {{9, rgb_colour{1, 2, 3}, 1}},
         -1,
         1,
         0,
         4},
        {"all gray so far, colours still in the table",
         256,
         {{3, gray(9), 1}, {200, gray(8), 1}},
         -1,
         0,
         0,
         0},
        {"the transparent level repeated",
         256,
         {{3, gray(9), 1}, {200, gray(9), 1}, {7, gray(9), 1}},
         7,
         1,
         0,
         8},
    };
    for (const certainty_case& c : cases) {
        image_record record = table_of(c);
        colour_plan early{};
        EXPECT_EQ(plan_certain_early(&record, &early), c.certain) << c.name;
        // For an uncertain case the expected type and depth are only placeholders, so they are not
        // compared.
        if (c.certain == 1) {
            EXPECT_EQ(early.is_gray, c.is_gray) << c.name;
            EXPECT_EQ(early.bit_depth, c.bit_depth) << c.name;
        }
    }
    struct gray_case {
        const char* name;
        std::vector<int> table_levels; // the table, every entry gray
        std::vector<int> used;         // the indices seen so far
        int transparent;
        int certain;
        int bit_depth;
    };
    // Gray is certain once no entry of the table can raise its depth and the palette can no longer
    // be smaller. Level 17 needs 4 bits and index 9 a 4-bit palette, so the tie is settled. Levels
    // 0, 85 and 170 fit 2 bits, but a later 17 would not. Indices 1 and 7 still allow a 4-bit
    // palette against 8-bit gray. If entries 1 and 2 share level 85, a pixel of transparent index
    // 2 would force the palette.
    const gray_case gray_cases[] = {
        {"16 grays, a level of 4 bits and an index above 3",
         {0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255},
         {1, 9},
         -1,
         1,
         4},
        {"16 grays, only levels of 2 bits so far",
         {0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255},
         {0, 5, 10},
         -1,
         0,
         0},
        {"256 grays, an 8-bit level above index 15", {}, {1, 40}, -1, 1, 8},
        {"256 grays, only low indices", {}, {1, 7}, -1, 0, 0},
        {"256 grays, a transparent level of its own", {}, {1, 40}, 9, 1, 8},
        {"two entries share the transparent level", {0, 85, 85, 255}, {0, 1, 3}, 2, 0, 0},
    };
    for (const gray_case& c : gray_cases) {
        image_record record{};
        std::vector<int> levels = c.table_levels;
        // An empty list stands for the full ramp, where the level equals the index.
        for (int i = 0; levels.empty() && i < 256; ++i) {
            record.colours[i] = gray(static_cast<uint8_t>(i));
        }
        for (size_t i = 0; i < levels.size(); ++i) {
            record.colours[i] = gray(static_cast<uint8_t>(levels[i]));
        }
        record.colour_count = levels.empty() ? 256 : static_cast<int>(levels.size());
        for (int index : c.used) {
            record.usage[index] = 1;
        }
        record.transparent = c.transparent;
        colour_plan early{};
        EXPECT_EQ(plan_certain_early(&record, &early), c.certain) << c.name;
        if (c.certain == 1) {
            EXPECT_EQ(early.is_gray, 1) << c.name;
            EXPECT_EQ(early.bit_depth, c.bit_depth) << c.name;
        }
    }
}
