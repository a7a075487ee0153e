// The writer's image data: byte for byte what libpng's own row path would compress (filters,
// packing, Adam7 passes), and compressed bytes that do not depend on the number of threads.
// Conversions run in process, through the driver, so that ThreadSanitizer sees the workers.
#include <gtest/gtest.h>

#include "decode_helper.h"
#include "fixtures.h"
#include "lib/driver.h"
#include "png/pool.h"
#include "png_inspect.h"
#include "run_program.h"
#include "settings/settings.h"

using namespace lumivert;

namespace {

struct conversion {
    int status = -1;
    std::vector<bytes> files; // pic.png, pic.p01, ... in order
};

// Outputs kept in the order they are handed over.
int keep_output(void* user, const char*, const unsigned char* png, size_t length) {
    static_cast<std::vector<bytes>*>(user)->push_back(bytes(png, png + length));
    return 0;
}

// A conversion through the library on a pool of `threads`, with pieces of `piece_size` bytes (0
// for the size the image's length gives).
conversion convert_with(const bytes& gif, int interlaced, int threads, size_t piece_size,
                        int animation) {
    lumivert_pool* pool = lumivert_pool_create(threads);
    lumivert_context* context = lumivert_context_create(pool);
    lumivert_set_option(context, LUMIVERT_OPT_PROGRESS, 0);
    lumivert_set_option(context, LUMIVERT_OPT_INTERLACE, interlaced);
    lumivert_set_option(context, LUMIVERT_OPT_RECOVER, animation == 1 ? 0 : 1);
    context->conversion.writer.data.test_piece_size = piece_size;
    conversion result;
    result.status = animation == 1
                        ? lumivert_apng_memory(context, gif.data(), gif.size(), "pic.gif",
                                               keep_output, &result.files, nullptr)
                        : lumivert_convert_memory(context, gif.data(), gif.size(), "pic.gif",
                                                  keep_output, &result.files, nullptr);
    lumivert_context_free(context);
    lumivert_pool_free(pool);
    return result;
}

conversion convert(const bytes& gif, int interlaced, int threads, size_t piece_size) {
    return convert_with(gif, interlaced, threads, piece_size, 0);
}

// lumivert-apng's file of the same GIF, in process.
bytes convert_animation_file(const bytes& gif, int threads, size_t piece_size) {
    conversion result = convert_with(gif, 0, threads, piece_size, 1);
    EXPECT_EQ(result.status, 0);
    return result.status == 0 && result.files.size() == 1 ? result.files[0] : bytes{};
}

// Frames of noise in local tables of `colours` entries each: more than 256 colours over the
// frames make an RGBA file, fewer a palette one.
bytes animation_gif(int frames, int colours, uint32_t seed) {
    bytes gif = gif_start(gray_ramp(2));
    int bits = 0;
    while ((2 << bits) < colours) {
        ++bits;
    }
    for (int f = 0; f < frames; ++f) {
        std::vector<rgb> local;
        for (int i = 0; i < (2 << bits); ++i) {
            local.push_back({static_cast<uint8_t>(next_random(seed)),
                             static_cast<uint8_t>(next_random(seed)), static_cast<uint8_t>(f)});
        }
        const int width = 53 + 7 * f;
        const int height = 41;
        std::vector<uint8_t> pixels(static_cast<size_t>(width) * height);
        for (size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = static_cast<uint8_t>(i % 5 == 0 ? next_random(seed) % colours
                                                        : (i / 3 + f) % colours);
        }
        put_image(gif, width, height, pixels, 8, static_cast<uint8_t>(0x80 | bits), local);
    }
    put_trailer(gif);
    return gif;
}

// Every colour type and bit depth the writer chooses: palettes of 2 to 256 entries, gray ramps
// of 2 to 256 levels; noise, gradients and runs, so that every filter wins somewhere.
bytes random_image(uint32_t& seed) {
    static const int sizes[] = {1, 2, 3, 7, 8, 9, 15, 17, 31, 64, 100, 203, 300};
    int width = sizes[next_random(seed) % 13];
    int height = sizes[next_random(seed) % 13];
    static const int colour_counts[] = {2, 3, 4, 5, 16, 17, 256};
    int colours = colour_counts[next_random(seed) % 7];
    bool gray = next_random(seed) % 2 == 0;
    std::vector<rgb> table = gray ? gray_ramp(colours) : std::vector<rgb>();
    for (int i = 0; !gray && i < colours; ++i) {
        table.push_back({static_cast<uint8_t>(next_random(seed)),
                         static_cast<uint8_t>(next_random(seed)), static_cast<uint8_t>(i)});
    }
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
    int kind = static_cast<int>(next_random(seed) % 3);
    for (size_t i = 0; i < pixels.size(); ++i) {
        int x = static_cast<int>(i % static_cast<size_t>(width));
        int y = static_cast<int>(i / static_cast<size_t>(width));
        int v = kind == 0 ? static_cast<int>(next_random(seed))
                : kind == 1
                    ? x * 3 + y * 5
                    : (i > 0 && next_random(seed) % 4 != 0 ? pixels[i - 1]
                                                           : static_cast<int>(next_random(seed)));
        pixels[i] = static_cast<uint8_t>(v % colours);
    }
    bool gif_interlaced = next_random(seed) % 3 == 0;
    bytes gif = gif_start(table);
    put_image(gif, width, height, gif_interlaced ? interlace_rows(pixels, width, height) : pixels,
              8, gif_interlaced ? 0x40 : 0);
    put_trailer(gif);
    return gif;
}

void expect_libpng_content(const conversion& c, const std::string& what) {
    for (const bytes& file : c.files) {
        temp_dir dir;
        write_file(dir / "out.png", file);
        png_decoded decoded = decode_png(dir / "out.png");
        ASSERT_TRUE(decoded.ok) << what;
        bytes ours = image_data_content(file);
        ASSERT_FALSE(ours.empty()) << what;
        EXPECT_EQ(ours, image_data_content(libpng_row_path_file(decoded))) << what;
    }
}

// A gray photograph-like image with noise: 8-bit gray, filtered, several pieces at any size.
bytes large_gray_gif(int width, int height) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
    uint32_t seed = 99;
    for (size_t i = 0; i < pixels.size(); ++i) {
        int x = static_cast<int>(i % static_cast<size_t>(width));
        int y = static_cast<int>(i / static_cast<size_t>(width));
        pixels[i] = static_cast<uint8_t>((x + y) / 3 + next_random(seed) % 9);
    }
    bytes gif = gif_start(gray_ramp(256));
    put_image(gif, width, height, pixels, 8);
    put_trailer(gif);
    return gif;
}

