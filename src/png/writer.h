// The PNG stream writer: one decoded image, with the extensions of its run, as one PNG file
// through libpng. The driver opens and closes `output`.
#pragma once

#include <cstdint>
#include <cstdio>
#include <png.h>

#include "store/store.h"

// Shared with the animation writer. A comment element as a tEXt or zTXt chunk, written raw;
// after libpng's error return, free_chunk_buffer frees what the chunk was built in.
void write_comment(png_structp png, const stream_element* element);
void free_chunk_buffer();
// libpng's write and info structures; out of memory ends the program.
png_structp create_write_structs(png_infop* info);
// The Software text, for png_write_info.
void set_software(png_structp png, png_infop info);
// The progress display on standard output: "%d/%d " (when passes > 1) and "%2d%%\r" with
// row * 100 / height, flushed at most about 30 times a second; flush_progress after the last.
void show_progress(int pass, int passes, int32_t row, int32_t height);
void flush_progress();

// The run is run_start up to and including image_element, and to the end of the list when
// is_last is 1, of the stream held in `store`. 0 when the file was completed, 1 after a
// failure that libpng reported.
int write_image_png(const stream_store& store, stream_element* run_start,
                    stream_element* image_element, FILE* output, int is_last);
