// The compression threads: a fixed set of workers, each with its own deflate stream kept for the
// pool's life, that take tasks from one queue. Its owner (the program, or a library user)
// creates it, shares it between the conversions that run at once on different threads, and
// shuts it down. A task builds and deflates one piece of an image's data (from a row_source),
// deflates a plain run of bytes into a zlib stream, or compresses one with libdeflate; a batch is
// submitted with pool_submit_batch. Workers only compute: they never call libpng, print or write
// anything but their task's buffers. Each caller brings a pool_caller of its own (its
// conversion's): while it waits it runs queued tasks, with its own streams and compressors (or
// a spare compressor of the workers' that it borrows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <pthread.h>
#include <zlib.h>

#include "png/scanline.h"

// libdeflate's own, outside our namespace.
struct libdeflate_compressor;

namespace lumivert {

struct thread_pool;

enum : int { task_piece, task_bytes, task_libdeflate };

// libdeflate's levels go from 1 to 12; a caller makes a compressor once per level it meets, and
// the workers share theirs.
static constexpr int libdeflate_levels = 13;

// The compression state of one thread: a worker's, or a conversion's for its calling thread.
struct pool_caller {
    z_stream stream;
    int level;
    int strategy;
    libdeflate_compressor* compressors[libdeflate_levels];
};

// 0 when the stream cannot be set up (memory ran out); the caller is then as after pool_caller_end.
int pool_caller_init(pool_caller& caller);
void pool_caller_end(pool_caller& caller);
// The caller's own libdeflate compressor of `level`, made on the calling thread when it has none
// yet: 1, or 0 when memory ran out. A task that no worker can take runs on its caller, so a
// caller that has the compressors of its tasks' levels never depends on the workers'.
int pool_caller_compressor(pool_caller& caller, int level);
enum : int { task_free, task_queued, task_running, task_done, task_withdrawn };

// Every buffer is the caller's, sized before the task is submitted: the output to
// pool_output_bound of the input length, the input and scratch of a piece as their comments say.
struct pool_task {
    int kind;
    int strategy; // zlib's
    int level;    // task_bytes (zlib's) and task_libdeflate (libdeflate's); pieces use libpng's
    // task_piece: bytes [dictionary_from, data_to) of the source's image data are built into
    // `input` (data_to - dictionary_from bytes), the part before data_from primes the stream,
    // and the rest is deflated as raw deflate ending in a sync flush, or finished when `last`.
    const row_source* source;
    uint64_t dictionary_from;
    uint64_t data_from;
    uint64_t data_to;
    int last;
    uint8_t* scratch; // build_scratch_length of the source
    // task_bytes, task_libdeflate: input_length bytes at `input` become one zlib stream in
    // `output`, sized to pool_output_bound or pool_libdeflate_bound. A task_libdeflate with a
    // source is a piece without a dictionary (dictionary_from is data_from), deflated raw and,
    // unless `last`, made to go on as after a sync flush; its output is sized to
    // pool_libdeflate_bound of the piece's data.
    uint8_t* input;
    size_t input_length;
    uint8_t* output;
    size_t output_capacity;
    size_t output_length;
    uint32_t adler; // of the piece's data alone
    int failed;     // the output did not fit, deflate refused, or a compressor was not to be had
    int state;      // under the pool's lock once submitted
};

// `threads` in all, a caller's included, so that 1 starts no worker. A child process of a fork
// keeps the pool usable: its workers are forgotten there and start again when needed. A worker
// whose stream cannot be set up or whose thread cannot start is left out: the others do its share.
// Null when the pool itself cannot be allocated.
thread_pool* pool_create(int threads);
// The workers start with the first image that needs them, so that a pool made before a large
// stream is read takes no memory from the reading. Idempotent; a retired pool stays retired.
void pool_start(thread_pool* pool);
// Stops and joins the workers once their running tasks are done; the pool goes on with its
// callers alone, who run the queued tasks while they wait. For memory that runs short: the
// workers' streams, stacks and compressors are freed, their address space given back.
void pool_retire(thread_pool* pool);
// Retires the workers and frees the pool.
void pool_destroy(thread_pool* pool);
// The threads that compress, a caller's included: those planned until the workers start.
int pool_threads(thread_pool* pool);

// A thread on a stack of `size` bytes mapped here, with a guard page below it: unlike glibc's,
// which keeps the stacks of joined threads for later ones, the mapping is given back by
// unmap_thread_stack once the thread is joined, and so is the address space. 0 when started;
// *stack is then the mapping.
int start_thread_on_stack(pthread_t* thread, size_t size, void* (*run)(void*), void* user,
                          uint8_t** stack);
void unmap_thread_stack(uint8_t* stack, size_t size);

// The most output the task's input (or piece's data) of `length` bytes can need.
size_t pool_output_bound(size_t length);
size_t pool_libdeflate_bound(size_t length);

// Runs the task at once on the caller's streams, as if submitted and waited for; it is never
// queued, so no other thread sees it.
void pool_run_here(pool_task* task, pool_caller& caller);
// When the queue cannot grow, the task is run at once on the caller's streams. Workers make no
// compressor: a libdeflate task has the compressors of its level that the workers could use at
// once made here, on the calling thread; one whose level has none to spare waits for a thread
// that has one, and a waiting caller runs it with its own, or with a spare one of the workers'
// when its own cannot be made. It fails only when no thread has one of its level.
void pool_submit(thread_pool* pool, pool_task* task, pool_caller& caller);
// 1 when the task is done, without waiting; its results may then be read.
int pool_done(thread_pool* pool, pool_task* task);
// Until the task is done; meanwhile the caller runs queued tasks itself.
void pool_wait(thread_pool* pool, pool_task* task, pool_caller& caller);
// A task that was not started is not run; a running one is waited for.
void pool_withdraw(thread_pool* pool, pool_task* task);
// Submits every task, starting the workers first; the caller then waits for (or withdraws)
// each task.
void pool_submit_batch(thread_pool* pool, pool_task* tasks, int count, pool_caller& caller);

// The thread count from the LUMIVERT_THREADS setting (null when unset): the CPUs the process may
// run on, capped by the setting, a caller counted. A setting that is not a whole number from 1
// up is reported on `errors` (when not null) and the default is used.
int threads_from_setting(const char* setting, FILE* errors);
// The CPUs the process may run on.
int available_cpus();

} // namespace lumivert
