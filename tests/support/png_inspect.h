// Reads back what lumivert wrote: the raw chunks in file order (with their CRCs checked), and the
// decoded image through libpng's read API, one sample per byte, unscaled.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

bytes read_file(const std::string& path);
void write_file(const std::string& path, const bytes& data);

struct png_chunk {
    std::string type;
    bytes data;
};

// Empty when the signature, a length or a CRC is wrong.
std::vector<png_chunk> list_chunks(const bytes& file);
std::vector<std::string> chunk_types(const std::vector<png_chunk>& chunks);
const png_chunk* find_chunk(const std::vector<png_chunk>& chunks, const std::string& type);

struct png_decoded {
    bool ok = false;
    uint32_t width = 0;
    uint32_t height = 0;
    int bit_depth = 0;
    int colour_type = 0;
    int interlace = 0;
    std::vector<uint8_t>
        samples; // width x height pixels of one byte (four for RGBA), display order
};

png_decoded decode_png(const std::string& path);

uint32_t big_endian_32(const uint8_t* p);
// The text of a tEXt or zTXt chunk after its keyword, decompressed for zTXt.
std::string comment_text(const png_chunk& chunk);

// The image data of a PNG file: its IDAT chunks joined and inflated; empty when the zlib stream
// is broken or its checksum wrong.
bytes image_data_content(const bytes& file);

// The same image, written again through libpng's own row path (packing and Adam7 interlacing by
// libpng, its default filters and compression): the reference for the writer's image data.
bytes libpng_row_path_file(const png_decoded& image);
