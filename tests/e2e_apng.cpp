// lumivert-apng end to end: animations made by the builder and by giflib, converted, decoded again
// by two independent decoders (Pillow, and apngdis, which writes each composited frame) and
// compared frame by frame with the GIF composited by the rules of browsers' GIF decoders: the
// canvas is the screen, enlarged for the first frame, later frames are clipped, disposal 2 clears
// to transparent, 3 restores what was before. The animations force each way the planner writes a
// frame: cropped, over the frame before disposed each way, blended over or replaced.
#include <gif_lib.h>
#include <unistd.h>

#include "e2e.h"

#ifndef APNG_FRAMES_SCRIPT
#error "APNG_FRAMES_SCRIPT must name the Pillow decoding script"
#endif

namespace {

// Both sides of each comparison take this form: the GIF composited here and the APNG as an outside
// decoder shows it. While `ok` is false the other fields may be defaults or incomplete. Each entry
// of `frames` is a whole canvas of width * height * 4 bytes, whatever rectangle the file stored
// for that frame.
struct animation {
    bool ok = false;
    int count = 0;
    int loop = -1; // -1: none recorded
    int width = 0;
    int height = 0;
    std::vector<int> durations; // milliseconds
    std::vector<bytes> frames;  // RGBA, composited
};

// Each byte is widened to uint32_t before the shift, since a byte of 0x80 or more shifted by 24
// would not fit a signed int. Bytes FF FF FF FF come out as -1, so a negative value survives the
// trip through the file.
int32_t little_32(const uint8_t* p) {
    return static_cast<int32_t>(uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
                                (uint32_t{p[3]} << 24));
}

enum class decoder { pillow, apngdis };

// Lets the Python script decode the APNG into a scratch file and parses that. The file holds four
// 32-bit numbers (count, loop, width, height), then for each frame a 32-bit duration and its RGBA
// bytes. For two frames of 2x1 that is 16 + 2 * (4 + 8) = 40 bytes.
animation decoded_by(const std::string& path, decoder which = decoder::pillow) {
    animation result;
    std::string out = path + ".frames";
    // The script's name is joined to its neighbours as a string literal, so the macro must expand
    // to one. The paths are put in single quotes for the shell and must not contain a single quote
    // themselves.
    std::string command = "/usr/bin/python3 '" APNG_FRAMES_SCRIPT "' " +
                          std::string(which == decoder::apngdis ? "--apngdis " : "") + "'" + path +
                          "' '" + out + "'";
    if (system(command.c_str()) != 0) {
        return result;
    }
    bytes data = read_file(out);
    unlink(out.c_str());
    if (data.size() < 16) {
        return result;
    }
    result.count = little_32(&data[0]);
    result.loop = little_32(&data[4]);
    result.width = little_32(&data[8]);
    result.height = little_32(&data[12]);
    size_t frame_size = size_t(result.width) * size_t(result.height) * 4;
    size_t at = 16;
    // The size test ends the loop at the first frame that is not there in full, so a truncated
    // file is not read past its end; the comparison of counts below then leaves `ok` false.
    for (int k = 0; k < result.count && at + 4 + frame_size <= data.size(); ++k) {
        result.durations.push_back(little_32(&data[at]));
        result.frames.emplace_back(data.begin() + long(at + 4),
                                   data.begin() + long(at + 4 + frame_size));
        at += 4 + frame_size;
    }
    result.ok = int(result.frames.size()) == result.count;
    return result;
}

// How often a browser plays the GIF: the NETSCAPE2.0 value N repeats it N times after the first
// play (0 forever); once without the extension; the last extension of several. APNG's num_plays
// counts the same way as this.
int netscape_plays(const GifFileType* gif) {
    int plays = 1;
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& saved = gif->SavedImages[i];
        // Extension blocks are looked at in pairs, because giflib saves the 11-byte name and the
        // sub-block after it as separate entries. Writing the bound as e + 1 keeps the second of
        // the pair in range and also copes with a count of zero.
        for (int e = 0; e + 1 < saved.ExtensionBlockCount; ++e) {
            const ExtensionBlock& block = saved.ExtensionBlocks[e];
            const ExtensionBlock& data = saved.ExtensionBlocks[e + 1];
            if (block.Function == APPLICATION_EXT_FUNC_CODE && block.ByteCount == 11 &&
                memcmp(block.Bytes, "NETSCAPE2.0", 11) == 0 && data.ByteCount >= 3 &&
                data.Bytes[0] == 1) {
                int repeats = data.Bytes[1] | (data.Bytes[2] << 8);
                // The assignment has no early exit, so a later extension overrides an earlier one.
                // A stored 3 becomes 4 plays, while 0 stays 0 for forever.
                plays = repeats == 0 ? 0 : repeats + 1;
            }
        }
    }
    return plays;
}

// The GIF as giflib decodes it, composited by the rules above.
animation composited_from_gif(const std::string& path) {
    animation result;
    int error = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
    // Opening can succeed and reading still fail, so the handle is closed when there is one. A GIF
    // without images counts as a failure too, because the first image is needed for the canvas
    // size.
    if (gif == nullptr || DGifSlurp(gif) != GIF_OK || gif->ImageCount == 0) {
        if (gif != nullptr) {
            DGifCloseFile(gif, &error);
        }
        return result;
    }
    const GifImageDesc& first = gif->SavedImages[0].ImageDesc;
    // An 8x8 screen whose first image is 12x10 at (2, 1) gives a canvas of 14x11. Later images do
    // not enlarge it; their pixels are clipped in the drawing loop.
    result.width = std::max(gif->SWidth, first.Left + first.Width);
    result.height = std::max(gif->SHeight, first.Top + first.Height);
    result.count = gif->ImageCount;
    result.loop = netscape_plays(gif);
    bytes canvas(size_t(result.width) * size_t(result.height) * 4, 0);
    for (int k = 0; k < gif->ImageCount; ++k) {
        const SavedImage& saved = gif->SavedImages[k];
        const GifImageDesc& d = saved.ImageDesc;
        // These defaults serve an image without a graphic control extension: no delay, no
        // disposal, and a transparent index of -1, which no pixel can equal.
        GraphicsControlBlock control{0, false, 0, NO_TRANSPARENT_COLOR};
        DGifSavedExtensionToGCB(gif, k, &control);
        const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : gif->SColorMap;
        // Taken before anything is drawn, since disposal 3 has to bring back the canvas as it was
        // without this image.
        bytes before = canvas;
        for (int y = 0; y < d.Height; ++y) {
            for (int x = 0; x < d.Width; ++x) {
                int cx = d.Left + x;
                int cy = d.Top + y;
                int index = saved.RasterBits[size_t(y) * size_t(d.Width) + size_t(x)];
                // Left and top are unsigned in a GIF, so clipping is needed only at the right and
                // the bottom. A transparent pixel is skipped instead of written, which lets the
                // canvas below show through.
                if (cx >= result.width || cy >= result.height ||
                    index == control.TransparentColor) {
                    continue;
                }
                uint8_t* p = &canvas[(size_t(cy) * size_t(result.width) + size_t(cx)) * 4];
                GifColorType c = map->Colors[index];
                p[0] = c.Red;
                p[1] = c.Green;
                p[2] = c.Blue;
                p[3] = 0xFF;
            }
        }
        // The frame is recorded after drawing and before disposal, because disposal affects only
        // what the next image is drawn on.
        result.frames.push_back(canvas);
        // GIF delays are hundredths of a second: a delay of 5 is 50 milliseconds.
        result.durations.push_back(control.DelayTime * 10);
        // Clears the image's whole rectangle, including pixels the image itself left transparent,
        // so older content beneath it goes as well. The bounds repeat the clipping of the drawing
        // loop.
        if (control.DisposalMode == DISPOSE_BACKGROUND) {
            for (int y = d.Top; y < d.Top + d.Height && y < result.height; ++y) {
                for (int x = d.Left; x < d.Left + d.Width && x < result.width; ++x) {
                    memset(&canvas[(size_t(y) * size_t(result.width) + size_t(x)) * 4], 0, 4);
                }
            }
        } else if (control.DisposalMode == DISPOSE_PREVIOUS) {
            canvas = before;
        }
    }
    DGifCloseFile(gif, &error);
    result.ok = true;
    return result;
}

