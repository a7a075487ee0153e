// Palette analysis: from an image's usage counters, whether its PNG is grayscale or a palette
// image, and at which bit depth. The PNG writer runs it first for every image.
#pragma once

#include <cstdint>
#include <cstdio>

#include "store/store.h"

namespace lumivert {

struct colour_plan {
    int used_count;
    int highest_index;
    int is_gray;
    int bit_depth;
    uint8_t gray_levels[256]; // for a gray image: the level that replaces each index
    int found_gray;           // the findings that print_colour_plan reports
    int transparent_repeated;
};

int is_gray_colour(rgb_colour colour);

// Drops an unused transparent index and, in a gray image, blackens the unused colour table
// entries of `record`. The writer plans the next image while the current one is still being
// compressed, and prints the findings only when that image's turn comes.
colour_plan plan_colours(image_record* record);
// While the image is still being decoded (its usage counted so far): 1 when no index that may
// still come can change the plan's row bytes (gray or palette, bit depth, and the gray level of
// every index the table has), which are then in *early; the findings that are printed, the
// palette's length and the transparency still wait for the whole image. The record is not
// changed.
int plan_certain_early(const image_record* record, colour_plan* early);
void print_colour_plan(const colour_plan& plan, FILE* errors);
// Both at once.
colour_plan analyse_colours(image_record* record, FILE* errors);

} // namespace lumivert
