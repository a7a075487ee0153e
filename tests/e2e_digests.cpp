// Every output of every fixture, whole and cut short, against the digests of the converter
// before its outputs were written while the stream is read (commit db28ae0): the files, their
// names, both message streams and the status, at several thread counts, from the programs and
// from the library's memory calls, which hand the outputs to a callback. The manifest was
// recorded again without the build line from c631e69, whose digests were db28ae0's.
//
// The manifest is remade by running this test with LUMIVERT_RECORD_DIGESTS=1 on a build of the
// version whose outputs are to be pinned; it then writes digests.txt instead of comparing.
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "e2e.h"
#include "fixtures.h"
#include "lib/driver.h"
#include "lib/lumivert.h"
#include "settings/settings.h"

namespace {

uint64_t fnv1a(uint64_t hash, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
        hash = (hash ^ p[i]) * 0x100000001b3u;
    }
    return hash;
}

uint64_t fnv1a(uint64_t hash, const std::string& text) {
    return fnv1a(fnv1a(hash, text.data(), text.size()), "\0", 1);
}

// Several images of many pieces each, with extensions between them and after the last, so that
// a cut falls in the middle of the third image of five.
bytes five_images_gif() {
    bytes gif = gif_start(gray_ramp(256));
    uint32_t seed = 3;
    for (int k = 0; k < 5; ++k) {
        int width = 300 + 10 * k;
        int height = 200;
        std::vector<uint8_t> pixels(static_cast<size_t>(width) * height);
        for (size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] =
                static_cast<uint8_t>((i % width + i / width) / 3 + (next_random(seed) >> 20));
        }
        put_graphic_control(gif, 0x04, 10 * k, 0);
        put_image(gif, width, height, pixels, 8, k == 2 ? 0x40 : 0);
        put_comment(gif, "after image " + std::to_string(k));
    }
    put_trailer(gif);
    return gif;
}

struct variant {
    const char* name;
    bool apng;
    std::vector<std::string> args;
    std::vector<std::pair<int, int>> options; // the library's for the letters
};

const std::vector<variant>& variants() {
    static const std::vector<variant> all = {
        {"png", false, {}, {}},
        {"png-ih", false, {"-i", "-h"}, {{LUMIVERT_OPT_INTERLACE, 1}, {LUMIVERT_OPT_HISTOGRAM, 1}}},
        {"png-r", false, {"-r"}, {{LUMIVERT_OPT_RECOVER, 1}}},
        {"png-rip",
         false,
         {"-r", "-i", "-p"},
         {{LUMIVERT_OPT_RECOVER, 1}, {LUMIVERT_OPT_INTERLACE, 1}, {LUMIVERT_OPT_PROGRESS, 0}}},
        {"apng", true, {}, {}},
        {"apng-r", true, {"-r"}, {{LUMIVERT_OPT_RECOVER, 1}}},
    };
    return all;
}

// The banner's build line names the build's date and library versions, which say nothing of the
// conversion: left out, the manifest holds on any day and against any build.
std::string without_build_line(std::string text) {
    const std::string line = lumivert::build_line;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at)) {
        text.erase(at, line.size());
    }
    return text;
}

// The digest of what a run gave: the status, both streams and every file left beside the
// input, in the order of their names.
uint64_t digest_of(int status, const std::string& out, const std::string& err,
                   const std::map<std::string, bytes>& files) {
    uint64_t hash = 0xcbf29ce484222325u;
    hash = fnv1a(hash, std::to_string(status));
    hash = fnv1a(hash, without_build_line(out));
    hash = fnv1a(hash, without_build_line(err));
    for (const auto& [name, content] : files) {
        hash = fnv1a(hash, name);
        hash = fnv1a(hash, content.data(), content.size());
    }
    return hash;
}

// The digest of one run of the program.
uint64_t digest_of_run(const bytes& gif, const variant& v, const std::string& threads) {
    temp_dir dir;
    write_file(dir / "pic.gif", gif);
    child_setup setup;
    setup.apng = v.apng;
    setup.environment.push_back("LUMIVERT_THREADS=" + threads);
    std::vector<std::string> args = v.args;
    args.push_back("pic.gif");
    run_result r = run_lumivert(args, dir.path, {}, setup);
    std::map<std::string, bytes> files;
    for (const std::string& name : list_directory(dir.path)) {
        files[name] = read_file(dir / name);
    }
    return digest_of(r.status, r.out, r.err, files);
}

struct memory_run {
    std::string out;
    std::string err;
    std::map<std::string, bytes> files;
};

void keep_message(void* user, int stream, const char* text, size_t length) {
    auto* run = static_cast<memory_run*>(user);
    (stream == LUMIVERT_STDOUT ? run->out : run->err).append(text, length);
}

int keep_output(void* user, const char* name, const unsigned char* png, size_t length) {
    auto* run = static_cast<memory_run*>(user);
    EXPECT_EQ(run->files.count(name), 0u) << name;
    run->files[name] = bytes(png, png + length);
    return 0;
}

