// What the serial decoder alone costs: each named GIF read into the element store by lumivert's
// own reader, and nothing written. The benchmark shows it beside each conversion, as the limit
// that no number of threads goes below. Each image is dropped once decoded, with the elements
// before it, as the programs drop it once written, so that its memory serves the next image.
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
        store_init(store);
        context_record ctx;
        context_init(ctx, stderr, nullptr);
        gif_decoder* decoder = create_decoder(ctx, store, options, input, stdout, stderr);
        int count = -1;
        if (decoder != nullptr && read_gif_begin(*decoder) == 0) {
            int step = 1;
            while ((step = read_gif_next(*decoder, &count)) != 0) {
                // The image just decoded is the store's last element.
                while (step == 2 && store.first != nullptr) {
                    store_drop(ctx, store, store.first);
                }
            }
        }
        status |= count < 0 ? 1 : 0;
        free_decoder(decoder);
        fclose(input);
        store_release(store);
        context_end(ctx);
    }
    return status;
}
