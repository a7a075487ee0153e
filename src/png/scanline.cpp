#include "png/scanline.h"

#include <cstring>
#include <png.h>
#ifdef __wasm_simd128__
#include <wasm_simd128.h>
#endif

#include "store/interlace.h"

namespace lumivert {

struct adam7_pass {
    int32_t first_column;
    int32_t column_step;
    int32_t first_row;
    int32_t row_step;
};

// Zero-based starts and steps, indexed by pass. Together the passes take each pixel of an 8 by 8
// tile once: 1 + 1 + 2 + 4 + 8 + 16 + 32 = 64.
static constexpr adam7_pass adam7_passes[7] = {
    {0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
    {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2},
};

// Counts the positions first, first + step, ... below size, rounding up. With first 4 and step 8,
// a size of 5 gives (1 + 7) / 8 = 1, and a size of 4 gives 0.
static int32_t steps_from(int32_t first, int32_t step, int32_t size) {
    return size > first ? (size - first + step - 1) / step : 0;
}

pass_geometry pass_of(int passes, int pass, int32_t width, int32_t height) {
    if (passes == 1) {
        return pass_geometry{0, 1, width, 0, 1};
    }
    // `pass` must be from 0 to 6 here; it is not checked.
    const adam7_pass& p = adam7_passes[pass];
    int32_t columns = steps_from(p.first_column, p.column_step, width);
    // A pass without rows is marked by zero columns too, so the row functions need test only
    // `columns`. In an 8 by 4 image pass 2 has 2 columns but starts at row 4, so it becomes empty.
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

#ifdef __wasm_simd128__
// Neighbouring samples of `depth` bits as one of twice the depth, the earlier one in the high
// bits, in each 16-bit lane.
static inline v128_t merge_pairs(v128_t pixels, int depth) {
    v128_t earlier = wasm_v128_and(wasm_i16x8_shl(pixels, depth), wasm_i16x8_splat(0xFF));
    return wasm_v128_or(earlier, wasm_u16x8_shr(pixels, 8));
}

// The 16 bytes that pack_pixels's loop makes of the 128 / bit_depth pixels in `parts` (1, 2 or 4
// bits), merging pairs until the samples fill bytes. Pixels wider than the depth give the same
// bytes too, as the mask to 8 bits commutes with the shifts: the loop's OR of them, cut to 8 bits.
static inline v128_t pack_parts(v128_t* parts, int bit_depth) {
    int count = 8 / bit_depth;
    for (int depth = bit_depth; depth < 8; depth *= 2) {
        count /= 2;
        for (int i = 0; i < count; ++i) {
            parts[i] = wasm_u8x16_narrow_i16x8(merge_pairs(parts[2 * i], depth),
                                               merge_pairs(parts[2 * i + 1], depth));
        }
    }
    return parts[0];
}

// The whole blocks of a row of adjacent pixels (1, 2 or 4 bits), `levels` applied first where it
// is not null; gives the pixels packed. pack_pixels's loop packs the rest of the row.
static int32_t pack_blocks(const uint8_t* pixel, int32_t columns, const uint8_t* levels,
                           int bit_depth, uint8_t* packed) {
    int32_t block = 128 / bit_depth;
    int count = 8 / bit_depth;
    // The gray images of few levels mostly use the first 16 indices, whose levels one lookup
    // in a vector gives; a block with any other index takes the whole table.
    v128_t first_levels = levels != nullptr ? wasm_v128_load(levels) : wasm_i8x16_splat(0);
    uint8_t mapped[128];
    int32_t x = 0;
    for (; x + block <= columns; x += block, packed += 16) {
        v128_t parts[8];
        v128_t used = wasm_i8x16_splat(0);
        for (int i = 0; i < count; ++i) {
            parts[i] = wasm_v128_load(pixel + x + 16 * i);
            used = wasm_v128_or(used, parts[i]);
        }
        if (levels != nullptr && wasm_v128_any_true(wasm_v128_and(used, wasm_i8x16_splat(0xF0)))) {
            for (int32_t i = 0; i < block; ++i) {
                mapped[i] = levels[pixel[x + i]];
            }
            for (int i = 0; i < count; ++i) {
                parts[i] = wasm_v128_load(mapped + 16 * i);
            }
        } else if (levels != nullptr) {
            for (int i = 0; i < count; ++i) {
                parts[i] = wasm_i8x16_swizzle(first_levels, parts[i]);
            }
        }
        wasm_v128_store(packed, pack_parts(parts, bit_depth));
    }
    return x;
}
#endif

// `columns` pixels `step` apart, mapped through `levels` where it is not null, packed at a bit
// depth below 8.
static void pack_pixels(const uint8_t* pixel, int32_t columns, int32_t step, const uint8_t* levels,
                        int bit_depth, uint8_t* packed) {
    int32_t x = 0;
    size_t k = 0;
#ifdef __wasm_simd128__
    if (step == 1) {
        x = pack_blocks(pixel, columns, levels, bit_depth, packed);
        k = static_cast<size_t>(x) * static_cast<size_t>(bit_depth) / 8;
        pixel += x;
    }
#endif
    int per_byte = 8 / bit_depth;
    for (; x < columns; ++k) {
        unsigned byte = 0;
        int shift = 8;
        for (int i = 0; i < per_byte; ++i) {
            shift -= bit_depth;
            if (x < columns) {
                unsigned value = levels != nullptr ? levels[*pixel] : *pixel;
                byte |= value << shift;
                pixel += step;
                ++x;
            }
        }
        packed[k] = static_cast<uint8_t>(byte);
    }
}

void pack_row(const uint8_t* row, const pass_geometry& geometry, int bit_depth, uint8_t* packed) {
    const uint8_t* pixel = row + geometry.first_column;
    if (bit_depth == 8) {
        for (int32_t x = 0; x < geometry.columns; ++x, pixel += geometry.column_step) {
            packed[x] = *pixel;
        }
        return;
    }
    pack_pixels(pixel, geometry.columns, geometry.column_step, nullptr, bit_depth, packed);
}

// A 1 by 1 image is left with PNG_FILTER_NONE alone, the value for which filter_row skips its
// sums.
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

// libpng's Paeth predictor, written with selects only so that the loops below vectorise.
static inline int paeth(int left, int up, int up_left) {
    // The prediction is left + up - up_left; p, q and p + q are its signed distances from left, up
    // and up_left. For left 10, up 20, up_left 12 it is 18, with distances 8, 2 and 6, so up wins.
    // Ties go to left, then up.
    int p = up - up_left;
    int q = left - up_left;
    int pa = p < 0 ? -p : p;
    int pb = q < 0 ? -q : q;
    int pc = p + q < 0 ? -(p + q) : p + q;
    int b_or_c = pb <= pc ? up : up_left;
    return pa <= pb && pa <= pc ? left : b_or_c;
}

// libpng's measure of a filtered byte: its distance from zero, taken as signed.
static inline uint32_t magnitude(int value) {
    // The mask wraps negative differences as the stored byte will: -3 becomes 253, which counts as
    // 3.
    uint32_t v = static_cast<uint32_t>(value) & 0xFF;
    return v < 128 ? v : 256 - v;
}

struct filter_sums {
    uint32_t of[5]; // by filter type; a row of 65535 RGBA pixels sums to less than 2^32
};

// The sums of all five filters in one pass over the row, without a branch on the filter type.
// The first pixel has nothing to its left, which the filters take as zeros.
static filter_sums sum_filters(const uint8_t* row, const uint8_t* previous, size_t length,
                               size_t back) {
    uint32_t none = 0, sub = 0, up = 0, avg = 0, pae = 0;
    size_t head = back < length ? back : length;
    for (size_t i = 0; i < head; ++i) {
        int x = row[i];
        int b = previous[i];
        none += magnitude(x);
        sub += magnitude(x);
        up += magnitude(x - b);
        avg += magnitude(x - b / 2);
        // With left and up_left zero the Paeth predictor equals the byte above, so this adds the
        // same as the Up filter.
        pae += magnitude(x - b);
    }
    for (size_t i = head; i < length; ++i) {
        int x = row[i];
        int a = row[i - back];
        int b = previous[i];
        int c = previous[i - back];
        none += magnitude(x);
        sub += magnitude(x - a);
        up += magnitude(x - b);
        avg += magnitude(x - (a + b) / 2);
        pae += magnitude(x - paeth(a, b, c));
    }
    // The order must follow the PNG_FILTER_VALUE_ numbers, 0 to 4, by which filter_row indexes the
    // sums.
    return filter_sums{{none, sub, up, avg, pae}};
}

// Writes `length` bytes without the type byte. `out` must not overlap `row` or `previous`, because
// later bytes are still predicted from their unfiltered values.
static void apply_filter(int type, const uint8_t* row, const uint8_t* previous, size_t length,
                         size_t back, uint8_t* out) {
    size_t head = back < length ? back : length;
    switch (type) {
    case PNG_FILTER_VALUE_SUB:
        memcpy(out, row, head);
        for (size_t i = head; i < length; ++i) {
            out[i] = static_cast<uint8_t>(row[i] - row[i - back]);
        }
        break;
    case PNG_FILTER_VALUE_UP:
        for (size_t i = 0; i < length; ++i) {
            // The cast keeps the difference modulo 256: 3 below a 5 is stored as 254, and a
            // decoder's addition wraps back to 3.
            out[i] = static_cast<uint8_t>(row[i] - previous[i]);
        }
        break;
    case PNG_FILTER_VALUE_AVG:
        for (size_t i = 0; i < head; ++i) {
            out[i] = static_cast<uint8_t>(row[i] - previous[i] / 2);
        }
        for (size_t i = head; i < length; ++i) {
            out[i] = static_cast<uint8_t>(row[i] - (row[i - back] + previous[i]) / 2);
        }
        break;
    case PNG_FILTER_VALUE_PAETH:
        for (size_t i = 0; i < head; ++i) {
            out[i] = static_cast<uint8_t>(row[i] - previous[i]);
        }
        for (size_t i = head; i < length; ++i) {
            out[i] = static_cast<uint8_t>(row[i] -
                                          paeth(row[i - back], previous[i], previous[i - back]));
        }
        break;
    default:
        memcpy(out, row, length);
        break;
    }
}

void filter_row(const uint8_t* packed, const uint8_t* previous, size_t length, int pixel_bytes,
                int filters, uint8_t* out) {
    auto back = static_cast<size_t>(pixel_bytes);
    static constexpr int filter_bits[5] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP,
                                           PNG_FILTER_AVG, PNG_FILTER_PAETH};
    int best = PNG_FILTER_VALUE_NONE;
    // With no choice to make, `previous` is never read, so callers need not keep it current for
    // unfiltered images.
    if (filters != PNG_FILTER_NONE) {
        filter_sums sums = sum_filters(packed, previous, length, back);
        uint32_t lowest = sums.of[PNG_FILTER_VALUE_NONE];
        for (int type = PNG_FILTER_VALUE_SUB; type <= PNG_FILTER_VALUE_PAETH; ++type) {
            // The strict comparison keeps the earlier filter: sums 500, 300, 300, 400, 350 choose
            // Sub. None is the starting candidate whatever `filters` holds.
            if ((filters & filter_bits[type]) != 0 && sums.of[type] < lowest) {
                lowest = sums.of[type];
                best = type;
            }
        }
    }
    out[0] = static_cast<uint8_t>(best);
    apply_filter(best, packed, previous, length, back, out + 1);
}

uint64_t image_data_length(const row_source& source) {
    uint64_t total = 0;
    for (int pass = 0; pass < source.passes; ++pass) {
        pass_geometry geometry = pass_of(source.passes, pass, source.width, source.height);
        // An empty pass has zero rows and adds nothing, not even type bytes. A 1 by 1 Adam7 image
        // of 8-bit samples has 2 bytes in all, from pass 0.
        total += static_cast<uint64_t>(rows_in_pass(geometry, source.height)) *
                 (1 + packed_row_length(geometry.columns, source.bit_depth * source.pixel_bytes));
    }
    return total;
}

size_t build_scratch_length(const row_source& source) {
    return 4 * (1 + packed_row_length(source.width, source.bit_depth * source.pixel_bytes));
}

// Row j of the pass as packed samples: the stored row itself where it needs no change, else
// built in `spare`.
static const uint8_t* pass_row(const row_source& source, const pass_geometry& geometry, int32_t j,
                               uint8_t* spare) {
    int32_t r = geometry.first_row + j * geometry.row_step;
    int32_t s = source.interlaced_storage == 1 ? stored_row_of(source.height, r) : r;
    const uint8_t* row = source.pixels + s * source.stride;
    if (source.pixel_bytes == 4 ||
        (source.bit_depth == 8 && source.passes == 1 && source.levels == nullptr)) {
        return row + int64_t{geometry.first_column} * source.pixel_bytes;
    }
    if (source.levels == nullptr) {
        pack_row(row, geometry, source.bit_depth, spare);
        return spare;
    }
    const uint8_t* levels = source.levels;
    const uint8_t* pixel = row + geometry.first_column;
    if (source.bit_depth == 8) {
        for (int32_t x = 0; x < geometry.columns; ++x) {
            spare[x] = levels[pixel[int64_t{x} * geometry.column_step]];
        }
        return spare;
    }
    pack_pixels(pixel, geometry.columns, geometry.column_step, levels, source.bit_depth, spare);
    return spare;
}

// The part of an unfiltered row (at `at` in the data) that lies in [from, to): only the pixels
// of those bytes are packed, so that a row far longer than a piece is not built whole for it.
static void copy_part_of_row(const row_source& source, const pass_geometry& geometry, int32_t j,
                             uint64_t at, uint64_t from, uint64_t to, uint8_t* out,
                             uint8_t* spare) {
    size_t length = packed_row_length(geometry.columns, source.bit_depth * source.pixel_bytes);
    uint64_t begin = at > from ? at : from;
    uint64_t end = at + 1 + length < to ? at + 1 + length : to;
    // The type byte sits at `at` and the packed pixels start one byte later. It is written only if
    // the range includes it, and may be all that the range takes of this row.
    if (begin == at) {
        out[begin - from] = PNG_FILTER_VALUE_NONE;
        ++begin;
    }
    if (begin >= end) {
        return;
    }
    // Packed bytes [first, last) of the row; each holds `per_byte` pixels.
    auto first = static_cast<int32_t>(begin - at - 1);
    auto last = static_cast<int32_t>(end - at - 1);
    int32_t per_byte = source.bit_depth >= 8 ? 1 : 8 / source.bit_depth;
    pass_geometry part = geometry;
    // Starting on a whole packed byte keeps each pixel at the bit position it has in the full row.
    // At depth 4, with `at` 100 and the range starting at 111, `first` is 10 and the part starts
    // at pixel 20 of the pass.
    part.first_column = geometry.first_column + first * per_byte * geometry.column_step;
    int32_t columns = geometry.columns - first * per_byte;
    // The row's last byte may hold fewer pixels than fit: with 11 pixels at depth 4, byte 5 has
    // one left, not two.
    part.columns = columns < (last - first) * per_byte ? columns : (last - first) * per_byte;
    const uint8_t* packed = pass_row(source, part, j, spare);
    memcpy(out + (begin - from), packed, static_cast<size_t>(end - begin));
}

void build_image_data(const row_source& source, uint64_t from, uint64_t to, uint8_t* out,
                      uint8_t* scratch) {
    // Scratch is cut into four slots: two for neighbouring rows, one of zeros for the row above a
    // pass's first, and one for rows that the range cuts.
    size_t widest = 1 + packed_row_length(source.width, source.bit_depth * source.pixel_bytes);
    uint8_t* spare[2] = {scratch, scratch + widest};
    uint8_t* zeros = scratch + 2 * widest;
    uint8_t* filtered = scratch + 3 * widest;
    uint64_t pass_start = 0;
    for (int pass = 0; pass < source.passes && pass_start < to; ++pass) {
        pass_geometry geometry = pass_of(source.passes, pass, source.width, source.height);
        int32_t rows = rows_in_pass(geometry, source.height);
        size_t length = packed_row_length(geometry.columns, source.bit_depth * source.pixel_bytes);
        uint64_t row_bytes = 1 + length;
        uint64_t pass_end = pass_start + rows * row_bytes;
        if (pass_end <= from) {
            pass_start = pass_end;
            continue;
        }
        // With rows of 11 bytes and `from` 25 bytes into the pass, building starts at row 2, whose
        // data begins at 22.
        auto j = static_cast<int32_t>(from > pass_start ? (from - pass_start) / row_bytes : 0);
        const uint8_t* previous = zeros;
        memset(zeros, 0, length);
        // Row j - 1 goes into the slot of its own parity, so that building row j in the other slot
        // leaves it intact. Row 0 of each pass keeps the zeros, since filters do not reach back
        // into the pass before.
        if (j > 0 && source.filters != PNG_FILTER_NONE) {
            previous = pass_row(source, geometry, j - 1, spare[(j - 1) & 1]);
        }
        for (; j < rows; ++j) {
            uint64_t at = pass_start + static_cast<uint64_t>(j) * row_bytes;
            if (at >= to) {
                break;
            }
            // Only unfiltered rows can be built in part: the adaptive choice depends on sums over
            // the whole row. Skipping the update of `previous` is harmless here, as it is not read
            // without filters.
            if (source.filters == PNG_FILTER_NONE && source.pixel_bytes == 1 &&
                (at < from || at + row_bytes > to)) {
                copy_part_of_row(source, geometry, j, at, from, to, out, filtered);
                continue;
            }
            const uint8_t* row = pass_row(source, geometry, j, spare[j & 1]);
            if (at >= from && at + row_bytes <= to) {
                filter_row(row, previous, length, source.pixel_bytes, source.filters,
                           out + (at - from));
            } else {
                // The whole row is filtered even for a few bytes, so two ranges that split a row
                // agree on its filter. With `at` 22, 11-byte rows and `from` 25, the 8 bytes from
                // filtered + 3 go to the start of `out`.
                filter_row(row, previous, length, source.pixel_bytes, source.filters, filtered);
                uint64_t begin = at > from ? at : from;
                uint64_t end = at + row_bytes < to ? at + row_bytes : to;
                memcpy(out + (begin - from), filtered + (begin - at), end - begin);
            }
            // The row is kept as it was before filtering, since the filters predict from original
            // bytes.
            previous = row;
        }
        pass_start = pass_end;
    }
}

} // namespace lumivert
