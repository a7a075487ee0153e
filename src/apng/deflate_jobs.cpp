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

// The job's output and its task. 0, or 1 when memory ran out. The caller's compressor of the
// job's level is one thread's memory, the workers' are more: when it cannot be made, memory is
// relieved (the workers retired first) and it is tried again; without it the job still runs
// where a compressor can be had.
static int prepare_task(pool_caller& caller, context_record& ctx, deflate_job* job,
                        pool_task* task) {
    while (pool_caller_compressor(caller, job->level) == 0 && context_relieve(ctx) == 1) {
    }
    size_t bound = pool_libdeflate_bound(job->input_length);
    if (job->output == nullptr || job->output_capacity < bound) {
        auto* output = static_cast<uint8_t*>(context_realloc(ctx, job->output, bound));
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

// A job fails only when no thread had or could make the compressor of its level. The failed
// ones run again on the caller, the one-thread path, each time memory was relieved (the workers
// retired and their compressors freed): 1 when some still fail.
static int run_failed_again(pool_caller& caller, context_record& ctx, pool_task* tasks, int count) {
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        failed |= tasks[i].failed;
    }
    while (failed != 0 && context_relieve(ctx) == 1) {
        failed = 0;
        for (int i = 0; i < count; ++i) {
            if (tasks[i].failed != 0) {
                pool_run_here(&tasks[i], caller);
                failed |= tasks[i].failed;
            }
        }
    }
    return failed;
}

int run_deflate_jobs(thread_pool* pool, pool_caller& caller, context_record& ctx, deflate_job* jobs,
                     int count) {
    auto* tasks = static_cast<pool_task*>(context_alloc(ctx, sizeof(pool_task) * size_t(count)));
    if (tasks == nullptr) {
        drop_outputs(jobs, count);
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        if (prepare_task(caller, ctx, &jobs[i], &tasks[i]) != 0) {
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
            cancelled = context_progress_again(ctx);
        } else {
            pool_withdraw(pool, &tasks[i]);
        }
    }
    int failed = cancelled == 0 ? run_failed_again(caller, ctx, tasks, count) : 0;
    for (int i = 0; i < count; ++i) {
        jobs[i].output_length = tasks[i].output_length;
    }
    free(tasks);
    if (cancelled != 0) {
        drop_outputs(jobs, count);
        return 1;
    }
    if (failed != 0) {
        drop_outputs(jobs, count);
        context_out_of_memory(ctx);
        return 1;
    }
    return 0;
}

int start_deflate_job(thread_pool* pool, pool_caller& caller, context_record& ctx, deflate_job* job,
                      pool_task* task) {
    if (prepare_task(caller, ctx, job, task) != 0) {
        return 1;
    }
    pool_submit_batch(pool, task, 1, caller);
    return 0;
}

int complete_deflate_job(thread_pool* pool, pool_caller& caller, context_record& ctx,
                         deflate_job* job, pool_task* task) {
    pool_wait(pool, task, caller);
    int failed = run_failed_again(caller, ctx, task, 1);
    job->output_length = task->output_length;
    if (failed != 0) {
        drop_outputs(job, 1);
    }
    return failed;
}

int finish_deflate_job(thread_pool* pool, pool_caller& caller, context_record& ctx,
                       deflate_job* job, pool_task* task) {
    pool_wait(pool, task, caller);
    if (context_progress_again(ctx) != 0) {
        drop_outputs(job, 1);
        return 1;
    }
    if (complete_deflate_job(pool, caller, ctx, job, task) != 0) {
        context_out_of_memory(ctx);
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
