// The conversion's context record: what every layer of one conversion shares besides the
// elements (the store) and the options (settings), as libspng's spng_ctx holds every buffer.
// It owns the checked allocation and what memory running short may free (the relief hook, the
// rasters kept for the next images), the error stream with the record of why the conversion
// fails, progress, and the hook told of decoded rows. The driver makes one per conversion and
// hands it to the decoder, the store's operations and the writers; it lives below all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace lumivert {

struct stream_element;

// Why a conversion failed and how far it has come, for the library's caller: the library's
// context owns one and the context record of each conversion points at it, so that each layer
// notes what it reports next to the line it prints. The codes are those of lib/lumivert.h's enum.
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

struct context_record {
    // Where the out-of-memory lines go, and whether they were printed: after that every user
    // unwinds with its failure result, and the conversion ends.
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
    // because image k's raster lives while image k+1 is decoded. Freed by context_end, and
    // before the relief hook when an allocation fails.
    uint8_t* spare_data[2];
    int64_t spare_capacity[2];
};

// A record that reports running out of memory on `errors` and notes why on `watch` (null for
// nobody), with no hooks.
void context_init(context_record& ctx, FILE* errors, conversion_watch* watch);
// Frees the kept rasters, at the conversion's end.
void context_end(context_record& ctx);

// The checked allocation of a conversion (the store, the decoder and the writers): when memory
// runs out, both print the two out-of-memory lines on the record's error stream, record the
// failure and return null; every user then unwinds with its failure result.
void* context_alloc(context_record& ctx, size_t size);
void* context_realloc(context_record& ctx, void* block, size_t size);
// The same report for a failure met elsewhere (libpng's or libdeflate's allocation); null.
void* context_out_of_memory(context_record& ctx);
// What a failed allocation does before it is reported, for one met elsewhere: the kept rasters
// go, else the relief hook frees what it can. 1 when something was freed and the allocation is
// worth trying again.
int context_relieve(context_record& ctx);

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
int context_progress(context_record& ctx, int64_t done, int64_t total);
// The same with the rows last reported, for a long wait inside a step (a batch of compression).
int context_progress_again(context_record& ctx);
// Calls the rows_decoded hook, when there is one.
void context_rows_decoded(context_record& ctx, stream_element* image, int32_t rows);
// The stage and image the next progress calls report, none of it done yet.
void context_progress_stage(context_record& ctx, int stage, int image);

// Frees the kept rasters, when no image is to be decoded any more; 1 when there were any.
int context_free_spares(context_record& ctx);

} // namespace lumivert