// Several images of different colour types in one stream, each pipelined behind the one before.
bytes several_images_gif(uint32_t seed) {
    bytes gif = gif_start(gray_ramp(256));
    for (int k = 0; k < 4; ++k) {
        const int width = 120 + 37 * k;
        const int height = 90 - 11 * k;
        std::vector<uint8_t> pixels(static_cast<size_t>(width) * height);
        int levels = k == 1 ? 4 : k == 2 ? 16 : 256;
        for (size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = static_cast<uint8_t>((i % width + i / width * 2 + next_random(seed) % 5) %
                                             levels * (256 / levels));
        }
        std::vector<rgb> local;
        if (k == 3) { // a palette image in a table of its own
            for (int i = 0; i < 256; ++i) {
                local.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 7});
            }
        }
        put_image(gif, width, height, pixels, 8, k == 3 ? 0x87 : 0, local);
    }
    put_trailer(gif);
    return gif;
}

} // namespace

TEST(writer, image_data_is_what_libpngs_row_path_makes_of_random_images) {
    uint32_t seed = 4242;
    for (int k = 0; k < 300; ++k) {
        bytes gif = random_image(seed);
        for (int interlaced : {0, 1}) {
            // Small pieces: most images are cut into several, compressed on three threads.
            conversion c = convert(gif, interlaced, 3, 700);
            ASSERT_EQ(c.status, 0) << "case " << k;
            ASSERT_EQ(c.files.size(), 1u) << "case " << k;
            expect_libpng_content(c, "case " + std::to_string(k) + (interlaced ? " -i" : ""));
        }
    }
}

