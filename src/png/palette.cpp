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

// The depth a single level needs on its own: a set of levels needs the largest of theirs, as
// each reduction step keeps or fails every level by itself.
static int level_depth(int v) {
    int depth = 8;
    for (const gray_reduction& step : gray_reductions) {
        if ((v & step.mask) * step.factor != v) {
            return depth;
        }
        v &= step.mask;
        depth = step.depth;
    }
    return depth;
}

static int reduced_level(int v, int depth) {
    for (const gray_reduction& step : gray_reductions) {
        if (step.depth < depth) {
            break;
        }
        v &= step.mask;
    }
    return v;
}

// The indices used later are among the table's entries (a bad value stops the decoding), so
// what they can still do is bounded by the table: the palette depth grows at most to the one of
// its last entry, the gray depth at most to the largest depth of its levels, and only a table
// of gray entries can still give a gray image.
int plan_certain_early(const image_record* record, colour_plan* early) {
    // A record that does not say how long its table is may use all of it.
    int entries =
        record->colour_count >= 1 && record->colour_count <= 256 ? record->colour_count : 256;
    colour_plan now{};
    scan_usage(record, &now);
    int used_depth = 1;
    int table_depth = 1;
    int table_gray = 1;
    for (int i = 0; i < entries; ++i) {
        int depth = level_depth(record->colours[i].red);
        table_depth = depth > table_depth ? depth : table_depth;
        table_gray &= is_gray_colour(record->colours[i]);
        if (record->usage[i] != 0) {
            used_depth = depth > used_depth ? depth : used_depth;
        }
    }
    int t = record->transparent;
    int transparent_used = t != -1 && record->usage[t] != 0 ? 1 : 0;
    // A later pixel of the transparent index, or of another with its level, may still make a
    // gray image a palette one.
    int shared_level = 0;
    if (t != -1 && t < entries) {
        for (int i = 0; i < entries; ++i) {
            if (i != t && record->colours[i].red == record->colours[t].red) {
                shared_level = 1;
            }
        }
    }
    int never_gray =
        now.is_gray == 0 || (transparent_used == 1 && transparent_level_repeated(record) == 1);
    int palette_depth = palette_depth_of(now.highest_index);
    int largest_palette_depth = palette_depth_of(entries - 1);
    *early = colour_plan{};
    // Gray loses to a palette of fewer bits, which the last entry already bounds, against the
    // gray depth already reached.
    if ((never_gray == 1 || largest_palette_depth < used_depth) &&
        palette_depth == largest_palette_depth) {
        early->is_gray = 0;
        early->bit_depth = palette_depth;
        return 1;
    }
    if (table_gray == 1 && shared_level == 0 && never_gray == 0 && used_depth == table_depth &&
        palette_depth >= table_depth) {
        early->is_gray = 1;
        early->bit_depth = table_depth;
        for (int i = 0; i < 256; ++i) {
            early->gray_levels[i] =
                i < entries
                    ? static_cast<uint8_t>(reduced_level(record->colours[i].red, table_depth))
                    : 0;
        }
        return 1;
    }
    return 0;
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
