#include "png/pieces.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <zlib.h>

#include "store/store.h"

// zlib keeps a window of 32 KiB: a piece primed with the 32 KiB before it finds every match that
// one stream over the whole data would find, so the pieces cost little more than one stream.
static constexpr size_t window_size = 32768;
// Fixed by the size of the image data, never by the thread count, so that the bytes of a file
// do not depend on it. Small images are cut finely, so that an animation's frames still keep
// every core busy; large ones coarsely, where each cut costs a little compression.
static constexpr size_t fine_piece_size = 32 * 1024;
static constexpr size_t coarse_piece_size = 128 * 1024;
static constexpr uint64_t fine_up_to = 4 * 1024 * 1024;
// A worker builds a piece's dictionary again from the rows, so it is at most one piece long: the
// tiny pieces of tests and fuzzing would otherwise build 128 times their own data. Both real
// piece sizes are at least the window, which this leaves whole.
static constexpr uint64_t dictionary_pieces = 1;
// Enough pieces in flight to keep every thread busy while the main thread writes the oldest, few
// enough that memory does not grow with the image.
static constexpr int pieces_per_thread = 2;
static constexpr int most_threads = 256;
static constexpr int most_slots = pieces_per_thread * most_threads;

// The zlib header of libpng's defaults: deflate with a 32 KiB window, level 6, no dictionary.
static constexpr uint8_t zlib_header[2] = {0x78, 0x9C};

// A piece being built and compressed, with the buffers it keeps from one image to the next.
struct piece_slot {
    pool_task task;
    size_t input_capacity;
    size_t scratch_capacity;
    int image; // which of the two image records it belongs to
};

// An image whose data is being handed out or written; the main thread's alone.
struct image_data_record {
    row_source source;
    uint64_t total;
    uint64_t handed_out; // the data before this offset is in pieces
    size_t piece_size;
    int strategy;
    int last_handed_out;
    int header_written;
    uint32_t* sequence; // null for IDAT chunks
    uint32_t adler;
};

// Two images at most: the one being written and the next one, whose pieces are handed out once
// the current one's are all out, so that the workers never wait for an image to end. Pieces take
// the slots as a ring in the order they are handed out and are retired (written) in that order,
// so every piece of the current image comes before the next one's.
static image_data_record images[2];
static int current;
static int next_announced;
static piece_slot slots[most_slots];
static int ring_count = 1;
static int ring_oldest;
static int ring_in_flight;
static thread_pool* pool;
static int pool_thread_count; // what the pool was created for
static int thread_count = 1;
static size_t test_piece_size; // 0: by the image's size

void configure_threads(const char* setting) {
    cpu_set_t cpus;
    int available = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    int threads = available < 1 ? 1 : available;
    if (setting != nullptr) {
        char* end = nullptr;
        long value = setting[0] >= '0' && setting[0] <= '9' ? strtol(setting, &end, 10) : 0;
        if (end != nullptr && *end == '\0' && value >= 1) {
            threads = value < threads ? static_cast<int>(value) : threads;
        } else {
            fprintf(stderr,
                    "LUMIVERT_THREADS=%s is not a whole number from 1 up; using %d threads\n",
                    setting, threads);
        }
    }
    set_thread_count(threads);
}

void set_thread_count(int n) {
    thread_count = n < 1 ? 1 : n > most_threads ? most_threads : n;
}

void set_piece_size(size_t n) {
    test_piece_size = n;
}

void shutdown_threads() {
    if (pool != nullptr) {
        pool_destroy(pool);
        pool = nullptr;
    }
}

thread_pool* shared_pool() {
    if (pool != nullptr && pool_thread_count != thread_count) {
        shutdown_threads();
    }
    if (pool == nullptr) {
        pool = pool_create(thread_count);
        pool_thread_count = thread_count;
    }
    return pool;
}

