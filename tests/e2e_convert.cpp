/*
 * Builds GIF streams byte by byte, converts them and checks what the resulting PNG holds, chunk by
 * chunk and pixel by pixel. Most tests make a stream with one_image or the put_ helpers, pass it
 * to convert and look into the returned converted through chunk and has. Tests that need several
 * output files or the exact folder contents call convert_in on their own temp_dir instead.
 * Expected chunk data is written out as bytes, so the tests pin the mapping from GIF fields to PNG
 * chunks, including the cases where no chunk may appear.
 */
#include <cstring>
#include <filesystem>
#include <zlib.h>

#include "e2e.h"

namespace {

// One conversion as seen from outside: what the program said, the raw chunks, the decoded pixels
// and the verdict of pngcheck. It is held in memory, so it can be used after the folder of the run
// is out of scope.
struct converted {
    run_result run;
    std::vector<png_chunk> chunks;
    png_decoded image;
    bool valid;
};

// Reads back one output file, by default that of the first image. A GIF with more images leaves
// further files such as pic.p01, which the caller has to ask for by name.
converted convert(const bytes& gif, std::vector<std::string> args = {"-p"},
                  const std::string& output = "pic.png") {
    temp_dir dir;
    converted c;
    c.run = convert_in(dir, gif, args);
    c.chunks = list_chunks(read_file(dir / output));
    c.image = decode_png(dir / output);
    c.valid = pngcheck_accepts(dir / output);
    return c;
}

// The code size is fixed at 8, which fits any index from 0 to 255, so the same helper serves
// tables of every size. The table becomes the global one and the image gets none of its own.
bytes one_image(const std::vector<rgb>& table, int width, int height,
                const std::vector<uint8_t>& pixels, uint8_t background = 0, uint8_t aspect = 0,
                int left = 0, int top = 0) {
    bytes gif = gif_start(table, background, aspect);
    put_image(gif, width, height, pixels, 8, 0, {}, left, top);
    put_trailer(gif);
    return gif;
}

// Entry i is (3i + 1, i, 200), so entry 5 is (16, 5, 200). Red wraps from entry 85 on, but green
// differs in each of up to 256 entries, so no colour occurs twice. None is gray either: at i = 200
// green equals blue, but red is 89. Tests rely on this to get a palette image.
std::vector<rgb> colours(int n) {
    std::vector<rgb> table;
    for (int i = 0; i < n; ++i) {
        table.push_back({static_cast<uint8_t>(i * 3 + 1), static_cast<uint8_t>(i), 200});
    }
    return table;
}

// A missing chunk comes back as an empty one, so a comparison of its data fails instead of
// following a null pointer. The reference can point into c: with a temporary, as in
// chunk(convert(gif), "gIFg"), it is valid to the end of that expression and must not be kept.
const png_chunk& chunk(const converted& c, const std::string& type) {
    static const png_chunk missing{"none", {}};
    const png_chunk* found = find_chunk(c.chunks, type);
    return found != nullptr ? *found : missing;
}

// Needed beside chunk because a chunk that is absent and one without data look the same there.
bool has(const converted& c, const std::string& type) {
    return find_chunk(c.chunks, type) != nullptr;
}

using types = std::vector<std::string>;

} // namespace

