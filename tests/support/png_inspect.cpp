#include "png_inspect.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <png.h>
#include <zlib.h>

bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

uint32_t big_endian_32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::vector<png_chunk> list_chunks(const bytes& file) {
    static const uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    std::vector<png_chunk> chunks;
    if (file.size() < 8 || memcmp(file.data(), signature, 8) != 0) {
        return {};
    }
    size_t at = 8;
    while (at + 12 <= file.size()) {
        uint32_t length = big_endian_32(&file[at]);
        if (at + 12 + length > file.size()) {
            return {};
        }
        uint32_t crc = static_cast<uint32_t>(crc32(0, &file[at + 4], length + 4));
        if (crc != big_endian_32(&file[at + 8 + length])) {
            return {};
        }
        png_chunk chunk;
        chunk.type.assign(reinterpret_cast<const char*>(&file[at + 4]), 4);
        chunk.data.assign(file.begin() + static_cast<long>(at + 8),
                          file.begin() + static_cast<long>(at + 8 + length));
        chunks.push_back(chunk);
        at += 12 + length;
    }
    if (at != file.size()) {
        return {};
    }
    return chunks;
}

std::vector<std::string> chunk_types(const std::vector<png_chunk>& chunks) {
    std::vector<std::string> types;
    for (const png_chunk& chunk : chunks) {
        types.push_back(chunk.type);
    }
    return types;
}

const png_chunk* find_chunk(const std::vector<png_chunk>& chunks, const std::string& type) {
    for (const png_chunk& chunk : chunks) {
        if (chunk.type == type) {
            return &chunk;
        }
    }
    return nullptr;
}

std::string comment_text(const png_chunk& chunk) {
    size_t keyword_end = 0;
    while (keyword_end < chunk.data.size() && chunk.data[keyword_end] != 0) {
        ++keyword_end;
    }
    if (chunk.type == "tEXt") {
        return std::string(chunk.data.begin() + static_cast<long>(keyword_end + 1),
                           chunk.data.end());
    }
    const uint8_t* compressed = chunk.data.data() + keyword_end + 2;
    size_t compressed_length = chunk.data.size() - keyword_end - 2;
    std::string text(1 << 20, '\0');
    uLongf length = text.size();
    if (uncompress(reinterpret_cast<Bytef*>(&text[0]), &length, compressed, compressed_length) !=
        Z_OK) {
        return "<bad zlib stream>";
    }
    text.resize(length);
    return text;
}

static void silent_warning(png_structp, png_const_charp) {}

png_decoded decode_png(const std::string& path) {
    png_decoded result;
    // volatile: the error return comes back here by longjmp.
    FILE* volatile file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return result;
    }
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, silent_warning);
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep>* rows = new std::vector<png_bytep>();
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(file);
        delete rows;
        return png_decoded{};
    }
    png_init_io(png, file);
    png_read_info(png, info);
    result.width = png_get_image_width(png, info);
    result.height = png_get_image_height(png, info);
    result.bit_depth = png_get_bit_depth(png, info);
    result.colour_type = png_get_color_type(png, info);
    result.interlace = png_get_interlace_type(png, info);
    if (result.bit_depth < 8) {
        png_set_packing(png);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    result.samples.assign(size_t{result.width} * result.height, 0);
    for (uint32_t y = 0; y < result.height; ++y) {
        rows->push_back(result.samples.data() + size_t{y} * result.width);
    }
    png_read_image(png, rows->data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(file);
    delete rows;
    result.ok = true;
    return result;
}