// Memory for pieces in flight only buys parallelism: without it the image goes on with fewer
// pieces, and in the end with one thread. Only when the single slot of a single thread cannot
// be had is it the fatal out-of-memory condition; plain realloc is deliberate here.
static int grow_buffer(uint8_t** buffer, size_t* capacity, size_t needed) {
    if (*capacity >= needed) {
        return 1;
    }
    auto* grown = static_cast<uint8_t*>(realloc(*buffer, needed));
    if (grown == nullptr) {
        return 0;
    }
    *buffer = grown;
    *capacity = needed;
    return 1;
}

static int fit_slot(piece_slot* slot, size_t input, size_t output, size_t scratch) {
    return grow_buffer(&slot->task.input, &slot->input_capacity, input) == 1 &&
                   grow_buffer(&slot->task.output, &slot->task.output_capacity, output) == 1 &&
                   grow_buffer(&slot->task.scratch, &slot->scratch_capacity, scratch) == 1
               ? 1
               : 0;
}

static void free_slot(piece_slot* slot) {
    free(slot->task.input);
    free(slot->task.output);
    free(slot->task.scratch);
    *slot = piece_slot{};
}

// Nothing is in flight and the first slot cannot grow: the other slots' buffers go, then the
// workers (their streams and stacks), and the run goes on with one thread.
static void fit_single_slot(size_t input, size_t output, size_t scratch) {
    ring_count = 1;
    ring_oldest = 0;
    for (int k = 1; k < most_slots; ++k) {
        free_slot(&slots[k]);
    }
    if (fit_slot(&slots[0], input, output, scratch) == 1) {
        return;
    }
    if (pool_threads(pool) > 1) {
        thread_count = 1;
        shutdown_threads();
        shared_pool();
        if (fit_slot(&slots[0], input, output, scratch) == 1) {
            return;
        }
    }
    fatal_out_of_memory();
}

static void start_image(image_data_record* image, const row_source* source) {
    image->source = *source;
    image->total = image_data_length(*source);
    image->piece_size = test_piece_size != 0         ? test_piece_size
                        : image->total <= fine_up_to ? fine_piece_size
                                                     : coarse_piece_size;
    image->handed_out = 0;
    image->strategy = source->filters == PNG_FILTER_NONE ? Z_DEFAULT_STRATEGY : Z_FILTERED;
    image->last_handed_out = 0;
    image->header_written = 0;
    image->sequence = nullptr;
    image->adler = 1;
}

static int same_source(const row_source& a, const row_source& b) {
    return a.pixels == b.pixels && a.stride == b.stride && a.width == b.width &&
                   a.height == b.height && a.levels == b.levels && a.bit_depth == b.bit_depth &&
                   a.pixel_bytes == b.pixel_bytes && a.passes == b.passes && a.filters == b.filters
               ? 1
               : 0;
}

void image_data_begin(const row_source* source, uint32_t* sequence) {
    if (next_announced == 1 && same_source(images[current ^ 1].source, *source) == 0) {
        image_data_cancel();
    }
    if (next_announced == 1) {
        current ^= 1;
        next_announced = 0;
    } else {
        start_image(&images[current], source);
        ring_count = pieces_per_thread * pool_threads(shared_pool());
        ring_oldest = 0;
        ring_in_flight = 0;
    }
    images[current].sequence = sequence;
}

void image_data_announce_next(const row_source* next) {
    start_image(&images[current ^ 1], next);
    next_announced = 1;
}