TEST(convert, palette_image_round_trips) {
    std::vector<uint8_t> pixels = {0, 1, 2, 3, 4, 5};
    converted c = convert(one_image(colours(8), 3, 2, pixels));
    EXPECT_EQ(c.run.status, 0);
    EXPECT_TRUE(c.valid);
    // The eight-entry table is cut to the six used colours, 18 bytes of PLTE. Six colours need
    // three bits, and the next depth PNG offers is 4.
    EXPECT_EQ(chunk_types(c.chunks), (types{"IHDR", "PLTE", "tEXt", "IDAT", "IEND"}));
    const bytes& ihdr = chunk(c, "IHDR").data;
    EXPECT_EQ(big_endian_32(&ihdr[0]), 3u);
    EXPECT_EQ(big_endian_32(&ihdr[4]), 2u);
    EXPECT_EQ(ihdr[8], 4);  // bit depth
    EXPECT_EQ(ihdr[9], 3);  // palette
    EXPECT_EQ(ihdr[12], 0); // not interlaced
    EXPECT_EQ(chunk(c, "PLTE").data.size(), 18u);
    EXPECT_EQ(chunk(c, "PLTE").data[15], 16); // entry 5 red
    EXPECT_EQ(c.image.samples, pixels);
    // Keyword, a zero byte, then the text without a terminator, as tEXt lays it out.
    EXPECT_EQ(chunk(c, "tEXt").data,
              (bytes{'S', 'o', 'f', 't', 'w', 'a', 'r', 'e', 0,   'l', 'u', 'm', 'i', 'v',
                     'e', 'r', 't', ' ', '0', '.', '6', ' ', '(', 'b', 'e', 't', 'a', ')'}));
}

TEST(convert, gray_image_is_written_at_its_gray_depth) {
    // The four grays are multiples of 0x55, the exact levels of 2-bit gray (255 / 3 = 85), so each
    // index equals its level and no palette is needed.
    std::vector<rgb> table = {{0, 0, 0}, {0x55, 0x55, 0x55}, {0xAA, 0xAA, 0xAA}, {255, 255, 255}};
    converted c = convert(one_image(table, 4, 1, {3, 2, 1, 0}));
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(c.image.colour_type, 0);
    EXPECT_EQ(c.image.bit_depth, 2);
    EXPECT_EQ(c.image.samples, (std::vector<uint8_t>{3, 2, 1, 0}));
    EXPECT_FALSE(has(c, "PLTE"));
    EXPECT_NE(c.run.err.find("image is grayscale\n4 colors used, highest color 3, gray, "
                             "bitdepth 2\n"),
              std::string::npos);
}

TEST(convert, pixel_aspect_becomes_phys) {
    // Pairs of aspect byte and expected y, with y = 0 for no chunk. GIF defines the ratio as
    // (aspect + 15) / 64: byte 64 gives 79 to 64, and byte 255 gives 270, more than one byte
    // holds. Byte 49 gives 64 / 64, square pixels, and byte 0 means no information, so neither
    // writes pHYs.
    const std::pair<int, int> cases[] = {{0, 0}, {49, 0}, {1, 16}, {64, 79}, {255, 270}};
    for (auto [aspect, y] : cases) {
        converted c = convert(one_image(colours(2), 1, 1, {1}, 0, static_cast<uint8_t>(aspect)));
        if (y == 0) {
            EXPECT_FALSE(has(c, "pHYs")) << aspect;
            continue;
        }
        const bytes& phys = chunk(c, "pHYs").data;
        ASSERT_EQ(phys.size(), 9u) << aspect;
        EXPECT_EQ(big_endian_32(&phys[0]), 64u);
        EXPECT_EQ(big_endian_32(&phys[4]), static_cast<uint32_t>(y));
        // Unit 0 says that the two numbers are a ratio and no physical size.
        EXPECT_EQ(phys[8], 0);
        EXPECT_TRUE(c.valid);
    }
}

TEST(convert, position_becomes_offs_only_when_both_are_positive) {
    const std::pair<int, int> cases[] = {{0, 0}, {10, 0}, {0, 20}, {10, 20}};
    for (auto [left, top] : cases) {
        converted c = convert(one_image(colours(2), 1, 1, {1}, 0, 0, left, top));
        if (left == 0 || top == 0) {
            EXPECT_FALSE(has(c, "oFFs"));
            continue;
        }
        const bytes& offs = chunk(c, "oFFs").data;
        // Two four-byte numbers, left and then top, and a last byte 0 for the unit pixel.
        EXPECT_EQ(offs, (bytes{0, 0, 0, 10, 0, 0, 0, 20, 0}));
    }
}

