#include "apng/deflate_jobs.h"

#include <cstdlib>

namespace lumivert {

static void drop_outputs(deflate_job* jobs, int count) {
    for (int i = 0; i < count; ++i) {
        free(jobs[i].output);
        jobs[i].output = nullptr;
        jobs[i].output_length = 0;
    }
}

int run_deflate_jobs(thread_pool* pool, pool_caller& caller, stream_store& store, deflate_job* jobs,
                     int count) {
    for (int i = 0; i < count; ++i) {
        jobs[i].output = nullptr;
    }
    auto* tasks = static_cast<pool_task*>(store_alloc(store, sizeof(pool_task) * size_t(count)));
    if (tasks == nullptr) {
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        size_t bound = pool_libdeflate_bound(jobs[i].input_length);
        jobs[i].output = static_cast<uint8_t*>(store_alloc(store, bound));
        if (jobs[i].output == nullptr) {
            drop_outputs(jobs, i);
            free(tasks);
            return 1;
        }
        tasks[i] = pool_task{};
        tasks[i].kind = task_libdeflate;
        tasks[i].level = jobs[i].level;
        tasks[i].input = const_cast<uint8_t*>(jobs[i].input);
        tasks[i].input_length = jobs[i].input_length;
        tasks[i].output = jobs[i].output;
        tasks[i].output_capacity = bound;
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

} // namespace lumivert
