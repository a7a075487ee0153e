#include "png/pieces.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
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
// Enough pieces in flight to keep every worker busy while the main thread writes the oldest,
// few enough that memory does not grow with the image.
static constexpr int pieces_per_worker = 2;
static constexpr int most_threads = 256;
static constexpr int most_slots = pieces_per_worker * most_threads;

// libpng's defaults for the image data.
static constexpr int deflate_level = 6;
static constexpr int deflate_window_bits = 15;
static constexpr int deflate_memory_level = 8;
// The zlib header for those settings: deflate with a 32 KiB window, level 6, no dictionary.
static constexpr uint8_t zlib_header[2] = {0x78, 0x9C};

enum : int { piece_free, piece_queued, piece_running, piece_done };

struct piece {
    uint8_t* input; // the dictionary, then the piece's data
    size_t input_capacity;
    size_t dictionary_length;
    size_t data_length;
    uint8_t* output;
    size_t output_capacity;
    size_t output_length;
    uint32_t adler; // of the data alone
    int strategy;
    int last;
    int out_of_memory;
    int state; // under the pool's lock once the piece is queued
};

// The workers wait on it for pieces; it is created once and never destroyed, since detached
// workers still wait on it when the process ends.
struct pool_record {
    std::mutex lock;
    std::condition_variable work_ready;
    std::condition_variable piece_done;
    piece* queue[most_slots];
    int queue_head;
    int queue_length;
    int running;
};

static pool_record* pool;
static int worker_count;
static int thread_count = 1;
static size_t test_piece_size; // 0: by the image's size
static size_t piece_size;

// The image being written; the main thread's alone. Pieces are taken from `slots` as a ring in
// the order of the data and retired (written) in the same order.
struct image_data_record {
    piece slots[most_slots];
    int slot_count;
    int oldest;
    int in_flight; // pieces taken and not yet retired, the one being filled included
    int filling;   // the slot being filled, or -1
    int parallel;
    int strategy;
    int header_written;
    uint32_t* sequence; // null for IDAT chunks
    uint32_t adler;
    uint8_t history[window_size]; // the last bytes of the data so far
    size_t history_length;
};

static image_data_record image_data;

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

// Runs on a worker or on the main thread; allocates with malloc and says when that failed, so
// that only the main thread reports it.
static void compress_piece(piece* p) {
    z_stream stream;
    memset(&stream, 0, sizeof stream);
    if (deflateInit2(&stream, deflate_level, Z_DEFLATED, -deflate_window_bits, deflate_memory_level,
                     p->strategy) != Z_OK) {
        p->out_of_memory = 1;
        return;
    }
    if (p->dictionary_length > 0) {
        deflateSetDictionary(&stream, p->input, static_cast<uInt>(p->dictionary_length));
    }
    const uint8_t* data = p->input + p->dictionary_length;
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(p->data_length);
    // A sync flush may add a few bytes beyond what deflateBound promises for Z_FINISH.
    size_t needed = deflateBound(&stream, static_cast<uLong>(p->data_length)) + 16;
    int flush = p->last == 1 ? Z_FINISH : Z_SYNC_FLUSH;
    p->output_length = 0;
    for (;;) {
        if (p->output_capacity < needed) {
            auto* grown = static_cast<uint8_t*>(realloc(p->output, needed));
            if (grown == nullptr) {
                p->out_of_memory = 1;
                break;
            }
            p->output = grown;
            p->output_capacity = needed;
        }
        stream.next_out = p->output + p->output_length;
        stream.avail_out = static_cast<uInt>(p->output_capacity - p->output_length);
        int result = deflate(&stream, flush);
        p->output_length = p->output_capacity - stream.avail_out;
        int complete = p->last == 1 ? result == Z_STREAM_END : stream.avail_out > 0;
        if (complete) {
            break;
        }
        needed = 2 * p->output_capacity;
    }
    deflateEnd(&stream);
    p->adler = static_cast<uint32_t>(adler32(1, data, static_cast<uInt>(p->data_length)));
}

static void* worker_loop(void*) {
    std::unique_lock<std::mutex> hold(pool->lock);
    for (;;) {
        while (pool->queue_length == 0) {
            pool->work_ready.wait(hold);
        }
        piece* p = pool->queue[pool->queue_head];
        pool->queue_head = (pool->queue_head + 1) % most_slots;
        --pool->queue_length;
        ++pool->running;
        p->state = piece_running;
        hold.unlock();
        compress_piece(p);
        hold.lock();
        p->state = piece_done;
        --pool->running;
        pool->piece_done.notify_all();
    }
    return nullptr;
}

// Workers are started as the thread count first asks for them; one that cannot be started leaves
// the work to the others, or to the main thread.
static void grow_pool() {
    if (pool == nullptr) {
        pool = new pool_record();
    }
    while (worker_count < thread_count) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, worker_loop, nullptr) != 0) {
            break;
        }
        pthread_detach(thread);
        ++worker_count;
    }
}

static void enqueue(piece* p) {
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        pool->queue[(pool->queue_head + pool->queue_length) % most_slots] = p;
        ++pool->queue_length;
        p->state = piece_queued;
    }
    pool->work_ready.notify_one();
}

static void wait_until_done(piece* p) {
    std::unique_lock<std::mutex> hold(pool->lock);
    while (p->state != piece_done) {
        pool->piece_done.wait(hold);
    }
}

