#include "lib/driver.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "apng/apng.h"
#include "gif/reader.h"
#include "lib/output.h"

static bool ends_with(const std::string& name, const char* ending) {
    size_t n = strlen(ending);
    return name.size() >= n && name.compare(name.size() - n, n, ending) == 0;
}

size_t output_suffix_position(const std::string& name) {
    // Only these exact spellings count as a GIF ending; anything else falls to the last-dot rule.
    static constexpr const char* gif_endings[] = {".gif", ".GIF", "_gif", "_GIF"};
    for (const char* ending : gif_endings) {
        if (ends_with(name, ending)) {
            return name.size() - 4;
        }
    }
    size_t position = name.find_last_of("./\\");
    if (position != std::string::npos && name[position] == '.') {
        return position;
    }
    return name.size();
}

void reset_conversion_report(conversion_context& context) {
    for (int i = 0; i < context.output_count; ++i) {
        free(context.outputs[i]);
    }
    context.output_count = 0;
    if (context.outputs != nullptr) {
        context.outputs[0] = nullptr;
    }
    conversion_watch& watch = context.watch;
    watch.code = error_none;
    watch.system_error = 0;
    watch.rank = 0;
    watch.message[0] = '\0';
    watch.last_progress_ns = 0;
    watch.cancelled = 0;
    watch.stage = 0;
    watch.image = 0;
    watch.done = 0;
    watch.total = 0;
}

// The outputs completed are listed for the result. The name's room is taken before the output
// is completed, so that running out of memory for it fails the output like any other
// allocation, and no file is written that the list would miss. Null when memory ran out.
static char* reserve_output_name(conversion_context& context, stream_store& store,
                                 const std::string& name) {
    if (context.output_count == context.output_capacity) {
        int capacity = context.output_capacity == 0 ? 8 : 2 * context.output_capacity;
        auto* grown = static_cast<char**>(store_realloc(
            store, context.outputs, sizeof(char*) * static_cast<size_t>(capacity + 1)));
        if (grown == nullptr) {
            return nullptr;
        }
        context.outputs = grown;
        context.output_capacity = capacity;
    }
    auto* copy = static_cast<char*>(store_alloc(store, name.size() + 1));
    if (copy != nullptr) {
        memcpy(copy, name.c_str(), name.size() + 1);
    }
    return copy;
}

static void list_output(conversion_context& context, char* name) {
    context.outputs[context.output_count++] = name;
    context.outputs[context.output_count] = nullptr;
}

// An output being written: a temporary file on disk, or a memory stream for the callback.
struct open_output {
    FILE* file;
    pending_output pending;
    char* buffer;
    size_t length;
};

