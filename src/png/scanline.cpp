#include "png/scanline.h"

#include <cstring>
#include <png.h>

struct adam7_pass {
    int32_t first_column;
    int32_t column_step;
    int32_t first_row;
    int32_t row_step;
};

static constexpr adam7_pass adam7_passes[7] = {
    {0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
    {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2},
};

static int32_t steps_from(int32_t first, int32_t step, int32_t size) {
    return size > first ? (size - first + step - 1) / step : 0;
}

pass_geometry pass_of(int passes, int pass, int32_t width, int32_t height) {
    if (passes == 1) {
        return pass_geometry{0, 1, width, 0, 1};
    }
    const adam7_pass& p = adam7_passes[pass];
    int32_t columns = steps_from(p.first_column, p.column_step, width);
    if (steps_from(p.first_row, p.row_step, height) == 0) {
        columns = 0;
    }
    return pass_geometry{p.first_column, p.column_step, columns, p.first_row, p.row_step};
}

int row_in_pass(const pass_geometry& geometry, int32_t row) {
    return geometry.columns > 0 && row >= geometry.first_row &&
                   (row - geometry.first_row) % geometry.row_step == 0
               ? 1
               : 0;
}

int32_t rows_in_pass(const pass_geometry& geometry, int32_t height) {
    return geometry.columns > 0 ? steps_from(geometry.first_row, geometry.row_step, height) : 0;
}

size_t packed_row_length(int32_t columns, int bit_depth) {
    return (static_cast<size_t>(columns) * static_cast<size_t>(bit_depth) + 7) / 8;
}

void pack_row(const uint8_t* row, const pass_geometry& geometry, int bit_depth, uint8_t* packed) {
    const uint8_t* pixel = row + geometry.first_column;
    if (bit_depth == 8) {
        for (int32_t x = 0; x < geometry.columns; ++x, pixel += geometry.column_step) {
            packed[x] = *pixel;
        }
        return;
    }
    int per_byte = 8 / bit_depth;
    int32_t x = 0;
    for (size_t k = 0; x < geometry.columns; ++k) {
        unsigned byte = 0;
        int shift = 8;
        for (int i = 0; i < per_byte; ++i) {
            shift -= bit_depth;
            if (x < geometry.columns) {
                byte |= static_cast<unsigned>(*pixel) << shift;
                pixel += geometry.column_step;
                ++x;
            }
        }
        packed[k] = static_cast<uint8_t>(byte);
    }
}

int adaptive_filters(int32_t width, int32_t height) {
    int filters = PNG_ALL_FILTERS;
    if (height == 1) {
        filters &= ~(PNG_FILTER_UP | PNG_FILTER_AVG | PNG_FILTER_PAETH);
    }
    if (width == 1) {
        filters &= ~(PNG_FILTER_SUB | PNG_FILTER_AVG | PNG_FILTER_PAETH);
    }
    return filters;
}

static int paeth(int left, int up, int up_left) {
    int pa = up > up_left ? up - up_left : up_left - up;
    int pb = left > up_left ? left - up_left : up_left - left;
    int pc_signed = left + up - 2 * up_left;
    int pc = pc_signed < 0 ? -pc_signed : pc_signed;
    if (pa <= pb && pa <= pc) {
        return left;
    }
    return pb <= pc ? up : up_left;
}

// The byte that filter `type` makes of position i; `back` is the size of a pixel in bytes.
static uint8_t filtered(int type, const uint8_t* packed, const uint8_t* previous, size_t i,
                        size_t back) {
    int value = packed[i];
    int left = i >= back ? packed[i - back] : 0;
    int up = previous[i];
    int up_left = i >= back ? previous[i - back] : 0;
    switch (type) {
    case PNG_FILTER_VALUE_SUB:
        value -= left;
        break;
    case PNG_FILTER_VALUE_UP:
        value -= up;
        break;
    case PNG_FILTER_VALUE_AVG:
        value -= (left + up) / 2;
        break;
    case PNG_FILTER_VALUE_PAETH:
        value -= paeth(left, up, up_left);
        break;
    default:
        break;
    }
    return static_cast<uint8_t>(value & 0xFF);
}

// libpng's measure of a filtered row: each byte as a distance from zero, taken as signed.
static uint64_t signed_sum(int type, const uint8_t* packed, const uint8_t* previous, size_t length,
                           size_t back) {
    uint64_t sum = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned v = filtered(type, packed, previous, i, back);
        sum += v < 128 ? v : 256 - v;
    }
    return sum;
}

void filter_row(const uint8_t* packed, const uint8_t* previous, size_t length, int pixel_bytes,
                int filters, uint8_t* out) {
    auto back = static_cast<size_t>(pixel_bytes);
    static constexpr int filter_bits[5] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP,
                                           PNG_FILTER_AVG, PNG_FILTER_PAETH};
    int best = PNG_FILTER_VALUE_NONE;
    if (filters != PNG_FILTER_NONE) {
        uint64_t lowest = signed_sum(PNG_FILTER_VALUE_NONE, packed, previous, length, back);
        for (int type = PNG_FILTER_VALUE_SUB; type <= PNG_FILTER_VALUE_PAETH; ++type) {
            if ((filters & filter_bits[type]) == 0) {
                continue;
            }
            uint64_t sum = signed_sum(type, packed, previous, length, back);
            if (sum < lowest) {
                lowest = sum;
                best = type;
            }
        }
    }
    out[0] = static_cast<uint8_t>(best);
    if (best == PNG_FILTER_VALUE_NONE) {
        memcpy(out + 1, packed, length);
        return;
    }
    for (size_t i = 0; i < length; ++i) {
        out[i + 1] = filtered(best, packed, previous, i, back);
    }
}
