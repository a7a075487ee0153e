// The GIF stream reader: header, logical screen, colour tables and the block loop. Extensions go
// to the extension handler, images to the image decoder; every trouble inside the block loop ends
// reading through the read-error summary (gif/input.h), which applies -r. The driver calls it
// once per input.
#pragma once

#include <cstdio>

#include "store/store.h"

// The number of complete images, or -1 when the stream failed.
int read_gif_stream(FILE* input);

// 0 on success, 1 when the table is incomplete ("bad colormap").
int read_colour_table(FILE* input, int count, rgb_colour* table);

// Fills a 256-entry table with the colours used when a stream has no global colour table.
void fill_default_colour_table(rgb_colour* table);
