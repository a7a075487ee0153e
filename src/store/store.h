// The element store: one whole GIF stream in memory, as a singly linked list of images and kept
// extensions in stream order, and the program's checked allocation. The decoder fills the list,
// the driver walks it and hands each image with its run of extensions to the PNG writer, then
// releases it. There is exactly one store; its operations act on the current element.
#pragma once

#include <cstddef>
#include <cstdint>

struct image_record;

struct stream_element {
    stream_element* next;
    // The element before this one (the list head for the first), so that dropping the last
    // element does not walk the list: a stream of many abandoned images would cost quadratic time.
    stream_element* previous;
    uint8_t kind; // the GIF byte that introduced the block; 0 while being filled
    uint8_t* data;
    // 64-bit so that any raster that memory can hold is representable.
    int64_t capacity;
    int64_t length;
    image_record* image; // image elements only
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

extern screen_state_record screen_state;

enum : uint8_t {
    kind_image = 0x2C,
    kind_graphic_control = 0xF9,
    kind_comment = 0xFE,
    kind_application = 0xFF,
};

struct element_list_state {
    stream_element head; // only head.next is used
    stream_element* current;
};

extern element_list_state element_list;

// Prints the two out-of-memory lines and ends the program with status 1.
[[noreturn]] void fatal_out_of_memory();

// Both end the program with status 1 after the out-of-memory lines when memory runs out.
void* must_alloc(size_t size);
void* must_realloc(void* block, size_t size);

void store_reset();
stream_element* store_new_element();
image_record* store_new_image();
void store_reserve(int64_t n);
void store_append(const void* bytes, int64_t n);
// The first n bytes of the current element's reserved buffer have been written in place.
void store_commit(int64_t n);
void store_trim();
uint8_t* store_data_at(stream_element* element, int64_t offset);
void store_drop_current();
void store_release();
