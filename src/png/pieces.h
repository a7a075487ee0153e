// The image data of a PNG file compressed on every core. The writer hands over the filtered
// scanlines of one image in order; they are cut into pieces of a fixed size, each piece is
// deflated on its own (primed with the 32 KiB before it), and the pieces are joined in order into
// one zlib stream, written as IDAT chunks through libpng. The output does not depend on the
// number of threads. This is the only unit with threads: its workers only compress, and
// everything else, libpng included, stays on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <png.h>

// The thread count from the LUMIVERT_THREADS setting (null when unset): the CPUs the process may
// run on, capped by the setting. A setting that is not a whole number from 1 up is reported on
// standard error and the default is used. Called once, before the first image.
void configure_threads(const char* setting);

// The image data of one image: begin, any number of appends, then end. zlib's strategy is the
// one libpng uses for the image's filters; the total length fixes the size of the pieces. With
// `sequence` null the data goes into IDAT chunks; otherwise into the fdAT chunks of an animation
// frame, each numbered with *sequence, which counts on. Appends
// and the end write IDAT chunks with png_write_chunk, so that libpng reports a failed write through
// its error return; after that return, image_data_cancel waits for the image's pieces and frees
// them.
void image_data_begin(int strategy, uint64_t total_length, uint32_t* sequence);
void image_data_append(png_structp png, const uint8_t* bytes, size_t n);
void image_data_end(png_structp png);
void image_data_cancel();

// For tests: small pieces, so that small images are cut into many (0 goes back to the size that
// the image's length gives); and a thread count set directly. Both apply from the next image on.
void set_piece_size(size_t n);
void set_thread_count(int n);
