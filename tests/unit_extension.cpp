/*
 * Checks which GIF extensions the decoder stores, with what bytes and messages. Tests append
 * blocks to the header from start(), and most decode through decode_with_image(), whose closing
 * image shows which transparent index was still pending. The context and store belong to the
 * fixture, so tests that decode in a loop release both before the next round.
 */
#include "decode_helper.h"
#include "gif/extension.h"

using namespace lumivert;

using extension_test = store_fixture;

namespace {

bytes start() {
    return gif_start({{0, 0, 0}, {255, 255, 255}});
}

// Decodes `gif` followed by one 2x1 image and the trailer.
decode_result decode_with_image(context_record& ctx, stream_store& store, bytes gif) {
    // `gif` is this function's own copy, so the caller's stream is unchanged. The code size is 2
    // because GIF allows no smaller one, even for two colours.
    put_image(gif, 2, 1, {0, 1}, 2);
    put_trailer(gif);
    return decode_gif(ctx, store, gif);
}

// Null when no image was stored. Callers dereference the result at once, so an image must have
// been decoded first.
image_record* last_image(const stream_store& store) {
    image_record* record = nullptr;
    for (stream_element* e : stored_elements(store)) {
        if (e->kind == kind_image) {
            record = e->image;
        }
    }
    return record;
}

} // namespace

TEST_F(extension_test, transparency_alone_is_not_stored) {
    bytes gif = start();
    // With the flag set and no delay, the block leaves its mark in the image's record alone. Index
    // 5 is recorded although the table has two colours.
    put_graphic_control(gif, 0x01, 0, 5);
    decode_result r = decode_with_image(ctx, store, gif);
    EXPECT_EQ(r.err, "reading 2 by 1 GIF image\nend of GIF data stream\n");
    ASSERT_EQ(stored_elements(store).size(), 1u);
    EXPECT_EQ(last_image(store)->transparent, 5);
}

TEST_F(extension_test, delay_disposal_or_input_flag_store_the_block) {
    // Each round has one reason to store the block: a delay of 10, disposal method 2 (0x08 is 2
    // shifted left by two), or the user input flag. Bit 0 is clear in all three, so index 9 is
    // stored as a byte but does not become transparent.
    for (auto [packed, delay] : {std::pair<uint8_t, int>{0x00, 10}, {0x08, 0}, {0x02, 0}}) {
        bytes gif = start();
        put_graphic_control(gif, packed, delay, 9);
        decode_result r = decode_with_image(ctx, store, gif);
        EXPECT_EQ(r.err, "got a 'Graphic Control Extension' extension\n"
                         "reading 2 by 1 GIF image\nend of GIF data stream\n");
        std::vector<stream_element*> elements = stored_elements(store);
        ASSERT_EQ(elements.size(), 2u);
        EXPECT_EQ(elements[0]->kind, kind_graphic_control);
        EXPECT_EQ(element_bytes(elements[0]), (bytes{packed, static_cast<uint8_t>(delay), 0, 9}));
        EXPECT_EQ(last_image(store)->transparent, -1);
        store_release(store);
        context_end(ctx);
    }
}

TEST_F(extension_test, last_transparent_flag_wins_and_resets_after_the_image) {
    bytes gif = start();
    put_graphic_control(gif, 0x01, 0, 3);
    // A clear flag does not undo the pending 3, and without delay or disposal this block is not
    // stored either, so both elements are images. The first image takes the 3, leaving -1 for the
    // next.
    put_graphic_control(gif, 0x00, 0, 7);
    put_image(gif, 2, 1, {0, 1}, 2);
    decode_result r = decode_with_image(ctx, store, gif);
    std::vector<stream_element*> elements = stored_elements(store);
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(elements[0]->image->transparent, 3);
    EXPECT_EQ(elements[1]->image->transparent, -1);
    EXPECT_EQ(r.count, 2);
}

TEST_F(extension_test, plain_text_under_t_drops_pending_transparency) {
    options.skip_plain_text = 1;
    bytes gif = start();
    put_graphic_control(gif, 0x01, 0, 1);
    // The 20 bytes go out as sub-blocks of 12 and 8. Even when skipped, plain text uses up the
    // graphic control before it, so index 1 never reaches the image.
    put_extension(gif, 0x01, bytes(20, 'x'), {12, 8});
    decode_result r = decode_with_image(ctx, store, gif);
    EXPECT_EQ(r.err, "got a 'Plain Text Extension' extension (skipping)\n"
                     "reading 2 by 1 GIF image\nend of GIF data stream\n");
    EXPECT_EQ(last_image(store)->transparent, -1);
}

TEST_F(extension_test, short_graphic_control_blocks) {
    struct short_block {
        bytes sub_blocks; // after the label
        bytes stored;     // empty: nothing stored
        int transparent;
    };
    // The raw bytes include sub-block lengths and terminator; the stored ones do not. In the last
    // row 0x11 holds disposal method 4 besides the flag, so three bytes are stored, but the index
    // would be the fourth and stays -1.
    const short_block cases[] = {
        {{0x00}, {}, -1},                             // terminator right after the label
        {{0x02, 0x00, 0x05, 0x00}, {0x00, 0x05}, -1}, // delay byte only
        {{0x01, 0x01, 0x00}, {}, -1},                 // flag set, nothing else: not stored
        {{0x03, 0x11, 0x00, 0x00, 0x00}, {0x11, 0x00, 0x00}, -1}, // transparency needs 4 bytes
    };
    for (const short_block& c : cases) {
        bytes gif = start();
        gif.insert(gif.end(), {0x21, 0xF9});
        gif.insert(gif.end(), c.sub_blocks.begin(), c.sub_blocks.end());
        decode_result r = decode_with_image(ctx, store, gif);
        EXPECT_EQ(r.count, 1);
        std::vector<stream_element*> elements = stored_elements(store);
        ASSERT_EQ(elements.size(), c.stored.empty() ? 1u : 2u);
        if (!c.stored.empty()) {
            EXPECT_EQ(element_bytes(elements[0]), c.stored);
        }
        EXPECT_EQ(last_image(store)->transparent, c.transparent);
        store_release(store);
        context_end(ctx);
    }
}