// Takes the next slot of the ring for the next piece; 0 when the slots are all in flight, or the
// data of both images all handed out.
static int hand_out_piece() {
    int which = current;
    if (images[which].last_handed_out == 1) {
        which ^= 1;
        if (next_announced == 0 || images[which].last_handed_out == 1) {
            return 0;
        }
    }
    if (ring_in_flight == ring_count) {
        return 0;
    }
    image_data_record* image = &images[which];
    int index = (ring_oldest + ring_in_flight) % ring_count;
    piece_slot* slot = &slots[index];
    uint64_t from = image->handed_out;
    uint64_t left = image->total - from;
    uint64_t to = left <= image->piece_size ? image->total : from + image->piece_size;
    uint64_t dictionary = window_size < dictionary_pieces * image->piece_size
                              ? window_size
                              : dictionary_pieces * image->piece_size;
    uint64_t dictionary_from = from > dictionary ? from - dictionary : 0;
    auto data_length = static_cast<size_t>(to - from);
    auto input = static_cast<size_t>(to - dictionary_from);
    size_t output = pool_output_bound(data_length);
    size_t scratch = build_scratch_length(image->source);
    if (fit_slot(slot, input, output, scratch) == 0) {
        // No memory for another piece in flight: the ones in flight are written first.
        if (ring_in_flight > 0) {
            return 0;
        }
        fit_single_slot(input, output, scratch);
        index = 0;
        slot = &slots[0];
    }
    pool_task& task = slot->task;
    task.kind = task_piece;
    task.strategy = image->strategy;
    task.source = &image->source;
    task.dictionary_from = dictionary_from;
    task.data_from = from;
    task.data_to = to;
    task.last = to == image->total ? 1 : 0;
    slot->image = which;
    image->handed_out = to;
    image->last_handed_out = task.last;
    ++ring_in_flight;
    pool_submit(pool, &task);
    return 1;
}

// One chunk per piece; the first carries the zlib header, the last the Adler-32 of the whole
// data, combined from the pieces'.
static void write_piece(png_structp png, image_data_record* image, const pool_task* p) {
    static constexpr png_byte idat[5] = "IDAT";
    static constexpr png_byte fdat[5] = "fdAT";
    size_t number = image->sequence == nullptr ? 0 : 4;
    size_t header = image->header_written == 1 ? 0 : sizeof zlib_header;
    size_t trailer = p->last == 1 ? 4 : 0;
    png_write_chunk_start(png, number > 0 ? fdat : idat,
                          number + header + p->output_length + trailer);
    if (number > 0) {
        uint8_t sequence[4];
        png_save_uint_32(sequence, (*image->sequence)++);
        png_write_chunk_data(png, sequence, sizeof sequence);
    }
    if (header > 0) {
        png_write_chunk_data(png, zlib_header, header);
        image->header_written = 1;
    }
    png_write_chunk_data(png, p->output, p->output_length);
    image->adler = static_cast<uint32_t>(
        adler32_combine(image->adler, p->adler, static_cast<z_off_t>(p->data_to - p->data_from)));
    if (trailer > 0) {
        uint8_t adler[4];
        png_save_uint_32(adler, image->adler);
        png_write_chunk_data(png, adler, sizeof adler);
    }
    png_write_chunk_end(png);
}

int image_data_write_next(png_structp png, uint64_t* written) {
    while (hand_out_piece() == 1) {
    }
    piece_slot* slot = &slots[ring_oldest];
    pool_wait(pool, &slot->task);
    ring_oldest = (ring_oldest + 1) % ring_count;
    --ring_in_flight;
    slot->task.state = task_free;
    if (slot->task.failed == 1) {
        png_error(png, "image data compression failed");
    }
    write_piece(png, &images[current], &slot->task);
    *written = slot->task.data_to;
    return slot->task.last == 1 ? 0 : 1;
}

void image_data_settle() {
    for (int k = 0; k < ring_in_flight; ++k) {
        pool_wait(pool, &slots[(ring_oldest + k) % ring_count].task);
    }
}

void image_data_cancel() {
    for (int k = 0; k < ring_in_flight; ++k) {
        pool_task* task = &slots[(ring_oldest + k) % ring_count].task;
        pool_withdraw(pool, task);
        task->state = task_free;
    }
    ring_in_flight = 0;
    next_announced = 0;
}