static void free_slots() {
    for (piece& p : image_data.slots) {
        free(p.input);
        free(p.output);
        p = piece{};
    }
}

void image_data_begin(int strategy, uint64_t total_length, uint32_t* sequence) {
    image_data.sequence = sequence;
    piece_size = test_piece_size != 0         ? test_piece_size
                 : total_length <= fine_up_to ? fine_piece_size
                                              : coarse_piece_size;
    image_data.slot_count = 1;
    image_data.oldest = 0;
    image_data.in_flight = 0;
    image_data.filling = -1;
    image_data.parallel = 0;
    image_data.strategy = strategy;
    image_data.header_written = 0;
    image_data.adler = 1;
    image_data.history_length = 0;
}

// One chunk per piece; the first carries the zlib header, the last the Adler-32 of the whole
// data, combined from the pieces'.
static void write_piece(png_structp png, const piece* p) {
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
    image_data.adler = static_cast<uint32_t>(
        adler32_combine(image_data.adler, p->adler, static_cast<z_off_t>(p->data_length)));
    if (trailer > 0) {
        uint8_t adler[4];
        png_save_uint_32(adler, image_data.adler);
        png_write_chunk_data(png, adler, sizeof adler);
    }
    png_write_chunk_end(png);
}

static void retire_oldest(png_structp png) {
    piece* p = &image_data.slots[image_data.oldest];
    if (image_data.parallel == 1) {
        wait_until_done(p);
    }
    if (p->out_of_memory == 1) {
        fatal_out_of_memory();
    }
    write_piece(png, p);
    p->state = piece_free;
    image_data.oldest = (image_data.oldest + 1) % image_data.slot_count;
    --image_data.in_flight;
}

static void start_piece(png_structp png) {
    if (image_data.in_flight == image_data.slot_count) {
        retire_oldest(png);
    }
    int index = (image_data.oldest + image_data.in_flight) % image_data.slot_count;
    piece* p = &image_data.slots[index];
    size_t dictionary = image_data.history_length;
    if (p->input_capacity < dictionary) {
        p->input = static_cast<uint8_t*>(must_realloc(p->input, dictionary));
        p->input_capacity = dictionary;
    }
    if (dictionary > 0) {
        memcpy(p->input, image_data.history, dictionary);
    }
    p->dictionary_length = dictionary;
    p->data_length = 0;
    p->strategy = image_data.strategy;
    p->last = 0;
    p->out_of_memory = 0;
    image_data.filling = index;
    ++image_data.in_flight;
}

static void remember_history(const piece* p) {
    const uint8_t* data = p->input + p->dictionary_length;
    size_t n = p->data_length;
    if (n >= window_size) {
        memcpy(image_data.history, data + n - window_size, window_size);
        image_data.history_length = window_size;
        return;
    }
    size_t kept =
        image_data.history_length + n > window_size ? window_size - n : image_data.history_length;
    memmove(image_data.history, image_data.history + image_data.history_length - kept, kept);
    memcpy(image_data.history + kept, data, n);
    image_data.history_length = kept + n;
}

// The first piece that is not the last shows that the image is worth sharing.
static void go_parallel_if_worth_it() {
    if (image_data.parallel == 1 || thread_count < 2) {
        return;
    }
    grow_pool();
    // In a process the pool has exactly the thread count; tests that change the count between
    // images bound the pieces in flight by it.
    int workers = worker_count < thread_count ? worker_count : thread_count;
    if (workers > 0) {
        image_data.parallel = 1;
        image_data.slot_count = pieces_per_worker * workers;
    }
}

static void dispatch(int last) {
    piece* p = &image_data.slots[image_data.filling];
    image_data.filling = -1;
    p->last = last;
    remember_history(p);
    if (last == 0) {
        go_parallel_if_worth_it();
    }
    if (image_data.parallel == 1) {
        enqueue(p);
    } else {
        compress_piece(p);
        p->state = piece_done;
    }
}

void image_data_append(png_structp png, const uint8_t* bytes, size_t n) {
    while (n > 0) {
        if (image_data.filling < 0) {
            start_piece(png);
        }
        piece* p = &image_data.slots[image_data.filling];
        size_t room = piece_size - p->data_length;
        // A full piece goes only when more data follows: the last piece is finished differently.
        if (room == 0) {
            dispatch(0);
            continue;
        }
        size_t take = n < room ? n : room;
        size_t needed = p->dictionary_length + p->data_length + take;
        if (p->input_capacity < needed) {
            size_t grown = 2 * p->input_capacity;
            size_t largest = p->dictionary_length + piece_size;
            grown = grown < needed ? needed : grown > largest ? largest : grown;
            p->input = static_cast<uint8_t*>(must_realloc(p->input, grown));
            p->input_capacity = grown;
        }
        memcpy(p->input + p->dictionary_length + p->data_length, bytes, take);
        p->data_length += take;
        bytes += take;
        n -= take;
    }
}

void image_data_end(png_structp png) {
    if (image_data.filling < 0) {
        start_piece(png);
    }
    dispatch(1);
    while (image_data.in_flight > 0) {
        retire_oldest(png);
    }
    free_slots();
}

void image_data_cancel() {
    if (image_data.parallel == 1) {
        std::unique_lock<std::mutex> hold(pool->lock);
        pool->queue_length = 0;
        while (pool->running > 0) {
            pool->piece_done.wait(hold);
        }
    }
    free_slots();
    image_data.in_flight = 0;
    image_data.filling = -1;
}
