#include "png/palette.h"

#include <cstdio>

namespace lumivert {

int is_gray_colour(rgb_colour colour) {
    return colour.red == colour.green && colour.green == colour.blue ? 1 : 0;
}

static void scan_usage(const image_record* record, colour_plan* plan) {
    plan->is_gray = 1;
    for (int i = 0; i < 256; ++i) {
        if (record->usage[i] == 0) {
            continue;
        }
        if (is_gray_colour(record->colours[i]) == 0) {
            plan->is_gray = 0;
        }
        ++plan->used_count;
        plan->highest_index = i;
    }
}

// A gray PNG marks transparency by one gray level; a visible pixel of that level would vanish.
static int transparent_level_repeated(const image_record* record) {
    uint8_t level = record->colours[record->transparent].red;
    for (int i = 0; i < 256; ++i) {
        if (i != record->transparent && record->usage[i] != 0 && record->colours[i].red == level) {
            return 1;
        }
    }
    return 0;
}

static void prepare_gray(image_record* record, colour_plan* plan) {
    plan->found_gray = 1;
    for (int i = 0; i < 256; ++i) {
        if (record->usage[i] == 0) {
            record->colours[i] = rgb_colour{0, 0, 0};
        }
    }
    if (record->transparent != -1 && transparent_level_repeated(record) == 1) {
        plan->transparent_repeated = 1;
        plan->is_gray = 0;
    }
}

static int palette_depth_of(int highest_index) {
    if (highest_index <= 1) {
        return 1;
    }
    if (highest_index <= 3) {
        return 2;
    }
    return highest_index <= 15 ? 4 : 8;
}

// Each step is an exact rescaling to the next smaller depth, taken only while every level of
// the table survives it: v * (2^d - 1) / 255 at depth d.
struct gray_reduction {
    int mask;
    int factor;
    int depth;
};

static constexpr gray_reduction gray_reductions[3] = {{0x0F, 17, 4}, {3, 5, 2}, {1, 3, 1}};

static int gray_depth_of(const image_record* record, colour_plan* plan) {
    for (int i = 0; i < 256; ++i) {
        plan->gray_levels[i] = record->colours[i].red;
    }
    int depth = 8;
    for (const gray_reduction& step : gray_reductions) {
        for (int i = 0; i < 256; ++i) {
            int v = plan->gray_levels[i];
            if ((v & step.mask) * step.factor != v) {
                return depth;
            }
        }
        for (int i = 0; i < 256; ++i) {
            plan->gray_levels[i] = static_cast<uint8_t>(plan->gray_levels[i] & step.mask);
        }
        depth = step.depth;
    }
    return depth;
}

colour_plan plan_colours(image_record* record) {
    colour_plan plan{};
    if (record->transparent != -1 && record->usage[record->transparent] == 0) {
        record->transparent = -1;
    }
    scan_usage(record, &plan);
    if (plan.is_gray == 1) {
        prepare_gray(record, &plan);
    }
    int palette_depth = palette_depth_of(plan.highest_index);
    plan.bit_depth = palette_depth;
    if (plan.is_gray == 1) {
        int gray_depth = gray_depth_of(record, &plan);
        // A tie goes to gray.
        if (palette_depth >= gray_depth) {
            plan.bit_depth = gray_depth;
        } else {
            plan.is_gray = 0;
        }
    }
    return plan;
}

void print_colour_plan(const colour_plan& plan, FILE* errors) {
    if (plan.found_gray == 1) {
        fprintf(errors, "image is grayscale\n");
    }
    if (plan.transparent_repeated == 1) {
        fprintf(errors, "trans color is repeated in visible colors, using palette\n");
    }
    fprintf(errors, "%d colors used, highest color %d, %s, bitdepth %d\n", plan.used_count,
            plan.highest_index, plan.is_gray == 1 ? "gray" : "palette", plan.bit_depth);
}

colour_plan analyse_colours(image_record* record, FILE* errors) {
    colour_plan plan = plan_colours(record);
    print_colour_plan(plan, errors);
    return plan;
}

} // namespace lumivert
