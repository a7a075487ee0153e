// The C library against the programs: every fixture through lumivert_convert_memory (and the
// animation writer) gives the program's files and messages, two contexts convert at once on one
// pool with the program's bytes, and a failing conversion (bad input, memory running out at any
// allocation, an output the caller refuses) leaves the context right for the next one.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <sys/resource.h>
#include <thread>

#include "decode_helper.h"
#include "fixtures.h"
#include "lib/driver.h"
#include "lib/in_flight.h"
#include "lib/lumivert.h"
#include "png_inspect.h"
#include "run_program.h"

// The allocation hook of unit_decoder.cpp: the chosen allocation of the library's own code
// fails.
extern std::atomic<long> allocations_until_failure;
extern std::atomic<int> allocation_failed;

// The streams the library's code makes for files (the link wraps fopencookie): while armed, so
// many are made and the next one fails as when the system runs out of memory.
static std::atomic<int> streams_until_failure{-1};

extern "C" FILE* __real_fopencookie(void* cookie, const char* mode, cookie_io_functions_t io);

extern "C" FILE* __wrap_fopencookie(void* cookie, const char* mode, cookie_io_functions_t io) {
    if (streams_until_failure.load() >= 0 && streams_until_failure.fetch_sub(1) == 0) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_fopencookie(cookie, mode, io);
}

namespace {

struct output {
    std::string name;
    bytes png;
};

struct library_run {
    int status = -1;
    lumivert_result result{};
    std::vector<output> outputs;
    std::string out;
    std::string err;
    std::string both;       // the two streams as they interleave
    int refuse_output = -1; // the ordinal of the output the callback refuses
};

int keep(void* user, const char* name, const unsigned char* png, size_t length) {
    auto* run = static_cast<library_run*>(user);
    if (static_cast<int>(run->outputs.size()) == run->refuse_output) {
        run->refuse_output = -1;
        return 1;
    }
    run->outputs.push_back(output{name, bytes(png, png + length)});
    return 0;
}

void message(void* user, int stream, const char* text, size_t length) {
    auto* run = static_cast<library_run*>(user);
    (stream == LUMIVERT_STDOUT ? run->out : run->err).append(text, length);
    run->both.append(text, length);
}

// convert()'s `animation` for lumivert_images_memory.
constexpr int as_they_come = 2;

// One conversion on `context`, its messages caught with the callback.
library_run convert(lumivert_context* context, const bytes& gif, int animation,
                    const char* name = nullptr, int refuse_output = -1) {
    library_run run;
    run.refuse_output = refuse_output;
    lumivert_set_message_callback(context, message, &run);
    auto* call = animation == 1              ? lumivert_apng_memory
                 : animation == as_they_come ? lumivert_images_memory
                                             : lumivert_convert_memory;
    run.status = call(context, gif.data(), gif.size(), name, keep, &run, &run.result);
    lumivert_set_message_callback(context, nullptr, nullptr);
    return run;
}

// The program converting `gif` from standard input: its status, messages and files.
struct program_run {
    run_result result;
    std::vector<output> outputs;
};

program_run program(const bytes& gif, const std::vector<std::string>& args, int animation) {
    temp_dir dir;
    child_setup setup;
    setup.apng = animation == 1;
    program_run run;
    run.result = run_lumivert(args, dir.path,
                              {stdin_kind::pipe_data, std::string(gif.begin(), gif.end())}, setup);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        run.outputs.push_back(output{name, read_file(dir / name)});
    }
    return run;
}

// The program's messages of a conversion of standard input, without the banner line.
std::string after_banner(const std::string& err) {
    size_t end = err.find('\n');
    return end == std::string::npos ? err : err.substr(end + 1);
}

void expect_same(const library_run& ours, const program_run& theirs, const std::string& what) {
    EXPECT_EQ(ours.status, theirs.result.status) << what;
    EXPECT_EQ("stdin:\n" + ours.out, theirs.result.out) << what;
    EXPECT_EQ(ours.err, after_banner(theirs.result.err)) << what;
    ASSERT_EQ(ours.outputs.size(), theirs.outputs.size()) << what;
    // The program's file names sort as it writes them (noname.p01 < noname.p02 < noname.png).
    std::vector<output> sorted = ours.outputs;
    std::sort(sorted.begin(), sorted.end(),
              [](const output& a, const output& b) { return a.name < b.name; });
    for (size_t k = 0; k < sorted.size(); ++k) {
        EXPECT_EQ(sorted[k].name, theirs.outputs[k].name) << what;
        EXPECT_TRUE(sorted[k].png == theirs.outputs[k].png) << what << " " << sorted[k].name;
    }
    EXPECT_EQ(ours.result.images, static_cast<int>(ours.outputs.size())) << what;
}

