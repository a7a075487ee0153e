// GIFs written by an independent encoder (giflib), converted by lumivert and compared pixel by
// pixel, as colours, with giflib's own decoding of the same files.
#include <gif_lib.h>

#include "e2e.h"

namespace {

struct frame {
    int left, top, width, height;
    bool interlaced;
    int local_colours;           // 0: the global table
    std::vector<uint8_t> pixels; // display order
};

ColorMapObject* make_map(int count, uint32_t& seed, bool gray) {
    std::vector<GifColorType> colours(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        uint8_t level = static_cast<uint8_t>(count == 1 ? 0 : i * 255 / (count - 1));
        colours[static_cast<size_t>(i)] =
            gray ? GifColorType{level, level, level}
                 : GifColorType{static_cast<GifByteType>(next_random(seed)),
                                static_cast<GifByteType>(next_random(seed)),
                                static_cast<GifByteType>(next_random(seed))};
    }
    return GifMakeMapObject(count, colours.data());
}

void write_with_giflib(const std::string& path, int global_colours, bool gray,
                       const std::vector<frame>& frames, uint32_t seed) {
    int error = 0;
    GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
    ASSERT_NE(gif, nullptr);
    ColorMapObject* global = make_map(global_colours, seed, gray);
    EGifSetGifVersion(gif, true);
    ASSERT_EQ(EGifPutScreenDesc(gif, 300, 300, 8, 0, global), GIF_OK);
    for (const frame& f : frames) {
        ColorMapObject* local =
            f.local_colours > 0 ? make_map(f.local_colours, seed, gray) : nullptr;
        ASSERT_EQ(EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlaced, local),
                  GIF_OK);
        std::vector<uint8_t> rows =
            f.interlaced ? interlace_rows(f.pixels, f.width, f.height) : f.pixels;
        for (int y = 0; y < f.height; ++y) {
            ASSERT_EQ(EGifPutLine(gif, rows.data() + y * f.width, f.width), GIF_OK);
        }
        GifFreeMapObject(local);
    }
    GifFreeMapObject(global);
    ASSERT_EQ(EGifCloseFile(gif, &error), GIF_OK);
}

struct colour_image {
    std::vector<GifColorType> pixels;
};

std::vector<colour_image> giflib_colours(const std::string& path) {
    int error = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
    std::vector<colour_image> images;
    if (gif == nullptr || DGifSlurp(gif) != GIF_OK) {
        return images;
    }
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& saved = gif->SavedImages[i];
        const ColorMapObject* map =
            saved.ImageDesc.ColorMap != nullptr ? saved.ImageDesc.ColorMap : gif->SColorMap;
        colour_image image;
        size_t n = size_t(saved.ImageDesc.Width) * size_t(saved.ImageDesc.Height);
        for (size_t p = 0; p < n; ++p) {
            image.pixels.push_back(map->Colors[saved.RasterBits[p]]);
        }
        images.push_back(image);
    }
    DGifCloseFile(gif, &error);
    return images;
}

// The PNG's pixels as colours: palette entries, or gray levels scaled to 8 bits.
std::vector<GifColorType> png_colours(const std::string& path) {
    png_decoded image = decode_png(path);
    std::vector<png_chunk> chunks = list_chunks(read_file(path));
    const png_chunk* plte = find_chunk(chunks, "PLTE");
    std::vector<GifColorType> colours;
    int maximum = (1 << image.bit_depth) - 1;
    for (uint8_t sample : image.samples) {
        if (image.colour_type == 3) {
            const uint8_t* entry = &plte->data[size_t{sample} * 3];
            colours.push_back({entry[0], entry[1], entry[2]});
        } else {
            uint8_t level = static_cast<uint8_t>(sample * 255 / maximum);
            colours.push_back({level, level, level});
        }
    }
    return colours;
}

std::vector<uint8_t> random_pixels(int n, int colours, uint32_t& seed) {
    std::vector<uint8_t> pixels(static_cast<size_t>(n));
    for (uint8_t& p : pixels) {
        // Runs of repeated indices give the LZW strings something to do.
        p = (next_random(seed) % 4 == 0) ? static_cast<uint8_t>(next_random(seed) % colours)
                                         : (&p == pixels.data() ? 0 : *(&p - 1));
    }
    return pixels;
}

bool same(const GifColorType& a, const GifColorType& b) {
    return a.Red == b.Red && a.Green == b.Green && a.Blue == b.Blue;
}

} // namespace

TEST(oracle, giflib_encoded_streams_convert_to_the_same_colours) {
    struct stream_case {
        int global_colours;
        bool gray;
        std::vector<std::tuple<int, int, bool, int>> frames; // width, height, interlaced, local
        std::vector<std::string> args;
    };
    const stream_case cases[] = {
        {256, false, {{97, 61, false, 0}}, {"-p"}},
        {256, false, {{120, 77, true, 0}}, {"-p"}},
        {16, false, {{33, 40, false, 0}, {10, 10, true, 4}, {64, 3, false, 2}}, {"-p"}},
        {2, false, {{200, 9, false, 0}}, {"-pi"}},
        {16, true, {{40, 40, false, 0}, {17, 23, true, 0}}, {"-pi"}},
        {256, true, {{50, 50, false, 0}}, {"-p"}},
        {4, false, {{1, 1, false, 0}, {1, 100, true, 0}, {100, 1, false, 256}}, {"-ph"}},
    };
    uint32_t seed = 2026;
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
        const stream_case& c = cases[k];
        std::vector<frame> frames;
        for (auto [w, h, interlaced, local] : c.frames) {
            int colours = local > 0 ? local : c.global_colours;
            frames.push_back({static_cast<int>(k), 3, w, h, interlaced, local,
                              random_pixels(w * h, colours, seed)});
        }
        temp_dir dir;
        write_with_giflib(dir / "in.gif", c.global_colours, c.gray, frames, seed);
        std::vector<colour_image> expected = giflib_colours(dir / "in.gif");
        ASSERT_EQ(expected.size(), frames.size()) << "case " << k;
        std::vector<std::string> args = c.args;
        args.push_back("in.gif");
        run_result r = run_lumivert(args, dir.path);
        ASSERT_EQ(r.status, 0) << "case " << k << "\n" << r.err;
        for (size_t i = 0; i < frames.size(); ++i) {
            char name[16];
            snprintf(name, sizeof name, i == 0 ? "in.png" : "in.p%02zu", i);
            ASSERT_TRUE(pngcheck_accepts(dir / name)) << "case " << k << " " << name;
            std::vector<GifColorType> actual = png_colours(dir / name);
            ASSERT_EQ(actual.size(), expected[i].pixels.size()) << "case " << k << " " << name;
            for (size_t p = 0; p < actual.size(); ++p) {
                ASSERT_TRUE(same(actual[p], expected[i].pixels[p]))
                    << "case " << k << " " << name << " pixel " << p;
            }
        }
    }
}
