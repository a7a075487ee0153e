// What the library's caller learns of a conversion: the error code, errno and the line that says
// why for each way an input fails, the names of the outputs, refused arguments, the pixel limits
// and cancelling from the progress callback.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fixtures.h"
#include "lib/driver.h"
#include "lib/lumivert.h"
#include "png/pool.h"
#include "png_inspect.h"
#include "run_program.h"

using namespace lumivert;

namespace {

// Starts at status -1, which neither a success (0) nor a refusal or failure (1) gives, so a run
// whose status was not set stands out. The callbacks below fill names and messages through the
// user pointer while the conversion runs.
struct caught {
    int status = -1;
    lumivert_result result{};
    std::vector<std::string> names;
    std::string messages; // both streams
};

// Accepts an output by returning 0 and records its name in the order of arrival. The user pointer
// must be a caught, since it is cast without a check; use keep_any where no such record is at
// hand.
int keep_name(void* user, const char* name, const unsigned char*, size_t) {
    static_cast<caught*>(user)->names.push_back(name);
    return 0;
}

// A nonzero return tells the library that the caller would not take the output, which it reports
// as LUMIVERT_E_WRITE.
int refuse_all(void*, const char*, const unsigned char*, size_t) {
    return 1;
}

// Appends by length, so it does not depend on the text ending in a zero byte. The int that tells
// the streams apart is dropped, which merges them in the order of the calls.
void keep_messages(void* user, int, const char* text, size_t length) {
    static_cast<caught*>(user)->messages.append(text, length);
}

// Runs one conversion in memory under the name in.gif, from which the expected names in.png,
// in.p01 and so on derive. With animation 1 it makes the animation, with another value the
// separate images. The same record serves both callbacks as their user pointer, so another output
// function must either take a caught or ignore the pointer, as refuse_all does.
caught convert(lumivert_context* context, const bytes& gif, int animation = 0,
               lumivert_output_fn output = keep_name) {
    caught run;
    lumivert_set_message_callback(context, keep_messages, &run);
    run.status = animation == 1 ? lumivert_apng_memory(context, gif.data(), gif.size(), "in.gif",
                                                       output, &run, &run.result)
                                : lumivert_convert_memory(context, gif.data(), gif.size(), "in.gif",
                                                          output, &run, &run.result);
    // The context outlives this call but the local record does not, so the callback has to go
    // before returning; a later conversion on the same context would otherwise write through a
    // dangling pointer.
    lumivert_set_message_callback(context, nullptr, nullptr);
    return run;
}

// Two 4 by 4 images of one colour each, 16 pixels apiece and 32 together. The stream pixel limits
// of 31 and 32 further down rest on that sum, and the cut lengths in the error cases on this
// layout.
bytes two_images() {
    bytes gif = gif_start(gray_ramp(4));
    put_image(gif, 4, 4, std::vector<uint8_t>(16, 1), 2);
    put_image(gif, 4, 4, std::vector<uint8_t>(16, 2), 2);
    put_trailer(gif);
    return gif;
}

// Puts the extension ahead of a good image, so a failure comes from the label and not from a lack
// of images.
bytes with_extension(uint8_t label) {
    bytes gif = gif_start(gray_ramp(4));
    put_extension(gif, label, bytes(13, 'p'));
    put_image(gif, 2, 2, {0, 1, 2, 3}, 2);
    put_trailer(gif);
    return gif;
}

// Takes its copy by value, so the caller's stream stays whole for the next cut. The length must
// not exceed the stream's, because resize would then pad with zero bytes instead of cutting.
bytes cut(bytes gif, size_t length) {
    gif.resize(length);
    return gif;
}

// Where the next block should begin stands an 'x', which is neither an image separator (','), an
// extension ('!') nor the trailer (';'). The image before it is complete, hence "recover 1
// complete image".
bytes bogus_after_image() {
    bytes gif = gif_start(gray_ramp(4));
    put_image(gif, 2, 2, {0, 1, 2, 3}, 2);
    gif.push_back('x');
    return gif;
}

// A complete image, then one that declares 6 by 6, or 36 pixels, while its data encode just five
// values, one of them (20) above the 0 to 15 that a minimum code size of 4 leaves for pixels. That
// gives the salvage both a whole image and a partial one to count.
bytes broken_lzw() {
    bytes gif = gif_start(gray_ramp(16));
    put_image(gif, 4, 4, std::vector<uint8_t>(16, 1), 4);
    put_image_descriptor(gif, 0, 0, 6, 6);
    put_image_data(gif, 4, lzw_encode({1, 2, 3, 20, 4}, 4));
    put_trailer(gif);
    return gif;
}

// Well formed from header to trailer but without an image, so the reading itself succeeds and the
// count of 0 is what fails.
bytes screen_only() {
    bytes gif = gif_start(gray_ramp(4));
    put_trailer(gif);
    return gif;
}

// One input and what the caller must learn of it. The message has to equal the one in the result
// and also occur in the printed text, so it is given without a program or file name.
struct error_case {
    const char* what;
    bytes gif;
    int code;
    int system_error;
    const char* message;
};

} // namespace

