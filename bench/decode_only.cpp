// What the serial decoder alone costs: each named GIF read into the element store by lumivert's
// own reader, and nothing written. The benchmark shows it beside each conversion, as the limit
// that no number of threads goes below.
#include <cstdio>

#include "gif/reader.h"
#include "settings/settings.h"
#include "store/store.h"

int main(int argc, char** argv) {
    reset_options();
    int status = 0;
    for (int a = 1; a < argc; ++a) {
        FILE* input = fopen(argv[a], "rb");
        if (input == nullptr) {
            perror(argv[a]);
            status = 1;
            continue;
        }
        store_reset();
        status |= read_gif_stream(input) < 0 ? 1 : 0;
        fclose(input);
        store_release();
    }
    return status;
}
