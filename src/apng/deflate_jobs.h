// Whole-buffer compression of independent streams for the animation writer: each job turns its
// input bytes into one complete zlib stream with libdeflate. The jobs of a batch share nothing,
// so the pool runs them in any order on any thread; the bytes of each result depend on its input
// and level alone, never on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "png/pool.h"
#include "store/store.h"

namespace lumivert {

struct deflate_job {
    const uint8_t* input;
    size_t input_length;
    int level; // libdeflate's, 1 to 12
    // The stream and its length. The buffer is the job's, kept from one run to the next and
    // grown when it is too small (null and 0 at first), so that a caller that runs many jobs of
    // a size does not fault in fresh memory for each; the caller frees it.
    uint8_t* output;
    size_t output_length;
    size_t output_capacity;
};

// 0, or 1 when memory ran out (reported on `ctx`) or the progress callback cancelled; every
// job's output is then null.
int run_deflate_jobs(thread_pool* pool, pool_caller& caller, context_record& ctx, deflate_job* jobs,
                     int count);

// One job that compresses while its caller goes on: `task` is the caller's, and it and the job's
// input stay in place until finish_deflate_job or drop_deflate_job. 0, or 1 when memory ran out
// (reported on `ctx`; nothing was started).
int start_deflate_job(thread_pool* pool, pool_caller& caller, context_record& ctx, deflate_job* job,
                      pool_task* task);
// Waits for a started job: 0, or 1 as run_deflate_jobs; the output is then null.
int finish_deflate_job(thread_pool* pool, pool_caller& caller, context_record& ctx,
                       deflate_job* job, pool_task* task);
// The same without the progress callback and without reporting memory that ran out (1), for a
// caller that cannot stop there: one that is relieving memory for an allocation, which reports.
int complete_deflate_job(thread_pool* pool, pool_caller& caller, context_record& ctx,
                         deflate_job* job, pool_task* task);
// A started job that is no longer wanted: withdrawn, or waited for when running; its output freed.
void drop_deflate_job(thread_pool* pool, deflate_job* job, pool_task* task);

} // namespace lumivert