struct option_case {
    std::vector<std::string> args;
    std::vector<std::pair<int, int>> options; // set on a fresh context
};

std::vector<option_case> option_cases(int animation) {
    std::vector<std::pair<int, int>> plain = {{LUMIVERT_OPT_PROGRESS, 0}};
    std::vector<std::pair<int, int>> salvage = plain;
    salvage.push_back({LUMIVERT_OPT_RECOVER, 1});
    salvage.push_back({LUMIVERT_OPT_SKIP_PLAIN_TEXT, 1});
    if (animation == 1) {
        return {{{"-p"}, plain}, {{"-prt"}, salvage}};
    }
    std::vector<std::pair<int, int>> rich = salvage;
    rich.push_back({LUMIVERT_OPT_INTERLACE, 1});
    rich.push_back({LUMIVERT_OPT_HISTOGRAM, 1});
    rich.push_back({LUMIVERT_OPT_SOFTWARE, 0});
    return {{{"-p"}, plain}, {{"-prthis"}, rich}};
}

} // namespace

TEST(library, every_fixture_gives_the_programs_files_and_messages) {
    lumivert_pool* pool = lumivert_pool_create_exact(3);
    for (int animation : {0, 1}) {
        for (const option_case& c : option_cases(animation)) {
            lumivert_context* context = lumivert_context_create(pool);
            ASSERT_NE(context, nullptr);
            for (const auto& [option, value] : c.options) {
                ASSERT_EQ(lumivert_set_option(context, option, value), LUMIVERT_OK);
            }
            for (const named_fixture& fixture : fixture_gifs()) {
                std::string what = fixture.name + (animation == 1 ? " apng " : " ") + c.args[0];
                expect_same(convert(context, fixture.gif, animation),
                            program(fixture.gif, c.args, animation), what);
            }
            lumivert_context_free(context);
        }
    }
    lumivert_pool_free(pool);
}

TEST(library, the_progress_display_and_the_names_of_a_named_input) {
    bytes gif = fixture_gifs().front().gif;
    lumivert_context* context = lumivert_context_create(nullptr);
    library_run ours = convert(context, gif, 0, "dir/pic.gif");
    ASSERT_EQ(ours.status, 0);
    EXPECT_EQ(ours.outputs[0].name, "dir/pic.png");
    program_run theirs = program(gif, {}, 0);
    EXPECT_EQ("stdin:\n" + ours.out, theirs.result.out);
    ours = convert(context, gif, 1, "pic.gif");
    EXPECT_EQ(ours.outputs[0].name, "pic.apng");
    lumivert_context_free(context);
}

TEST(threads, two_contexts_on_one_pool_convert_at_once_with_the_programs_bytes) {
    std::vector<named_fixture> fixtures = fixture_gifs();
    std::vector<program_run> expected;
    for (const named_fixture& fixture : fixtures) {
        expected.push_back(program(fixture.gif, {"-p"}, 0));
    }
    lumivert_pool* pool = lumivert_pool_create_exact(4);
    std::vector<std::vector<library_run>> runs(2);
    auto work = [&](int which) {
        lumivert_context* context = lumivert_context_create(pool);
        lumivert_set_option(context, LUMIVERT_OPT_PROGRESS, 0);
        // Each thread goes through the fixtures from its own end, so that different GIFs meet.
        for (size_t k = 0; k < fixtures.size(); ++k) {
            size_t index = which == 0 ? k : fixtures.size() - 1 - k;
            runs[size_t(which)].push_back(convert(context, fixtures[index].gif, 0));
        }
        lumivert_context_free(context);
    };
    std::thread first(work, 0);
    std::thread second(work, 1);
    first.join();
    second.join();
    lumivert_pool_free(pool);
    for (size_t k = 0; k < fixtures.size(); ++k) {
        expect_same(runs[0][k], expected[k], fixtures[k].name + " first");
        expect_same(runs[1][fixtures.size() - 1 - k], expected[k], fixtures[k].name + " second");
    }
}