TEST(errors, each_way_an_input_fails_has_its_code_and_the_line_that_says_why) {
    const bytes gif = two_images();
    // The cuts follow the GIF layout: 6 bytes of header, 7 of screen and 12 for four colours put
    // the first image at byte 25. Cutting at 16 leaves 3 bytes of the colour table, at 30 the
    // separator and 4 of the 8 bytes of position and size, at 38 one byte of image data. Before
    // the first image is complete a cut is a read error; after it the input counts as damaged and
    // the message says how many images could be recovered. A change to two_images shifts these
    // offsets.
    const error_case cases[] = {
        {"a PNG", bytes{0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13}, LUMIVERT_E_NOT_GIF, 0,
         "not a GIF file"},
        {"an empty stream", bytes{}, LUMIVERT_E_NOT_GIF, 0, "error reading magic number"},
        {"no screen", bytes{'G', 'I', 'F', '8', '9', 'a', 4}, LUMIVERT_E_READ, 0,
         "failed to read screen descriptor"},
        {"a short global table", cut(gif, 16), LUMIVERT_E_READ, 0, "error reading global colormap"},
        {"cut in the first descriptor", cut(gif, 30), LUMIVERT_E_READ, 0,
         "couldn't read left/top/width/height"},
        {"cut in the first image's data", cut(gif, 38), LUMIVERT_E_READ, 0,
         "EOF / read error on image data"},
        {"cut in the second image", cut(gif, gif.size() - 6), LUMIVERT_E_DAMAGED, 0,
         "image reading error, use option -r to recover 1 complete image"},
        {"cut before the trailer", cut(gif, gif.size() - 1), LUMIVERT_E_DAMAGED, 0,
         "image reading error, use option -r to recover 2 complete images"},
        {"a broken image after a good one", broken_lzw(), LUMIVERT_E_DAMAGED, 0,
         "image reading error, use option -r to recover 1 complete image and partial data of a "
         "broken image"},
        {"no image", screen_only(), LUMIVERT_E_NO_IMAGE, 0, "number of images 0"},
        {"plain text", with_extension(0x01), LUMIVERT_E_UNSUPPORTED, 0,
         "Plain Text Extensions are currently not supported"},
        {"an unknown extension first", with_extension(0x99), LUMIVERT_E_UNSUPPORTED, 0,
         "skipping unknown extension 0x99"},
        {"a stray byte after an image", bogus_after_image(), LUMIVERT_E_DAMAGED, 0,
         "image reading error, use option -r to recover 1 complete image"},
    };
    // One context serves all the cases, so a state left by one failure would show in the next.
    lumivert_context* context = lumivert_context_create(nullptr);
    // The outputs of a success before do not show in a failure's result.
    ASSERT_EQ(convert(context, gif).result.output_count, 2);
    for (const error_case& c : cases) {
        // Reading comes before the choice of output, so separate images and animation must report
        // the same code and the same line.
        for (int animation : {0, 1}) {
            caught run = convert(context, c.gif, animation);
            std::string what = std::string(c.what) + (animation == 1 ? " apng" : "");
            EXPECT_EQ(run.status, 1) << what;
            EXPECT_EQ(run.result.error, c.code) << what << ": " << run.result.message;
            EXPECT_EQ(run.result.system_error, c.system_error) << what;
            EXPECT_STREQ(run.result.message, c.message) << what;
            // The line is one the conversion printed.
            EXPECT_NE(run.messages.find(c.message), std::string::npos) << what << "\n"
                                                                       << run.messages;
            EXPECT_EQ(run.result.output_count, 0) << what;
            // The list of outputs ends in a null pointer, so an empty one has it at index 0.
            EXPECT_EQ(run.result.outputs[0], nullptr) << what;
        }
    }
    lumivert_context_free(context);
}

TEST(errors, a_success_after_a_failure_has_no_error_and_names_its_outputs) {
    lumivert_context* context = lumivert_context_create(nullptr);
    caught failed = convert(context, screen_only());
    ASSERT_EQ(failed.result.error, LUMIVERT_E_NO_IMAGE);
    // Reading with salvage prints the LZW decoder's complaints; they are no error of a success.
    lumivert_set_option(context, LUMIVERT_OPT_RECOVER, 1);
    // The input that was LUMIVERT_E_DAMAGED without salvage now succeeds: the good image becomes
    // in.png and the partly decoded one in.p01.
    caught run = convert(context, broken_lzw());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.result.error, LUMIVERT_OK);
    EXPECT_EQ(run.result.system_error, 0);
    EXPECT_STREQ(run.result.message, "");
    // An ASSERT, because the lines below read outputs by index and must not do so with fewer than
    // two.
    ASSERT_EQ(run.result.output_count, 2);
    EXPECT_STREQ(run.result.outputs[0], "in.png");
    EXPECT_STREQ(run.result.outputs[1], "in.p01");
    EXPECT_EQ(run.result.outputs[2], nullptr);
    EXPECT_EQ(run.names, (std::vector<std::string>{"in.png", "in.p01"}));
    lumivert_context_free(context);
}

