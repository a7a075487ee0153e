// The yardstick: giflib's DGifSlurp and a libpng write with the library's defaults, producing
// the same kind of PNG files as lumivert (colour type, bit depth, palette, transparency) and the
// same progress display, with nothing of its own to speed either up.
#include <cstdio>
#include <cstring>
#include <gif_lib.h>
#include <png.h>
#include <string>
#include <vector>

namespace {

// How one image goes into its PNG: as gray samples or as palette indexes, at the given bit depth.
// `levels` maps an index to its gray sample, already scaled to `depth`, and is read only when
// `gray` is set; unused indexes keep level 0.
struct plan {
    bool gray;
    int depth;
    int highest;
    std::vector<uint8_t> levels;
};

int depth_for(int highest) {
    return highest <= 1 ? 1 : highest <= 3 ? 2 : highest <= 15 ? 4 : 8;
}

// Only colours that pixels use count, so an unused coloured entry in the map does not rule out
// gray.
plan choose(const ColorMapObject* map, const std::vector<uint32_t>& usage) {
    plan p{true, 8, 0, std::vector<uint8_t>(256, 0)};
    for (int i = 0; i < 256; ++i) {
        if (usage[size_t(i)] == 0) {
            continue;
        }
        // An index past the end of the map takes colour 0; write_png builds its palette by the
        // same rule.
        const GifColorType& c = map->Colors[i < map->ColorCount ? i : 0];
        p.gray = p.gray && c.Red == c.Green && c.Green == c.Blue;
        p.highest = i;
        p.levels[size_t(i)] = c.Red;
    }
    int gray_depth = 8;
    if (p.gray) {
        const int masks[3][3] = {{0x0F, 17, 4}, {3, 5, 2}, {1, 3, 1}};
        // Tries 4, 2 and 1 bits in turn, each on the levels as the step before has reduced them.
        // Level 255 becomes 15, then 3, then 1. Level 85 becomes 5, then 1, and fails the last
        // test because 1 * 3 is not 1, so such an image stays at 2 bits.
        for (const auto& m : masks) {
            bool exact = true;
            for (uint8_t v : p.levels) {
                exact = exact && (v & m[0]) * m[1] == v;
            }
            if (!exact) {
                break;
            }
            for (uint8_t& v : p.levels) {
                v = uint8_t(v & m[0]);
            }
            gray_depth = m[2];
        }
    }
    int palette_depth = depth_for(p.highest);
    // Gray must not cost more bits than the indexes would: levels 0 and 100 at indexes 0 and 1
    // need 8 bits as gray but only 1 as a palette.
    p.gray = p.gray && palette_depth >= gray_depth;
    p.depth = p.gray ? gray_depth : palette_depth;
    return p;
}

bool write_png(const std::string& name, const SavedImage& image, const ColorMapObject* map,
               int transparent, bool show_progress) {
    int width = image.ImageDesc.Width;
    int height = image.ImageDesc.Height;
    std::vector<uint32_t> usage(256, 0);
    size_t pixels = size_t(width) * height;
    for (size_t i = 0; i < pixels; ++i) {
        ++usage[image.RasterBits[i]];
    }
    plan p = choose(map, usage);
    FILE* out = fopen(name.c_str(), "wb");
    if (out == nullptr) {
        perror(name.c_str());
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(out);
        return false;
    }
    png_init_io(png, out);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), p.depth,
                 p.gray ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!p.gray) {
        png_color palette[256];
        for (int i = 0; i <= p.highest; ++i) {
            const GifColorType& c = map->Colors[i < map->ColorCount ? i : 0];
            palette[i] = png_color{c.Red, c.Green, c.Blue};
        }
        png_set_PLTE(png, info, palette, p.highest + 1);
        // An index above the highest one in use has no palette entry and no pixel shows it, so it
        // needs no tRNS. Entries after the transparent one are opaque by default, so the chunk can
        // end there.
        if (transparent >= 0 && transparent <= p.highest) {
            png_byte alpha[256];
            memset(alpha, 0xFF, sizeof alpha);
            alpha[transparent] = 0;
            png_set_tRNS(png, info, alpha, transparent + 1, nullptr);
        }
    }
    png_write_info(png, info);
    // Rows are handed over with one byte per pixel; libpng packs them to the lower depth.
    if (p.depth < 8) {
        png_set_packing(png);
    }
    std::vector<png_byte> row(static_cast<size_t>(width));
    for (int y = 0; y < height; ++y) {
        if (show_progress) {
            printf("%2d%%\r", y * 100 / height);
            fflush(stdout);
        }
        const GifByteType* source = image.RasterBits + size_t(y) * width;
        if (p.gray) {
            for (int x = 0; x < width; ++x) {
                row[size_t(x)] = p.levels[source[x]];
            }
            png_write_row(png, row.data());
        } else {
            png_write_row(png, const_cast<png_bytep>(source));
        }
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // Buffered data may reach the disk only here, so a write error can show up as late as this.
    return fclose(out) == 0;
}

} // namespace

int main(int argc, char** argv) {
    int first = 1;
    bool show_progress = true;
    if (argc > 1 && strcmp(argv[1], "-p") == 0) {
        show_progress = false;
        first = 2;
    }
    int status = 0;
    for (int a = first; a < argc; ++a) {
        int error = 0;
        GifFileType* gif = DGifOpenFileName(argv[a], &error);
        if (gif == nullptr || DGifSlurp(gif) != GIF_OK) {
            fprintf(stderr, "%s: %s\n", argv[a], GifErrorString(gif ? gif->Error : error));
            status = 1;
            continue;
        }
        std::string base = argv[a];
        size_t dot = base.rfind('.');
        // Without a dot, `dot` is npos and the whole name stays. a.gif gives a.png, then a.p01 for
        // the second image.
        base = base.substr(0, dot);
        for (int i = 0; i < gif->ImageCount; ++i) {
            const SavedImage& image = gif->SavedImages[i];
            const ColorMapObject* map =
                image.ImageDesc.ColorMap != nullptr ? image.ImageDesc.ColorMap : gif->SColorMap;
            GraphicsControlBlock gcb{};
            // Zero is a valid index, so "none" has to be set before the call, which leaves the
            // block alone for an image without a graphics control extension.
            gcb.TransparentColor = NO_TRANSPARENT_COLOR;
            DGifSavedExtensionToGCB(gif, i, &gcb);
            char suffix[16];
            snprintf(suffix, sizeof suffix, i == 0 ? ".png" : ".p%02d", i);
            if (!write_png(base + suffix, image, map, gcb.TransparentColor, show_progress)) {
                status = 1;
            }
        }
        DGifCloseFile(gif, &error);
    }
    return status;
}
