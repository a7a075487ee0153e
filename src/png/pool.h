// The compression threads: a fixed set of workers, each with its own deflate stream kept for the
// whole run, that take tasks from one queue. The image data unit (png/pieces) owns the pool of
// the program: it creates it, hands it to the writers and shuts it down. A task either builds
// and deflates one piece of an image's data (from a row_source) or deflates a plain run of
// bytes into a zlib stream; a batch of the latter is run with pool_run_batch. Workers only
// compute: they never allocate, call libpng, print or write anything but their task's buffers.
// The caller's thread counts as one of the pool's threads: it runs queued tasks while it waits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "png/scanline.h"

struct thread_pool;

enum : int { task_piece, task_bytes };
enum : int { task_free, task_queued, task_running, task_done, task_withdrawn };

// Every buffer is the caller's, sized before the task is submitted: the output to
// pool_output_bound of the input length, the input and scratch of a piece as their comments say.
struct pool_task {
    int kind;
    int strategy; // zlib's
    int level;    // task_bytes only; pieces use libpng's level
    // task_piece: bytes [dictionary_from, data_to) of the source's image data are built into
    // `input` (data_to - dictionary_from bytes), the part before data_from primes the stream,
    // and the rest is deflated as raw deflate ending in a sync flush, or finished when `last`.
    const row_source* source;
    uint64_t dictionary_from;
    uint64_t data_from;
    uint64_t data_to;
    int last;
    uint8_t* scratch; // build_scratch_length of the source
    // task_bytes: input_length bytes at `input` become one zlib stream in `output`.
    uint8_t* input;
    size_t input_length;
    uint8_t* output;
    size_t output_capacity;
    size_t output_length;
    uint32_t adler; // of the piece's data alone
    int failed;     // the output did not fit, or deflate refused
    int state;      // under the pool's lock once submitted
};

// `threads` in all, the caller's included, so that 1 starts no worker. A worker whose stream
// cannot be set up or whose thread cannot start is left out: the others do its share. Only the
// caller's own stream is a must; without it the program ends as out of memory.
thread_pool* pool_create(int threads);
// Waits for the running tasks, stops the workers and frees the pool.
void pool_destroy(thread_pool* pool);
// The threads that compress, the caller's included.
int pool_threads(const thread_pool* pool);

// The most output the task's input (or piece's data) of `length` bytes can need.
size_t pool_output_bound(size_t length);

void pool_submit(thread_pool* pool, pool_task* task);
// Until the task is done; meanwhile the caller runs queued tasks itself.
void pool_wait(thread_pool* pool, pool_task* task);
// A task that was not started is not run; a running one is waited for.
void pool_withdraw(thread_pool* pool, pool_task* task);
// Deflates every task (task_bytes) on all threads; the results are in each task, in order.
void pool_run_batch(thread_pool* pool, pool_task* tasks, int count);
