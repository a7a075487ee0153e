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

// 0 when the output is open; 1 after its failure was reported. Running out of memory first
// takes back what `early` made early, when it is not null.
static int open_for(FILE* errors, stream_store& store, const output_sink& sink,
                    const std::string& name, int refuse_unwritable, open_output* out,
                    png_writer* early) {
    *out = open_output{};
    out->file = open_once(sink, name, refuse_unwritable, out);
    if (out->file == nullptr && errno == ENOMEM && early != nullptr &&
        writer_give_back_early(*early) == 1) {
        out->file = open_once(sink, name, refuse_unwritable, out);
    }
    if (out->file == nullptr && errno == ENOMEM) {
        store_out_of_memory(store);
        return 1;
    }
    out->pending.sync = sink.sync;
    if (out->file == nullptr) {
        int error = errno;
        report_file_error(name, errors);
        watch_note_error(store.watch, error_write, error, note_reason, "%s: %s", name.c_str(),
                         file_error_text(error));
        return 1;
    }
    return 0;
}

// The callback's turn to take a complete output; 1 when it refused it.
static int hand_over(conversion_context& context, const output_sink& sink, const std::string& name,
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
                             name.c_str(), file_error_text(error));
        }
        failed = unfinished;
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

// 0 when the input has its new name (or keeps a name that already ends in '_'); 1 after the
// failure was reported: a script may take the new name as the mark of a finished input.
static int rename_source(conversion_context& context, const std::string& input_name) {
    if (input_name.empty()) {
        return 0;
    }
    std::string new_name = input_name;
    new_name.back() = '_';
    if (new_name == input_name) {
        return 0;
    }
    // rename() replaces an older file of the new name in one step. Removing it first would
    // also delete an empty directory of that name. Two links to one file make rename() a
    // no-op, so the input's name is unlinked then, as replacing the other would have.
    struct stat input_status;
    struct stat new_status;
    if (lstat(input_name.c_str(), &input_status) == 0 &&
        lstat(new_name.c_str(), &new_status) == 0 && input_status.st_dev == new_status.st_dev &&
        input_status.st_ino == new_status.st_ino) {
        if (unlink(input_name.c_str()) == 0) {
            return 0;
        }
    } else if (rename(input_name.c_str(), new_name.c_str()) == 0) {
        return 0;
    }
    int error = errno;
    fprintf(context.errors, "%s: cannot rename to %s: %s\n", input_name.c_str(), new_name.c_str(),
            strerror(error));
    watch_note_error(&context.watch, error_write, error, note_reason, "cannot rename to %s: %s",
                     new_name.c_str(), strerror(error));
    return 1;
}

static int wait_for_turn(conversion_context& context) {
    return context.await_turn == nullptr ? 0 : context.await_turn(context.await_turn_user);
}

// No image is why the input fails, whatever line came before.
static void note_no_image(conversion_context& context) {
    watch_note_error(&context.watch, error_no_image, 0, note_reason, "number of images 0");
    if (context.watch.rank != note_final) {
        context.watch.code = error_no_image;
        context.watch.system_error = 0;
    }
}