// Pixels that are fully transparent are equal whatever their colour.
size_t differing_pixels(const bytes& a, const bytes& b) {
    size_t differing = 0;
    for (size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4) {
        bool both_clear = a[i + 3] == 0 && b[i + 3] == 0;
        if (!both_clear && memcmp(&a[i], &b[i], 4) != 0) {
            ++differing;
        }
    }
    // The loop stops at the shorter buffer, so a difference in size is added as one more;
    // otherwise an empty frame would compare equal to anything.
    return differing + (a.size() != b.size() ? 1 : 0);
}

// The GIF is composited once and compared with what each decoder makes of the APNG. A failed
// ASSERT leaves only this function: the calling test carries on, which is why `what` names the
// case in the messages.
void expect_same_animation(const std::string& gif_path, const std::string& apng_path,
                           const std::string& what) {
    animation expected = composited_from_gif(gif_path);
    ASSERT_TRUE(expected.ok) << what;
    EXPECT_TRUE(pngcheck_accepts(apng_path)) << what;
    for (decoder which : {decoder::pillow, decoder::apngdis}) {
        std::string by = what + (which == decoder::pillow ? " (Pillow)" : " (apngdis)");
        animation actual = decoded_by(apng_path, which);
        ASSERT_TRUE(actual.ok) << by;
        // Together with `ok`, which vouches for as many frames as `count` says, this keeps the
        // indexing of both frame lists below in range.
        ASSERT_EQ(actual.count, expected.count) << by;
        EXPECT_EQ(actual.width, expected.width) << by;
        EXPECT_EQ(actual.height, expected.height) << by;
        // A single image is written as a plain PNG, which has no place for a loop count or a
        // duration, so these are compared only for real animations.
        if (expected.count > 1) {
            if (which == decoder::pillow) {
                EXPECT_EQ(actual.loop, expected.loop) << by;
            }
            EXPECT_EQ(actual.durations, expected.durations) << by;
        }
        for (int k = 0; k < expected.count; ++k) {
            EXPECT_EQ(differing_pixels(actual.frames[k], expected.frames[k]), 0u)
                << by << ", frame " << k;
        }
    }
}

// The seed is taken by reference and advances with each pixel, so successive calls give different
// pictures while a whole test stays reproducible. `colours` must be from 1 to 256 for the indices
// to fit a byte.
std::vector<uint8_t> random_pixels(int width, int height, int colours, uint32_t& seed) {
    std::vector<uint8_t> pixels(size_t(width) * size_t(height));
    for (uint8_t& p : pixels) {
        p = static_cast<uint8_t>(next_random(seed) % uint32_t(colours));
    }
    return pixels;
}

// Blue is the entry's own index, so up to 256 entries are distinct whatever the random red and
// green turn out to be. That lets tests state how many colours a table brings. The braces fix the
// order of the draws: red first, then green.
std::vector<rgb> random_table(int count, uint32_t& seed) {
    std::vector<rgb> table;
    for (int i = 0; i < count; ++i) {
        table.push_back({static_cast<uint8_t>(next_random(seed)),
                         static_cast<uint8_t>(next_random(seed)), static_cast<uint8_t>(i)});
    }
    return table;
}

// The cases fill this by position, so the order of the members matters: {3, 2, 8, 6, 2, 20, -1} is
// an 8x6 image at (3, 2) with disposal 2, a delay of 200 milliseconds and no transparent index. A
// new member belongs at the end, with a default.
struct frame_spec {
    int left, top, width, height;
    int disposal;
    int delay;
    int transparent; // -1 for none
    int local_colours = 0;
    bool interlaced = false;
    std::vector<uint8_t> pixels = {}; // random when empty
};

// A GIF of 16 global colours (or local tables) with a graphic control extension per frame.
bytes animation_gif(int screen_width, int screen_height, const std::vector<frame_spec>& frames,
                    int loops, uint32_t seed) {
    bytes gif;
    put_header(gif);
    // The packed byte 0xF3 announces a global table with size field 3, that is 2 << 3 = 16
    // entries, and must agree with the 16 colours written next.
    put_screen(gif, screen_width, screen_height, 0xF3);
    put_colour_table(gif, random_table(16, seed));
    // A negative count leaves the extension out, which means one play; 0 writes it and asks for
    // endless repeats.
    if (loops >= 0) {
        put_loop(gif, loops);
    }
    for (const frame_spec& f : frames) {
        // Disposal sits in bits 2 to 4 and the transparency flag in bit 0: disposal 2 with a
        // transparent index gives 9.
        uint8_t packed = static_cast<uint8_t>((f.disposal << 2) | (f.transparent >= 0 ? 1 : 0));
        // Without a transparent index the -1 is written as 0; the cleared flag makes decoders
        // ignore it.
        put_graphic_control(gif, packed, f.delay, static_cast<uint8_t>(std::max(f.transparent, 0)));
        int colours = f.local_colours > 0 ? f.local_colours : 16;
        std::vector<uint8_t> pixels =
            f.pixels.empty() ? random_pixels(f.width, f.height, colours, seed) : f.pixels;
        // A full table shows every one of its colours.
        for (size_t i = 0; colours == 256 && i < pixels.size(); ++i) {
            // The cast wraps at 256, so a 16x16 frame shows each index exactly once, whereas a 5x5
            // frame shows just the first 25. This replaces the random pixels, and would replace
            // given ones too.
            pixels[i] = static_cast<uint8_t>(i);
        }
        std::vector<rgb> local =
            f.local_colours > 0 ? random_table(f.local_colours, seed) : std::vector<rgb>{};
        uint8_t descriptor = 0;
        if (f.local_colours > 0) {
            // Finds the size field of the local table, which stands for 2 << bits entries: 4
            // colours give 1, 8 give 2 and 256 give 7. The local counts used by the cases are
            // powers of two, so the announced size equals the table's.
            int bits = 0;
            while ((2 << bits) < f.local_colours) {
                ++bits;
            }
            descriptor = static_cast<uint8_t>(0x80 | bits);
        }
        if (f.interlaced) {
            // The flag and the reordered rows belong together: with only one of them a decoder
            // would show the rows shuffled.
            descriptor |= 0x40;
            pixels = interlace_rows(pixels, f.width, f.height);
        }
        put_image(gif, f.width, f.height, pixels, 8, descriptor, local, f.left, f.top);
    }
    put_trailer(gif);
    return gif;
}