TEST(library, a_failed_conversion_leaves_the_context_right_for_the_next) {
    std::vector<named_fixture> fixtures = fixture_gifs();
    const bytes& gif = fixtures.front().gif;
    lumivert_pool* pool = lumivert_pool_create_exact(2);
    lumivert_context* context = lumivert_context_create(pool);
    library_run good = convert(context, gif, 0);
    ASSERT_EQ(good.status, 0);

    library_run bad = convert(context, bytes{'G', 'I', 'F', '8', '9', 'a', 1}, 0);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.result.images, 0);
    EXPECT_EQ(bad.result.out_of_memory, 0);

    library_run refused = convert(context, gif, 0, nullptr, 0);
    EXPECT_EQ(refused.status, 1);
    library_run refused_animation = convert(context, gif, 1, nullptr, 0);
    EXPECT_EQ(refused_animation.status, 1);
    EXPECT_EQ(refused_animation.result.images, 0);

    library_run again = convert(context, gif, 0);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, good.err);
    ASSERT_EQ(again.outputs.size(), good.outputs.size());
    for (size_t k = 0; k < good.outputs.size(); ++k) {
        EXPECT_TRUE(again.outputs[k].png == good.outputs[k].png) << k;
    }
    lumivert_context_free(context);
    lumivert_pool_free(pool);
}

// Two images with extensions between and after them, small enough to fail at every allocation.
static bytes animation_fixture() {
    for (const named_fixture& fixture : fixture_gifs()) {
        if (fixture.name == "animation") {
            return fixture.gif;
        }
    }
    return bytes{};
}

// The same with a comment after the last image: its chunk is allocated while that image's file
// ends, after its rows are written, where memory running short must not touch the file.
static bytes animation_with_closing_comment() {
    bytes gif = animation_fixture();
    gif.pop_back();
    put_comment(gif, "last");
    put_trailer(gif);
    return gif;
}

// Two images of many rows, each written at its end: the progress display of its rows grows the
// message log meanwhile, where memory running short must not write those rows again.
static bytes two_tall_images() {
    bytes gif = gif_start(gray_ramp(4));
    std::vector<uint8_t> rows(4000);
    for (int image = 0; image < 2; ++image) {
        for (size_t i = 0; i < rows.size(); ++i) {
            rows[i] = static_cast<uint8_t>(i * (image + 5) % 4);
        }
        put_image(gif, 1, static_cast<int>(rows.size()), rows, 2);
    }
    put_trailer(gif);
    return gif;
}

// Memory running out at each allocation in turn, of the conversion and of the animation: the
// result says so, the messages end with the program's two lines, and the next conversion on
// the same context gives the same bytes as before. ASan finds anything left unfreed.
TEST(library, memory_running_out_anywhere_unwinds_and_the_context_goes_on) {
    const std::string tail = "fatal error, out of memory\nexiting ungracefully\n";
    ASSERT_FALSE(animation_fixture().empty());
    lumivert_pool* pool = lumivert_pool_create_exact(3);
    lumivert_context* context = lumivert_context_create(pool);
    for (const bytes& gif : {animation_fixture(), animation_with_closing_comment()}) {
        for (int animation : {0, 1, as_they_come}) {
            library_run good = convert(context, gif, animation);
            ASSERT_EQ(good.status, 0);
            int failures = 0;
            for (long nth = 1; nth < 100000; ++nth) {
                allocation_failed = 0;
                allocations_until_failure = nth;
                library_run failed = convert(context, gif, animation);
                allocations_until_failure = 0;
                if (allocation_failed == 0) {
                    EXPECT_EQ(failed.status, 0);
                    break;
                }
                ++failures;
                // A failure that only costs parallelism (a piece's buffers) is no failure at all.
                if (failed.result.out_of_memory == 0) {
                    EXPECT_EQ(failed.status, 0) << nth;
                    continue;
                }
                EXPECT_EQ(failed.status, 1) << nth;
                EXPECT_EQ(failed.result.error, LUMIVERT_E_NO_MEMORY) << nth;
                EXPECT_EQ(failed.result.system_error, ENOMEM) << nth;
                EXPECT_STREQ(failed.result.message, "fatal error, out of memory") << nth;
                ASSERT_GE(failed.err.size(), tail.size()) << nth;
                EXPECT_EQ(failed.err.substr(failed.err.size() - tail.size()), tail) << nth;
                library_run next = convert(context, gif, animation);
                ASSERT_EQ(next.status, 0) << nth;
                ASSERT_EQ(next.outputs.size(), good.outputs.size()) << nth;
                for (size_t k = 0; k < good.outputs.size(); ++k) {
                    EXPECT_TRUE(next.outputs[k].png == good.outputs[k].png) << nth << " " << k;
                }
            }
            EXPECT_GT(failures, 10) << animation;
        }
    }
    lumivert_context_free(context);
    lumivert_pool_free(pool);
}

