// Writes every fixture GIF into a folder as NAME.gif, with the few larger inputs that only the
// tests of the WebAssembly package and page need: a photograph-like image, a long animation and a
// file that is no GIF at all. Those tests convert them with the programs and with the package and
// compare; NAME.probe.json beside each is the native library's probe of it, in the package's
// names, for the package's probe to match.
#include <algorithm>
#include <cstdio>
#include <string>

#include "fixtures.h"
#include "lib/lumivert.h"

static bool write_file(const std::string& path, const bytes& data) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::perror(path.c_str());
        return false;
    }
    bool written = std::fwrite(data.data(), 1, data.size(), file) == data.size();
    return std::fclose(file) == 0 && written;
}

// A smooth gradient under a little noise over 256 colours: LZW and deflate work as on a
// dithered photograph, at a size a browser test converts in well under a second.
static bytes photo() {
    std::vector<rgb> cube;
    for (int i = 0; i < 256; ++i) {
        cube.push_back({static_cast<uint8_t>((i >> 5) * 36),
                        static_cast<uint8_t>(((i >> 2) & 7) * 36),
                        static_cast<uint8_t>((i & 3) * 85)});
    }
    const int width = 800, height = 600;
    std::vector<uint8_t> pixels(size_t(width) * height);
    uint32_t seed = 11;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int value = (x * 256 / width + y * 64 / height + int(next_random(seed) % 24)) % 256;
            pixels[size_t(y) * width + x] = static_cast<uint8_t>(value);
        }
    }
    bytes gif;
    put_header(gif);
    put_screen(gif, width, height, 0x87);
    put_colour_table(gif, cube);
    put_comment(gif, "a generated photograph");
    put_image(gif, width, height, pixels);
    put_trailer(gif);
    return gif;
}

// 240 frames of a moving bar, a comment and a loop: enough outputs to show whether the page
// stays responsive while they arrive.
static bytes long_animation() {
    const int width = 96, height = 64;
    bytes gif;
    put_header(gif);
    put_screen(gif, width, height, 0x83);
    put_colour_table(gif, gray_ramp(16));
    put_extension(gif, 0xFF, bytes{'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 1, 0, 0},
                  {11, 3});
    put_comment(gif, "240 frames");
    for (int frame = 0; frame < 240; ++frame) {
        std::vector<uint8_t> pixels(size_t(width) * height);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                pixels[size_t(y) * width + x] =
                    static_cast<uint8_t>(((x + frame) / 6 + y / 16) % 16);
            }
        }
        put_graphic_control(gif, 0x04, 4, 0);
        put_image(gif, width, height, pixels, 4);
    }
    put_trailer(gif);
    return gif;
}

// Images of 1, 2 and 4 bits, each wider than the blocks that the WebAssembly build packs at once
// (128, 64 and 32 pixels) with part of a block left over: palette images, and gray ones whose
// levels come from the first 16 entries of the table in some blocks and from later ones in others.
static bytes packed_rows() {
    const int height = 3;
    bytes gif;
    put_header(gif);
    put_screen(gif, 301, height, 0x00);
    uint32_t seed = 5;
    auto noise = [&](int width, int from, int colours) {
        std::vector<uint8_t> pixels(size_t(width) * height);
        for (uint8_t& pixel : pixels) {
            pixel = static_cast<uint8_t>(from + int(next_random(seed) % uint32_t(colours)));
        }
        return pixels;
    };
    for (int bits : {1, 2, 4}) {
        std::vector<rgb> table;
        for (int i = 0; i < 1 << bits; ++i) {
            table.push_back({static_cast<uint8_t>(200 - i * 9), static_cast<uint8_t>(i * 13), 40});
        }
        int width = 128 / bits * 2 + 45 / bits;
        put_image(gif, width, height, noise(width, 0, 1 << bits), bits < 2 ? 2 : bits,
                  static_cast<uint8_t>(0x80 | (bits - 1)), table);
    }
    // White before black: the levels are the indices swapped.
    put_image(gif, 259, height, noise(259, 0, 2), 2, 0x80, {{255, 255, 255}, {0, 0, 0}});
    // 16 grays twice over, the second 16 in the other order: the first row uses the first 16, the
    // second the others, and the third the others in its second block only.
    std::vector<rgb> grays;
    for (int i = 0; i < 32; ++i) {
        auto level = static_cast<uint8_t>(17 * (i < 16 ? 15 - i : i - 16));
        grays.push_back({level, level, level});
    }
    const int width = 101;
    std::vector<uint8_t> pixels = noise(width, 0, 16);
    std::vector<uint8_t> later = noise(width, 16, 16);
    std::copy(later.begin() + width, later.begin() + 2 * width, pixels.begin() + width);
    std::copy(later.begin(), later.begin() + 20, pixels.begin() + 2 * width + 40);
    put_image(gif, width, height, pixels, 5, 0x84, grays);
    put_trailer(gif);
    return gif;
}

