// Hostile and failing situations: truncated streams, full disks, outputs that cannot be
// created, memory exhaustion and huge declared sizes backed by a few bytes.
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <unistd.h>

#include "decode_helper.h"
#include "lib/lumivert.h"
#include <sys/stat.h>

#include "decode_helper.h"
#include "e2e.h"
#include "fixtures.h"

namespace fs = std::filesystem;

namespace {

// Sends the program's standard output and error to /dev/null while it lives.
struct silenced {
    int saved_out = dup(1);
    int saved_err = dup(2);
    silenced() {
        fflush(stdout);
        fflush(stderr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    ~silenced() {
        fflush(stdout);
        fflush(stderr);
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        close(saved_out);
        close(saved_err);
    }
};

// Each image declares width by height but carries the codes of just three pixels, with indexes 1,
// 2 and 3 in a table of four colours. The blocks are complete and the trailer is there; what runs
// short is the raster. The size of the stream grows with the number of images, not with the
// declared dimensions.
bytes huge_image_gif(int width, int height, int images) {
    bytes gif = gif_start({{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 0, 255}});
    for (int i = 0; i < images; ++i) {
        put_image_descriptor(gif, 0, 0, width, height);
        put_image_data(gif, 2, lzw_encode({1, 2, 3}, 2));
    }
    put_trailer(gif);
    return gif;
}

} // namespace

// The first output, at the name it is handed; the others are not looked at.
int save_first(void* user, const char* name, const unsigned char* png, size_t length) {
    // The caller hands over the address of its own path string as user, and the whole path is
    // compared. The test must therefore build that string just as the output is named: prefix.gif
    // gives prefix.png in the same directory.
    const auto* first = static_cast<const std::string*>(user);
    if (*first == name) {
        write_file(*first, bytes(png, png + length));
    }
    return 0;
}

TEST(robustness, every_prefix_of_every_fixture_converts_or_fails_cleanly) {
    // The result of each whole fixture without -r and with it. The broken images fail unless
    // salvaged; an image of no width fails in libpng either way.
    const std::map<std::string, std::pair<int, int>> whole = {
        {"palette-1", {0, 0}},
        {"palette-2", {0, 0}},
        {"palette-3", {0, 0}},
        {"palette-4", {0, 0}},
        {"palette-5", {0, 0}},
        {"palette-6", {0, 0}},
        {"palette-7", {0, 0}},
        {"palette-8", {0, 0}},
        {"gray-transparent", {0, 0}},
        {"animation", {0, 0}},
        {"default-colours", {0, 0}},
        {"one-byte-sub-blocks", {0, 0}},
        {"plain-text-and-unknown", {1, 1}},
        {"broken-images", {1, 0}},
        {"large-and-empty", {1, 1}},
        {"lzw-faults", {1, 0}},
    };
    temp_dir dir;
    std::string name = dir / "prefix.gif";
    std::string first_output = dir / "prefix.png";
    for (const named_fixture& fixture : fixture_gifs()) {
        // A fixture with no entry in the table stops the test here, before at() could throw, so a
        // new fixture needs its two expected results added above.
        ASSERT_EQ(whole.count(fixture.name), 1u) << fixture.name;
        auto [plain, salvaged] = whole.at(fixture.name);
        // The bounds take in both ends: length 0 is an empty stream, and the last pass is the
        // whole fixture, the one case whose result comes from the table.
        for (size_t length = 0; length <= fixture.gif.size(); ++length) {
            for (int recover : {0, 1}) {

                bytes prefix(fixture.gif.begin(), fixture.gif.begin() + static_cast<long>(length));
                // One path serves the whole test. Without the removal, a run that returned 0 but
                // wrote nothing would find the PNG of an earlier prefix and pass the decoding
                // check below.
                remove(first_output.c_str());
                lumivert_context* context = lumivert_context_create(nullptr);
                lumivert_set_option(context, LUMIVERT_OPT_RECOVER, recover);
                FILE* input = stream_of(prefix);
                int result = lumivert_convert_stream(context, input, name.c_str(), save_first,
                                                     &first_output, nullptr);
                fclose(input);
                lumivert_context_free(context);
                std::string label =
                    fixture.name + " " + std::to_string(length) + " " + std::to_string(recover);
                // 13 bytes are the 6-byte signature and the 7-byte screen descriptor. From there
                // up to one byte short of the whole, recovery may give either result, and the
                // decoding check that follows applies if it succeeds.
                if (length == fixture.gif.size()) {
                    ASSERT_EQ(result, recover == 0 ? plain : salvaged) << label;
                } else if (recover == 0 || length < 13) {
                    // Only the whole stream (which ends with its trailer) converts without -r,
                    // and nothing converts without a header and a screen descriptor.
                    ASSERT_EQ(result, 1) << label;
                }
                if (result == 0) {
                    ASSERT_GT(decode_png(first_output).width, 0u) << label;
                }
            }
        }
    }
}

TEST(robustness, exhausted_memory_is_fatal_and_stops_the_run) {
    if (instrumented_run()) {
        GTEST_SKIP() << "address-space limits do not apply under sanitizers or valgrind";
    }
    temp_dir dir;
    write_file(dir / "huge.gif", huge_image_gif(65535, 65535, 1));
    write_file(dir / "later.gif", small_gif());
    child_setup setup;
    // At one byte a pixel the declared raster is 65535 * 65535 = 4294836225 bytes, about 16 times
    // this limit, so the child cannot reserve it.
    setup.address_space_limit = 256L * 1024 * 1024;
    run_result r = run_lumivert({"-p", "huge.gif", "later.gif"}, dir.path, {}, setup);
    EXPECT_EQ(r.status, 1);
    // The missing line for later.gif, and the directory list below without an output for it, show
    // that the run ended at the first file instead of going on to the next.
    EXPECT_EQ(r.out, "huge.gif:\n");
    EXPECT_EQ(r.err, banner() + "reading 65535 by 65535 GIF image\n"
                                "fatal error, out of memory\nexiting ungracefully\n");
    EXPECT_EQ(list_directory(dir.path), (std::vector<std::string>{"huge.gif", "later.gif"}));
}

TEST(robustness, huge_declared_sizes_cost_only_what_the_data_holds) {
    struct huge_case {
        int width, height, images;
    };
    // The first case is one raster of about 4 GiB, the second 3000 rasters that add up to
    // 196605000 bytes, about 187 MiB. Both are far above the 64 MiB allowed below, so the pair
    // catches memory spent on one image's declared pixels as well as memory piled up over many
    // images.
    for (const huge_case& c : {huge_case{65535, 65535, 1}, huge_case{65535, 1, 3000}}) {
        temp_dir dir;
        run_result r = convert_in(dir, huge_image_gif(c.width, c.height, c.images), {"-p"});
        std::string reading = "reading " + std::to_string(c.width) + " by " +
                              std::to_string(c.height) + " GIF image\n";
        std::string expected = banner() + reading +
                               "image reading error, use option -r to recover partial data of "
                               "a broken image\n";
        // Counting starts at 1 because the first image's line is already in the text, ahead of the
        // error. Later images are still announced but the error is not repeated: 3000 images give
        // 3000 reading lines and one error.
        for (int i = 1; i < c.images; ++i) {
            expected += reading;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "pic.gif:\n");
        EXPECT_EQ(r.err, expected + "end of GIF data stream\n");
        EXPECT_EQ(list_directory(dir.path), std::vector<std::string>{"pic.gif"});
        if (!instrumented_run()) {
            EXPECT_LT(r.max_rss_kb, 64 * 1024) << c.width << "x" << c.height;
        }
    }
}

TEST(robustness, huge_broken_image_is_salvaged_whole_under_r) {
    if (instrumented_run()) {
        GTEST_SKIP() << "four gigabytes of raster are too slow under instrumentation";
    }
    temp_dir dir;
    run_result r = convert_in(dir, huge_image_gif(65535, 65535, 1), {"-pr"});
    EXPECT_EQ(r.status, 0);
    // The pixels present have indexes 1, 2 and 3, hence three colours and a highest of 3, which
    // fits in 2 bits. The filled-in rest does not count as a fourth colour.
    EXPECT_EQ(r.err, banner() + "reading 65535 by 65535 GIF image\nend of GIF data stream\n"
                                "3 colors used, highest color 3, palette, bitdepth 2\n");
    std::vector<png_chunk> chunks = list_chunks(read_file(dir / "pic.png"));
    ASSERT_FALSE(chunks.empty());
    // The header chunk comes first in a PNG and begins with width and height, four bytes each,
    // most significant first. Reading them from the chunk list avoids decoding four gigabytes of
    // samples.
    EXPECT_EQ(big_endian_32(&chunks[0].data[0]), 65535u);
    EXPECT_EQ(big_endian_32(&chunks[0].data[4]), 65535u);
}

TEST(robustness, many_wide_salvaged_images_are_all_written) {
    temp_dir dir;
    run_result r = convert_in(dir, huge_image_gif(65535, 1, 200), {"-pr"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "pic.gif:\nnumber of images 200\n");
    // The 201 entries are the input and 200 outputs. The first output is pic.png and numbering
    // begins with p01 for the second, so the last one is p199.
    EXPECT_EQ(list_directory(dir.path).size(), 201u);
    png_decoded last = decode_png(dir / "pic.p199");
    EXPECT_EQ(last.width, 65535u);
    // Offset 2 is the last pixel the data holds, index 3; offset 3 is the first one it lacks and
    // must come out as 0.
    EXPECT_EQ(last.samples[2], 3);
    EXPECT_EQ(last.samples[3], 0);
}

TEST(robustness, output_in_a_vanished_directory_is_reported) {
    if (getenv("LUMIVERT_WRAPPER") != nullptr) {
        GTEST_SKIP() << "a wrapper's own start-up complains about the vanished directory";
    }
    temp_dir dir;
    std::string gone = dir / "gone";
    fs::create_directory(gone);
    bytes gif = small_gif();
    child_setup setup;
    setup.vanish_directory = true;
    // The input comes through a pipe and so does not depend on the directory, which leaves the
    // output as the thing that fails. Output made from standard input is named noname.png.
    run_result r = run_lumivert(
        {"-p"}, gone, {stdin_kind::pipe_data, std::string(gif.begin(), gif.end())}, setup);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "stdin:\nnumber of images 1\n");
    // Cutting the usual messages at the colour summary keeps those of the reading stage: the image
    // is read and counted, and the error stands where the summary would begin.
    EXPECT_EQ(r.err, banner() + small_gif_err().substr(0, small_gif_err().find("3 colors")) +
                         "noname.png: No such file or directory\n");
}

TEST(robustness, read_only_places_stop_a_user_who_is_not_root) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "file modes do not stop root; a directory in the way covers that case";
    }
    temp_dir dir;
    write_file(dir / "pic.gif", small_gif());
    write_file(dir / "pic.png", bytes{1});
    // Just the old output loses its write permission. The directory stays writable, so a new file
    // could still be renamed over the old one; the test demands that the mode of the existing file
    // is respected all the same.
    chmod((dir / "pic.png").c_str(), 0444);
    run_result r = run_lumivert({"-dp", "pic.gif"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, banner() + small_gif_err().substr(0, small_gif_err().find("3 colors")) +
                         "pic.png: Permission denied\n");
    EXPECT_TRUE(fs::exists(dir / "pic.gif"));
}
