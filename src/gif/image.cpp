#include "gif/image.h"

#include <cstdlib>
#include <cstring>

#include "gif/extension.h"
#include "gif/input.h"
#include "gif/lzw.h"
#include "settings/settings.h"
#include "store/interlace.h"

static int in_first_pass(int32_t height, int32_t j) {
    return display_row_of(height, j) % 8 == 0 ? 1 : 0;
}

uint8_t* fill_source_row(int32_t width, int32_t height, int32_t j) {
    int32_t r = display_row_of(height, j) - 1;
    while (stored_row_of(height, r) >= j) {
        --r;
    }
    return store_data_at(element_list.current, int64_t{stored_row_of(height, r)} * width);
}

static void count_usage(image_record* record, const uint8_t* pixels, int64_t n) {
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++record->usage[pixels[i]];
        ++record->usage[pixels[i + 1]];
        ++record->usage[pixels[i + 2]];
        ++record->usage[pixels[i + 3]];
    }
    for (; i < n; ++i) {
        ++record->usage[pixels[i]];
    }
}

static void salvage_plain(uint8_t* row, int32_t width, int32_t height, int32_t j, int32_t l) {
    memset(row + l, 0, static_cast<size_t>(width - l));
    store_append(row, width);
    memset(row, 0, static_cast<size_t>(width));
    for (int32_t k = j + 1; k < height; ++k) {
        store_append(row, width);
    }
}

// Rows go in strictly in storage order, each complete before it is appended, so a source row
// may itself be one that the salvage has just filled.
static void salvage_interlaced(uint8_t* row, int32_t width, int32_t height, int32_t j, int32_t l) {
    if (l > 0) {
        if (in_first_pass(height, j) == 1) {
            memset(row + l, 0, static_cast<size_t>(width - l));
        } else {
            memcpy(row + l, fill_source_row(width, height, j) + l, static_cast<size_t>(width - l));
        }
        store_append(row, width);
        ++j;
    }
    memset(row, 0, static_cast<size_t>(width));
    for (; j < height && in_first_pass(height, j) == 1; ++j) {
        store_append(row, width);
    }
    for (; j < height; ++j) {
        memcpy(row, fill_source_row(width, height, j), static_cast<size_t>(width));
        store_append(row, width);
    }
}

// The bad value v stopped decoding at position j, column l. 0 when the image was salvaged, 1 when
// it is to be abandoned.
static int handle_bad_value(FILE* input, uint8_t* row, const image_record* record, int32_t j,
                            int32_t l, int v, int colour_count) {
    if (v >= colour_count) {
        fprintf(stderr, "reference to undefined colormap entry\n");
    }
    // Not a single pixel was decoded: nothing to salvage, and no summary either.
    if (j == 0 && l == 0) {
        return 1;
    }
    if (options.recover_corrupt == 0) {
        report_read_error(1);
        return 1;
    }
    if (record->interlaced == 1) {
        salvage_interlaced(row, record->width, record->height, j, l);
    } else {
        salvage_plain(row, record->width, record->height, j, l);
    }
    // A negative value means the decoder has already met the end of its data.
    if (v >= 0) {
        lzw_drain(input);
    }
    return 0;
}

int decode_image(FILE* input, int32_t left, int32_t top, int32_t width, int32_t height,
                 int colour_count, const rgb_colour* table, int32_t interlaced) {
    uint8_t root_width;
    if (fread(&root_width, 1, 1, input) != 1) {
        fprintf(stderr, "EOF / read error on image data\n");
        return 1;
    }
    lzw_begin(root_width);
    fprintf(stderr, "reading %d by %d%s GIF image\n", width, height,
            interlaced == 1 ? " interlaced" : "");
    image_record* record = store_new_image();
    // The whole raster at once, so that appending rows never reallocates and salvage source rows
    // stay where they are.
    store_reserve(int64_t{width} * height);
    auto* row = static_cast<uint8_t*>(must_alloc(static_cast<size_t>(width)));
    record->left = left;
    record->top = top;
    record->width = width;
    record->height = height;
    record->transparent = graphic_control_state.transparent_index;
    record->interlaced = interlaced;
    memcpy(record->colours, table, sizeof record->colours);

    // Decoding goes straight into the reserved raster, which holds the rows in storage order.
    uint8_t* raster = store_data_at(element_list.current, 0);
    int64_t total = int64_t{width} * height;
    int v = 0;
    int64_t decoded = lzw_decode_run(input, raster, total, colour_count, &v);
    count_usage(record, raster, decoded);
    if (decoded == total) {
        store_commit(total);
        lzw_drain(input);
    } else {
        auto j = static_cast<int32_t>(decoded / width);
        auto l = static_cast<int32_t>(decoded % width);
        store_commit(int64_t{j} * width);
        memcpy(row, raster + int64_t{j} * width, static_cast<size_t>(l));
        if (handle_bad_value(input, row, record, j, l, v, colour_count) != 0) {
            free(row);
            store_drop_current();
            return 1;
        }
    }
    free(row);
    store_trim();
    reset_graphic_control();
    return 0;
}
