// Palette analysis: from an image's usage counters, whether its PNG is grayscale or a palette
// image, and at which bit depth. The PNG writer runs it first for every image.
#pragma once

#include <cstdint>

#include "store/store.h"

struct colour_plan {
    int used_count;
    int highest_index;
    int is_gray;
    int bit_depth;
    uint8_t gray_levels[256]; // for a gray image: the level that replaces each index
};

int is_gray_colour(rgb_colour colour);

// Prints its findings; drops an unused transparent index and, in a gray image, blackens the
// unused colour table entries of `record`.
colour_plan analyse_colours(image_record* record);
