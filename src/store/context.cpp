#include "store/context.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <ctime>

namespace lumivert {

static void note(conversion_watch* watch, int code, int system_error, int rank, const char* format,
                 va_list arguments) {
    if (watch == nullptr) {
        return;
    }
    bool replaces = watch->rank == 0 || (watch->rank == note_detail && rank != note_detail) ||
                    (watch->rank == note_block_end && rank == note_summary) ||
                    (watch->rank != note_final && rank == note_final);
    if (!replaces) {
        return;
    }
    watch->code = code;
    watch->system_error = system_error;
    watch->rank = rank;
    vsnprintf(watch->message, sizeof watch->message, format, arguments);
}

void watch_note_error(conversion_watch* watch, int code, int system_error, int rank,
                      const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    note(watch, code, system_error, rank, format, arguments);
    va_end(arguments);
}

// The line goes out in one call, so that an unbuffered error stream gets it in one write, as
// when each layer printed its own line; only a line longer than any message of the program's
// own (a long file name) is printed in pieces, with the same bytes.
static void print_line(FILE* errors, const char* subject, const char* format, va_list arguments) {
    va_list again;
    va_copy(again, arguments);
    char text[1024];
    int n = vsnprintf(text, sizeof text, format, arguments);
    char line[1200];
    int length = 0;
    if (n >= 0 && static_cast<size_t>(n) < sizeof text) {
        length = subject != nullptr ? snprintf(line, sizeof line, "%s: %s\n", subject, text)
                                    : snprintf(line, sizeof line, "%s\n", text);
    }
    if (n >= 0 && static_cast<size_t>(n) < sizeof text && length > 0 &&
        static_cast<size_t>(length) < sizeof line) {
        fwrite(line, 1, static_cast<size_t>(length), errors);
    } else {
        flockfile(errors);
        if (subject != nullptr) {
            fprintf(errors, "%s: ", subject);
        }
        vfprintf(errors, format, again);
        fputc('\n', errors);
        funlockfile(errors);
    }
    va_end(again);
}

static void report(FILE* errors, conversion_watch* watch, const char* subject, int code,
                   int system_error, int rank, const char* format, va_list arguments) {
    va_list noted;
    va_copy(noted, arguments);
    print_line(errors, subject, format, arguments);
    note(watch, code, system_error, rank, format, noted);
    va_end(noted);
}

void report_error(FILE* errors, conversion_watch* watch, int code, int system_error, int rank,
                  const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    report(errors, watch, nullptr, code, system_error, rank, format, arguments);
    va_end(arguments);
}

void report_error_about(FILE* errors, conversion_watch* watch, const char* subject, int code,
                        int system_error, int rank, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    report(errors, watch, subject, code, system_error, rank, format, arguments);
    va_end(arguments);
}

static int64_t monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

int context_progress(context_record& ctx, int64_t done, int64_t total) {
    conversion_watch* watch = ctx.watch;
    if (watch == nullptr || watch->progress == nullptr) {
        return 0;
    }
    if (watch->cancelled == 1) {
        return 1;
    }
    watch->done = done;
    watch->total = total;
    // A millisecond apart at most: often enough for any display or Ctrl-C, rare enough that the
    // clock costs nothing beside a row's work.
    static constexpr int64_t interval_ns = 1000000;
    int64_t now = monotonic_ns();
    if (now - watch->last_progress_ns < interval_ns && watch->progress_every_report == 0) {
        return 0;
    }
    watch->last_progress_ns = now;
    if (watch->progress(watch->progress_user, watch->stage, watch->image, done, total) != 0) {
        watch->cancelled = 1;
        // A cancel outranks whatever a layer reports while it unwinds.
        watch->code = error_cancelled;
        watch->system_error = ECANCELED;
        snprintf(watch->message, sizeof watch->message, "cancelled");
        watch->rank = note_final;
        return 1;
    }
    return 0;
}

int context_progress_again(context_record& ctx) {
    conversion_watch* watch = ctx.watch;
    return watch == nullptr ? 0 : context_progress(ctx, watch->done, watch->total);
}

void context_progress_stage(context_record& ctx, int stage, int image) {
    if (ctx.watch != nullptr) {
        ctx.watch->stage = stage;
        ctx.watch->image = image;
        ctx.watch->done = 0;
        ctx.watch->total = 0;
    }
}

void* context_out_of_memory(context_record& ctx) {
    // Running out of memory ends the conversion whatever was found before: it is why.
    report_error(ctx.errors, ctx.watch, error_no_memory, ENOMEM, note_final,
                 "fatal error, out of memory");
    fprintf(ctx.errors, "exiting ungracefully\n");
    ctx.out_of_memory = 1;
    return nullptr;
}

void context_rows_decoded(context_record& ctx, stream_element* image, int32_t rows) {
    if (ctx.rows_decoded != nullptr) {
        ctx.rows_decoded(ctx.rows_decoded_user, image, rows);
    }
}

int context_free_spares(context_record& ctx) {
    int freed = 0;
    for (int k = 0; k < 2; ++k) {
        if (ctx.spare_data[k] != nullptr) {
            free(ctx.spare_data[k]);
            ctx.spare_data[k] = nullptr;
            ctx.spare_capacity[k] = 0;
            freed = 1;
        }
    }
    return freed;
}

// malloc(0) and realloc(block, 0) may legally return null; that is not exhaustion.

// The kept rasters go first: they cost only the page faults of the next image. The hook is
// taken away while it runs: what it frees may itself allocate.
int context_relieve(context_record& ctx) {
    if (context_free_spares(ctx) == 1) {
        return 1;
    }
    int (*hook)(void*) = ctx.relieve;
    if (hook == nullptr) {
        return 0;
    }
    ctx.relieve = nullptr;
    int freed = hook(ctx.relieve_user);
    ctx.relieve = hook;
    return freed;
}

void* context_alloc(context_record& ctx, size_t size) {
    void* block = nullptr;
    do {
        block = malloc(size == 0 ? 1 : size);
    } while (block == nullptr && context_relieve(ctx) == 1);
    return block != nullptr ? block : context_out_of_memory(ctx);
}

void* context_realloc(context_record& ctx, void* block, size_t size) {
    void* resized = nullptr;
    do {
        resized = realloc(block, size == 0 ? 1 : size);
    } while (resized == nullptr && context_relieve(ctx) == 1);
    return resized != nullptr ? resized : context_out_of_memory(ctx);
}

void context_init(context_record& ctx, FILE* errors, conversion_watch* watch) {
    ctx = context_record{};
    ctx.errors = errors;
    ctx.watch = watch;
}

void context_end(context_record& ctx) {
    context_free_spares(ctx);
}

} // namespace lumivert