TEST(writer, image_data_is_what_libpngs_row_path_makes_of_the_fixtures) {
    for (const named_fixture& fixture : fixture_gifs()) {
        for (int interlaced : {0, 1}) {
            expect_libpng_content(convert(fixture.gif, interlaced, 1, 0), fixture.name);
        }
    }
}

TEST(writer, compressed_bytes_do_not_depend_on_the_thread_count) {
    struct invariance_case {
        bytes gif;
        size_t piece_size;
    };
    uint32_t seed = 77;
    const invariance_case cases[] = {
        {large_gray_gif(400, 300), 0},    // the real piece size
        {large_gray_gif(300, 200), 1000}, // each piece primed with the one before
        {random_image(seed), 300},        {random_image(seed), 64},
        {several_images_gif(seed), 200},  {several_images_gif(seed), 0},
    };
    for (const invariance_case& c : cases) {
        for (int interlaced : {0, 1}) {
            conversion one = convert(c.gif, interlaced, 1, c.piece_size);
            ASSERT_EQ(one.status, 0);
            ASSERT_FALSE(one.files.empty());
            expect_libpng_content(one, "one thread");
            for (int threads : {2, 3, 16}) {
                conversion many = convert(c.gif, interlaced, threads, c.piece_size);
                EXPECT_EQ(many.status, 0);
                EXPECT_EQ(many.files, one.files) << threads << " threads";
            }
        }
    }
}

TEST(writer, animation_bytes_do_not_depend_on_the_thread_count) {
    for (const bytes& gif : {animation_gif(6, 200, 4), animation_gif(6, 16, 5)}) {
        bytes one = convert_animation_file(gif, 1, 300);
        ASSERT_FALSE(one.empty());
        for (int threads : {2, 3, 16}) {
            EXPECT_EQ(convert_animation_file(gif, threads, 300), one) << threads << " threads";
        }
    }
}

TEST(writer, workers_start_with_the_first_image_that_has_work_for_them) {
    // A sanitizer starts a thread of its own with the first one the process creates.
    thread_pool* first = pool_create(2);
    pool_start(first);
    pool_destroy(first);
    const int before = threads_of_this_process();
    lumivert_pool* pool = lumivert_pool_create(4);
    lumivert_context* context = lumivert_context_create(pool);
    lumivert_set_option(context, LUMIVERT_OPT_PROGRESS, 0);
    std::vector<bytes> files;
    const bytes small = large_gray_gif(40, 30);
    // One piece each: an icon alone, and an icon after an icon.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(lumivert_convert_memory(context, small.data(), small.size(), "pic.gif",
                                          keep_output, &files, nullptr),
                  0);
        EXPECT_EQ(threads_of_this_process(), before) << round;
    }
    bytes large = large_gray_gif(400, 300);
    EXPECT_EQ(lumivert_convert_memory(context, large.data(), large.size(), "pic.gif", keep_output,
                                      &files, nullptr),
              0);
    EXPECT_EQ(threads_of_this_process() - before, 3);
    // Once started, the workers still leave a one-piece image to the calling thread, and its
    // bytes are those of a pool that never started.
    EXPECT_EQ(lumivert_convert_memory(context, small.data(), small.size(), "pic.gif", keep_output,
                                      &files, nullptr),
              0);
    lumivert_context_free(context);
    lumivert_pool_free(pool);
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[3], files[0]);
}
