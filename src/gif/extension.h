// Extension blocks: comments, application and graphic control extensions are kept as elements
// of the store; the graphic control values are pending for the next image; plain text
// extensions are refused (or skipped under -t). An unknown label is reported and its sub-blocks
// skipped, and then the stream ends there as a read error.
#pragma once

#include <cstdint>
#include <cstdio>

struct graphic_control_record {
    int transparent_index; // -1 for none
    int delay_time;
    int user_input_flag;
    int disposal_method;
};

extern graphic_control_record graphic_control_state;

extern const uint8_t cp437_to_latin1[256];

void reset_graphic_control();

// 0 to go on reading the stream; -1 for a refused plain text extension; 1 for an unknown label.
int handle_extension(FILE* input, uint8_t label);
