// The frame planner of lumivert-apng, between the element store and the animation writer. It
// lays the GIF's images out on the canvas, merges their colours into one palette (or chooses
// RGBA), and keeps the canvas that a GIF decoder displays after each image. For every frame after
// the first it offers the candidates that reproduce that canvas in APNG: one per dispose op of the
// frame before and blend op of its own, each cropped to the pixels that differ from what the
// APNG decoder holds at that point. The writer compresses them, keeps the smallest and tells the
// planner which. Pure computation: no libpng, no files, no printing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/store.h"

namespace lumivert {

// The values of the APNG frame control chunk.
enum : uint8_t { dispose_none = 0, dispose_background = 1, dispose_previous = 2 };
enum : uint8_t { blend_source = 0, blend_over = 1 };

// Which of an image's 256 indices a set holds, a bit each: what the colour plan keeps of every
// frame, whose own marks take a byte an index.
struct index_set {
    uint64_t bits[4];
};

// The set of the indices whose marks are not 0.
void index_set_of_marks(const uint8_t* marks, index_set* set);
// marks[i] = 1 for each index in the set, 0 for the others.
void marks_of_index_set(const index_set& set, uint8_t* marks);

struct frame_record {
    const stream_element* element;
    // The frame's rectangle on the canvas; clipping only ever cuts its right and bottom, so it
    // begins where the GIF image begins. The first frame covers the whole canvas, with its image
    // at (left, top).
    int32_t x, y, width, height;
    int delay;
    // The GIF's disposal as an APNG dispose op, and the blend op of the frame as given.
    uint8_t dispose_op;
    uint8_t blend_op;
    // Nothing of the image lies on the canvas: one transparent pixel stands in for it, so that
    // its delay still counts.
    int outside;
    uint8_t entry_of[256]; // first whether each index is used, then its palette entry
};

struct animation_plan {
    int32_t canvas_width;
    int32_t canvas_height;
    int frame_count;
    int num_plays;
    int use_palette;
    int bit_depth;
    int transparent; // 1 when palette entry 0 (or an RGBA pixel of 0) is transparent
    int colour_count;
    int entry_count;
    rgb_colour palette[256];
    // Without a palette: a colour that no frame shows, which can stand for the clear pixels of
    // an RGB file with a tRNS colour key (the smallest such 24-bit value, black when free); 0
    // when every colour is shown.
    int key_found;
    rgb_colour key;
    // Whether the canvas can ever show a clear pixel, and the palette that merge_palette made
    // (its bit depth and transparent entry), kept for a writer that weighs the colour types.
    int canvas_clear;
    int palette_fits;
    int palette_depth;
    int palette_transparent;
};

// The plan written with its palette (when the colours fit one), or as 8-bit samples without it;
// the frames' entries stay those of the palette either way.
void plan_with_palette(animation_plan* plan);
void plan_without_palette(animation_plan* plan);

// The frames (an array of `image_count`) and the plan of the images from `first` on, for a
// logical screen of the given size: rectangles, delays, disposal, the loop count, the colours.
// `shown` holds each frame's indices as mark_shown_indices marked them, when the pixels are no
// longer in the store; null to read them from the pixels. 0, or 1 when memory ran out (the
// record says so); every allocation here goes through `ctx`.
int plan_animation(context_record& ctx, const stream_element* first, int32_t screen_width,
                   int32_t screen_height, int image_count, const index_set* shown,
                   frame_record* frames, animation_plan* plan);

// The canvas of an animation whose first image is `first`: the logical screen, enlarged to hold
// that image.
void canvas_of(int32_t screen_width, int32_t screen_height, const image_record* first,
               int32_t* width, int32_t* height);

// Sets marks[i] to 1 for each index that the image's pixels show on a canvas of the given size:
// all of the first image, the part of a later one that clipping leaves. The rest of `marks` is
// left as it is.
void mark_shown_indices(const stream_element* image, int is_first, int32_t canvas_width,
                        int32_t canvas_height, uint8_t* marks);

// A frame's stored row `y` of its image, in display order.
const uint8_t* image_row(const frame_record* f, int32_t y);
const uint8_t* element_row(const stream_element* image, int32_t y);

// The canvases a GIF decoder and an APNG decoder hold while the animation plays, one byte a
// pixel (a palette entry; entry 0 is clear when the plan has a transparent entry) or four (RGBA,
// 0 for clear).
struct canvas_state {
    int32_t width;
    int32_t height;
    int pixel_bytes;
    int clear_exists; // whether a clear pixel can be written: RGBA, or a transparent entry
    // The file is RGB with a colour key: Pillow 9, among others, takes the key for a clear pixel
    // when it shows the canvas but not when it blends a frame over it, and clears a disposed
    // rectangle to black, so frames are only written with blend source onto a canvas never
    // cleared. Set by the caller after canvas_begin.
    int source_only;
    int frame;       // the frame whose canvas `shown` holds
    uint8_t* shown;  // what both decoders display after `frame`
    uint8_t* next;   // what the GIF decoder displays after frame + 1
    uint8_t* saved;  // the GIF decoder's canvas before the frame that restores it is drawn
    uint8_t* before; // the APNG decoder's canvas before `frame` was rendered
    int32_t x, y, width_written, height_written; // the rectangle `frame` was written in
    context_record* ctx;                         // the conversion's checked allocation
};

// Above this many bytes for the four canvases the planner is not used: the frames are written as
// the GIF gives them. A 40-byte GIF can declare a 65535x65535 screen.
static constexpr uint64_t canvas_budget = 64u << 20;

// 1 when the canvases of the plan fit the budget.
int canvases_fit(const animation_plan& plan);

// Allocates the canvases and composites the first frame, which is written whole. 0, or 1 when
// memory ran out (nothing is left to free).
int canvas_begin(context_record& ctx, canvas_state* state, const animation_plan& plan,
                 const frame_record* frames);
void canvas_end(canvas_state* state);

// One way of writing a frame: the dispose op of the frame before, its own blend op, and its
// rectangle's samples (width x height pixels of pixel_bytes, rows top down).
struct frame_candidate {
    uint8_t dispose_before;
    uint8_t blend_op;
    int32_t x, y, width, height;
    uint8_t* samples; // candidate_free releases it
};

static constexpr int max_candidates = 6;

// Composites frame `state->frame + 1` and fills `out` with its candidates; the count, or -1 when
// memory ran out (none is left to free). A frame that changes nothing gets one 1x1 candidate.
int frame_candidates(canvas_state* state, const frame_record* frames, frame_candidate* out);

// The candidate written for the frame that frame_candidates composited; it becomes `shown`.
void canvas_advance(canvas_state* state, const frame_candidate& chosen);

void candidate_free(frame_candidate* candidate);

} // namespace lumivert
