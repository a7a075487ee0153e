// The element store: what of a GIF stream a later output still needs, as a doubly linked list of
// images and kept extensions in stream order, and the logical screen it is shown on. The decoder
// fills a store, the driver walks it and hands each image with its run of extensions to the PNG
// writer, then releases it. Each conversion has a store of its own; every operation takes the
// element it acts on, and those that allocate take the conversion's context record
// (store/context.h), which owns the allocation and the rasters kept for later images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "store/context.h"

namespace lumivert {

struct image_record;

struct stream_element {
    stream_element* next;
    // The element before this one (null for the first), so that dropping the last element does
    // not walk the list: a stream of many abandoned images would cost quadratic time.
    stream_element* previous;
    uint8_t kind; // the GIF byte that introduced the block; 0 while being filled
    uint8_t* data;
    // 64-bit so that any raster that memory can hold is representable.
    int64_t capacity;
    int64_t length;
    image_record* image; // image elements only
    // A long comment's bytes, all of them, when they went to a temporary file instead of `data`
    // (which is then null); spill_failed when the file could not take them all.
    FILE* spill;
    int spill_failed;
};

struct rgb_colour {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
};

struct image_record {
    rgb_colour colours[256];
    uint32_t usage[256];
    int32_t left;
    int32_t top;
    int32_t width;
    int32_t height;
    int32_t transparent; // -1 for none
    int32_t interlaced;
    // The entries of its colour table: an index at or above it never reaches the raster.
    int32_t colour_count;
};

// The logical screen of the stream held: its global colour table (or the default table), the
// background index (-1 without a global table), the pixel aspect byte and the screen's size
// (which only the animation writer uses). The reader fills it, the writers read it.
struct screen_state_record {
    rgb_colour global_colour_table[256];
    int global_colour_count;
    int has_global_colour_table;
    int background_index;
    int pixel_aspect;
    int32_t width;
    int32_t height;
};

enum : uint8_t {
    kind_image = 0x2C,
    kind_graphic_control = 0xF9,
    kind_comment = 0xFE,
    kind_application = 0xFF,
};

// The repeat count (0 for forever) that an application extension's data, its sub-blocks joined,
// asks for when it is a looping extension (NETSCAPE2.0's or ANIMEXTS1.0's, with its three bytes);
// -1 for any other data. The animation writer and the probe read loops by it alike.
int looping_extension_repeats(const uint8_t* data, int64_t length);

struct stream_store {
    stream_element* first; // null when empty
    stream_element* last;  // where new elements go; null when empty
    screen_state_record screen;
};

// An empty store.
void store_init(stream_store& store);

// Each returns null, or 1, when memory ran out; the element is then as it was.
stream_element* store_new_element(context_record& ctx, stream_store& store);
// An image element with a zeroed record.
stream_element* store_new_image(context_record& ctx, stream_store& store);
int store_reserve(context_record& ctx, stream_element* element, int64_t n);
int store_append(context_record& ctx, stream_element* element, const void* bytes, int64_t n);
// Like store_append, for text that only a writer reads back whole, from the start: past
// text_memory_limit bytes it goes on in a temporary file (store_text_file), so that a comment of
// gigabytes does not stay in memory while the stream is converted.
static constexpr int64_t text_memory_limit = int64_t{1} << 20;
int store_append_text(context_record& ctx, stream_element* element, const void* bytes, int64_t n);
// The element's temporary file, rewound, or null when its bytes are in `data`.
FILE* store_text_file(const stream_element* element);
// The first n bytes of the element's reserved buffer have been written in place.
void store_commit(stream_element* element, int64_t n);
int store_trim(context_record& ctx, stream_element* element);
// Whether store_trim would move or free the element's bytes, which nothing may read across it.
int store_trim_moves(const stream_element* element);
uint8_t* store_data_at(stream_element* element, int64_t offset);
// Frees the element's bytes, and keeps an image's raster for a later image's store_reserve;
// the element is left empty.
void store_free_data(context_record& ctx, stream_element* element);
// Takes the element out of the list and frees it.
void store_drop(context_record& ctx, stream_store& store, stream_element* element);
// Frees every element; the store is empty again and keeps its screen. The kept rasters stay with
// the context record.
void store_release(stream_store& store);

} // namespace lumivert
