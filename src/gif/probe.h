// The facts of a GIF stream without decoding it: the logical screen, the loop count and each
// image's descriptor with the Graphic Control Extension before it. The stream reader walks the
// blocks for it with the image data and the extensions' data read past (the decoder's
// facts_only), so a probe costs one read of the stream and a record per image, and stops at
// the fault a conversion stops at, in the same words (an unknown extension, which it reads past,
// aside). The library's probe functions (lib/probe.cpp) call it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "store/store.h"

namespace lumivert {

struct probe_image {
    int32_t width;
    int32_t height;
    int32_t left;
    int32_t top;
    int interlaced;
    int delay;
    int disposal;
    int transparent; // -1 for none
    int colours;
    int local_colour_table;
};

struct probe_facts {
    char version[4];
    int32_t width;
    int32_t height;
    int background;
    int aspect;
    int global_colours; // 0 without a global table
    int loop_count;     // the last looping extension's, -1 without one
    probe_image* images;
    int image_count;
    int image_capacity;
};

// Reads `input` to its trailer or to the first fault, which is noted on the record's watch as
// for a conversion that reads past plain text (-t) and salvages nothing. The images array is
// allocated through `ctx` (and null when there is no image); the caller frees it. 0 when the
// trailer was reached, else 1.
int probe_gif_stream(context_record& ctx, FILE* input, probe_facts& facts);

} // namespace lumivert
