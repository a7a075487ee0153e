#include "png/pool.h"

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <libdeflate.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <zlib.h>

namespace lumivert {

// libpng's defaults for the image data; a piece is raw deflate, joined into one zlib stream by
// the image data unit.
static constexpr int piece_level = 6;
static constexpr int window_bits = 15;
static constexpr int memory_level = 8;
// Deflate and the filters need a few KiB of stack; the default 8 MiB a thread reserves would
// turn an address-space limit that one thread fits into a failure with many.
static constexpr size_t worker_stack_size = 512 * 1024;

struct pool_worker {
    thread_pool* pool;
    pool_caller streams; // set up once by the creating thread, reset for every task
    pthread_t thread;
};

enum : int { workers_unstarted, workers_started, workers_retired };

struct thread_pool {
    // Starting and retiring the workers, apart from `lock`, which the workers take.
    std::mutex lifecycle;
    int worker_state;
    int planned_threads;
    std::mutex lock;
    std::condition_variable work_ready;
    std::condition_variable task_done;
    // A ring of the tasks submitted and not yet started, in order; grown when full.
    pool_task** queue;
    int queue_capacity;
    int queue_head;
    int queue_length;
    int stop;
    int worker_count; // started workers, not counting a caller
    pool_worker* workers;
    // The workers' libdeflate compressors, shared: a worker takes one of its task's level when
    // the task starts and gives it back when it ends, so that a level has only as many as its
    // tasks ever ran at once on workers. Level 12's take several MiB each. For each level, the
    // compressors not in use (up to planned_threads of them), how many exist, and how many of
    // its tasks are queued or running (level 0 counts the other tasks); under `lock`.
    libdeflate_compressor** spare_compressors;
    int spare_count[libdeflate_levels];
    int made_count[libdeflate_levels];
    int pending_count[libdeflate_levels];
    // The live pools, for the fork handlers.
    thread_pool* next_live;
    thread_pool* previous_live;
};

// Process-wide by nature: fork copies every pool of the process but none of their workers, so
// the handlers that mend the child's pools must find them all. The list's lock is taken before
// any pool's.
static std::mutex live_pools_lock;
static thread_pool* live_pools;
static pthread_once_t fork_handlers_once = PTHREAD_ONCE_INIT;

// Before the fork, every pool is held still: no worker takes or finishes a task under its lock,
// and none is started or retired, so that the child gets each pool in one piece.
static void before_fork() {
    live_pools_lock.lock();
    for (thread_pool* pool = live_pools; pool != nullptr; pool = pool->next_live) {
        pool->lifecycle.lock();
        pool->lock.lock();
    }
}

static void after_fork_in_parent() {
    for (thread_pool* pool = live_pools; pool != nullptr; pool = pool->next_live) {
        pool->lock.unlock();
        pool->lifecycle.unlock();
    }
    live_pools_lock.unlock();
}

// The child has the calling thread alone. Its pools forget the workers, whose threads do not
// exist there (signalling a condition they were waiting on would wait for them forever), and
// start new ones with the next image that needs them. Tasks queued by the parent's other
// threads belong to conversions that the child does not run.
static void after_fork_in_child() {
    for (thread_pool* pool = live_pools; pool != nullptr; pool = pool->next_live) {
        for (int k = 0; k < pool->worker_count; ++k) {
            pool_caller_end(pool->workers[k].streams);
        }
        pool->worker_count = 0;
        pool->stop = 0;
        pool->queue_length = 0;
        pool->queue_head = 0;
        // The compressors the parent's workers held are lost with them; the spare ones serve on.
        for (int level = 0; level < libdeflate_levels; ++level) {
            pool->made_count[level] = pool->spare_count[level];
            pool->pending_count[level] = 0;
        }
        if (pool->worker_state == workers_started) {
            pool->worker_state = workers_unstarted;
        }
        // The conditions' waiters were the parent's workers: they start anew, empty.
        new (&pool->work_ready) std::condition_variable();
        new (&pool->task_done) std::condition_variable();
        pool->lock.unlock();
        pool->lifecycle.unlock();
    }
    live_pools_lock.unlock();
}

static void install_fork_handlers() {
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

static void add_live_pool(thread_pool* pool) {
    pthread_once(&fork_handlers_once, install_fork_handlers);
    std::lock_guard<std::mutex> hold(live_pools_lock);
    pool->next_live = live_pools;
    pool->previous_live = nullptr;
    if (live_pools != nullptr) {
        live_pools->previous_live = pool;
    }
    live_pools = pool;
}

static void remove_live_pool(thread_pool* pool) {
    std::lock_guard<std::mutex> hold(live_pools_lock);
    if (pool->previous_live != nullptr) {
        pool->previous_live->next_live = pool->next_live;
    } else {
        live_pools = pool->next_live;
    }
    if (pool->next_live != nullptr) {
        pool->next_live->previous_live = pool->previous_live;
    }
}

// 0 when memory ran out; the queue is then as it was.
static int grow_queue(thread_pool* pool) {
    int capacity = pool->queue_capacity == 0 ? 64 : 2 * pool->queue_capacity;
    auto* grown = static_cast<pool_task**>(malloc(sizeof(pool_task*) * size_t(capacity)));
    if (grown == nullptr) {
        return 0;
    }
    for (int i = 0; i < pool->queue_length; ++i) {
        grown[i] = pool->queue[(pool->queue_head + i) % pool->queue_capacity];
    }
    free(pool->queue);
    pool->queue = grown;
    pool->queue_capacity = capacity;
    pool->queue_head = 0;
    return 1;
}

// The level of a libdeflate task that can run, 0 for any other task.
static int libdeflate_level_of(const pool_task* task) {
    return task->kind == task_libdeflate && task->level >= 1 && task->level < libdeflate_levels
               ? task->level
               : 0;
}

static libdeflate_compressor** spares_of(thread_pool* pool, int level) {
    return pool->spare_compressors + size_t(level) * size_t(pool->planned_threads);
}

// Under the lock. Null when none is spare: the worker then makes its own.
static libdeflate_compressor* take_compressor(thread_pool* pool, int level) {
    if (pool->spare_count[level] == 0) {
        return nullptr;
    }
    return spares_of(pool, level)[--pool->spare_count[level]];
}

// Under the lock; `made` is 1 for a compressor new to the pool. Each worker holds one at most,
// so the spares never outnumber the planned threads.
static void give_back_compressor(thread_pool* pool, int level, libdeflate_compressor* compressor,
                                 int made) {
    if (compressor == nullptr) {
        return;
    }
    pool->made_count[level] += made;
    spares_of(pool, level)[pool->spare_count[level]++] = compressor;
}

// Under the lock.
static void finish_task(thread_pool* pool, pool_task* task) {
    task->state = task_done;
    --pool->pending_count[libdeflate_level_of(task)];
}

static pool_task* pop_task(thread_pool* pool) {
    pool_task* task = pool->queue[pool->queue_head];
    pool->queue_head = (pool->queue_head + 1) % pool->queue_capacity;
    --pool->queue_length;
    task->state = task_running;
    return task;
}

// The zlib header of a stream of this level and strategy with a 32 KiB window, as zlib writes
// it, so that a task's stream is byte for byte what zlib's own would be.
static void put_zlib_header(int level, int strategy, uint8_t* out) {
    int level_bits = strategy >= Z_HUFFMAN_ONLY || level < 2 ? 0
                     : level < 6                             ? 1
                     : level == 6                            ? 2
                                                             : 3;
    unsigned header = (0x78u << 8) | (unsigned(level_bits) << 6);
    header += 31 - header % 31;
    out[0] = static_cast<uint8_t>(header >> 8);
    out[1] = static_cast<uint8_t>(header & 0xFF);
}

// libdeflate takes no dictionary and always ends its stream, so a piece of image data it makes
// is a raw deflate stream of its own. To be followed by the next piece it must go on instead:
// the final-block bit of its last block is cleared and an empty stored block brings it to a byte
// boundary, as a sync flush would. zlib's inflate finds that block, stopping at every block's
// end; it is a small fraction of the strongest levels' time. The length continued, 0 when the
// stream does not inflate to its end.
static constexpr size_t continue_bytes = 5;

static size_t continue_deflate(uint8_t* stream, size_t length) {
    z_stream z{};
    if (length > UINT_MAX || inflateInit2(&z, -window_bits) != Z_OK) {
        return 0;
    }
    uint8_t discard[16384];
    z.next_in = stream;
    z.avail_in = static_cast<uInt>(length);
    uint64_t last_header = 0; // the bit that begins the block being inflated
    int unused = 0;           // the bits after the last block's end, in its last byte
    int result = Z_OK;
    while (result == Z_OK) {
        z.next_out = discard;
        z.avail_out = sizeof discard;
        result = inflate(&z, Z_BLOCK);
        // At a block's end (the last one's, when 64 is set: the stream's end no longer says
        // where in its byte the stream ended).
        if (result == Z_OK && (z.data_type & 128) != 0) {
            unused = z.data_type & 7;
            if ((z.data_type & 64) == 0) {
                last_header = uint64_t(z.next_in - stream) * 8 - unsigned(unused);
            }
        }
    }
    auto used = static_cast<size_t>(z.next_in - stream);
    inflateEnd(&z);
    if (result != Z_STREAM_END || used != length) {
        return 0;
    }
    stream[last_header / 8] &= static_cast<uint8_t>(~(1u << (last_header % 8)));
    stream[used - 1] &= static_cast<uint8_t>((1u << (8 - unused)) - 1);
    // The stored block's three header bits are zeros: where they do not fit in the last byte,
    // they begin a byte of their own.
    if (unused < 3) {
        stream[used++] = 0;
    }
    static constexpr uint8_t empty_lengths[4] = {0x00, 0x00, 0xFF, 0xFF};
    memcpy(stream + used, empty_lengths, sizeof empty_lengths);
    return used + sizeof empty_lengths;
}

// A piece of image data built and deflated with libdeflate, without a dictionary.
static void run_libdeflate_piece(libdeflate_compressor* compressor, pool_task* task) {
    build_image_data(*task->source, task->data_from, task->data_to, task->input, task->scratch);
    auto length = static_cast<size_t>(task->data_to - task->data_from);
    task->adler = libdeflate_adler32(1, task->input, length);
    if (task->output_capacity < continue_bytes) {
        return;
    }
    size_t made = libdeflate_deflate_compress(compressor, task->input, length, task->output,
                                              task->output_capacity - continue_bytes);
    if (made > 0 && task->last == 0) {
        made = continue_deflate(task->output, made);
    }
    task->output_length = made;
    task->failed = made == 0 ? 1 : 0;
}

// With the running thread's compressor of the task's level, made here when there is none yet.
static void run_libdeflate(libdeflate_compressor*& compressor, pool_task* task) {
    task->failed = 1;
    task->output_length = 0;
    if (compressor == nullptr) {
        compressor = libdeflate_alloc_compressor(task->level);
        if (compressor == nullptr) {
            return;
        }
    }
    if (task->source != nullptr) {
        run_libdeflate_piece(compressor, task);
        return;
    }
    task->output_length = libdeflate_zlib_compress(compressor, task->input, task->input_length,
                                                   task->output, task->output_capacity);
    task->failed = task->output_length == 0 ? 1 : 0;
}

static void run_task(pool_caller* worker, pool_task* task) {
    if (task->kind == task_libdeflate) {
        if (libdeflate_level_of(task) == 0) {
            task->failed = 1;
            task->output_length = 0;
            return;
        }
        run_libdeflate(worker->compressors[task->level], task);
        return;
    }
    z_stream* z = &worker->stream;
    deflateReset(z);
    int level = task->kind == task_bytes ? task->level : piece_level;
    if (level != worker->level || task->strategy != worker->strategy) {
        deflateParams(z, level, task->strategy);
        worker->level = level;
        worker->strategy = task->strategy;
    }
    const uint8_t* data = task->input;
    size_t length = task->input_length;
    size_t header = 0;
    size_t trailer = 0;
    int flush = Z_FINISH;
    if (task->kind == task_piece) {
        build_image_data(*task->source, task->dictionary_from, task->data_to, task->input,
                         task->scratch);
        auto dictionary = static_cast<size_t>(task->data_from - task->dictionary_from);
        if (dictionary > 0) {
            deflateSetDictionary(z, task->input, static_cast<uInt>(dictionary));
        }
        data = task->input + dictionary;
        length = static_cast<size_t>(task->data_to - task->data_from);
        flush = task->last == 1 ? Z_FINISH : Z_SYNC_FLUSH;
    } else {
        header = 2;
        trailer = 4;
    }
    task->failed = 1;
    task->output_length = 0;
    if (length > UINT_MAX || task->output_capacity < header + trailer) {
        return;
    }
    z->next_in = const_cast<Bytef*>(data);
    z->avail_in = static_cast<uInt>(length);
    z->next_out = task->output + header;
    size_t room = task->output_capacity - header - trailer;
    z->avail_out = static_cast<uInt>(room < UINT_MAX ? room : UINT_MAX);
    int result = deflate(z, flush);
    int complete =
        flush == Z_FINISH ? result == Z_STREAM_END : z->avail_in == 0 && z->avail_out > 0;
    // libdeflate's checksum is the same value, several times faster than zlib's.
    task->adler = libdeflate_adler32(1, data, length);
    task->output_length = header + static_cast<size_t>(z->next_out - (task->output + header));
    if (complete == 0) {
        return;
    }
    if (task->kind == task_bytes) {
        put_zlib_header(level, task->strategy, task->output);
        uint8_t* end = task->output + task->output_length;
        end[0] = static_cast<uint8_t>(task->adler >> 24);
        end[1] = static_cast<uint8_t>(task->adler >> 16);
        end[2] = static_cast<uint8_t>(task->adler >> 8);
        end[3] = static_cast<uint8_t>(task->adler);
        task->output_length += trailer;
    }
    task->failed = 0;
}

static void* worker_loop(void* argument) {
    auto* worker = static_cast<pool_worker*>(argument);
    thread_pool* pool = worker->pool;
    std::unique_lock<std::mutex> hold(pool->lock);
    for (;;) {
        while (pool->queue_length == 0 && pool->stop == 0) {
            pool->work_ready.wait(hold);
        }
        // What is still queued is run by the callers waiting for it.
        if (pool->stop == 1) {
            return nullptr;
        }
        pool_task* task = pop_task(pool);
        int level = libdeflate_level_of(task);
        libdeflate_compressor* compressor = level > 0 ? take_compressor(pool, level) : nullptr;
        int had_compressor = compressor != nullptr ? 1 : 0;
        hold.unlock();
        if (level > 0) {
            run_libdeflate(compressor, task);
        } else {
            run_task(&worker->streams, task);
        }
        hold.lock();
        if (level > 0) {
            give_back_compressor(pool, level, compressor, 1 - had_compressor);
        }
        finish_task(pool, task);
        pool->task_done.notify_all();
    }
}

int pool_caller_init(pool_caller& caller) {
    caller = pool_caller{};
    caller.level = piece_level;
    caller.strategy = Z_DEFAULT_STRATEGY;
    return deflateInit2(&caller.stream, piece_level, Z_DEFLATED, -window_bits, memory_level,
                        Z_DEFAULT_STRATEGY) == Z_OK
               ? 1
               : 0;
}

void pool_caller_end(pool_caller& caller) {
    deflateEnd(&caller.stream);
    for (libdeflate_compressor*& compressor : caller.compressors) {
        if (compressor != nullptr) {
            libdeflate_free_compressor(compressor);
        }
        compressor = nullptr;
    }
}

thread_pool* pool_create(int threads) {
    threads = threads < 1 ? 1 : threads;
    void* memory = malloc(sizeof(thread_pool));
    if (memory == nullptr) {
        return nullptr;
    }
    auto* pool = new (memory) thread_pool();
    pool->planned_threads = threads;
    pool->workers = static_cast<pool_worker*>(malloc(sizeof(pool_worker) * size_t(threads)));
    pool->spare_compressors = static_cast<libdeflate_compressor**>(
        calloc(size_t(libdeflate_levels) * size_t(threads), sizeof(libdeflate_compressor*)));
    if (pool->workers == nullptr || pool->spare_compressors == nullptr || grow_queue(pool) == 0) {
        free(pool->workers);
        free(pool->spare_compressors);
        pool->~thread_pool();
        free(memory);
        return nullptr;
    }
    add_live_pool(pool);
    return pool;
}

void pool_start(thread_pool* pool) {
    std::lock_guard<std::mutex> hold(pool->lifecycle);
    if (pool->worker_state != workers_unstarted) {
        return;
    }
    pool->worker_state = workers_started;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, worker_stack_size);
    // Each worker takes the next free place; one that cannot start leaves it to the next.
    for (int k = 1; k < pool->planned_threads; ++k) {
        pool_worker* worker = &pool->workers[pool->worker_count];
        worker->pool = pool;
        if (pool_caller_init(worker->streams) == 0) {
            pool_caller_end(worker->streams);
            continue;
        }
        if (pthread_create(&worker->thread, &attributes, worker_loop, worker) != 0) {
            pool_caller_end(worker->streams);
            continue;
        }
        std::lock_guard<std::mutex> count(pool->lock);
        ++pool->worker_count;
    }
    pthread_attr_destroy(&attributes);
}

void pool_retire(thread_pool* pool) {
    std::lock_guard<std::mutex> hold(pool->lifecycle);
    if (pool->worker_state == workers_started) {
        {
            std::lock_guard<std::mutex> stopping(pool->lock);
            pool->stop = 1;
        }
        pool->work_ready.notify_all();
        for (int k = 0; k < pool->worker_count; ++k) {
            pthread_join(pool->workers[k].thread, nullptr);
            pool_caller_end(pool->workers[k].streams);
        }
        std::lock_guard<std::mutex> stopped(pool->lock);
        pool->worker_count = 0;
        pool->stop = 0;
        // No worker is left to hold one.
        for (int level = 0; level < libdeflate_levels; ++level) {
            for (int i = 0; i < pool->spare_count[level]; ++i) {
                libdeflate_free_compressor(spares_of(pool, level)[i]);
            }
            pool->spare_count[level] = 0;
            pool->made_count[level] = 0;
        }
    }
    pool->worker_state = workers_retired;
}

void pool_destroy(thread_pool* pool) {
    remove_live_pool(pool);
    pool_retire(pool);
    free(pool->workers);
    free(pool->spare_compressors);
    free(pool->queue);
    pool->~thread_pool();
    free(pool);
}

int pool_threads(thread_pool* pool) {
    std::lock_guard<std::mutex> hold(pool->lifecycle);
    return pool->worker_state == workers_unstarted ? pool->planned_threads : 1 + pool->worker_count;
}

size_t pool_output_bound(size_t length) {
    // A sync flush and the zlib header and trailer add a few bytes to what compressBound allows.
    return compressBound(static_cast<uLong>(length)) + 32;
}

size_t pool_libdeflate_bound(size_t length) {
    return libdeflate_zlib_compress_bound(nullptr, length);
}

void pool_run_here(pool_task* task, pool_caller& caller) {
    task->state = task_running;
    run_task(&caller, task);
    task->state = task_done;
}

void pool_submit(thread_pool* pool, pool_task* task, pool_caller& caller) {
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        if (pool->queue_length == pool->queue_capacity && grow_queue(pool) == 0) {
            // Nobody else can see the task yet: running it here needs no lock.
            pool_run_here(task, caller);
            return;
        }
        pool->queue[(pool->queue_head + pool->queue_length) % pool->queue_capacity] = task;
        ++pool->queue_length;
        task->state = task_queued;
        ++pool->pending_count[libdeflate_level_of(task)];
    }
    pool->work_ready.notify_one();
}

