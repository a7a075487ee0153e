// The image data compressed on several threads: the same files, messages and status whatever
// LUMIVERT_THREADS says, a bad setting reported once, and a failed write in the middle of an
// image that is being compressed in parallel.
#include <sched.h>
#include <unistd.h>

#include "e2e.h"

namespace {

// 8-bit gray, filtered, over a megabyte of image data: many pieces.
bytes large_gif() {
    const int width = 900;
    const int height = 600;
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height);
    // The fixed seed makes the pixels the same in every call, so results of separate runs can be
    // compared byte for byte.
    uint32_t seed = 5;
    for (size_t i = 0; i < pixels.size(); ++i) {
        seed = seed * 1103515245 + 12345;
        // The gradient reaches (899 + 599) / 6 = 249 and the top four bits of the seed add up to
        // 15, so a sum can be 264, which the cast wraps to 8. The noise is taken from the top
        // because the low bits of such a generator repeat in short cycles.
        pixels[i] = static_cast<uint8_t>((i % width + i / width) / 6 + (seed >> 28));
    }
    bytes gif = gif_start(gray_ramp(256));
    put_image(gif, width, height, pixels, 8);
    put_trailer(gif);
    return gif;
}

// 8-bit gray noise over a gradient in each of `sizes`, one image after another in one stream.
bytes gray_images_gif(const std::vector<std::pair<int, int>>& sizes) {
    bytes gif = gif_start(gray_ramp(256));
    // The seed runs on from one image to the next, so the images do not share their noise.
    uint32_t seed = 11;
    for (const auto& [width, height] : sizes) {
        std::vector<uint8_t> pixels(static_cast<size_t>(width) * height);
        for (size_t i = 0; i < pixels.size(); ++i) {
            seed = seed * 1103515245 + 12345;
            pixels[i] = static_cast<uint8_t>((i % width + i / width) / 5 + (seed >> 27));
        }
        put_image(gif, width, height, pixels, 8);
    }
    put_trailer(gif);
    return gif;
}

// Expects pic.gif in the directory already. An empty thread count adds no LUMIVERT_THREADS to the
// child's environment, so this helper cannot pass an empty setting; the test of bad settings
// builds its own child_setup for that. The arguments are taken by value, so adding the file name
// leaves the caller's list alone.
run_result convert_with_threads(const temp_dir& dir, const std::string& threads,
                                std::vector<std::string> args, long file_size_limit = 0) {
    child_setup setup;
    setup.file_size_limit = file_size_limit;
    if (!threads.empty()) {
        setup.environment.push_back("LUMIVERT_THREADS=" + threads);
    }
    args.push_back("pic.gif");
    return run_lumivert(args, dir.path, {}, setup);
}

// Counts the processors this process may run on, which can be fewer than the machine has, and
// falls back to 1 if the call fails. The expected message about a bad setting contains this
// number, so it must agree with the program's own default.
int available_cpus() {
    cpu_set_t cpus;
    return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
}

} // namespace

TEST(threads, files_messages_and_status_do_not_depend_on_the_thread_count) {
    bytes gif = large_gif();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-i"}}) {
        temp_dir reference_dir;
        write_file(reference_dir / "pic.gif", gif);
        run_result reference = convert_with_threads(reference_dir, "1", args);
        ASSERT_EQ(reference.status, 0);
        bytes png = read_file(reference_dir / "pic.png");
        EXPECT_TRUE(pngcheck_accepts(reference_dir / "pic.png"));
        // With -i the progress display runs through the seven passes of PNG interlacing instead of
        // one.
        EXPECT_EQ(reference.out,
                  "pic.gif:\nnumber of images 1\n" + progress(600, args.empty() ? 1 : 7));
        for (const char* threads : {"2", "3", "64"}) {
            temp_dir dir;
            write_file(dir / "pic.gif", gif);
            run_result r = convert_with_threads(dir, threads, args);
            EXPECT_EQ(r.status, 0) << threads;
            EXPECT_EQ(r.out, reference.out) << threads;
            EXPECT_EQ(r.err, reference.err) << threads;
            EXPECT_EQ(read_file(dir / "pic.png"), png) << threads;
        }
    }
}