// libpng refuses the header of an image without pixels; the GIF declared it, so the input is
// damaged, as the conversion on disk and in memory say alike. The images after it are written, and
// the animation takes it as a frame that shows nothing.
TEST(errors, an_image_without_pixels_is_damaged_input) {
    lumivert_context* context = lumivert_context_create(nullptr);
    // No width, no height and neither: each leaves zero pixels, so the image is written with an
    // empty pixel list. The 1 by 1 image after it shows whether the conversion goes on.
    for (std::pair<int, int> size : {std::pair<int, int>{0, 3}, {3, 0}, {0, 0}}) {
        bytes gif = gif_start(gray_ramp(4));
        put_image(gif, size.first, size.second, {}, 2);
        put_image(gif, 1, 1, {1}, 2);
        put_trailer(gif);
        std::string what = std::to_string(size.first) + "x" + std::to_string(size.second);
        caught run = convert(context, gif);
        EXPECT_EQ(run.status, 1) << what;
        EXPECT_EQ(run.result.error, LUMIVERT_E_DAMAGED) << what;
        EXPECT_EQ(run.result.system_error, 0) << what;
        EXPECT_STREQ(run.result.message, "libpng error: Invalid IHDR data") << what;
        // The second image keeps the name of its position, in.p01, though in.png was not
        // delivered. The status is still 1, so a caller can receive outputs from a conversion that
        // failed.
        EXPECT_EQ(run.names, std::vector<std::string>{"in.p01"}) << what;

        // A fresh directory for each size, so a file left by one round cannot influence the next.
        temp_dir dir;
        write_file(dir / "in.gif", gif);
        lumivert_result on_disk{};
        EXPECT_EQ(lumivert_convert_path(context, (dir / "in.gif").c_str(), nullptr, &on_disk), 1);
        EXPECT_EQ(on_disk.error, LUMIVERT_E_DAMAGED) << what;
        EXPECT_STREQ(on_disk.message, "libpng error: Invalid IHDR data") << what;

        caught animation = convert(context, gif, 1);
        EXPECT_EQ(animation.status, 0) << what;
        EXPECT_EQ(animation.result.error, LUMIVERT_OK) << what;
    }
    lumivert_context_free(context);
}

TEST(errors, outputs_that_cannot_be_written) {
    lumivert_context* context = lumivert_context_create(nullptr);
    // The callback gives no errno, so system_error stays 0, and the message names the output that
    // was refused.
    caught refused = convert(context, two_images(), 0, refuse_all);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.result.error, LUMIVERT_E_WRITE);
    EXPECT_EQ(refused.result.system_error, 0);
    EXPECT_STREQ(refused.result.message, "in.png: refused by the output callback");
    EXPECT_EQ(refused.result.output_count, 0);

    temp_dir dir;
    write_file(dir / "a.gif", two_images());
    lumivert_result result{};
    // Neither directory is created, so opening the first output fails with ENOENT. The message
    // carries the whole output path, unlike that of an input that cannot be opened.
    std::string missing_dir = dir / "no/such";
    EXPECT_EQ(lumivert_convert_path(context, (dir / "a.gif").c_str(), missing_dir.c_str(), &result),
              1);
    EXPECT_EQ(result.error, LUMIVERT_E_WRITE);
    EXPECT_EQ(result.system_error, ENOENT);
    EXPECT_EQ(std::string(result.message), missing_dir + "/a.png: No such file or directory");

    // The input itself cannot be opened: the reason, without the name the caller already has.
    EXPECT_EQ(lumivert_convert_path(context, (dir / "b.gif").c_str(), nullptr, &result), 1);
    EXPECT_EQ(result.error, LUMIVERT_E_READ);
    EXPECT_EQ(result.system_error, ENOENT);
    EXPECT_STREQ(result.message, "No such file or directory");

    // The animation would take its own input's name.
    write_file(dir / "c.apng", two_images());
    EXPECT_EQ(lumivert_apng_path(context, (dir / "c.apng").c_str(), nullptr, &result), 1);
    EXPECT_EQ(result.error, LUMIVERT_E_WRITE);
    EXPECT_STREQ(result.message, "the input has its output's name, not converted");

    // There is no file called a, just a.gif: the name is tried with the extension added. With no
    // output directory given, the outputs land beside the input.
    EXPECT_EQ(lumivert_convert_path(context, (dir / "a").c_str(), nullptr, &result), 0);
    ASSERT_EQ(result.output_count, 2);
    EXPECT_EQ(std::string(result.outputs[0]), dir / "a.png");
    EXPECT_EQ(std::string(result.outputs[1]), dir / "a.p01");
    lumivert_context_free(context);
}

TEST(errors, every_code_has_a_text) {
    // Relies on the codes being consecutive, with LUMIVERT_E_INTERNAL the highest. A code added
    // after it makes the last check of this test fail, which is the reminder to move both bounds.
    for (int code = LUMIVERT_OK; code <= LUMIVERT_E_INTERNAL; ++code) {
        EXPECT_STRNE(lumivert_strerror(code), "unknown error") << code;
    }
    EXPECT_STREQ(lumivert_strerror(LUMIVERT_E_NOT_GIF), "not a GIF file");
    EXPECT_STREQ(lumivert_strerror(-1), "unknown error");
    EXPECT_STREQ(lumivert_strerror(LUMIVERT_E_INTERNAL + 1), "unknown error");
}