// Pixels counting up from `start`, in `colours` colours.
std::vector<uint8_t> ramp(int count, int colours, int start = 0) {
    std::vector<uint8_t> pixels(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Each index lasts three pixels: ramp(120, 16, 7) begins 7, 7, 7, 8 and wraps to 0 after
        // 15. Another start shifts the picture, so two ramps of the same size differ at each pixel
        // unless the shift is a multiple of `colours`.
        pixels[size_t(i)] = static_cast<uint8_t>((start + i / 3) % colours);
    }
    return pixels;
}

// Six whole-screen images that each change a few pixels of the one before, the fourth the
// same as the third, in `colours` of the 16 global colours (all 16 leave no free slot for a
// transparent entry), with the given disposal on every image.
bytes redraws(int colours, int disposal, uint32_t seed) {
    // The 288 pixels make 96 steps of the ramp, so each of the 15 or 16 colours is in use at the
    // start.
    std::vector<uint8_t> pixels = ramp(24 * 12, colours);
    std::vector<frame_spec> frames;
    for (int k = 0; k < 6; ++k) {
        // `pixels` carries over from one round to the next, so skipping the change makes the
        // fourth image identical to the third. In the other rounds at most four pixels change, as
        // positions may coincide and a draw may give the old value.
        if (k != 3) {
            for (int i = 0; i < 4; ++i) {
                pixels[next_random(seed) % pixels.size()] =
                    static_cast<uint8_t>(next_random(seed) % uint32_t(colours));
            }
        }
        // The frame gets its own copy of `pixels`, so later changes do not reach it.
        frames.push_back({0, 0, 24, 12, disposal, 5, -1, 0, false, pixels});
    }
    return animation_gif(24, 12, frames, 0, seed);
}

// The name is also a key: other tests pick cases by it. Renaming one makes the chunk test fail its
// lookup, but the thread-count test would just quietly leave the case out.
struct animation_case {
    std::string name;
    bytes gif;
};

// A ball of index 1 on transparent index 0 crossing a 160x160 field, each frame cleared to the
// background (12 frames: beyond the animations small enough to weigh every colour type), or
// the same field of two-colour noise redrawn whole.
bytes crossing_ball() {
    std::vector<uint8_t> ball(29 * 29);
    for (int y = 0; y < 29; ++y) {
        for (int x = 0; x < 29; ++x) {
            // A disc of radius 14 around (14, 14), as 14 * 14 = 196: the pixel (14, 0) lies on its
            // edge and is set, the corner (0, 0) at 392 is not.
            ball[size_t(y * 29 + x)] = (x - 14) * (x - 14) + (y - 14) * (y - 14) <= 196 ? 1 : 0;
        }
    }
    // A ramp of one colour is index 0 throughout, and 0 is transparent here, so the first image
    // shows nothing and merely spans the field.
    std::vector<frame_spec> frames = {{0, 0, 160, 160, 2, 4, 0, 0, false, ramp(160 * 160, 1)}};
    for (int k = 1; k < 12; ++k) {
        // The ball moves from (16, 46) to (116, 46), with its top between 40 and 64, so with 29
        // pixels a side it stays inside the field and is never clipped.
        frames.push_back({6 + 10 * k, 40 + 6 * (k % 5), 29, 29, 2, 4, 0, 0, false, ball});
    }
    return animation_gif(160, 160, frames, 0, 43);
}

bytes noise_redrawn() {
    std::vector<frame_spec> frames;
    for (int k = 0; k < 12; ++k) {
        frames.push_back({0, 0, 160, 160, 0, 4, -1, 0, false, {}});
    }
    // The pixels draw from this seed. Since they are given, the seed passed to animation_gif below
    // goes into the colour table alone.
    uint32_t seed = 44;
    for (frame_spec& f : frames) {
        f.pixels.resize(160 * 160);
        for (uint8_t& p : f.pixels) {
            p = static_cast<uint8_t>(next_random(seed) % 3);
        }
    }
    return animation_gif(160, 160, frames, 0, 45);
}

