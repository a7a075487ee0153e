// Writes every fixture GIF into a folder as NAME.gif, with the few larger inputs that only the
// tests of the WebAssembly package and page need: a photograph-like image, a long animation and a
// file that is no GIF at all. Those tests convert them with the programs and with the package and
// compare.
#include <cstdio>
#include <string>

#include "fixtures.h"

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
    bytes gif = gif_start(cube);
    put_comment(gif, "a generated photograph");
    put_image(gif, width, height, pixels);
    put_trailer(gif);
    return gif;
}

// 240 frames of a moving bar, a comment and a loop: enough outputs to show whether the page
// stays responsive while they arrive.
static bytes long_animation() {
    bytes gif = gif_start(gray_ramp(16), 0);
    put_extension(gif, 0xFF, bytes{'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 1, 0, 0},
                  {11, 3});
    put_comment(gif, "240 frames");
    const int width = 96, height = 64;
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

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fixture_files folder\n");
        return 2;
    }
    std::string folder = argv[1];
    bool written = true;
    for (const named_fixture& fixture : fixture_gifs()) {
        written = write_file(folder + "/" + fixture.name + ".gif", fixture.gif) && written;
    }
    written = write_file(folder + "/photo.gif", photo()) && written;
    written = write_file(folder + "/frames-240.gif", long_animation()) && written;
    const std::string text = "GIF? no, a text file\n";
    written = write_file(folder + "/not-a-gif.gif", bytes(text.begin(), text.end())) && written;
    return written ? 0 : 1;
}
