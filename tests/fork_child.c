/* A child of a process that has converted on a pool converts again, with the same bytes, and
 * does not hang: the pool's workers do not exist in the child. Written in C against the
 * installed header alone, as a C program would use the library. Exits 0 on success; a child
 * that has not finished within its time is killed and the test fails. */
#include <lumivert.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { side = 1024 };

struct bits {
    unsigned char* out;
    size_t length;
    unsigned long buffer;
    int count;
};

static void put_code(struct bits* bits, int code, int width) {
    bits->buffer |= (unsigned long)code << bits->count;
    bits->count += width;
    while (bits->count >= 8) {
        bits->out[bits->length++] = (unsigned char)(bits->buffer & 0xFF);
        bits->buffer >>= 8;
        bits->count -= 8;
    }
}

/* A side x side image of noise as 9-bit literal codes, a clear code every 200 of them so that
 * the code width never grows. */
static unsigned char* noise_gif(size_t* length) {
    size_t pixels = (size_t)side * side;
    size_t code_bytes = pixels * 2 + 64;
    unsigned char* codes = malloc(code_bytes);
    unsigned char* gif = malloc(code_bytes + code_bytes / 255 + 1024);
    if (codes == NULL || gif == NULL) {
        exit(2);
    }
    struct bits bits = {codes, 0, 0, 0};
    unsigned seed = 1;
    for (size_t i = 0; i < pixels; ++i) {
        if (i % 200 == 0) {
            put_code(&bits, 256, 9);
        }
        seed = seed * 1664525u + 1013904223u;
        put_code(&bits, (int)(seed >> 24), 9);
    }
    put_code(&bits, 257, 9);
    put_code(&bits, 0, 7);
    size_t n = 0;
    memcpy(gif, "GIF89a", 6);
    n = 6;
    unsigned char screen[7] = {side & 0xFF, side >> 8, side & 0xFF, side >> 8, 0xF7, 0, 0};
    memcpy(gif + n, screen, 7);
    n += 7;
    for (int i = 0; i < 256; ++i) {
        gif[n++] = (unsigned char)i;
        gif[n++] = (unsigned char)i;
        gif[n++] = (unsigned char)(255 - i);
    }
    unsigned char descriptor[10] = {0x2C,        0,         0,           0,         0,
                                    side & 0xFF, side >> 8, side & 0xFF, side >> 8, 0};
    memcpy(gif + n, descriptor, 10);
    n += 10;
    gif[n++] = 8;
    for (size_t at = 0; at < bits.length; at += 255) {
        size_t block = bits.length - at < 255 ? bits.length - at : 255;
        gif[n++] = (unsigned char)block;
        memcpy(gif + n, codes + at, block);
        n += block;
    }
    gif[n++] = 0;
    gif[n++] = 0x3B;
    free(codes);
    *length = n;
    return gif;
}

struct png {
    unsigned char* bytes;
    size_t length;
};

static int keep(void* user, const char* name, const unsigned char* png, size_t length) {
    struct png* kept = user;
    (void)name;
    kept->bytes = malloc(length);
    if (kept->bytes == NULL) {
        return 1;
    }
    memcpy(kept->bytes, png, length);
    kept->length = length;
    return 0;
}

static int convert(lumivert_context* context, const unsigned char* gif, size_t length,
                   struct png* png) {
    lumivert_result result;
    png->bytes = NULL;
    return lumivert_convert_memory(context, gif, length, "noise.gif", keep, png, &result) != 0 ||
           result.output_count != 1;
}

int main(void) {
    size_t length;
    unsigned char* gif = noise_gif(&length);
    lumivert_pool* pool = lumivert_pool_create(4);
    lumivert_context* context = lumivert_context_create(pool);
    if (context == NULL || lumivert_set_option(context, LUMIVERT_OPT_PROGRESS, 0) != 0) {
        return 2;
    }
    struct png first;
    if (convert(context, gif, length, &first) != 0) {
        fprintf(stderr, "the parent's conversion failed\n");
        return 1;
    }
    /* Several children, one after another: a hang came only now and then. */
    for (int child = 0; child < 5; ++child) {
        pid_t pid = fork();
        if (pid < 0) {
            return 2;
        }
        if (pid == 0) {
            struct png again;
            for (int k = 0; k < 3; ++k) {
                if (convert(context, gif, length, &again) != 0 || again.length != first.length ||
                    memcmp(again.bytes, first.bytes, first.length) != 0) {
                    _exit(1);
                }
                free(again.bytes);
            }
            lumivert_context_free(context);
            lumivert_pool_free(pool);
            _exit(0);
        }
        int status = 0;
        struct timespec pause = {0, 10 * 1000 * 1000};
        int waited = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (++waited > 3000) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                fprintf(stderr, "child %d hung\n", child);
                return 1;
            }
            nanosleep(&pause, NULL);
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "child %d failed\n", child);
            return 1;
        }
        /* The parent's pool goes on too. */
        struct png parent;
        if (convert(context, gif, length, &parent) != 0 || parent.length != first.length) {
            fprintf(stderr, "the parent's conversion after a fork failed\n");
            return 1;
        }
        free(parent.bytes);
    }
    free(first.bytes);
    lumivert_context_free(context);
    lumivert_pool_free(pool);
    free(gif);
    return 0;
}
