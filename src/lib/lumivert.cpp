// The C face of the library (lib/lumivert.h): contexts and pools made and freed, the caller's
// options and message sinks turned into the driver's records, and each conversion handed to the
// driver (lib/driver.h).
#include "lib/lumivert.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "lib/driver.h"
#include "lib/output.h"
#include "settings/settings.h"

// The C functions are the library's face; everything they call is its own, in its namespace.
using namespace lumivert;

// The context record's codes, which every layer notes, are the public ones.
static constexpr int code_pairs[][2] = {
    {error_none, LUMIVERT_OK},
    {error_invalid, LUMIVERT_E_INVALID},
    {error_not_gif, LUMIVERT_E_NOT_GIF},
    {error_read, LUMIVERT_E_READ},
    {error_no_image, LUMIVERT_E_NO_IMAGE},
    {error_damaged, LUMIVERT_E_DAMAGED},
    {error_unsupported, LUMIVERT_E_UNSUPPORTED},
    {error_write, LUMIVERT_E_WRITE},
    {error_limit, LUMIVERT_E_LIMIT},
    {error_cancelled, LUMIVERT_E_CANCELLED},
    {error_no_memory, LUMIVERT_E_NO_MEMORY},
    {error_internal, LUMIVERT_E_INTERNAL},
};

// Evaluated at compile time by the static_assert below, which is what lets finish hand a code
// noted by any layer to the caller without translating it. Only pairs listed in code_pairs are
// compared, so a new error code needs its own row there to be covered.
static constexpr bool codes_agree() {
    for (const auto& pair : code_pairs) {
        if (pair[0] != pair[1]) {
            return false;
        }
    }
    return true;
}
static_assert(codes_agree(), "the context record's error codes are the public ones");

// A pool is freed when its owner has freed it and the last context on it is gone, so that a
// context that outlives lumivert_pool_free keeps a working pool instead of a dangling one.
struct lumivert_pool {
    // Owned by this record. Contexts on the pool copy this pointer into their conversion, so it
    // must stay valid until the last of them has dropped its share in users.
    thread_pool* threads;
    std::atomic<int> users; // the owner, until lumivert_pool_free, and every context on it
};

// fetch_sub returns the count from before the subtraction, so exactly one caller sees 1 and frees
// the pool, even when shares are dropped on several threads at once. With an owner and two
// contexts the count is 3; the three calls see 3, 2 and 1, in whatever order they come. A null
// pool is accepted because a context made without one passes its null pointer here.
static void release_pool(lumivert_pool* pool) {
    if (pool != nullptr && pool->users.fetch_sub(1) == 1) {
        pool_destroy(pool->threads);
        delete pool;
    }
}

const char* lumivert_version(void) {
    return lumivert::version_string;
}

const char* lumivert_build_line(void) {
    return lumivert::build_line;
}

// The code is the index into the table, so the texts must stand in the order of enum
// lumivert_error. The static_assert checks only their number: two texts swapped would still
// compile.
const char* lumivert_strerror(int error) {
    static constexpr const char* texts[] = {
        "success",
        "invalid argument",
        "not a GIF file",
        "read error or truncated stream",
        "no complete image",
        "damaged image data",
        "unsupported block",
        "an output could not be written",
        "over a pixel limit",
        "cancelled",
        "out of memory",
        "internal error",
    };
    static_assert(sizeof texts / sizeof texts[0] == LUMIVERT_E_INTERNAL + 1, "a text per code");
    if (error < 0 || error > LUMIVERT_E_INTERNAL) {
        return "unknown error";
    }
    return texts[error];
}

// On a machine with 4 usable CPUs, 0 gives 4 threads, 16 gives 4 and 3 stays 3. A negative count
// is refused first, because the function below passes its count on without a check or a cap.
lumivert_pool* lumivert_pool_create(int threads) {
    if (threads < 0) {
        errno = EINVAL;
        return nullptr;
    }
    int cpus = available_cpus();
    // More threads than CPUs only take memory and turns: the output never depends on them.
    return lumivert_pool_create_exact(threads == 0 || threads > cpus ? cpus : threads);
}

