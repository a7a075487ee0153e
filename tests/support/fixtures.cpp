/*
 * Builds a fixed list of named GIF streams, from plain palettes to damaged image data. Each block
 * assembles one stream with the gif_builder functions and hands it to add, which appends it under
 * its name. Pixels come from seeded noise and colours from computed tables, so repeated calls give
 * identical bytes.
 */
#include "fixtures.h"

static std::vector<uint8_t> noise(size_t n, int modulus, uint32_t seed) {
    std::vector<uint8_t> pixels(n);
    for (uint8_t& p : pixels) {
        seed = seed * 1103515245u + 12345u;
        // The high half of the state is used because the low bits of such a generator repeat after
        // short periods.
        p = static_cast<uint8_t>((seed >> 16) % static_cast<uint32_t>(modulus));
    }
    return pixels;
}

static std::vector<rgb> rainbow(int n) {
    std::vector<rgb> table;
    for (int i = 0; i < n; ++i) {
        // Red and green wrap at 256 (i = 7 gives red 259 - 256 = 3), but blue differs for each i
        // below 256, so entries stay distinct.
        table.push_back({static_cast<uint8_t>(i * 37), static_cast<uint8_t>(i * 11),
                         static_cast<uint8_t>(255 - i)});
    }
    return table;
}

std::vector<named_fixture> fixture_gifs() {
    std::vector<named_fixture> fixtures;
    auto add = [&](const std::string& name, const bytes& gif) { fixtures.push_back({name, gif}); };

    for (int bits = 1; bits <= 8; ++bits) {
        int colours = 1 << bits;
        bytes gif = gif_start(rainbow(colours), 1, 64);
        // GIF's smallest LZW code size is 2, even for two colours.
        put_image(gif, 13, 7, noise(91, colours, static_cast<uint32_t>(bits)), bits < 2 ? 2 : bits,
                  0, {}, 1, 2);
        put_trailer(gif);
        add("palette-" + std::to_string(bits), gif);
    }
    {
        bytes gif = gif_start(gray_ramp(16), 3);
        put_graphic_control(gif, 0x01, 0, 5);
        put_image(gif, 16, 16, noise(256, 16, 7), 4);
        put_trailer(gif);
        add("gray-transparent", gif);
    }
    {
        bytes gif = gif_start(rainbow(4), 0, 49, "87a");
        put_comment(gif, "first\r\nline\rtwo\x81", {3, 1});
        // 0x0D is disposal 3 in bits 2 to 4 plus the transparency flag; a delay of 300 needs both
        // bytes.
        put_graphic_control(gif, 0x0D, 300, 2);
        put_extension(gif, 0xFF,
                      bytes{'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 1, 0, 0},
                      {11, 3});
        put_image(gif, 9, 9, interlace_rows(noise(81, 4, 3), 9, 9), 2, 0x40);
        put_comment(gif, std::string(600, 'c'));
        // 0x82 announces a local table of 2 << 2 = 8 entries, matching rainbow(8).
        put_image(gif, 5, 3, noise(15, 8, 4), 3, 0x82, rainbow(8), 4, 4);
        put_extension(gif, 0xFF, bytes{'x', 'y'});
        put_trailer(gif);
        add("animation", gif);
    }
    {
        bytes gif;
        put_header(gif);
        // The top bit is clear, so no global table follows and the image has no colours of its
        // own.
        put_screen(gif, 4, 4, 0x02);
        put_image(gif, 4, 4, noise(16, 8, 5), 3);
        put_trailer(gif);
        add("default-colours", gif);
    }
    {
        bytes gif = gif_start(rainbow(256));
        put_image(gif, 40, 30, noise(1200, 256, 9), 8, 0, {}, 0, 0, {1});
        put_trailer(gif);
        add("one-byte-sub-blocks", gif);
    }
    {
        bytes gif = gif_start(rainbow(16));
        put_extension(gif, 0x01, bytes(13, 'p'));
        put_image(gif, 3, 3, noise(9, 16, 2), 4);
        put_extension(gif, 0xFA, bytes{1, 2, 3});
        put_trailer(gif);
        add("plain-text-and-unknown", gif);
    }
    {
        bytes gif = gif_start(rainbow(16));
        put_image(gif, 6, 6, noise(36, 16, 1), 4);
        put_image_descriptor(gif, 0, 0, 6, 6, 0x40);
        put_image_data(gif, 4, lzw_encode(noise(10, 16, 2), 4));
        put_image_descriptor(gif, 0, 0, 6, 6);
        // After 1, 2 and 3 the next free entry is 20, so a decoder reads 20 as that new entry, 3
        // 3, and gets 6 of the 36 pixels.
        put_image_data(gif, 4, lzw_encode({1, 2, 3, 20, 4}, 4));
        put_trailer(gif);
        add("broken-images", gif);
    }
    {
        bytes gif = gif_start(rainbow(4));
        put_image_descriptor(gif, 0, 0, 2000, 1500);
        put_image_data(gif, 2, lzw_encode({1, 2, 3}, 2));
        put_image_descriptor(gif, 0, 0, 0, 9);
        put_image_data(gif, 2, lzw_encode({}, 2));
        put_trailer(gif);
        add("large-and-empty", gif);
    }
    {
        bytes gif = gif_start(rainbow(4));
        put_image_descriptor(gif, 0, 0, 4, 4);
        // The first 7 comes while the next free entry is 6, so it names an entry not yet defined.
        put_image_data(gif, 2, pack_codes({{4, 3}, {0, 3}, {7, 3}, {7, 3}, {7, 4}, {5, 4}}));
        put_image_descriptor(gif, 0, 0, 4, 4);
        // A minimum size of 12 would call for 13-bit codes, above GIF's limit of 12.
        put_image_data(gif, 12, bytes{1, 2, 3});
        put_trailer(gif);
        add("lzw-faults", gif);
    }
    return fixtures;
}
