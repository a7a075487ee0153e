#include "apng/planner.h"

#include <cstdlib>
#include <cstring>

#include "store/interlace.h"

namespace lumivert {

static int32_t at_least_one(int32_t n) {
    return n < 1 ? 1 : n;
}

const uint8_t* element_row(const stream_element* image, int32_t y) {
    const image_record* record = image->image;
    int32_t stored = record->interlaced == 1 ? stored_row_of(record->height, y) : y;
    return image->data + int64_t{stored} * record->width;
}

void index_set_of_marks(const uint8_t* marks, index_set* set) {
    *set = index_set{};
    for (int i = 0; i < 256; ++i) {
        set->bits[i / 64] |= uint64_t{marks[i] != 0 ? 1u : 0u} << (i % 64);
    }
}

void marks_of_index_set(const index_set& set, uint8_t* marks) {
    for (int i = 0; i < 256; ++i) {
        marks[i] = static_cast<uint8_t>(set.bits[i / 64] >> (i % 64) & 1);
    }
}

const uint8_t* image_row(const frame_record* f, int32_t y) {
    return element_row(f->element, y);
}

// The NETSCAPE2.0 and ANIMEXTS1.0 extensions' value N means "repeat N times after the first
// play", as every browser plays it, while APNG's count includes the first play: N + 1, with 0
// still forever. Without an extension the animation plays once. Of several, the last counts:
// browsers take each one as they read it, so the last one read is the one they play by.
static int plays_of(const stream_element* first) {
    int plays = 1;
    for (const stream_element* e = first; e != nullptr; e = e->next) {
        int repeats =
            e->kind == kind_application ? looping_extension_repeats(e->data, e->length) : -1;
        if (repeats >= 0) {
            plays = repeats == 0 ? 0 : repeats + 1;
        }
    }
    return plays;
}

static uint8_t dispose_op_of(int disposal) {
    if (disposal == 2) {
        return dispose_background;
    }
    return disposal == 3 ? dispose_previous : dispose_none;
}

// Each image with the delay and disposal of the graphic control extension before it, if one was
// kept (one that says nothing but a transparent index is not).
static void collect_frames(const stream_element* first, frame_record* frames, int frame_count) {
    int k = 0;
    int disposal = 0;
    int delay = 0;
    for (const stream_element* e = first; e != nullptr; e = e->next) {
        if (e->kind == kind_graphic_control && e->length >= 3) {
            disposal = (e->data[0] >> 2) & 7;
            delay = e->data[1] | (e->data[2] << 8);
        } else if (e->kind == kind_image && k < frame_count) {
            frame_record& f = frames[k++];
            memset(&f, 0, sizeof f);
            f.element = e;
            f.delay = delay;
            f.dispose_op = dispose_op_of(disposal);
            f.blend_op = e->image->transparent >= 0 ? blend_over : blend_source;
            disposal = 0;
            delay = 0;
        }
    }
}

void canvas_of(int32_t screen_width, int32_t screen_height, const image_record* first,
               int32_t* width, int32_t* height) {
    *width = at_least_one(screen_width > first->left + first->width ? screen_width
                                                                    : first->left + first->width);
    *height = at_least_one(screen_height > first->top + first->height ? screen_height
                                                                      : first->top + first->height);
}

// Later frames are clipped to the canvas.
static void place_frames(int32_t screen_width, int32_t screen_height, frame_record* frames,
                         animation_plan* plan) {
    canvas_of(screen_width, screen_height, frames[0].element->image, &plan->canvas_width,
              &plan->canvas_height);
    frames[0].width = plan->canvas_width;
    frames[0].height = plan->canvas_height;
    frames[0].blend_op = blend_source;
    // Restoring what was before the first frame is clearing the canvas.
    if (frames[0].dispose_op == dispose_previous) {
        frames[0].dispose_op = dispose_background;
    }
    for (int k = 1; k < plan->frame_count; ++k) {
        frame_record& f = frames[k];
        const image_record* r = f.element->image;
        int32_t right =
            r->left + r->width < plan->canvas_width ? r->left + r->width : plan->canvas_width;
        int32_t bottom =
            r->top + r->height < plan->canvas_height ? r->top + r->height : plan->canvas_height;
        if (right <= r->left || bottom <= r->top) {
            f.outside = 1;
            f.width = f.height = 1;
            f.dispose_op = dispose_none;
            f.blend_op = blend_over;
            continue;
        }
        f.x = r->left;
        f.y = r->top;
        f.width = right - r->left;
        f.height = bottom - r->top;
    }
}

// The rectangle the GIF image of frame k covers on the canvas; empty when it lies outside.
static void image_area(const frame_record* frames, int k, int32_t* x, int32_t* y, int32_t* width,
                       int32_t* height) {
    const frame_record& f = frames[k];
    const image_record* r = f.element->image;
    *x = k == 0 ? r->left : f.x;
    *y = k == 0 ? r->top : f.y;
    *width = f.outside == 1 ? 0 : k == 0 ? r->width : f.width;
    *height = f.outside == 1 ? 0 : k == 0 ? r->height : f.height;
}

void mark_shown_indices(const stream_element* image, int is_first, int32_t canvas_width,
                        int32_t canvas_height, uint8_t* marks) {
    const image_record* r = image->image;
    int32_t columns = r->width;
    int32_t rows = r->height;
    if (is_first == 0) {
        columns = r->left + r->width < canvas_width ? r->width : canvas_width - r->left;
        rows = r->top + r->height < canvas_height ? r->height : canvas_height - r->top;
    }
    for (int32_t row = 0; row < rows && columns > 0; ++row) {
        const uint8_t* pixel = element_row(image, row);
        for (int32_t column = 0; column < columns; ++column) {
            marks[pixel[column]] = 1;
        }
    }
}

// Marks the indices the frame shows in entry_of; 1 when it leaves a pixel transparent.
static int scan_frame(frame_record* frames, int k, const index_set* shown,
                      const animation_plan& plan) {
    frame_record* f = &frames[k];
    const image_record* r = f->element->image;
    if (f->outside == 1) {
        return 1;
    }
    int32_t x, y, columns, rows;
    image_area(frames, k, &x, &y, &columns, &rows);
    int transparent = k == 0 && (columns < plan.canvas_width || rows < plan.canvas_height) ? 1 : 0;
    uint8_t* marks = f->entry_of;
    if (shown != nullptr) {
        marks_of_index_set(shown[k], marks);
    } else {
        mark_shown_indices(f->element, k == 0 ? 1 : 0, plan.canvas_width, plan.canvas_height,
                           marks);
    }
    if (r->transparent >= 0 && marks[r->transparent] == 1) {
        marks[r->transparent] = 0;
        transparent = 1;
    }
    return transparent;
}

static int same_colour(rgb_colour a, rgb_colour b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue ? 1 : 0;
}

// Local colour tables merge by exact colour. 0 when the colours do not fit a palette.
static int merge_palette(frame_record* frames, animation_plan* plan) {
    int first_opaque = plan->transparent;
    int n = first_opaque;
    // A merge after one without the transparent entry finds the first colour there: the entry
    // is black in every file, whichever way it was added.
    plan->palette[0] = rgb_colour{0, 0, 0};
    for (int k = 0; k < plan->frame_count; ++k) {
        frame_record& f = frames[k];
        for (int i = 0; i < 256; ++i) {
            if (f.entry_of[i] == 0) {
                continue;
            }
            rgb_colour colour = f.element->image->colours[i];
            int entry = first_opaque;
            while (entry < n && same_colour(plan->palette[entry], colour) == 0) {
                ++entry;
            }
            if (entry == n) {
                if (n == 256) {
                    return 0;
                }
                plan->palette[n++] = colour;
            }
            f.entry_of[i] = static_cast<uint8_t>(entry);
        }
    }
    plan->entry_count = n;
    plan->colour_count = n - first_opaque;
    return 1;
}

static int compare_colours(const void* a, const void* b) {
    uint32_t x = *static_cast<const uint32_t*>(a);
    uint32_t y = *static_cast<const uint32_t*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// The least 24-bit colour value that is not in the sorted list.
static void find_key(const uint32_t* colour_list, size_t n, animation_plan* plan) {
    uint32_t key = 0;
    for (size_t i = 0; i < n && colour_list[i] <= key; ++i) {
        key = colour_list[i] == key ? key + 1 : key;
    }
    plan->key_found = key < (uint32_t{1} << 24) ? 1 : 0;
    plan->key = rgb_colour{static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 8),
                           static_cast<uint8_t>(key)};
}

// For an RGBA file: how many colours the frames show (for the summary line), and a colour key.
// -1 when memory ran out.
static int count_rgba_colours(context_record& ctx, const frame_record* frames, int frame_count,
                              const index_set* used, animation_plan* plan) {
    size_t most = 0;
    for (int k = 0; k < frame_count; ++k) {
        for (uint64_t word : used[k].bits) {
            most += static_cast<size_t>(__builtin_popcountll(word));
        }
    }
    // Only the colours the frames use: a long animation would need 1 KiB a frame for all 256.
    auto* colour_list =
        static_cast<uint32_t*>(context_alloc(ctx, sizeof(uint32_t) * (most > 0 ? most : 1)));
    if (colour_list == nullptr) {
        return -1;
    }
    size_t n = 0;
    for (int k = 0; k < frame_count; ++k) {
        for (int i = 0; i < 256; ++i) {
            if ((used[k].bits[i / 64] >> (i % 64) & 1) != 0) {
                rgb_colour c = frames[k].element->image->colours[i];
                colour_list[n++] = (uint32_t{c.red} << 16) | (uint32_t{c.green} << 8) | c.blue;
            }
        }
    }
    qsort(colour_list, n, sizeof(uint32_t), compare_colours);
    find_key(colour_list, n, plan);
    int distinct = 0;
    for (size_t i = 0; i < n; ++i) {
        distinct += i == 0 || colour_list[i] != colour_list[i - 1] ? 1 : 0;
    }
    free(colour_list);
    return distinct;
}

static int depth_for(int entries) {
    int depth = 1;
    while ((1 << depth) < entries) {
        depth *= 2;
    }
    return depth;
}

// On the tiniest animations the palette's chunks cost more than they save: PLTE (12 bytes and 3
// an entry) and tRNS (13), and at least 8 bytes of zlib stream a frame, against RGB with a colour
// key (a tRNS of 18 bytes) whose every frame, were it the whole canvas stored uncompressed, would
// take 3 bytes a pixel and one a row, and 11 of zlib stream and stored block.
static int palette_costs_more(const animation_plan& plan) {
    uint64_t frames = uint64_t(plan.frame_count);
    uint64_t palette =
        12 + 3 * uint64_t(plan.entry_count) + (plan.transparent == 1 ? 13 : 0) + 8 * frames;
    uint64_t rgb =
        (plan.transparent == 1 ? 18 : 0) +
        frames * ((3 * uint64_t(plan.canvas_width) + 1) * uint64_t(plan.canvas_height) + 11);
    return rgb <= palette ? 1 : 0;
}

static void restore_marks(frame_record* frames, int frame_count, const index_set* used) {
    for (int k = 0; k < frame_count; ++k) {
        marks_of_index_set(used[k], frames[k].entry_of);
    }
}

// When every frame has the same colour table, the palette is that table as it is, unused
// entries too, behind a transparent entry only where the canvas can show clear (one that only
// took a free slot is not worth the order it shifts): an encoder's table is ordered (a colour
// cube, a ramp), so that neighbouring pixels have near indices and the Sub filter finds small
// differences, which the merge's closing of unused entries breaks (the corpus animation, 240
// frames: 77,900 bytes a frame unfiltered, 72,100 with Sub in the table's order, 81,800 with
// Sub in the merged one). A table that would need a deeper bit depth is merged.
static void keep_table_order(frame_record* frames, animation_plan* plan) {
    const image_record* table = frames[0].element->image;
    if (plan->use_palette == 0 || table->colour_count < 1) {
        return;
    }
    for (int k = 1; k < plan->frame_count; ++k) {
        const image_record* r = frames[k].element->image;
        if (r->colour_count != table->colour_count ||
            memcmp(r->colours, table->colours, sizeof(rgb_colour) * size_t(table->colour_count)) !=
                0) {
            return;
        }
    }
    int first_opaque = plan->canvas_clear;
    int entries = first_opaque + table->colour_count;
    if (entries > 256 || depth_for(entries) != depth_for(plan->entry_count)) {
        return;
    }
    plan->transparent = first_opaque;
    plan->palette[0] = rgb_colour{0, 0, 0};
    for (int i = 0; i < table->colour_count; ++i) {
        plan->palette[first_opaque + i] = table->colours[i];
    }
    for (int k = 0; k < plan->frame_count; ++k) {
        for (int i = 0; i < 256; ++i) {
            frames[k].entry_of[i] =
                static_cast<uint8_t>(i < table->colour_count ? first_opaque + i : 0);
        }
    }
    plan->entry_count = entries;
}

// 0, or 1 when memory ran out.
static int choose_colours(context_record& ctx, frame_record* frames, const index_set* shown,
                          animation_plan* plan) {
    plan->transparent = 0;
    // Planned frames are composited, so a later image's transparent pixel over an opaque canvas
    // is only the colour already there: the entry is needed once the canvas itself can be
    // clear. Frames as given (a canvas beyond the budget even at a byte a pixel) blend each
    // image over with its transparent pixels as they are, which always takes the entry.
    int planned = 4 * uint64_t(plan->canvas_width) * uint64_t(plan->canvas_height) <= canvas_budget;
    int canvas_clear = 0;
    for (int k = 0; k < plan->frame_count; ++k) {
        int shows_through = scan_frame(frames, k, shown, *plan);
        if (k == 0 || canvas_clear == 1 || planned == 0) {
            plan->transparent |= shows_through;
            canvas_clear |= shows_through;
        }
        // A cleared rectangle shows the canvas's transparency to every frame after it, even
        // when no image has a transparent pixel.
        if (frames[k].dispose_op == dispose_background && k + 1 < plan->frame_count) {
            plan->transparent = 1;
            canvas_clear = 1;
        }
    }
    plan->canvas_clear = plan->transparent;
    // merge_palette overwrites the marks, which a second merge and the count of an RGBA file's
    // colours still need.
    auto* used =
        static_cast<index_set*>(context_alloc(ctx, sizeof(index_set) * size_t(plan->frame_count)));
    if (used == nullptr) {
        return 1;
    }
    for (int k = 0; k < plan->frame_count; ++k) {
        index_set_of_marks(frames[k].entry_of, &used[k]);
    }
    plan->use_palette = merge_palette(frames, plan);
    plan->palette_fits = plan->use_palette;
    if (plan->use_palette == 1 && palette_costs_more(*plan) == 1) {
        plan->use_palette = 0;
    }
    // A transparent entry lets later frames leave unchanged pixels out (blend over); it is
    // added when the palette has a free slot at its bit depth, where it costs only the tRNS
    // chunk.
    if (plan->use_palette == 1 && plan->transparent == 0 && plan->frame_count > 1 &&
        plan->entry_count < (1 << depth_for(plan->entry_count))) {
        plan->transparent = 1;
        restore_marks(frames, plan->frame_count, used);
        merge_palette(frames, plan);
    }
    keep_table_order(frames, plan);
    plan->palette_depth = depth_for(plan->entry_count);
    plan->palette_transparent = plan->transparent;
    // The key is found for palette files too, for a writer that weighs RGB against the palette;
    // both count the same colours.
    int colours = count_rgba_colours(ctx, frames, plan->frame_count, used, plan);
    free(used);
    if (plan->use_palette == 1) {
        plan_with_palette(plan);
    } else {
        plan_without_palette(plan);
        plan->colour_count = colours;
    }
    return colours < 0 ? 1 : 0;
}

void plan_with_palette(animation_plan* plan) {
    plan->use_palette = 1;
    plan->bit_depth = plan->palette_depth;
    plan->transparent = plan->palette_transparent;
}

void plan_without_palette(animation_plan* plan) {
    plan->use_palette = 0;
    plan->bit_depth = 8;
    plan->transparent = plan->canvas_clear;
}

int plan_animation(context_record& ctx, const stream_element* first, int32_t screen_width,
                   int32_t screen_height, int image_count, const index_set* shown,
                   frame_record* frames, animation_plan* plan) {
    *plan = animation_plan{};
    plan->frame_count = image_count;
    plan->num_plays = plays_of(first);
    collect_frames(first, frames, image_count);
    place_frames(screen_width, screen_height, frames, plan);
    return choose_colours(ctx, frames, shown, plan);
}

static uint64_t canvas_size(const animation_plan& plan) {
    return uint64_t(plan.canvas_width) * uint64_t(plan.canvas_height) *
           (plan.use_palette == 1 ? 1u : 4u);
}

int canvases_fit(const animation_plan& plan) {
    return 4 * canvas_size(plan) <= canvas_budget ? 1 : 0;
}

static uint8_t* pixel_at(const canvas_state* state, uint8_t* canvas, int32_t x, int32_t y) {
    return canvas + (int64_t{y} * state->width + x) * state->pixel_bytes;
}

// Frame k's image drawn over `canvas`; its transparent pixels leave the canvas as it is.
static void draw_image(const canvas_state* state, const frame_record* frames, int k,
                       uint8_t* canvas) {
    const frame_record* f = &frames[k];
    const image_record* r = f->element->image;
    int32_t x0, y0, columns, rows;
    image_area(frames, k, &x0, &y0, &columns, &rows);
    for (int32_t row = 0; row < rows; ++row) {
        const uint8_t* index = image_row(f, row);
        uint8_t* out = pixel_at(state, canvas, x0, y0 + row);
        for (int32_t column = 0; column < columns; ++column, out += state->pixel_bytes) {
            int i = index[column];
            if (i == r->transparent) {
                continue;
            }
            if (state->pixel_bytes == 1) {
                out[0] = f->entry_of[i];
            } else {
                out[0] = r->colours[i].red;
                out[1] = r->colours[i].green;
                out[2] = r->colours[i].blue;
                out[3] = 0xFF;
            }
        }
    }
}

static void copy_area(const canvas_state* state, uint8_t* to, uint8_t* from, int32_t x, int32_t y,
                      int32_t width, int32_t height) {
    for (int32_t row = y; row < y + height; ++row) {
        memcpy(pixel_at(state, to, x, row), pixel_at(state, from, x, row),
               size_t(width) * size_t(state->pixel_bytes));
    }
}

static void clear_area(const canvas_state* state, uint8_t* canvas, int32_t x, int32_t y,
                       int32_t width, int32_t height) {
    for (int32_t row = y; row < y + height; ++row) {
        memset(pixel_at(state, canvas, x, row), 0, size_t(width) * size_t(state->pixel_bytes));
    }
}

int canvas_begin(context_record& ctx, canvas_state* state, const animation_plan& plan,
                 const frame_record* frames) {
    memset(state, 0, sizeof *state);
    state->ctx = &ctx;
    state->width = plan.canvas_width;
    state->height = plan.canvas_height;
    state->pixel_bytes = plan.use_palette == 1 ? 1 : 4;
    state->clear_exists = plan.use_palette == 0 || plan.transparent == 1 ? 1 : 0;
    state->source_only = 0;
    size_t size = canvas_size(plan);
    uint8_t** canvases[4] = {&state->shown, &state->next, &state->saved, &state->before};
    for (uint8_t** canvas : canvases) {
        *canvas = static_cast<uint8_t*>(context_alloc(ctx, size));
        if (*canvas == nullptr) {
            canvas_end(state);
            return 1;
        }
    }
    // Without a transparent entry nothing reads a clear pixel of these: the first frame covers
    // the canvas, and no frame may dispose to the clear canvas (frame_candidates).
    memset(state->shown, 0, size);
    memset(state->before, 0, size);
    draw_image(state, frames, 0, state->shown);
    state->width_written = state->width;
    state->height_written = state->height;
    return 0;
}

void canvas_end(canvas_state* state) {
    free(state->shown);
    free(state->next);
    free(state->saved);
    free(state->before);
    state->shown = state->next = state->saved = state->before = nullptr;
}

// The GIF decoder's canvas after frame k, from the one after frame k - 1 in `shown`.
static void composite_next(canvas_state* state, const frame_record* frames, int k) {
    memcpy(state->next, state->shown,
           size_t(state->width) * size_t(state->height) * size_t(state->pixel_bytes));
    int32_t x, y, width, height;
    image_area(frames, k - 1, &x, &y, &width, &height);
    if (frames[k - 1].dispose_op == dispose_background) {
        clear_area(state, state->next, x, y, width, height);
    } else if (frames[k - 1].dispose_op == dispose_previous) {
        copy_area(state, state->next, state->saved, x, y, width, height);
    }
    image_area(frames, k, &x, &y, &width, &height);
    if (frames[k].dispose_op == dispose_previous) {
        copy_area(state, state->saved, state->next, x, y, width, height);
    }
    draw_image(state, frames, k, state->next);
}

static int inside_written(const canvas_state* state, int32_t x, int32_t y) {
    return x >= state->x && x < state->x + state->width_written && y >= state->y &&
                   y < state->y + state->height_written
               ? 1
               : 0;
}

static const uint8_t clear_pixel[4] = {0, 0, 0, 0};

// What the APNG decoder holds at (x, y) once the frame before is disposed with `dispose`.
static const uint8_t* base_pixel(const canvas_state* state, uint8_t dispose, int32_t x, int32_t y) {
    if (dispose == dispose_none || inside_written(state, x, y) == 0) {
        return pixel_at(state, state->shown, x, y);
    }
    return dispose == dispose_background ? clear_pixel : pixel_at(state, state->before, x, y);
}

struct area {
    int32_t left, top, right, bottom; // right and bottom exclusive; empty when right <= left
};

static void include(area* a, int32_t x, int32_t y, int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) {
        return;
    }
    if (a->right <= a->left) {
        *a = area{x, y, x + width, y + height};
        return;
    }
    a->left = x < a->left ? x : a->left;
    a->top = y < a->top ? y : a->top;
    a->right = x + width > a->right ? x + width : a->right;
    a->bottom = y + height > a->bottom ? y + height : a->bottom;
}