TEST_F(extension_test, comment_line_ends_and_code_page) {
    struct comment_case {
        std::vector<bytes> sub_blocks;
        bytes expected;
    };
    // A CR LF pair becomes one 0x0A even when split between sub-blocks, so a CR must be remembered
    // across the boundary: 41 42 0D, then 0A 43 44, gives 41 42 0A 43 44. A CR that ends the
    // comment is dropped.
    const comment_case cases[] = {
        {{{0x41, 0x42, 0x0D, 0x0A, 0x43, 0x44}}, {0x41, 0x42, 0x0A, 0x43, 0x44}},
        {{{0x41, 0x42, 0x0D}, {0x0A, 0x43, 0x44}}, {0x41, 0x42, 0x0A, 0x43, 0x44}},
        {{{0x41, 0x42, 0x0D}, {0x43, 0x44}}, {0x41, 0x42, 0x0A, 0x43, 0x44}},
        {{{0x41, 0x0D, 0x0D, 0x42}}, {0x41, 0x0A, 0x0A, 0x42}},
        {{{0x41, 0x42, 0x0D}}, {0x41, 0x42}},
        {{{0x81, 0x14, 0xB0, 0xDB}}, {0xFC, 0xB6, 0x2A, 0x20}},
        {{{0x41, 0x00}}, {0x41, 0x20}}, // NUL is not allowed in PNG text
        {{}, {}},
    };
    for (const comment_case& c : cases) {
        bytes gif = start();
        gif.insert(gif.end(), {0x21, 0xFE});
        for (const bytes& block : c.sub_blocks) {
            gif.push_back(static_cast<uint8_t>(block.size()));
            gif.insert(gif.end(), block.begin(), block.end());
        }
        gif.push_back(0);
        decode_result r = decode_with_image(ctx, store, gif);
        EXPECT_EQ(r.err, "got a 'Comment Extension' extension\n"
                         "reading 2 by 1 GIF image\nend of GIF data stream\n");
        std::vector<stream_element*> elements = stored_elements(store);
        // A comment without sub-blocks is still stored, as an element with no bytes.
        ASSERT_EQ(elements.size(), 2u);
        EXPECT_EQ(elements[0]->kind, kind_comment);
        EXPECT_EQ(element_bytes(elements[0]), c.expected);
        store_release(store);
        context_end(ctx);
    }
}

TEST_F(extension_test, application_data_is_kept_without_length_bytes) {
    bytes gif = start();
    bytes data = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 1, 0, 0};
    // The lengths 11 and 3 are written before their sub-blocks, but the stored element is the 14
    // data bytes joined.
    put_extension(gif, 0xFF, data, {11, 3});
    decode_result r = decode_with_image(ctx, store, gif);
    EXPECT_EQ(r.err, "got a 'Application Extension' extension\n"
                     "reading 2 by 1 GIF image\nend of GIF data stream\n");
    std::vector<stream_element*> elements = stored_elements(store);
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(elements[0]->kind, kind_application);
    EXPECT_EQ(element_bytes(elements[0]), data);
}

TEST_F(extension_test, truncated_extension_keeps_what_was_read) {
    bytes gif = start();
    // The second sub-block promises 4 bytes and has one. Only whole sub-blocks are kept, so 'd' is
    // lost, while 'abc' stays stored although the decode returns -1.
    gif.insert(gif.end(), {0x21, 0xFF, 3, 'a', 'b', 'c', 4, 'd'});
    decode_result r = decode_gif(ctx, store, gif);
    EXPECT_EQ(r.count, -1);
    EXPECT_EQ(r.err, "error in reading DataBlock\n"
                     "got a 'Application Extension' extension\n"
                     "EOF / read error on image data\n");
    std::vector<stream_element*> elements = stored_elements(store);
    ASSERT_EQ(elements.size(), 1u);
    EXPECT_EQ(element_bytes(elements[0]), (bytes{'a', 'b', 'c'}));
}

TEST_F(extension_test, code_page_table_keeps_ascii_but_nul) {
    for (int i = 1; i < 0x80; ++i) {
        // Code page 437 has the pilcrow and section signs at these two positions, and Latin-1 has
        // them elsewhere, so they cannot map to themselves.
        if (i != 0x14 && i != 0x15) {
            ASSERT_EQ(lumivert::cp437_to_latin1[i], i);
        }
    }
    EXPECT_EQ(lumivert::cp437_to_latin1[0x00], 0x20);
    EXPECT_EQ(lumivert::cp437_to_latin1[0xE1], 0xDF);
    EXPECT_EQ(lumivert::cp437_to_latin1[0xFF], 0xA0);
}