lumivert_pool* lumivert_pool_create_exact(int threads) {
    auto* pool = new (std::nothrow) lumivert_pool;
    if (pool == nullptr) {
        return nullptr;
    }
    pool->threads = pool_create(threads);
    if (pool->threads == nullptr) {
        // The record came from new and no one else has seen it yet, so it is deleted directly
        // instead of going through release_pool, whose count is not set at this point.
        delete pool;
        return nullptr;
    }
    // The one share is the owner's, given back by lumivert_pool_free; lumivert_context_create adds
    // one for each context.
    pool->users.store(1);
    return pool;
}

void lumivert_pool_free(lumivert_pool* pool) {
    release_pool(pool);
}

int lumivert_threads_from_environment(FILE* errors) {
    return threads_from_setting(getenv("LUMIVERT_THREADS"), errors);
}

// The message streams of a callback: unbuffered, so that each write reaches the callback at
// once and the order of the two streams is kept.
struct message_cookie {
    // Borrowed: the stream holding this cookie has to be closed before the context is freed, as
    // lumivert_context_free does.
    conversion_context* context;
    int stream;
};

// Called by stdio for each write on a callback stream. It reports the full length in every case,
// since a smaller count would set the stream's error flag, and the message callback returns
// nothing that could signal a failure. The callback is looked up in the context at each write, not
// stored in the cookie.
static ssize_t write_message(void* cookie, const char* text, size_t length) {
    auto* sink = static_cast<message_cookie*>(cookie);
    conversion_context* context = sink->context;
    if (context->message_callback != nullptr) {
        context->message_callback(context->message_user, sink->stream, text, length);
    }
    return static_cast<ssize_t>(length);
}

// Run by fclose on a callback stream. From the moment fopencookie succeeds the cookie belongs to
// the stream, and it is freed here and nowhere else.
static int close_message(void* cookie) {
    free(cookie);
    return 0;
}

// Claims every byte as written, so that a context without message streams can print as usual and
// never meets a stream error.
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
        // No stream was made, so close_message will not run and the cookie has to be freed by
        // hand.
        free(cookie);
        return nullptr;
    }
    // Has to come before the first write: stdio allows the buffering to be chosen only while the
    // stream is still unused.
    setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// Closes only streams made by message_stream, never FILEs given by the caller. Each pointer is
// cleared, so a second call does nothing. The context and its writer may still point at the closed
// streams afterwards, so the two setters follow this call with use_streams before anything is
// printed.
static void close_callback_streams(conversion_context& context) {
    for (FILE*& file : context.callback_streams) {
        if (file != nullptr) {
            fclose(file);
        }
        file = nullptr;
    }
}

// Turns a missing stream into the dropping one, so that printing code needs no null check. The
// writer keeps its own copies of both pointers; changing the context's alone would leave the
// writer on the old, possibly closed, streams.
static void use_streams(conversion_context& context, FILE* out, FILE* err) {
    context.output_messages = out != nullptr ? out : context.dropped;
    context.errors = err != nullptr ? err : context.dropped;
    context.writer.output_messages = context.output_messages;
    context.writer.errors = context.errors;
}

lumivert_context* lumivert_context_create(lumivert_pool* pool) {
    // Zeroed memory gives every pointer a null start, which lets lumivert_context_free clean up a
    // context whose making stopped halfway.
    auto* context = static_cast<lumivert_context*>(calloc(1, sizeof(lumivert_context)));
    if (context == nullptr) {
        return nullptr;
    }
    conversion_context& c = context->conversion;
    c.options = default_options();
    // Zero would be a valid descriptor, standard input's, so the zeroed field needs an explicit
    // value for "none".
    c.input_stream.fd = -1;
    cookie_io_functions_t dropping{};
    dropping.write = drop_message;
    c.dropped = fopencookie(nullptr, "w", dropping);
    if (pool == nullptr) {
        c.own_pool = pool_create(1);
    } else {
        // The share is taken and recorded before anything is checked, so the failure path below
        // gives it back through lumivert_context_free.
        pool->users.fetch_add(1);
        context->pool = pool;
    }
    c.pool = pool != nullptr ? pool->threads : c.own_pool;
    if (c.dropped == nullptr || c.pool == nullptr || pool_caller_init(c.caller) == 0) {
        lumivert_context_free(context);
        return nullptr;
    }
    // Comes after the checks: the writer's pool pointer is still null when they fail, and that
    // tells lumivert_context_free to skip writer_end.
    writer_init(c.writer, c.options, c.dropped, c.dropped, c.pool, &c.caller);
    use_streams(c, nullptr, nullptr);
    return context;
}