// The same for outputs written to disk while the stream is read, where an image still
// compressing while the next is decoded can be finished early for memory: every run that goes
// on gives the outputs and messages of a run with memory to spare, and every other ends with
// the two lines and leaves only outputs completed before, whole.
TEST(library, memory_running_out_while_images_compress_ahead_changes_no_output) {
    const std::string tail = "fatal error, out of memory\nexiting ungracefully\n";
    ASSERT_FALSE(animation_fixture().empty());
    lumivert_pool* pool = lumivert_pool_create_exact(3);
    lumivert_context* context = lumivert_context_create(pool);
    temp_dir dir;
    const std::string path = dir / "pic.gif";
    using files = std::map<std::string, bytes>;
    auto run_once = [&](long nth, files* written) {
        library_run run;
        lumivert_set_message_callback(context, message, &run);
        allocation_failed = 0;
        allocations_until_failure = nth;
        run.status = lumivert_convert_path(context, path.c_str(), nullptr, &run.result);
        allocations_until_failure = 0;
        lumivert_set_message_callback(context, nullptr, nullptr);
        for (const std::string& name : list_directory(dir.path)) {
            if (name != "pic.gif") {
                (*written)[name] = read_file(dir / name);
                std::filesystem::remove(dir / name);
            }
        }
        return run;
    };
    for (const bytes& gif :
         {animation_fixture(), animation_with_closing_comment(), two_tall_images()}) {
        write_file(path, gif);
        files good_files;
        library_run good = run_once(0, &good_files);
        ASSERT_EQ(good.status, 0);
        ASSERT_EQ(good_files.size(), 2u);
        int failures = 0;
        for (long nth = 1; nth < 100000; ++nth) {
            files got_files;
            library_run got = run_once(nth, &got_files);
            if (allocation_failed == 0) {
                break;
            }
            if (got.result.out_of_memory == 0) {
                EXPECT_EQ(got.status, 0) << nth;
                EXPECT_EQ(got.out, good.out) << nth;
                EXPECT_EQ(got.err, good.err) << nth;
                EXPECT_TRUE(got_files == good_files) << nth;
                continue;
            }
            ++failures;
            EXPECT_EQ(got.status, 1) << nth;
            ASSERT_GE(got.err.size(), tail.size()) << nth;
            EXPECT_EQ(got.err.substr(got.err.size() - tail.size()), tail) << nth;
            EXPECT_EQ(got_files.size(), static_cast<size_t>(got.result.output_count)) << nth;
            for (const auto& [name, png] : got_files) {
                EXPECT_TRUE(good_files.count(name) == 1 && good_files[name] == png) << nth << name;
            }
        }
        EXPECT_GT(failures, 10);
    }
    lumivert_context_free(context);
    lumivert_pool_free(pool);
}

TEST(library, the_version_is_the_programs) {
    EXPECT_STREQ(lumivert_version(), "lumivert 0.6 (beta)");
}

// Out of memory while opening the input or an output file on disk, in whichever stream the
// conversion makes, ends the conversion as out of memory, not as a file the system could not
// open, and leaves no temporary file behind.
TEST(library, memory_running_out_in_opening_a_file_is_out_of_memory) {
    const std::string tail = "fatal error, out of memory\nexiting ungracefully\n";
    bytes gif = fixture_gifs().front().gif;
    for (int animation : {0, 1}) {
        int failures = 0;
        for (int made = 0; made < 20; ++made) {
            std::string label = std::to_string(animation) + " " + std::to_string(made);
            // A new context each time: the streams it keeps are made by its first conversion.
            lumivert_context* context = lumivert_context_create(nullptr);
            lumivert_set_option(context, LUMIVERT_OPT_PROGRESS, 0);
            temp_dir dir;
            write_file(dir / "pic.gif", gif);
            library_run run;
            lumivert_set_message_callback(context, message, &run);
            streams_until_failure = made;
            std::string path = dir / "pic.gif";
            run.status = animation == 1
                             ? lumivert_apng_path(context, path.c_str(), nullptr, &run.result)
                             : lumivert_convert_path(context, path.c_str(), nullptr, &run.result);
            streams_until_failure = -1;
            lumivert_set_message_callback(context, nullptr, nullptr);
            lumivert_context_free(context);
            if (run.status == 0) {
                break;
            }
            ++failures;
            EXPECT_EQ(run.status, 1) << label;
            EXPECT_EQ(run.result.out_of_memory, 1) << label;
            ASSERT_GE(run.err.size(), tail.size()) << label;
            EXPECT_EQ(run.err.substr(run.err.size() - tail.size()), tail) << label;
            EXPECT_EQ(list_directory(dir.path), std::vector<std::string>{"pic.gif"}) << label;
        }
        // The input's stream and the output's at least.
        EXPECT_GE(failures, 2) << animation;
    }
}

