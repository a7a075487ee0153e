// The writer's image data: byte for byte what libpng's own row path would compress (filters,
// packing, Adam7 passes), and compressed bytes that do not depend on the number of threads.
// Conversions run in process, through the driver, so that ThreadSanitizer sees the workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>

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
                        int animation, int smallest = 0) {
    lumivert_pool* pool = lumivert_pool_create_exact(threads);
    lumivert_context* context = lumivert_context_create(pool);
    lumivert_set_option(context, LUMIVERT_OPT_PROGRESS, 0);
    lumivert_set_option(context, LUMIVERT_OPT_SMALLEST, smallest);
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
bytes convert_animation_file(const bytes& gif, int threads, size_t piece_size, int smallest = 0) {
    conversion result = convert_with(gif, 0, threads, piece_size, 1, smallest);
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

// --smallest keeps everything but the image data's bytes: the same chunks around it, in the
// same order, and the same pixels.
void expect_same_but_smaller_data(const conversion& plain, const conversion& smallest,
                                  const std::string& what) {
    ASSERT_EQ(smallest.status, plain.status) << what;
    ASSERT_EQ(smallest.files.size(), plain.files.size()) << what;
    for (size_t k = 0; k < plain.files.size(); ++k) {
        std::vector<png_chunk> ours;
        std::vector<png_chunk> theirs;
        for (const png_chunk& chunk : list_chunks(smallest.files[k])) {
            if (chunk.type != "IDAT") {
                ours.push_back(chunk);
            }
        }
        for (const png_chunk& chunk : list_chunks(plain.files[k])) {
            if (chunk.type != "IDAT") {
                theirs.push_back(chunk);
            }
        }
        ASSERT_EQ(chunk_types(ours), chunk_types(theirs)) << what;
        for (size_t c = 0; c < ours.size(); ++c) {
            EXPECT_EQ(ours[c].data, theirs[c].data) << what << " " << ours[c].type;
        }
        temp_dir dir;
        write_file(dir / "plain.png", plain.files[k]);
        write_file(dir / "smallest.png", smallest.files[k]);
        png_decoded a = decode_png(dir / "plain.png");
        png_decoded b = decode_png(dir / "smallest.png");
        ASSERT_TRUE(a.ok && b.ok) << what;
        EXPECT_EQ(b.samples, a.samples) << what;
        EXPECT_FALSE(image_data_content(smallest.files[k]).empty()) << what;
    }
}

TEST(writer, smallest_keeps_the_chunks_and_pixels_of_every_fixture) {
    for (const named_fixture& fixture : fixture_gifs()) {
        for (int interlaced : {0, 1}) {
            std::string what = fixture.name + (interlaced == 1 ? " -i" : "");
            // Small pieces, so that the pieces' streams are joined in most of them.
            expect_same_but_smaller_data(convert(fixture.gif, interlaced, 3, 0),
                                         convert_with(fixture.gif, interlaced, 3, 500, 0, 1), what);
            expect_same_but_smaller_data(convert(fixture.gif, interlaced, 2, 0),
                                         convert_with(fixture.gif, interlaced, 2, 0, 0, 1), what);
        }
    }
}

// The default and --smallest, whose pieces are not primed but joined.
TEST(writer, compressed_bytes_do_not_depend_on_the_thread_count) {
    struct invariance_case {
        bytes gif;
        size_t piece_size;
    };
    uint32_t seed = 77;
    const invariance_case cases[] = {
        {large_gray_gif(400, 300), 0},    // the real piece size
        {large_gray_gif(800, 700), 0},    // --smallest's real pieces, sampled in bands
        {large_gray_gif(300, 200), 1000}, // each piece primed with the one before
        {random_image(seed), 300},        {random_image(seed), 64},
        {several_images_gif(seed), 200},  {several_images_gif(seed), 0},
    };
    for (const invariance_case& c : cases) {
        for (int interlaced : {0, 1}) {
            conversion plain = convert(c.gif, interlaced, 1, c.piece_size);
            ASSERT_EQ(plain.status, 0);
            ASSERT_FALSE(plain.files.empty());
            expect_libpng_content(plain, "one thread");
            conversion smallest = convert_with(c.gif, interlaced, 1, c.piece_size, 0, 1);
            expect_same_but_smaller_data(plain, smallest, "--smallest");
            for (int threads : {2, 3, 16}) {
                for (const conversion* one : {&plain, &smallest}) {
                    conversion many = convert_with(c.gif, interlaced, threads, c.piece_size, 0,
                                                   one == &smallest ? 1 : 0);
                    EXPECT_EQ(many.status, 0);
                    EXPECT_EQ(many.files, one->files) << threads << " threads";
                }
            }
        }
    }
}

// An 8-bit palette image whose indices run in a gradient across and down.
bytes palette_gradient_gif(int width, int height) {
    std::vector<rgb> table;
    for (int i = 0; i < 256; ++i) {
        table.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(i / 2), 9});
    }
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<uint8_t>(i % width * 7 + i / width * 3);
    }
    bytes gif = gif_start(table);
    put_image(gif, width, height, pixels, 8);
    put_trailer(gif);
    return gif;
}

