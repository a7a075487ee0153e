// What the serial decoder alone costs: each named GIF read into the element store by lumivert's
// own reader, and nothing written. The benchmark shows it beside each conversion, as the limit
// that no number of threads goes below.
#include <cstdio>

#include "gif/reader.h"
#include "settings/settings.h"
#include "store/store.h"

using namespace lumivert;

int main(int argc, char** argv) {
    options_state options = default_options();
    int status = 0;
    for (int a = 1; a < argc; ++a) {
        FILE* input = fopen(argv[a], "rb");
        if (input == nullptr) {
            perror(argv[a]);
            status = 1;
            continue;
        }
        stream_store store;
        store_init(store, stderr);
        gif_decoder* decoder = create_decoder(store, options, input, stdout, stderr);
        status |= decoder == nullptr || read_gif_stream(*decoder) < 0 ? 1 : 0;
        free_decoder(decoder);
        fclose(input);
        store_release(store);
    }
    return status;
}
