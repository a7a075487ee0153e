#include "gif/image.h"

#include <cstdlib>
#include <cstring>

#include "gif/extension.h"
#include "gif/input.h"
#include "gif/lzw.h"
#include "settings/settings.h"
#include "store/interlace.h"

namespace lumivert {

static int in_first_pass(int32_t height, int32_t j) {
    return display_row_of(height, j) % 8 == 0 ? 1 : 0;
}

uint8_t* fill_source_row(stream_element* image, int32_t width, int32_t height, int32_t j) {
    int32_t r = display_row_of(height, j) - 1;
    while (stored_row_of(height, r) >= j) {
        --r;
    }
    return store_data_at(image, int64_t{stored_row_of(height, r)} * width);
}

// The raster is decoded in parts of this many indices, each counted right after it when it
// has to be.
static constexpr int64_t usage_part = 64 * 1024;

// Four tables, summed at the end: few-colour images have long runs of one index, and with one
// table every increment of a run would wait for the one before it.
static void count_usage(image_record* record, const uint8_t* pixels, int64_t n) {
    uint32_t counts[4][256] = {};
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++counts[0][pixels[i]];
        ++counts[1][pixels[i + 1]];
        ++counts[2][pixels[i + 2]];
        ++counts[3][pixels[i + 3]];
    }
    for (; i < n; ++i) {
        ++counts[0][pixels[i]];
    }
    // The sums wrap as the single table's counts did.
    for (int k = 0; k < 256; ++k) {
        record->usage[k] += counts[0][k] + counts[1][k] + counts[2][k] + counts[3][k];
    }
}

// Only the histogram needs the counts; everything else asks whether an index appears, which the
// LZW decoder knows for every index that it did not copy from the raster, and a copy only
// repeats indices that appear already.
static int needs_counting(const gif_decoder& decoder) {
    return decoder.options.write_histogram == 1 || decoder.lzw.part_expanded == 1 ? 1 : 0;
}

static void note_indices_written(image_record* record, const lzw_state& lzw) {
    for (int k = 0; k < 256; ++k) {
        if (lzw.indices_written[k] == 1 && record->usage[k] == 0) {
            record->usage[k] = 1;
        }
    }
}

// The raster was reserved whole, so the salvage's appends never allocate.
static void salvage_plain(context_record& ctx, stream_element* image, uint8_t* row, int32_t j,
                          int32_t l) {
    int32_t width = image->image->width;
    memset(row + l, 0, static_cast<size_t>(width - l));
    store_append(ctx, image, row, width);
    memset(row, 0, static_cast<size_t>(width));
    for (int32_t k = j + 1; k < image->image->height; ++k) {
        store_append(ctx, image, row, width);
        if (context_progress(ctx, k, image->image->height) != 0) {
            return;
        }
    }
}

// Rows go in strictly in storage order, each complete before it is appended, so a source row
// may itself be one that the salvage has just filled.
static void salvage_interlaced(context_record& ctx, stream_element* image, uint8_t* row, int32_t j,
                               int32_t l) {
    int32_t width = image->image->width;
    int32_t height = image->image->height;
    if (l > 0) {
        if (in_first_pass(height, j) == 1) {
            memset(row + l, 0, static_cast<size_t>(width - l));
        } else {
            memcpy(row + l, fill_source_row(image, width, height, j) + l,
                   static_cast<size_t>(width - l));
        }
        store_append(ctx, image, row, width);
        ++j;
    }
    memset(row, 0, static_cast<size_t>(width));
    for (; j < height && in_first_pass(height, j) == 1; ++j) {
        store_append(ctx, image, row, width);
        if (context_progress(ctx, j, height) != 0) {
            return;
        }
    }
    for (; j < height; ++j) {
        memcpy(row, fill_source_row(image, width, height, j), static_cast<size_t>(width));
        store_append(ctx, image, row, width);
        if (context_progress(ctx, j, height) != 0) {
            return;
        }
    }
}

// The bad value v stopped decoding at position j, column l. 0 when the image was salvaged, 1 when
// it is to be abandoned.
static int handle_bad_value(gif_decoder& decoder, stream_element* image, uint8_t* row, int32_t j,
                            int32_t l, int v, int colour_count) {
    if (v >= colour_count) {
        report_error(decoder.input.errors, decoder.input.watch, error_damaged, 0, note_reason,
                     "reference to undefined colormap entry");
    }
    // Not a single pixel was decoded: nothing to salvage, and no summary either.
    if (j == 0 && l == 0) {
        return 1;
    }
    if (decoder.options.recover_corrupt == 0) {
        report_read_error(decoder.input, decoder.options.recover_corrupt, 1);
        return 1;
    }
    if (image->image->interlaced == 1) {
        salvage_interlaced(*decoder.ctx, image, row, j, l);
    } else {
        salvage_plain(*decoder.ctx, image, row, j, l);
    }
    // A cancel stops the salvage part way: the image is not whole, and goes.
    const conversion_watch* watch = decoder.ctx->watch;
    if (watch != nullptr && watch->cancelled == 1) {
        return 1;
    }
    // A negative value means the decoder has already met the end of its data.
    if (v >= 0) {
        lzw_input source = lzw_blocks(decoder.input);
        lzw_drain(decoder.lzw, source);
    }
    return 0;
}

