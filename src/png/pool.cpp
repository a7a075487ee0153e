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
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

namespace lumivert {

// libpng's defaults for the image data; a piece is raw deflate, joined into one zlib stream by
// the image data unit.
static constexpr int piece_level = 6;
static constexpr int window_bits = 15;
static constexpr int memory_level = 8;
// Deflate and the filters need a few KiB of stack (a worker touches two pages of its stack, the
// top one holding the thread's own record, and three under ThreadSanitizer); the default 8 MiB
// a thread reserves would turn an address-space limit that one thread fits into a failure with
// many.
#if defined(__SANITIZE_THREAD__)
#define LUMIVERT_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMIVERT_THREAD_SANITIZER 1
#endif
#endif
#ifdef LUMIVERT_THREAD_SANITIZER
// ThreadSanitizer's runtime wants more than 128 KiB for a thread of its own, and says so on
// standard error at every thread made with less, in the middle of the programs' messages.
static constexpr size_t worker_stack_size = 256 * 1024;
#else
static constexpr size_t worker_stack_size = 128 * 1024;
#endif

struct pool_worker {
    thread_pool* pool;
    pool_caller streams; // set up once by the creating thread, reset for every task
    pthread_t thread;
    // Mapped here, with a guard page below it, and unmapped when the worker is joined: glibc
    // keeps the stacks it makes for threads that may come later, so retiring the workers for
    // memory would give back none of their address space.
    uint8_t* stack;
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
    // tasks ever ran at once on workers. Level 12's take several MiB each. A caller that cannot
    // make its own borrows one. For each level, the compressors not in use (up to
    // planned_threads of them), how many exist, and how many of its tasks are queued or running
    // (level 0 counts the other tasks); under `lock`.
    libdeflate_compressor** spare_compressors;
    int spare_count[libdeflate_levels];
    int made_count[libdeflate_levels];
    int pending_count[libdeflate_levels];
    // The live pools, for the fork handlers.
    thread_pool* next_live;
    thread_pool* previous_live;
};

static size_t guard_size() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Null when the address space is short.
static uint8_t* map_stack(size_t size) {
    size_t guard = guard_size();
    void* stack = mmap(nullptr, guard + size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        return nullptr;
    }
    // An overflow faults on the lowest page instead of writing over what lies below.
    mprotect(stack, guard, PROT_NONE);
    return static_cast<uint8_t*>(stack);
}

void unmap_thread_stack(uint8_t* stack, size_t size) {
    if (stack != nullptr) {
        munmap(stack, guard_size() + size);
    }
}

int start_thread_on_stack(pthread_t* thread, size_t size, void* (*run)(void*), void* user,
                          uint8_t** stack) {
    *stack = map_stack(size);
    if (*stack == nullptr) {
        return 1;
    }
    pthread_attr_t attributes;
    int started = pthread_attr_init(&attributes) == 0 &&
                  pthread_attr_setstack(&attributes, *stack + guard_size(), size) == 0 &&
                  pthread_create(thread, &attributes, run, user) == 0;
    pthread_attr_destroy(&attributes);
    if (started == 0) {
        unmap_thread_stack(*stack, size);
        *stack = nullptr;
        return 1;
    }
    return 0;
}

// A worker joined, or one whose thread never started.
static void end_worker(pool_worker* worker) {
    pool_caller_end(worker->streams);
    unmap_thread_stack(worker->stack, worker_stack_size);
    worker->stack = nullptr;
}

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
        // Their stacks stay mapped, as the stacks the C library makes for threads stay in its
        // cache: what watches the threads of a process (AddressSanitizer) still takes those
        // ranges for the stacks of threads that never ended here, and a block later mapped over
        // one would look to it like a stack.
        for (int k = 0; k < pool->worker_count; ++k) {
            pool->workers[k].stack = nullptr;
            end_worker(&pool->workers[k]);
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

// Under the lock. Null when none is spare.
static libdeflate_compressor* take_compressor(thread_pool* pool, int level) {
    if (pool->spare_count[level] == 0) {
        return nullptr;
    }
    return spares_of(pool, level)[--pool->spare_count[level]];
}

// Under the lock: a compressor new to the pool. Only the workers' count of them is ever made,
// so the spares never outnumber the planned threads.
static void add_compressor(thread_pool* pool, int level, libdeflate_compressor* compressor) {
    ++pool->made_count[level];
    spares_of(pool, level)[pool->spare_count[level]++] = compressor;
}

// Under the lock: one taken back after its task. A caller's borrowed one may come back after
// the workers have retired, when the spares are gone: it goes too.
static void give_back_compressor(thread_pool* pool, int level, libdeflate_compressor* compressor) {
    if (pool->worker_count == 0) {
        libdeflate_free_compressor(compressor);
        --pool->made_count[level];
        return;
    }
    spares_of(pool, level)[pool->spare_count[level]++] = compressor;
}

// Under the lock.
static void finish_task(thread_pool* pool, pool_task* task) {
    task->state = task_done;
    --pool->pending_count[libdeflate_level_of(task)];
}

// Under the lock: the queued task at `place` (0 is the oldest) leaves the queue, the others
// keep their order.
static void unqueue(thread_pool* pool, int place) {
    for (int i = place; i > 0; --i) {
        pool->queue[(pool->queue_head + i) % pool->queue_capacity] =
            pool->queue[(pool->queue_head + i - 1) % pool->queue_capacity];
    }
    pool->queue_head = (pool->queue_head + 1) % pool->queue_capacity;
    --pool->queue_length;
}

static pool_task* queued_at(const thread_pool* pool, int place) {
    return pool->queue[(pool->queue_head + place) % pool->queue_capacity];
}

// Under the lock: the oldest queued task a worker can run, taken, with the spare compressor it
// needs in *compressor; null when there is none. A worker makes no compressor of its own
// (provide_compressors says why): a task whose level has none spare waits for a thread that
// has one, or for a caller, who can make its own.
static pool_task* take_task_for_worker(thread_pool* pool, libdeflate_compressor** compressor) {
    for (int place = 0; place < pool->queue_length; ++place) {
        pool_task* task = queued_at(pool, place);
        int level = libdeflate_level_of(task);
        if (level > 0 && pool->spare_count[level] == 0) {
            continue;
        }
        *compressor = level > 0 ? take_compressor(pool, level) : nullptr;
        unqueue(pool, place);
        task->state = task_running;
        return task;
    }
    return nullptr;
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

// A compressor of the task's level, which a thread without one does not get: the task fails.
static void run_libdeflate(libdeflate_compressor* compressor, pool_task* task) {
    task->failed = 1;
    task->output_length = 0;
    if (compressor == nullptr) {
        return;
    }
    if (task->source != nullptr) {
        run_libdeflate_piece(compressor, task);
        return;
    }
    task->output_length = libdeflate_zlib_compress(compressor, task->input, task->input_length,
                                                   task->output, task->output_capacity);
    task->failed = task->output_length == 0 ? 1 : 0;
}

// With the running thread's streams, and for a libdeflate task the compressor it runs with.
static void run_task(pool_caller* worker, libdeflate_compressor* compressor, pool_task* task) {
    if (task->kind == task_libdeflate) {
        run_libdeflate(libdeflate_level_of(task) > 0 ? compressor : nullptr, task);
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
        pool_task* task = nullptr;
        libdeflate_compressor* compressor = nullptr;
        // What is still queued when the pool stops is run by the callers waiting for it.
        while (pool->stop == 0 && (task = take_task_for_worker(pool, &compressor)) == nullptr) {
            pool->work_ready.wait(hold);
        }
        if (task == nullptr) {
            return nullptr;
        }
        hold.unlock();
        run_task(&worker->streams, compressor, task);
        hold.lock();
        if (compressor != nullptr) {
            give_back_compressor(pool, libdeflate_level_of(task), compressor);
        }
        finish_task(pool, task);
        pool->task_done.notify_all();
    }
}

// With zlib's allocator (null), or the workers' own.
static int init_streams(pool_caller& caller, alloc_func allocate, free_func release) {
    caller = pool_caller{};
    caller.level = piece_level;
    caller.strategy = Z_DEFAULT_STRATEGY;
    caller.stream.zalloc = allocate;
    caller.stream.zfree = release;
    return deflateInit2(&caller.stream, piece_level, Z_DEFLATED, -window_bits, memory_level,
                        Z_DEFAULT_STRATEGY) == Z_OK
               ? 1
               : 0;
}

int pool_caller_init(pool_caller& caller) {
    return init_streams(caller, nullptr, nullptr);
}

// A worker's deflate state is mapped on its own, as its stack is: from the heap, the quarter
// MiB of every worker would be left there as holes, too small for a frame, when the workers
// retire for memory. The length leads each block, for the unmapping.
static constexpr size_t mapped_header = 16;

static voidpf map_stream_block(voidpf, uInt items, uInt size) {
    size_t length = mapped_header + size_t(items) * size_t(size);
    void* block = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        return nullptr;
    }
    memcpy(block, &length, sizeof length);
    return static_cast<uint8_t*>(block) + mapped_header;
}

static void unmap_stream_block(voidpf, voidpf address) {
    uint8_t* block = static_cast<uint8_t*>(address) - mapped_header;
    size_t length = 0;
    memcpy(&length, block, sizeof length);
    munmap(block, length);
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
    // Each worker takes the next free place; one that cannot start leaves it to the next.
    for (int k = 1; k < pool->planned_threads; ++k) {
        pool_worker* worker = &pool->workers[pool->worker_count];
        worker->pool = pool;
        worker->stack = nullptr;
        if (init_streams(worker->streams, map_stream_block, unmap_stream_block) == 0 ||
            start_thread_on_stack(&worker->thread, worker_stack_size, worker_loop, worker,
                                  &worker->stack) != 0) {
            end_worker(worker);
            continue;
        }
        std::lock_guard<std::mutex> count(pool->lock);
        ++pool->worker_count;
    }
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
            end_worker(&pool->workers[k]);
        }
        {
            std::lock_guard<std::mutex> stopped(pool->lock);
            pool->worker_count = 0;
            pool->stop = 0;
            // No worker is left to use them; what a caller has borrowed is freed when it comes
            // back.
            for (int level = 0; level < libdeflate_levels; ++level) {
                for (int i = 0; i < pool->spare_count[level]; ++i) {
                    libdeflate_free_compressor(spares_of(pool, level)[i]);
                }
                pool->made_count[level] -= pool->spare_count[level];
                pool->spare_count[level] = 0;
            }
        }
        // A caller that left a task to the workers runs it now.
        pool->task_done.notify_all();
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

int pool_caller_compressor(pool_caller& caller, int level) {
    if (level < 1 || level >= libdeflate_levels) {
        return 0;
    }
    if (caller.compressors[level] == nullptr) {
        caller.compressors[level] = libdeflate_alloc_compressor(level);
    }
    return caller.compressors[level] != nullptr ? 1 : 0;
}

// The caller's own compressor of the task's level; null when it cannot be made, or for any
// other task.
static libdeflate_compressor* own_compressor(pool_caller& caller, const pool_task* task) {
    int level = libdeflate_level_of(task);
    return level > 0 && pool_caller_compressor(caller, level) == 1 ? caller.compressors[level]
                                                                   : nullptr;
}

void pool_run_here(pool_task* task, pool_caller& caller) {
    task->state = task_running;
    run_task(&caller, own_compressor(caller, task), task);
    task->state = task_done;
}

// Workers allocate nothing of their own: glibc gives every thread that allocates an arena of its
// own, each reserving 64 MiB of address space, so that an address-space limit that one thread
// fits would fail with many. The compressors of a task's level are made here, on the calling
// thread, before it can reach a worker: as many of its level as the tasks queued or running
// (this one counted) could run at once on the workers, which is all the workers
// can ever take. When fewer can be made, the tasks of that level wait for a thread that has one:
// a worker when its task is done, or the caller, who makes its own.
static void provide_compressors(thread_pool* pool, const pool_task* task) {
    int level = libdeflate_level_of(task);
    std::lock_guard<std::mutex> hold(pool->lock);
    // Retiring workers are having their streams ended.
    if (pool->stop == 1) {
        return;
    }
    int needed = pool->pending_count[level] + 1;
    needed = needed < pool->worker_count ? needed : pool->worker_count;
    while (pool->made_count[level] < needed) {
        libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
        if (compressor == nullptr) {
            break;
        }
        add_compressor(pool, level, compressor);
    }
}

void pool_submit(thread_pool* pool, pool_task* task, pool_caller& caller) {
    // Workers make no compressor of their own: a libdeflate task brings one for the workers
    // that could take it at once.
    if (libdeflate_level_of(task) != 0) {
        provide_compressors(pool, task);
    }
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

enum : int { caller_runs, caller_leaves, caller_fails };
static_assert(libdeflate_levels <= 32, "a level is a bit of an unsigned mask");

// Under the lock: whether the caller runs a queued task now, with its own compressor (made now
// when it has none), else one borrowed from the spares (*borrowed); or leaves it to a worker
// that holds one of its level and takes it when done; or, when no thread has one nor can make
// one, fails it, as the one-thread path would: only the task it waits for, since another
// conversion's caller may still make one for its own. `unmade` has a bit for each level whose
// compressor the caller failed to make in this look at the queue, so that it tries once.
static int caller_takes(thread_pool* pool, pool_caller& caller, const pool_task* task,
                        const pool_task* waited, libdeflate_compressor** borrowed,
                        unsigned* unmade) {
    *borrowed = nullptr;
    int level = libdeflate_level_of(task);
    if (level == 0 || caller.compressors[level] != nullptr) {
        return caller_runs;
    }
    if ((*unmade & (1u << level)) == 0 && own_compressor(caller, task) != nullptr) {
        return caller_runs;
    }
    *unmade |= 1u << level;
    *borrowed = take_compressor(pool, level);
    if (*borrowed != nullptr) {
        return caller_runs;
    }
    return pool->made_count[level] > 0 || task != waited ? caller_leaves : caller_fails;
}

void pool_wait(thread_pool* pool, pool_task* task, pool_caller& caller) {
    std::unique_lock<std::mutex> hold(pool->lock);
    while (task->state != task_done) {
        int place = 0;
        int choice = caller_leaves;
        libdeflate_compressor* borrowed = nullptr;
        unsigned unmade = 0;
        for (; place < pool->queue_length && choice == caller_leaves; ++place) {
            choice = caller_takes(pool, caller, queued_at(pool, place), task, &borrowed, &unmade);
        }
        if (choice == caller_leaves) {
            pool->task_done.wait(hold);
            continue;
        }
        pool_task* next = queued_at(pool, place - 1);
        unqueue(pool, place - 1);
        next->state = task_running;
        if (choice == caller_runs) {
            hold.unlock();
            run_task(&caller,
                     borrowed != nullptr ? borrowed : caller.compressors[libdeflate_level_of(next)],
                     next);
            hold.lock();
        } else {
            run_libdeflate(nullptr, next);
        }
        if (borrowed != nullptr) {
            give_back_compressor(pool, libdeflate_level_of(next), borrowed);
            pool->work_ready.notify_one();
        }
        finish_task(pool, next);
        pool->task_done.notify_all();
    }
}

void pool_withdraw(thread_pool* pool, pool_task* task) {
    std::unique_lock<std::mutex> hold(pool->lock);
    if (task->state == task_queued) {
        for (int place = 0; place < pool->queue_length; ++place) {
            if (queued_at(pool, place) == task) {
                unqueue(pool, place);
                break;
            }
        }
        task->state = task_withdrawn;
        --pool->pending_count[libdeflate_level_of(task)];
        return;
    }
    while (task->state == task_running) {
        pool->task_done.wait(hold);
    }
}

void pool_submit_batch(thread_pool* pool, pool_task* tasks, int count, pool_caller& caller) {
    pool_start(pool);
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
