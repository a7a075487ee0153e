// Image raster decoding: one image block's LZW data into a new image element of the store, its
// rows in the order the data delivers them, with the usage count of every colour index. A broken
// image is abandoned through the read-error summary, or salvaged under -r.
#pragma once

#include <cstdint>

#include "gif/decoder.h"

namespace lumivert {

// 0 when the image is complete (or salvaged), 1 when it was abandoned and dropped from the store
// or when memory ran out (the context record then says so).
int decode_image(gif_decoder& decoder, int32_t left, int32_t top, int32_t width, int32_t height,
                 int colour_count, const rgb_colour* table, int32_t interlaced);

// The same block under facts_only: the data's sub-blocks are read past, not decoded, and the
// image is taken as complete when they end at their terminator. Data that breaks off after a
// whole sub-block stands for rows the decoder would have made of it, which salvage would keep;
// this is deliberately approximate, as the decoder's count is not known without decoding: data
// too short for one pixel's codes is no broken image to the decoder, and data that lacks only
// its terminator is a complete one. Its results are decode_image's.
int skip_image_data(gif_decoder& decoder, int32_t width, int32_t height, int32_t interlaced);

// The already stored row of `image` that fills position j (not in the first pass) of an
// interlaced image.
uint8_t* fill_source_row(stream_element* image, int32_t width, int32_t height, int32_t j);

} // namespace lumivert