// The image is taken out of the store again when it is abandoned, and when memory runs out.
static int drop_image(gif_decoder& decoder, stream_element* image, uint8_t* row) {
    free(row);
    context_rows_decoded(*decoder.ctx, image, -1);
    store_drop(*decoder.ctx, *decoder.store, image);
    return 1;
}

// The LZW minimum code size that starts an image's data, or -1 when the stream ended first.
static int begin_image_data(gif_decoder& decoder, int32_t width, int32_t height,
                            int32_t interlaced) {
    uint8_t root_width;
    if (read_exact(decoder.input, &root_width, 1) != 0) {
        report_error(decoder.input.errors, decoder.input.watch, error_read,
                     read_failure_errno(decoder.input), note_block_end,
                     "EOF / read error on image data");
        return -1;
    }
    fprintf(decoder.input.errors, "reading %d by %d%s GIF image\n", width, height,
            interlaced == 1 ? " interlaced" : "");
    return root_width;
}

int skip_image_data(gif_decoder& decoder, int32_t width, int32_t height, int32_t interlaced) {
    if (begin_image_data(decoder, width, height, interlaced) < 0) {
        return 1;
    }
    int64_t whole = 0;
    int n;
    while ((n = read_sub_block(decoder.input, decoder.extension_buffer)) > 0) {
        whole += n;
    }
    if (n == 0) {
        return 0;
    }
    // As handle_bad_value: nothing decoded is nothing to salvage and no summary either.
    if (whole == 0) {
        return 1;
    }
    if (decoder.options.recover_corrupt == 0) {
        report_read_error(decoder.input, 0, 1);
        return 1;
    }
    return 0;
}

int decode_image(gif_decoder& decoder, int32_t left, int32_t top, int32_t width, int32_t height,
                 int colour_count, const rgb_colour* table, int32_t interlaced) {
    int root_width = begin_image_data(decoder, width, height, interlaced);
    if (root_width < 0) {
        return 1;
    }
    lzw_begin(decoder.lzw, static_cast<uint8_t>(root_width));
    context_record& ctx = *decoder.ctx;
    stream_element* image = store_new_image(ctx, *decoder.store);
    if (image == nullptr) {
        return 1;
    }
    // The whole raster at once, so that appending rows never reallocates and salvage source rows
    // stay where they are.
    if (store_reserve(ctx, image, int64_t{width} * height) != 0) {
        return drop_image(decoder, image, nullptr);
    }
    auto* row = static_cast<uint8_t*>(context_alloc(ctx, static_cast<size_t>(width)));
    if (row == nullptr) {
        return drop_image(decoder, image, row);
    }
    image_record* record = image->image;
    record->left = left;
    record->top = top;
    record->width = width;
    record->height = height;
    record->transparent = decoder.graphic_control.transparent_index;
    record->interlaced = interlaced;
    record->colour_count = colour_count;
    memcpy(record->colours, table, sizeof record->colours);

    // Decoding goes straight into the reserved raster, which holds the rows in storage order.
    uint8_t* raster = store_data_at(image, 0);
    int64_t total = int64_t{width} * height;
    lzw_input source = lzw_blocks(decoder.input);
    int v = 0;
    context_progress_stage(ctx, 1, decoder.input.read_error.complete_image_count + 1);
    int64_t decoded = 0;
    for (;;) {
        // The progress callback may stop the conversion between parts; the image then goes.
        if (context_progress(ctx, width > 0 ? decoded / width : 0, height) != 0) {
            return drop_image(decoder, image, row);
        }
        int64_t part_end = lzw_decode_part(decoder.lzw, source, raster, decoded,
                                           decoded + usage_part, total, colour_count, &v);
        // Counted while the part is still in the cache.
        if (needs_counting(decoder) == 1) {
            count_usage(record, raster + decoded, part_end - decoded);
        }
        // Before the rows are told: what is made of them early rests on the indices seen so far.
        if (decoder.options.write_histogram == 0) {
            note_indices_written(record, decoder.lzw);
        }
        int ended = part_end < decoded + usage_part && part_end < total ? 1 : 0;
        decoded = part_end;
        // Whole rows only: a row cut short by a bad value is still to be salvaged.
        auto stored_rows = static_cast<int32_t>(width > 0 ? decoded / width : 0);
        context_rows_decoded(
            ctx, image, interlaced == 1 ? display_rows_complete(height, stored_rows) : stored_rows);
        if (ended == 1 || decoded >= total) {
            break;
        }
    }
    if (decoded == total) {
        store_commit(image, total);
        lzw_drain(decoder.lzw, source);
    } else {
        auto j = static_cast<int32_t>(decoded / width);
        auto l = static_cast<int32_t>(decoded % width);
        store_commit(image, int64_t{j} * width);
        memcpy(row, raster + int64_t{j} * width, static_cast<size_t>(l));
        if (handle_bad_value(decoder, image, row, j, l, v, colour_count) != 0) {
            return drop_image(decoder, image, row);
        }
    }
    free(row);
    // Trimming moves the pixels of a raster reserved larger than the image (a small one), which
    // what was made early of them still reads.
    if (store_trim_moves(image) == 1) {
        context_rows_decoded(ctx, image, -1);
    }
    if (store_trim(ctx, image) != 0) {
        context_rows_decoded(ctx, image, -1);
        store_drop(ctx, *decoder.store, image);
        return 1;
    }
    reset_graphic_control(decoder);
    return 0;
}

} // namespace lumivert
