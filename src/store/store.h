// The element store: one whole GIF stream in memory, as a singly linked list of images and kept
// extensions in stream order, the logical screen it is shown on, and the program's checked
// allocation. The decoder fills a store, the driver walks it and hands each image with its run
// of extensions to the PNG writer, then releases it. Each conversion has a store of its own;
// every operation takes the element it acts on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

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

// Why a conversion failed and how far it has come, for the library's caller: the conversion's
// context owns one and every store of that conversion points at it, so that each layer notes
// what it reports next to the line it prints. The codes are those of lib/lumivert.h's enum.
enum : int {
    error_none = 0,
    error_invalid = 1,
    error_not_gif = 2,
    error_read = 3,
    error_no_image = 4,
    error_damaged = 5,
    error_unsupported = 6,
    error_write = 7,
    error_limit = 8,
    error_cancelled = 9,
    error_no_memory = 10,
    error_internal = 11,
};

// Which of several lines tells why: a line of the layers below the reader (a sub-block, a colour
// table, the LZW decoder) only when nothing else does; the reader's own end of reading unless the
// summary of what -r would save follows it; otherwise the first line.
// A final note (running out of memory, a cancel) replaces all others and stays.
enum : int {
    note_detail = 1,
    note_block_end = 2,
    note_reason = 3,
    note_summary = 4,
    note_final = 5
};

// Called with the stage (1 reading, 2 writing), the image from 1 and its rows done and in all;
// non-zero stops the conversion.
typedef int (*progress_fn)(void* user, int stage, int image, int64_t done, int64_t total);

struct conversion_watch {
    int code;
    int system_error;
    int rank;
    char message[4352];
    progress_fn progress;
    void* progress_user;
    int64_t last_progress_ns;
    // Every report goes to the callback, not one a millisecond: for the tests whose callback must
    // see a given point of the work (a row, an image) whatever the machine's speed.
    int progress_every_report;
    int cancelled; // the progress callback asked to stop; every loop unwinds as after a failure
    int stage;
    int image;
    int64_t done; // as last reported
    int64_t total;
};

struct stream_store {
    stream_element* first; // null when empty
    stream_element* last;  // where new elements go; null when empty
    screen_state_record screen;
    // Where the out-of-memory lines go, and whether they were printed: after that the store's
    // users unwind with their failure results, and the conversion ends.
    FILE* errors;
    int out_of_memory;
    conversion_watch* watch; // null when nobody asks why
    // Memory held by work that can be finished early (an image still compressing while the next
    // is decoded): called when an allocation fails, before it is reported; 1 when it freed
    // something and the allocation is worth trying again. Null for none.
    int (*relieve)(void* user);
    void* relieve_user;
    // Told after each part of an image that is decoded how many of its rows, in display order,
    // are complete and will not change, so that their image data can be made before the image
    // ends; told -1 just before its pixels move or go, when nothing may read them any more.
    // Null for nobody.
    void (*rows_decoded)(void* user, stream_element* image, int32_t rows);
    void* rows_decoded_user;
    // Rasters of images already dropped, kept for the next images of about their size: fresh
    // memory of that size comes from the system and is faulted in page by page every time. Two,
    // because image k's raster lives while image k+1 is decoded. Freed with the store, and
    // before the relief hook when an allocation fails.
    uint8_t* spare_data[2];
    int64_t spare_capacity[2];
};

// An empty store that reports running out of memory on `errors`.
void store_init(stream_store& store, FILE* errors);

// The checked allocation of a conversion (the store, the decoder and the writers): when memory
// runs out, both print the two out-of-memory lines on the store's error stream, record the
// failure and return null; every user then unwinds with its failure result.
void* store_alloc(stream_store& store, size_t size);
void* store_realloc(stream_store& store, void* block, size_t size);
// The same report for a failure met elsewhere (libpng's or libdeflate's allocation); null.
void* store_out_of_memory(stream_store& store);
// What a failed allocation does before it is reported, for one met elsewhere: the kept rasters
// go, else the relief hook frees what it can. 1 when something was freed and the allocation is
// worth trying again.
int store_relieve(stream_store& store);

// Notes a line (without its line end) as why the conversion fails, when it tells more than
// what was noted before (the ranks above). Does nothing without a watch. For a reason that is
// noted without a line of its own.
void watch_note_error(conversion_watch* watch, int code, int system_error, int rank,
                      const char* format, ...) __attribute__((format(printf, 5, 6)));
// How every layer reports an error: the line (`format` and a line end) printed on `errors` in one
// write, and noted on the watch as watch_note_error does, so that what a person reads and what a
// caller branches on cannot drift apart.
void report_error(FILE* errors, conversion_watch* watch, int code, int system_error, int rank,
                  const char* format, ...) __attribute__((format(printf, 6, 7)));
// The same for a line about a file the caller names: printed as "subject: line", noted without
// the subject, which the caller already knows.
void report_error_about(FILE* errors, conversion_watch* watch, const char* subject, int code,
                        int system_error, int rank, const char* format, ...)
    __attribute__((format(printf, 7, 8)));
// Tells the progress callback, at most about once a millisecond, that `done` of `total` rows
// of the current image are done; 1 when the conversion is to stop (then and at every later
// call), else 0. Cheap enough for every row.
int store_progress(stream_store& store, int64_t done, int64_t total);
// The same with the rows last reported, for a long wait inside a step (a batch of compression).
int store_progress_again(stream_store& store);
// Calls the store's rows_decoded hook, when it has one.
void store_rows_decoded(stream_store& store, stream_element* image, int32_t rows);
// The stage and image the next progress calls report, none of it done yet.
void store_progress_stage(stream_store& store, int stage, int image);

// Each returns null, or 1, when memory ran out; the element is then as it was.
stream_element* store_new_element(stream_store& store);
// An image element with a zeroed record.
stream_element* store_new_image(stream_store& store);
int store_reserve(stream_store& store, stream_element* element, int64_t n);
int store_append(stream_store& store, stream_element* element, const void* bytes, int64_t n);
// Like store_append, for text that only a writer reads back whole, from the start: past
// text_memory_limit bytes it goes on in a temporary file (store_text_file), so that a comment of
// gigabytes does not stay in memory while the stream is converted.
static constexpr int64_t text_memory_limit = int64_t{1} << 20;
int store_append_text(stream_store& store, stream_element* element, const void* bytes, int64_t n);
// The element's temporary file, rewound, or null when its bytes are in `data`.
FILE* store_text_file(const stream_element* element);
// The first n bytes of the element's reserved buffer have been written in place.
void store_commit(stream_element* element, int64_t n);
int store_trim(stream_store& store, stream_element* element);
// Whether store_trim would move or free the element's bytes, which nothing may read across it.
int store_trim_moves(const stream_element* element);
uint8_t* store_data_at(stream_element* element, int64_t offset);
// Frees the element's bytes, and keeps an image's raster for a later image's store_reserve;
// the element is left empty.
void store_free_data(stream_store& store, stream_element* element);
// Frees the kept rasters, when no image is to be decoded any more; 1 when there were any.
int store_free_spares(stream_store& store);
// Takes the element out of the list and frees it.
void store_drop(stream_store& store, stream_element* element);
// Frees every element and the kept rasters; the store is empty again and keeps its screen and
// error stream.
void store_release(stream_store& store);

} // namespace lumivert
