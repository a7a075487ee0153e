// The compression pool: N threads in all with the caller's counted, batches whose results come
// back whole and in order whatever the thread count, and a withdrawn task that never runs.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <malloc.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apng/deflate_jobs.h"
#include "png/pool.h"
#include "run_program.h"

using namespace lumivert;

namespace {

void run_batch(thread_pool* pool, std::vector<pool_task>& tasks, pool_caller& caller) {
    pool_submit_batch(pool, tasks.data(), static_cast<int>(tasks.size()), caller);
    for (pool_task& task : tasks) {
        pool_wait(pool, &task, caller);
    }
}

} // namespace

namespace {

using bytes = std::vector<uint8_t>;

// Text-like runs and noise, so that every level and strategy has something to do.
bytes sample_input(size_t length, uint32_t seed) {
    bytes data(length);
    for (size_t i = 0; i < length; ++i) {
        seed = seed * 1664525u + 1013904223u;
        data[i] = static_cast<uint8_t>(i % 97 < 60 ? "lumivert"[i % 8] : seed >> 24);
    }
    return data;
}

// glibc's malloc arenas, one per thread that has allocated (each a reservation of address space).
int malloc_arenas() {
    char* text = nullptr;
    size_t length = 0;
    FILE* report = open_memstream(&text, &length);
    malloc_info(0, report);
    fclose(report);
    int arenas = 0;
    for (const char* at = text; (at = strstr(at, "<heap nr=")) != nullptr; ++at) {
        ++arenas;
    }
    free(text);
    return arenas;
}

struct batch_case {
    size_t length;
    int level;
    int strategy;
};

const batch_case batch_cases[] = {
    {0, 6, Z_DEFAULT_STRATEGY},     {1, 1, Z_DEFAULT_STRATEGY}, {1000, 9, Z_FILTERED},
    {70000, 6, Z_DEFAULT_STRATEGY}, {300000, 3, Z_RLE},         {5000, 0, Z_DEFAULT_STRATEGY},
    {200000, 6, Z_HUFFMAN_ONLY},
};

std::vector<bytes> run_batch(int threads, const std::vector<bytes>& inputs) {
    thread_pool* pool = pool_create(threads);
    std::vector<pool_task> tasks(inputs.size());
    std::vector<bytes> outputs(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        outputs[i].resize(pool_output_bound(inputs[i].size()));
        const batch_case& c = batch_cases[i % (sizeof batch_cases / sizeof batch_cases[0])];
        tasks[i] = pool_task{};
        tasks[i].kind = task_bytes;
        tasks[i].level = c.level;
        tasks[i].strategy = c.strategy;
        tasks[i].input = const_cast<uint8_t*>(inputs[i].data());
        tasks[i].input_length = inputs[i].size();
        tasks[i].output = outputs[i].data();
        tasks[i].output_capacity = outputs[i].size();
    }
    pool_caller caller;
    pool_caller_init(caller);
    run_batch(pool, tasks, caller);
    pool_caller_end(caller);
    for (size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(tasks[i].failed, 0) << i;
        outputs[i].resize(tasks[i].output_length);
    }
    pool_destroy(pool);
    return outputs;
}

} // namespace

TEST(pool, the_thread_count_counts_the_callers_thread) {
    // A sanitizer starts a thread of its own with the first one the process creates.
    thread_pool* first = pool_create(2);
    pool_start(first);
    pool_destroy(first);
    int before = threads_of_this_process();
    for (int threads : {1, 2, 5}) {
        thread_pool* pool = pool_create(threads);
        // The workers start with the first image, not with the pool.
        EXPECT_EQ(threads_of_this_process(), before) << threads;
        pool_start(pool);
        EXPECT_EQ(pool_threads(pool), threads);
        EXPECT_EQ(threads_of_this_process() - before, threads - 1) << threads;
        pool_destroy(pool);
        EXPECT_EQ(threads_of_this_process(), before);
    }
}

TEST(pool, a_batch_comes_back_whole_and_in_order_on_any_thread_count) {
    std::vector<bytes> inputs;
    for (int round = 0; round < 3; ++round) {
        for (const batch_case& c : batch_cases) {
            inputs.push_back(sample_input(c.length, static_cast<uint32_t>(inputs.size())));
        }
    }
    std::vector<bytes> one = run_batch(1, inputs);
    for (size_t i = 0; i < inputs.size(); ++i) {
        bytes back(inputs[i].size() + 1);
        uLongf length = back.size();
        ASSERT_EQ(uncompress(back.data(), &length, one[i].data(), one[i].size()), Z_OK) << i;
        back.resize(length);
        EXPECT_EQ(back, inputs[i]) << i;
        // Byte for byte zlib's own stream of that level and strategy.
        const batch_case& c = batch_cases[i % (sizeof batch_cases / sizeof batch_cases[0])];
        z_stream z{};
        ASSERT_EQ(deflateInit2(&z, c.level, Z_DEFLATED, 15, 8, c.strategy), Z_OK);
        bytes reference(deflateBound(&z, inputs[i].size()));
        z.next_in = const_cast<uint8_t*>(inputs[i].data());
        z.avail_in = static_cast<uInt>(inputs[i].size());
        z.next_out = reference.data();
        z.avail_out = static_cast<uInt>(reference.size());
        ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        reference.resize(z.total_out);
        deflateEnd(&z);
        EXPECT_EQ(one[i], reference) << i;
    }
    for (int threads : {2, 4, 16}) {
        EXPECT_EQ(run_batch(threads, inputs), one) << threads << " threads";
    }
}