// The digest of the same conversion through lumivert_convert_memory (lumivert_apng_memory),
// with what the program adds around it: the banner (whose build line is left out), the heading
// and the input beside its outputs. The result must name exactly the outputs handed over.
uint64_t digest_of_memory_run(lumivert_context* context, const bytes& gif, const variant& v) {
    memory_run run;
    lumivert_set_message_callback(context, keep_message, &run);
    lumivert_result result{};
    int status = v.apng ? lumivert_apng_memory(context, gif.data(), gif.size(), "pic.gif",
                                               keep_output, &run, &result)
                        : lumivert_convert_memory(context, gif.data(), gif.size(), "pic.gif",
                                                  keep_output, &run, &result);
    EXPECT_EQ(status, result.status);
    EXPECT_EQ(result.images, result.output_count);
    EXPECT_EQ(static_cast<size_t>(result.output_count), run.files.size());
    for (int k = 0; k < result.output_count; ++k) {
        EXPECT_EQ(run.files.count(result.outputs[k]), 1u) << result.outputs[k];
    }
    run.files["pic.gif"] = gif;
    std::string banner = std::string(lumivert_version()) + " " + lumivert_build_line() + "\n";
    return digest_of(status, "pic.gif:\n" + run.out, banner + run.err, run.files);
}

// Each fixture whole, cut in the middle, and cut a few bytes before the trailer.
std::vector<named_fixture> inputs() {
    std::vector<named_fixture> whole = fixture_gifs();
    whole.push_back({"five-images", five_images_gif()});
    std::vector<named_fixture> all;
    for (const named_fixture& f : whole) {
        all.push_back(f);
        all.push_back({f.name + "/half", bytes(f.gif.begin(), f.gif.begin() + f.gif.size() / 2)});
        if (f.gif.size() > 8) {
            all.push_back({f.name + "/end-8", bytes(f.gif.begin(), f.gif.end() - 8)});
        }
    }
    return all;
}

std::string hex(uint64_t value) {
    char text[17];
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::map<std::string, std::string> recorded_digests() {
    std::map<std::string, std::string> recorded;
    std::ifstream in(LUMIVERT_DIGESTS);
    std::string fixture, variant_name, digest;
    while (in >> fixture >> variant_name >> digest) {
        recorded[fixture + " " + variant_name] = digest;
    }
    return recorded;
}

} // namespace

TEST(digests, every_output_is_the_recorded_one_at_every_thread_count) {
    const std::string manifest = LUMIVERT_DIGESTS;
    if (getenv("LUMIVERT_RECORD_DIGESTS") != nullptr) {
        std::ofstream out(manifest);
        for (const named_fixture& input : inputs()) {
            for (const variant& v : variants()) {
                out << input.name << ' ' << v.name << ' ' << hex(digest_of_run(input.gif, v, "1"))
                    << '\n';
            }
        }
        return;
    }
    std::map<std::string, std::string> recorded = recorded_digests();
    ASSERT_FALSE(recorded.empty()) << manifest;
    for (const named_fixture& input : inputs()) {
        for (const variant& v : variants()) {
            std::string key = input.name + " " + v.name;
            ASSERT_EQ(recorded.count(key), 1u) << key;
            for (const char* threads : {"1", "2", "3", "16"}) {
                EXPECT_EQ(hex(digest_of_run(input.gif, v, threads)), recorded[key])
                    << key << " at " << threads << " threads";
            }
        }
    }
}

// The outputs a caller's callback takes are the files the program leaves, byte for byte, with
// the same names, messages and status, on pools of exactly these sizes; one context converts
// every input in turn, as a binding's does.
TEST(digests, the_callback_takes_the_recorded_outputs_at_every_thread_count) {
    std::map<std::string, std::string> recorded = recorded_digests();
    ASSERT_FALSE(recorded.empty()) << LUMIVERT_DIGESTS;
    std::vector<named_fixture> all = inputs();
    for (int threads : {1, 2, 3, 16}) {
        lumivert_pool* pool = lumivert_pool_create_exact(threads);
        ASSERT_NE(pool, nullptr);
        for (const variant& v : variants()) {
            lumivert_context* context = lumivert_context_create(pool);
            ASSERT_NE(context, nullptr);
            for (const auto& [option, value] : v.options) {
                ASSERT_EQ(lumivert_set_option(context, option, value), LUMIVERT_OK);
            }
            for (const named_fixture& input : all) {
                std::string key = input.name + " " + v.name;
                ASSERT_EQ(recorded.count(key), 1u) << key;
                EXPECT_EQ(hex(digest_of_memory_run(context, input.gif, v)), recorded[key])
                    << key << " at " << threads << " threads";
            }
            lumivert_context_free(context);
        }
        lumivert_pool_free(pool);
    }
}