// Each call builds the GIFs anew from fixed seeds, so the bytes are the same in each test that
// asks. After the list of frames come the loop count and the seed. Changing a seed or a frame can
// change the colour counts, chunk lists and bit depths that the chunk test expects by case name.
std::vector<animation_case> builder_cases() {
    return {
        {"every disposal", animation_gif(20, 16,
                                         {{0, 0, 20, 16, 1, 10, -1},
                                          {3, 2, 8, 6, 2, 20, -1},
                                          {5, 5, 6, 6, 3, 5, 0},
                                          {0, 0, 4, 4, 0, 7, 3},
                                          {10, 8, 10, 8, 2, 3, 1},
                                          {2, 2, 5, 5, 0, 1, -1}},
                                         0, 1)},
        {"transparency off and on, zero delays",
         animation_gif(12, 12,
                       {{0, 0, 12, 12, 0, 0, 2}, {1, 1, 10, 10, 0, 0, -1}, {4, 4, 4, 4, 1, 0, 5}},
                       3, 2)},
        {"first frame larger than the screen",
         animation_gif(8, 8, {{2, 1, 12, 10, 2, 4, -1}, {9, 9, 5, 5, 0, 4, 1}}, 0, 3)},
        {"later frames outside the screen", animation_gif(10, 10,
                                                          {{0, 0, 10, 10, 0, 5, -1},
                                                           {7, 7, 6, 6, 2, 5, -1},
                                                           {20, 20, 3, 3, 2, 5, -1},
                                                           {0, 0, 2, 2, 3, 5, 0}},
                                                          0, 4)},
        {"local tables that merge",
         animation_gif(9, 9, {{0, 0, 9, 9, 0, 8, -1, 4}, {2, 2, 5, 5, 0, 8, -1, 8}}, 0, 5)},
        {"more than 256 colours",
         animation_gif(16, 16, {{0, 0, 16, 16, 0, 2, -1, 256}, {0, 0, 16, 16, 2, 2, 7, 256}}, 0,
                       6)},
        {"no loop extension",
         animation_gif(6, 6, {{0, 0, 6, 6, 0, 9, -1}, {0, 0, 6, 6, 0, 9, 1}}, -1, 7)},
        {"interlaced frames",
         animation_gif(
             30, 30, {{0, 0, 30, 30, 0, 3, -1, 0, true}, {4, 3, 20, 17, 1, 3, 2, 0, true}}, 0, 8)},
        {"one image", animation_gif(7, 5, {{1, 1, 5, 3, 0, 0, 4}}, 0, 9)},
        {"three colours on 2x2", animation_gif(2, 2,
                                               {{0, 0, 2, 2, 0, 5, -1, 0, false, {0, 1, 2, 1}},
                                                {0, 0, 2, 2, 0, 5, -1, 0, false, {1, 2, 0, 2}},
                                                {0, 0, 2, 2, 0, 5, -1, 0, false, {2, 0, 1, 0}}},
                                               0, 41)},
        {"two colours on 64x64",
         animation_gif(64, 64, {{0, 0, 64, 64, 0, 5, -1, 2}, {0, 0, 64, 64, 0, 5, -1, 2}}, 0, 42)},
        {"a ball crossing a cleared field", crossing_ball()},
        {"noise of three colours redrawn", noise_redrawn()},
        {"full-frame redraws without a free palette slot", redraws(16, 0, 10)},
        {"full-frame redraws with a free palette slot", redraws(15, 0, 11)},
        {"full-frame redraws, each cleared away", redraws(16, 2, 12)},
        {"each disposal before a cropped frame",
         animation_gif(12, 10,
                       {{0, 0, 12, 10, 0, 4, -1, 0, false, ramp(120, 16)},
                        {2, 2, 4, 4, 2, 4, -1},
                        {0, 0, 12, 10, 3, 4, -1, 0, false, ramp(120, 16, 7)},
                        {6, 5, 3, 3, 1, 4, 9},
                        {0, 0, 12, 10, 0, 4, 15, 0, false, ramp(120, 16, 7)}},
                       1, 13)},
        {"pixels turning transparent",
         animation_gif(10, 6,
                       {{0, 0, 10, 6, 2, 4, -1}, {0, 0, 5, 6, 0, 4, 3}, {5, 0, 5, 6, 2, 4, -1}}, 0,
                       14)},
        {"RGBA redraws", animation_gif(16, 16,
                                       {{0, 0, 16, 16, 0, 2, -1, 256},
                                        {0, 0, 16, 16, 0, 2, -1, 256},
                                        {3, 3, 5, 5, 3, 2, 7, 256},
                                        {0, 0, 16, 16, 2, 2, -1, 256}},
                                       0, 15)},
    };
}

// A GIF written by giflib's encoder, with its graphic control blocks and loop extension.
void write_with_giflib(const std::string& path, uint32_t seed) {
    int error = 0;
    GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
    ASSERT_NE(gif, nullptr);
    std::vector<GifColorType> colours(32);
    for (GifColorType& c : colours) {
        c = {static_cast<GifByteType>(next_random(seed)),
             static_cast<GifByteType>(next_random(seed)),
             static_cast<GifByteType>(next_random(seed))};
    }
    ColorMapObject* map = GifMakeMapObject(32, colours.data());
    // Selects GIF89a, the version that has extensions. It must precede the screen descriptor, with
    // which giflib writes the file's header.
    EGifSetGifVersion(gif, true);
    ASSERT_EQ(EGifPutScreenDesc(gif, 40, 30, 8, 0, map), GIF_OK);
    // The leading 1 marks the looping sub-block and the two zero bytes are the count: forever,
    // which netscape_plays gives as 0.
    const GifByteType loop[3] = {1, 0, 0};
    EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
    EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0");
    EGifPutExtensionBlock(gif, 3, loop);
    EGifPutExtensionTrailer(gif);
    const int rectangles[5][4] = {
        {0, 0, 40, 30}, {5, 5, 20, 10}, {30, 20, 10, 10}, {0, 10, 40, 5}, {12, 0, 9, 30}};
    for (int k = 0; k < 5; ++k) {
        // The five images get disposals 0, 1, 2, 3, 0 and delays of 0 to 400 milliseconds; the
        // second and fourth have transparent index 1 and 3. The first image covers the screen and
        // the rest lie within it.
        GraphicsControlBlock control{k % 4, false, 10 * k, k % 2 == 1 ? k : NO_TRANSPARENT_COLOR};
        GifByteType extension[4];
        size_t length = EGifGCBToExtension(&control, extension);
        // A graphic control extension applies to the image after it, so it is written before the
        // descriptor.
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension);
        const int* r = rectangles[k];
        ASSERT_EQ(EGifPutImageDesc(gif, r[0], r[1], r[2], r[3], false, nullptr), GIF_OK);
        std::vector<uint8_t> pixels = random_pixels(r[2], r[3], 32, seed);
        for (int y = 0; y < r[3]; ++y) {
            ASSERT_EQ(EGifPutLine(gif, pixels.data() + y * r[2], r[2]), GIF_OK);
        }
    }
    // giflib made its own copy of the map when it wrote the screen descriptor, so this one is
    // freed here and the file's copy goes with the file.
    GifFreeMapObject(map);
    ASSERT_EQ(EGifCloseFile(gif, &error), GIF_OK);
}

// `setup` is taken by value, so choosing the APNG program here does not alter the caller's
// settings.
run_result run_apng(const std::vector<std::string>& args, const std::string& directory,
                    const stdin_source& input = {}, child_setup setup = {}) {
    setup.apng = true;
    return run_lumivert(args, directory, input, setup);
}

} // namespace

// Converts each case twice, without and with --smallest, since that option must change the size at
// most and not what is shown. A fresh directory per run keeps an earlier output from standing in
// for a missing one.
TEST(apng, builder_animations_play_as_the_gif_does) {
    for (const animation_case& c : builder_cases()) {
        for (bool smallest : {false, true}) {
            std::string what = c.name + (smallest ? " --smallest" : "");
            temp_dir dir;
            write_file(dir / "pic.gif", c.gif);
            std::vector<std::string> args = {"-p", "pic.gif"};
            if (smallest) {
                args.insert(args.begin() + 1, "--smallest");
            }
            run_result r = run_apng(args, dir.path);
            EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
            // Comparing the whole listing also shows that no temporary file stays behind.
            EXPECT_EQ(list_directory(dir.path), (std::vector<std::string>{"pic.apng", "pic.gif"}))
                << what;
            expect_same_animation(dir / "pic.gif", dir / "pic.apng", what);
        }
    }
}

