// The image data of a PNG file built and compressed on every core. The writer describes an
// image's rows (a row_source); the data is cut into pieces of a fixed size, and each piece is
// built, filtered and deflated on a worker of the pool (primed with the 32 KiB of data before
// it). The main thread only hands the pieces out and joins them in order into one zlib stream,
// written as IDAT chunks (or the fdAT chunks of an animation frame) with libpng's
// png_write_chunk_start, _data and _end. The output does not depend on the number of threads.
// The pool (png/pool) is the conversion's owner's; this unit only submits to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <png.h>

#include "png/pool.h"
#include "png/scanline.h"
#include "store/store.h"

namespace lumivert {

// Enough pieces in flight to keep every thread busy while the calling thread writes the oldest,
// few enough that memory does not grow with the image.
static constexpr int pieces_per_thread = 2;
static constexpr int most_threads = 256;
static constexpr int most_slots = pieces_per_thread * most_threads;

// A piece being built and compressed, with the buffers it keeps from one image to the next.
struct piece_slot {
    pool_task task;
    size_t input_capacity;
    size_t scratch_capacity;
    int image; // which of the two image records it belongs to
};

// A piece compressed before its image's header could be written, kept until it can be.
struct held_piece {
    uint8_t* output;
    size_t length;
    uint32_t adler;
    uint64_t data_from;
    uint64_t data_to;
};

// An image whose data is being handed out or written.
struct image_data_record {
    row_source source;
    uint64_t total;
    uint64_t handed_out; // the data before this offset is in pieces
    size_t piece_size;
    int strategy;
    int smallest; // pieces without a dictionary, made with libdeflate's strongest level
    int last_handed_out;
    int header_written;
    uint32_t* sequence; // null for IDAT chunks
    uint32_t adler;
    // An image still being decoded: only its data before `available` may be read, its last
    // piece waits for the whole image, and its pieces read early_source, whose levels are
    // early_levels, as the image's own source may change when the image ends.
    int early;
    uint64_t available;
    row_source early_source;
    uint8_t early_levels[256];
    // Its pieces compressed and taken out of the ring, in order, before any still in the ring.
    held_piece* held;
    int held_count;
    int held_capacity;
    int held_written;
};

// The image data of one conversion: two images at most, the one being written and the next one,
// whose pieces are handed out once the current one's are all out, so that the workers never wait
// for an image to end. Pieces take the slots as a ring in the order they are handed out and are
// retired (written) in that order, so every piece of the current image comes before the next
// one's. The calling thread's alone; the pool and its streams are the conversion's.
struct image_data_state {
    thread_pool* pool;
    pool_caller* caller;
    context_record* ctx; // where running out of memory is reported
    image_data_record images[2];
    int current;
    int next_announced;
    piece_slot slots[most_slots];
    int ring_count;
    int ring_oldest;
    int ring_in_flight;
    size_t test_piece_size; // 0: by the image's size; small pieces cut small images into many
    int smallest;           // for the images begun or announced from now on
};

// An empty record for images compressed on `pool` with the caller's streams.
void image_data_init(image_data_state& data, thread_pool* pool, pool_caller* caller);
// Drops what is in flight and frees the slots' buffers.
void image_data_end(image_data_state& data);

// The image data of one image: begin, then image_data_write_next until it returns 0. `source` is
// copied; the pixels and levels it points to must stay unchanged until then. With `sequence` null
// the data goes into IDAT chunks; otherwise into the fdAT chunks of an animation frame, each
// numbered with *sequence, which counts on. A failed write reaches libpng's error return; after it,
// image_data_cancel waits for the image's pieces that are running and drops the others. Running
// out of memory is reported on data.ctx and leaves by libpng's error return without a message.
void image_data_begin(image_data_state& data, const row_source* source, uint32_t* sequence);
// The image after the current one, whose pieces are handed out as soon as the current one's are
// all out; its image_data_begin (with the same source) then takes them over. What `next` points to
// must stay unchanged until its own image is written.
void image_data_announce_next(image_data_state& data, const row_source* next);
// Hands out the pieces that the slots allow, then writes the oldest one as a chunk. *written is
// the number of image data bytes in the chunks so far; 0 once the last piece is written.
int image_data_write_next(image_data_state& data, png_structp png, uint64_t* written);
// Hands out the pieces that the slots allow and returns at once: they compress while the caller
// does other work, and image_data_write_next writes them later.
void image_data_hand_out(image_data_state& data, png_structp png);
// An image still being decoded, with a single pass, as the next image: its pieces are handed out
// as its rows come (image_data_rows_ready) once the current image's are all out, and kept
// compressed until its image_data_begin, which takes them over when its source has the same
// geometry; the levels of the final source must agree with these for every index already used.
// `source` and its levels are copied. 0 (and nothing announced) when the image is a single piece,
// which is better made at its end on the calling thread.
int image_data_announce_early(image_data_state& data, const row_source* source);
// The early image's first `rows` rows are complete: pieces within them are handed out, and those
// compressed are taken out of the ring. Never fails: without memory it waits for the image's end.
void image_data_rows_ready(image_data_state& data, int32_t rows);
// 1 when an early image is announced.
int image_data_has_early(const image_data_state& data);
// Drops the early image's pieces, in flight and kept; 1 when there were any.
int image_data_drop_early(image_data_state& data);
// With nothing in flight, frees the buffers the slots keep for the next image; 1 when there were
// any. For memory that runs short between images.
int image_data_trim(image_data_state& data);
// At the end of an image: waits until the next image's pieces in flight are done, so that none
// runs while its caller may free what they read. Their results stay for that image. An early
// image is not waited for.
void image_data_settle(image_data_state& data);
// Drops every piece in flight (the next image's too, whose image_data_begin starts over).
void image_data_cancel(image_data_state& data);

// For --smallest: the filters (the source's own, each of the five alone, or libpng's adaptive
// choice) whose image data compresses smallest, tried on samples of the image on the pool, at a
// fast level and the closest again at a near-optimal one. The source's own filters on a tie, and
// when memory for the trials is short.
int image_data_search_filters(image_data_state& data, const row_source& source);

} // namespace lumivert
