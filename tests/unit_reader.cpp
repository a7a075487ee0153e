/*
 * Runs the GIF reader over small streams assembled byte by byte and compares its image count,
 * message text and stored records with fixed expectations. Two tests call
 * fill_default_colour_table and read_sub_block directly; the others go through decode_gif with the
 * fixture's ctx, store and options. A stream that fails without recovery gives a count of -1,
 * while recovery turns trouble between blocks into the number of complete images. Messages are
 * matched as whole strings, so their wording, their order and even the space before a newline are
 * part of what is pinned down.
 */
#include "decode_helper.h"
#include "gif/input.h"
#include "gif/reader.h"

using namespace lumivert;

using reader_test = store_fixture;

namespace {

// Index 0 is black and index 1 white, so a stream that starts this way can use images of zeros and
// ones without a local table.
bytes two_colour_start() {
    return gif_start({{0, 0, 0}, {255, 255, 255}});
}

// The final 2 is the LZW minimum code size: GIF allows nothing smaller, even where one bit per
// pixel would do.
void put_small_image(bytes& gif) {
    put_image(gif, 2, 2, {0, 1, 1, 0}, 2);
}

} // namespace

TEST_F(reader_test, trailer_right_after_the_screen_gives_no_images) {
    bytes gif;
    put_header(gif, "87a");
    // Flags of 0x00 declare no global table, so the trailer is the very next byte after the screen
    // descriptor.
    put_screen(gif, 10, 10, 0x00);
    put_trailer(gif);
    decode_result r = decode_gif(ctx, store, gif);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.err, "end of GIF data stream\n");
    EXPECT_EQ(store.first, nullptr);
}

// Until the block loop starts there is no image to salvage, so both recovery settings must give -1
// and the bare error line, with no summary after it.
TEST_F(reader_test, failures_before_the_block_loop_ignore_recovery) {
    struct failure {
        bytes gif;
        const char* err;
    };
    bytes no_table;
    put_header(no_table);
    // 0x81 sets the table flag and size bits of 1, which declares 2 << 1 = 4 colours, or 12 bytes;
    // only five follow.
    put_screen(no_table, 1, 1, 0x81);
    no_table.insert(no_table.end(), {1, 2, 3, 4, 5});
    const failure cases[] = {
        {{'G', 'I', 'F', '8', '9'}, "error reading magic number\n"},
        {{}, "error reading magic number\n"},
        {{'g', 'i', 'f', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0}, "not a GIF file\n"},
        {{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1}, "failed to read screen descriptor\n"},
        {no_table, "bad colormap\nerror reading global colormap\n"},
    };
    for (int recover : {0, 1}) {
        for (const failure& f : cases) {
            reset_options();
            // Has to come after reset_options, which would otherwise undo the setting under test.
            options.recover_corrupt = recover;
            decode_result r = decode_gif(ctx, store, f.gif);
            EXPECT_EQ(r.count, -1) << f.err;
            EXPECT_EQ(r.err, f.err);
        }
    }
}

TEST_F(reader_test, unknown_version_is_reported_and_read_anyway) {
    bytes gif;
    put_header(gif, "90z");
    put_screen(gif, 1, 1, 0);
    put_trailer(gif);
    decode_result r = decode_gif(ctx, store, gif);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.err, "bad version number, not '87a' or '89a', trying anyway\n"
                     "end of GIF data stream\n");
}

TEST_F(reader_test, screen_without_a_global_table_uses_the_default_colours) {
    bytes gif;
    put_header(gif);
    // The table flag is clear, yet the size bits still count: 0x01 gives 4 colours. Background
    // index 7 has no table to point into and is expected back as -1, while the aspect byte 49 is
    // kept as it is.
    put_screen(gif, 1, 1, 0x01, 7, 49);
    put_image(gif, 2, 1, {3, 1}, 2);
    put_image(gif, 2, 1, {4, 0}, 3); // index 4 is beyond the declared 4 colours
    put_trailer(gif);
    decode_result r = decode_gif(ctx, store, gif);
    EXPECT_EQ(store.screen.global_colour_count, 4);
    EXPECT_EQ(store.screen.has_global_colour_table, 0);
    EXPECT_EQ(store.screen.background_index, -1);
    EXPECT_EQ(store.screen.pixel_aspect, 49);
    // The abandoned image's terminator is where reading goes on.
    EXPECT_EQ(r.count, -1);
    EXPECT_EQ(r.err, "neither global nor local colormap, using default\n"
                     "reading 2 by 1 GIF image\n"
                     "neither global nor local colormap, using default\n"
                     "reading 2 by 1 GIF image\n"
                     "reference to undefined colormap entry\n"
                     "bogus character 0x00\n"
                     "image reading error, use option -r to recover 1 complete image \n");
}

