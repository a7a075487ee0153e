#include "png/pool.h"

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <zlib.h>

#include "store/store.h"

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
    z_stream stream; // set up once by the creating thread, reset for every task
    int level;
    int strategy;
    pthread_t thread;
};

struct thread_pool {
    std::mutex lock;
    std::condition_variable work_ready;
    std::condition_variable task_done;
    // A ring of the tasks submitted and not yet started, in order; grown when full.
    pool_task** queue;
    int queue_capacity;
    int queue_head;
    int queue_length;
    int stop;
    int worker_count;     // started workers, not counting the caller
    pool_worker* workers; // [0] is the caller's
};

static void grow_queue(thread_pool* pool) {
    int capacity = pool->queue_capacity == 0 ? 64 : 2 * pool->queue_capacity;
    auto* grown = static_cast<pool_task**>(must_alloc(sizeof(pool_task*) * size_t(capacity)));
    for (int i = 0; i < pool->queue_length; ++i) {
        grown[i] = pool->queue[(pool->queue_head + i) % pool->queue_capacity];
    }
    free(pool->queue);
    pool->queue = grown;
    pool->queue_capacity = capacity;
    pool->queue_head = 0;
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

static void run_task(pool_worker* worker, pool_task* task) {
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
    task->adler = static_cast<uint32_t>(adler32(1, data, static_cast<uInt>(length)));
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
        if (pool->queue_length == 0) {
            return nullptr;
        }
        pool_task* task = pop_task(pool);
        hold.unlock();
        run_task(worker, task);
        hold.lock();
        task->state = task_done;
        pool->task_done.notify_all();
    }
}

static int set_up_stream(pool_worker* worker) {
    memset(&worker->stream, 0, sizeof worker->stream);
    worker->level = piece_level;
    worker->strategy = Z_DEFAULT_STRATEGY;
    return deflateInit2(&worker->stream, piece_level, Z_DEFLATED, -window_bits, memory_level,
                        Z_DEFAULT_STRATEGY) == Z_OK
               ? 1
               : 0;
}

thread_pool* pool_create(int threads) {
    threads = threads < 1 ? 1 : threads;
    auto* pool = new (must_alloc(sizeof(thread_pool))) thread_pool();
    pool->workers = static_cast<pool_worker*>(must_alloc(sizeof(pool_worker) * size_t(threads)));
    pool->workers[0].pool = pool;
    if (set_up_stream(&pool->workers[0]) == 0) {
        fatal_out_of_memory();
    }
    grow_queue(pool);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, worker_stack_size);
    // Each worker takes the next free place; one that cannot start leaves it to the next.
    for (int k = 1; k < threads; ++k) {
        pool_worker* worker = &pool->workers[1 + pool->worker_count];
        worker->pool = pool;
        if (set_up_stream(worker) == 0) {
            deflateEnd(&worker->stream);
            continue;
        }
        if (pthread_create(&worker->thread, &attributes, worker_loop, worker) != 0) {
            deflateEnd(&worker->stream);
            continue;
        }
        ++pool->worker_count;
    }
    pthread_attr_destroy(&attributes);
    return pool;
}

void pool_destroy(thread_pool* pool) {
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        pool->stop = 1;
    }
    pool->work_ready.notify_all();
    for (int k = 1; k <= pool->worker_count; ++k) {
        pthread_join(pool->workers[k].thread, nullptr);
    }
    for (int k = 0; k <= pool->worker_count; ++k) {
        deflateEnd(&pool->workers[k].stream);
    }
    free(pool->workers);
    free(pool->queue);
    pool->~thread_pool();
    free(pool);
}

int pool_threads(const thread_pool* pool) {
    return 1 + pool->worker_count;
}

size_t pool_output_bound(size_t length) {
    // A sync flush and the zlib header and trailer add a few bytes to what compressBound allows.
    return compressBound(static_cast<uLong>(length)) + 32;
}

void pool_submit(thread_pool* pool, pool_task* task) {
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        if (pool->queue_length == pool->queue_capacity) {
            grow_queue(pool);
        }
        pool->queue[(pool->queue_head + pool->queue_length) % pool->queue_capacity] = task;
        ++pool->queue_length;
        task->state = task_queued;
    }
    if (pool->worker_count > 0) {
        pool->work_ready.notify_one();
    }
}

void pool_wait(thread_pool* pool, pool_task* task) {
    std::unique_lock<std::mutex> hold(pool->lock);
    while (task->state != task_done) {
        if (pool->queue_length > 0) {
            pool_task* next = pop_task(pool);
            hold.unlock();
            run_task(&pool->workers[0], next);
            hold.lock();
            next->state = task_done;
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
        return;
    }
    while (task->state == task_running) {
        pool->task_done.wait(hold);
    }
}

void pool_run_batch(thread_pool* pool, pool_task* tasks, int count) {
    for (int i = 0; i < count; ++i) {
        pool_submit(pool, &tasks[i]);
    }
    for (int i = 0; i < count; ++i) {
        pool_wait(pool, &tasks[i]);
    }
}