int pool_done(thread_pool* pool, pool_task* task) {
    std::lock_guard<std::mutex> hold(pool->lock);
    return task->state == task_done ? 1 : 0;
}

void pool_wait(thread_pool* pool, pool_task* task, pool_caller& caller) {
    std::unique_lock<std::mutex> hold(pool->lock);
    while (task->state != task_done) {
        if (pool->queue_length > 0) {
            pool_task* next = pop_task(pool);
            hold.unlock();
            run_task(&caller, next);
            hold.lock();
            finish_task(pool, next);
            pool->task_done.notify_all();
            continue;
        }
        pool->task_done.wait(hold);
    }
}

void pool_withdraw(thread_pool* pool, pool_task* task) {
    std::unique_lock<std::mutex> hold(pool->lock);
    if (task->state == task_queued) {
        int kept = 0;
        for (int i = 0; i < pool->queue_length; ++i) {
            pool_task* t = pool->queue[(pool->queue_head + i) % pool->queue_capacity];
            if (t != task) {
                pool->queue[(pool->queue_head + kept++) % pool->queue_capacity] = t;
            }
        }
        pool->queue_length = kept;
        task->state = task_withdrawn;
        --pool->pending_count[libdeflate_level_of(task)];
        return;
    }
    while (task->state == task_running) {
        pool->task_done.wait(hold);
    }
}

