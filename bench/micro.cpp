// Micro-benchmarks of lumivert's own work: LZW decoding of the corpus' image data, the colour
// analysis, the interlace mapping, and what a worker does before deflate (rows built and filtered).
// The corpus comes from bench/make_corpus (the directory in LUMIVERT_CORPUS, default bench/corpus).
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <png.h>
#include <string>
#include <vector>

#include "gif/lzw.h"
#include "png/palette.h"
#include "png/scanline.h"

#include "store/interlace.h"
#include "store/store.h"

using namespace lumivert;

namespace {

// A whole GIF file in memory and where the LZW data of its first image starts. `data_offset` stays
// -1 when the file cannot be opened or no image is found, and decode_lzw checks that before it
// uses the sizes.
struct image_data {
    std::vector<uint8_t> file;
    long data_offset = -1; // of the LZW minimum code size byte
    int width = 0;
    int height = 0;
};

// The first image of a GIF file: where its LZW data starts, and its size.
image_data first_image(const std::string& name) {
    const char* corpus = getenv("LUMIVERT_CORPUS");
    std::string path = std::string(corpus != nullptr ? corpus : "bench/corpus") + "/" + name;
    image_data image;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return image;
    }
    int c;
    while ((c = fgetc(file)) != EOF) {
        image.file.push_back(static_cast<uint8_t>(c));
    }
    fclose(file);
    const std::vector<uint8_t>& f = image.file;
    // The signature takes 6 bytes and the screen descriptor 7. The flag byte at 10 tells whether a
    // global table follows, and its low three bits n give the length, 3 * 2^(n+1) bytes: n = 7
    // makes 768.
    size_t at = 13;
    if (f[10] & 0x80) {
        at += 3 * (2u << (f[10] & 7));
    }
    while (at < f.size()) {
        if (f[at] == 0x21) {
            // Skips the introducer and the label, then the sub-blocks, each a length byte with
            // that many bytes after it. The last ++at steps over the zero length that ends them.
            at += 2;
            while (at < f.size() && f[at] != 0) {
                at += f[at] + 1u;
            }
            ++at;
        } else if (f[at] == 0x2C) {
            // Sizes are stored low byte first: bytes A0 0F make 4000.
            image.width = f[at + 5] | (f[at + 6] << 8);
            image.height = f[at + 7] | (f[at + 8] << 8);
            uint8_t packed = f[at + 9];
            at += 10;
            if (packed & 0x80) {
                at += 3 * (2u << (packed & 7));
            }
            image.data_offset = static_cast<long>(at);
            break;
        } else {
            break;
        }
    }
    return image;
}

// Both ways decode the same pixels: `plain` asks for one index per call, while the other hands the
// whole raster to lzw_decode_run. The two photo benchmarks differ only in this.
void decode_lzw(benchmark::State& state, const char* name, bool plain) {
    image_data image = first_image(name);
    if (image.data_offset < 0) {
        state.SkipWithError("corpus missing: run bench/make_corpus first");
        return;
    }
    int64_t pixels = int64_t{image.width} * image.height;
    std::vector<uint8_t> raster(static_cast<size_t>(pixels));
    auto lzw = std::make_unique<lzw_state>();
    for (auto _ : state) {
        // The stream reads from memory, so the disk stays out of the timing. It is opened anew in
        // each round because decoding consumes it, and the opening and closing are timed too.
        FILE* file = fmemopen(image.file.data(), image.file.size(), "rb");
        fseek(file, image.data_offset, SEEK_SET);
        gif_input stream{file, stdout, stderr, 0, {}, nullptr};
        lzw_input input = lzw_blocks(stream);
        // fgetc takes the minimum code size byte, which leaves the stream at the first data
        // sub-block. The decoder state is allocated once, outside the loop, and begun again here.
        lzw_begin(*lzw, static_cast<uint8_t>(fgetc(file)));
        if (plain) {
            for (int64_t i = 0; i < pixels; ++i) {
                raster[static_cast<size_t>(i)] = static_cast<uint8_t>(next_index(*lzw, input));
            }
        } else {
            int bad = 0;
            benchmark::DoNotOptimize(lzw_decode_run(*lzw, input, raster.data(), pixels, 256, &bad));
        }
        fclose(file);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * pixels);
}