// Each group of eight repeats the same hues 8 levels darker, starting from 248: index 9 is in
// group 1, so 248 - 8 = 240, and index 241 is in group 30, so 248 - 240 = 8. Group 31 would come
// out at 0, making all its entries black, and has 4 instead.
TEST_F(reader_test, default_colour_table_runs_eight_colours_darker_by_group) {
    rgb_colour table[256];
    fill_default_colour_table(table);
    struct entry {
        int index;
        int r, g, b;
    };
    const entry expected[] = {
        {0, 0, 0, 0},     {1, 248, 248, 248}, {2, 248, 0, 0},   {3, 0, 248, 0},     {4, 0, 0, 248},
        {5, 248, 248, 0}, {6, 248, 0, 248},   {7, 0, 248, 248}, {9, 240, 240, 240}, {241, 8, 8, 8},
        {249, 4, 4, 4},   {255, 0, 4, 4},     {250, 4, 0, 0},   {248, 0, 0, 0},
    };
    for (const entry& e : expected) {
        EXPECT_EQ(table[e.index].red, e.r) << e.index;
        EXPECT_EQ(table[e.index].green, e.g) << e.index;
        EXPECT_EQ(table[e.index].blue, e.b) << e.index;
    }
}

TEST_F(reader_test, global_table_entries_beyond_the_stream_are_zeroed) {
    bytes gif;
    put_header(gif);
    put_screen(gif, 1, 1, 0x80, 1, 0);
    put_colour_table(gif, {{9, 8, 7}, {6, 5, 4}});
    put_trailer(gif);
    // Fills the table with a non-zero pattern first, so the zeros expected past the two declared
    // colours can only come from the reader and not from storage that was already clear.
    memset(store.screen.global_colour_table, 0x55, sizeof store.screen.global_colour_table);
    decode_gif(ctx, store, gif);
    EXPECT_EQ(store.screen.global_colour_table[1].blue, 4);
    EXPECT_EQ(store.screen.global_colour_table[2].red, 0);
    EXPECT_EQ(store.screen.global_colour_table[255].blue, 0);
    EXPECT_EQ(store.screen.background_index, 1);
}

TEST_F(reader_test, image_descriptor_fields_reach_the_record) {
    bytes gif = two_colour_start();
    // A descriptor written out raw: each field is two bytes, low byte first, so 0x0A 0x00 is left
    // 10, and the flags 0x40 set interlacing alone. The image is 32 by 16, all of index 1, hence
    // the usage of 512.
    gif.insert(gif.end(), {0x2C, 0x0A, 0x00, 0x14, 0x00, 0x20, 0x00, 0x10, 0x00, 0x40});
    std::vector<uint8_t> pixels(32 * 16, 1);
    put_image_data(gif, 2, lzw_encode(pixels, 2));
    put_trailer(gif);
    // Counted for the histogram; without it the count only says whether an index appears.
    options.write_histogram = 1;
    decode_result r = decode_gif(ctx, store, gif);
    ASSERT_EQ(r.count, 1);
    image_record* record = store.first->image;
    EXPECT_EQ(record->left, 10);
    EXPECT_EQ(record->top, 20);
    EXPECT_EQ(record->width, 32);
    EXPECT_EQ(record->height, 16);
    EXPECT_EQ(record->interlaced, 1);
    EXPECT_EQ(record->usage[1], 512u);
    EXPECT_EQ(r.err, "reading 32 by 16 interlaced GIF image\nend of GIF data stream\n");
}