namespace {

// Declares 65535 by 65535, which is 4294836225 pixels and more than a signed 32-bit integer holds,
// while the data encode three. The stream is tiny, so nothing but the declared size can set off
// the limit.
bytes huge_declared() {
    bytes gif = gif_start(gray_ramp(4));
    put_image_descriptor(gif, 0, 0, 65535, 65535);
    put_image_data(gif, 2, lzw_encode({1, 2, 3}, 2));
    put_trailer(gif);
    return gif;
}

// Eleven small images, then a large one, whose writing takes long enough to be reported.
bytes small_images_then_a_large_one() {
    bytes gif = gif_start(gray_ramp(256));
    for (int k = 0; k < 11; ++k) {
        put_image(gif, 8, 8, std::vector<uint8_t>(64, static_cast<uint8_t>(k)), 8);
    }
    // Noise compresses badly, so these 1080000 pixels give the writer real work. The fixed seed
    // makes the stream the same in each run.
    std::vector<uint8_t> indices(1200 * 900);
    uint32_t seed = 7;
    for (uint8_t& index : indices) {
        index = static_cast<uint8_t>(next_random(seed) % 256);
    }
    put_image(gif, 1200, 900, indices, 8);
    put_trailer(gif);
    return gif;
}

// The tests below set the context's watch to pass on every report (progress_every_report), so
// that what a callback sees and where a cancel lands do not hang on the machine's speed.
struct progress_log {
    using clock = std::chrono::steady_clock;
    std::vector<clock::time_point> calls;
    std::vector<lumivert_progress> seen;
    int cancel_at_stage = 0;        // cancel at the first call of this stage
    bool cancel_after_rows = false; // and only once some of its rows are done
    int cancel_at_image = 0;        // and of this image, when not 0
};

// Logs the report, then returns 1 to cancel or 0 to go on. The three conditions must hold
// together: the stage, some rows done if asked for, and the image if one is set. A default log
// does not cancel, because its stage 0 matches neither LUMIVERT_READING nor LUMIVERT_WRITING.
int log_progress(void* user, const lumivert_progress* progress) {
    auto* log = static_cast<progress_log*>(user);
    log->calls.push_back(progress_log::clock::now());
    // Copies the report, so that the log does not depend on how long the library keeps the
    // structure behind the pointer.
    log->seen.push_back(*progress);
    return progress->stage == log->cancel_at_stage &&
                   (!log->cancel_after_rows || progress->done > 0) &&
                   (log->cancel_at_image == 0 || progress->image == log->cancel_at_image)
               ? 1
               : 0;
}

} // namespace

TEST(limits, a_huge_canvas_is_refused_before_anything_is_allocated) {
    lumivert_context* context = lumivert_context_create(nullptr);
    EXPECT_EQ(lumivert_get_option(context, LUMIVERT_OPT_IMAGE_PIXELS), 0);
    EXPECT_EQ(lumivert_get_option(context, LUMIVERT_OPT_STREAM_PIXELS), 0);
    // With salvage on, the missing pixels would not be a reason to fail, which leaves the limit as
    // the one thing that can refuse this image.
    lumivert_set_option(context, LUMIVERT_OPT_RECOVER, 1);
    ASSERT_EQ(lumivert_set_option(context, LUMIVERT_OPT_IMAGE_PIXELS, 100000000), LUMIVERT_OK);
    caught run = convert(context, huge_declared());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.result.error, LUMIVERT_E_LIMIT);
    EXPECT_STREQ(run.result.message,
                 "image of 65535 by 65535 pixels is over the limit of 100000000 pixels");

    // All images together: the second of two 4x4 images passes 31 pixels.
    lumivert_set_option(context, LUMIVERT_OPT_IMAGE_PIXELS, 0);
    lumivert_set_option(context, LUMIVERT_OPT_STREAM_PIXELS, 31);
    run = convert(context, two_images());
    EXPECT_EQ(run.result.error, LUMIVERT_E_LIMIT);
    EXPECT_STREQ(run.result.message, "images of 32 pixels in all are over the limit of 31 pixels");
    // The limit is inclusive: two images of 16 pixels make 32, refused at 31 and accepted at 32.
    lumivert_set_option(context, LUMIVERT_OPT_STREAM_PIXELS, 32);
    EXPECT_EQ(convert(context, two_images()).status, 0);

    // The animation's canvas is the screen, whatever its images.
    bytes wide;
    put_header(wide);
    // The flags 0x81 announce a global colour table whose size field is 1, meaning 2 to the power
    // of 1 + 1, or 4 entries, to match the ramp written next.
    put_screen(wide, 60000, 60000, 0x81);
    put_colour_table(wide, gray_ramp(4));
    put_image(wide, 2, 2, {0, 1, 2, 3}, 2);
    put_trailer(wide);
    lumivert_set_option(context, LUMIVERT_OPT_IMAGE_PIXELS, 1000000);
    // As separate images the stream passes, since its one image has 4 pixels, within the image
    // limit and the 32 still set for the stream. As an animation it needs the screen of 60000 by
    // 60000, or 3600000000 pixels, and is refused.
    EXPECT_EQ(convert(context, wide, 0).status, 0);
    run = convert(context, wide, 1);
    EXPECT_EQ(run.result.error, LUMIVERT_E_LIMIT);
    EXPECT_STREQ(run.result.message,
                 "canvas of 60000 by 60000 pixels is over the limit of 1000000 pixels");
    lumivert_context_free(context);
}

