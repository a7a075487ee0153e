/*
 * Checks how image data ends up in the store: row order, usage counts, colour tables, and what
 * remains of broken images with and without recover_corrupt. Streams start from palette_start(),
 * and broken_image() supplies data that ends early. display_raster() undoes the interlaced row
 * order, so plain and interlaced results compare alike. Tests that decode in a loop release the
 * store and context between streams.
 */
#include "decode_helper.h"
#include "store/interlace.h"

using namespace lumivert;

using image_test = store_fixture;

namespace {

bytes palette_start(int colours = 16) {
    return gif_start(gray_ramp(colours));
}

// The raster of the first stored image, in display order.
std::vector<uint8_t> display_raster(const stream_store& store) {
    // Comments and other elements may come before the image. There must be an image, since the
    // record is read without a null check.
    stream_element* e = store.first;
    while (e != nullptr && e->kind != kind_image) {
        e = e->next;
    }
    const image_record* record = e->image;
    std::vector<uint8_t> raster;
    for (int32_t r = 0; r < record->height; ++r) {
        // Interlaced rows stay in the order they were delivered. For height 8 that is display rows
        // 0, 4, 2, 6, 1, 3, 5, 7, so display row 1 is found at stored row 4.
        int32_t s = record->interlaced == 1 ? stored_row_of(record->height, r) : r;
        raster.insert(raster.end(), e->data + int64_t{s} * record->width,
                      e->data + int64_t{s + 1} * record->width);
    }
    return raster;
}

// An image whose LZW data delivers `pixels` and then ends (end code), so the rest is missing.
bytes broken_image(int width, int height, const std::vector<uint8_t>& pixels, bool interlaced) {
    bytes gif = palette_start();
    put_image_descriptor(gif, 0, 0, width, height, interlaced ? 0x40 : 0x00);
    // The size byte and the encoder must use the same code size. With 4 bits and the default 16
    // colours, every pixel value is a defined entry.
    put_image_data(gif, 4, lzw_encode(pixels, 4));
    put_trailer(gif);
    return gif;
}

uint32_t usage_total(const image_record* record) {
    uint32_t total = 0;
    for (uint32_t count : record->usage) {
        total += count;
    }
    return total;
}

} // namespace

TEST_F(image_test, rows_are_stored_as_delivered_and_counted) {
    bytes gif = palette_start();
    std::vector<uint8_t> display = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The nine rows are delivered as 0, 8, 4, 2, 6, 1, 3, 5, 7, so the stored bytes are 1, 9, 5,
    // 3, 7, 2, 4, 6, 8.
    put_image(gif, 1, 9, interlace_rows(display, 1, 9), 4, 0x40);
    put_image(gif, 3, 3, display, 4, 0x00, {}, 5, 6);
    put_trailer(gif);
    ASSERT_EQ(decode_gif(ctx, store, gif).count, 2);
    std::vector<stream_element*> elements = stored_elements(store);
    EXPECT_EQ(display_raster(store), display);
    EXPECT_EQ(element_bytes(elements[0]), interlace_rows(display, 1, 9));
    EXPECT_EQ(element_bytes(elements[1]), display);
    EXPECT_EQ(elements[1]->capacity, 9);
    EXPECT_EQ(elements[1]->image->usage[4], 1u);
    EXPECT_EQ(elements[1]->image->left, 5);
    EXPECT_EQ(elements[1]->image->top, 6);
    EXPECT_EQ(usage_total(elements[0]->image), 9u);
}

TEST_F(image_test, local_table_is_copied_in_full) {
    bytes gif = palette_start();
    // 0x80 announces a local table, and its zero size bits mean two entries. Entry 2 of the record
    // therefore lies past the table and reads as zero.
    put_image(gif, 2, 1, {0, 1}, 2, 0x80, {{10, 20, 30}, {40, 50, 60}});
    put_trailer(gif);
    ASSERT_EQ(decode_gif(ctx, store, gif).count, 1);
    const image_record* record = store.first->image;
    EXPECT_EQ(record->colours[1].blue, 60);
    EXPECT_EQ(record->colours[2].red, 0);
}

TEST_F(image_test, empty_images_are_complete_and_hold_no_data) {
    for (auto [w, h] : {std::pair<int, int>{0, 5}, {5, 0}, {0, 0}}) {
        bytes gif = palette_start();
        put_image(gif, w, h, {}, 4);
        put_trailer(gif);
        decode_result r = decode_gif(ctx, store, gif);
        EXPECT_EQ(r.count, 1);
        EXPECT_EQ(store.first->length, 0);
        store_release(store);
        context_end(ctx);
    }
}

TEST_F(image_test, bad_first_pixel_abandons_without_summary_even_under_r) {
    for (int recover : {0, 1}) {
        reset_options();
        options.recover_corrupt = recover;
        bytes gif = palette_start(4);
        put_comment(gif, "kept");
        // Index 4 fits the 4-bit code size but not the 4 colours. With no good pixel before it
        // there is nothing to salvage, so the image is dropped under either setting.
        put_image(gif, 2, 2, {4, 0, 0, 0}, 4);
        put_trailer(gif);
        decode_result r = decode_gif(ctx, store, gif);
        // Reading goes on where the decoder stopped: at the image data's terminator.
        EXPECT_EQ(r.count, recover == 1 ? 0 : -1);
        EXPECT_EQ(r.err, "got a 'Comment Extension' extension\n"
                         "reading 2 by 2 GIF image\n"
                         "reference to undefined colormap entry\n"
                         "bogus character 0x00\n");
        std::vector<stream_element*> elements = stored_elements(store);
        // The comment read before the bad image stays stored, but `count` covers images only,
        // hence 0 above.
        ASSERT_EQ(elements.size(), 1u);
        EXPECT_EQ(elements[0]->kind, kind_comment);
        store_release(store);
        context_end(ctx);
    }
}

