// Extension blocks: comments, application and graphic control extensions are kept as elements
// of the store; the graphic control values are pending for the next image; plain text
// extensions are refused (or skipped under -t). An unknown label is reported and its sub-blocks
// skipped, and then the stream ends there as a read error.
#pragma once

#include <cstdint>

#include "gif/decoder.h"

namespace lumivert {

extern const uint8_t cp437_to_latin1[256];

void reset_graphic_control(gif_decoder& decoder);

// 0 to go on reading the stream; -1 for a refused plain text extension or when memory ran out;
// 1 for an unknown label.
int handle_extension(gif_decoder& decoder, uint8_t label);

} // namespace lumivert
