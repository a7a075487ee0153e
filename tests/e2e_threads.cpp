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
    uint32_t seed = 5;
    for (size_t i = 0; i < pixels.size(); ++i) {
        seed = seed * 1103515245 + 12345;
        pixels[i] = static_cast<uint8_t>((i % width + i / width) / 6 + (seed >> 28));
    }
    bytes gif = gif_start(gray_ramp(256));
    put_image(gif, width, height, pixels, 8);
    put_trailer(gif);
    return gif;
}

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
    for (const char* setting : {"", "0", "-2", "two", "3x", " 4"}) {
        temp_dir dir;
        write_file(dir / "one.gif", small_gif());
        write_file(dir / "two.gif", small_gif());
        child_setup setup;
        setup.environment.push_back(std::string("LUMIVERT_THREADS=") + setting);
        run_result r = run_lumivert({"-p", "one.gif", "two.gif"}, dir.path, {}, setup);
        EXPECT_EQ(r.status, 0) << setting;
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
        EXPECT_EQ(read_file(dir / "pic.gif"), gif);
        EXPECT_EQ(list_directory(dir.path), std::vector<std::string>{"pic.gif"});
    }
    EXPECT_EQ(results[0].status, 1);
    const std::string tail = "libpng error: Write Error\nsetjmp returns error condition\n";
    ASSERT_GE(results[0].err.size(), tail.size());
    EXPECT_EQ(results[0].err.substr(results[0].err.size() - tail.size()), tail);
    EXPECT_EQ(results[1].status, results[0].status);
    EXPECT_EQ(results[1].out, results[0].out);
    EXPECT_EQ(results[1].err, results[0].err);
}