TEST(progress, calls_come_often_and_report_the_rows) {
    bytes gif = large_noise(2000, 1500);
    lumivert_pool* pool = lumivert_pool_create_exact(2);
    lumivert_context* context = lumivert_context_create(pool);
    progress_log log;
    lumivert_set_progress_callback(context, log_progress, &log);
    // Reaches into the context because the public calls used here offer no such setting. Without
    // it the number of reports would depend on elapsed time, and the counts below with it.
    context->conversion.watch.progress_every_report = 1;
    caught run = convert(context, gif);
    ASSERT_EQ(run.status, 0);
    ASSERT_GE(log.calls.size(), 4u);
    // How often in time is the bench's to show; here, that the calls come from inside the
    // decoding and the writing of the image, row after row.
    std::set<long long> rows_read, rows_written;
    // For separate images a report counts rows: total is the image's height, 1500, and done moves
    // towards it. Sets are used so that repeated reports of the same row do not pass for progress;
    // two different values per stage are required.
    for (const lumivert_progress& p : log.seen) {
        EXPECT_EQ(p.image, 1);
        EXPECT_EQ(p.total, 1500);
        EXPECT_LE(p.done, p.total);
        (p.stage == LUMIVERT_READING ? rows_read : rows_written).insert(p.done);
    }
    EXPECT_GE(rows_read.size(), 2u);
    EXPECT_GE(rows_written.size(), 2u);
    lumivert_context_free(context);
    lumivert_pool_free(pool);
}

TEST(progress, an_animation_reports_its_frames_often) {
    const int frames = 24;
    bytes gif = gif_start(gray_ramp(256));
    std::vector<uint8_t> pixels(320 * 240);
    uint32_t seed = 5;
    for (uint8_t& pixel : pixels) {
        pixel = static_cast<uint8_t>(next_random(seed) % 256);
    }
    for (int frame = 0; frame < frames; ++frame) {
        // Each frame changes a few pixels, so that the planner compresses a batch of them.
        for (int k = 0; k < 2000; ++k) {
            // The pixels are changed in place, so a frame builds on the one before and differs
            // from it in at most 2000 of 76800 places.
            pixels[next_random(seed) % pixels.size()] = static_cast<uint8_t>(next_random(seed));
        }
        put_graphic_control(gif, 0x04, 5, 0);
        put_image(gif, 320, 240, pixels, 8);
    }
    put_trailer(gif);
    lumivert_pool* pool = lumivert_pool_create_exact(3);
    lumivert_context* context = lumivert_context_create(pool);
    progress_log log;
    lumivert_set_progress_callback(context, log_progress, &log);
    context->conversion.watch.progress_every_report = 1;
    caught run = convert(context, gif, 1);
    ASSERT_EQ(run.status, 0);
    // Starts below any valid count, so the check after the loop fails both when no writing report
    // came and when the count stayed at 0.
    long long last_frame = -1;
    for (const lumivert_progress& p : log.seen) {
        if (p.stage == LUMIVERT_WRITING) {
            // While an animation is written, the report is about the whole of it: image is 0, and
            // done and total count frames, not rows.
            EXPECT_EQ(p.image, 0);
            EXPECT_EQ(p.total, frames);
            last_frame = p.done;
        }
    }
    EXPECT_GT(last_frame, 0);
    lumivert_context_free(context);
    lumivert_pool_free(pool);
}

