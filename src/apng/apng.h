// The animation writer: every image of the GIF stream in the store as one frame of one animated
// PNG (APNG) on the logical screen, with the GIF's frame rectangles, delays, disposal and
// transparency, as a palette image when the colours fit, else 8-bit RGBA. A stream of one image
// gives a plain PNG of it on the canvas. The animation driver opens and closes `output`.
#pragma once

#include <cstdio>

#include "apng/spool.h"
#include "png/writer.h"
#include "store/store.h"

namespace lumivert {

// 0 when the file was completed, 1 after a failure that libpng reported or when memory ran out
// (the context record then says so). Prints the summary line of the output on the writer's error
// stream before it writes; compresses on the writer's pool. The images' pixels are in `spool` where
// it took them (it may be null), else in the store.
int write_animation(png_writer& writer, context_record& ctx, stream_store& store,
                    frame_spool* spool, FILE* output, int image_count);

} // namespace lumivert