static std::string json_string(const char* text) {
    std::string quoted = "\"";
    for (const char* at = text; *at != '\0'; ++at) {
        unsigned char c = static_cast<unsigned char>(*at);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += char(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            quoted += escaped;
        } else {
            quoted += char(c);
        }
    }
    return quoted + "\"";
}

static std::string probe_json(const bytes& gif) {
    lumivert_info* info = nullptr;
    lumivert_probe_memory(gif.data(), gif.size(), &info);
    if (info == nullptr) {
        return "null\n";
    }
    std::string json = "{\"version\": " + json_string(info->version) +
                       ", \"width\": " + std::to_string(info->width) +
                       ", \"height\": " + std::to_string(info->height) +
                       ", \"background\": " + std::to_string(info->background) +
                       ", \"aspect\": " + std::to_string(info->aspect) +
                       ", \"globalColours\": " + std::to_string(info->global_colours) +
                       ", \"loopCount\": " + std::to_string(info->loop_count) +
                       ", \"error\": " + std::to_string(info->error) +
                       ", \"message\": " + json_string(info->message) + ", \"images\": [";
    for (int index = 0; index < info->image_count; ++index) {
        const lumivert_image_info& image = info->images[index];
        json += std::string(index > 0 ? ", " : "") + "{\"width\": " + std::to_string(image.width) +
                ", \"height\": " + std::to_string(image.height) +
                ", \"left\": " + std::to_string(image.left) +
                ", \"top\": " + std::to_string(image.top) +
                ", \"interlaced\": " + (image.interlaced ? "true" : "false") +
                ", \"delay\": " + std::to_string(image.delay) +
                ", \"disposal\": " + std::to_string(image.disposal) +
                ", \"transparent\": " + std::to_string(image.transparent) +
                ", \"colours\": " + std::to_string(image.colours) +
                ", \"localColourTable\": " + (image.local_colour_table ? "true" : "false") + "}";
    }
    lumivert_info_free(info);
    return json + "]}\n";
}

static bool write_gif(const std::string& folder, const std::string& name, const bytes& gif) {
    std::string json = probe_json(gif);
    return write_file(folder + "/" + name + ".gif", gif) &&
           write_file(folder + "/" + name + ".probe.json", bytes(json.begin(), json.end()));
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fixture_files folder\n");
        return 2;
    }
    std::string folder = argv[1];
    bool written = true;
    for (const named_fixture& fixture : fixture_gifs()) {
        written = write_gif(folder, fixture.name, fixture.gif) && written;
    }
    written = write_gif(folder, "photo", photo()) && written;
    written = write_gif(folder, "frames-240", long_animation()) && written;
    written = write_gif(folder, "packed-rows", packed_rows()) && written;
    const std::string text = "GIF? no, a text file\n";
    written = write_gif(folder, "not-a-gif", bytes(text.begin(), text.end())) && written;
    return written ? 0 : 1;
}
