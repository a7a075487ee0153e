// The PNG stream writer: one decoded image, with the extensions of its run, as one PNG file
// through libpng. The driver opens and closes `output`.
#pragma once

#include <cstdint>
#include <cstdio>

#include "store/store.h"

// Replaces each index of a row by its gray level, in place.
void convert_row_to_gray(uint8_t* row, int32_t width, const uint8_t* gray_levels);

// The run is run_start up to and including image_element, and to the end of the list when
// is_last is 1. 0 when the file was completed, 1 after a failure that libpng reported.
int write_image_png(stream_element* run_start, stream_element* image_element, FILE* output,
                    int is_last);