// Palette images are written unfiltered by default; a gradient of indices is where the search
// finds that a filter pays, and the file shrinks.
TEST(writer, smallest_filters_a_palette_gradient) {
    const int width = 300;
    const int height = 200;
    bytes gif = palette_gradient_gif(width, height);
    conversion plain = convert(gif, 0, 2, 0);
    conversion smallest = convert_with(gif, 0, 2, 0, 0, 1);
    expect_same_but_smaller_data(plain, smallest, "gradient");
    bytes data = image_data_content(smallest.files.at(0));
    ASSERT_EQ(data.size(), static_cast<size_t>(height) * (width + 1));
    EXPECT_NE(data[0 * (width + 1)] + data[100 * (width + 1)], 0);
    EXPECT_LT(smallest.files[0].size(), plain.files[0].size());
}

// An 8-bit palette image that --smallest must leave unfiltered, every row of it.
void expect_smallest_unfiltered(const std::vector<rgb>& table, int width, int height,
                                const std::vector<uint8_t>& pixels, const std::string& what) {
    bytes gif = gif_start(table);
    put_image(gif, width, height, pixels, 8);
    put_trailer(gif);
    conversion plain = convert(gif, 0, 2, 0);
    conversion smallest = convert_with(gif, 0, 2, 0, 0, 1);
    expect_same_but_smaller_data(plain, smallest, what);
    bytes data = image_data_content(smallest.files.at(0));
    ASSERT_EQ(data.size(), static_cast<size_t>(height) * (width + 1)) << what;
    for (int y = 0; y < height; ++y) {
        ASSERT_EQ(data[static_cast<size_t>(y) * (width + 1)], 0) << what << ", row " << y;
    }
}

// Waves dithered to the 8x8x4 colour cube, the table holding only the colours used, as an
// encoder writes a GIF of a photograph: its indices compress best unfiltered at libdeflate's
// near-optimal levels (4% smaller than with Sub at the strongest), while the fast level ranks
// them 7% behind Sub, so a search that let the fast level rule them out filters them.
TEST(writer, smallest_keeps_a_dithered_picture_unfiltered) {
    static constexpr int bayer[4][4] = {
        {0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    const int width = 512;
    const int height = 400;
    uint32_t seed = 5;
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height);
    std::vector<int> index_of(256, -1);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double t = (bayer[y & 3][x & 3] + (next_random(seed) % 16) + 0.5) / 32.0;
            double r = 0.5 + 0.5 * std::sin(x / 120.0 + y / 170.0);
            double g = 0.5 + 0.5 * std::sin(y / 120.0 - x / 170.0 + 1);
            double b = 0.5 + 0.5 * std::cos((x + y) / 120.0);
            int colour = std::min(7, int(r * 7 + t)) << 5 | std::min(7, int(g * 7 + t)) << 2 |
                         std::min(3, int(b * 3 + t));
            pixels[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(colour);
            index_of[colour] = 0;
        }
    }
    std::vector<rgb> cube;
    for (int c = 0; c < 256; ++c) {
        if (index_of[c] == 0) {
            index_of[c] = static_cast<int>(cube.size());
            cube.push_back({static_cast<uint8_t>((c >> 5) * 255 / 7),
                            static_cast<uint8_t>(((c >> 2) & 7) * 255 / 7),
                            static_cast<uint8_t>((c & 3) * 255 / 3)});
        }
    }
    for (uint8_t& p : pixels) {
        p = static_cast<uint8_t>(index_of[p]);
    }
    expect_smallest_unfiltered(cube, width, height, pixels, "dithered");
}