TEST(threads, a_setting_that_is_not_a_count_is_reported_once) {
    const std::string cpus = std::to_string(available_cpus());
    // The last two begin like numbers: a plain strtol would read 3 from "3x" and skip the blank in
    // " 4". Both must be refused, so the whole text has to be the number.
    for (const char* setting : {"", "0", "-2", "two", "3x", " 4"}) {
        temp_dir dir;
        write_file(dir / "one.gif", small_gif());
        write_file(dir / "two.gif", small_gif());
        child_setup setup;
        setup.environment.push_back(std::string("LUMIVERT_THREADS=") + setting);
        run_result r = run_lumivert({"-p", "one.gif", "two.gif"}, dir.path, {}, setup);
        EXPECT_EQ(r.status, 0) << setting;
        // Two files are converted so that a report made for each file would show up twice. It is
        // expected once, after the banner and before the first file's messages, and the status
        // stays 0 because the program goes on with its default count.
        EXPECT_EQ(r.err, banner() + "LUMIVERT_THREADS=" + setting +
                             " is not a whole number from 1 up; using " + cpus + " threads\n" +
                             small_gif_err() + small_gif_err())
            << setting;
    }
}

TEST(threads, full_disk_in_the_middle_of_a_parallel_image) {
    bytes gif = large_gif();
    std::vector<run_result> results;
    for (const char* threads : {"1", ""}) {
        temp_dir dir;
        write_file(dir / "pic.gif", gif);
        // Far less than the image data's megabyte: the write fails while pieces are in flight.
        results.push_back(convert_with_threads(dir, threads, {"-dp"}, 100000));
        // The input must survive the failed write although -d is given, and no partial or
        // temporary output may stay beside it.
        EXPECT_EQ(read_file(dir / "pic.gif"), gif);
        EXPECT_EQ(list_directory(dir.path), std::vector<std::string>{"pic.gif"});
    }
    EXPECT_EQ(results[0].status, 1);
    const std::string tail =
        "libpng error: Write Error\nsetjmp returns error condition\npic.png: File too large\n";
    // The sizes are unsigned: if the messages were shorter than the tail, the subtraction below
    // would wrap and substr would throw.
    ASSERT_GE(results[0].err.size(), tail.size());
    EXPECT_EQ(results[0].err.substr(results[0].err.size() - tail.size()), tail);
    EXPECT_EQ(results[1].status, results[0].status);
    EXPECT_EQ(results[1].out, results[0].out);
    EXPECT_EQ(results[1].err, results[0].err);
}

