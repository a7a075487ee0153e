// Peak memory of a caller of the library that takes every image of a GIF in memory and keeps
// none: lumivert_convert_memory, which holds the PNG files until the stream has been read,
// against lumivert_images_memory, which hands each over as it comes. Prints the status, the
// images, the bytes handed over and the peak RSS (KiB) after the call.
//   images_memory FILE convert|images [THREADS]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <vector>

#include "lib/lumivert.h"

static int count_bytes(void* user, const char*, const unsigned char*, size_t length) {
    *static_cast<size_t*>(user) += length;
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3 || (strcmp(argv[2], "convert") != 0 && strcmp(argv[2], "images") != 0)) {
        fprintf(stderr, "usage: images_memory FILE convert|images [THREADS]\n");
        return 2;
    }
    FILE* file = fopen(argv[1], "rb");
    if (file == nullptr) {
        perror(argv[1]);
        return 2;
    }
    std::vector<unsigned char> gif;
    unsigned char chunk[65536];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, file)) > 0;) {
        gif.insert(gif.end(), chunk, chunk + n);
    }
    fclose(file);
    lumivert_pool* pool = lumivert_pool_create(argc > 3 ? atoi(argv[3]) : 0);
    lumivert_context* context = lumivert_context_create(pool);
    lumivert_set_option(context, LUMIVERT_OPT_PROGRESS, 0);
    size_t handed = 0;
    lumivert_result result;
    auto* run = strcmp(argv[2], "images") == 0 ? lumivert_images_memory : lumivert_convert_memory;
    run(context, gif.data(), gif.size(), "in.gif", count_bytes, &handed, &result);
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    printf("%s status %d images %d bytes %zu peak_rss_kib %ld\n", argv[2], result.status,
           result.images, handed, usage.ru_maxrss);
    lumivert_context_free(context);
    lumivert_pool_free(pool);
    return 0;
}