TEST(convert, background_from_the_screen) {
    std::vector<rgb> table = colours(256);
    // The same colour at 100 and 150, with blue 3 where the other entries have 200, so the search
    // for it has exactly these two hits.
    table[100] = {1, 2, 3};
    table[150] = {1, 2, 3};
    std::vector<uint8_t> pixels;
    for (int i = 0; i <= 20; ++i) {
        pixels.push_back(static_cast<uint8_t>(i));
    }
    // Found above the used indices: the palette grows to reach it, histogram too.
    converted c = convert(one_image(table, 21, 1, pixels, 100), {"-p", "-h"});
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(chunk(c, "bKGD").data, bytes{100});
    // The pixels use indices 0 to 20, but the background needs entry 100: 101 entries make 303
    // bytes of palette and, at two bytes each, 202 bytes of histogram.
    EXPECT_EQ(chunk(c, "PLTE").data.size(), 303u);
    ASSERT_EQ(chunk(c, "hIST").data.size(), 202u);
    EXPECT_EQ(chunk(c, "hIST").data[41], 1); // index 20: one pixel
    EXPECT_EQ(chunk(c, "hIST").data[43], 0); // index 21: none
    EXPECT_EQ(chunk_types(c.chunks),
              (types{"IHDR", "PLTE", "bKGD", "hIST", "tEXt", "IDAT", "IEND"}));
    // The screen's colour at two indices: the lower one; index 0 and no global table: none.
    table[5] = {1, 2, 3};
    EXPECT_EQ(chunk(convert(one_image(table, 21, 1, pixels, 150)), "bKGD").data, bytes{5});
    EXPECT_FALSE(has(convert(one_image(table, 21, 1, pixels, 0)), "bKGD"));
    bytes no_table;
    put_header(no_table);
    // The flags 0x07 lack the bit 0x80 that announces a global table, so background index 3 has no
    // colour to refer to.
    put_screen(no_table, 1, 1, 0x07, 3, 0);
    put_image(no_table, 1, 1, {3}, 8);
    put_trailer(no_table);
    EXPECT_FALSE(has(convert(no_table), "bKGD"));
}

TEST(convert, background_colour_missing_or_beyond_the_depth_gives_no_bkgd) {
    std::vector<rgb> table = colours(16);
    table[9] = {7, 7, 0};
    // The screen colour 9 exists only at index 9, beyond what a 1-bit palette addresses.
    bytes gif = gif_start(table, 9);
    // The image brings its own table of two colours (flag 0x80), while the background index refers
    // to the global one. The palette must stay at two entries, 6 bytes, and not grow to ten for
    // the sake of the background.
    put_image(gif, 2, 1, {0, 1}, 2, 0x80, colours(2));
    put_trailer(gif);
    converted c = convert(gif);
    EXPECT_TRUE(c.valid);
    EXPECT_FALSE(has(c, "bKGD"));
    EXPECT_EQ(chunk(c, "PLTE").data.size(), 6u);
    EXPECT_NE(c.run.err.find("palette, bitdepth 1\n"), std::string::npos);
}

TEST(convert, gray_background) {
    std::vector<rgb> table = {{0, 0, 0}, {255, 255, 255}, {9, 9, 9}, {5, 6, 7}};
    // Gray at an unused index: that entry was blackened, so the level is 0.
    EXPECT_EQ(chunk(convert(one_image(table, 2, 1, {0, 1}, 2)), "bKGD").data, (bytes{0, 0}));
    // Index 1 is white and in use, the higher level of 1-bit gray. Index 3 below is (5, 6, 7), no
    // gray at all, so a gray image cannot state it and gets no bKGD.
    EXPECT_EQ(chunk(convert(one_image(table, 2, 1, {0, 1}, 1)), "bKGD").data, (bytes{0, 1}));
    EXPECT_FALSE(has(convert(one_image(table, 2, 1, {0, 1}, 3)), "bKGD"));
}