// The name an output takes: beside the input's, or in the sink's directory.
static std::string placed(const output_sink& sink, const std::string& name) {
    if (sink.directory == nullptr || sink.callback != nullptr) {
        return name;
    }
    size_t slash = name.find_last_of('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    std::string directory = sink.directory;
    if (!directory.empty() && directory.back() != '/') {
        directory += '/';
    }
    return directory + base;
}

// 0 when the output is open; 1 after its failure was reported.
static int open_for(conversion_context& context, stream_store& store, const output_sink& sink,
                    const std::string& name, int refuse_unwritable, open_output* out) {
    *out = open_output{};
    if (sink.callback != nullptr) {
        out->file = open_memstream(&out->buffer, &out->length);
        if (out->file == nullptr) {
            store_out_of_memory(store);
            return 1;
        }
        return 0;
    }
    out->file = open_beside(name, refuse_unwritable, &out->pending);
    if (out->file == nullptr) {
        int error = errno;
        report_file_error(name, context.errors);
        watch_note_error(&context.watch, error_write, error, note_reason, "%s: %s", name.c_str(),
                         strerror(error));
        return 1;
    }
    return 0;
}

// Like finish_beside: 0 when the output is complete and handed over.
// A cancelled output is never completed.
static int finish(conversion_context& context, stream_store& store, const output_sink& sink,
                  const std::string& name, open_output* out, int failed) {
    failed |= context.watch.cancelled;
    char* listed = failed == 0 ? reserve_output_name(context, store, name) : nullptr;
    failed |= listed == nullptr ? 1 : 0;
    if (sink.callback == nullptr) {
        errno = 0;
        int unfinished = finish_beside(out->file, &out->pending, name, failed, context.errors);
        if (unfinished != 0 && failed == 0) {
            int error = errno;
            watch_note_error(&context.watch, error_write, error, note_reason, "%s: %s",
                             name.c_str(), strerror(error));
        }
        failed = unfinished;
    } else {
        failed |= fclose(out->file) != 0 ? 1 : 0;
        if (failed == 0) {
            auto* bytes = reinterpret_cast<const unsigned char*>(out->buffer);
            failed = sink.callback(sink.user, name.c_str(), bytes, out->length) != 0 ? 1 : 0;
            if (failed != 0) {
                watch_note_error(&context.watch, error_write, 0, note_reason,
                                 "%s: refused by the output callback", name.c_str());
            }
        }
        free(out->buffer);
    }
    if (failed == 0) {
        list_output(context, listed);
    } else {
        free(listed);
    }
    return failed;
}

struct walk_result {
    int failed;          // an output could not be created, or an image was not written
    int overwrote_input; // an output took the input's own name
    int images;          // the outputs completed
};

static walk_result write_images(conversion_context& context, stream_store& store,
                                const std::string& input_name, int image_count,
                                const output_sink& sink) {
    walk_result result{0, 0, 0};
    std::string output_name = input_name;
    size_t suffix = output_suffix_position(output_name);
    output_name.replace(suffix, std::string::npos, ".png");
    int ordinal = 0;
    stream_element* run_start = nullptr;
    for (stream_element* element = store.first; element != nullptr; element = element->next) {
        if (run_start == nullptr) {
            run_start = element;
        }
        if (element->kind != kind_image) {
            continue;
        }
        ++ordinal;
        std::string name = placed(sink, output_name);
        // The output that takes the input's own name replaces it whatever its mode, as the
        // conversion of a file in place always has.
        int replaces_input = sink.callback == nullptr && name == input_name ? 1 : 0;
        open_output out;
        if (open_for(context, store, sink, name, 1 - replaces_input, &out) != 0) {
            result.failed = 1;
            return result;
        }
        store_progress_stage(store, 2, ordinal);
        int failed = write_image_png(context.writer, store, run_start, element, out.file,
                                     ordinal == image_count ? 1 : 0);
        failed = finish(context, store, sink, name, &out, failed);
        result.failed |= failed;
        result.images += 1 - failed;
        result.overwrote_input |= replaces_input;
        // Running out of memory ends the conversion at once, as it ends the program; so does a
        // cancel.
        if (store.out_of_memory == 1 || context.watch.cancelled == 1) {
            return result;
        }
        run_start = nullptr;
        char numbered[24];
        snprintf(numbered, sizeof numbered, ".p%02d", ordinal);
        output_name.replace(suffix, std::string::npos, numbered);
    }
    return result;
}

static void rename_source(const std::string& input_name) {
    if (input_name.empty()) {
        return;
    }
    std::string new_name = input_name;
    new_name.back() = '_';
    if (new_name == input_name) {
        return;
    }
    // Failures here are deliberately silent: the conversion itself has succeeded.
    remove(new_name.c_str());
    rename(input_name.c_str(), new_name.c_str());
}

// The stream read into the store, the input closed when asked; the count of images, after
// which the store is released again when there is nothing to write. Running out of memory
// gives -1 with the store saying so: the decoder has printed why.
static int read_whole_stream(conversion_context& context, stream_store& store, FILE* input,
                             int close_input) {
    store_init(store, context.errors);
    store.watch = &context.watch;
    gif_decoder* decoder =
        create_decoder(store, context.options, input, context.output_messages, context.errors);
    int count = decoder == nullptr ? -1 : read_gif_stream(*decoder);
    free_decoder(decoder);
    if (close_input == 1) {
        fclose(input);
    }
    if (store.out_of_memory == 1) {
        store_release(store);
        return -1;
    }
    if (count >= 0) {
        fprintf(context.output_messages, "number of images %d\n", count);
        fflush(context.output_messages);
    }
    // No image is why the input fails, whatever line came before.
    if (count == 0) {
        watch_note_error(&context.watch, error_no_image, 0, note_reason, "number of images 0");
        if (context.watch.rank != note_final) {
            context.watch.code = error_no_image;
            context.watch.system_error = 0;
        }
    }
    if (count <= 0) {
        store_release(store);
    }
    return count;
}

static conversion_outcome convert_images(conversion_context& context, const char* input_name,
                                         FILE* input, int from_stdin, const output_sink& sink,
                                         int close_input) {
    stream_store store;
    int count = read_whole_stream(context, store, input, close_input);
    if (count <= 0) {
        return conversion_outcome{1, 0, store.out_of_memory};
    }
    context.writer.options = context.options;
    walk_result result = write_images(context, store, input_name, count, sink);
    int out_of_memory = store.out_of_memory;
    store_release(store);
    if (result.failed != 0) {
        return conversion_outcome{1, result.images, out_of_memory};
    }
    // An output that replaced the input leaves nothing to rename: renaming would move the
    // result itself out of the way.
    if (context.options.rename_source == 1 && from_stdin == 0 && sink.callback == nullptr &&
        result.overwrote_input == 0) {
        rename_source(input_name);
    }
    return conversion_outcome{0, result.images, 0};
}

// The animation is drawn on a canvas of the screen's size, which the image limit bounds too.
static int canvas_over_limit(conversion_context& context, const stream_store& store) {
    int64_t limit = context.options.image_pixel_limit;
    int64_t pixels = int64_t{store.screen.width} * store.screen.height;
    if (limit <= 0 || pixels <= limit) {
        return 0;
    }
    fprintf(context.errors, "canvas of %d by %d pixels is over the limit of %lld pixels\n",
            store.screen.width, store.screen.height, static_cast<long long>(limit));
    watch_note_error(&context.watch, error_limit, EFBIG, note_final,
                     "canvas of %d by %d pixels is over the limit of %lld pixels",
                     store.screen.width, store.screen.height, static_cast<long long>(limit));
    return 1;
}

static conversion_outcome convert_animation(conversion_context& context, const char* input_name,
                                            FILE* input, const output_sink& sink, int close_input) {
    std::string output_name = input_name;
    output_name.replace(output_suffix_position(output_name), std::string::npos, ".apng");
    output_name = placed(sink, output_name);
    // The animation would replace the very GIF it is made from.
    if (sink.callback == nullptr && output_name == input_name) {
        if (close_input == 1) {
            fclose(input);
        }
        fprintf(context.errors, "%s: the input has its output's name, not converted\n", input_name);
        watch_note_error(&context.watch, error_write, EEXIST, note_reason,
                         "the input has its output's name, not converted");
        return conversion_outcome{1, 0, 0};
    }
    stream_store store;
    int count = read_whole_stream(context, store, input, close_input);
    if (count <= 0) {
        return conversion_outcome{1, 0, store.out_of_memory};
    }
    context.writer.options = context.options;
    if (canvas_over_limit(context, store) == 1) {
        store_release(store);
        return conversion_outcome{1, 0, 0};
    }
    store_progress_stage(store, 2, 0);
    open_output out;
    if (open_for(context, store, sink, output_name, 0, &out) != 0) {
        int out_of_memory = store.out_of_memory;
        store_release(store);
        return conversion_outcome{1, 0, out_of_memory};
    }
    int failed = write_animation(context.writer, store, out.file, count);
    failed = finish(context, store, sink, output_name, &out, failed);
    int out_of_memory = store.out_of_memory;
    store_release(store);
    return conversion_outcome{failed, 1 - failed, out_of_memory};
}

conversion_outcome convert_input(conversion_context& context, const char* input_name, FILE* input,
                                 int from_stdin, int animation, const output_sink& sink,
                                 int close_input) {
    if (input == nullptr) {
        watch_note_error(&context.watch, error_invalid, EINVAL, note_reason, "no input");
        return conversion_outcome{1, 0, 0};
    }
    return animation == 1
               ? convert_animation(context, input_name, input, sink, close_input)
               : convert_images(context, input_name, input, from_stdin, sink, close_input);
}

conversion_outcome convert_named(conversion_context& context, const char* argument, int animation,
                                 const char* directory) {
    output_sink sink{nullptr, nullptr, directory};
    if (argument == nullptr) {
        fprintf(context.output_messages, "stdin:\n");
        fflush(context.output_messages);
        // Standard input stays open: it is the process's, not the conversion's.
        return convert_input(context, "noname.gif", stdin, 1, animation, sink, 0);
    }
    std::string name = argument;
    FILE* input = fopen(name.c_str(), "rb");
    int first_error = errno;
    if (input == nullptr) {
        name += ".gif";
        input = fopen(name.c_str(), "rb");
    }
    if (input == nullptr) {
        // The retry's "no such file" would hide why a file that does exist could not be read.
        int error = errno == ENOENT && first_error != ENOENT ? first_error : errno;
        fprintf(context.errors, "%s: %s\n", argument, strerror(error));
        watch_note_error(&context.watch, error_read, error, note_reason, "%s", strerror(error));
        return conversion_outcome{1, 0, 0};
    }
    fprintf(context.output_messages, "%s:\n", name.c_str());
    // Standard output is buffered and standard error is not: without the flush a combined log
    // shows the decoder's lines before the heading of the file they belong to.
    fflush(context.output_messages);
    return convert_input(context, name.c_str(), input, 0, animation, sink, 1);
}