// Two frames of 256 colours each, (0, 0, k) and (0, 1, k), the first cleared to the background
// and the second with transparent index 7, so that the canvas shows through it; the first shows
// (0, 1, 7) at index `also_shown` when it is not -1. 256x256, as smaller files weigh every colour
// type and take RGBA here.
bytes two_tables_gif(int also_shown) {
    bytes gif;
    put_header(gif);
    // The zero byte announces no global table; each image brings a local one of 256 entries,
    // flagged by 0x87.
    put_screen(gif, 256, 256, 0x00);
    std::vector<uint8_t> pixels(256 * 256);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<uint8_t>(i);
    }
    for (int k = 0; k < 2; ++k) {
        std::vector<rgb> local;
        for (int i = 0; i < 256; ++i) {
            local.push_back({0, static_cast<uint8_t>(k), static_cast<uint8_t>(i)});
        }
        if (k == 0 && also_shown >= 0) {
            // The replaced entry was (0, 0, also_shown). With 200 that colour is no longer shown
            // anywhere, while (0, 1, 7) now is.
            local[size_t(also_shown)] = {0, 1, 7};
        }
        // The first image gets disposal 2 (packed value 8) and no transparent index, the second
        // the transparency flag with index 7 and no disposal.
        put_graphic_control(gif, k == 1 ? 1 : 2 << 2, 10, k == 1 ? 7 : 0);
        put_image(gif, 256, 256, pixels, 8, 0x87, local);
    }
    put_trailer(gif);
    return gif;
}

// An animation of more than 256 colours is RGB whose clear pixels are the least colour that no
// frame shows: a transparent index's colour when nothing else shows it, never one that is shown.
TEST(apng, rgb_keys_the_clear_pixels_with_a_colour_no_frame_shows) {
    struct key_case {
        std::string name;
        bytes gif;
        rgb key;
    };
    // In the first case all of (0, 0, 0) to (0, 0, 255) and (0, 1, 0) to (0, 1, 6) are shown, so
    // the least free colour is (0, 1, 7). In the second that one is taken, but (0, 0, 200) has
    // dropped out and is smaller.
    const key_case cases[] = {
        {"the transparent colour is shown nowhere else", two_tables_gif(-1), {0, 1, 7}},
        {"the transparent colour is shown by another frame", two_tables_gif(200), {0, 0, 200}},
    };
    for (const key_case& c : cases) {
        temp_dir dir;
        write_file(dir / "pic.gif", c.gif);
        run_result r = run_apng({"-p", "pic.gif"}, dir.path);
        EXPECT_EQ(r.status, 0) << c.name;
        // Both cases count 511 colours: the first frame shows 256, and the second adds 255, since
        // its index 7 is transparent.
        const std::string summary = "2 frames, 256x256, 511 colors, RGB, bitdepth 8, plays once\n";
        // Checked before the subtraction below, which would wrap for a shorter text and make
        // substr throw.
        ASSERT_GE(r.err.size(), summary.size()) << c.name;
        EXPECT_EQ(r.err.substr(r.err.size() - summary.size()), summary) << c.name;
        std::vector<png_chunk> chunks = list_chunks(read_file(dir / "pic.apng"));
        ASSERT_FALSE(chunks.empty()) << c.name;
        // In IHDR the width and height take eight bytes and the bit depth one, so byte 9 is the
        // colour type; 2 is RGB.
        EXPECT_EQ(chunks[0].data[9], 2) << c.name;
        const png_chunk* trns = find_chunk(chunks, "tRNS");
        ASSERT_NE(trns, nullptr) << c.name;
        // For RGB, tRNS holds one colour as three 16-bit big-endian samples, so with 8-bit colours
        // each high byte is 0.
        EXPECT_EQ(trns->data, (bytes{0, c.key.r, 0, c.key.g, 0, c.key.b})) << c.name;
        expect_same_animation(dir / "pic.gif", dir / "pic.apng", c.name);
    }
}