TEST(progress, a_cancel_mid_image_leaves_nothing_and_the_context_converts_again) {
    temp_dir dir;
    write_file(dir / "big.gif", large_noise(1200, 900));
    write_file(dir / "small.gif", two_images());
    lumivert_pool* pool = lumivert_pool_create_exact(3);
    lumivert_context* context = lumivert_context_create(pool);
    for (int stage : {LUMIVERT_READING, LUMIVERT_WRITING}) {
        for (int animation : {0, 1}) {
            progress_log log;
            log.cancel_at_stage = stage;
            // The log lives for one round of the loop while the context lives on, so the callback
            // is cleared before the round ends.
            lumivert_set_progress_callback(context, log_progress, &log);
            context->conversion.watch.progress_every_report = 1;
            lumivert_result result{};
            std::string input = dir / "big.gif";
            int status = animation == 1
                             ? lumivert_apng_path(context, input.c_str(), nullptr, &result)
                             : lumivert_convert_path(context, input.c_str(), nullptr, &result);
            std::string what = std::to_string(stage) + " " + std::to_string(animation);
            EXPECT_EQ(status, 1) << what;
            EXPECT_EQ(result.error, LUMIVERT_E_CANCELLED) << what;
            EXPECT_EQ(result.system_error, ECANCELED) << what;
            EXPECT_STREQ(result.message, "cancelled") << what;
            EXPECT_EQ(result.output_count, 0) << what;
            EXPECT_EQ(list_directory(dir.path), (std::vector<std::string>{"big.gif", "small.gif"}))
                << what;
            // In memory too: the callback is never handed the output.
            caught run = convert(context, read_file(dir / "big.gif"), animation);
            EXPECT_EQ(run.result.error, LUMIVERT_E_CANCELLED) << what;
            EXPECT_TRUE(run.names.empty()) << what;

            // Has to come before the small conversion, which would otherwise be cancelled as well.
            // Its success shows that a cancel leaves no state behind in the context.
            lumivert_set_progress_callback(context, nullptr, nullptr);
            EXPECT_EQ(lumivert_convert_path(context, (dir / "small.gif").c_str(), nullptr, &result),
                      0)
                << what;
            EXPECT_EQ(result.output_count, 2);
            // Takes away the outputs of the small image, because the next round compares the
            // directory with exactly the two inputs.
            std::filesystem::remove(dir / "small.png");
            std::filesystem::remove(dir / "small.p01");
        }
    }
    lumivert_context_free(context);
    lumivert_pool_free(pool);
}

// Eleven images are written when the twelfth, the last, is cancelled: on disk, through a FILE
// and in memory alike, nothing is left or handed over, an older file under the first output's
// name keeps its bytes, and no count of images is printed, as for a stream that fails.
TEST(progress, a_cancel_at_the_last_image_leaves_nothing_in_every_path) {
    temp_dir dir;
    bytes gif = small_images_then_a_large_one();
    write_file(dir / "pic.gif", gif);
    write_file(dir / "pic.png", bytes{'o', 'l', 'd'});
    lumivert_pool* pool = lumivert_pool_create_exact(3);
    lumivert_context* context = lumivert_context_create(pool);
    for (int recover : {0, 1}) {
        lumivert_set_option(context, LUMIVERT_OPT_RECOVER, recover);
        for (const char* path : {"disk", "stream", "memory"}) {
            std::string what = std::string(path) + " -r " + std::to_string(recover);
            progress_log log;
            log.cancel_at_stage = LUMIVERT_WRITING;
            log.cancel_at_image = 12;
            lumivert_set_progress_callback(context, log_progress, &log);
            context->conversion.watch.progress_every_report = 1;
            caught run;
            lumivert_set_message_callback(context, keep_messages, &run);
            // Compares as strings, since comparing the pointers would test addresses and not the
            // text.
            if (std::string(path) == "disk") {
                run.status =
                    lumivert_convert_path(context, (dir / "pic.gif").c_str(), nullptr, &run.result);
            } else if (std::string(path) == "stream") {
                FILE* input = fmemopen(gif.data(), gif.size(), "rb");
                run.status = lumivert_convert_stream(context, input, "pic.gif", keep_name, &run,
                                                     &run.result);
                // The stream belongs to the caller: the conversion reads from it and leaves the
                // closing to whoever opened it, also after a cancel.
                fclose(input);
            } else {
                run.status = lumivert_convert_memory(context, gif.data(), gif.size(), "pic.gif",
                                                     keep_name, &run, &run.result);
            }
            EXPECT_EQ(run.status, 1) << what;
            EXPECT_EQ(run.result.error, LUMIVERT_E_CANCELLED) << what;
            EXPECT_EQ(run.result.images, 0) << what;
            EXPECT_EQ(run.result.output_count, 0) << what;
            // Eleven images were finished by then, yet the callback saw none of them: outputs are
            // held back until the conversion can no longer be cancelled.
            EXPECT_TRUE(run.names.empty()) << what;
            EXPECT_EQ(run.messages.find("number of images"), std::string::npos) << what;
            EXPECT_EQ(list_directory(dir.path), (std::vector<std::string>{"pic.gif", "pic.png"}))
                << what;
            EXPECT_EQ(read_file(dir / "pic.png"), (bytes{'o', 'l', 'd'})) << what;
            // The cancel came where it was asked for: all images were read and some written.
            ASSERT_FALSE(log.seen.empty()) << what;
            // The last report logged is the one that cancelled, so the callback is not called
            // again after it has returned 1.
            EXPECT_EQ(log.seen.back().stage, LUMIVERT_WRITING) << what;
            EXPECT_EQ(log.seen.back().image, 12) << what;
        }
    }
    // The context still points at the record and the log of the last round, both gone with the
    // loop, so the callbacks are cleared before anything else is done with it.
    lumivert_set_message_callback(context, nullptr, nullptr);
    lumivert_set_progress_callback(context, nullptr, nullptr);
    lumivert_context_free(context);
    lumivert_pool_free(pool);
}

