// Writes the benchmark corpus, deterministically, with giflib's encoder:
//   photo.gif        4000x3000, 256 colours, dithered
//   photo-il.gif     the same, interlaced
//   page.gif         8000x8000, 2 colours
//   anim.gif         240 frames of 640x480
//   gray.gif         4000x3000, 16 gray levels
//   gray8.gif        4000x3000, about 230 gray levels (8-bit gray, a scanned photograph)
//   anim-rgba.gif    60 frames of 320x240 with local colour tables, 12960 colours in all (RGBA)
//   icons/NNN.gif    500 icons of 64x64, half of them 16 colours with transparency
// and, asked for alone, recording-N.gif: N frames of 640x480 of a screen recording.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gif_lib.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// A linear congruential step modulo 2^32. The low bits of such a sequence repeat quickly (bit 0
// just alternates here), so the lowest eight are dropped and 24 bits come back. The caller holds
// the seed, and a fixed seed gives the same numbers on each run.
uint32_t next_random(uint32_t& seed) {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
}

// One image of a GIF. `pixels` holds width * height indexes in display order even for an
// interlaced frame, as put_frame does the reordering. The callers fill the struct by position, so
// a new field in the middle would shift their values.
struct frame {
    int left, top, width, height;
    bool interlaced;
    int transparent; // -1 for none
    std::vector<uint8_t> pixels;
    std::vector<GifColorType> local_map; // empty for the global one
};

// The map's size has to be a power of two up to 256, or giflib makes no map object from it; the
// callers pass 2, 16 or 256 colours. Returns null when the file cannot be created.
GifFileType* open_gif(const std::string& path, int width, int height,
                      const std::vector<GifColorType>& map) {
    int error = 0;
    GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
    if (gif == nullptr) {
        return nullptr;
    }
    // Has to come before the screen descriptor, as that call writes the version header. The
    // graphics control blocks of put_frame belong to GIF89a.
    EGifSetGifVersion(gif, true);
    ColorMapObject* colours = GifMakeMapObject(static_cast<int>(map.size()), map.data());
    EGifPutScreenDesc(gif, width, height, 8, 0, colours);
    GifFreeMapObject(colours);
    return gif;
}

void put_frame(GifFileType* gif, const frame& f, bool animated) {
    // The control block applies to the image after it, so it is written first. A single opaque
    // picture goes without one; an animated frame gets a delay of 4 hundredths of a second.
    if (f.transparent >= 0 || animated) {
        GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, animated ? 4 : 0,
                                 f.transparent >= 0 ? f.transparent : NO_TRANSPARENT_COLOR};
        GifByteType extension[4];
        EGifGCBToExtension(&gcb, extension);
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension);
    }
    ColorMapObject* local =
        f.local_map.empty()
            ? nullptr
            : GifMakeMapObject(static_cast<int>(f.local_map.size()), f.local_map.data());
    EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlaced, local);
    GifFreeMapObject(local);
    // Start row and step of the four GIF interlace passes. Ten rows would go out as 0 8, then 4,
    // then 2 6, then 1 3 5 7 9. A frame that is not interlaced takes one pass with step 1.
    static constexpr int starts[4] = {0, 4, 2, 1};
    static constexpr int steps[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < (f.interlaced ? 4 : 1); ++pass) {
        for (int y = f.interlaced ? starts[pass] : 0; y < f.height;
             y += f.interlaced ? steps[pass] : 1) {
            EGifPutLine(gif, const_cast<GifPixelType*>(&f.pixels[size_t(y) * f.width]), f.width);
        }
    }
}

bool write_gif(const std::string& path, int width, int height, const std::vector<GifColorType>& map,
               const std::vector<frame>& frames) {
    GifFileType* gif = open_gif(path, width, height, map);
    if (gif == nullptr) {
        return false;
    }
    for (const frame& f : frames) {
        put_frame(gif, f, frames.size() > 1);
    }
    int error = 0;
    return EGifCloseFile(gif, &error) == GIF_OK;
}

// A screen recording of `count` frames of 640x480, made one frame at a time: a still desktop
// with a window that moves and a clock bar that grows, so that each frame is small in the GIF
// and whole in memory, as a recording of a long session is.
bool write_recording(const std::string& path, int count, const std::vector<GifColorType>& map) {
    GifFileType* gif = open_gif(path, 640, 480, map);
    if (gif == nullptr) {
        return false;
    }
    frame f{0, 0, 640, 480, false, -1, std::vector<uint8_t>(640 * 480), {}};
    uint32_t seed = 5;
    for (int k = 0; k < count; ++k) {
        for (int y = 0; y < 480; ++y) {
            for (int x = 0; x < 640; ++x) {
                // The window goes 3 pixels right per frame, starting again after 160 frames, and
                // one row down every 7 frames. Its left edge is at most 477 and its top at most
                // 299, so its 160x120 pixels stay inside the screen and above the bar at row 460.
                int wx = x - (k * 3) % 480;
                int wy = y - 100 - (k / 7) % 200;
                bool window = wx >= 0 && wx < 160 && wy >= 0 && wy < 120;
                uint8_t value = window ? static_cast<uint8_t>((wx / 8 + wy / 6) % 64 + 64)
                                       : static_cast<uint8_t>(y < 24 ? 200 : 36);
                if (y >= 460 && x < (k % 640)) {
                    value = 250;
                }
                f.pixels[size_t(y) * 640 + x] = value;
            }
        }
        f.pixels[next_random(seed) % f.pixels.size()] = 255;
        put_frame(gif, f, true);
    }
    int error = 0;
    return EGifCloseFile(gif, &error) == GIF_OK;
}