// Also frees a partly built context, hence the null checks. The order matters: the writer ends
// while its pool and caller record still exist, the private pool goes after that, and the dropping
// stream is closed only once the writer and the other streams are done with.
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
    free_reusable_input(c.input_stream);
    free_reusable_output(c.output_stream);
    message_log_streams_free(c.log_streams);
    if (c.dropped != nullptr) {
        fclose(c.dropped);
    }
    reset_conversion_report(c);
    free(c.outputs);
    free(context->message);
    // May destroy the pool's threads, if the owner has already called lumivert_pool_free and this
    // is the last context, so it follows everything that uses the pool.
    release_pool(context->pool);
    free(context);
}

// Where each option lives in the conversion's options, and the values it takes.
struct option_field {
    int option;
    // Exactly one of these two members is set in each row. A set flag means the option takes 0 or
    // 1; otherwise limit is set and any value from 0 up is accepted.
    int options_state::*flag;
    int64_t options_state::*limit;
};

static constexpr option_field option_fields[] = {
    {LUMIVERT_OPT_RENAME_SOURCE, &options_state::rename_source, nullptr},
    {LUMIVERT_OPT_HISTOGRAM, &options_state::write_histogram, nullptr},
    {LUMIVERT_OPT_INTERLACE, &options_state::write_interlaced, nullptr},
    {LUMIVERT_OPT_PROGRESS, &options_state::show_progress, nullptr},
    {LUMIVERT_OPT_RECOVER, &options_state::recover_corrupt, nullptr},
    {LUMIVERT_OPT_SOFTWARE, &options_state::write_software, nullptr},
    {LUMIVERT_OPT_SKIP_PLAIN_TEXT, &options_state::skip_plain_text, nullptr},
    {LUMIVERT_OPT_IMAGE_PIXELS, nullptr, &options_state::image_pixel_limit},
    {LUMIVERT_OPT_STREAM_PIXELS, nullptr, &options_state::stream_pixel_limit},
    {LUMIVERT_OPT_SMALLEST, &options_state::smallest, nullptr},
    {LUMIVERT_OPT_SYNC, &options_state::sync_outputs, nullptr},
};

// Returns a pointer into the static table, or null for an option number that has no row, which
// both callers treat as an invalid argument.
static const option_field* field_of(int option) {
    for (const option_field& field : option_fields) {
        if (field.option == option) {
            return &field;
        }
    }
    return nullptr;
}

int lumivert_set_option(lumivert_context* context, int option, long long value) {
    const option_field* field = field_of(option);
    // The null test on field has to precede the use of field->flag. A value of 2 is refused for
    // LUMIVERT_OPT_HISTOGRAM, a flag, but accepted for LUMIVERT_OPT_IMAGE_PIXELS, a limit.
    if (context == nullptr || field == nullptr || value < 0 ||
        (field->flag != nullptr && value > 1)) {
        errno = EINVAL;
        return LUMIVERT_E_INVALID;
    }
    options_state& options = context->conversion.options;
    if (field->flag != nullptr) {
        options.*field->flag = static_cast<int>(value);
    } else {
        options.*field->limit = value;
    }
    return LUMIVERT_OK;
}

// The -1 for a bad argument cannot be mistaken for a value that was set, since lumivert_set_option
// refuses negative ones.
long long lumivert_get_option(const lumivert_context* context, int option) {
    const option_field* field = field_of(option);
    if (context == nullptr || field == nullptr) {
        return -1;
    }
    const options_state& options = context->conversion.options;
    return field->flag != nullptr ? options.*field->flag : options.*field->limit;
}

void lumivert_set_message_callback(lumivert_context* context, lumivert_message_fn callback,
                                   void* user) {
    if (context == nullptr) {
        return;
    }
    conversion_context& c = context->conversion;
    // The old streams go first, while the callback and user value they write to are still in
    // place. With a null callback both entries stay null and use_streams then drops the messages;
    // the same happens to a stream that message_stream could not make.
    close_callback_streams(c);
    c.message_callback = callback;
    c.message_user = user;
    if (callback != nullptr) {
        c.callback_streams[0] = message_stream(&c, LUMIVERT_STDOUT);
        c.callback_streams[1] = message_stream(&c, LUMIVERT_STDERR);
    }
    use_streams(c, c.callback_streams[0], c.callback_streams[1]);
}

