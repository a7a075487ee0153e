/* The WebAssembly module's face for js/lumivert.js: one call per conversion or probe, its
 * outputs, messages, progress and image facts handed to JavaScript as they come, so that nothing
 * is gathered twice in wasm memory. The module keeps one worker pool for all its conversions; a
 * module converts one file at a time (JavaScript runs one call to the end before the next). */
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

/* Rows fit a double exactly: no image has 2^53 of them. */
EM_JS(int, wasm_take_progress, (int stage, int image, double done, double total),
      { return Module["lumivertProgress"](stage, image, done, total); });

EM_JS(void, wasm_take_info,
      (const char* version, int width, int height, int background, int aspect, int global_colours,
       int loop_count, int error, const char* message),
      {
          Module["lumivertInfo"]({
              version : UTF8ToString(version),
              width : width,
              height : height,
              background : background,
              aspect : aspect,
              globalColours : global_colours,
              loopCount : loop_count,
              error : error,
              message : UTF8ToString(message)
          });
      });

EM_JS(void, wasm_take_image_info,
      (int width, int height, int left, int top, int interlaced, int delay, int disposal,
       int transparent, int colours, int local_colour_table),
      {
          Module["lumivertImageInfo"]({
              width : width,
              height : height,
              left : left,
              top : top,
              interlaced : interlaced != 0,
              delay : delay,
              disposal : disposal,
              transparent : transparent,
              colours : colours,
              localColourTable : local_colour_table != 0
          });
      });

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

static int take_progress(void* user, const lumivert_progress* progress) {
    (void)user;
    return wasm_take_progress(progress->stage, progress->image, (double)progress->done,
                              (double)progress->total);
}

/* The bits of `flags`, in the order of the JavaScript options. */
enum {
    flag_interlace = 1,
    flag_histogram = 2,
    flag_salvage = 4,
    flag_software = 8,
    flag_skip_plain_text = 16,
    flag_progress = 32,
    flag_smallest = 64,
    flag_as_they_come = 128, /* each image handed over as soon as it is complete */
};

/* Emscripten starts its workers with the module, and a pool cannot start more while this call
 * holds the thread: the module is built with as many workers as the largest pool it makes. */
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
 * Gives the status (0 or 1) and sets outcome[0] to the error code (LUMIVERT_E_NO_MEMORY when no
 * context could be made), outcome[1] to the images completed. */
EMSCRIPTEN_KEEPALIVE int wasm_convert(int animation, const void* gif, size_t length,
                                      const char* name, int flags, int threads, int* outcome) {
    outcome[0] = LUMIVERT_E_NO_MEMORY;
    outcome[1] = 0;
    lumivert_context* context = lumivert_context_create(pool_for(threads));
    if (context == NULL) {
        return 1;
    }
    lumivert_set_option(context, LUMIVERT_OPT_PROGRESS, 0);
    lumivert_set_option(context, LUMIVERT_OPT_INTERLACE, (flags & flag_interlace) != 0);
    lumivert_set_option(context, LUMIVERT_OPT_HISTOGRAM, (flags & flag_histogram) != 0);
    lumivert_set_option(context, LUMIVERT_OPT_RECOVER, (flags & flag_salvage) != 0);
    lumivert_set_option(context, LUMIVERT_OPT_SOFTWARE, (flags & flag_software) != 0);
    lumivert_set_option(context, LUMIVERT_OPT_SKIP_PLAIN_TEXT, (flags & flag_skip_plain_text) != 0);
    lumivert_set_option(context, LUMIVERT_OPT_SMALLEST, (flags & flag_smallest) != 0);
    lumivert_set_message_callback(context, take_message, NULL);
    if (flags & flag_progress) {
        lumivert_set_progress_callback(context, take_progress, NULL);
    }
    lumivert_result result;
    int status =
        animation ? lumivert_apng_memory(context, gif, length, name, take_output, NULL, &result)
        : (flags & flag_as_they_come)
            ? lumivert_images_memory(context, gif, length, name, take_output, NULL, &result)
            : lumivert_convert_memory(context, gif, length, name, take_output, NULL, &result);
    outcome[0] = result.error;
    outcome[1] = result.images;
    lumivert_context_free(context);
    return status;
}

/* The facts of a GIF without converting it, handed over as they were read (what was read before
 * a fault included); gives the error code. */
EMSCRIPTEN_KEEPALIVE int wasm_probe(const void* gif, size_t length) {
    lumivert_info* info = NULL;
    int error = lumivert_probe_memory(gif, length, &info);
    if (info == NULL) {
        return error;
    }
    wasm_take_info(info->version, info->width, info->height, info->background, info->aspect,
                   info->global_colours, info->loop_count, info->error, info->message);
    for (int index = 0; index < info->image_count; ++index) {
        const lumivert_image_info* image = &info->images[index];
        wasm_take_image_info(image->width, image->height, image->left, image->top,
                             image->interlaced, image->delay, image->disposal, image->transparent,
                             image->colours, image->local_colour_table);
    }
    lumivert_info_free(info);
    return error;
}

EMSCRIPTEN_KEEPALIVE const char* wasm_version(void) {
    return lumivert_version();
}

EMSCRIPTEN_KEEPALIVE const char* wasm_strerror(int error) {
    return lumivert_strerror(error);
}