TEST(pool, a_withdrawn_task_never_runs) {
    thread_pool* pool = pool_create(1); // no worker: nothing runs until the caller waits
    pool_caller caller;
    pool_caller_init(caller);
    bytes input = sample_input(1000, 7);
    std::vector<bytes> outputs(3, bytes(pool_output_bound(input.size())));
    std::vector<pool_task> tasks(3);
    for (size_t i = 0; i < tasks.size(); ++i) {
        tasks[i] = pool_task{};
        tasks[i].kind = task_bytes;
        tasks[i].level = 6;
        tasks[i].input = input.data();
        tasks[i].input_length = input.size();
        tasks[i].output = outputs[i].data();
        tasks[i].output_capacity = outputs[i].size();
        tasks[i].output_length = 12345;
        pool_submit(pool, &tasks[i], caller);
    }
    pool_withdraw(pool, &tasks[1]);
    EXPECT_EQ(tasks[1].state, task_withdrawn);
    pool_wait(pool, &tasks[2], caller);
    pool_wait(pool, &tasks[0], caller);
    EXPECT_EQ(tasks[0].state, task_done);
    EXPECT_EQ(tasks[2].state, task_done);
    EXPECT_EQ(tasks[1].output_length, 12345u);
    EXPECT_EQ(tasks[0].output_length, tasks[2].output_length);
    pool_caller_end(caller);
    pool_destroy(pool);
}

// Through the animation writer's batches: a worker that made its own compressor would take a
// malloc arena of its own, and an address-space limit that one thread fits would fail.
TEST(pool, workers_compress_with_libdeflate_without_an_arena_of_their_own) {
    const int arenas = malloc_arenas();
    bytes input = sample_input(100000, 3);
    std::vector<deflate_job> jobs(48);
    for (size_t i = 0; i < jobs.size(); ++i) {
        jobs[i] = deflate_job{input.data(), input.size(), i % 2 == 0 ? 6 : 12, nullptr, 0, 0};
    }
    thread_pool* pool = pool_create(6);
    pool_caller caller;
    ASSERT_EQ(pool_caller_init(caller), 1);
    stream_store store;
    store_init(store, stderr);
    ASSERT_EQ(run_deflate_jobs(pool, caller, store, jobs.data(), static_cast<int>(jobs.size())), 0);
    EXPECT_EQ(malloc_arenas(), arenas);
    for (size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(jobs[i].output_length, jobs[i % 2].output_length) << i;
        EXPECT_EQ(memcmp(jobs[i].output, jobs[i % 2].output, jobs[i].output_length), 0) << i;
    }
    for (deflate_job& job : jobs) {
        free(job.output);
    }
    pool_caller_end(caller);
    pool_destroy(pool);
}

namespace {

size_t bytes_allocated() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

} // namespace

// A level-12 compressor takes several MiB. Jobs kept two at a time in flight on six threads need
// two of them on the workers (and the caller's own), not one for every worker; and the workers
// still make none themselves.
TEST(pool, compressors_follow_the_jobs_in_flight_not_the_workers) {
    size_t before = bytes_allocated();
    libdeflate_compressor* one = libdeflate_alloc_compressor(12);
    const size_t compressor = bytes_allocated() - before;
    libdeflate_free_compressor(one);
    const int arenas = malloc_arenas();
    bytes input = sample_input(100000, 5);
    thread_pool* pool = pool_create(6);
    pool_caller caller;
    ASSERT_EQ(pool_caller_init(caller), 1);
    stream_store store;
    store_init(store, stderr);
    before = bytes_allocated();
    constexpr int in_flight = 2;
    deflate_job jobs[in_flight];
    pool_task tasks[in_flight];
    bytes first;
    for (int k = 0; k < 24 + in_flight; ++k) {
        int slot = k % in_flight;
        if (k >= in_flight) {
            ASSERT_EQ(finish_deflate_job(pool, caller, store, &jobs[slot], &tasks[slot]), 0) << k;
            bytes output(jobs[slot].output, jobs[slot].output + jobs[slot].output_length);
            free(jobs[slot].output);
            if (first.empty()) {
                first = output;
            }
            EXPECT_EQ(output, first) << k;
        }
        if (k < 24) {
            jobs[slot] = deflate_job{input.data(), input.size(), 12, nullptr, 0, 0};
            ASSERT_EQ(start_deflate_job(pool, caller, store, &jobs[slot], &tasks[slot]), 0) << k;
        }
    }
    // The sanitizers' allocators keep no such count; the jobs still run for their race checks.
    if (compressor > 0) {
        EXPECT_LT(bytes_allocated() - before, (in_flight + 1) * compressor + compressor / 2);
    }
    EXPECT_EQ(malloc_arenas(), arenas);
    pool_caller_end(caller);
    pool_destroy(pool);
}
