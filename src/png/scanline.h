// The PNG image data before compression, byte for byte as libpng's row path builds it: each row
// of each Adam7 pass (or of the one pass of a plain file) as a filter type byte and the row's
// pixels packed at the bit depth. Palette images and gray below 8 bits are not filtered; 8-bit
// gray gets libpng's adaptive choice. The writer feeds the result to the piece compressor.
#pragma once

#include <cstddef>
#include <cstdint>

// The pixels of an image row that pass `pass` of `passes` (1 or 7) takes.
struct pass_geometry {
    int32_t first_column;
    int32_t column_step;
    int32_t columns; // 0 when the pass is empty
    int32_t first_row;
    int32_t row_step;
};

pass_geometry pass_of(int passes, int pass, int32_t width, int32_t height);

// 1 when display row `row` belongs to the pass.
int row_in_pass(const pass_geometry& geometry, int32_t row);

// How many rows of an image `height` rows high the pass takes.
int32_t rows_in_pass(const pass_geometry& geometry, int32_t height);

size_t packed_row_length(int32_t columns, int bit_depth);

// The pass's pixels of `row`, one byte each, packed at `bit_depth` (most significant bits first,
// the last byte padded with zero bits).
void pack_row(const uint8_t* row, const pass_geometry& geometry, int bit_depth, uint8_t* packed);

// The filters libpng tries for an image of this size: a single row leaves nothing above, a single
// column nothing to the left. A bit set per filter type, as in PNG_FILTER_NONE and so on.
int adaptive_filters(int32_t width, int32_t height);

// Writes the filter type byte and the filtered bytes of a row of 8-bit samples, `pixel_bytes` to
// a pixel, to `out` (length + 1 bytes), choosing among `filters` as libpng does: the smallest sum
// of the bytes taken as signed, the earlier filter on a tie. `previous` is the pass's row above
// (zeros for its first row).
void filter_row(const uint8_t* packed, const uint8_t* previous, size_t length, int pixel_bytes,
                int filters, uint8_t* out);
