// The decoder's record: everything that reading one GIF stream into a store needs, so that two
// streams can be read at once. The driver creates one per input (gif/reader.h); every unit of
// the decoder takes it by reference.
#pragma once

#include <cstdint>

#include "gif/input.h"
#include "gif/lzw.h"
#include "settings/settings.h"
#include "store/store.h"

namespace lumivert {

// The pending values of the last Graphic Control Extension; the transparent index goes into the
// next image's record.
struct graphic_control_record {
    int transparent_index; // -1 for none
    int delay_time;
    int user_input_flag;
    int disposal_method;
};

struct gif_decoder {
    gif_input input;
    options_state options; // the run's, as they stood when the decoder was created
    context_record* ctx;   // the conversion's allocation, progress and hooks
    stream_store* store;   // what the stream is read into
    graphic_control_record graphic_control;
    // Every sub-block of every extension is read here.
    uint8_t extension_buffer[256];
    // The image decoder copies the table into the image's record.
    rgb_colour local_colour_table[256];
    // The pixels of the images read so far, against the stream's limit, and whether a limit
    // stopped reading: nothing after that is read or salvaged.
    int64_t pixels_read;
    int over_limit;
    // Last: create_decoder zeroes everything before it, and the LZW state sets up its own.
    lzw_state lzw;
};

} // namespace lumivert
