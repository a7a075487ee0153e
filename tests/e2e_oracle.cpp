// GIFs written by an independent encoder (giflib), converted by lumivert and compared pixel by
// pixel, as colours, with giflib's own decoding of the same files; and the library's probe
// against giflib's reading of the same streams.
#include <cstring>
#include <gif_lib.h>

#include "e2e.h"
#include "fixtures.h"
#include "lib/lumivert.h"

namespace {

// One image to be encoded. The pixels are indices into the local table if there is one, otherwise
// into the global table, and have to be below that table's size. They stay in display order even
// when interlaced is set; write_with_giflib reorders them.
struct frame {
    int left, top, width, height;
    bool interlaced;
    int local_colours;           // 0: the global table
    std::vector<uint8_t> pixels; // display order
};

// Gray tables spread their levels evenly from 0 to 255: with 16 entries the step is 17. A count of
// 1 is handled apart, because count - 1 would divide by zero. Colour tables draw three random
// values an entry and advance the seed, gray ones leave it alone. GifMakeMapObject wants a power
// of two, and the caller frees the result with GifFreeMapObject.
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

// The seed is taken by value, so colours drawn here do not shift the caller's random sequence. The
// function returns void because the ASSERT macros need that; a failed one leaves this function
// only, not the calling test.
void write_with_giflib(const std::string& path, int global_colours, bool gray,
                       const std::vector<frame>& frames, uint32_t seed) {
    int error = 0;
    GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
    ASSERT_NE(gif, nullptr);
    ColorMapObject* global = make_map(global_colours, seed, gray);
    // Selects GIF89a. It has to come before the screen descriptor, as that call writes the header
    // with the version.
    EGifSetGifVersion(gif, true);
    ASSERT_EQ(EGifPutScreenDesc(gif, 300, 300, 8, 0, global), GIF_OK);
    for (const frame& f : frames) {
        ColorMapObject* local =
            f.local_colours > 0 ? make_map(f.local_colours, seed, gray) : nullptr;
        ASSERT_EQ(EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlaced, local),
                  GIF_OK);
        // EGifPutLine stores rows in the order it is given them and does not interlace by itself.
        // For an interlaced image of 10 rows the file order is 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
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

// Resolves indices to colours, so that a comparison does not depend on how the two sides number
// their palettes. A file that giflib cannot open or read gives an empty list, which the caller
// notices through its size check.
std::vector<colour_image> giflib_colours(const std::string& path) {
    int error = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
    std::vector<colour_image> images;
    if (gif == nullptr || DGifSlurp(gif) != GIF_OK) {
        return images;
    }
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& saved = gif->SavedImages[i];
        // A local table takes precedence over the global one, image by image.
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
    // The highest sample at this depth is scaled to 255, so a 4-bit gray sample of 5 becomes 5 *
    // 255 / 15 = 85, and a 1-bit sample of 1 becomes 255.
    int maximum = (1 << image.bit_depth) - 1;
    for (uint8_t sample : image.samples) {
        if (image.colour_type == 3) {
            // Colour type 3 is the indexed type, for which PNG requires a PLTE chunk; plte is used
            // in this branch alone. Entries take three bytes, so sample 5 starts at byte 15.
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
    // The cases mix colour and gray tables of 2 to 256 entries, interlaced and plain images, sizes
    // one pixel wide or high, and local tables both smaller and larger than the global one.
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
            // The indices are drawn for the table the image will really use, which keeps them
            // inside it when a local table is smaller than the global one.
            int colours = local > 0 ? local : c.global_colours;
            frames.push_back({static_cast<int>(k), 3, w, h, interlaced, local,
                              random_pixels(w * h, colours, seed)});
        }
        temp_dir dir;
        write_with_giflib(dir / "in.gif", c.global_colours, c.gray, frames, seed);
        std::vector<colour_image> expected = giflib_colours(dir / "in.gif");
        // Also catches a failed write or a failed giflib decode, both of which leave too few
        // images, and it guards expected[i] below.
        ASSERT_EQ(expected.size(), frames.size()) << "case " << k;
        std::vector<std::string> args = c.args;
        args.push_back("in.gif");
        run_result r = run_lumivert(args, dir.path);
        ASSERT_EQ(r.status, 0) << "case " << k << "\n" << r.err;
        for (size_t i = 0; i < frames.size(); ++i) {
            char name[16];
            // Follows the converter's numbering: index 0 is in.png, index 1 is in.p01.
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

namespace {

// A read position over borrowed bytes, which must outlive the giflib handle. The field at is the
// next unread byte and does not pass the end of gif.
struct memory_reader {
    const bytes* gif;
    size_t at;
};

// The read callback that DGifOpen is given; the reader arrives through UserData. A request beyond
// the end is cut short: with 2 bytes left and n = 5 it copies 2 and returns 2, and the next call
// returns 0. giflib takes a short count as a read error.
int read_memory(GifFileType* gif, GifByteType* out, int n) {
    auto* reader = static_cast<memory_reader*>(gif->UserData);
    size_t left = reader->gif->size() - reader->at;
    size_t taken = static_cast<size_t>(n) < left ? static_cast<size_t>(n) : left;
    memcpy(out, reader->gif->data() + reader->at, taken);
    reader->at += taken;
    return static_cast<int>(taken);
}

// giflib's loop count: the first NETSCAPE2.0 or ANIMEXTS1.0 block whose data sub-block starts
// with 1, anywhere in the stream.
int giflib_loop_count(const GifFileType* gif) {
    auto scan = [](const ExtensionBlock* blocks, int count) {
        // An identifier needs a data block after it, so the loop stops one block early; with no
        // blocks or a single one it does not run.
        for (int i = 0; i + 1 < count; ++i) {
            const ExtensionBlock& id = blocks[i];
            const ExtensionBlock& data = blocks[i + 1];
            if (id.Function == APPLICATION_EXT_FUNC_CODE && id.ByteCount == 11 &&
                (memcmp(id.Bytes, "NETSCAPE2.0", 11) == 0 ||
                 memcmp(id.Bytes, "ANIMEXTS1.0", 11) == 0) &&
                data.Function == CONTINUE_EXT_FUNC_CODE && data.ByteCount >= 3 &&
                data.Bytes[0] == 1) {
                // The count is stored low byte first: bytes 5 and 1 give 5 + 256 = 261. The
                // ByteCount check above ensures that these bytes exist.
                return data.Bytes[1] | (data.Bytes[2] << 8);
            }
        }
        return -1;
    };
    // giflib keeps the extensions found before an image with that image, and those after the last
    // image with the file. Searching in this order follows the stream. A count of 0 is a real
    // value, so -1 stands for none.
    for (int i = 0; i < gif->ImageCount; ++i) {
        int loops =
            scan(gif->SavedImages[i].ExtensionBlocks, gif->SavedImages[i].ExtensionBlockCount);
        if (loops >= 0) {
            return loops;
        }
    }
    return scan(gif->ExtensionBlocks, gif->ExtensionBlockCount);
}

} // namespace

// The probe's facts of every stream that giflib reads whole are giflib's: screen, loop count,
// and each image's descriptor, colour count and graphic control.
TEST(oracle, the_probe_agrees_with_giflib) {
    std::vector<named_fixture> streams = fixture_gifs();
    uint32_t seed = 77;
    for (int k = 0; k < 4; ++k) {
        temp_dir dir;
        std::vector<frame> frames;
        // Stream k has k + 1 frames, odd ones interlaced, with sides of 1 to 60 pixels. Streams 2
        // and 3 end with a frame that has an 8-entry local table.
        for (int f = 0; f <= k; ++f) {
            int w = 1 + static_cast<int>(next_random(seed) % 60);
            int h = 1 + static_cast<int>(next_random(seed) % 60);
            // A local table on the last frame only: giflib's writer loses a local table that
            // an image without one follows.
            bool local = f == k && k >= 2;
            frames.push_back({f * 3, k, w, h, f % 2 == 1, local ? 8 : 0,
                              random_pixels(w * h, local ? 8 : 16, seed)});
        }
        write_with_giflib(dir / "in.gif", 16, false, frames, seed);
        streams.push_back({"giflib " + std::to_string(k), read_file(dir / "in.gif")});
    }
    int compared = 0;
    for (const named_fixture& stream : streams) {
        memory_reader reader{&stream.gif, 0};
        int error = 0;
        GifFileType* gif = DGifOpen(&reader, read_memory, &error);
        // Streams that giflib refuses, here or in DGifSlurp, give nothing to compare with and are
        // skipped. The count of compared streams is checked at the end.
        if (gif == nullptr) {
            continue;
        }
        if (DGifSlurp(gif) != GIF_OK) {
            DGifCloseFile(gif, &error);
            continue;
        }
        ++compared;
        lumivert_info* info = nullptr;
        ASSERT_EQ(lumivert_probe_memory(stream.gif.data(), stream.gif.size(), &info), LUMIVERT_OK)
            << stream.name;
        const std::string& what = stream.name;
        EXPECT_EQ(info->width, gif->SWidth) << what;
        EXPECT_EQ(info->height, gif->SHeight) << what;
        EXPECT_EQ(info->background, gif->SBackGroundColor) << what;
        EXPECT_EQ(info->aspect, gif->AspectByte) << what;
        EXPECT_EQ(info->global_colours, gif->SColorMap != nullptr ? gif->SColorMap->ColorCount : 0)
            << what;
        EXPECT_EQ(info->loop_count, giflib_loop_count(gif)) << what;
        // Must stop the test on a mismatch, since the loop below indexes both image arrays with
        // the same i.
        ASSERT_EQ(info->image_count, gif->ImageCount) << what;
        for (int i = 0; i < gif->ImageCount; ++i) {
            const GifImageDesc& desc = gif->SavedImages[i].ImageDesc;
            const lumivert_image_info& image = info->images[i];
            std::string at = what + " image " + std::to_string(i);
            EXPECT_EQ(image.left, desc.Left) << at;
            EXPECT_EQ(image.top, desc.Top) << at;
            EXPECT_EQ(image.width, desc.Width) << at;
            EXPECT_EQ(image.height, desc.Height) << at;
            EXPECT_EQ(image.interlaced, desc.Interlace ? 1 : 0) << at;
            EXPECT_EQ(image.local_colour_table, desc.ColorMap != nullptr ? 1 : 0) << at;
            const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
            EXPECT_EQ(image.colours, map != nullptr ? map->ColorCount : 0) << at;
            GraphicsControlBlock control{};
            // The call fails if the image has no graphic control extension. The probe is then
            // expected to report delay 0, disposal 0 and transparent -1, the last because 0 is a
            // valid colour index.
            if (DGifSavedExtensionToGCB(gif, i, &control) == GIF_OK) {
                EXPECT_EQ(image.delay, control.DelayTime) << at;
                EXPECT_EQ(image.disposal, control.DisposalMode) << at;
                EXPECT_EQ(image.transparent, control.TransparentColor) << at;
            } else {
                EXPECT_EQ(image.delay, 0) << at;
                EXPECT_EQ(image.disposal, 0) << at;
                EXPECT_EQ(image.transparent, -1) << at;
            }
        }
        // The info and the giflib handle are released at the end of the round, because desc, map
        // and the extension blocks point into the handle's memory.
        lumivert_info_free(info);
        DGifCloseFile(gif, &error);
    }
    // Without a lower bound the test would pass even if giflib rejected the streams and nothing
    // was compared.
    EXPECT_GE(compared, 16);
}
