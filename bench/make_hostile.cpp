// Writes three GIFs made to be slow to convert, for bench/hostile.sh:
//   dropped.gif  160,000 pairs of a one-byte comment and an image whose data ends after a pixel:
//                every image is abandoned and dropped from the store
//   drain.gif    a 1x1 image whose data then grows the string table to its end, each entry one
//                index longer than the last, and repeats the longest code 500,000 times
//   salvage.gif  30 images of 8000x8000 whose data ends after their first pixel (for -r)
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "gif_builder.h"

namespace {

bytes dropped_images() {
    bytes gif = gif_start(gray_ramp(2));
    bytes codes = pack_codes({{2, 2}, {0, 2}, {3, 2}}); // clear, one pixel, end
    for (int k = 0; k < 160000; ++k) {
        put_comment(gif, "x");
        put_image_descriptor(gif, 0, 0, 4, 4);
        put_image_data(gif, 1, codes);
    }
    put_trailer(gif);
    return gif;
}

// 30 images of 8000x8000 whose data ends after one pixel: 506 bytes that -r salvages into 1.9
// GB of pixels, one image after another.
bytes broken_screens() {
    bytes gif = gif_start(gray_ramp(2));
    bytes codes = pack_codes({{2, 2}, {1, 2}, {3, 2}}); // clear, one pixel, end
    for (int k = 0; k < 30; ++k) {
        put_image_descriptor(gif, 0, 0, 8000, 8000);
        put_image_data(gif, 1, codes);
    }
    put_trailer(gif);
    return gif;
}

// Codes at the widths the decoder reads them: the width grows when the next free slot reaches
// the current limit, and stays at 12 bits once the table is full.
bytes long_drain() {
    std::vector<std::pair<int, int>> codes = {{256, 9}, {0, 9}};
    int next_slot = 258;
    int width = 9;
    while (next_slot < 4096) {
        codes.push_back({next_slot, width});
        ++next_slot;
        if (next_slot >= (1 << width) && width < 12) {
            ++width;
        }
    }
    for (int k = 0; k < 500000; ++k) {
        codes.push_back({4095, 12});
    }
    codes.push_back({257, 12});
    bytes gif = gif_start(gray_ramp(256));
    put_image_descriptor(gif, 0, 0, 1, 1);
    put_image_data(gif, 8, pack_codes(codes));
    put_trailer(gif);
    return gif;
}

bool write_file(const std::string& path, const bytes& data) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        perror(path.c_str());
        return false;
    }
    fwrite(data.data(), 1, data.size(), file);
    return fclose(file) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_hostile DIRECTORY\n");
        return 1;
    }
    std::string directory = argv[1];
    return write_file(directory + "/dropped.gif", dropped_images()) &&
                   write_file(directory + "/drain.gif", long_drain()) &&
                   write_file(directory + "/salvage.gif", broken_screens())
               ? 0
               : 1;
}