TEST(progress, a_cancel_stops_the_salvage_of_a_huge_image_at_once) {
    bytes gif = gif_start(gray_ramp(4));
    // 256000000 pixels are declared and three are encoded. These do not fill a row of 16000, so a
    // report with done above 0 can come just from the salvage that fills in the rest.
    put_image_descriptor(gif, 0, 0, 16000, 16000);
    put_image_data(gif, 2, lzw_encode({1, 2, 3}, 2));
    put_trailer(gif);
    lumivert_context* context = lumivert_context_create(nullptr);
    lumivert_set_option(context, LUMIVERT_OPT_RECOVER, 1);
    progress_log log;
    log.cancel_at_stage = LUMIVERT_READING;
    log.cancel_after_rows = true; // in the salvage, after the three pixels decoded
    lumivert_set_progress_callback(context, log_progress, &log);
    context->conversion.watch.progress_every_report = 1;
    caught run = convert(context, gif);
    EXPECT_EQ(run.result.error, LUMIVERT_E_CANCELLED);
    EXPECT_TRUE(run.names.empty());
    lumivert_context_free(context);
}

namespace {

int keep_any(void*, const char*, const unsigned char*, size_t) {
    return 0;
}

// Takes the result by reference, which matters at the calls: the conversion is itself an argument,
// and the result is read here, after it has run. The status must agree in the return value and in
// the result.
void expect_refused(int status, const lumivert_result& result, const char* what) {
    EXPECT_EQ(status, 1) << what;
    EXPECT_EQ(result.status, 1) << what;
    EXPECT_EQ(result.error, LUMIVERT_E_INVALID) << what;
    EXPECT_EQ(result.system_error, EINVAL) << what;
    EXPECT_EQ(result.images, 0) << what;
}

} // namespace

TEST(arguments, null_contexts_callbacks_and_inputs_are_refused_without_writing) {
    temp_dir dir;
    // The path calls use relative names, so the test moves into an empty directory, where a stray
    // output would be found by the listing below. The old directory is restored at the end; an
    // ASSERT in between could return early and leave the process in a removed one.
    std::string previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    bytes gif = two_images();
    const void* data = gif.data();
    size_t length = gif.size();
    lumivert_context* context = lumivert_context_create(nullptr);
    FILE* input = fmemopen(const_cast<void*>(data), length, "rb");
    lumivert_result result{};
    expect_refused(
        lumivert_convert_memory(nullptr, data, length, "a.gif", keep_any, nullptr, &result), result,
        "memory, no context");
    expect_refused(
        lumivert_convert_memory(context, data, length, "a.gif", nullptr, nullptr, &result), result,
        "memory, no output");
    expect_refused(
        lumivert_convert_memory(context, nullptr, length, "a.gif", keep_any, nullptr, &result),
        result, "memory, no data");
    expect_refused(lumivert_apng_memory(context, data, length, "a.gif", nullptr, nullptr, &result),
                   result, "apng memory, no output");
    expect_refused(lumivert_convert_stream(context, input, "a.gif", nullptr, nullptr, &result),
                   result, "stream, no output");
    expect_refused(lumivert_convert_stream(context, nullptr, "a.gif", keep_any, nullptr, &result),
                   result, "stream, no input");
    expect_refused(lumivert_apng_stream(nullptr, input, "a.gif", keep_any, nullptr, &result),
                   result, "apng stream, no context");
    expect_refused(
        lumivert_images_memory(context, data, length, "a.gif", nullptr, nullptr, &result), result,
        "images memory, no output");
    expect_refused(lumivert_images_stream(context, nullptr, "a.gif", keep_any, nullptr, &result),
                   result, "images stream, no input");
    expect_refused(lumivert_convert_path(nullptr, "a.gif", nullptr, &result), result,
                   "path, no context");
    expect_refused(lumivert_apng_path(nullptr, "a.gif", nullptr, &result), result,
                   "apng path, no context");
    // The result is optional: with a null pointer the refusal still shows in the return value.
    EXPECT_EQ(lumivert_convert_memory(context, data, length, "a.gif", nullptr, nullptr, nullptr),
              1);
    EXPECT_TRUE(list_directory(dir.path).empty());
    fclose(input);

    // Setters on nothing do nothing; options out of range change nothing.
    lumivert_set_message_callback(nullptr, nullptr, nullptr);
    lumivert_set_message_files(nullptr, nullptr, nullptr);
    lumivert_set_progress_callback(nullptr, nullptr, nullptr);
    lumivert_context_free(nullptr);
    lumivert_pool_free(nullptr);
    lumivert_info_free(nullptr);
    // The first two rows lie just outside the known options at either end, so an option added
    // after LUMIVERT_OPT_SYNC needs the second row moved. The others are known options with values
    // out of range: a flag takes 0 or 1, and a pixel limit must not be negative.
    const std::pair<int, long long> bad_options[] = {
        {0, 1},
        {LUMIVERT_OPT_SYNC + 1, 1},
        {LUMIVERT_OPT_SMALLEST, 2},
        {LUMIVERT_OPT_RECOVER, 2},
        {LUMIVERT_OPT_RECOVER, -1},
        {LUMIVERT_OPT_IMAGE_PIXELS, -5},
    };
    for (auto [option, value] : bad_options) {
        EXPECT_EQ(lumivert_set_option(context, option, value), LUMIVERT_E_INVALID) << option;
        EXPECT_EQ(lumivert_set_option(nullptr, option, value), LUMIVERT_E_INVALID) << option;
    }
    EXPECT_EQ(lumivert_get_option(context, LUMIVERT_OPT_RECOVER), 0);
    EXPECT_EQ(lumivert_get_option(context, LUMIVERT_OPT_IMAGE_PIXELS), 0);
    EXPECT_EQ(lumivert_get_option(context, 0), -1);
    EXPECT_EQ(lumivert_get_option(nullptr, LUMIVERT_OPT_RECOVER), -1);
    EXPECT_EQ(lumivert_set_option(nullptr, LUMIVERT_OPT_RECOVER, 1), LUMIVERT_E_INVALID);

    char name[8];
    EXPECT_EQ(lumivert_output_name(nullptr, 0, 0, name, sizeof name), -1);
    EXPECT_EQ(lumivert_output_name("a.gif", -1, 0, name, sizeof name), -1);
    // Too small a buffer keeps what fits, like snprintf.
    EXPECT_EQ(lumivert_output_name("picture.gif", 12, 0, name, sizeof name), 11);
    EXPECT_STREQ(name, "picture");
    // A null buffer of size 0 just asks for the length. For an animation the name is picture.apng,
    // 12 characters, and the image number does not appear in it.
    EXPECT_EQ(lumivert_output_name("picture.gif", 3, 1, nullptr, 0), 12);
    lumivert_context_free(context);
    std::filesystem::current_path(previous);
}

