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

// An image descriptor as read, with the graphic control values pending when it was.
struct image_descriptor_record {
    int32_t left;
    int32_t top;
    int32_t width;
    int32_t height;
    int interlaced;
    int local_colour_table;
    int colour_count; // the local table's entries, else the screen's
    graphic_control_record control;
};

struct gif_decoder {
    gif_input input;
    options_state options; // the run's, as they stood when the decoder was created
    context_record* ctx;   // the conversion's allocation, progress and hooks
    stream_store* store;   // what the stream is read into
    graphic_control_record graphic_control;
    // Set for the probe (gif/probe.h, create_facts_decoder), which wants the blocks' facts and
    // their faults but none of their contents: the image data and the extensions' data are read
    // past, neither decoded nor kept, and the store gets no elements. Reading stops where a
    // conversion's would, but for an unknown extension, which it reads past (gif/extension.cpp).
    int facts_only;
    // What the probe reads off the walk: the header's version and background byte as written,
    // the loop count of the looping extensions read past (-1 for none; set under facts_only
    // only), and the image descriptors read so far with the last of them. A descriptor counts as
    // soon as it is read, so that a stream cut inside the image still tells its size.
    char version[4];
    int background_as_written;
    int loop_count;
    int descriptors_read;
    image_descriptor_record descriptor;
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
