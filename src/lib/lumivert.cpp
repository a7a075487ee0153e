// The C face of the library (lib/lumivert.h): contexts and pools made and freed, the caller's
// options and message sinks turned into the driver's records, and each conversion handed to the
// driver (lib/driver.h).
#include "lib/lumivert.h"

#include <cstdlib>

#include "lib/driver.h"
#include "lib/output.h"
#include "settings/settings.h"

struct lumivert_pool {
    thread_pool* threads;
};

const char* lumivert_version(void) {
    return lumivert::version_string;
}

void lumivert_options_init(lumivert_options* options) {
    options_state defaults = default_options();
    *options = lumivert_options{};
    options->show_progress = defaults.show_progress;
    options->write_software = defaults.write_software;
}

static options_state options_of(const lumivert_options* options) {
    if (options == nullptr) {
        return default_options();
    }
    options_state state{};
    state.rename_source = options->rename_source != 0 ? 1 : 0;
    state.write_histogram = options->write_histogram != 0 ? 1 : 0;
    state.write_interlaced = options->write_interlaced != 0 ? 1 : 0;
    state.show_progress = options->show_progress != 0 ? 1 : 0;
    state.recover_corrupt = options->recover_corrupt != 0 ? 1 : 0;
    state.write_software = options->write_software != 0 ? 1 : 0;
    state.skip_plain_text = options->skip_plain_text != 0 ? 1 : 0;
    return state;
}

lumivert_pool* lumivert_pool_create(int threads) {
    auto* pool = static_cast<lumivert_pool*>(malloc(sizeof(lumivert_pool)));
    if (pool == nullptr) {
        return nullptr;
    }
    pool->threads = pool_create(threads < 1 ? available_cpus() : threads);
    if (pool->threads == nullptr) {
        free(pool);
        return nullptr;
    }
    return pool;
}

void lumivert_pool_free(lumivert_pool* pool) {
    if (pool != nullptr) {
        pool_destroy(pool->threads);
        free(pool);
    }
}

// The message streams of a callback: unbuffered, so that each write reaches the callback at
// once and the order of the two streams is kept.
struct message_cookie {
    conversion_context* context;
    int stream;
};

static ssize_t write_message(void* cookie, const char* text, size_t length) {
    auto* sink = static_cast<message_cookie*>(cookie);
    conversion_context* context = sink->context;
    if (context->message_callback != nullptr) {
        context->message_callback(context->message_user, sink->stream, text, length);
    }
    return static_cast<ssize_t>(length);
}

static int close_message(void* cookie) {
    free(cookie);
    return 0;
}

static ssize_t drop_message(void*, const char*, size_t length) {
    return static_cast<ssize_t>(length);
}

