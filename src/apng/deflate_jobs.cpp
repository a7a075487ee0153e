/*
 * Turns input buffers into compressed streams by wrapping each job in a pool task, either as a
 * batch that is waited for here or as a single job that runs while its caller goes on. Both paths
 * size the output first, submit, wait, then copy the length back from the task. Cancellation or
 * failure frees the outputs, and only once no task can still write to them.
 */
#include "apng/deflate_jobs.h"

#include <cstdlib>

namespace lumivert {

// Nulling the pointer and zeroing the capacity lets the caller free or reuse the job afterwards
// without a double free.
static void drop_outputs(deflate_job* jobs, int count) {
    for (int i = 0; i < count; ++i) {
        free(jobs[i].output);
        jobs[i].output = nullptr;
        jobs[i].output_length = 0;
        jobs[i].output_capacity = 0;
    }
}

// The job's output and its task. 0, or 1 when memory ran out.
static int prepare_task(stream_store& store, deflate_job* job, pool_task* task) {
    size_t bound = pool_libdeflate_bound(job->input_length);
    // The buffer only grows: one of 1000 bytes serves a bound of 800 as it is, while a bound of
    // 1200 reallocates it.
    if (job->output == nullptr || job->output_capacity < bound) {
        auto* output = static_cast<uint8_t*>(store_realloc(store, job->output, bound));
        if (output == nullptr) {
            return 1;
        }
        job->output = output;
        job->output_capacity = bound;
    }
    *task = pool_task{};
    task->kind = task_libdeflate;
    task->level = job->level;
    task->input = const_cast<uint8_t*>(job->input);
    task->input_length = job->input_length;
    task->output = job->output;
    task->output_capacity = job->output_capacity;
    return 0;
}

int run_deflate_jobs(thread_pool* pool, pool_caller& caller, stream_store& store, deflate_job* jobs,
                     int count) {
    auto* tasks = static_cast<pool_task*>(store_alloc(store, sizeof(pool_task) * size_t(count)));
    if (tasks == nullptr) {
        drop_outputs(jobs, count);
        return 1;
    }
    // Every task is prepared before the first is submitted, so a failure here can free everything
    // with nothing running.
    for (int i = 0; i < count; ++i) {
        if (prepare_task(store, &jobs[i], &tasks[i]) != 0) {
            drop_outputs(jobs, count);
            free(tasks);
            return 1;
        }
    }
    pool_submit_batch(pool, tasks, count, caller);
    // A batch compresses for a good fraction of a second: the progress callback hears of every
    // job, and a cancel withdraws the jobs not started (the running ones are waited for).
    int cancelled = 0;
    for (int i = 0; i < count; ++i) {
        if (cancelled == 0) {
            pool_wait(pool, &tasks[i], caller);
            cancelled = store_progress_again(store);
        } else {
            // Even after a cancel the loop visits each remaining task, because `tasks` and the
            // outputs are freed below.
            pool_withdraw(pool, &tasks[i]);
        }
    }
    // A job fails only when a thread could not make the compressor of its level.
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        jobs[i].output_length = tasks[i].output_length;
        failed |= tasks[i].failed;
    }
    free(tasks);
    // Tested before `failed`, so a cancelled batch is not reported as out of memory.
    if (cancelled != 0) {
        drop_outputs(jobs, count);
        return 1;
    }
    if (failed != 0) {
        drop_outputs(jobs, count);
        store_out_of_memory(store);
        return 1;
    }
    return 0;
}

int start_deflate_job(thread_pool* pool, pool_caller& caller, stream_store& store, deflate_job* job,
                      pool_task* task) {
    if (prepare_task(store, job, task) != 0) {
        return 1;
    }
    pool_submit_batch(pool, task, 1, caller);
    return 0;
}

int finish_deflate_job(thread_pool* pool, pool_caller& caller, stream_store& store,
                       deflate_job* job, pool_task* task) {
    // The wait comes before the cancel check, since the task writes to the output that a cancel
    // frees.
    pool_wait(pool, task, caller);
    job->output_length = task->output_length;
    if (store_progress_again(store) != 0) {
        drop_outputs(job, 1);
        return 1;
    }
    if (task->failed != 0) {
        drop_outputs(job, 1);
        store_out_of_memory(store);
        return 1;
    }
    return 0;
}

void drop_deflate_job(thread_pool* pool, deflate_job* job, pool_task* task) {
    // Must precede the free, as a running task still writes to the buffer.
    pool_withdraw(pool, task);
    drop_outputs(job, 1);
}

} // namespace lumivert
