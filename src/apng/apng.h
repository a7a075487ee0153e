// The animation writer: every image of the GIF stream in the store as one frame of one animated
// PNG (APNG) on the logical screen, with the GIF's frame rectangles, delays, disposal and
// transparency, as a palette image when the colours fit, else 8-bit RGBA. A stream of one image
// gives a plain PNG of it on the canvas. The animation driver opens and closes `output`.
#pragma once

#include <cstdio>

#include "store/store.h"

// 0 when the file was completed, 1 after a failure that libpng reported. Prints the summary
// line of the output on standard error before it writes.
int write_animation(const stream_store& store, FILE* output, int image_count);