TEST(arguments, pool_sizes_and_a_pool_freed_before_its_context) {
    // Cleared first because a successful call need not reset errno, and an old EINVAL would pass
    // for this one.
    errno = 0;
    EXPECT_EQ(lumivert_pool_create(-1), nullptr);
    EXPECT_EQ(errno, EINVAL);
    lumivert_pool* huge = lumivert_pool_create(1 << 30);
    ASSERT_NE(huge, nullptr);
    lumivert_context* context = lumivert_context_create(huge);
    // A request far beyond the machine is no error; it is brought down to the number of available
    // processors.
    EXPECT_EQ(pool_threads(context->conversion.pool), available_cpus());
    // The context outlives the pool's owner, and still converts on it.
    lumivert_pool_free(huge);
    caught run = convert(context, large_noise(300, 300));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.names.size(), 1u);
    lumivert_context_free(context);
}

// A file size limit stands in for a full disk: inside libpng's writing for a large image, at
// the close for a small one. Run in a child, where the limit harms nothing else.
TEST(errors, a_full_disk_is_a_write_error_with_its_errno) {
    // The limit must be smaller than the PNG in both cases. Noise hardly compresses, so 300 by 300
    // pixels pass 4000 bytes while libpng is still writing, whereas the 20 by 20 image is small
    // enough to stay buffered until the file is closed. Hence the two different messages for the
    // same errno.
    struct disk_case {
        int side;
        long limit;
        const char* message;
    };
    const disk_case cases[] = {
        {300, 4000, "libpng error: Write Error"},
        {20, 100, "/pic.png: File too large"},
    };
    for (const disk_case& c : cases) {
        temp_dir dir;
        write_file(dir / "pic.gif", large_noise(c.side, c.side));
        int channel[2];
        ASSERT_EQ(pipe(channel), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // By default this signal ends the process when a write passes the limit. Ignored, it
            // lets the write fail with EFBIG, which is the error under test.
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{static_cast<rlim_t>(c.limit), static_cast<rlim_t>(c.limit)};
            // The limit governs the growth of regular files and not pipes, so the report below
            // still gets through.
            setrlimit(RLIMIT_FSIZE, &limit);
            lumivert_context* context = lumivert_context_create(nullptr);
            lumivert_result result{};
            lumivert_convert_path(context, (dir / "pic.gif").c_str(), nullptr, &result);
            char report[512];
            int n = snprintf(report, sizeof report, "%d %d %s", result.error, result.system_error,
                             result.message);
            // Uses _exit so that the child runs no destructors or exit handlers: the temporary
            // directory and the test framework's state belong to the parent, which still needs
            // them.
            _exit(write(channel[1], report, static_cast<size_t>(n)) == n ? 0 : 1);
        }
        // The parent's copy of the writing end has to be closed, or the read would wait for ever
        // if the child died without reporting.
        close(channel[1]);
        char report[512] = {0};
        // One byte less than the zeroed buffer, so the text stays terminated whatever its length.
        ssize_t n = read(channel[0], report, sizeof report - 1);
        close(channel[0]);
        int status = 0;
        // Collects the child and makes certain it has finished before the directory is listed.
        waitpid(child, &status, 0);
        ASSERT_GT(n, 0) << c.side;
        std::string expected = std::to_string(LUMIVERT_E_WRITE) + " " + std::to_string(EFBIG) + " ";
        std::string got = report;
        EXPECT_EQ(got.substr(0, expected.size()), expected) << got;
        EXPECT_NE(got.find(c.message), std::string::npos) << got;
        // The output that was begun is gone again, so a write error leaves no truncated pic.png
        // behind.
        EXPECT_EQ(list_directory(dir.path), std::vector<std::string>{"pic.gif"}) << c.side;
    }
}