// Workers allocate nothing of their own: glibc gives every thread that allocates an arena of its
// own, each reserving 64 MiB of address space, so that an address-space limit that one thread
// fits would fail with many. The compressors of a batch's levels are made here, on the calling
// thread, before any of its tasks can reach a worker: as many of each level as its tasks queued
// or running (this batch's counted) could run at once on the workers, which is all the workers
// can ever take. One that could not be made is left to the worker, which then tries itself.
static void provide_compressors(thread_pool* pool, const pool_task* tasks, int count) {
    int wanted[libdeflate_levels] = {};
    for (int i = 0; i < count; ++i) {
        ++wanted[libdeflate_level_of(&tasks[i])];
    }
    std::lock_guard<std::mutex> hold(pool->lock);
    // Retiring workers are having their streams ended.
    if (pool->stop == 1) {
        return;
    }
    for (int level = 1; level < libdeflate_levels; ++level) {
        int needed = pool->pending_count[level] + wanted[level];
        needed = wanted[level] == 0 ? 0 : needed < pool->worker_count ? needed : pool->worker_count;
        while (pool->made_count[level] < needed) {
            libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
            if (compressor == nullptr) {
                break;
            }
            give_back_compressor(pool, level, compressor, 1);
        }
    }
}

void pool_submit_batch(thread_pool* pool, pool_task* tasks, int count, pool_caller& caller) {
    pool_start(pool);
    provide_compressors(pool, tasks, count);
    for (int i = 0; i < count; ++i) {
        pool_submit(pool, &tasks[i], caller);
    }
}

int available_cpus() {
    cpu_set_t cpus;
    int available = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    return available < 1 ? 1 : available;
}

int threads_from_setting(const char* setting, FILE* errors) {
    int threads = available_cpus();
    if (setting != nullptr) {
        char* end = nullptr;
        long value = setting[0] >= '0' && setting[0] <= '9' ? strtol(setting, &end, 10) : 0;
        if (end != nullptr && *end == '\0' && value >= 1) {
            threads = value < threads ? static_cast<int>(value) : threads;
        } else if (errors != nullptr) {
            fprintf(errors,
                    "LUMIVERT_THREADS=%s is not a whole number from 1 up; using %d threads\n",
                    setting, threads);
        }
    }
    return threads;
}

} // namespace lumivert
