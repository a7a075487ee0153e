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
};

// The image being written; the main thread's alone. Pieces take the slots as a ring in the order
// of the data and are retired (written) in the same order.
struct image_data_record {
    row_source source;
    uint64_t total;
    uint64_t handed_out; // the data before this offset is in pieces
    uint64_t written;
    size_t piece_size;
    int strategy;
    int last_handed_out;
    int header_written;
    uint32_t* sequence; // null for IDAT chunks
    uint32_t adler;
    int slot_count;
    int oldest;
    int in_flight;
};

static piece_slot slots[most_slots];
static image_data_record image_data;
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

// The first slot is the one a single thread needs, and running out of memory for it is fatal.
// Memory for the others only buys parallelism: without it the image goes on with fewer pieces in
// flight, so plain realloc is deliberate here.
static int grow_buffer(uint8_t** buffer, size_t* capacity, size_t needed, int index) {
    if (*capacity >= needed) {
        return 1;
    }
    if (index == 0) {
        *buffer = static_cast<uint8_t*>(must_realloc(*buffer, needed));
    } else {
        auto* grown = static_cast<uint8_t*>(realloc(*buffer, needed));
        if (grown == nullptr) {
            return 0;
        }
        *buffer = grown;
    }
    *capacity = needed;
    return 1;
}

static int fit_slot(piece_slot* slot, int index, size_t input, size_t output, size_t scratch) {
    return grow_buffer(&slot->task.input, &slot->input_capacity, input, index) == 1 &&
                   grow_buffer(&slot->task.output, &slot->task.output_capacity, output, index) ==
                       1 &&
                   grow_buffer(&slot->task.scratch, &slot->scratch_capacity, scratch, index) == 1
               ? 1
               : 0;
}

void image_data_begin(const row_source* source, uint32_t* sequence) {
    image_data.source = *source;
    image_data.total = image_data_length(*source);
    image_data.piece_size = test_piece_size != 0             ? test_piece_size
                            : image_data.total <= fine_up_to ? fine_piece_size
                                                             : coarse_piece_size;
    image_data.handed_out = 0;
    image_data.written = 0;
    image_data.strategy = source->filters == PNG_FILTER_NONE ? Z_DEFAULT_STRATEGY : Z_FILTERED;
    image_data.last_handed_out = 0;
    image_data.header_written = 0;
    image_data.sequence = sequence;
    image_data.adler = 1;
    int threads = pool_threads(shared_pool());
    image_data.slot_count = pieces_per_thread * threads;
    image_data.oldest = 0;
    image_data.in_flight = 0;
}

// Takes the next slot of the ring for the next piece; 0 when the slots are all in flight, or the
// data all handed out.
static int hand_out_piece() {
    if (image_data.last_handed_out == 1 || image_data.in_flight == image_data.slot_count) {
        return 0;
    }
    int index = (image_data.oldest + image_data.in_flight) % image_data.slot_count;
    piece_slot* slot = &slots[index];
    uint64_t from = image_data.handed_out;
    uint64_t left = image_data.total - from;
    uint64_t to = left <= image_data.piece_size ? image_data.total : from + image_data.piece_size;
    uint64_t dictionary_from = from > window_size ? from - window_size : 0;
    auto data_length = static_cast<size_t>(to - from);
    if (fit_slot(slot, index, static_cast<size_t>(to - dictionary_from),
                 pool_output_bound(data_length), build_scratch_length(image_data.source)) == 0) {
        // No memory for another piece in flight: wait for the ones in flight, or go on with the
        // one slot that a single thread needs.
        if (image_data.in_flight == 0) {
            image_data.slot_count = 1;
            image_data.oldest = 0;
            return hand_out_piece();
        }
        return 0;
    }
    pool_task& task = slot->task;
    task.kind = task_piece;
    task.strategy = image_data.strategy;
    task.source = &image_data.source;
    task.dictionary_from = dictionary_from;
    task.data_from = from;
    task.data_to = to;
    task.last = to == image_data.total ? 1 : 0;
    image_data.handed_out = to;
    image_data.last_handed_out = task.last;
    ++image_data.in_flight;
    pool_submit(pool, &task);
    return 1;
}

// One chunk per piece; the first carries the zlib header, the last the Adler-32 of the whole
// data, combined from the pieces'.
static void write_piece(png_structp png, const pool_task* p) {
    static constexpr png_byte idat[5] = "IDAT";
    static constexpr png_byte fdat[5] = "fdAT";
    size_t number = image_data.sequence == nullptr ? 0 : 4;
    size_t header = image_data.header_written == 1 ? 0 : sizeof zlib_header;
    size_t trailer = p->last == 1 ? 4 : 0;
    png_write_chunk_start(png, number > 0 ? fdat : idat,
                          number + header + p->output_length + trailer);
    if (number > 0) {
        uint8_t sequence[4];
        png_save_uint_32(sequence, (*image_data.sequence)++);
        png_write_chunk_data(png, sequence, sizeof sequence);
    }
    if (header > 0) {
        png_write_chunk_data(png, zlib_header, header);
        image_data.header_written = 1;
    }
    png_write_chunk_data(png, p->output, p->output_length);
    image_data.adler = static_cast<uint32_t>(adler32_combine(
        image_data.adler, p->adler, static_cast<z_off_t>(p->data_to - p->data_from)));
    if (trailer > 0) {
        uint8_t adler[4];
        png_save_uint_32(adler, image_data.adler);
        png_write_chunk_data(png, adler, sizeof adler);
    }
    png_write_chunk_end(png);
}

int image_data_write_next(png_structp png, uint64_t* written) {
    while (hand_out_piece() == 1) {
    }
    piece_slot* slot = &slots[image_data.oldest];
    pool_wait(pool, &slot->task);
    image_data.oldest = (image_data.oldest + 1) % image_data.slot_count;
    --image_data.in_flight;
    slot->task.state = task_free;
    if (slot->task.failed == 1) {
        png_error(png, "image data compression failed");
    }
    write_piece(png, &slot->task);
    image_data.written = slot->task.data_to;
    *written = image_data.written;
    return slot->task.last == 1 ? 0 : 1;
}

void image_data_cancel() {
    for (int k = 0; k < image_data.in_flight; ++k) {
        pool_task* task = &slots[(image_data.oldest + k) % image_data.slot_count].task;
        if (task->state != task_free) {
            pool_withdraw(pool, task);
        }
        task->state = task_free;
    }
    image_data.in_flight = 0;
}