// The FILEs stay the caller's: the context never closes them, so they must remain open for as long
// as it may print to them.
void lumivert_set_message_files(lumivert_context* context, FILE* out, FILE* err) {
    if (context == nullptr) {
        return;
    }
    conversion_context& c = context->conversion;
    close_callback_streams(c);
    c.message_callback = nullptr;
    use_streams(c, out, err);
}

// Adapts the driver's separate arguments to the public record. Here user is the context, not the
// caller's own value, which is passed on from progress_user. The callback's return value goes back
// unchanged, so a non-zero one reaches the driver as the wish to stop.
static int call_progress(void* user, int stage, int image, int64_t done, int64_t total) {
    auto* context = static_cast<lumivert_context*>(user);
    lumivert_progress progress{stage, image, done, total};
    return context->progress(context->progress_user, &progress);
}

void lumivert_set_progress_callback(lumivert_context* context, lumivert_progress_fn callback,
                                    void* user) {
    if (context == nullptr) {
        return;
    }
    context->progress = callback;
    context->progress_user = user;
    // The hook is set only along with a callback, which is why call_progress can call
    // context->progress without testing it.
    context->conversion.watch.progress = callback != nullptr ? call_progress : nullptr;
    context->conversion.watch.progress_user = context;
}

int lumivert_output_name(const char* input_name, int image, int animation, char* buffer,
                         size_t size) {
    // A null buffer is fine with size 0, so a caller can first ask for the length and then
    // allocate that many bytes plus one.
    if (input_name == nullptr || image < 0 || (buffer == nullptr && size > 0)) {
        return -1;
    }
    std::string name = input_name;
    std::string stem = name.substr(0, output_suffix_position(name));
    // Large enough for any image number: ".p2147483647" takes 12 characters and the terminating
    // NUL.
    char suffix[24];
    if (animation != 0) {
        snprintf(suffix, sizeof suffix, ".apng");
    } else if (image == 0) {
        snprintf(suffix, sizeof suffix, ".png");
    } else {
        // Two digits are a minimum, not a limit: for "cat.gif", image 3 gives "cat.p03" and image
        // 100 gives "cat.p100".
        snprintf(suffix, sizeof suffix, ".p%02d", image);
    }
    return snprintf(buffer, size, "%s%s", stem.c_str(), suffix);
}

// The result of the last conversion, from the context's report; what a caller reads stays in
// the context until its next conversion.
static int finish(lumivert_context* context, const conversion_outcome& outcome,
                  lumivert_result* result) {
    conversion_context& c = context->conversion;
    const conversion_watch& watch = c.watch;
    int error = LUMIVERT_OK;
    const char* message = "";
    if (outcome.status != 0) {
        // A failure for which no layer noted a code is reported as an internal error, so a failed
        // status never comes with LUMIVERT_OK.
        error = watch.code != error_none ? watch.code : LUMIVERT_E_INTERNAL;
        message = watch.message;
        // Running out of memory overrides whatever code was noted; the message stays the noted
        // one.
        if (outcome.out_of_memory == 1) {
            error = LUMIVERT_E_NO_MEMORY;
        }
    }
    // This ends the life of the message string in the previous result, even when the caller passes
    // no result this time.
    free(context->message);
    context->message = strdup(message);
    if (result != nullptr) {
        *result = lumivert_result{};
        result->images = outcome.images;
        result->status = outcome.status;
        result->out_of_memory = outcome.out_of_memory;
        result->error = error;
        result->system_error = error == LUMIVERT_OK ? 0 : watch.system_error;
        result->message = context->message != nullptr ? context->message : "";
        result->output_count = c.output_count;
        // Static, so the pointer outlives the call, and a caller walking the names up to the NULL
        // needs no special case when there are none.
        static const char* const no_outputs[] = {nullptr};
        result->outputs = c.outputs != nullptr ? c.outputs : no_outputs;
    }
    return outcome.status;
}

// A refused call: nothing is read or written, and the result says why.
static int refuse(lumivert_result* result) {
    // There may be no context to own strings, so the message and the empty list have static
    // storage. A caller that passed no result still gets status 1 and EINVAL in errno.
    if (result != nullptr) {
        *result = lumivert_result{};
        result->status = 1;
        result->error = LUMIVERT_E_INVALID;
        result->system_error = EINVAL;
        static const char* const no_outputs[] = {nullptr};
        result->message = "invalid argument";
        result->outputs = no_outputs;
    }
    errno = EINVAL;
    return 1;
}