// Named files are read and written through streams a context keeps from one file to the next:
// what one file left in them (bytes read ahead, the end or an error met, a failed write) must
// never reach the next. Each file of a run on one context gives what it gives on a new one.
TEST(library, files_converted_on_one_context_give_what_each_gives_alone) {
    std::vector<named_fixture> fixtures = fixture_gifs();
    bytes animation = animation_fixture();
    bytes cut(animation.begin(), animation.begin() + static_cast<long>(animation.size() / 2));
    std::string text(9000, 'x');
    struct file_case {
        const char* name;
        bytes data;
        int animation;
        rlim_t size_limit; // 0 for none
    };
    const file_case cases[] = {
        {"text.gif", bytes(text.begin(), text.end()), 0, 0},
        {"first.gif", fixtures.front().gif, 0, 0},
        {"cut.gif", cut, 0, 0},
        {"whole.gif", animation, 0, 0},
        {"too-large.gif", animation, 0, 200},
        {"broken.gif", fixtures.back().gif, 0, 0},
        {"gray.gif", fixtures[8].gif, 0, 0},
        {"cut-apng.gif", cut, 1, 0},
        {"apng.gif", animation, 1, 0},
        {"after.gif", fixtures.front().gif, 0, 0},
    };
    struct file_result {
        library_run run;
        std::vector<bytes> written;
    };
    temp_dir dir;
    auto convert_file = [&dir](lumivert_context* context, const file_case& c) {
        file_result got;
        lumivert_set_message_callback(context, message, &got.run);
        std::string path = dir / c.name;
        struct rlimit saved;
        getrlimit(RLIMIT_FSIZE, &saved);
        if (c.size_limit != 0) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limited = saved;
            limited.rlim_cur = c.size_limit;
            setrlimit(RLIMIT_FSIZE, &limited);
        }
        got.run.status =
            c.animation == 1
                ? lumivert_apng_path(context, path.c_str(), nullptr, &got.run.result)
                : lumivert_convert_path(context, path.c_str(), nullptr, &got.run.result);
        setrlimit(RLIMIT_FSIZE, &saved);
        lumivert_set_message_callback(context, nullptr, nullptr);
        for (int k = 0; k < got.run.result.output_count; ++k) {
            got.written.push_back(read_file(got.run.result.outputs[k]));
            std::remove(got.run.result.outputs[k]);
        }
        return got;
    };
    std::vector<file_result> alone;
    for (const file_case& c : cases) {
        write_file(dir / c.name, c.data);
        lumivert_context* context = lumivert_context_create(nullptr);
        lumivert_set_option(context, LUMIVERT_OPT_PROGRESS, 0);
        alone.push_back(convert_file(context, c));
        lumivert_context_free(context);
    }
    EXPECT_EQ(alone[0].run.status, 1);
    EXPECT_EQ(alone[2].run.status, 1);
    EXPECT_EQ(alone[4].run.status, 1);
    EXPECT_EQ(alone[6].run.status, 0);
    lumivert_context* context = lumivert_context_create(nullptr);
    lumivert_set_option(context, LUMIVERT_OPT_PROGRESS, 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        file_result together = convert_file(context, cases[i]);
        EXPECT_EQ(together.run.status, alone[i].run.status) << cases[i].name;
        EXPECT_EQ(together.run.out, alone[i].run.out) << cases[i].name;
        EXPECT_EQ(together.run.err, alone[i].run.err) << cases[i].name;
        EXPECT_TRUE(together.written == alone[i].written) << cases[i].name;
    }
    lumivert_context_free(context);
    EXPECT_EQ(list_directory(dir.path).size(), std::size(cases));
}

