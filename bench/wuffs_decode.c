// The decode-only peer: each named GIF decoded by Wuffs's GIF decoder into one indexed canvas,
// every frame, and nothing written. It stands beside decode_only in the benchmark as the
// reference for how fast the same files can be decoded. Built only when the single-file Wuffs
// release is found beside the repository; it is never linked into the programs or the library.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define WUFFS_IMPLEMENTATION
#define WUFFS_CONFIG__MODULES
#define WUFFS_CONFIG__MODULE__BASE
#define WUFFS_CONFIG__MODULE__GIF
#define WUFFS_CONFIG__MODULE__LZW
#include WUFFS_SOURCE

// The whole file in memory, as decode_only's reader gets it through stdio's buffer.
static uint8_t* read_file(const char* path, size_t* length) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) {
        perror(path);
        return NULL;
    }
    size_t capacity = 1 << 20;
    size_t used = 0;
    uint8_t* data = malloc(capacity);
    size_t n;
    while (data != NULL && (n = fread(data + used, 1, capacity - used, f)) > 0) {
        used += n;
        if (used == capacity) {
            capacity *= 2;
            uint8_t* wider = realloc(data, capacity);
            if (wider == NULL) {
                free(data);
            }
            data = wider;
        }
    }
    fclose(f);
    *length = used;
    return data;
}

// 0 when every frame decoded, 1 otherwise; the frame count goes to `frames`.
static int decode(const char* path, uint8_t* data, size_t length, int* frames) {
    wuffs_gif__decoder* decoder = wuffs_gif__decoder__alloc();
    wuffs_base__io_buffer source = wuffs_base__ptr_u8__reader(data, length, true);
    wuffs_base__image_config config;
    wuffs_base__status status = wuffs_gif__decoder__decode_image_config(decoder, &config, &source);
    uint8_t* canvas = NULL;
    uint8_t* work = NULL;
    int result = 1;
    *frames = 0;
    if (status.repr != NULL) {
        fprintf(stderr, "%s: %s\n", path, status.repr);
        goto done;
    }
    uint32_t width = wuffs_base__pixel_config__width(&config.pixcfg);
    uint32_t height = wuffs_base__pixel_config__height(&config.pixcfg);
    wuffs_base__pixel_config__set(&config.pixcfg, WUFFS_BASE__PIXEL_FORMAT__INDEXED__BGRA_BINARY,
                                  WUFFS_BASE__PIXEL_SUBSAMPLING__NONE, width, height);
    // The palette plane comes first in the same memory.
    size_t canvas_size =
        WUFFS_BASE__PIXEL_FORMAT__INDEXED__PALETTE_BYTE_LENGTH + (size_t)width * height;
    canvas = malloc(canvas_size);
    size_t work_size = (size_t)wuffs_gif__decoder__workbuf_len(decoder).max_incl;
    work = malloc(work_size > 0 ? work_size : 1);
    wuffs_base__pixel_buffer pixels;
    if (canvas == NULL || work == NULL ||
        wuffs_base__pixel_buffer__set_from_slice(&pixels, &config.pixcfg,
                                                 wuffs_base__make_slice_u8(canvas, canvas_size))
                .repr != NULL) {
        fprintf(stderr, "%s: no canvas\n", path);
        goto done;
    }
    for (;;) {
        wuffs_base__frame_config frame;
        status = wuffs_gif__decoder__decode_frame_config(decoder, &frame, &source);
        if (status.repr == wuffs_base__note__end_of_data) {
            result = 0;
            break;
        }
        if (status.repr != NULL) {
            fprintf(stderr, "%s: %s\n", path, status.repr);
            break;
        }
        status = wuffs_gif__decoder__decode_frame(decoder, &pixels, &source,
                                                  WUFFS_BASE__PIXEL_BLEND__SRC,
                                                  wuffs_base__make_slice_u8(work, work_size), NULL);
        if (status.repr != NULL) {
            fprintf(stderr, "%s: %s\n", path, status.repr);
            break;
        }
        ++*frames;
    }
done:
    free(work);
    free(canvas);
    free(decoder);
    return result;
}

int main(int argc, char** argv) {
    int status = 0;
    for (int a = 1; a < argc; ++a) {
        size_t length = 0;
        uint8_t* data = read_file(argv[a], &length);
        if (data == NULL) {
            status = 1;
            continue;
        }
        int frames;
        status |= decode(argv[a], data, length, &frames);
        printf("%s: %d frames\n", argv[a], frames);
        free(data);
    }
    return status;
}