TEST(threads, a_full_disk_in_an_image_pipelined_behind_another) {
    // The second image's file outgrows the limit that the first and the third fit in; its pieces
    // are handed out while the first image's last ones compress.
    bytes gif = gray_images_gif({{300, 200}, {900, 600}, {200, 100}});
    // The limit applies to each file by itself. The first image has 60000 pixels and the third
    // 20000, which fit even uncompressed at a byte each; the second has 540000 with five bits of
    // noise in each, roughly 337500 bytes that compression cannot remove.
    const long limit = 150000;
    std::vector<run_result> results;
    std::vector<std::vector<bytes>> files;
    for (const char* threads : {"1", ""}) {
        temp_dir dir;
        write_file(dir / "pic.gif", gif);
        child_setup setup;
        setup.file_size_limit = limit;
        // Both streams go into one text, since the order of summaries and errors is what the test
        // compares.
        setup.merge_stderr = true;
        if (threads[0] != '\0') {
            setup.environment.push_back(std::string("LUMIVERT_THREADS=") + threads);
        }
        results.push_back(run_lumivert({"-p", "pic.gif"}, dir.path, {}, setup));
        files.push_back({read_file(dir / "pic.png"), read_file(dir / "pic.p02")});
        EXPECT_TRUE(pngcheck_accepts(dir / "pic.png"));
        EXPECT_TRUE(pngcheck_accepts(dir / "pic.p02"));
    }
    const std::string& all = results[0].out;
    EXPECT_EQ(results[0].status, 1);
    const std::string summary = "colors used, highest color";
    // Each search starts one past the previous hit, which gives the positions of the second and,
    // below, the third summary. The error has to lie between them: after the summary of the image
    // that fails and before that of the next one.
    size_t second_summary = all.find(summary, all.find(summary) + 1);
    size_t error = all.find(
        "libpng error: Write Error\nsetjmp returns error condition\npic.p01: File too large\n");
    size_t third_summary = all.find(summary, second_summary + 1);
    ASSERT_NE(error, std::string::npos) << all;
    EXPECT_LT(second_summary, error);
    EXPECT_LT(error, third_summary);
    // Rules out a fourth summary and a missing third one too: npos + 1 wraps to 0, so the search
    // would start over and find the first summary.
    EXPECT_EQ(all.find(summary, third_summary + 1), std::string::npos);
    EXPECT_EQ(results[1].status, results[0].status);
    EXPECT_EQ(results[1].out, results[0].out);
    EXPECT_EQ(files[1], files[0]);
}

TEST(threads, an_address_space_limit_that_one_thread_fits_every_thread_count_fits) {
    if (instrumented_run()) {
        GTEST_SKIP() << "address-space limits mean nothing under a sanitizer or valgrind";
    }
    // Large enough that the pieces of many threads would need far more than one thread does.
    bytes gif = gray_images_gif({{1200, 900}, {800, 600}});
    // Counts the limits under which the single-threaded run succeeded.
    int fitted = 0;
    for (long mebibytes = 12; mebibytes <= 30; mebibytes += 2) {
        std::vector<run_result> results;
        std::vector<bytes> pngs;
        for (const char* threads : {"1", "64"}) {
            temp_dir dir;
            write_file(dir / "pic.gif", gif);
            child_setup setup;
            // The shift by 20 turns mebibytes into bytes: 12 becomes 12582912.
            setup.address_space_limit = mebibytes << 20;
            setup.environment.push_back(std::string("LUMIVERT_THREADS=") + threads);
            results.push_back(run_lumivert({"-p", "pic.gif"}, dir.path, {}, setup));
            pngs.push_back(read_file(dir / "pic.p01"));
        }
        // Limits rise from one pass to the next, so once one thread has fitted, a later failure
        // would mean that memory use is not steady.
        if (fitted > 0) {
            EXPECT_EQ(results[0].status, 0) << mebibytes << " MiB: a larger limit must fit too";
        }
        // Where one thread does not fit, the run must still end with the out-of-memory message,
        // and the result with 64 threads is left unchecked.
        if (results[0].status != 0) {
            const std::string tail = "fatal error, out of memory\nexiting ungracefully\n";
            ASSERT_GE(results[0].err.size(), tail.size()) << mebibytes;
            EXPECT_EQ(results[0].err.substr(results[0].err.size() - tail.size()), tail);
            continue;
        }
        ++fitted;
        // From here on one thread has fitted, so 64 must as well, with the same messages and the
        // same second image; a report of having fewer threads would fail the comparison.
        EXPECT_EQ(results[1].status, 0) << mebibytes << " MiB";
        EXPECT_EQ(results[1].err, results[0].err) << mebibytes << " MiB";
        EXPECT_EQ(pngs[1], pngs[0]) << mebibytes << " MiB";
    }
    // Without this the test would pass when no limit in the range was large enough and nothing had
    // been compared.
    EXPECT_GT(fitted, 0);
}