// A disc with a ring of 16 colours on a flat ground: the bands of a sample compress to so little
// that their starts outweigh the filters (Up makes them smallest), while None makes the whole
// image 14% smaller than Up at the strongest level.
TEST(writer, smallest_tries_a_flat_image_whole) {
    const int width = 320;
    const int height = 240;
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int d2 = (x - 260) * (x - 260) + (y - 200) * (y - 200);
            if (d2 <= 441) {
                pixels[static_cast<size_t>(y) * width + x] =
                    static_cast<uint8_t>(d2 <= 400 ? 3 : 4 + (x + y) % 16);
            }
        }
    }
    std::vector<rgb> table;
    for (int i = 0; i < 32; ++i) {
        table.push_back({static_cast<uint8_t>(i * 8), 40, static_cast<uint8_t>(255 - i * 8)});
    }
    expect_smallest_unfiltered(table, width, height, pixels, "flat");
}

// --smallest's pieces start without a window, so each cut costs bytes: an image is cut into as
// many pieces of at least 64 KiB as it holds, up to 16, all of one length, and never leaves a
// short last piece (one IDAT chunk per piece).
TEST(writer, smallest_cuts_an_image_into_pieces_of_one_length) {
    struct cut_case {
        int height; // rows of 512 bytes of image data
        size_t pieces;
    };
    const cut_case cases[] = {
        {100, 1},   // under 64 KiB
        {150, 1},   // 75 KiB: no piece of 11 KiB after one of 64
        {255, 1},   // just under two pieces' worth
        {300, 2},   // 150 KiB: two of 75, not 64, 64 and 22
        {2100, 16}, // 1,050 KiB: sixteen of 66 KiB, the most
        {4000, 16},
    };
    const int width = 511;
    for (const cut_case& c : cases) {
        conversion smallest = convert_with(palette_gradient_gif(width, c.height), 0, 3, 0, 0, 1);
        ASSERT_EQ(smallest.status, 0) << c.height;
        ASSERT_EQ(image_data_content(smallest.files.at(0)).size(),
                  static_cast<size_t>(c.height) * (width + 1));
        size_t chunks = 0;
        for (const png_chunk& chunk : list_chunks(smallest.files[0])) {
            chunks += chunk.type == "IDAT" ? 1 : 0;
        }
        EXPECT_EQ(chunks, c.pieces) << c.height << " rows";
    }
}

TEST(writer, animation_bytes_do_not_depend_on_the_thread_count) {
    for (const bytes& gif : {animation_gif(6, 200, 4), animation_gif(6, 16, 5)}) {
        for (int smallest : {0, 1}) {
            bytes one = convert_animation_file(gif, 1, 300, smallest);
            ASSERT_FALSE(one.empty());
            for (int threads : {2, 3, 16}) {
                EXPECT_EQ(convert_animation_file(gif, threads, 300, smallest), one)
                    << threads << " threads" << (smallest == 1 ? ", --smallest" : "");
            }
        }
    }
}