// What follows the reading of an animation's stream: the input closed when asked, the count
// printed, and the store released again when there is nothing to write. Running out of memory
// gives -1 with the store saying so: the decoder has printed why.
static int end_reading(conversion_context& context, stream_store& store, gif_decoder* decoder,
                       FILE* input, int close_input, int count) {
    free_decoder(decoder);
    // No image is decoded any more: the rasters kept for the next ones would only be held while
    // the images are written.
    store_free_spares(store);
    if (close_input == 1) {
        close_input_stream(context.input_stream, input);
    }
    if (store.out_of_memory == 1) {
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
    store_init(store, context.errors);
    store.watch = &context.watch;
    gif_decoder* decoder =
        create_decoder(store, context.options, input, context.output_messages, context.errors);
    int count = -1;
    if (decoder != nullptr && read_gif_begin(*decoder) == 0) {
        int step = 1;
        while (store.out_of_memory == 0 && (step = read_gif_next(*decoder, &count)) != 0) {
            if (step == 2 && spool_take(spool, store) != 0) {
                count = -1;
            }
        }
        // A broken image kept under -r ends the stream without completing a step.
        if (count > 0 && store.out_of_memory == 0 && spool_take(spool, store) != 0) {
            count = -1;
        }
    }
    return end_reading(context, store, decoder, input, close_input, count);
}

// An output written and closed, waiting for its turn: a temporary file on disk, or the bytes
// for the callback. Neither, for an output that failed or has had its turn.
struct waiting_output {
    kept_output file; // a null name for none
    char* bytes;      // the callback's, malloc'd; null for none
    size_t length;
};

// A stream converted while it is read, whatever the sink: each image is written to its
// temporary file, or to memory for the callback, as soon as it is decoded and its pixels are
// freed; the elements of its run go once its output is ended. What the writing prints waits in
// a log until the stream has been read as far as the whole-stream order reads it before
// writing, and the files are renamed, or the bytes handed to the callback, in that replay where
// that order would complete them. A stream that fails leaves nothing of all this, and nor does
// a cancel, which can only come before the replay.
struct stream_writing {
    conversion_context* context;
    stream_store* store;
    const output_sink* sink;
    std::string input_name;
    message_log log;
    FILE* writer_streams[2]; // the writer's own, while it prints into the log
    int images;              // the images met so far; the newest's ordinal
    int opened;              // the outputs begun
    int stopped;             // an output could not be created: no later image is written
    int overwrote_input;
    int handed; // the outputs handed over as they came
    // An image after the newest has been met, even one the decoder abandoned since.
    int later_image;
    stream_element* newest; // the image of the open output, null when there is none
    // The newest image's output, which ends when the next image comes or the stream ends.
    open_output current;
    int current_open;
    int current_failed;
    int beginning; // the current output is being begun
    // The outputs closed and waiting for their turn, by ordinal - 1.
    waiting_output* kept;
    int kept_capacity;
};

// An output that failed only when it was closed or renamed: the system's reason is why.
static void note_unfinished(stream_store& store, const std::string& name, int failed_before) {
    if (failed_before == 0) {
        int error = errno;
        watch_note_error(store.watch, error_write, error, note_reason, "%s: %s", name.c_str(),
                         file_error_text(error));
    }
}

static std::string output_name_of(const stream_writing& w, int ordinal) {
    std::string name = w.input_name;
    size_t suffix = output_suffix_position(name);
    char numbered[24];
    snprintf(numbered, sizeof numbered, ".p%02d", ordinal - 1);
    name.replace(suffix, std::string::npos, ordinal == 1 ? ".png" : numbered);
    return placed(*w.sink, name);
}

static int keep_slot_for(stream_writing& w, int ordinal) {
    if (ordinal <= w.kept_capacity) {
        return 0;
    }
    int capacity = w.kept_capacity < 16 ? 16 : w.kept_capacity * 2;
    auto* grown = static_cast<waiting_output*>(
        store_realloc(*w.store, w.kept, static_cast<size_t>(capacity) * sizeof(waiting_output)));
    if (grown == nullptr) {
        return 1;
    }
    for (int k = w.kept_capacity; k < capacity; ++k) {
        grown[k] = waiting_output{{nullptr, -1, -1, 0}, nullptr, 0};
    }
    w.kept = grown;
    w.kept_capacity = capacity;
    return 0;
}

// An image as it comes: its output handed over and listed at once, its bytes freed. A refusal
// stops the writing as an output that cannot be created does, so that a caller that has had
// enough is handed no more; the stream is still read for its messages and status. A cancel
// hands nothing more either.
static void hand_over_now(stream_writing& w) {
    conversion_context& context = *w.context;
    std::string name = output_name_of(w, w.images);
    char* listed = context.watch.cancelled == 0 && w.stopped == 0
                       ? reserve_output_name(context, *w.store, name)
                       : nullptr;
    if (listed != nullptr &&
        hand_over(context, *w.sink, name, w.current.buffer, w.current.length) == 0) {
        list_output(context, listed);
        ++w.handed;
    } else {
        free(listed);
        w.stopped = 1;
    }
    free(w.current.buffer);
}

// The bytes of an output for the callback, which keep their place until its turn. A stream
// that cannot be closed has lost bytes: the writer's failure, when there was one, says why.
static void keep_bytes(stream_writing& w, int failed) {
    failed |= keep_slot_for(w, w.images);
    failed |= fclose(w.current.file) != 0 ? 1 : 0;
    if (failed != 0) {
        free(w.current.buffer);
        return;
    }
    if (w.sink->as_they_come == 1) {
        hand_over_now(w);
        return;
    }
    w.kept[w.images - 1] = waiting_output{{nullptr, -1, -1, 0}, w.current.buffer, w.current.length};
    message_log_mark(w.log, w.images);
}

// The newest output's end: its rows, which compressed while the stream was read on, then the
// tail of the stream when it is the last image, then its output closed and kept for its turn,
// which the log marks.
static void end_current(stream_writing& w, stream_element* tail) {
    if (w.current_open == 0) {
        return;
    }
    w.current_open = 0;
    int failed = w.current_failed;
    if (failed == 0) {
        store_progress_stage(*w.store, 2, w.images);
        failed = end_image_png(w.context->writer, tail);
    }
    if (w.sink->callback != nullptr) {
        keep_bytes(w, failed);
        return;
    }
    std::string name = output_name_of(w, w.images);
    pending_output& pending = w.current.pending;
    auto* kept_name = static_cast<char*>(store_alloc(*w.store, strlen(pending.name) + 1));
    if (kept_name == nullptr || keep_slot_for(w, w.images) != 0) {
        free(kept_name);
        kept_name = nullptr;
        failed = 1;
    }
    kept_output kept{nullptr, -1, -1, 0};
    errno = 0;
    if (close_beside(w.current.file, &pending, name, failed, w.log.streams[1], kept_name, &kept) !=
        0) {
        note_unfinished(*w.store, name, failed);
        free(kept_name);
        return;
    }
    w.kept[w.images - 1].file = kept;
    message_log_mark(w.log, w.images);
}

static void drop_through(stream_store& store, stream_element* last) {
    while (store.first != nullptr) {
        stream_element* element = store.first;
        store_drop(store, element);
        if (element == last) {
            return;
        }
    }
}

// The image just decoded, the store's last element: the output before it ended, its own
// written up to its rows, its pixels freed.
static void write_newest(stream_writing& w) {
    stream_store& store = *w.store;
    stream_element* image = store.last;
    end_current(w, nullptr);
    if (store.out_of_memory == 1) {
        return;
    }
    // The run of the image before is over: what is left before this image belongs to this one.
    if (w.newest != nullptr) {
        drop_through(store, w.newest);
        w.newest = nullptr;
    }
    int ordinal = ++w.images;
    w.later_image = 0;
    if (w.stopped == 1) {
        writer_forget_early(w.context->writer);
        drop_through(store, image);
        return;
    }
    std::string name = output_name_of(w, ordinal);
    // The output that takes the input's own name replaces it whatever its mode, as the
    // conversion of a file in place always has.
    int replaces_input = w.sink->callback == nullptr && name == w.input_name ? 1 : 0;
    if (open_for(w.log.streams[1], store, *w.sink, name, 1 - replaces_input, &w.current,
                 &w.context->writer) != 0) {
        w.stopped = 1;
        writer_forget_early(w.context->writer);
        drop_through(store, image);
        return;
    }
    w.overwrote_input |= replaces_input;
    w.current_open = 1;
    w.newest = image;
    ++w.opened;
    store_progress_stage(store, 2, ordinal);
    // Its pixels are being handed to the writer: memory that runs short meanwhile cannot be had
    // from them.
    w.beginning = 1;
    w.current_failed =
        begin_image_png(w.context->writer, store, store.first, image, w.current.file);
    w.beginning = 0;
    if (w.current_failed == 1) {
        writer_forget_early(w.context->writer);
        store_free_data(store, image);
    }
}

// Memory ran short while the next image was decoded: the newest image's rows are written and its
// pixels freed, then the buffers kept for compression go, then the pool's workers, as one thread
// needs none of them. 1 when something was freed.
static int relieve_writing(void* user) {
    stream_writing& w = *static_cast<stream_writing*>(user);
    png_writer& writer = w.context->writer;
    if (w.current_open == 1 && w.beginning == 0 && w.newest->data != nullptr) {
        if (w.current_failed == 0) {
            store_progress_stage(*w.store, 2, w.images);
            w.current_failed = finish_image_rows(writer);
        }
        store_free_data(*w.store, w.newest);
        return 1;
    }
    // What the image being decoded had made early is made again at its end.
    if (writer_drop_early(writer) == 1) {
        return 1;
    }
    if (image_data_trim(writer.data) == 1) {
        return 1;
    }
    if (pool_threads(writer.data.pool) > 1) {
        pool_retire(writer.data.pool);
        return 1;
    }
    return 0;
}

// The image being decoded has rows complete (or -1: it goes). No image is written once an
// output could not be created.
static void tell_rows_decoded(void* user, stream_element* image, int32_t rows) {
    stream_writing& w = *static_cast<stream_writing*>(user);
    w.later_image |= image != w.newest ? 1 : 0;
    if (w.stopped == 0 || rows < 0) {
        writer_rows_decoded(w.context->writer, image, rows);
    }
}

static void drop_waiting(waiting_output& waiting) {
    if (waiting.file.name != nullptr) {
        remove_kept(&waiting.file);
    }
    free(waiting.bytes);
    waiting.bytes = nullptr;
}

// A failed stream, a cancel, or memory run out: every output goes, with the messages of their
// writing.
static void abandon_outputs(stream_writing& w) {
    if (w.current_open == 1) {
        w.current_open = 0;
        if (w.current_failed == 0) {
            abandon_image_png(w.context->writer);
        }
        if (w.sink->callback != nullptr) {
            fclose(w.current.file);
            free(w.current.buffer);
        } else {
            finish_beside(w.current.file, &w.current.pending, std::string(), 1, w.context->errors);
        }
    }
    for (int k = 0; k < w.kept_capacity; ++k) {
        drop_waiting(w.kept[k]);
    }
}

// An output's turn: the file renamed into place, or the bytes handed to the callback; 1 after
// the failure was noted.
static int complete_waiting(stream_writing& w, waiting_output& waiting, const std::string& name) {
    conversion_context& context = *w.context;
    if (w.sink->callback != nullptr) {
        int refused = hand_over(context, *w.sink, name, waiting.bytes, waiting.length);
        drop_waiting(waiting);
        return refused;
    }
    errno = 0;
    if (rename_kept(&waiting.file, name, context.errors) != 0) {
        note_unfinished(*w.store, name, 0);
        return 1;
    }
    return 0;
}

// The messages of the writing in their place, each output completed at its mark; 1 when an
// output failed, with the count of those completed in *completed.
static int replay_outputs(stream_writing& w, int* completed) {
    conversion_context& context = *w.context;
    int done = 0;
    for (int mark;
         (mark = message_log_replay(w.log, context.output_messages, context.errors)) > 0;) {
        std::string name = output_name_of(w, mark);
        char* listed = reserve_output_name(context, *w.store, name);
        if (listed == nullptr) {
            // Running out of memory ends the conversion at once, before any later output and
            // its messages, as when the images are written after the stream.
            for (int k = mark - 1; k < w.kept_capacity; ++k) {
                drop_waiting(w.kept[k]);
            }
            break;
        }
        if (complete_waiting(w, w.kept[mark - 1], name) == 0) {
            list_output(context, listed);
            ++done;
        } else {
            free(listed);
        }
    }
    done += w.handed;
    *completed = done;
    // An output that never reached its mark (or its hand-over) failed on the way.
    return w.stopped == 1 || done != w.opened ? 1 : 0;
}

static void free_writing(stream_writing& w) {
    for (int k = 0; k < w.kept_capacity; ++k) {
        free(w.kept[k].file.name);
        free(w.kept[k].bytes);
    }
    free(w.kept);
    w.context->writer.output_messages = w.writer_streams[0];
    w.context->writer.errors = w.writer_streams[1];
    message_log_close(w.log);
}

// The last image read before a stream failed is handed out as it comes as salvage would keep
// it: with the blocks after it when it is the last image, and without them, which belong to
// the next one, when the failure came in a broken image after it (which salvage keeps, and
// which the decoder has abandoned without salvage).
static stream_element* tail_before_failure(const stream_writing& w) {
    if (w.later_image == 1) {
        return nullptr;
    }
    for (stream_element* element = w.newest->next; element != nullptr; element = element->next) {
        if (element->image != nullptr || element->kind == ',') {
            return nullptr;
        }
    }
    return w.newest->next;
}

static conversion_outcome convert_while_reading(conversion_context& context, const char* input_name,
                                                FILE* input, int from_stdin,
                                                const output_sink& sink, int close_input) {
    stream_store store;
    store_init(store, context.errors);
    store.watch = &context.watch;
    stream_writing w{};
    w.context = &context;
    w.store = &store;
    w.sink = &sink;
    w.input_name = input_name;
    w.writer_streams[0] = context.writer.output_messages;
    w.writer_streams[1] = context.writer.errors;
    store.relieve = relieve_writing;
    store.relieve_user = &w;
    store.rows_decoded = tell_rows_decoded;
    store.rows_decoded_user = &w;
    context.writer.store = &store;
    context.writer.data.store = &store;
    int count = -1;
    gif_decoder* decoder = nullptr;
    if (message_log_open(w.log, store, context.output_messages, context.errors,
                         context.log_streams) == 0) {
        decoder =
            create_decoder(store, context.options, input, context.output_messages, context.errors);
    }
    // Memory that ran out while the log or the decoder was set up ends the conversion before a
    // line is read: the two out-of-memory lines are the last.
    if (decoder != nullptr && store.out_of_memory == 0 && read_gif_begin(*decoder) == 0) {
        context.writer.options = context.options;
        context.writer.output_messages = w.log.streams[0];
        context.writer.errors = w.log.streams[1];
        int step;
        while (store.out_of_memory == 0 && (step = read_gif_next(*decoder, &count)) != 0) {
            if (step == 2) {
                write_newest(w);
            }
        }
        if (store.out_of_memory == 1) {
            count = -1;
        }
    }
    // Only an image already begun is written from here on.
    writer_forget_early(context.writer);
    store.rows_decoded = nullptr;
    free_decoder(decoder);
    if (close_input == 1) {
        close_input_stream(context.input_stream, input);
    }
    if (count > 0) {
        end_current(w, w.newest != nullptr ? w.newest->next : nullptr);
    } else if (count < 0 && sink.as_they_come == 1 && store.out_of_memory == 0 &&
               context.watch.cancelled == 0 && w.newest != nullptr) {
        end_current(w, tail_before_failure(w));
    }
    store.relieve = nullptr;
    if (wait_for_turn(context) != 0) {
        context.watch.cancelled = 1;
    }
    // A cancel leaves nothing, however far the writing got.
    if (context.watch.cancelled == 1) {
        count = -1;
    }
    if (w.log.failed == 1 && store.out_of_memory == 0) {
        // The log's temporary file could not take the messages of the writing.
        report_file_error(input_name, context.errors);
        count = -1;
    }
    if (count <= 0 || store.out_of_memory == 1 || w.log.failed == 1) {
        abandon_outputs(w);
        int out_of_memory = store.out_of_memory;
        if (count >= 0 && out_of_memory == 0) {
            fprintf(context.output_messages, "number of images %d\n", count);
            fflush(context.output_messages);
        }
        if (count == 0 && out_of_memory == 0) {
            note_no_image(context);
        }
        int handed = w.handed;
        free_writing(w);
        store_release(store);
        return conversion_outcome{1, handed, out_of_memory};
    }
    fprintf(context.output_messages, "number of images %d\n", count);
    fflush(context.output_messages);
    int completed = 0;
    int failed = replay_outputs(w, &completed);
    int overwrote_input = w.overwrote_input;
    free_writing(w);
    store_release(store);
    if (failed != 0) {
        return conversion_outcome{1, completed, store.out_of_memory};
    }
    int status = 0;
    // An output that replaced the input leaves nothing to rename: renaming would move the
    // result itself out of the way.
    if (context.options.rename_source == 1 && from_stdin == 0 && sink.callback == nullptr &&
        overwrote_input == 0) {
        status = rename_source(context, input_name);
    }
    return conversion_outcome{status, completed, 0};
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
            close_input_stream(context.input_stream, input);
        }
        fprintf(context.errors, "%s: the input has its output's name, not converted\n", input_name);
        watch_note_error(&context.watch, error_write, EEXIST, note_reason,
                         "the input has its output's name, not converted");
        return conversion_outcome{1, 0, 0};
    }
    stream_store store;
    frame_spool spool;
    spool_init(spool);
    int count = read_animation_stream(context, store, spool, input, close_input);
    if (count <= 0) {
        spool_close(spool);
        return conversion_outcome{1, 0, store.out_of_memory};
    }
    context.writer.options = context.options;
    if (canvas_over_limit(context, store) == 1) {
        spool_close(spool);
        store_release(store);
        return conversion_outcome{1, 0, 0};
    }
    store_progress_stage(store, 2, 0);
    open_output out;
    if (open_for(context.errors, store, sink, output_name, 0, &out, nullptr) != 0) {
        int out_of_memory = store.out_of_memory;
        spool_close(spool);
        store_release(store);
        return conversion_outcome{1, 0, out_of_memory};
    }
    int failed = write_animation(context.writer, store, &spool, out.file, count);
    spool_close(spool);
    if (wait_for_turn(context) != 0) {
        context.watch.cancelled = 1;
    }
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
        stream_store store;
        store_init(store, context.errors);
        store_out_of_memory(store);
        return conversion_outcome{1, 0, 1};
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

} // namespace lumivert