// The first and last pixel of `count` where `target` differs from `base` (null: the clear
// pixel); 0 when none does.
static int differing_span(const uint8_t* target, const uint8_t* base, int32_t count, int pb,
                          int32_t* first, int32_t* last) {
    size_t n = size_t(count) * size_t(pb);
    size_t i = 0;
    while (i < n && target[i] == (base != nullptr ? base[i] : 0)) {
        ++i;
    }
    if (i == n) {
        return 0;
    }
    size_t j = n;
    while (target[j - 1] == (base != nullptr ? base[j - 1] : 0)) {
        --j;
    }
    *first = static_cast<int32_t>(i / size_t(pb));
    *last = static_cast<int32_t>((j - 1) / size_t(pb));
    return 1;
}

// Adds the pixels of `row` from `left` to `right` that the frame changes over the base of
// `dispose` to `changed`: the frame before's rectangle is compared with the base that the
// dispose op leaves there, the rest with `shown`.
static void find_changes(const canvas_state* state, uint8_t dispose, int32_t row, int32_t left,
                         int32_t right, area* changed) {
    int in_rows = row >= state->y && row < state->y + state->height_written ? 1 : 0;
    int32_t inner_left = in_rows == 1 && dispose != dispose_none ? state->x : right;
    int32_t inner_right =
        in_rows == 1 && dispose != dispose_none ? state->x + state->width_written : right;
    int32_t bounds[4] = {left, inner_left < left ? left : inner_left,
                         inner_right > right ? right : inner_right, right};
    if (bounds[1] > right) {
        bounds[1] = right;
    }
    if (bounds[2] < bounds[1]) {
        bounds[2] = bounds[1];
    }
    for (int part = 0; part < 3; ++part) {
        int32_t from = bounds[part];
        int32_t to = bounds[part + 1];
        if (to <= from) {
            continue;
        }
        uint8_t* target = pixel_at(state, state->next, from, row);
        const uint8_t* base = pixel_at(state, state->shown, from, row);
        if (part == 1) {
            base =
                dispose == dispose_background ? nullptr : pixel_at(state, state->before, from, row);
        }
        int32_t first, last;
        if (differing_span(target, base, to - from, state->pixel_bytes, &first, &last) == 1) {
            include(changed, from + first, row, last - first + 1, 1);
        }
    }
}

