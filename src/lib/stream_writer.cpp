#include "lib/stream_writer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "png/writer.h"

namespace lumivert {

writer_state writer_next(writer_state state, writer_event event) {
    using s = writer_state;
    using e = writer_event;
    switch (state) {
    case s::idle:
        if (event == e::opened) {
            return s::beginning;
        }
        // A caller that has had enough is handed no more, and an output that cannot be created
        // stops the writing as it always has: the stream is still read for its messages.
        return event == e::not_opened || event == e::refused ? s::stopped : s::idle;
    case s::beginning:
        // Memory that runs short now cannot be had from its pixels: rows_finished does not apply.
        return event == e::begun ? s::rows_pending : event == e::write_failed ? s::failed : state;
    case s::rows_pending:
        return event == e::rows_finished  ? s::rows_written
               : event == e::ending       ? s::finishing
               : event == e::write_failed ? s::failed
               : event == e::ended        ? s::idle
                                          : state;
    case s::finishing:
        return event == e::rows_finished  ? s::rows_written
               : event == e::write_failed ? s::failed
                                          : state;
    case s::rows_written:
        return event == e::write_failed ? s::failed : event == e::ended ? s::idle : state;
    case s::failed:
        return event == e::ended ? s::idle : state;
    case s::stopped:
        return state;
    }
    return state;
}

static void advance(stream_writer& w, writer_event event) {
    w.state = writer_next(w.state, event);
}

// An output is open from its beginning to its end, failed or not.
static int output_open(const stream_writer& w) {
    return w.state == writer_state::beginning || w.state == writer_state::rows_pending ||
                   w.state == writer_state::rows_written || w.state == writer_state::finishing ||
                   w.state == writer_state::failed
               ? 1
               : 0;
}

// The writer is reading the newest image's pixels: memory that runs short meanwhile (the log of
// its progress display growing, say) cannot be had from them, and its rows are not written
// twice.
static int pixels_in_use(const stream_writer& w) {
    return w.state == writer_state::beginning || w.state == writer_state::finishing ? 1 : 0;
}

static std::string output_name_of(const stream_writer& w, int ordinal) {
    std::string name = w.input_name;
    size_t suffix = output_suffix_position(name);
    char numbered[24];
    snprintf(numbered, sizeof numbered, ".p%02d", ordinal - 1);
    name.replace(suffix, std::string::npos, ordinal == 1 ? ".png" : numbered);
    return placed(*w.sink, name);
}

static int keep_slot_for(stream_writer& w, int ordinal) {
    if (ordinal <= w.kept_capacity) {
        return 0;
    }
    int capacity = w.kept_capacity < 16 ? 16 : w.kept_capacity * 2;
    auto* grown = static_cast<waiting_output*>(
        context_realloc(*w.ctx, w.kept, static_cast<size_t>(capacity) * sizeof(waiting_output)));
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
static void hand_over_now(stream_writer& w) {
    conversion_context& context = *w.context;
    std::string name = output_name_of(w, w.images);
    char* listed = context.watch.cancelled == 0 ? reserve_output_name(context, name) : nullptr;
    if (listed != nullptr &&
        hand_over(context, *w.sink, name, w.current.buffer, w.current.length) == 0) {
        list_output(context, listed);
        ++w.handed;
    } else {
        free(listed);
        advance(w, writer_event::refused);
    }
    free(w.current.buffer);
}

// The bytes of an output for the callback, which keep their place until its turn (as they
// come, there is no turn to wait for, and no place). A stream that cannot be closed has lost
// bytes: the writer's failure, when there was one, says why.
static void keep_bytes(stream_writer& w, int failed) {
    failed |= fclose(w.current.file) != 0 ? 1 : 0;
    if (failed == 0 && w.sink->as_they_come == 1) {
        hand_over_now(w);
        return;
    }
    failed |= failed == 0 ? keep_slot_for(w, w.images) : 0;
    if (failed != 0) {
        free(w.current.buffer);
        return;
    }
    w.kept[w.images - 1] = waiting_output{{nullptr, -1, -1, 0}, w.current.buffer, w.current.length};
    message_log_mark(w.log, w.images);
}

// The newest output's end: its rows, which compressed while the stream was read on, then the
// tail of the stream when it is the last image, then its output closed and kept for its turn,
// which the log marks.
static void end_current(stream_writer& w, stream_element* tail) {
    if (output_open(w) == 0) {
        return;
    }
    png_writer& writer = w.context->writer;
    if (w.state != writer_state::failed) {
        context_progress_stage(*w.ctx, 2, w.images);
        // Once its rows are written, memory that runs short while the tail's chunks are made
        // may have its pixels.
        if (w.state == writer_state::rows_pending) {
            advance(w, writer_event::ending);
            advance(w, finish_image_rows(writer) == 0 ? writer_event::rows_finished
                                                      : writer_event::write_failed);
        }
        if (w.state == writer_state::rows_written && end_image_png(writer, tail) != 0) {
            advance(w, writer_event::write_failed);
        }
    }
    int failed = w.state == writer_state::failed ? 1 : 0;
    advance(w, writer_event::ended);
    if (w.sink->callback != nullptr) {
        keep_bytes(w, failed);
        return;
    }
    std::string name = output_name_of(w, w.images);
    pending_output& pending = w.current.pending;
    auto* kept_name = static_cast<char*>(context_alloc(*w.ctx, strlen(pending.name) + 1));
    if (kept_name == nullptr || keep_slot_for(w, w.images) != 0) {
        free(kept_name);
        kept_name = nullptr;
        failed = 1;
    }
    kept_output kept{nullptr, -1, -1, 0};
    if (close_beside(w.current.file, &pending, name, failed, w.log.streams[1], w.ctx->watch,
                     kept_name, &kept) != 0) {
        free(kept_name);
        return;
    }
    w.kept[w.images - 1].file = kept;
    message_log_mark(w.log, w.images);
}

static void drop_through(context_record& ctx, stream_store& store, stream_element* last) {
    while (store.first != nullptr) {
        stream_element* element = store.first;
        store_drop(ctx, store, element);
        if (element == last) {
            return;
        }
    }
}

// The image just decoded, the store's last element: the output before it ended, its own
// written up to its rows, its pixels freed.
static void write_newest(stream_writer& w) {
    stream_store& store = *w.store;
    context_record& ctx = *w.ctx;
    stream_element* image = store.last;
    end_current(w, nullptr);
    if (ctx.out_of_memory == 1) {
        return;
    }
    // The run of the image before is over: what is left before this image belongs to this one.
    if (w.newest != nullptr) {
        drop_through(ctx, store, w.newest);
        w.newest = nullptr;
    }
    int ordinal = ++w.images;
    w.later_image = 0;
    if (w.state == writer_state::stopped) {
        writer_forget_early(w.context->writer);
        drop_through(ctx, store, image);
        return;
    }
    std::string name = output_name_of(w, ordinal);
    // The output that takes the input's own name replaces it whatever its mode, as the
    // conversion of a file in place always has.
    int replaces_input = w.sink->callback == nullptr && name == w.input_name ? 1 : 0;
    if (open_for(ctx, w.log.streams[1], *w.sink, name, 1 - replaces_input, &w.current,
                 &w.context->writer) != 0) {
        advance(w, writer_event::not_opened);
        writer_forget_early(w.context->writer);
        drop_through(ctx, store, image);
        return;
    }
    w.overwrote_input |= replaces_input;
    advance(w, writer_event::opened);
    w.newest = image;
    ++w.opened;
    context_progress_stage(ctx, 2, ordinal);
    if (begin_image_png(w.context->writer, store, store.first, image, w.current.file) == 0) {
        advance(w, writer_event::begun);
        return;
    }
    advance(w, writer_event::write_failed);
    writer_forget_early(w.context->writer);
    store_free_data(ctx, image);
}

// Memory ran short while the next image was decoded: the newest image's rows are written and its
// pixels freed, then the buffers kept for compression go, then the pool's workers, as one thread
// needs none of them. 1 when something was freed.
static int relieve_writing(void* user) {
    stream_writer& w = *static_cast<stream_writer*>(user);
    png_writer& writer = w.context->writer;
    if (output_open(w) == 1 && pixels_in_use(w) == 0 && w.newest->data != nullptr) {
        if (w.state == writer_state::rows_pending) {
            context_progress_stage(*w.ctx, 2, w.images);
            advance(w, finish_image_rows(writer) == 0 ? writer_event::rows_finished
                                                      : writer_event::write_failed);
        }
        store_free_data(*w.ctx, w.newest);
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
    stream_writer& w = *static_cast<stream_writer*>(user);
    w.later_image |= image != w.newest ? 1 : 0;
    if (w.state != writer_state::stopped || rows < 0) {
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
static void abandon_outputs(stream_writer& w) {
    if (output_open(w) == 1) {
        if (w.state != writer_state::failed) {
            abandon_image_png(w.context->writer);
        }
        advance(w, writer_event::ended);
        if (w.sink->callback != nullptr) {
            fclose(w.current.file);
            free(w.current.buffer);
        } else {
            finish_beside(w.current.file, &w.current.pending, std::string(), 1, w.context->errors,
                          nullptr);
        }
    }
    for (int k = 0; k < w.kept_capacity; ++k) {
        drop_waiting(w.kept[k]);
    }
}

// An output's turn: the file renamed into place, or the bytes handed to the callback; 1 after
// the failure was noted.
static int complete_waiting(stream_writer& w, waiting_output& waiting, const std::string& name) {
    conversion_context& context = *w.context;
    if (w.sink->callback != nullptr) {
        int refused = hand_over(context, *w.sink, name, waiting.bytes, waiting.length);
        drop_waiting(waiting);
        return refused;
    }
    if (rename_kept(&waiting.file, name, context.errors, w.ctx->watch) != 0) {
        return 1;
    }
    return 0;
}

// The messages of the writing in their place, each output completed at its mark; 1 when an
// output failed, with the count of those completed in *completed.
static int replay_outputs(stream_writer& w, int* completed) {
    conversion_context& context = *w.context;
    int done = 0;
    for (int mark;
         (mark = message_log_replay(w.log, context.output_messages, context.errors)) > 0;) {
        std::string name = output_name_of(w, mark);
        char* listed = reserve_output_name(context, name);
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
    return w.state == writer_state::stopped || done != w.opened ? 1 : 0;
}

static void free_writing(stream_writer& w) {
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
static stream_element* tail_before_failure(const stream_writer& w) {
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
    report_error_about(context.errors, &context.watch, input_name.c_str(), error_write, error,
                       note_reason, "cannot rename to %s: %s", new_name.c_str(), strerror(error));
    return 1;
}
int stream_writer_start(stream_writer& w, conversion_context& context, stream_store& store,
                        const output_sink& sink, const char* input_name) {
    context_init(context.ctx, context.errors, &context.watch);
    store_init(store);
    w = stream_writer{};
    w.state = writer_state::idle;
    w.context = &context;
    w.ctx = &context.ctx;
    w.store = &store;
    w.sink = &sink;
    w.input_name = input_name;
    w.writer_streams[0] = context.writer.output_messages;
    w.writer_streams[1] = context.writer.errors;
    context.ctx.relieve = relieve_writing;
    context.ctx.relieve_user = &w;
    context.ctx.rows_decoded = tell_rows_decoded;
    context.ctx.rows_decoded_user = &w;
    context.writer.ctx = &context.ctx;
    context.writer.data.ctx = &context.ctx;
    return message_log_open(w.log, context.ctx, context.output_messages, context.errors,
                            context.log_streams) == 0
               ? 0
               : 1;
}

void stream_writer_reading(stream_writer& w) {
    png_writer& writer = w.context->writer;
    writer.options = w.context->options;
    writer.output_messages = w.log.streams[0];
    writer.errors = w.log.streams[1];
}

void stream_writer_image(stream_writer& w) {
    write_newest(w);
}

void stream_writer_read(stream_writer& w) {
    writer_forget_early(w.context->writer);
    w.ctx->rows_decoded = nullptr;
}

conversion_outcome stream_writer_finish(stream_writer& w, int count, int from_stdin) {
    conversion_context& context = *w.context;
    stream_store& store = *w.store;
    context_record& ctx = *w.ctx;
    const output_sink& sink = *w.sink;
    if (count > 0) {
        end_current(w, w.newest != nullptr ? w.newest->next : nullptr);
    } else if (count < 0 && sink.as_they_come == 1 && ctx.out_of_memory == 0 &&
               context.watch.cancelled == 0 && w.newest != nullptr) {
        end_current(w, tail_before_failure(w));
    }
    ctx.relieve = nullptr;
    if (wait_for_turn(context) != 0) {
        context.watch.cancelled = 1;
    }
    // A cancel leaves nothing, however far the writing got.
    if (context.watch.cancelled == 1) {
        count = -1;
    }
    if (w.log.failed == 1 && ctx.out_of_memory == 0) {
        // The log's temporary file could not take the messages of the writing.
        report_file_error(w.input_name, context.errors, nullptr);
        count = -1;
    }
    if (count <= 0 || ctx.out_of_memory == 1 || w.log.failed == 1) {
        abandon_outputs(w);
        int out_of_memory = ctx.out_of_memory;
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
        context_end(ctx);
        return conversion_outcome{1, handed, out_of_memory};
    }
    fprintf(context.output_messages, "number of images %d\n", count);
    fflush(context.output_messages);
    int completed = 0;
    int failed = replay_outputs(w, &completed);
    int overwrote_input = w.overwrote_input;
    free_writing(w);
    store_release(store);
    context_end(ctx);
    if (failed != 0) {
        return conversion_outcome{1, completed, ctx.out_of_memory};
    }
    int status = 0;
    // An output that replaced the input leaves nothing to rename: renaming would move the
    // result itself out of the way.
    if (context.options.rename_source == 1 && from_stdin == 0 && sink.callback == nullptr &&
        overwrote_input == 0) {
        status = rename_source(context, w.input_name);
    }
    return conversion_outcome{status, completed, 0};
}

} // namespace lumivert