void BM_lzw_photo(benchmark::State& state) {
    decode_lzw(state, "photo.gif", false);
}
void BM_lzw_photo_per_pixel(benchmark::State& state) {
    decode_lzw(state, "photo.gif", true);
}
void BM_lzw_page(benchmark::State& state) {
    decode_lzw(state, "page.gif", false);
}
void BM_lzw_gray(benchmark::State& state) {
    decode_lzw(state, "gray.gif", false);
}

void BM_analyse_colours(benchmark::State& state) {
    image_record record{};
    for (int i = 0; i < 256; ++i) {
        record.colours[i] =
            rgb_colour{static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i)};
        record.usage[i] = static_cast<uint32_t>(i * 7 + 1);
    }
    // Anything the analysis writes to stderr goes to /dev/null, which keeps the terminal out of
    // the timing.
    FILE* quiet = freopen("/dev/null", "w", stderr);
    for (auto _ : state) {
        // Each round starts from the same record, as the call gets a pointer through which it can
        // change its argument. The copy is part of the measured time.
        image_record copy = record;
        benchmark::DoNotOptimize(analyse_colours(&copy, stderr));
    }
    (void)quiet;
}

void BM_interlace_mapping(benchmark::State& state) {
    const int32_t height = 3000;
    for (auto _ : state) {
        int64_t sum = 0;
        for (int32_t r = 0; r < height; ++r) {
            // The sum gives every result a use, so the compiler cannot drop the calls.
            sum += stored_row_of(height, r);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * height);
}

// What a worker does before deflate for a gray interlaced image: the rows in display order,
// their gray levels and libpng's adaptive filter choice, for the whole image data.
void BM_build_image_data(benchmark::State& state) {
    const int32_t width = 4000;
    const int32_t height = 3000;
    std::vector<uint8_t> raster(size_t{width} * height);
    uint32_t seed = 1;
    for (size_t i = 0; i < raster.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        // A diagonal ramp of at most 174 plus noise of 0 to 7, so the sum fits a byte and
        // neighbouring rows resemble each other, which gives the filters something to gain.
        raster[i] = static_cast<uint8_t>((i % width + i / width) / 40 + (seed >> 29));
    }
    uint8_t levels[256];
    for (int i = 0; i < 256; ++i) {
        levels[i] = static_cast<uint8_t>(255 - i);
    }
    row_source source{raster.data(), width, width, height, 1,
                      levels,        8,     1,     1,      adaptive_filters(width, height)};
    uint64_t length = image_data_length(source);
    std::vector<uint8_t> out(length);
    std::vector<uint8_t> scratch(build_scratch_length(source));
    for (auto _ : state) {
        build_image_data(source, 0, length, out.data(), scratch.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(length));
}

// The adaptive choice alone on one row: all five sums in one pass, then the chosen filter.
void BM_filter_row(benchmark::State& state) {
    const size_t length = 4000;
    const int pixel_bytes = static_cast<int>(state.range(0));
    // `out` has one byte more, for the filter type that PNG puts before each row.
    std::vector<uint8_t> row(length), previous(length), out(length + 1);
    uint32_t seed = 3;
    for (size_t i = 0; i < length; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // i / 9 reaches 444 and wraps in the byte. The previous row follows the same ramp, with
        // noise up to 15 instead of 7.
        row[i] = static_cast<uint8_t>(i / 9 + (seed >> 29));
        previous[i] = static_cast<uint8_t>(i / 9 + (seed >> 28));
    }
    for (auto _ : state) {
        filter_row(row.data(), previous.data(), length, pixel_bytes, PNG_ALL_FILTERS, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(length));
}

} // namespace

BENCHMARK(BM_lzw_photo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lzw_photo_per_pixel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lzw_page)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lzw_gray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_analyse_colours);
BENCHMARK(BM_interlace_mapping);
BENCHMARK(BM_build_image_data)->Unit(benchmark::kMillisecond);
// One byte per pixel, as in 8-bit gray or palette rows, and four, as in 8-bit RGBA; the benchmark
// passes the number to filter_row as pixel_bytes.
BENCHMARK(BM_filter_row)->Arg(1)->Arg(4);
BENCHMARK_MAIN();
