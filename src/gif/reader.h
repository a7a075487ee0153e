// The GIF stream reader: header, logical screen, colour tables and the block loop. Extensions go
// to the extension handler, images to the image decoder; every trouble inside the block loop ends
// reading through the read-error summary, which applies -r.
#pragma once

#include <cstdio>

#include "store/store.h"

struct screen_state_record {
    rgb_colour global_colour_table[256];
    int global_colour_count;
    int has_global_colour_table;
    int background_index; // -1 without a global colour table
    int pixel_aspect;
};

extern screen_state_record screen_state;

// Set by read_sub_block at every length byte it reads: 1 when it was the block terminator. It
// is never reset between streams; the LZW decoder reads it at the end code.
extern int terminator_seen;

// The number of complete images, or -1 when the stream failed.
int read_gif_stream(FILE* input);

// 0 on success, 1 when the table is incomplete ("bad colormap").
int read_colour_table(FILE* input, int count, rgb_colour* table);

// The sub-block's length (0 for the terminator), or -1 on failure. `buffer` holds >= 255 bytes.
int read_sub_block(FILE* input, uint8_t* buffer);

// The count of complete images under -r, else -1; prints the summary once per stream.
int report_read_error(int broken_image);

// Fills a 256-entry table with the colours used when a stream has no global colour table.
void fill_default_colour_table(rgb_colour* table);