TEST(convert, transparency) {
    auto transparent_gif = [](const std::vector<rgb>& table, const std::vector<uint8_t>& pixels,
                              uint8_t index) {
        bytes gif = gif_start(table);
        // Flag 0x01 marks the index as valid; without it a GIF reader ignores the transparent
        // index.
        put_graphic_control(gif, 0x01, 0, index);
        put_image(gif, static_cast<int>(pixels.size()), 1, pixels, 8);
        put_trailer(gif);
        return gif;
    };
    converted zero = convert(transparent_gif(colours(8), {0, 1, 2}, 0));
    EXPECT_EQ(chunk(zero, "tRNS").data, bytes{0x00});
    converted five = convert(transparent_gif(colours(8), {5, 1, 2}, 5));
    // A palette tRNS lists one alpha per entry from 0 on and may stop after the last one that
    // matters: five opaque entries, then index 5. For index 0 a single byte is enough.
    EXPECT_EQ(chunk(five, "tRNS").data, (bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
    EXPECT_TRUE(five.valid);
    converted gray = convert(transparent_gif({{0, 0, 0}, {255, 255, 255}}, {0, 1}, 1));
    EXPECT_EQ(gray.image.colour_type, 0);
    // A gray image has no entries to list, so its tRNS is the transparent level itself in two
    // bytes.
    EXPECT_EQ(chunk(gray, "tRNS").data, (bytes{0, 1}));
    // Index 6 occurs in no pixel, so nothing would be transparent and the chunk is left out.
    converted unused = convert(transparent_gif(colours(8), {1, 2}, 6));
    EXPECT_FALSE(has(unused, "tRNS"));
}

TEST(convert, histogram_counts_and_scaling) {
    // Twice 65535, 65535 and 1: the largest maps to 65535 and a used index never to 0.
    std::vector<uint8_t> pixels(131070, 0);
    pixels.insert(pixels.end(), 65535, 1);
    pixels.push_back(2);
    pixels.push_back(3); // makes the count 196608 = 4 x 49152
    pixels.push_back(3);
    converted c = convert(one_image(colours(4), 4, 49152, pixels), {"-p", "-h"});
    EXPECT_TRUE(c.valid);
    // The counts are 131070, 65535, 1 and 2. Scaling the largest to 65535 halves them: 65535
    // becomes 32767 (0x7FFF), 2 becomes 1, and 1 would become 0 but is kept at 1, as 0 means
    // unused.
    EXPECT_EQ(chunk(c, "hIST").data, (bytes{0xFF, 0xFF, 0x7F, 0xFF, 0x00, 0x01, 0x00, 0x01}));
    // Counts that fit are stored unscaled, and the unused index 2 keeps its 0.
    converted small = convert(one_image(colours(4), 4, 1, {0, 0, 1, 3}), {"-p", "-h"});
    EXPECT_EQ(chunk(small, "hIST").data, (bytes{0, 2, 0, 1, 0, 0, 0, 1}));
    std::vector<rgb> grays = {{0, 0, 0}, {255, 255, 255}};
    // hIST goes with a palette, and these two grays are written without one.
    EXPECT_FALSE(has(convert(one_image(grays, 2, 1, {0, 1}), {"-p", "-h"}), "hIST"));
}

TEST(convert, comments_become_text_or_compressed_text) {
    for (size_t length : {size_t{0}, size_t{1}, size_t{499}, size_t{500}, size_t{5000}}) {
        std::string text;
        for (size_t i = 0; i < length; ++i) {
            text.push_back(static_cast<char>('a' + i % 26));
        }
        bytes gif = gif_start(colours(2));
        put_comment(gif, text);
        put_image(gif, 1, 1, {1}, 2);
        put_trailer(gif);
        // Without -s the Software text would come first, and chunk would return that tEXt instead
        // of the comment.
        converted c = convert(gif, {"-p", "-s"});
        EXPECT_TRUE(c.valid) << length;
        // The lengths 499 and 500 sit on either side of the switch to compressed text.
        const png_chunk& comment = chunk(c, length < 500 ? "tEXt" : "zTXt");
        EXPECT_EQ(comment_text(comment), text) << length;
        if (length == 0) {
            // The keyword "Comment" and its zero byte, with no text after them.
            EXPECT_EQ(comment.data.size(), 8u);
        }
    }
}

// Past a mebibyte a comment is kept in a temporary file while the stream is read, and deflated
// from there: the chunk is still the one compress() makes of the text in memory.
TEST(convert, a_comment_of_megabytes_is_compressed_as_one_in_memory_is) {
    std::string text;
    std::string converted_text;
    // The seed is fixed, so each run of the test uses the same text.
    uint32_t seed = 8;
    while (text.size() < 3u << 20) {
        for (int i = 0; i < 90; ++i) {
            char c = static_cast<char>('a' + next_random(seed) % 26);
            text.push_back(c);
            converted_text.push_back(c);
        }
        // Line ends are CR LF in the GIF and must be LF alone in the PNG, so the expected text is
        // built alongside.
        text += "\r\n";
        converted_text += "\n";
    }
    for (bool apng : {false, true}) {
        bytes gif = gif_start(colours(2));
        put_comment(gif, text);
        put_image(gif, 1, 1, {1}, 2);
        put_trailer(gif);
        temp_dir dir;
        write_file(dir / "pic.gif", gif);
        child_setup setup;
        setup.apng = apng;
        run_result r = run_lumivert({"-p", "-s", "pic.gif"}, dir.path, {}, setup);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<png_chunk> chunks =
            list_chunks(read_file(dir / (apng ? "pic.apng" : "pic.png")));
        const png_chunk* comment = find_chunk(chunks, "zTXt");
        ASSERT_NE(comment, nullptr);
        uLongf length = compressBound(static_cast<uLong>(converted_text.size()));
        // The layout of zTXt: keyword with its zero byte (the 8 bytes memcpy takes from
        // "Comment"), one byte for the method, left at 0 for deflate, then the zlib stream at
        // offset 9. compress takes the room available in length and returns the size used there,
        // hence the resize afterwards.
        bytes expected(8 + 1 + length);
        memcpy(expected.data(), "Comment", 8);
        ASSERT_EQ(compress(expected.data() + 9, &length,
                           reinterpret_cast<const Bytef*>(converted_text.data()),
                           static_cast<uLong>(converted_text.size())),
                  Z_OK);
        expected.resize(9 + length);
        EXPECT_TRUE(comment->data == expected) << apng;
    }
}

TEST(convert, graphic_control_becomes_gifg) {
    bytes gif = gif_start(colours(2));
    put_graphic_control(gif, 0x0C, 300, 0);
    put_image(gif, 1, 1, {1}, 2);
    put_trailer(gif);
    converted c = convert(gif);
    EXPECT_TRUE(c.valid);
    // Flags 0x0C hold disposal method 3 in bits 2 to 4 and a clear user input bit. The delay 300
    // is 0x012C, low byte first in the GIF and high byte first in the PNG.
    EXPECT_EQ(chunk(c, "gIFg").data, (bytes{0x03, 0x00, 0x01, 0x2C}));
    // A short block: the missing bytes count as 0.
    bytes short_gif = gif_start(colours(2));
    // A block of one byte, the flags 0x0A: disposal method 2 and user input 1. The delay is not
    // there.
    short_gif.insert(short_gif.end(), {0x21, 0xF9, 0x01, 0x0A, 0x00});
    put_image(short_gif, 1, 1, {1}, 2);
    put_trailer(short_gif);
    EXPECT_EQ(chunk(convert(short_gif), "gIFg").data, (bytes{0x02, 0x01, 0x00, 0x00}));
}

TEST(convert, application_extension_becomes_gifx_when_long_enough) {
    bytes gif = gif_start(colours(2));
    bytes netscape = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 1, 0, 0};
    // The 14 bytes travel as blocks of 11 and 3; gIFx holds them joined, without the block
    // lengths. The second extension has 5 bytes, fewer than the 11 of identifier and code, and
    // gives no chunk.
    put_extension(gif, 0xFF, netscape, {11, 3});
    put_extension(gif, 0xFF, {'s', 'h', 'o', 'r', 't'});
    put_image(gif, 1, 1, {1}, 2);
    put_trailer(gif);
    converted c = convert(gif);
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(chunk_types(c.chunks), (types{"IHDR", "PLTE", "tEXt", "gIFx", "IDAT", "IEND"}));
    EXPECT_EQ(chunk(c, "gIFx").data, netscape);
}

TEST(convert, extensions_follow_their_images_in_stream_order) {
    bytes gif = gif_start(colours(2));
    put_comment(gif, "one");
    put_graphic_control(gif, 0x04, 0, 0);
    put_image(gif, 1, 1, {1}, 2);
    put_comment(gif, "two");
    put_image(gif, 1, 1, {0}, 2);
    put_comment(gif, "three");
    put_trailer(gif);
    temp_dir dir;
    run_result r = convert_in(dir, gif, {"-p"});
    EXPECT_EQ(r.status, 0);
    std::vector<png_chunk> first = list_chunks(read_file(dir / "pic.png"));
    std::vector<png_chunk> second = list_chunks(read_file(dir / "pic.p01"));
    // The first tEXt in each file is the Software text, so the comments start at position 3. What
    // precedes an image goes before its IDAT; "three" follows the last image and lands behind that
    // image's IDAT.
    EXPECT_EQ(chunk_types(first), (types{"IHDR", "PLTE", "tEXt", "tEXt", "gIFg", "IDAT", "IEND"}));
    EXPECT_EQ(comment_text(first[3]), "one");
    EXPECT_EQ(chunk_types(second), (types{"IHDR", "PLTE", "tEXt", "tEXt", "IDAT", "tEXt", "IEND"}));
    EXPECT_EQ(comment_text(second[3]), "two");
    EXPECT_EQ(comment_text(second[5]), "three");
    EXPECT_TRUE(pngcheck_accepts(dir / "pic.png"));
    EXPECT_TRUE(pngcheck_accepts(dir / "pic.p01"));
}

TEST(convert, software_text_and_progress_can_be_turned_off) {
    temp_dir dir;
    run_result r = convert_in(dir, one_image(colours(4), 1, 3, {1, 2, 3}), {"-s"});
    // Three rows, each announced by the share already done: 0, 100 / 3 and 200 / 3, rounded down,
    // each ending in a carriage return.
    EXPECT_EQ(r.out, "pic.gif:\nnumber of images 1\n 0%\r33%\r66%\r");
    EXPECT_FALSE(find_chunk(list_chunks(read_file(dir / "pic.png")), "tEXt"));
    r = convert_in(dir, one_image(colours(4), 1, 3, {1, 2, 3}), {"-p"});
    EXPECT_EQ(r.out, "pic.gif:\nnumber of images 1\n");
}

TEST(convert, adam7_output_shows_seven_passes_and_keeps_the_pixels) {
    std::vector<uint8_t> pixels;
    for (int i = 0; i < 9 * 10; ++i) {
        // Steps of 5 modulo 16 run through all sixteen values, and neighbours in a row always
        // differ, so a pixel put in the wrong column shows.
        pixels.push_back(static_cast<uint8_t>((i * 5) % 16));
    }
    temp_dir dir;
    run_result r = convert_in(dir, one_image(colours(16), 9, 10, pixels), {"-i"});
    EXPECT_EQ(r.out, "pic.gif:\nnumber of images 1\n" + progress(10, 7));
    png_decoded image = decode_png(dir / "pic.png");
    EXPECT_EQ(image.interlace, 1);
    EXPECT_EQ(image.samples, pixels);
    EXPECT_TRUE(pngcheck_accepts(dir / "pic.png"));
}

TEST(convert, interlaced_gif_reaches_the_png_in_display_order) {
    std::vector<uint8_t> display;
    for (int i = 0; i < 3 * 11; ++i) {
        display.push_back(static_cast<uint8_t>(i % 4));
    }
    for (const char* option : {"-p", "-pi"}) {
        bytes gif = gif_start(colours(4));
        // Eleven rows give each of the four GIF passes something to do: rows 0 and 8, then 4, then
        // 2, 6 and 10, then the odd ones. Flag 0x40 announces that order.
        put_image(gif, 3, 11, interlace_rows(display, 3, 11), 2, 0x40);
        put_trailer(gif);
        converted c = convert(gif, {option});
        EXPECT_EQ(c.image.samples, display) << option;
        // The interlacing of the PNG follows the option i alone, not that of the GIF.
        EXPECT_EQ(c.image.interlace, std::string(option) == "-pi" ? 1 : 0);
    }
}

TEST(convert, gray_adam7_converts_each_pixel_once) {
    // Index 17 makes the palette 8 bits deep, so the 4-bit gray wins.
    std::vector<rgb> table = gray_ramp(18);
    // The used grays 0x11, 0x22 and 0xFF are multiples of 0x11, so they fit 4-bit levels 1, 2 and
    // 15.
    table[1] = {0x11, 0x11, 0x11};
    table[2] = {0x22, 0x22, 0x22};
    table[17] = {0xFF, 0xFF, 0xFF};
    const uint8_t used[4] = {0, 1, 2, 17};
    std::vector<uint8_t> pixels;
    for (int i = 0; i < 16 * 9; ++i) {
        pixels.push_back(used[i % 4]);
    }
    converted plain = convert(one_image(table, 16, 9, pixels), {"-p"});
    converted adam7 = convert(one_image(table, 16, 9, pixels), {"-pi"});
    EXPECT_EQ(plain.image.bit_depth, 4);
    EXPECT_EQ(plain.image.samples[3], 15);
    // Index 17 becomes level 15. If a later pass converted the row again, 15 would be taken for an
    // index and give another value than in the plain run.
    EXPECT_EQ(adam7.image.samples, plain.image.samples);
}

TEST(convert, salvaged_pixels_use_index_zero) {
    bytes gif = gif_start(colours(8));
    put_image_descriptor(gif, 0, 0, 3, 2);
    // The image has six pixels but its data holds two. With -r the run counts as a success and the
    // other four are filled with index 0.
    put_image_data(gif, 3, lzw_encode({5, 6}, 3));
    put_trailer(gif);
    converted c = convert(gif, {"-pr"});
    EXPECT_EQ(c.run.status, 0);
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(c.image.samples, (std::vector<uint8_t>{5, 6, 0, 0, 0, 0}));
}

// An image without pixels is the GIF's damage: libpng refuses its header, and the next image is
// still written.
TEST(convert, empty_image_is_refused_by_libpng) {
    struct empty_case {
        int width, height;
        std::string refusal; // libpng's warnings
    };
    const std::string no_width = "libpng warning: Image width is zero in IHDR\n";
    const std::string no_height = "libpng warning: Image height is zero in IHDR\n";
    const empty_case cases[] = {
        {0, 3, no_width},
        {3, 0, no_height},
        {0, 0, no_width + no_height},
    };
    for (const empty_case& c : cases) {
        bytes gif = gif_start(colours(2));
        put_image(gif, c.width, c.height, {}, 2);
        put_image(gif, 1, 1, {1}, 2);
        put_trailer(gif);
        temp_dir dir;
        // The letter d is given to show that a source with a failed image keeps its name.
        run_result r = convert_in(dir, gif, {"-dp"});
        std::string what = std::to_string(c.width) + "x" + std::to_string(c.height);
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.out, "pic.gif:\nnumber of images 2\n") << what;
        // Both images are read before either is written, so the two "reading" lines come before
        // the complaints of libpng.
        EXPECT_EQ(r.err,
                  banner() + "reading " + std::to_string(c.width) + " by " +
                      std::to_string(c.height) +
                      " GIF image\nran off the end of my bits\n"
                      "reading 1 by 1 GIF image\n"
                      "end of GIF data stream\n"
                      "image is grayscale\n0 colors used, highest color 0, gray, bitdepth 1\n" +
                      c.refusal +
                      "libpng error: Invalid IHDR data\n"
                      "setjmp returns error condition\n"
                      "1 colors used, highest color 1, palette, bitdepth 1\n")
            << what;
        EXPECT_TRUE(pngcheck_accepts(dir / "pic.p01")) << what;
        // The second image keeps its number: it is pic.p01 although no pic.png was left.
        EXPECT_EQ(list_directory(dir.path), (std::vector<std::string>{"pic.gif", "pic.p01"}))
            << what;
    }
}
