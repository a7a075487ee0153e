// Every output of every fixture, whole and cut short, against the digests of the converter
// before its outputs were written while the stream is read (commit db28ae0): the files, their
// names, both message streams and the status, at several thread counts. The manifest was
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
};

const std::vector<variant>& variants() {
    static const std::vector<variant> all = {
        {"png", false, {}},       {"png-ih", false, {"-i", "-h"}},
        {"png-r", false, {"-r"}}, {"png-rip", false, {"-r", "-i", "-p"}},
        {"apng", true, {}},       {"apng-r", true, {"-r"}},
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

// The digest of one run: the status, both streams and every file left beside the input.
uint64_t digest_of_run(const bytes& gif, const variant& v, const std::string& threads) {
    temp_dir dir;
    write_file(dir / "pic.gif", gif);
    child_setup setup;
    setup.apng = v.apng;
    setup.environment.push_back("LUMIVERT_THREADS=" + threads);
    std::vector<std::string> args = v.args;
    args.push_back("pic.gif");
    run_result r = run_lumivert(args, dir.path, {}, setup);
    uint64_t hash = 0xcbf29ce484222325u;
    hash = fnv1a(hash, std::to_string(r.status));
    hash = fnv1a(hash, without_build_line(r.out));
    hash = fnv1a(hash, without_build_line(r.err));
    for (const std::string& name : list_directory(dir.path)) {
        bytes content = read_file(dir / name);
        hash = fnv1a(hash, name);
        hash = fnv1a(hash, content.data(), content.size());
    }
    return hash;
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
    std::map<std::string, std::string> recorded;
    std::ifstream in(manifest);
    std::string fixture, variant_name, digest;
    while (in >> fixture >> variant_name >> digest) {
        recorded[fixture + " " + variant_name] = digest;
    }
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