// Uses GIFs from an encoder other than the test's own builder, so that a misreading of the format
// shared by the builder and the converter would show.
TEST(apng, giflib_animations_play_as_the_gif_does) {
    for (uint32_t seed : {11u, 12u, 13u}) {
        temp_dir dir;
        write_with_giflib(dir / "pic.gif", seed);
        run_result r = run_apng({"-p", "pic.gif"}, dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        expect_same_animation(dir / "pic.gif", dir / "pic.apng", "giflib " + std::to_string(seed));
    }
}

TEST(apng, chunks_colour_types_and_summary_lines) {
    // An empty `types` leaves the chunk order unchecked, while the colour type and the summary
    // line are checked in each case. In the lists the first frame's data is in IDAT and each later
    // frame adds an fcTL and an fdAT, so six frames give one IDAT and five fdAT.
    struct chunk_case {
        std::string name;
        std::vector<std::string> types;
        int colour_type;
        std::string summary;
    };
    const chunk_case cases[] = {
        {"every disposal",
         {"IHDR", "PLTE", "tRNS", "tEXt", "acTL", "fcTL", "IDAT", "fcTL", "fdAT", "fcTL", "fdAT",
          "fcTL", "fdAT", "fcTL", "fdAT", "fcTL", "fdAT", "IEND"},
         3,
         "6 frames, 20x16, 16 colors, palette, bitdepth 8, loops forever\n"},
        {"more than 256 colours",
         {"IHDR", "tEXt", "acTL", "fcTL", "IDAT", "fcTL", "fdAT", "IEND"},
         2,
         "2 frames, 16x16, 511 colors, RGB, bitdepth 8, loops forever\n"},
        {"no loop extension",
         {"IHDR", "PLTE", "tEXt", "acTL", "fcTL", "IDAT", "fcTL", "fdAT", "IEND"},
         3,
         "2 frames, 6x6, 15 colors, palette, bitdepth 4, plays once\n"},
        // Small animations take the colour type whose file is smallest: on 4 opaque pixels the
        // palette's chunks cost more than RGB's samples, on 4,096 of noise they do not.
        {"three colours on 2x2",
         {"IHDR", "tEXt", "acTL", "fcTL", "IDAT", "fcTL", "fdAT", "fcTL", "fdAT", "IEND"},
         2,
         "3 frames, 2x2, 3 colors, RGB, bitdepth 8, loops forever\n"},
        {"two colours on 64x64",
         {"IHDR", "PLTE", "tEXt", "acTL", "fcTL", "IDAT", "fcTL", "fdAT", "IEND"},
         3,
         "2 frames, 64x64, 4 colors, palette, bitdepth 2, loops forever\n"},
        // A larger palette of fewer than 8 bits weighs its depth against 8 on its first frames:
        // the ball's frames compress smaller as bytes, the noise packed.
        {"a ball crossing a cleared field",
         {},
         3,
         "12 frames, 160x160, 1 colors, palette, bitdepth 8, loops forever\n"},
        {"noise of three colours redrawn",
         {},
         3,
         "12 frames, 160x160, 3 colors, palette, bitdepth 2, loops forever\n"},
        // On 35 pixels the palette's chunks cost more than RGBA's samples.
        {"one image",
         {"IHDR", "tEXt", "IDAT", "IEND"},
         6,
         "1 frame, 7x5, 9 colors, RGBA, bitdepth 8\n"},
    };
    std::vector<animation_case> all = builder_cases();
    for (const chunk_case& c : cases) {
        auto found = std::find_if(all.begin(), all.end(),
                                  [&](const animation_case& a) { return a.name == c.name; });
        // A misspelt name has to stop the test here, because the iterator is dereferenced next.
        ASSERT_NE(found, all.end());
        temp_dir dir;
        write_file(dir / "pic.gif", found->gif);
        run_result r = run_apng({"-p", "pic.gif"}, dir.path);
        std::vector<png_chunk> chunks = list_chunks(read_file(dir / "pic.apng"));
        if (!c.types.empty()) {
            EXPECT_EQ(chunk_types(chunks), c.types) << c.name;
        }
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(chunks[0].data[9], c.colour_type) << c.name;
        ASSERT_GE(r.err.size(), c.summary.size());
        EXPECT_EQ(r.err.substr(r.err.size() - c.summary.size()), c.summary) << c.name;
    }
}

TEST(apng, inputs_options_and_messages_as_in_lumivert) {
    temp_dir dir;
    write_file(dir / "pic.gif", small_gif());
    run_result r = run_apng({"-s", "pic"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "pic.gif:\nnumber of images 1\n 0%\r100%\r");
    EXPECT_EQ(r.err, banner() + "reading 2 by 2 GIF image\nend of GIF data stream\n" +
                         "1 frame, 2x2, 3 colors, RGB, bitdepth 8\n");
    // One image gives an ordinary PNG: neither acTL nor fcTL appears, although the file is still
    // named .apng.
    EXPECT_EQ(chunk_types(list_chunks(read_file(dir / "pic.apng"))),
              (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));

    // Each of these must be refused by name and followed by the usage text, even though an
    // existing input is given.
    for (const char* refused : {"-d", "-h", "-i", "-q"}) {
        r = run_apng({refused, "pic.gif"}, dir.path);
        EXPECT_EQ(r.status, 1) << refused;
        EXPECT_EQ(r.err, banner() + "unknown option char `" + std::string(1, refused[1]) + "'\n" +
                             expected_apng_usage)
            << refused;
    }
    // Without arguments the program turns to standard input; when that is a terminal it prints the
    // usage and fails instead of waiting. With piped data, as below, it converts and calls the
    // output noname.apng.
    r = run_apng({}, dir.path, {stdin_kind::terminal, ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, banner() + expected_apng_usage);

    bytes gif = small_gif();
    r = run_apng({"-p"}, dir.path, {stdin_kind::pipe_data, std::string(gif.begin(), gif.end())});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "stdin:\nnumber of images 1\n");
    EXPECT_TRUE(pngcheck_accepts(dir / "noname.apng"));

    r = run_apng({"-p", "missing"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, banner() + "missing: No such file or directory\n");
}

TEST(apng, a_broken_last_frame_fails_without_r_and_is_salvaged_with_it) {
    bytes gif = animation_gif(40, 40, {{0, 0, 40, 40, 0, 5, -1}, {0, 0, 40, 40, 0, 5, -1}}, 0, 20);
    // The second frame's 1600 random pixels of 16 colours carry about 800 bytes of information, so
    // losing the last 200 bytes breaks that frame's data and leaves the first frame whole.
    gif.resize(gif.size() - 200);
    temp_dir dir;
    write_file(dir / "pic.gif", gif);
    // A recognisable older output: the failing run must leave it untouched, and the salvaging run
    // then replaces it.
    write_file(dir / "pic.apng", bytes{'o', 'l', 'd'});
    run_result r = run_apng({"-p", "pic.gif"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("image reading error, use option -r to recover 1 complete image and "
                         "partial data of a broken image\n"),
              std::string::npos);
    EXPECT_EQ(read_file(dir / "pic.apng"), (bytes{'o', 'l', 'd'}));
    EXPECT_EQ(list_directory(dir.path), (std::vector<std::string>{"pic.apng", "pic.gif"}));

    r = run_apng({"-pr", "pic.gif"}, dir.path);
    EXPECT_EQ(r.status, 0);
    // The result is decoded but not compared with the GIF, which giflib would not read to its end
    // either. Two frames are expected: the complete one and what could be recovered of the broken
    // one.
    animation salvaged = decoded_by(dir / "pic.apng");
    EXPECT_TRUE(salvaged.ok);
    EXPECT_EQ(salvaged.count, 2);
    EXPECT_TRUE(pngcheck_accepts(dir / "pic.apng"));
}

TEST(apng, a_failed_write_leaves_the_older_file_and_no_other) {
    bytes gif =
        animation_gif(200, 200, {{0, 0, 200, 200, 0, 5, -1}, {0, 0, 200, 200, 0, 5, -1}}, 0, 21);
    // Inside the header chunks, and inside the image data.
    for (int limit : {100, 3000}) {
        temp_dir dir;
        write_file(dir / "pic.gif", gif);
        write_file(dir / "pic.apng", bytes{'o', 'l', 'd'});
        child_setup setup;
        // A frame here is 40000 random pixels of 4 bits, about 20000 bytes that hardly compress,
        // so the output exceeds either limit.
        setup.file_size_limit = limit;
        run_result r = run_apng({"-p", "pic.gif"}, dir.path, {}, setup);
        EXPECT_EQ(r.status, 1) << limit;
        const std::string reason = "pic.apng: File too large\n";
        ASSERT_GE(r.err.size(), reason.size()) << limit;
        EXPECT_EQ(r.err.substr(r.err.size() - reason.size()), reason) << limit;
        // The old bytes must survive in place, and the listing after this shows that the partial
        // output is gone too.
        EXPECT_EQ(read_file(dir / "pic.apng"), (bytes{'o', 'l', 'd'})) << limit;
        EXPECT_EQ(list_directory(dir.path), (std::vector<std::string>{"pic.apng", "pic.gif"}))
            << limit;
    }
}

// Frames are written as soon as they are planned, yet a failed write is told where it always
// was: after the progress display has reached the last frame, and nothing is left behind.
TEST(apng, a_failed_write_is_told_after_the_whole_progress_display) {
    std::vector<frame_spec> frames;
    for (int k = 0; k < 6; ++k) {
        frames.push_back({0, 0, 200, 200, 0, 5, -1});
    }
    bytes gif = animation_gif(200, 200, frames, 0, 33);
    temp_dir dir;
    write_file(dir / "pic.gif", gif);
    child_setup setup;
    setup.file_size_limit = 3000;
    run_result r = run_apng({"pic.gif"}, dir.path, {}, setup);
    EXPECT_EQ(r.status, 1);
    // Percentages are cut, not rounded: five of six frames are 83%. Reaching 100% shows that the
    // frames after the failed write were still counted.
    const std::string progress = "83%\r100%\r";
    ASSERT_GE(r.out.size(), progress.size());
    EXPECT_EQ(r.out.substr(r.out.size() - progress.size()), progress);
    // The order is part of what is tested: the summary line comes first, then libpng's two lines,
    // then the reason with the file's name.
    const std::string reason = "6 frames, 200x200, 16 colors, palette, bitdepth 4, loops forever\n"
                               "libpng error: Write Error\n"
                               "setjmp returns error condition\n"
                               "pic.apng: File too large\n";
    ASSERT_GE(r.err.size(), reason.size());
    EXPECT_EQ(r.err.substr(r.err.size() - reason.size()), reason);
    EXPECT_EQ(list_directory(dir.path), (std::vector<std::string>{"pic.gif"}));
}

// Of several loop extensions the last counts, as browsers play it: before the first frame,
// between frames or after the last.
TEST(apng, plays_count_the_first_play_as_browsers_do) {
    struct loop_case {
        std::vector<int> repeats[3]; // the loop extensions before, between and after the frames
        uint32_t plays;
    };
    // The extensions 50, 30, 40 give 41 plays whether they are spread out or together, as the last
    // one read wins. In the same way 5 then 0 means forever, and 0 then a 2 after the last frame
    // means 3 plays.
    const loop_case cases[] = {
        {{{0}, {}, {}}, 0},  {{{1}, {}, {}}, 2},       {{{3}, {}, {}}, 4},
        {{{}, {}, {}}, 1},   {{{50}, {30}, {40}}, 41}, {{{50, 30, 40}, {}, {}}, 41},
        {{{5}, {0}, {}}, 0}, {{{}, {7}, {}}, 8},       {{{0}, {}, {2}}, 3},
    };
    for (const loop_case& c : cases) {
        bytes gif = gif_start(gray_ramp(4));
        std::string label;
        for (int place = 0; place < 3; ++place) {
            for (int repeats : c.repeats[place]) {
                put_loop(gif, repeats);
                label += std::to_string(place) + ":" + std::to_string(repeats) + " ";
            }
            // There are three places for extensions but only two images, so place 2 falls between
            // the last image and the trailer.
            if (place < 2) {
                put_graphic_control(gif, 0, 5, 0);
                // The first pixel is the place's number, which makes the two frames differ.
                put_image(gif, 2, 2, {static_cast<uint8_t>(place), 1, 2, 3}, 2);
            }
        }
        put_trailer(gif);
        temp_dir dir;
        write_file(dir / "pic.gif", gif);
        run_result r = run_apng({"-p", "pic.gif"}, dir.path);
        ASSERT_EQ(r.status, 0) << label;
        std::vector<png_chunk> chunks = list_chunks(read_file(dir / "pic.apng"));
        const png_chunk* control = find_chunk(chunks, "acTL");
        ASSERT_NE(control, nullptr);
        // acTL holds the number of frames in its first four bytes and the number of plays in the
        // next four.
        EXPECT_EQ(big_endian_32(&control->data[4]), c.plays) << label;
    }
}

TEST(apng, exposed_background_is_transparent_for_every_decoder) {
    // 2x1: both pixels drawn and cleared to the background, then only the left one drawn again.
    const char* hex = "47494638396102000100f00000000000ff000021f904080a0000002c00000000020001"
                      "000002024c0a0021f904000a0000002c00000000010001000002024c01003b";
    bytes gif;
    // Takes two digits at a time, so the string must have an even number of them; the size check
    // after the loop catches a digit lost or added by an edit.
    for (const char* at = hex; at[0] != '\0'; at += 2) {
        gif.push_back(static_cast<uint8_t>(std::stoi(std::string(at, 2), nullptr, 16)));
    }
    ASSERT_EQ(gif.size(), 66u);
    temp_dir dir;
    write_file(dir / "pic.gif", gif);
    run_result r = run_apng({"-p", "pic.gif"}, dir.path);
    EXPECT_EQ(r.status, 0);
    std::vector<png_chunk> chunks = list_chunks(read_file(dir / "pic.apng"));
    ASSERT_FALSE(chunks.empty());
    // Either form of transparency will do: colour type 6 has an alpha channel, and the other types
    // need a tRNS chunk to have any clear pixel.
    EXPECT_TRUE(chunks[0].data[9] == 6 || find_chunk(chunks, "tRNS") != nullptr);
    expect_same_animation(dir / "pic.gif", dir / "pic.apng", "exposed background");
}

// 2100x2000 RGBA canvases would take 4 x 16.8 MB.
bytes beyond_the_budget() {
    // The images are tiny while the canvas is large, so the GIF stays small. The last image, 16
    // wide at 2090, reaches over the right edge at 2100 and must be clipped to 10.
    return animation_gif(2100, 2000,
                         {{0, 0, 16, 16, 0, 2, -1, 256},
                          {1000, 1900, 16, 16, 2, 2, 7, 256},
                          {2090, 1990, 16, 16, 0, 2, -1}},
                         0, 31);
}

TEST(apng, a_canvas_beyond_the_planner_budget_gets_the_frames_as_given) {
    temp_dir dir;
    write_file(dir / "pic.gif", beyond_the_budget());
    run_result r = run_apng({"-p", "pic.gif"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<png_chunk> chunks = list_chunks(read_file(dir / "pic.apng"));
    std::vector<uint32_t> widths;
    for (const png_chunk& c : chunks) {
        if (c.type == "fcTL") {
            // An fcTL chunk starts with a four-byte sequence number; the frame's width follows it.
            widths.push_back(big_endian_32(&c.data[4]));
        }
    }
    // The first frame spans the canvas although its image is 16 wide, as an APNG whose first frame
    // is the default image requires. The others keep their own size: 16, and 10 after clipping.
    EXPECT_EQ(widths, (std::vector<uint32_t>{2100, 16, 10}));
    expect_same_animation(dir / "pic.gif", dir / "pic.apng", "beyond the budget");
}

TEST(apng, the_bytes_do_not_depend_on_the_thread_count) {
    std::vector<animation_case> cases;
    for (const animation_case& c : builder_cases()) {
        if (c.name == "every disposal" || c.name == "RGBA redraws" ||
            c.name == "full-frame redraws, each cleared away") {
            cases.push_back(c);
        }
    }
    for (const animation_case& c : cases) {
        temp_dir dir;
        write_file(dir / "pic.gif", c.gif);
        // The plain run passes -p a second time in place of --smallest, so both runs share one
        // argument list.
        for (const char* smallest : {"-p", "--smallest"}) {
            bytes first;
            for (const char* threads : {"1", "2", "3", "15"}) {
                child_setup setup;
                setup.environment = {std::string("LUMIVERT_THREADS=") + threads};
                run_result r = run_apng({"-p", smallest, "pic.gif"}, dir.path, {}, setup);
                ASSERT_EQ(r.status, 0) << c.name;
                bytes file = read_file(dir / "pic.apng");
                // The file made with one thread becomes the reference, and the runs with 2, 3 and
                // 15 threads are compared with it byte for byte.
                if (first.empty()) {
                    first = file;
                }
                EXPECT_EQ(file, first)
                    << c.name << " " << smallest << ", " << threads << " threads";
            }
        }
    }
}

namespace {

struct limited_run {
    run_result result;
    bytes file;        // empty when none was written
    bool nothing_left; // the directory holds only the GIF
};

// Runs one conversion in a directory of its own that is gone on return, so what a caller needs to
// know about the files is copied into the result first.
limited_run convert_under_limit(const bytes& gif, long mebibytes, const char* threads) {
    temp_dir dir;
    write_file(dir / "pic.gif", gif);
    child_setup setup;
    // The limit is given in MiB and set in bytes: 4 becomes 4194304.
    setup.address_space_limit = mebibytes << 20;
    setup.environment = {std::string("LUMIVERT_THREADS=") + threads};
    limited_run run;
    run.result = run_apng({"-p", "pic.gif"}, dir.path, {}, setup);
    run.nothing_left = list_directory(dir.path) == std::vector<std::string>{"pic.gif"};
    if (!run.nothing_left) {
        run.file = read_file(dir / "pic.apng");
    }
    return run;
}

} // namespace

// A level-12 compressor takes several MiB, and the workers' compressors, stacks and streams once
// turned a limit that one thread fits into "out of memory" at six threads and more, after the
// summary line of the file that was then not written. Every thread count now fits where one
// thread fits with a MiB to spare (what the C library's allocator keeps of the workers' memory
// once they are retired), with the same file and messages. On one CPU every count is one thread.
TEST(apng, an_address_space_limit_that_one_thread_fits_every_thread_count_fits) {
    if (instrumented_run()) {
        GTEST_SKIP() << "address-space limits mean nothing under a sanitizer or valgrind";
    }
    std::vector<frame_spec> frames;
    for (int k = 0; k < 8; ++k) {
        // Frames of 120x90 step by (9, 7) and take disposals 0, 1 and 2 in turn. The last one ends
        // at (183, 139), inside the 200x150 screen.
        frames.push_back({k * 9, k * 7, 120, 90, k % 3, 5, -1});
    }
    const bytes gif = animation_gif(200, 150, frames, 0, 41);
    const std::string summary =
        "8 frames, 200x150, 16 colors, palette, bitdepth 8, loops forever\n";
    const std::string out_of_memory = "fatal error, out of memory\nexiting ungracefully\n";
    long fits = 0;
    int failed_while_writing = 0;
    // Searches upwards for the smallest limit at which one thread succeeds. It is measured, not
    // fixed, because it depends on the machine's libraries. Each failure on the way is used to
    // check that nothing is left behind.
    for (long mebibytes = 4; mebibytes <= 64 && fits == 0; ++mebibytes) {
        limited_run one = convert_under_limit(gif, mebibytes, "1");
        if (one.result.status == 0) {
            fits = mebibytes;
            continue;
        }
        EXPECT_TRUE(one.nothing_left) << mebibytes << " MiB";
        // Read whole, the stream failed while its frames were written: the file is not there,
        // so neither is its summary.
        if (one.result.out == "pic.gif:\nnumber of images 8\n") {
            ++failed_while_writing;
            EXPECT_EQ(one.result.status, 1) << mebibytes << " MiB";
            EXPECT_EQ(one.result.err.find(summary), std::string::npos) << mebibytes << " MiB";
            ASSERT_GE(one.result.err.size(), out_of_memory.size()) << mebibytes << " MiB";
            EXPECT_EQ(one.result.err.substr(one.result.err.size() - out_of_memory.size()),
                      out_of_memory)
                << mebibytes << " MiB";
        }
    }
    ASSERT_GT(fits, 0);
    // At least one limit must have let the GIF be read and then failed during writing; otherwise
    // the checks on the missing summary line would have passed without being tried.
    EXPECT_GT(failed_while_writing, 0);
    // One MiB above the smallest fit, with one thread, sets the output, messages and file that the
    // larger thread counts must match.
    limited_run reference = convert_under_limit(gif, fits + 1, "1");
    ASSERT_EQ(reference.result.status, 0);
    EXPECT_NE(reference.result.err.find(summary), std::string::npos);
    for (const char* threads : {"2", "4", "6", "64"}) {
        limited_run run = convert_under_limit(gif, fits + 1, threads);
        EXPECT_EQ(run.result.status, 0) << threads << " threads";
        EXPECT_EQ(run.result.out, reference.result.out) << threads << " threads";
        EXPECT_EQ(run.result.err, reference.result.err) << threads << " threads";
        EXPECT_EQ(run.file, reference.file) << threads << " threads";
    }
}

TEST(apng, a_gif_named_like_its_output_is_refused_and_kept) {
    temp_dir dir;
    bytes gif = small_gif();
    // The content is a valid GIF, so the refusal can come only from the name: the output of
    // clip.apng would be clip.apng itself.
    write_file(dir / "clip.apng", gif);
    run_result r = run_apng({"-p", "clip.apng"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "clip.apng:\n");
    EXPECT_EQ(r.err, banner() + "clip.apng: the input has its output's name, not converted\n");
    EXPECT_EQ(read_file(dir / "clip.apng"), gif);
    EXPECT_EQ(list_directory(dir.path), (std::vector<std::string>{"clip.apng"}));
}

TEST(apng, one_progress_display_by_frames_ends_at_100) {
    std::vector<frame_spec> frames;
    for (int k = 0; k < 3; ++k) {
        frames.push_back({0, 0, 4, 4, 0, 5, -1});
    }
    temp_dir dir;
    write_file(dir / "pic.gif", animation_gif(4, 4, frames, 0, 32));
    run_result r = run_apng({"pic.gif"}, dir.path);
    EXPECT_EQ(r.status, 0);
    // One display covers the whole animation and advances by a third per frame, cut to 33 and 66.
    // The run leaves out -p, under which the other tests see no percentages.
    EXPECT_EQ(r.out, "pic.gif:\nnumber of images 3\n 0%\r33%\r66%\r100%\r");
}