TEST(writer, workers_start_with_the_first_image_that_has_work_for_them) {
    // A sanitizer starts a thread of its own with the first one the process creates.
    thread_pool* first = pool_create(2);
    pool_start(first);
    pool_destroy(first);
    const int before = threads_of_this_process();
    lumivert_pool* pool = lumivert_pool_create_exact(4);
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

namespace {

// What a conversion to files on disk leaves: there the image data is made while the stream is
// read, and where an image's colour plan is certain before it ends, while it is decoded.
struct disk_run {
    int status = -1;
    int error = 0;
    std::string messages; // both streams, as they interleave
    std::map<std::string, bytes> files;
};

void keep_message(void* user, int, const char* text, size_t length) {
    static_cast<std::string*>(user)->append(text, length);
}

// Cancels at the first report of rows read beyond the first (reports come at most about once a
// millisecond, so a fast machine may see none), else when the writing begins.
int cancel_when_far(void*, const lumivert_progress* progress) {
    return (progress->stage == LUMIVERT_READING && progress->done > 0) ||
                   progress->stage == LUMIVERT_WRITING
               ? 1
               : 0;
}

// One conversion of `gif` as the file pic.gif on `context`, whose messages go to `messages`.
disk_run run_on_disk(lumivert_context* context, const bytes& gif, std::string* messages) {
    temp_dir dir;
    write_file(dir / "pic.gif", gif);
    disk_run run;
    messages->clear();
    lumivert_result result{};
    run.status = lumivert_convert_path(context, (dir / "pic.gif").c_str(), nullptr, &result);
    run.error = result.error;
    run.messages = *messages;
    for (const std::string& name : list_directory(dir.path)) {
        if (name != "pic.gif") {
            run.files[name] = read_file(dir / name);
        }
    }
    // The heading names the temporary directory.
    run.messages.erase(0, run.messages.find('\n') + 1);
    return run;
}

disk_run convert_on_disk(const bytes& gif, int threads, size_t piece_size, int recover,
                         int cancel = 0) {
    lumivert_pool* pool = lumivert_pool_create_exact(threads);
    lumivert_context* context = lumivert_context_create(pool);
    lumivert_set_option(context, LUMIVERT_OPT_RECOVER, recover);
    context->conversion.writer.data.test_piece_size = piece_size;
    if (cancel == 1) {
        lumivert_set_progress_callback(context, cancel_when_far, nullptr);
        // Every report, so that the cancel lands where it is asked for on any machine.
        context->conversion.watch.progress_every_report = 1;
    }
    std::string messages;
    lumivert_set_message_callback(context, keep_message, &messages);
    disk_run run = run_on_disk(context, gif, &messages);
    lumivert_context_free(context);
    lumivert_pool_free(pool);
    return run;
}

// The files of the same stream converted to memory on one thread, which makes no image's data
// before the image is decoded, named as on disk.
std::map<std::string, bytes> files_made_after_each_image(const bytes& gif, size_t piece_size,
                                                         int recover) {
    lumivert_pool* pool = lumivert_pool_create(1);
    lumivert_context* context = lumivert_context_create(pool);
    lumivert_set_option(context, LUMIVERT_OPT_RECOVER, recover);
    context->conversion.writer.data.test_piece_size = piece_size;
    std::vector<bytes> files;
    lumivert_convert_memory(context, gif.data(), gif.size(), "pic.gif", keep_output, &files,
                            nullptr);
    lumivert_context_free(context);
    lumivert_pool_free(pool);
    std::map<std::string, bytes> named;
    for (size_t k = 0; k < files.size(); ++k) {
        char name[16];
        snprintf(name, sizeof name, k == 0 ? "pic.png" : "pic.p%02zu", k);
        named[name] = files[k];
    }
    return named;
}

// Its first 16 entries gray, the rest colours: an image whose first rows use only those 16 has
// a plan that becomes certain only at the row where a colour above them comes. A table of
// fewer entries than 256 makes an index of 200 a bad value, which `bad_row` puts in its row.
bytes late_colour_gif(int width, int height, int colour_row, int interlaced, int entries = 256,
                      int bad_row = -1) {
    std::vector<rgb> table;
    for (int i = 0; i < entries; ++i) {
        table.push_back(i < 16 ? rgb{static_cast<uint8_t>(i * 17), static_cast<uint8_t>(i * 17),
                                     static_cast<uint8_t>(i * 17)}
                               : rgb{static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 40});
    }
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height);
    uint32_t seed = 5;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint32_t noise = next_random(seed);
            int v = y < colour_row   ? (x / 4 + y + static_cast<int>(noise % 3)) % 16
                    : noise % 5 == 0 ? static_cast<int>(noise >> 8) % entries
                                     : (x + y) % 16;
            pixels[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(v);
        }
    }
    if (bad_row >= 0) {
        pixels[static_cast<size_t>(bad_row) * width + width / 2] = 200;
    }
    bytes gif = gif_start(table);
    put_image(gif, width, height, interlaced == 1 ? interlace_rows(pixels, width, height) : pixels,
              8, interlaced == 1 ? 0x40 : 0);
    put_trailer(gif);
    return gif;
}

