// The settings that every subsystem reads: the option flags of a conversion, which its context
// holds as a value and hands to the decoder and the writer, and the program's version and build
// line.
#pragma once

#include <cstdint>

namespace lumivert {

struct options_state {
    int rename_source;    // -d
    int write_histogram;  // -h
    int write_interlaced; // -i
    int show_progress;    // cleared by -p
    int recover_corrupt;  // -r
    int write_software;   // cleared by -s
    int skip_plain_text;  // -t
    // --smallest: the image data as small as a fast search makes it, the same chunks and pixels.
    int smallest;
    int sync_outputs;     // LUMIVERT_SYNC=1: each output on disk before it takes its name
    // The library's limits, 0 for none (the programs' way): the pixels of one image (or of the
    // animation's canvas) and of all images of a stream, refused before anything is allocated.
    int64_t image_pixel_limit;
    int64_t stream_pixel_limit;
};

// The flags as they stand before the first option letter.
options_state default_options();

extern const char version_string[];
extern const char build_line[];

} // namespace lumivert