// Builds the candidate of one dispose op and blend op in `out`; 0 when that blend cannot
// reproduce the frame (a pixel must turn clear, which blending over never does), -1 when memory
// ran out.
static int build_candidate(const canvas_state* state, uint8_t dispose, uint8_t blend,
                           const area& changed, frame_candidate* out) {
    int pb = state->pixel_bytes;
    out->dispose_before = dispose;
    out->blend_op = blend;
    area a = changed;
    if (a.right <= a.left) {
        // Nothing changes: one pixel written as it already is.
        a = area{0, 0, 1, 1};
    }
    out->x = a.left;
    out->y = a.top;
    out->width = a.right - a.left;
    out->height = a.bottom - a.top;
    out->samples = static_cast<uint8_t*>(
        context_alloc(*state->ctx, size_t(out->width) * size_t(out->height) * pb));
    if (out->samples == nullptr) {
        return -1;
    }
    uint8_t* sample = out->samples;
    for (int32_t y = a.top; y < a.bottom; ++y) {
        for (int32_t x = a.left; x < a.right; ++x, sample += pb) {
            const uint8_t* target = pixel_at(state, state->next, x, y);
            const uint8_t* base = base_pixel(state, dispose, x, y);
            int same = memcmp(target, base, pb) == 0 ? 1 : 0;
            if (blend == blend_over && same == 0 && memcmp(target, clear_pixel, pb) == 0) {
                candidate_free(out);
                return 0;
            }
            memcpy(sample, blend == blend_over && same == 1 ? clear_pixel : target, pb);
        }
    }
    return 1;
}

