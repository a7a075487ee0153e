// The row order of interlaced GIF images: four passes (every 8th row from 0, every 8th from 4,
// every 4th from 2, the odd rows). The decoder stores rows as the data delivers them; the PNG
// writer and the salvage of broken images map between display rows and storage positions.
#pragma once

#include <cstdint>

namespace lumivert {

// Both expect 0 <= row < height and are each other's inverse.
int32_t stored_row_of(int32_t height, int32_t display_row);
int32_t display_row_of(int32_t height, int32_t stored_row);
// How many display rows from the top are complete once the first `stored_rows` rows in storage
// order are: every odd row comes in the last pass, after all even rows.
int32_t display_rows_complete(int32_t height, int32_t stored_rows);

} // namespace lumivert