// An index is read as three bits of red, three of green and two of blue, the layout that
// dithered_photo packs. Index 182 (101 101 10) has red 5, green 5 and blue 2, which gives the
// colour (182, 182, 170).
std::vector<GifColorType> colour_cube() {
    std::vector<GifColorType> map;
    for (int i = 0; i < 256; ++i) {
        map.push_back({static_cast<GifByteType>((i >> 5) * 255 / 7),
                       static_cast<GifByteType>(((i >> 2) & 7) * 255 / 7),
                       static_cast<GifByteType>((i & 3) * 255 / 3)});
    }
    return map;
}

// A smooth picture quantised to the 8x8x4 colour cube with ordered dithering and some noise,
// which leaves the LZW coder about as much to do as a dithered photograph does.
std::vector<uint8_t> dithered_photo(int width, int height) {
    uint32_t seed = 2026;
    static constexpr int bayer[4][4] = {
        {0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    std::vector<uint8_t> pixels(size_t(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double fx = x / double(width);
            double fy = y / double(height);
            double r = 0.5 + 0.5 * std::sin(6.0 * fx + 2.0 * std::cos(5.0 * fy));
            double g = 0.5 + 0.5 * std::sin(4.0 * fy + 3.0 * fx * fy);
            double b = 0.5 + 0.5 * std::cos(7.0 * (fx - fy));
            // The threshold, from 0.016 to 0.953, is half 4x4 pattern and half noise. Added before
            // truncation, it decides whether a value rounds up: 3.4 becomes 4 where t is at least
            // 0.6, and 3 elsewhere. As it stays below 1, a full 7 does not go past 7.
            double t = (bayer[y & 3][x & 3] + (next_random(seed) % 16) + 0.5) / 32.0;
            int ri = std::min(7, int(r * 7 + t));
            int gi = std::min(7, int(g * 7 + t));
            int bi = std::min(3, int(b * 3 + t));
            pixels[size_t(y) * width + x] = static_cast<uint8_t>((ri << 5) | (gi << 2) | bi);
        }
    }
    return pixels;
}

std::vector<uint8_t> text_page(int width, int height) {
    std::vector<uint8_t> pixels(size_t(width) * height, 0);
    uint32_t seed = 7;
    for (int line = 0; line * 40 + 60 < height; ++line) {
        // A glyph is 8 to 21 pixels wide, so one that starts at the last allowed x, width - 121,
        // still ends at width - 101, short of the margin.
        for (int x = 100; x + 20 < width - 100;) {
            int glyph = 8 + int(next_random(seed) % 14);
            if (next_random(seed) % 6 != 0) {
                for (int y = line * 40 + 50; y < line * 40 + 78; ++y) {
                    for (int g = 0; g < glyph; ++g) {
                        if (next_random(seed) % 3 == 0) {
                            pixels[size_t(y) * width + x + g] = 1;
                        }
                    }
                }
            }
            x += glyph + 4;
        }
    }
    return pixels;
}

} // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : "bench/corpus";
    // bench_make_corpus DIR --recording N: only DIR/recording-N.gif.
    if (argc > 3 && std::string(argv[2]) == "--recording") {
        int count = atoi(argv[3]);
        std::string path = dir + "/recording-" + std::to_string(count) + ".gif";
        mkdir(dir.c_str(), 0755);
        return write_recording(path, count, colour_cube()) ? 0 : 1;
    }
    // The results are ignored, since the directories may exist from an earlier run; a missing one
    // shows when a file in it cannot be opened.
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/icons").c_str(), 0755);
    std::vector<GifColorType> cube = colour_cube();
    std::vector<uint8_t> photo = dithered_photo(4000, 3000);
    bool ok =
        write_gif(dir + "/photo.gif", 4000, 3000, cube, {{0, 0, 4000, 3000, false, -1, photo}});
    ok = ok &&
         write_gif(dir + "/photo-il.gif", 4000, 3000, cube, {{0, 0, 4000, 3000, true, -1, photo}});
    ok = ok && write_gif(dir + "/page.gif", 8000, 8000, {{255, 255, 255}, {0, 0, 0}},
                         {{0, 0, 8000, 8000, false, -1, text_page(8000, 8000)}});
    std::vector<frame> frames;
    std::vector<uint8_t> base = dithered_photo(640, 480);
    for (int f = 0; f < 240; ++f) {
        std::vector<uint8_t> pixels(base.size());
        for (int y = 0; y < 480; ++y) {
            for (int x = 0; x < 640; ++x) {
                // Each frame turns the base picture 3 columns further left, wrapping at the edge:
                // column 0 of frame 1 shows column 3 of the base.
                pixels[size_t(y) * 640 + x] = base[size_t(y) * 640 + (x + 3 * f) % 640];
            }
        }
        frames.push_back({0, 0, 640, 480, false, -1, pixels});
    }
    ok = ok && write_gif(dir + "/anim.gif", 640, 480, cube, frames);
    std::vector<GifColorType> grays;
    for (int i = 0; i < 16; ++i) {
        grays.push_back({GifByteType(i * 17), GifByteType(i * 17), GifByteType(i * 17)});
    }
    std::vector<uint8_t> gray(size_t(4000) * 3000);
    for (size_t i = 0; i < gray.size(); ++i) {
        // Takes the top four bits of the cube index, 0 to 15, so every pixel stays within the
        // table of 16 grays.
        gray[i] = photo[i] >> 4;
    }
    ok = ok &&
         write_gif(dir + "/gray.gif", 4000, 3000, grays, {{0, 0, 4000, 3000, false, -1, gray}});
    // A smooth gray picture over levels 12 to 241 with sensor noise, as a scanner gives it.
    std::vector<GifColorType> levels;
    for (int i = 0; i < 256; ++i) {
        levels.push_back({GifByteType(i), GifByteType(i), GifByteType(i)});
    }
    uint32_t noise = 31;
    for (int y = 0; y < 3000; ++y) {
        for (int x = 0; x < 4000; ++x) {
            double fx = x / 4000.0;
            double fy = y / 3000.0;
            double v = 0.5 + 0.25 * std::sin(9.0 * fx + 4.0 * std::cos(6.0 * fy)) +
                       0.2 * std::cos(13.0 * fx * fy);
            // v lies between 0.05 and 0.95 and the noise adds -3 to 3, so the levels come out
            // between 20 and 228, inside the clamp below.
            int level = 12 + int(v * 225) + int(next_random(noise) % 7) - 3;
            gray[size_t(y) * 4000 + x] = static_cast<uint8_t>(std::max(12, std::min(241, level)));
        }
    }
    ok = ok &&
         write_gif(dir + "/gray8.gif", 4000, 3000, levels, {{0, 0, 4000, 3000, false, -1, gray}});
    // Each frame's own table: 250 colours that no other frame shows, so the APNG is RGBA.
    std::vector<frame> rgba_frames;
    std::vector<uint8_t> small_base = dithered_photo(320, 240);
    for (int f = 0; f < 60; ++f) {
        std::vector<GifColorType> map;
        for (int c = 0; c < 256; ++c) {
            // The index fills the high bits of each channel and the frame number the low ones: f %
            // 32 in red, f / 32 in blue. Frames 1 and 33 have the same reds but differ in blue, so
            // index 0 is (1, 0, 0) in one and (1, 0, 1) in the other.
            map.push_back({GifByteType((c >> 5) * 32 + f % 32), GifByteType(((c >> 2) & 7) * 32),
                           GifByteType((c & 3) * 64 + f / 32)});
        }
        std::vector<uint8_t> pixels(small_base.size());
        for (int y = 0; y < 240; ++y) {
            for (int x = 0; x < 320; ++x) {
                pixels[size_t(y) * 320 + x] = small_base[size_t(y) * 320 + (x + 2 * f) % 320];
            }
        }
        rgba_frames.push_back({0, 0, 320, 240, false, -1, pixels, map});
    }
    ok = ok && write_gif(dir + "/anim-rgba.gif", 320, 240, cube, rgba_frames);
    uint32_t seed = 99;
    for (int i = 0; i < 500 && ok; ++i) {
        bool small = i % 2 == 0;
        std::vector<uint8_t> pixels(64 * 64);
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 64; ++x) {
                int dx = x - 32, dy = y - 32;
                bool inside = dx * dx + dy * dy < 900;
                // Index 0 is kept for the area outside the disc, and is the transparent index of
                // the small icons. Inside, the + 1 gives 1 to 15 or 1 to 255, within the maps of
                // 16 and 256 colours.
                int value = inside ? int((x * 3 + y * 5 + i) % (small ? 15 : 255)) + 1 : 0;
                pixels[size_t(y) * 64 + x] = static_cast<uint8_t>(value);
            }
        }
        std::vector<GifColorType> map;
        for (int c = 0; c < (small ? 16 : 256); ++c) {
            // Braces evaluate left to right, so red, green and blue take their numbers in a fixed
            // order, which function arguments would not promise. The seed runs on from icon to
            // icon, so the tables differ.
            map.push_back({GifByteType(next_random(seed)), GifByteType(next_random(seed)),
                           GifByteType(next_random(seed))});
        }
        char name[64];
        snprintf(name, sizeof name, "/icons/icon%03d.gif", i);
        ok = write_gif(dir + name, 64, 64, map, {{0, 0, 64, 64, false, small ? 0 : -1, pixels}});
    }
    if (!ok) {
        fprintf(stderr, "make_corpus: could not write the corpus\n");
        return 1;
    }
    return 0;
}