static int same_candidate(const frame_candidate& a, const frame_candidate& b, int pixel_bytes) {
    return a.blend_op == b.blend_op && a.x == b.x && a.y == b.y && a.width == b.width &&
                   a.height == b.height &&
                   memcmp(a.samples, b.samples,
                          size_t(a.width) * size_t(a.height) * size_t(pixel_bytes)) == 0
               ? 1
               : 0;
}

int frame_candidates(canvas_state* state, const frame_record* frames, frame_candidate* out) {
    int k = state->frame + 1;
    composite_next(state, frames, k);
    // Only the frame before's rectangle, its disposal and this image can differ from `shown`.
    area scan{0, 0, 0, 0};
    include(&scan, state->x, state->y, state->width_written, state->height_written);
    int32_t x, y, width, height;
    image_area(frames, k - 1, &x, &y, &width, &height);
    include(&scan, x, y, width, height);
    image_area(frames, k, &x, &y, &width, &height);
    include(&scan, x, y, width, height);
    int n = 0;
    for (uint8_t dispose = dispose_none; dispose <= dispose_previous; ++dispose) {
        // Disposing to the clear canvas needs a clear pixel; `before` is the clear canvas only
        // behind the first frame.
        if ((dispose == dispose_background || (dispose == dispose_previous && k == 1)) &&
            (state->clear_exists == 0 || state->source_only == 1)) {
            continue;
        }
        area changed{0, 0, 0, 0};
        for (int32_t row = scan.top; row < scan.bottom; ++row) {
            find_changes(state, dispose, row, scan.left, scan.right, &changed);
        }
        for (uint8_t blend = blend_source; blend <= blend_over; ++blend) {
            if (blend == blend_over && (state->clear_exists == 0 || state->source_only == 1)) {
                continue;
            }
            int built = build_candidate(state, dispose, blend, changed, &out[n]);
            if (built == -1) {
                for (int i = 0; i < n; ++i) {
                    candidate_free(&out[i]);
                }
                return -1;
            }
            if (built == 0) {
                continue;
            }
            int repeated = 0;
            for (int i = 0; i < n && repeated == 0; ++i) {
                repeated = same_candidate(out[i], out[n], state->pixel_bytes);
            }
            if (repeated == 1) {
                candidate_free(&out[n]);
            } else {
                ++n;
            }
        }
    }
    return n;
}