static int convert_stream_to(lumivert_context* context, FILE* input, const char* name,
                             int animation, lumivert_output_fn output, void* user,
                             lumivert_result* result, int as_they_come = 0) {
    if (context == nullptr || input == nullptr || output == nullptr) {
        return refuse(result);
    }
    // Comes after the argument check, so a refused call leaves the names from the previous
    // conversion readable.
    reset_conversion_report(context->conversion);
    output_sink sink{output, user, nullptr, nullptr, 0, as_they_come};
    int from_stdin = name == nullptr ? 1 : 0;
    const char* input_name = name != nullptr ? name : "noname.gif";
    return finish(
        context,
        convert_input(context->conversion, input_name, input, from_stdin, animation, sink, 0),
        result);
}

static int convert_memory_to(lumivert_context* context, const void* gif, size_t length,
                             const char* name, int animation, lumivert_output_fn output, void* user,
                             lumivert_result* result, int as_they_come = 0) {
    if (context == nullptr || (gif == nullptr && length > 0) || output == nullptr) {
        return refuse(result);
    }
    // An empty stream is read as one that ends at once; fmemopen wants at least one byte.
    static const char nothing[1] = {0};
    // The cast drops const only to suit fmemopen's signature; in mode "rb" the caller's bytes are
    // not written.
    FILE* input =
        fmemopen(const_cast<void*>(length > 0 ? gif : nothing), length > 0 ? length : 1, "rb");
    if (input == nullptr) {
        reset_conversion_report(context->conversion);
        watch_note_error(&context->conversion.watch, LUMIVERT_E_NO_MEMORY, errno, note_final,
                         "fatal error, out of memory");
        return finish(context, conversion_outcome{1, 0, 0}, result);
    }
    // Consumes the single placeholder byte, so the conversion's first read meets the end of the
    // stream, as it would with an empty file.
    if (length == 0) {
        fgetc(input);
    }
    int status =
        convert_stream_to(context, input, name, animation, output, user, result, as_they_come);
    // The stream was opened here, so it is closed here; nothing in the result points into it.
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

int lumivert_images_memory(lumivert_context* context, const void* gif, size_t length,
                           const char* name, lumivert_output_fn output, void* user,
                           lumivert_result* result) {
    // The final 1 is as_they_come, passed on into the output sink; the plain conversions leave it
    // at its default of 0.
    return convert_memory_to(context, gif, length, name, 0, output, user, result, 1);
}

int lumivert_images_stream(lumivert_context* context, FILE* input, const char* name,
                           lumivert_output_fn output, void* user, lumivert_result* result) {
    return convert_stream_to(context, input, name, 0, output, user, result, 1);
}

// A null path is let through, as it stands for standard input; only the context is required.
// Outputs go to disk, so unlike the memory and stream forms there is no sink to build.
static int convert_path_to(lumivert_context* context, const char* path, int animation,
                           const char* output_dir, lumivert_result* result) {
    if (context == nullptr) {
        return refuse(result);
    }
    reset_conversion_report(context->conversion);
    return finish(context, convert_named(context->conversion, path, animation, output_dir), result);
}

int lumivert_convert_path(lumivert_context* context, const char* path, const char* output_dir,
                          lumivert_result* result) {
    return convert_path_to(context, path, 0, output_dir, result);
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
    return convert_path_to(context, path, 1, output_dir, result);
}

void lumivert_catch_ending_signals(void) {
    catch_ending_signals();
}

int lumivert_remove_stale_temporary(const char* path) {
    // A null path counts as nothing removed and does not touch errno here; the two functions below
    // treat null in the same way.
    return path == nullptr ? 0 : remove_stale_temporary(path);
}

int lumivert_remove_stale_temporaries(const char* folder) {
    return folder == nullptr ? 0 : remove_stale_temporaries(folder);
}

int lumivert_is_temporary_name(const char* file_name) {
    return file_name == nullptr ? 0 : temporary_file_name(file_name);
}

void lumivert_hold_standard_descriptors(void) {
    // The ascending order is essential: open returns the lowest free descriptor, so once all lower
    // ones are taken, the new one lands on fd itself. With 1 and 2 closed, the first open gives 1
    // and the next gives 2. No other thread should be opening files meanwhile, as it could take
    // the free number.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The descriptor is left open on purpose, to keep its number occupied. Standard input
            // is opened for writing only, so reads fail, and the other two for reading only, so
            // writes fail instead of vanishing into /dev/null.
            open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        }
    }
}
