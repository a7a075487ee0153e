// The PNG image data before compression, byte for byte as libpng's row path builds it: each row
// of each Adam7 pass (or of the one pass of a plain file) as a filter type byte and the row's
// pixels packed at the bit depth. Palette images and gray below 8 bits are not filtered; 8-bit
// gray and RGBA get libpng's adaptive choice. The compression workers build any range of an
// image's data from its row source, so that every range can be built on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumivert {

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

// Where an image's rows come from: `height` rows of `stride` bytes, stored in the GIF's
// interlaced order when `interlaced_storage` is 1, each pixel one index (mapped through the 256
// `levels` when that is not null) or, with `pixel_bytes` 4, one RGBA sample of four bytes taken
// as it is. Only read while the data is built, so it may be shared by every thread at once.
struct row_source {
    const uint8_t* pixels;
    int64_t stride;
    int32_t width;
    int32_t height;
    int interlaced_storage;
    const uint8_t* levels;
    int bit_depth;
    int pixel_bytes;
    int passes; // 7 for Adam7, only with pixel_bytes 1
    int filters;
};

// The length of the image data: a filter type byte and a packed row for every row of each pass.
uint64_t image_data_length(const row_source& source);

// The scratch build_image_data needs: four rows of the widest pass.
size_t build_scratch_length(const row_source& source);

// Bytes [from, to) of the image data. Building starts at the row that holds `from`, with the row
// above it built again for the filters, so that a range needs nothing from any other range.
void build_image_data(const row_source& source, uint64_t from, uint64_t to, uint8_t* out,
                      uint8_t* scratch);

} // namespace lumivert
