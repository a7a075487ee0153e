/*
 * Takes PNG files apart at two levels, so that tests can look at chunks and at pixels. list_chunks
 * walks the raw bytes and checks their framing; find_chunk, comment_text and image_data_content
 * work on its result. decode_png reads a file through libpng into one buffer of samples, and
 * libpng_row_path_file encodes such a result again, row by row, into memory. Failures come back as
 * empty or default results or a marker text, not as exceptions of their own.
 */
#include "png_inspect.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <png.h>
#include <zlib.h>

bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, the same as an empty file.
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

uint32_t big_endian_32(const uint8_t* p) {
    // The widening comes before the shift; a byte promoted to int could reach the sign bit at 24.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::vector<png_chunk> list_chunks(const bytes& file) {
    static const uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    std::vector<png_chunk> chunks;
    if (file.size() < 8 || memcmp(file.data(), signature, 8) != 0) {
        return {};
    }
    size_t at = 8;
    // 12 is the fixed part of a chunk: 4 bytes each of length, type and CRC.
    while (at + 12 <= file.size()) {
        uint32_t length = big_endian_32(&file[at]);
        if (at + 12 + length > file.size()) {
            return {};
        }
        // The CRC covers type and data but not the length field, hence the start at at + 4 and the
        // 4 extra bytes.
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
    // One to eleven bytes left after the last chunk make the whole list empty, like a bad CRC
    // does.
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
            // The pointer leads into the caller's vector and holds only as long as that is
            // unchanged. With duplicates the first one wins.
            return &chunk;
        }
    }
    return nullptr;
}

std::string comment_text(const png_chunk& chunk) {
    // The data must contain the zero byte that ends the keyword, as both branches start counting
    // from it.
    size_t keyword_end = 0;
    while (keyword_end < chunk.data.size() && chunk.data[keyword_end] != 0) {
        ++keyword_end;
    }
    if (chunk.type == "tEXt") {
        return std::string(chunk.data.begin() + static_cast<long>(keyword_end + 1),
                           chunk.data.end());
    }
    // Other types are read as zTXt, where a compression method byte follows the zero, so the
    // stream starts two bytes on.
    const uint8_t* compressed = chunk.data.data() + keyword_end + 2;
    size_t compressed_length = chunk.data.size() - keyword_end - 2;
    // Room for 1 MiB of text; a longer one makes uncompress fail and yields the marker below.
    std::string text(1 << 20, '\0');
    uLongf length = text.size();
    if (uncompress(reinterpret_cast<Bytef*>(&text[0]), &length, compressed, compressed_length) !=
        Z_OK) {
        return "<bad zlib stream>";
    }
    text.resize(length);
    return text;
}

// Replaces libpng's default handler, which would print warnings to stderr.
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
    // The pointer is set before setjmp and not changed after it, so the error branch can still
    // delete the vector, even though the vector itself has grown since.
    std::vector<png_bytep>* rows = new std::vector<png_bytep>();
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(file);
        delete rows;
        // A new object is returned, so fields filled in before the error do not reach the caller.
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
        // Small samples are spread to one byte each: a 13-pixel row at 2 bits takes 13 bytes
        // rather than 4.
        png_set_packing(png);
    }
    // Lets png_read_image merge the passes of an interlaced file; it must be requested before the
    // update below.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // Asked for after the update, so that it counts the unpacked bytes.
    size_t row_bytes = png_get_rowbytes(png, info);
    // The buffer gets its final size before the row pointers are taken, since a later resize could
    // move it.
    result.samples.assign(row_bytes * result.height, 0);
    for (uint32_t y = 0; y < result.height; ++y) {
        rows->push_back(result.samples.data() + size_t{y} * row_bytes);
    }
    png_read_image(png, rows->data());
    // Reads on to the end of the file, so damage after the pixels also ends in the error branch.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(file);
    delete rows;
    result.ok = true;
    return result;
}

bytes image_data_content(const bytes& file) {
    bytes compressed;
    for (const png_chunk& chunk : list_chunks(file)) {
        if (chunk.type == "IDAT") {
            // The IDAT chunks are slices of a single zlib stream and must be joined before
            // inflating.
            compressed.insert(compressed.end(), chunk.data.begin(), chunk.data.end());
        }
    }
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return {};
    }
    bytes content;
    uint8_t buffer[65536];
    stream.next_in = compressed.data();
    stream.avail_in = static_cast<uInt>(compressed.size());
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        // On truncated or missing input inflate stops making progress and returns Z_BUF_ERROR,
        // which ends the loop.
        result = inflate(&stream, Z_NO_FLUSH);
        content.insert(content.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
    }
    inflateEnd(&stream);
    // Both tests are needed: the stream has to finish, and no bytes may follow it.
    return result == Z_STREAM_END && stream.avail_in == 0 ? content : bytes{};
}

static void append_to_bytes(png_structp png, png_bytep data, size_t length) {
    auto* out = static_cast<bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Given a null flush function, libpng would fall back to treating the io pointer as a FILE, and
// here it is a vector.
static void no_flush(png_structp) {}

bytes libpng_row_path_file(const png_decoded& image) {
    // Everything with a destructor exists before the error return is armed.
    bytes out;
    std::vector<uint8_t> samples = image.samples;
    std::vector<png_color> palette(256, png_color{0, 0, 0});
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, append_to_bytes, no_flush);
    png_set_IHDR(png, info, image.width, image.height, image.bit_depth, image.colour_type,
                 image.interlace, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (image.colour_type == PNG_COLOR_TYPE_PALETTE) {
        // The entries are all black, so the PLTE chunk differs from the source's while the pixel
        // indices are kept.
        png_set_PLTE(png, info, palette.data(), 1 << image.bit_depth);
    }
    png_write_info(png, info);
    if (image.bit_depth < 8) {
        // Packs the one-byte samples of decode_png back to the image's bit depth.
        png_set_packing(png);
    }
    int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass) {
        for (uint32_t y = 0; y < image.height; ++y) {
            // Each pass is given every full row, and libpng picks the pixels that belong to it.
            // The row length is derived from the buffer, so samples must hold height equal rows.
            png_write_row(png, samples.data() + size_t{y} * (samples.size() / image.height));
        }
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}
