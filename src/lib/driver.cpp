#include "lib/driver.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "apng/apng.h"
#include "gif/reader.h"
#include "lib/message_log.h"
#include "lib/output.h"
#include "lib/stream_writer.h"

namespace lumivert {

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

char* reserve_output_name(conversion_context& context, const std::string& name) {
    if (context.output_count == context.output_capacity) {
        int capacity = context.output_capacity == 0 ? 8 : 2 * context.output_capacity;
        auto* grown = static_cast<char**>(context_realloc(
            context.ctx, context.outputs, sizeof(char*) * static_cast<size_t>(capacity + 1)));
        if (grown == nullptr) {
            return nullptr;
        }
        context.outputs = grown;
        context.output_capacity = capacity;
    }
    auto* copy = static_cast<char*>(context_alloc(context.ctx, name.size() + 1));
    if (copy != nullptr) {
        memcpy(copy, name.c_str(), name.size() + 1);
    }
    return copy;
}

void list_output(conversion_context& context, char* name) {
    context.outputs[context.output_count++] = name;
    context.outputs[context.output_count] = nullptr;
}

std::string placed(const output_sink& sink, const std::string& name) {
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

static FILE* open_once(const output_sink& sink, const std::string& name, int refuse_unwritable,
                       open_output* out) {
    if (sink.callback != nullptr) {
        FILE* file = open_memstream(&out->buffer, &out->length);
        if (file == nullptr) {
            errno = ENOMEM;
        }
        return file;
    }
    return open_beside(name, refuse_unwritable, &out->pending, sink.reuse);
}

int open_for(context_record& ctx, FILE* errors, const output_sink& sink, const std::string& name,
             int refuse_unwritable, open_output* out, png_writer* early) {
    *out = open_output{};
    out->file = open_once(sink, name, refuse_unwritable, out);
    if (out->file == nullptr && errno == ENOMEM && early != nullptr &&
        writer_give_back_early(*early) == 1) {
        out->file = open_once(sink, name, refuse_unwritable, out);
    }
    if (out->file == nullptr && errno == ENOMEM) {
        context_out_of_memory(ctx);
        return 1;
    }
    out->pending.sync = sink.sync;
    if (out->file == nullptr) {
        report_file_error(name, errors, ctx.watch);
        return 1;
    }
    return 0;
}

int hand_over(conversion_context& context, const output_sink& sink, const std::string& name,
              const char* bytes, size_t length) {
    if (sink.callback(sink.user, name.c_str(), reinterpret_cast<const unsigned char*>(bytes),
                      length) == 0) {
        return 0;
    }
    watch_note_error(&context.watch, error_write, 0, note_reason,
                     "%s: refused by the output callback", name.c_str());
    return 1;
}

// Like finish_beside: 0 when the output is complete and handed over.
// A cancelled output is never completed.
static int finish(conversion_context& context, const output_sink& sink, const std::string& name,
                  open_output* out, int failed) {
    failed |= context.watch.cancelled;
    char* listed = failed == 0 ? reserve_output_name(context, name) : nullptr;
    failed |= listed == nullptr ? 1 : 0;
    if (sink.callback == nullptr) {
        failed =
            finish_beside(out->file, &out->pending, name, failed, context.errors, &context.watch);
    } else {
        failed |= fclose(out->file) != 0 ? 1 : 0;
        if (failed == 0) {
            failed = hand_over(context, sink, name, out->buffer, out->length);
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

int wait_for_turn(conversion_context& context) {
    return context.await_turn == nullptr ? 0 : context.await_turn(context.await_turn_user);
}

void note_no_image(conversion_context& context) {
    watch_note_error(&context.watch, error_no_image, 0, note_reason, "number of images 0");
    if (context.watch.rank != note_final) {
        context.watch.code = error_no_image;
        context.watch.system_error = 0;
    }
}

// What follows the reading of an animation's stream: the input closed when asked, the count
// printed, and the store released again when there is nothing to write. Running out of memory
// gives -1 with the context record saying so: the decoder has printed why.
static int end_reading(conversion_context& context, stream_store& store, gif_decoder* decoder,
                       FILE* input, int close_input, int count) {
    free_decoder(decoder);
    // No image is decoded any more: the rasters kept for the next ones would only be held while
    // the images are written.
    context_free_spares(context.ctx);
    if (close_input == 1) {
        close_input_stream(context.input_stream, input);
    }
    if (context.ctx.out_of_memory == 1) {
        store_release(store);
        return -1;
    }
    if (count >= 0) {
        fprintf(context.output_messages, "number of images %d\n", count);
        fflush(context.output_messages);
    }
    if (count == 0) {
        note_no_image(context);
    }
    if (count <= 0) {
        store_release(store);
    }
    return count;
}

// The stream of an animation read, each image's pixels going to the spool as soon as it is
// decoded; the count of images.
static int read_animation_stream(conversion_context& context, stream_store& store,
                                 frame_spool& spool, FILE* input, int close_input) {
    context_init(context.ctx, context.errors, &context.watch);
    store_init(store);
    gif_decoder* decoder = create_decoder(context.ctx, store, context.options, input,
                                          context.output_messages, context.errors);
    int count = -1;
    if (decoder != nullptr && read_gif_begin(*decoder) == 0) {
        int step = 1;
        while (context.ctx.out_of_memory == 0 && (step = read_gif_next(*decoder, &count)) != 0) {
            if (step == 2 && spool_take(spool, context.ctx, store) != 0) {
                count = -1;
            }
        }
        // A broken image kept under -r ends the stream without completing a step.
        if (count > 0 && context.ctx.out_of_memory == 0 &&
            spool_take(spool, context.ctx, store) != 0) {
            count = -1;
        }
    }
    return end_reading(context, store, decoder, input, close_input, count);
}

// The stream read one block at a time, each step fed to the streaming writer.
static conversion_outcome convert_while_reading(conversion_context& context, const char* input_name,
                                                FILE* input, int from_stdin,
                                                const output_sink& sink, int close_input) {
    stream_store store;
    stream_writer w;
    gif_decoder* decoder = nullptr;
    if (stream_writer_start(w, context, store, sink, input_name) == 0) {
        decoder = create_decoder(context.ctx, store, context.options, input,
                                 context.output_messages, context.errors);
    }
    int count = -1;
    // Memory that ran out while the log or the decoder was set up ends the conversion before a
    // line is read: the two out-of-memory lines are the last.
    if (decoder != nullptr && context.ctx.out_of_memory == 0 && read_gif_begin(*decoder) == 0) {
        stream_writer_reading(w);
        int step;
        while (context.ctx.out_of_memory == 0 && (step = read_gif_next(*decoder, &count)) != 0) {
            if (step == 2) {
                stream_writer_image(w);
            }
        }
    }
    stream_writer_read(w);
    free_decoder(decoder);
    if (close_input == 1) {
        close_input_stream(context.input_stream, input);
    }
    return stream_writer_finish(w, context.ctx.out_of_memory == 1 ? -1 : count, from_stdin);
}

// The animation is drawn on a canvas of the screen's size, which the image limit bounds too.
static int canvas_over_limit(conversion_context& context, const stream_store& store) {
    int64_t limit = context.options.image_pixel_limit;
    int64_t pixels = int64_t{store.screen.width} * store.screen.height;
    if (limit <= 0 || pixels <= limit) {
        return 0;
    }
    report_error(context.errors, &context.watch, error_limit, EFBIG, note_final,
                 "canvas of %d by %d pixels is over the limit of %lld pixels", store.screen.width,
                 store.screen.height, static_cast<long long>(limit));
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
            close_input_stream(context.input_stream, input);
        }
        report_error_about(context.errors, &context.watch, input_name, error_write, EEXIST,
                           note_reason, "the input has its output's name, not converted");
        return conversion_outcome{1, 0, 0};
    }
    stream_store store;
    frame_spool spool;
    spool_init(spool);
    int count = read_animation_stream(context, store, spool, input, close_input);
    if (count <= 0) {
        spool_close(spool);
        return conversion_outcome{1, 0, context.ctx.out_of_memory};
    }
    context.writer.options = context.options;
    if (canvas_over_limit(context, store) == 1) {
        spool_close(spool);
        store_release(store);
        return conversion_outcome{1, 0, 0};
    }
    context_progress_stage(context.ctx, 2, 0);
    open_output out;
    if (open_for(context.ctx, context.errors, sink, output_name, 0, &out, nullptr) != 0) {
        int out_of_memory = context.ctx.out_of_memory;
        spool_close(spool);
        store_release(store);
        return conversion_outcome{1, 0, out_of_memory};
    }
    int failed = write_animation(context.writer, context.ctx, store, &spool, out.file, count);
    spool_close(spool);
    if (wait_for_turn(context) != 0) {
        context.watch.cancelled = 1;
    }
    failed = finish(context, sink, output_name, &out, failed);
    int out_of_memory = context.ctx.out_of_memory;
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
    if (animation == 1) {
        return convert_animation(context, input_name, input, sink, close_input);
    }
    return convert_while_reading(context, input_name, input, from_stdin, sink, close_input);
}

conversion_outcome convert_named(conversion_context& context, const char* argument, int animation,
                                 const char* directory) {
    output_sink sink{
        nullptr, nullptr, directory, &context.output_stream, context.options.sync_outputs, 0};
    if (argument == nullptr) {
        fprintf(context.output_messages, "stdin:\n");
        fflush(context.output_messages);
        // Standard input stays open: it is the process's, not the conversion's.
        return convert_input(context, "noname.gif", stdin, 1, animation, sink, 0);
    }
    std::string name = argument;
    FILE* input = open_reusable_input(context.input_stream, name.c_str());
    int first_error = errno;
    if (input == nullptr && first_error != ENOMEM) {
        name += ".gif";
        input = open_reusable_input(context.input_stream, name.c_str());
    }
    // The system running out of memory for the stream is no fault of the file's: the run ends
    // as on every other out-of-memory case.
    if (input == nullptr && errno == ENOMEM) {
        context_init(context.ctx, context.errors, &context.watch);
        context_out_of_memory(context.ctx);
        return conversion_outcome{1, 0, 1};
    }
    if (input == nullptr) {
        // The retry's "no such file" would hide why a file that does exist could not be read.
        int error = errno == ENOENT && first_error != ENOENT ? first_error : errno;
        report_error_about(context.errors, &context.watch, argument, error_read, error, note_reason,
                           "%s", strerror(error));
        return conversion_outcome{1, 0, 0};
    }
    fprintf(context.output_messages, "%s:\n", name.c_str());
    // Standard output is buffered and standard error is not: without the flush a combined log
    // shows the decoder's lines before the heading of the file they belong to.
    fflush(context.output_messages);
    return convert_input(context, name.c_str(), input, 0, animation, sink, 1);
}

} // namespace lumivert
