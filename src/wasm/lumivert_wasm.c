/* The WebAssembly module's face for js/lumivert.js: one call per conversion, its outputs and
 * messages handed to JavaScript as they come, so that nothing is gathered twice in wasm memory.
 * The module keeps one worker pool for all its conversions; a module converts one file at a time
 * (JavaScript runs one call to the end before the next). */
#include <emscripten.h>
#include <stddef.h>
#include <string.h>

#include "lib/lumivert.h"

/* Each call copies the bytes out of wasm memory at once: they are valid only during the call. */
EM_JS(int, wasm_take_output,
      (const char* name, size_t name_length, const unsigned char* png, size_t length), {
          return Module["lumivertOutput"](HEAPU8.slice(name, name + name_length),
                                          HEAPU8.slice(png, png + length));
      });

EM_JS(void, wasm_take_message, (int stream, const char* text, size_t length),
      { Module["lumivertMessage"](stream, HEAPU8.slice(text, text + length)); });

static lumivert_pool* module_pool;
static int module_pool_threads;

static int take_output(void* user, const char* name, const unsigned char* png, size_t length) {
    (void)user;
    return wasm_take_output(name, strlen(name), png, length);
}

static void take_message(void* user, int stream, const char* text, size_t length) {
    (void)user;
    wasm_take_message(stream, text, length);
}

/* The bits of `flags`, in the order of the JavaScript options. */
enum {
    flag_interlace = 1,
    flag_histogram = 2,
    flag_salvage = 4,
    flag_software = 8,
    flag_skip_plain_text = 16,
};

/* The pool grows to the threads asked for only when the module is rebuilt: emscripten starts
 * its workers with the module, so a pool larger than that would wait for workers that cannot
 * start while this call holds the thread. */
static lumivert_pool* pool_for(int threads) {
    if (threads <= 1) {
        return NULL;
    }
    if (module_pool != NULL && module_pool_threads != threads) {
        lumivert_pool_free(module_pool);
        module_pool = NULL;
    }
    if (module_pool == NULL) {
        module_pool = lumivert_pool_create(threads);
        module_pool_threads = module_pool != NULL ? threads : 0;
    }
    return module_pool;
}

/* Converts `length` bytes at `gif`: to one PNG per image, or with `animation` to one APNG.
 * Gives the status (0 or 1), 2 when memory ran out, 3 when no context could be made. */
EMSCRIPTEN_KEEPALIVE int wasm_convert(int animation, const void* gif, size_t length,
                                      const char* name, int flags, int threads) {
    lumivert_options options;
    lumivert_options_init(&options);
    options.show_progress = 0;
    options.write_interlaced = (flags & flag_interlace) != 0;
    options.write_histogram = (flags & flag_histogram) != 0;
    options.recover_corrupt = (flags & flag_salvage) != 0;
    options.write_software = (flags & flag_software) != 0;
    options.skip_plain_text = (flags & flag_skip_plain_text) != 0;
    lumivert_context* context = lumivert_context_create(&options, pool_for(threads));
    if (context == NULL) {
        return 3;
    }
    lumivert_set_message_callback(context, take_message, NULL);
    lumivert_result result;
    if (animation) {
        lumivert_apng_memory(context, gif, length, name, take_output, NULL, &result);
    } else {
        lumivert_convert_memory(context, gif, length, name, take_output, NULL, &result);
    }
    lumivert_context_free(context);
    return result.out_of_memory ? 2 : result.status;
}

EMSCRIPTEN_KEEPALIVE const char* wasm_version(void) {
    return lumivert_version();
}