TEST_F(image_test, missing_code_size_byte_creates_nothing) {
    bytes gif = palette_start();
    put_image_descriptor(gif, 0, 0, 2, 2);
    decode_result r = decode_gif(ctx, store, gif);
    EXPECT_EQ(r.count, -1);
    // There is no "reading 2 by 2" line, because an image is announced only once its code size
    // byte has been read.
    EXPECT_EQ(r.err, "EOF / read error on image data\nEOF / read error on image data\n");
    EXPECT_EQ(store.first, nullptr);
}

TEST_F(image_test, broken_image_without_r_is_dropped_with_the_summary) {
    // The trailer after it does not make the stream a success: -r is needed.
    decode_result r = decode_gif(ctx, store, broken_image(4, 3, {1, 2, 3, 4, 5, 6}, false));
    EXPECT_EQ(r.count, -1);
    EXPECT_EQ(r.err, "reading 4 by 3 GIF image\n"
                     "image reading error, use option -r to recover partial data of a broken "
                     "image\n"
                     "end of GIF data stream\n");
    EXPECT_EQ(store.first, nullptr);
}

TEST_F(image_test, salvage_of_a_plain_image_fills_zeros) {
    options.recover_corrupt = 1;
    decode_result r = decode_gif(ctx, store, broken_image(4, 3, {1, 2, 3, 4, 5, 6}, false));
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.err, "reading 4 by 3 GIF image\nend of GIF data stream\n");
    EXPECT_EQ(display_raster(store), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0}));
    // The six filled pixels are not counted as uses of colour 0; only decoded ones are.
    EXPECT_EQ(usage_total(store.first->image), 6u);
    EXPECT_EQ(store.first->capacity, 12);
}

TEST_F(image_test, salvage_of_interlaced_images_copies_source_rows) {
    options.recover_corrupt = 1;
    struct salvage_case {
        int width, height;
        std::vector<uint8_t> decoded;
        std::vector<uint8_t> display;
    };
    // A missing row of a later pass is copied from the nearest row above it that an earlier pass
    // covers. In the last case rows arrive as 0, 4, 2, 1, 3: row 0 is 1 2, row 4 is 3 4, and row 2
    // gets 5 plus the 2 of row 0. Row 1 then copies row 0, and row 3 copies row 2, giving 5 2. A
    // first-pass row has no such source, so its gap is zero.
    const salvage_case cases[] = {
        // a, b, c = 1, 2, 3 at display rows 0, 4, 2
        {1, 8, {1, 2, 3}, {1, 1, 3, 3, 2, 2, 2, 2}},
        // display row 8 is position 1 (first pass): its second pixel is 0
        {2, 9, {1, 1, 2}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 0}},
        // the break at the start of a later-pass row: copied whole
        {1, 5, {7, 8}, {7, 7, 7, 7, 8}},
        // a break inside a later-pass row copies the rest of it from its source row
        {2, 5, {1, 2, 3, 4, 5}, {1, 2, 1, 2, 5, 2, 5, 2, 3, 4}},
    };
    for (const salvage_case& c : cases) {
        decode_result r = decode_gif(ctx, store, broken_image(c.width, c.height, c.decoded, true));
        EXPECT_EQ(r.count, 1);
        EXPECT_EQ(display_raster(store), c.display) << c.width << "x" << c.height;
        store_release(store);
        context_end(ctx);
    }
}

TEST_F(image_test, salvage_after_a_bad_index_drains_and_goes_on) {
    options.recover_corrupt = 1;
    bytes gif = palette_start(4);
    put_image_descriptor(gif, 0, 0, 3, 1);
    // Decoding stops at the 9, so 1 and 2 are kept and the third pixel becomes 0. The rest of this
    // data must be skipped to its terminator, or the next image's descriptor would not be found.
    put_image_data(gif, 4, lzw_encode({1, 2, 9, 3, 3}, 4)); // 9 is beyond the 4 colours
    put_image(gif, 1, 1, {3}, 2);
    put_trailer(gif);
    decode_result r = decode_gif(ctx, store, gif);
    EXPECT_EQ(r.count, 2);
    EXPECT_EQ(r.err, "reading 3 by 1 GIF image\nreference to undefined colormap entry\n"
                     "reading 1 by 1 GIF image\nend of GIF data stream\n");
    EXPECT_EQ(display_raster(store), (std::vector<uint8_t>{1, 2, 0}));
}

TEST_F(image_test, early_end_code_under_r_reads_nothing_more) {
    options.recover_corrupt = 1;
    bytes gif = palette_start();
    put_image_descriptor(gif, 0, 0, 4, 1);
    put_image_data(gif, 4, lzw_encode({1, 2}, 4));
    put_comment(gif, "after");
    put_trailer(gif);
    decode_result r = decode_gif(ctx, store, gif);
    EXPECT_EQ(r.count, 1);
    // The image and the comment after it: salvage must not read past the image data's own
    // terminator, or the comment would be lost.
    EXPECT_EQ(stored_elements(store).size(), 2u);
}