// Gray in a table of 16 levels (4 bits), or of 256 (8 bits, filtered) whose entry 0 is a light
// gray that no pixel uses, so that salvaged rows (of index 0, not counted) differ from it.
bytes gray_levels_gif(int width, int height, int levels) {
    std::vector<rgb> table = gray_ramp(levels);
    if (levels == 256) {
        table[0] = rgb{201, 201, 201};
    }
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height);
    uint32_t seed = 11;
    for (size_t i = 0; i < pixels.size(); ++i) {
        int v = static_cast<int>((i % width) / 3 + i / width + next_random(seed) % 7);
        pixels[i] = static_cast<uint8_t>(1 + v % (levels - 1));
    }
    bytes gif = gif_start(table);
    put_image(gif, width, height, pixels, 8);
    put_trailer(gif);
    return gif;
}

// The stream cut in the middle of its (only) image's data.
bytes cut_in_half(const bytes& gif) {
    return bytes(gif.begin(), gif.begin() + static_cast<long>(gif.size() / 2));
}

struct early_case {
    const char* name;
    bytes gif;
};

std::vector<early_case> early_cases() {
    return {
        {"a colour from row 40", late_colour_gif(150, 120, 40, 0)},
        {"a colour from row 40, interlaced", late_colour_gif(150, 120, 40, 1)},
        {"a colour from the first row", late_colour_gif(100, 90, 0, 0)},
        {"16 grays", gray_levels_gif(160, 90, 16)},
        {"256 grays, filtered", gray_levels_gif(130, 100, 256)},
    };
}

} // namespace

TEST(writer, images_made_while_they_are_decoded_are_those_made_after_each_image) {
    for (const early_case& c : early_cases()) {
        for (size_t piece_size : {size_t{0}, size_t{97}, size_t{1000}}) {
            std::map<std::string, bytes> after = files_made_after_each_image(c.gif, piece_size, 0);
            ASSERT_EQ(after.size(), 1u) << c.name;
            disk_run one = convert_on_disk(c.gif, 1, piece_size, 0);
            ASSERT_EQ(one.status, 0) << c.name;
            EXPECT_TRUE(one.files == after) << c.name << ", pieces of " << piece_size;
            for (int threads : {2, 3, 16}) {
                disk_run many = convert_on_disk(c.gif, threads, piece_size, 0);
                EXPECT_EQ(many.status, 0) << c.name;
                EXPECT_EQ(many.messages, one.messages) << c.name << ", " << threads;
                EXPECT_TRUE(many.files == after)
                    << c.name << ", pieces of " << piece_size << ", " << threads << " threads";
            }
        }
    }
}

// A stream that ends in the middle of an image, or a bad value in it, after some of its pieces
// were made: without -r nothing is left, with -r the rows before the fault keep their bytes and
// the salvaged ones follow, as when the image is written after it is decoded; the messages are
// those of one thread, which makes nothing early.
TEST(writer, a_fault_after_pieces_were_made_early_leaves_what_one_thread_leaves) {
    std::vector<early_case> cases;
    for (const early_case& c : early_cases()) {
        cases.push_back({c.name, cut_in_half(c.gif)});
    }
    cases.push_back({"a bad value in row 100", late_colour_gif(150, 120, 10, 0, 128, 100)});
    cases.push_back(
        {"a bad value in row 50, interlaced", late_colour_gif(150, 120, 10, 1, 128, 50)});
    for (const early_case& c : cases) {
        for (int recover : {0, 1}) {
            disk_run one = convert_on_disk(c.gif, 1, 97, recover);
            if (recover == 0) {
                EXPECT_EQ(one.status, 1) << c.name;
                EXPECT_TRUE(one.files.empty()) << c.name;
            } else {
                EXPECT_TRUE(one.files == files_made_after_each_image(c.gif, 97, 1)) << c.name;
            }
            for (int threads : {3, 16}) {
                disk_run many = convert_on_disk(c.gif, threads, 97, recover);
                EXPECT_EQ(many.status, one.status) << c.name << ", -r " << recover;
                EXPECT_EQ(many.messages, one.messages) << c.name << ", -r " << recover;
                EXPECT_TRUE(many.files == one.files)
                    << c.name << ", -r " << recover << ", " << threads << " threads";
            }
        }
    }
}

