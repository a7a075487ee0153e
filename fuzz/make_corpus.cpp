// Writes the seed corpus: every test fixture, once with each of a few option bytes.
#include <cstdio>
#include <string>

#include "fixtures.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_corpus DIRECTORY\n");
        return 1;
    }
    // No options; -r; -t -i -h; -p -s -r -t; lumivert-apng -p; lumivert-apng -p -r
    const uint8_t option_bytes[] = {0x00, 0x10, 0x46, 0x78, 0x88, 0x98};
    for (const named_fixture& fixture : fixture_gifs()) {
        for (uint8_t options : option_bytes) {
            std::string path =
                std::string(argv[1]) + "/" + fixture.name + "-" + std::to_string(options) + ".gif";
            FILE* file = fopen(path.c_str(), "wb");
            if (file == nullptr) {
                perror(path.c_str());
                return 1;
            }
            fputc(options, file);
            fwrite(fixture.gif.data(), 1, fixture.gif.size(), file);
            fclose(file);
        }
    }
    return 0;
}