static FILE* message_stream(conversion_context* context, int stream) {
    auto* cookie = static_cast<message_cookie*>(malloc(sizeof(message_cookie)));
    if (cookie == nullptr) {
        return nullptr;
    }
    *cookie = message_cookie{context, stream};
    cookie_io_functions_t functions{};
    functions.write = write_message;
    functions.close = close_message;
    FILE* file = fopencookie(cookie, "w", functions);
    if (file == nullptr) {
        free(cookie);
        return nullptr;
    }
    setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

static void close_callback_streams(conversion_context& context) {
    for (FILE*& file : context.callback_streams) {
        if (file != nullptr) {
            fclose(file);
        }
        file = nullptr;
    }
}

static void use_streams(conversion_context& context, FILE* out, FILE* err) {
    context.output_messages = out != nullptr ? out : context.dropped;
    context.errors = err != nullptr ? err : context.dropped;
    context.writer.output_messages = context.output_messages;
    context.writer.errors = context.errors;
}

lumivert_context* lumivert_context_create(const lumivert_options* options, lumivert_pool* pool) {
    auto* context = static_cast<lumivert_context*>(calloc(1, sizeof(lumivert_context)));
    if (context == nullptr) {
        return nullptr;
    }
    conversion_context& c = context->conversion;
    c.options = options_of(options);
    cookie_io_functions_t dropping{};
    dropping.write = drop_message;
    c.dropped = fopencookie(nullptr, "w", dropping);
    if (pool == nullptr) {
        c.own_pool = pool_create(1);
    }
    c.pool = pool != nullptr ? pool->threads : c.own_pool;
    if (c.dropped == nullptr || c.pool == nullptr || pool_caller_init(c.caller) == 0) {
        lumivert_context_free(context);
        return nullptr;
    }
    writer_init(c.writer, c.options, c.dropped, c.dropped, c.pool, &c.caller);
    use_streams(c, nullptr, nullptr);
    return context;
}

void lumivert_context_free(lumivert_context* context) {
    if (context == nullptr) {
        return;
    }
    conversion_context& c = context->conversion;
    if (c.writer.data.pool != nullptr) {
        writer_end(c.writer);
    }
    pool_caller_end(c.caller);
    if (c.own_pool != nullptr) {
        pool_destroy(c.own_pool);
    }
    close_callback_streams(c);
    if (c.dropped != nullptr) {
        fclose(c.dropped);
    }
    free(context);
}

void lumivert_set_options(lumivert_context* context, const lumivert_options* options) {
    context->conversion.options = options_of(options);
}

void lumivert_set_message_callback(lumivert_context* context, lumivert_message_fn callback,
                                   void* user) {
    conversion_context& c = context->conversion;
    close_callback_streams(c);
    c.message_callback = callback;
    c.message_user = user;
    if (callback != nullptr) {
        c.callback_streams[0] = message_stream(&c, LUMIVERT_STDOUT);
        c.callback_streams[1] = message_stream(&c, LUMIVERT_STDERR);
    }
    use_streams(c, c.callback_streams[0], c.callback_streams[1]);
}

void lumivert_set_message_files(lumivert_context* context, FILE* out, FILE* err) {
    conversion_context& c = context->conversion;
    close_callback_streams(c);
    c.message_callback = nullptr;
    use_streams(c, out, err);
}

static int finish(const conversion_outcome& outcome, lumivert_result* result) {
    if (result != nullptr) {
        result->images = outcome.images;
        result->status = outcome.status;
        result->out_of_memory = outcome.out_of_memory;
    }
    return outcome.status;
}

static int convert_stream_to(lumivert_context* context, FILE* input, const char* name,
                             int animation, lumivert_output_fn output, void* user,
                             lumivert_result* result) {
    output_sink sink{output, user, nullptr};
    int from_stdin = name == nullptr ? 1 : 0;
    const char* input_name = name != nullptr ? name : "noname.gif";
    return finish(
        convert_input(context->conversion, input_name, input, from_stdin, animation, sink, 0),
        result);
}

static int convert_memory_to(lumivert_context* context, const void* gif, size_t length,
                             const char* name, int animation, lumivert_output_fn output, void* user,
                             lumivert_result* result) {
    // An empty stream is read as one that ends at once; fmemopen wants at least one byte.
    static const char nothing[1] = {0};
    FILE* input =
        fmemopen(const_cast<void*>(length > 0 ? gif : nothing), length > 0 ? length : 1, "rb");
    if (input == nullptr) {
        return finish(conversion_outcome{1, 0, 0}, result);
    }
    if (length == 0) {
        fgetc(input);
    }
    int status = convert_stream_to(context, input, name, animation, output, user, result);
    fclose(input);
    return status;
}

int lumivert_convert_memory(lumivert_context* context, const void* gif, size_t length,
                            const char* name, lumivert_output_fn output, void* user,
                            lumivert_result* result) {
    return convert_memory_to(context, gif, length, name, 0, output, user, result);
}

int lumivert_convert_stream(lumivert_context* context, FILE* input, const char* name,
                            lumivert_output_fn output, void* user, lumivert_result* result) {
    return convert_stream_to(context, input, name, 0, output, user, result);
}

int lumivert_convert_path(lumivert_context* context, const char* path, const char* output_dir,
                          lumivert_result* result) {
    return finish(convert_named(context->conversion, path, 0, output_dir), result);
}

int lumivert_apng_memory(lumivert_context* context, const void* gif, size_t length,
                         const char* name, lumivert_output_fn output, void* user,
                         lumivert_result* result) {
    return convert_memory_to(context, gif, length, name, 1, output, user, result);
}

int lumivert_apng_stream(lumivert_context* context, FILE* input, const char* name,
                         lumivert_output_fn output, void* user, lumivert_result* result) {
    return convert_stream_to(context, input, name, 1, output, user, result);
}

int lumivert_apng_path(lumivert_context* context, const char* path, const char* output_dir,
                       lumivert_result* result) {
    return finish(convert_named(context->conversion, path, 1, output_dir), result);
}

void lumivert_catch_ending_signals(void) {
    catch_ending_signals();
}