TEST(writer, a_cancel_while_pieces_are_made_early_leaves_nothing) {
    // Large enough to be read for several milliseconds.
    const early_case cases[] = {{"palette", late_colour_gif(1500, 1000, 100, 0)},
                                {"gray", gray_levels_gif(1500, 1000, 256)}};
    for (const early_case& c : cases) {
        for (int threads : {1, 3, 16}) {
            disk_run run = convert_on_disk(c.gif, threads, 997, 0, 1);
            EXPECT_EQ(run.status, 1) << c.name << ", " << threads;
            EXPECT_EQ(run.error, LUMIVERT_E_CANCELLED) << c.name << ", " << threads;
            EXPECT_TRUE(run.files.empty()) << c.name << ", " << threads;
        }
    }
}

// The allocation hook of unit_decoder.cpp: the chosen allocation of the library's own code
// fails.
extern std::atomic<long> allocations_until_failure;
extern std::atomic<int> allocation_failed;

// Memory running out at each allocation in turn, with two images whose pieces are made while
// they are decoded (the second while the first is still being written): a run that goes on
// gives the files and messages of a run with memory to spare, and every other ends with the
// program's two lines and leaves only files completed before, whole. ASan finds anything left
// unfreed, TSan a piece still running on pixels that went.
TEST(writer, memory_running_out_while_pieces_are_made_early_changes_no_output) {
    const std::string tail = "fatal error, out of memory\nexiting ungracefully\n";
    std::vector<rgb> table;
    for (int i = 0; i < 256; ++i) {
        table.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 40});
    }
    bytes gif = gif_start(table);
    uint32_t seed = 3;
    for (int k = 0; k < 2; ++k) {
        std::vector<uint8_t> pixels(120 * 80);
        for (size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = static_cast<uint8_t>(i % 7 == 0 ? next_random(seed) : i / 50 + k);
        }
        put_image(gif, 120, 80, pixels, 8);
    }
    put_trailer(gif);
    lumivert_pool* pool = lumivert_pool_create_exact(3);
    lumivert_context* context = lumivert_context_create(pool);
    context->conversion.writer.data.test_piece_size = 500;
    // The message streams are made before memory runs short.
    std::string messages;
    lumivert_set_message_callback(context, keep_message, &messages);
    disk_run good = run_on_disk(context, gif, &messages);
    ASSERT_EQ(good.status, 0);
    ASSERT_EQ(good.files.size(), 2u);
    int failures = 0;
    int recovered = 0;
    for (long nth = 1; nth < 100000; ++nth) {
        allocation_failed = 0;
        allocations_until_failure = nth;
        disk_run got = run_on_disk(context, gif, &messages);
        allocations_until_failure = 0;
        if (allocation_failed == 0) {
            break;
        }
        if (got.status == 0) {
            ++recovered;
            EXPECT_EQ(got.messages, good.messages) << nth;
            EXPECT_TRUE(got.files == good.files) << nth;
            continue;
        }
        ++failures;
        EXPECT_EQ(got.error, LUMIVERT_E_NO_MEMORY) << nth;
        ASSERT_GE(got.messages.size(), tail.size()) << nth;
        EXPECT_EQ(got.messages.substr(got.messages.size() - tail.size()), tail) << nth;
        for (const auto& [name, png] : got.files) {
            EXPECT_TRUE(good.files.count(name) == 1 && good.files[name] == png) << nth << name;
        }
    }
    // Most allocations have a relief here (the pieces made early, the buffers, the workers).
    EXPECT_GT(recovered, 10);
    EXPECT_GT(failures, 0);
    lumivert_context_free(context);
    lumivert_pool_free(pool);
}