namespace {

// Images as they come, with what the input stream had given when each was handed over.
struct images_run {
    library_run run;
    std::vector<long> read_at; // the input's bytes read when each image was handed over
    long read = 0;
    int refuse_output = -1;
    int cancel_after = -1; // the progress callback cancels once this many images were handed
};

int keep_as_it_comes(void* user, const char* name, const unsigned char* png, size_t length) {
    auto* got = static_cast<images_run*>(user);
    got->read_at.push_back(got->read);
    got->run.refuse_output = got->refuse_output;
    return keep(&got->run, name, png, length);
}

int cancel_when_handed(void* user, const lumivert_progress*) {
    auto* got = static_cast<images_run*>(user);
    return got->cancel_after >= 0 && static_cast<int>(got->run.outputs.size()) >= got->cancel_after
               ? 1
               : 0;
}

ssize_t read_counted(void* cookie, char* buffer, size_t size) {
    auto* source = static_cast<std::pair<const bytes*, images_run*>*>(cookie);
    long& at = source->second->read;
    size_t n = std::min(size, source->first->size() - static_cast<size_t>(at));
    memcpy(buffer, source->first->data() + at, n);
    at += static_cast<long>(n);
    return static_cast<ssize_t>(n);
}

// lumivert_images_stream over a stream that counts what the library has read of it.
images_run images(lumivert_context* context, const bytes& gif, images_run got = images_run{}) {
    std::pair<const bytes*, images_run*> source{&gif, &got};
    FILE* input =
        fopencookie(&source, "rb", cookie_io_functions_t{read_counted, nullptr, nullptr, nullptr});
    lumivert_set_message_callback(context, message, &got.run);
    lumivert_set_progress_callback(context, cancel_when_handed, &got);
    got.run.status =
        lumivert_images_stream(context, input, nullptr, keep_as_it_comes, &got, &got.run.result);
    lumivert_set_message_callback(context, nullptr, nullptr);
    lumivert_set_progress_callback(context, nullptr, nullptr);
    fclose(input);
    return got;
}

void expect_outputs(const std::vector<output>& ours, const std::vector<output>& theirs,
                    size_t count, const std::string& what) {
    ASSERT_LE(count, theirs.size()) << what;
    ASSERT_EQ(ours.size(), count) << what;
    for (size_t k = 0; k < count; ++k) {
        EXPECT_EQ(ours[k].name, theirs[k].name) << what;
        EXPECT_TRUE(ours[k].png == theirs[k].png) << what << " " << ours[k].name;
    }
}

} // namespace

// Every fixture, whole and cut in half, with and without salvage, on one thread and on three:
// the images come with convert's names, bytes, messages and status. A stream that fails has
// handed out the images before the failure, which are the first of those salvage keeps.
TEST(images, every_fixture_whole_and_cut_gives_converts_images_messages_and_status) {
    for (int threads : {1, 3}) {
        lumivert_pool* pool = lumivert_pool_create_exact(threads);
        lumivert_context* plain = lumivert_context_create(pool);
        lumivert_context* salvage = lumivert_context_create(pool);
        for (lumivert_context* context : {plain, salvage}) {
            lumivert_set_option(context, LUMIVERT_OPT_PROGRESS, 0);
        }
        lumivert_set_option(salvage, LUMIVERT_OPT_RECOVER, 1);
        int failing = 0;
        for (const named_fixture& fixture : fixture_gifs()) {
            for (int cut : {0, 1}) {
                bytes gif = fixture.gif;
                if (cut == 1) {
                    gif.resize(gif.size() / 2);
                }
                std::string what =
                    fixture.name + (cut == 1 ? " cut" : "") + " threads " + std::to_string(threads);
                library_run salvaged = convert(salvage, gif, 0);
                for (lumivert_context* context : {plain, salvage}) {
                    std::string which = what + (context == salvage ? " salvage" : "");
                    library_run expected = convert(context, gif, 0);
                    // The result's message lives until the context's next conversion.
                    std::string expected_message = expected.result.message;
                    images_run got = images(context, gif);
                    EXPECT_EQ(got.run.status, expected.status) << which;
                    EXPECT_EQ(got.run.result.error, expected.result.error) << which;
                    EXPECT_EQ(got.run.result.message, expected_message) << which;
                    EXPECT_EQ(got.run.out, expected.out) << which;
                    EXPECT_EQ(got.run.err, expected.err) << which;
                    EXPECT_EQ(got.run.result.images, static_cast<int>(got.run.outputs.size()))
                        << which;
                    EXPECT_EQ(got.run.result.output_count, got.run.result.images) << which;
                    if (expected.status == 0) {
                        expect_outputs(got.run.outputs, expected.outputs, expected.outputs.size(),
                                       which);
                    } else if (salvaged.status == 0) {
                        failing += got.run.outputs.empty() ? 0 : 1;
                        expect_outputs(got.run.outputs, salvaged.outputs, got.run.outputs.size(),
                                       which);
                    }
                }
            }
        }
        // Some stream fails after an image: the test would otherwise show nothing of that case.
        EXPECT_GT(failing, 0);
        lumivert_context_free(plain);
        lumivert_context_free(salvage);
        lumivert_pool_free(pool);
    }
}

