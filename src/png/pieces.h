// The image data of a PNG file built and compressed on every core. The writer describes an
// image's rows (a row_source); the data is cut into pieces of a fixed size, and each piece is
// built, filtered and deflated on a worker of the pool (primed with the 32 KiB of data before
// it). The main thread only hands the pieces out and joins them in order into one zlib stream,
// written as IDAT chunks (or the fdAT chunks of an animation frame) with libpng's
// png_write_chunk_start, _data and _end. The output does not depend on the number of threads.
// This unit owns the program's pool (png/pool): it creates it for the thread count, shares it
// with the writers and shuts it down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <png.h>

#include "png/pool.h"
#include "png/scanline.h"

// The thread count from the LUMIVERT_THREADS setting (null when unset): the CPUs the process may
// run on, capped by the setting, the main thread counted. A setting that is not a whole number
// from 1 up is reported on standard error and the default is used. Called once, before the first
// image.
void configure_threads(const char* setting);
// Stops the pool's workers; the next image starts them again.
void shutdown_threads();
// The pool for the thread count, created when first asked for.
thread_pool* shared_pool();

// The image data of one image: begin, then image_data_write_next until it returns 0. `source` is
// copied; the pixels and levels it points to must stay unchanged until then. With `sequence` null
// the data goes into IDAT chunks; otherwise into the fdAT chunks of an animation frame, each
// numbered with *sequence, which counts on. A failed write reaches libpng's error return; after it,
// image_data_cancel waits for the image's pieces that are running and drops the others.
void image_data_begin(const row_source* source, uint32_t* sequence);
// The image after the current one, whose pieces are handed out as soon as the current one's are
// all out; its image_data_begin (with the same source) then takes them over. What `next` points to
// must stay unchanged until its own image is written.
void image_data_announce_next(const row_source* next);
// Hands out the pieces that the slots allow, then writes the oldest one as a chunk. *written is
// the number of image data bytes in the chunks so far; 0 once the last piece is written.
int image_data_write_next(png_structp png, uint64_t* written);
// At the end of an image: waits until the next image's pieces in flight are done, so that none
// runs while its caller may free what they read. Their results stay for that image.
void image_data_settle();
// Drops every piece in flight (the next image's too, whose image_data_begin starts over).
void image_data_cancel();

// For tests: small pieces, so that small images are cut into many (0 goes back to the size that
// the image's length gives); and a thread count set directly. Both apply from the next image on.
void set_piece_size(size_t n);
void set_thread_count(int n);