TEST_F(reader_test, troubles_in_the_block_loop_go_through_the_summary) {
    struct trouble {
        const char* name;
        int images; // complete images before the trouble
        bytes tail; // what follows them
        const char* line;
    };
    // Each tail breaks off or stops the block loop after the given number of complete images. The
    // short local table declares 4 colours (12 bytes) and supplies four bytes; the plain text
    // block is well formed but stops reading because skipping it is not switched on.
    const trouble cases[] = {
        {"missing trailer", 2, {}, "EOF / read error on image data\n"},
        {"stray byte", 1, {0x00}, "bogus character 0x00\n"},
        {"lone introducer", 1, {0x21}, "EOF / read error on extention function code\n"},
        {"short descriptor", 1, {0x2C, 1, 2, 3}, "couldn't read left/top/width/height\n"},
        {"short local table",
         1,
         {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x81, 1, 2, 3, 4},
         "bad colormap\nerror reading local colormap\n"},
        {"unknown label", 1, {0x21, 0xFA, 1, 9, 0}, "skipping unknown extension 0xfa\n"},
        {"plain text",
         3,
         {0x21, 0x01, 1, 9, 0},
         "Plain Text Extensions are currently not supported\n"
         "if you actually have such files, please wait for an update of lumivert\n"
         "or use option -t to discard all ptes\n"},
        {"no image yet", 0, {0x99}, "bogus character 0x99\n"},
    };
    for (const trouble& t : cases) {
        bytes gif = two_colour_start();
        for (int i = 0; i < t.images; ++i) {
            put_small_image(gif);
        }
        gif.insert(gif.end(), t.tail.begin(), t.tail.end());
        std::string reading;
        for (int i = 0; i < t.images; ++i) {
            reading += "reading 2 by 2 GIF image\n";
        }
        std::string summary;
        // With no complete image there is nothing to offer for recovery, so the error line stands
        // alone.
        if (t.images > 0) {
            summary = "image reading error, use option -r to recover " + std::to_string(t.images) +
                      " complete image" + (t.images > 1 ? "s" : "") + " \n";
        }
        // The previous case left recover_corrupt at 1, which would suppress the summary expected
        // here.
        reset_options();
        decode_result plain = decode_gif(ctx, store, gif);
        EXPECT_EQ(plain.count, -1) << t.name;
        EXPECT_EQ(plain.err, reading + t.line + summary) << t.name;
        // Both decodes of a case share one store and context, so they are closed in between; the
        // element count checked after the second must cover that decode's images alone.
        store_release(store);
        context_end(ctx);

        reset_options();
        options.recover_corrupt = 1;
        decode_result recovered = decode_gif(ctx, store, gif);
        // Recovery gives the number of complete images, which is 0 and not -1 when the trouble
        // comes before the first one.
        EXPECT_EQ(recovered.count, t.images) << t.name;
        EXPECT_EQ(recovered.err, reading + t.line) << t.name;
        EXPECT_EQ(static_cast<int>(stored_elements(store).size()), t.images) << t.name;
        store_release(store);
        context_end(ctx);
    }
}

TEST_F(reader_test, summary_is_printed_once_per_stream) {
    bytes gif = two_colour_start();
    put_small_image(gif);
    put_image_descriptor(gif, 0, 0, 2, 2);
    // With a minimum code size of 2, code 4 clears the table and code 5 ends the data, all in
    // 3-bit codes; the single 1 between them is one pixel of the four declared.
    put_image_data(gif, 2, pack_codes({{4, 3}, {1, 3}, {5, 3}})); // ends after one pixel
    gif.push_back(0x00);                                          // then a stray byte
    decode_result r = decode_gif(ctx, store, gif);
    EXPECT_EQ(r.count, -1);
    // The broken image has already brought out the summary, so the stray byte adds its own line
    // but no second summary.
    EXPECT_EQ(r.err, "reading 2 by 2 GIF image\n"
                     "reading 2 by 2 GIF image\n"
                     "image reading error, use option -r to recover 1 complete image and partial "
                     "data of a broken image\n"
                     "bogus character 0x00\n");
}

TEST_F(reader_test, sub_block_reader_sets_the_terminator_flag) {
    // A sub-block's length is a single byte, so 255 bytes hold the largest one.
    uint8_t buffer[255];
    captured_stream errors;
    bytes data = {0x00};
    gif_input input{stream_of(data), stdout, errors.file, 0, {}, nullptr};
    EXPECT_EQ(read_sub_block(input, buffer), 0);
    EXPECT_EQ(input.terminator_seen, 1);
    fclose(input.stream);

    // A full-length block with nothing after it: the first read fills the buffer to its last byte
    // and clears the flag left at 1 by the terminator, and the second finds no length byte.
    data.assign(1, 255);
    data.resize(256, 0xAB);
    input.stream = stream_of(data);
    EXPECT_EQ(read_sub_block(input, buffer), 255);
    EXPECT_EQ(input.terminator_seen, 0);
    EXPECT_EQ(buffer[254], 0xAB);
    EXPECT_EQ(read_sub_block(input, buffer), -1);
    EXPECT_EQ(input.terminator_seen, 0); // kept when no length byte could be read
    EXPECT_EQ(errors.take(), "error in getting DataBlock size\n");
    fclose(input.stream);

    // The length byte promises five bytes and two follow, so a partial block is an error and not a
    // short count.
    data = {5, 1, 2};
    input.stream = stream_of(data);
    EXPECT_EQ(read_sub_block(input, buffer), -1);
    EXPECT_EQ(errors.take(), "error in reading DataBlock\n");
    fclose(input.stream);
}