// Images large enough that the stream is read in many pieces: each image is handed over while
// the stream is still being read, and its PNG is the one convert gives, even the last one
// before a failure.
TEST(images, each_image_is_handed_over_before_the_stream_has_been_read) {
    bytes gif = gif_start(gray_ramp(256));
    const int count = 5;
    for (int k = 0; k < count; ++k) {
        uint32_t seed = static_cast<uint32_t>(k + 1);
        std::vector<uint8_t> indices(200 * 200);
        for (uint8_t& index : indices) {
            index = static_cast<uint8_t>(next_random(seed));
        }
        // The extension before each image belongs to that image's PNG, not the one before.
        put_graphic_control(gif, 0x04, 10 * (k + 1), 0);
        put_image(gif, 200, 200, indices);
    }
    put_trailer(gif);
    lumivert_pool* pool = lumivert_pool_create_exact(3);
    lumivert_context* context = lumivert_context_create(pool);
    lumivert_set_option(context, LUMIVERT_OPT_PROGRESS, 0);
    library_run expected = convert(context, gif, 0);
    ASSERT_EQ(expected.status, 0);
    images_run got = images(context, gif);
    ASSERT_EQ(got.run.status, 0);
    expect_outputs(got.run.outputs, expected.outputs, count, "large");
    // An image is complete once the next has been read, which is a stream buffer at most past
    // the next image's end.
    ASSERT_EQ(got.read_at.size(), size_t{count});
    for (int k = 0; k + 2 < count; ++k) {
        EXPECT_LT(got.read_at[size_t(k)], static_cast<long>(gif.size()) * (k + 2) / count + 8192)
            << k;
        EXPECT_LT(got.read_at[size_t(k)], static_cast<long>(gif.size())) << k;
    }

    // A stream that fails in its fourth image has handed out three, then says why.
    bytes cut = gif;
    cut.resize(gif.size() * 7 / 10);
    library_run failed = convert(context, cut, 0);
    std::string failed_message = failed.result.message;
    images_run partial = images(context, cut);
    EXPECT_EQ(partial.run.status, 1);
    EXPECT_EQ(partial.run.result.images, 3);
    EXPECT_EQ(partial.run.result.error, failed.result.error);
    EXPECT_NE(partial.run.result.error, LUMIVERT_OK);
    EXPECT_EQ(partial.run.result.message, failed_message);
    expect_outputs(partial.run.outputs, expected.outputs, 3, "cut");

    // A refusal hands over nothing more, and the status says the write failed.
    images_run refusing;
    refusing.refuse_output = 1;
    images_run refused = images(context, gif, refusing);
    EXPECT_EQ(refused.run.status, 1);
    EXPECT_EQ(refused.run.result.error, LUMIVERT_E_WRITE);
    EXPECT_EQ(refused.run.result.images, 1);
    expect_outputs(refused.run.outputs, expected.outputs, 1, "refused");

    // A cancel keeps what was handed over and hands over nothing more. Every report reaches the
    // callback, so that one comes after the second image whatever the machine's speed.
    context->conversion.watch.progress_every_report = 1;
    images_run cancelling;
    cancelling.cancel_after = 2;
    images_run cancelled = images(context, gif, cancelling);
    EXPECT_EQ(cancelled.run.status, 1);
    EXPECT_EQ(cancelled.run.result.error, LUMIVERT_E_CANCELLED);
    EXPECT_EQ(cancelled.run.result.images, static_cast<int>(cancelled.run.outputs.size()));
    EXPECT_GE(cancelled.run.outputs.size(), size_t{2});
    EXPECT_LT(cancelled.run.outputs.size(), size_t{count});
    expect_outputs(cancelled.run.outputs, expected.outputs, cancelled.run.outputs.size(),
                   "cancelled");
    lumivert_context_free(context);
    lumivert_pool_free(pool);
}

namespace {

// What lumivert_convert_paths's callback was given, the context's folder taken out of the names.
struct path_result {
    int index;
    int status;
    int images;
    int error;
    std::string message;
    std::vector<std::string> outputs;
};

struct paths_run {
    std::string folder;
    std::vector<path_result> results;
};

std::string without_folder(std::string text, const std::string& folder) {
    for (size_t at; (at = text.find(folder)) != std::string::npos;) {
        text.erase(at, folder.size());
    }
    return text;
}

void note_path(void* user, int index, const lumivert_result* result) {
    auto* run = static_cast<paths_run*>(user);
    path_result noted{index,
                      result->status,
                      result->images,
                      result->error,
                      without_folder(result->message, run->folder),
                      {}};
    for (int k = 0; k < result->output_count; ++k) {
        noted.outputs.push_back(without_folder(result->outputs[k], run->folder));
    }
    run->results.push_back(noted);
}

} // namespace

