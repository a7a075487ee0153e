#include <gtest/gtest.h>

#include "png/palette.h"

using namespace lumivert;

namespace {

struct used_colour {
    int index;
    rgb_colour colour;
    uint32_t count;
};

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

analysis analyse(image_record& record) {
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

TEST(palette, gray_levels_are_rescaled_exactly) {
    image_record record =
        record_of({{0, gray(0), 1}, {1, gray(0x55), 1}, {2, gray(0xAA), 1}, {3, gray(0xFF), 1}});
    colour_plan plan = analyse(record).plan;
    EXPECT_EQ(plan.is_gray, 1);
    EXPECT_EQ((std::vector<int>{plan.gray_levels[0], plan.gray_levels[1], plan.gray_levels[2],
                                plan.gray_levels[3]}),
              (std::vector<int>{0, 1, 2, 3}));
    image_record four = record_of({{0, gray(0x11), 1}, {20, gray(0xEE), 1}});
    colour_plan four_plan = analyse(four).plan;
    EXPECT_EQ(four_plan.bit_depth, 4);
    EXPECT_EQ(four_plan.gray_levels[0], 1);
    EXPECT_EQ(four_plan.gray_levels[20], 14);
}

TEST(palette, gray_candidate_blackens_unused_entries_and_keeps_them_as_palette) {
    image_record record = record_of({{0, gray(0), 1}, {1, gray(0x80), 1}, {2, gray(0xFF), 1}});
    colour_plan plan = analyse(record).plan;
    EXPECT_EQ(plan.is_gray, 0);
    EXPECT_EQ(record.colours[3].red, 0);
    EXPECT_EQ(record.colours[255].green, 0);
    EXPECT_EQ(record.colours[1].red, 0x80);
}

TEST(palette, colour_image_keeps_unused_entries) {
    image_record record = record_of({{0, rgb_colour{1, 2, 3}, 1}});
    analyse(record);
    EXPECT_EQ(record.colours[9].red, 200);
}

TEST(palette, transparent_index_without_pixels_becomes_none) {
    image_record record = record_of({{0, rgb_colour{1, 2, 3}, 1}}, 200);
    analyse(record);
    EXPECT_EQ(record.transparent, -1);
}

TEST(palette, palette_depth_follows_the_highest_index) {
    const std::pair<int, int> cases[] = {{1, 1},  {2, 2},  {3, 2},  {4, 4},
                                         {15, 4}, {16, 8}, {255, 8}};
    for (auto [highest, depth] : cases) {
        image_record record = record_of({{0, rgb_colour{1, 2, 3}, 1}, {highest, gray(9), 1}});
        EXPECT_EQ(analyse(record).plan.bit_depth, depth) << highest;
    }
}
