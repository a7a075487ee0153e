// Builds GIF streams for tests, block by block, so that each fixture shows in a few lines what it
// holds: header, screen, colour tables, extensions with chosen sub-block splits, images with LZW
// data from a real encoder or from chosen codes at chosen widths. Truncate with resize().
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using bytes = std::vector<uint8_t>;

// The tests' pseudo-random numbers: a fixed linear congruential step, so that every run builds
// the same fixtures from the same seed (24 bits of it).
inline uint32_t next_random(uint32_t& seed) {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
}

struct rgb {
    uint8_t r, g, b;
};

void put_header(bytes& gif, const char* version = "89a");
void put_screen(bytes& gif, int width, int height, uint8_t packed, uint8_t background = 0,
                uint8_t aspect = 0);
void put_colour_table(bytes& gif, const std::vector<rgb>& entries);
// Sub-blocks of the given sizes, the last size repeating; then the terminator unless told not to.
void put_sub_blocks(bytes& gif, const bytes& data, const std::vector<int>& sizes = {255},
                    bool terminate = true);
void put_extension(bytes& gif, uint8_t label, const bytes& data,
                   const std::vector<int>& sizes = {255});
void put_graphic_control(bytes& gif, uint8_t packed, int delay, uint8_t transparent);
// The NETSCAPE2.0 application extension that sets the loop count.
void put_loop(bytes& gif, int count);
void put_comment(bytes& gif, const std::string& text, const std::vector<int>& sizes = {255});
void put_image_descriptor(bytes& gif, int left, int top, int width, int height, uint8_t packed = 0);
void put_image_data(bytes& gif, uint8_t min_code_size, const bytes& codes,
                    const std::vector<int>& sizes = {255}, bool terminate = true);
void put_trailer(bytes& gif);

struct lzw_options {
    bool leading_clear = true;
    bool end_code = true;
    bool clear_when_full = true;
};

// A GIF LZW encoding of `indices`, as the packed code bytes of the image data.
bytes lzw_encode(const std::vector<uint8_t>& indices, int min_code_size, lzw_options options = {});

// Packs (code, width) pairs, least significant bit first.
bytes pack_codes(const std::vector<std::pair<int, int>>& codes);

// A whole image block: descriptor, optional local table, LZW data of `indices`.
void put_image(bytes& gif, int width, int height, const std::vector<uint8_t>& indices,
               int min_code_size = 8, uint8_t packed = 0, const std::vector<rgb>& local = {},
               int left = 0, int top = 0, const std::vector<int>& sizes = {255});

// Indices of an interlaced image in storage order, from indices in display order.
std::vector<uint8_t> interlace_rows(const std::vector<uint8_t>& display, int width, int height);

std::vector<rgb> gray_ramp(int count);
// A stream with a global table of `table` (its size rounded up to a power of two) and no images.
bytes gif_start(const std::vector<rgb>& table, uint8_t background = 0, uint8_t aspect = 0,
                const char* version = "89a");
// One image of 256-gray noise: it compresses badly, and is slow enough to decode and compress
// that a large one takes a good share of a second.
bytes large_noise(int width, int height);