TEST(threads, many_paths_on_four_threads_give_the_results_of_one_at_a_time_in_order) {
    std::vector<named_fixture> fixtures = fixture_gifs();
    temp_dir alone_dir;
    temp_dir dir;
    std::vector<std::string> names;
    for (size_t k = 0; k < fixtures.size(); ++k) {
        names.push_back("f" + std::to_string(k) + ".gif");
        write_file(alone_dir / names.back(), fixtures[k].gif);
        write_file(dir / names.back(), fixtures[k].gif);
        // Its first output read back as an input, after it is written.
        if (k % 5 == 0) {
            names.push_back("f" + std::to_string(k) + ".png");
        }
    }
    names.push_back("missing.gif");
    auto run_all = [&](lumivert_context* context, const temp_dir& folder, bool at_once) {
        paths_run run{folder.path + "/", {}};
        library_run messages;
        lumivert_set_message_callback(context, message, &messages);
        lumivert_set_option(context, LUMIVERT_OPT_RENAME_SOURCE, 1);
        std::vector<std::string> paths;
        for (const std::string& name : names) {
            paths.push_back(folder / name);
        }
        std::vector<const char*> arguments;
        for (const std::string& path : paths) {
            arguments.push_back(path.c_str());
        }
        if (at_once) {
            EXPECT_EQ(lumivert_convert_paths(context, arguments.data(), nullptr,
                                             static_cast<int>(arguments.size()), 0, note_path,
                                             &run),
                      static_cast<int>(arguments.size()));
        } else {
            for (size_t k = 0; k < arguments.size(); ++k) {
                lumivert_result result{};
                lumivert_convert_path(context, arguments[k], nullptr, &result);
                note_path(&run, static_cast<int>(k), &result);
            }
        }
        lumivert_set_message_callback(context, nullptr, nullptr);
        return std::make_pair(run, without_folder(messages.both, run.folder));
    };
    lumivert_context* alone = lumivert_context_create(nullptr);
    auto expected = run_all(alone, alone_dir, false);
    lumivert_context_free(alone);
    lumivert_pool* pool = lumivert_pool_create_exact(4);
    lumivert_context* context = lumivert_context_create(pool);
    auto ours = run_all(context, dir, true);
    lumivert_context_free(context);
    lumivert_pool_free(pool);

    EXPECT_EQ(ours.second, expected.second);
    ASSERT_EQ(ours.first.results.size(), expected.first.results.size());
    for (size_t k = 0; k < ours.first.results.size(); ++k) {
        const path_result& a = ours.first.results[k];
        const path_result& b = expected.first.results[k];
        EXPECT_EQ(a.index, static_cast<int>(k));
        EXPECT_EQ(a.status, b.status) << names[k];
        EXPECT_EQ(a.images, b.images) << names[k];
        EXPECT_EQ(a.error, b.error) << names[k];
        EXPECT_EQ(a.message, b.message) << names[k];
        EXPECT_EQ(a.outputs, b.outputs) << names[k];
    }
    std::vector<std::string> files = list_directory(dir.path);
    EXPECT_EQ(files, list_directory(alone_dir.path));
    for (const std::string& file : files) {
        EXPECT_TRUE(read_file(dir / file) == read_file(alone_dir / file)) << file;
    }
}

TEST(library, inputs_whose_names_an_earlier_one_could_change_wait_for_it) {
    struct names_case {
        const char* earlier;
        const char* later;
        int interfere;
    };
    static constexpr names_case cases[] = {
        {"a.gif", "b.gif", 0},
        {"icon1.gif", "icon10.gif", 0},
        {"dir/a.gif", "other/b", 0},
        {"a.gif", "a.png", 1},         // its first output
        {"a.gif", "A.P07", 1},         // another, in another case
        {"a.gif", "x/a.apng", 1},      // lumivert-apng's, in any folder
        {"a.gif", "a.gi_", 1},         // its -d name
        {"pic", "pi_", 1},             // the same for a name without .gif
        {"a.gif", "a.gif", 1},         // the same file, which -d takes away
        {"a", "a.gif", 1},             // the name it may have opened
        {"pic.png", "pic.gif", 1},     // the later one's output replaces the earlier's input
        {"a/pic.gif", "b/pic.gif", 1}, // the same output name, under --out-dir
        {"a.gif", "a.png/b.gif", 1},   // a folder on the way
        {"a.b.gif", "a", 0},           // a.b.png is no output of a
    };
    for (const names_case& c : cases) {
        EXPECT_EQ(lumivert::inputs_interfere(c.earlier, c.later), c.interfere)
            << c.earlier << " then " << c.later;
    }
}
