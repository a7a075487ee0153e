#include "store/store.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace lumivert {

// Buffers grow by at least this much, so that a stream of small sub-blocks does not reallocate
// on every append.
static constexpr int64_t minimum_growth = 8192;

int looping_extension_repeats(const uint8_t* data, int64_t length) {
    if (length < 14 || data[11] != 1 ||
        (memcmp(data, "NETSCAPE2.0", 11) != 0 && memcmp(data, "ANIMEXTS1.0", 11) != 0)) {
        return -1;
    }
    return data[12] | (data[13] << 8);
}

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

int store_progress(stream_store& store, int64_t done, int64_t total) {
    conversion_watch* watch = store.watch;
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

int store_progress_again(stream_store& store) {
    conversion_watch* watch = store.watch;
    return watch == nullptr ? 0 : store_progress(store, watch->done, watch->total);
}

void store_progress_stage(stream_store& store, int stage, int image) {
    if (store.watch != nullptr) {
        store.watch->stage = stage;
        store.watch->image = image;
        store.watch->done = 0;
        store.watch->total = 0;
    }
}

void* store_out_of_memory(stream_store& store) {
    // Running out of memory ends the conversion whatever was found before: it is why.
    report_error(store.errors, store.watch, error_no_memory, ENOMEM, note_final,
                 "fatal error, out of memory");
    fprintf(store.errors, "exiting ungracefully\n");
    store.out_of_memory = 1;
    return nullptr;
}

void store_rows_decoded(stream_store& store, stream_element* image, int32_t rows) {
    if (store.rows_decoded != nullptr) {
        store.rows_decoded(store.rows_decoded_user, image, rows);
    }
}

int store_free_spares(stream_store& store) {
    int freed = 0;
    for (int k = 0; k < 2; ++k) {
        if (store.spare_data[k] != nullptr) {
            free(store.spare_data[k]);
            store.spare_data[k] = nullptr;
            store.spare_capacity[k] = 0;
            freed = 1;
        }
    }
    return freed;
}

// malloc(0) and realloc(block, 0) may legally return null; that is not exhaustion.

// The kept rasters go first: they cost only the page faults of the next image. The hook is
// taken away while it runs: what it frees may itself allocate.
int store_relieve(stream_store& store) {
    if (store_free_spares(store) == 1) {
        return 1;
    }
    int (*hook)(void*) = store.relieve;
    if (hook == nullptr) {
        return 0;
    }
    store.relieve = nullptr;
    int freed = hook(store.relieve_user);
    store.relieve = hook;
    return freed;
}

void* store_alloc(stream_store& store, size_t size) {
    void* block = nullptr;
    do {
        block = malloc(size == 0 ? 1 : size);
    } while (block == nullptr && store_relieve(store) == 1);
    return block != nullptr ? block : store_out_of_memory(store);
}

void* store_realloc(stream_store& store, void* block, size_t size) {
    void* resized = nullptr;
    do {
        resized = realloc(block, size == 0 ? 1 : size);
    } while (resized == nullptr && store_relieve(store) == 1);
    return resized != nullptr ? resized : store_out_of_memory(store);
}

void store_init(stream_store& store, FILE* errors) {
    store = stream_store{};
    store.errors = errors;
}

stream_element* store_new_element(stream_store& store) {
    auto* element = static_cast<stream_element*>(store_alloc(store, sizeof(stream_element)));
    if (element == nullptr) {
        return nullptr;
    }
    *element = stream_element{};
    element->previous = store.last;
    if (store.last == nullptr) {
        store.first = element;
    } else {
        store.last->next = element;
    }
    store.last = element;
    return element;
}

stream_element* store_new_image(stream_store& store) {
    auto* record = static_cast<image_record*>(store_alloc(store, sizeof(image_record)));
    if (record == nullptr) {
        return nullptr;
    }
    memset(record, 0, sizeof(image_record));
    stream_element* element = store_new_element(store);
    if (element == nullptr) {
        free(record);
        return nullptr;
    }
    element->kind = kind_image;
    element->image = record;
    return element;
}

// A request beyond what size_t can address can never be satisfied.
static int fits_size(int64_t n) {
    return n >= 0 && static_cast<uint64_t>(n) <= SIZE_MAX ? 1 : 0;
}

// A kept raster fits an image of n bytes when it wastes at most an eighth of itself, which
// store_trim then leaves alone.
static int64_t spare_slack(int64_t capacity) {
    return capacity / 8;
}

static int take_spare(stream_store& store, stream_element* element, int64_t n) {
    if (element->kind != kind_image || element->capacity != 0 || n <= 0) {
        return 0;
    }
    for (int k = 0; k < 2; ++k) {
        int64_t capacity = store.spare_capacity[k];
        if (store.spare_data[k] != nullptr && capacity >= n &&
            capacity - n <= spare_slack(capacity)) {
            element->data = store.spare_data[k];
            element->capacity = capacity;
            store.spare_data[k] = nullptr;
            store.spare_capacity[k] = 0;
            return 1;
        }
    }
    // Fresh memory is needed: kept rasters that fit nothing now go first, so that what is held
    // never grows beyond the images in flight.
    store_free_spares(store);
    return 0;
}

int store_reserve(stream_store& store, stream_element* element, int64_t n) {
    if (element->capacity >= n && element->capacity != 0) {
        return 0;
    }
    if (take_spare(store, element, n) == 1) {
        return 0;
    }
    int64_t size = n < minimum_growth ? minimum_growth : n;
    if (element->capacity != 0) {
        int64_t growth = n - element->capacity;
        size = element->capacity + (growth < minimum_growth ? minimum_growth : growth);
    }
    if (fits_size(size) == 0) {
        store_out_of_memory(store);
        return 1;
    }
    auto* data =
        static_cast<uint8_t*>(store_realloc(store, element->data, static_cast<size_t>(size)));
    if (data == nullptr) {
        return 1;
    }
    element->data = data;
    element->capacity = size;
    return 0;
}

int store_append(stream_store& store, stream_element* element, const void* bytes, int64_t n) {
    if (store_reserve(store, element, element->length + n) != 0) {
        return 1;
    }
    if (n > 0) {
        memcpy(element->data + element->length, bytes, static_cast<size_t>(n));
        element->length += n;
    }
    return 0;
}

// Without a temporary file the text stays in memory, as short text does.
static void spill_text(stream_element* element) {
    FILE* file = tmpfile();
    if (file == nullptr) {
        return;
    }
    if (fwrite(element->data, 1, static_cast<size_t>(element->length), file) !=
        static_cast<size_t>(element->length)) {
        fclose(file);
        return;
    }
    free(element->data);
    element->data = nullptr;
    element->capacity = 0;
    element->spill = file;
}

int store_append_text(stream_store& store, stream_element* element, const void* bytes, int64_t n) {
    if (element->spill == nullptr && element->length + n > text_memory_limit) {
        spill_text(element);
    }
    if (element->spill == nullptr) {
        return store_append(store, element, bytes, n);
    }
    if (n > 0 &&
        fwrite(bytes, 1, static_cast<size_t>(n), element->spill) != static_cast<size_t>(n)) {
        element->spill_failed = 1;
    }
    element->length += n;
    return 0;
}

FILE* store_text_file(const stream_element* element) {
    if (element->spill != nullptr) {
        fflush(element->spill);
        rewind(element->spill);
    }
    return element->spill;
}

void store_commit(stream_element* element, int64_t n) {
    element->length = n;
}

int store_trim_moves(const stream_element* element) {
    if (element->capacity == element->length || element->spill != nullptr) {
        return 0;
    }
    // A kept raster that fitted stays whole, to be kept again.
    if (element->kind == kind_image && element->length > 0 &&
        element->capacity - element->length <= spare_slack(element->capacity)) {
        return 0;
    }
    return 1;
}

int store_trim(stream_store& store, stream_element* element) {
    if (store_trim_moves(element) == 0) {
        return 0;
    }
    if (element->length == 0) {
        free(element->data);
        element->data = nullptr;
    } else {
        auto* data = static_cast<uint8_t*>(
            store_realloc(store, element->data, static_cast<size_t>(element->length)));
        if (data == nullptr) {
            return 1;
        }
        element->data = data;
    }
    element->capacity = element->length;
    return 0;
}

uint8_t* store_data_at(stream_element* element, int64_t offset) {
    return element->data + offset;
}

// Blocks below this come from malloc's heap, which reuses them without faulting anyway.
static constexpr int64_t spare_minimum = 64 * 1024;

void store_free_data(stream_store& store, stream_element* element) {
    uint8_t* data = element->data;
    int64_t capacity = element->capacity;
    element->data = nullptr;
    element->capacity = 0;
    element->length = 0;
    if (data == nullptr) {
        return;
    }
    if (element->kind != kind_image || capacity < spare_minimum) {
        free(data);
        return;
    }
    // The smaller kept raster gives way, so that the sizes of a stream's largest images stay.
    int k = store.spare_capacity[0] <= store.spare_capacity[1] ? 0 : 1;
    if (store.spare_data[k] != nullptr && store.spare_capacity[k] > capacity) {
        free(data);
        return;
    }
    free(store.spare_data[k]);
    store.spare_data[k] = data;
    store.spare_capacity[k] = capacity;
}

static void free_element(stream_element* element) {
    if (element->spill != nullptr) {
        fclose(element->spill);
    }
    free(element->data);
    free(element->image);
    free(element);
}

void store_drop(stream_store& store, stream_element* element) {
    store_free_data(store, element);
    stream_element* before = element->previous;
    stream_element* after = element->next;
    if (before == nullptr) {
        store.first = after;
    } else {
        before->next = after;
    }
    if (after == nullptr) {
        store.last = before;
    } else {
        after->previous = before;
    }
    free_element(element);
}

void store_release(stream_store& store) {
    stream_element* element = store.first;
    store.first = nullptr;
    store.last = nullptr;
    while (element != nullptr) {
        stream_element* next = element->next;
        free_element(element);
        element = next;
    }
    store_free_spares(store);
}

} // namespace lumivert