void canvas_advance(canvas_state* state, const frame_candidate& chosen) {
    // The APNG decoder's canvas before the new frame: `shown`, with the frame before disposed.
    for (int32_t row = 0; row < state->height; ++row) {
        int in_rows = row >= state->y && row < state->y + state->height_written ? 1 : 0;
        if (chosen.dispose_before == dispose_none || in_rows == 0) {
            memcpy(pixel_at(state, state->before, 0, row), pixel_at(state, state->shown, 0, row),
                   size_t(state->width) * size_t(state->pixel_bytes));
            continue;
        }
        copy_area(state, state->before, state->shown, 0, row, state->x, 1);
        int32_t right = state->x + state->width_written;
        copy_area(state, state->before, state->shown, right, row, state->width - right, 1);
        if (chosen.dispose_before == dispose_background) {
            clear_area(state, state->before, state->x, row, state->width_written, 1);
        }
    }
    uint8_t* swap = state->shown;
    state->shown = state->next;
    state->next = swap;
    state->frame += 1;
    state->x = chosen.x;
    state->y = chosen.y;
    state->width_written = chosen.width;
    state->height_written = chosen.height;
}

void candidate_free(frame_candidate* candidate) {
    free(candidate->samples);
    candidate->samples = nullptr;
}

} // namespace lumivert
