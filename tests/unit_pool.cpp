// The compression pool: N threads in all with the caller's counted, batches whose results come
// back whole and in order whatever the thread count, and a withdrawn task that never runs.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <malloc.h>
#include <zlib.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "apng/deflate_jobs.h"
#include "decode_helper.h"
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
    context_record ctx;
    context_init(ctx, stderr, nullptr);
    ASSERT_EQ(run_deflate_jobs(pool, caller, ctx, jobs.data(), static_cast<int>(jobs.size())), 0);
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
    context_record ctx;
    context_init(ctx, stderr, nullptr);
    before = bytes_allocated();
    constexpr int in_flight = 2;
    deflate_job jobs[in_flight];
    pool_task tasks[in_flight];
    bytes first;
    for (int k = 0; k < 24 + in_flight; ++k) {
        int slot = k % in_flight;
        if (k >= in_flight) {
            ASSERT_EQ(finish_deflate_job(pool, caller, ctx, &jobs[slot], &tasks[slot]), 0) << k;
            bytes output(jobs[slot].output, jobs[slot].output + jobs[slot].output_length);
            free(jobs[slot].output);
            if (first.empty()) {
                first = output;
            }
            EXPECT_EQ(output, first) << k;
        }
        if (k < 24) {
            jobs[slot] = deflate_job{input.data(), input.size(), 12, nullptr, 0, 0};
            ASSERT_EQ(start_deflate_job(pool, caller, ctx, &jobs[slot], &tasks[slot]), 0) << k;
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

// The pool's thread starts (the link wraps pthread_create): while armed, those whose bit is set
// in order of creation fail, as they do under a limit on threads or on address space.
static std::atomic<unsigned> failing_thread_starts{0};
static std::atomic<int> thread_starts{0};

extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*run)(void*), void* argument);

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*run)(void*), void* argument) {
    int n = thread_starts++;
    if (n < 32 && ((failing_thread_starts.load() >> n) & 1u) != 0) {
        return EAGAIN;
    }
    return __real_pthread_create(thread, attributes, run, argument);
}

namespace {

// libdeflate's allocations (its compressors): while armed, only the next `allowed` succeed.
// Each is also told whether it came from another thread than the test's.
std::atomic<bool> compressors_limited{false};
std::atomic<long> compressors_allowed{0};
std::atomic<int> compressors_made_elsewhere{0};
std::thread::id test_thread;

void* limited_compressor_memory(size_t size) {
    if (std::this_thread::get_id() != test_thread) {
        ++compressors_made_elsewhere;
    }
    if (compressors_limited.load() && compressors_allowed-- <= 0) {
        return nullptr;
    }
    return malloc(size);
}

struct compressor_limit {
    explicit compressor_limit(long allowed) {
        test_thread = std::this_thread::get_id();
        compressors_made_elsewhere = 0;
        compressors_allowed = allowed;
        compressors_limited = true;
        libdeflate_set_memory_allocator(limited_compressor_memory, free);
    }
    ~compressor_limit() {
        compressors_limited = false;
        libdeflate_set_memory_allocator(malloc, free);
    }
};

std::vector<deflate_job> level_jobs(const bytes& input, int count) {
    std::vector<deflate_job> jobs(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        jobs[size_t(i)] =
            deflate_job{input.data(), input.size(), i % 3 == 0 ? 6 : 12, nullptr, 0, 0};
    }
    return jobs;
}

std::vector<bytes> outputs_of(std::vector<deflate_job>& jobs) {
    std::vector<bytes> outputs;
    for (deflate_job& job : jobs) {
        outputs.emplace_back(job.output, job.output + job.output_length);
        free(job.output);
        job.output = nullptr;
    }
    return outputs;
}

// One thread's results, with every compressor to be had.
std::vector<bytes> reference_outputs(const bytes& input, int count) {
    thread_pool* pool = pool_create(1);
    pool_caller caller;
    pool_caller_init(caller);
    context_record ctx;
    context_init(ctx, stderr, nullptr);
    std::vector<deflate_job> jobs = level_jobs(input, count);
    EXPECT_EQ(run_deflate_jobs(pool, caller, ctx, jobs.data(), count), 0);
    pool_caller_end(caller);
    pool_destroy(pool);
    return outputs_of(jobs);
}

int relieved_times = 0;

// As the animation writer's relief: something is freed, and the compressors can be had again.
int relieve_by_allowing(void*) {
    ++relieved_times;
    compressors_allowed = 1000;
    return 1;
}

} // namespace

TEST(pool, workers_that_cannot_start_leave_their_share_to_the_others) {
    bytes input = sample_input(60000, 9);
    const int count = 18;
    std::vector<bytes> one = reference_outputs(input, count);
    for (unsigned failing : {0x2u, 0x5u, 0x1Fu}) {
        thread_starts = 0;
        failing_thread_starts = failing;
        thread_pool* pool = pool_create(6);
        pool_start(pool);
        failing_thread_starts = 0;
        EXPECT_EQ(pool_threads(pool), 6 - __builtin_popcount(failing)) << failing;
        pool_caller caller;
        ASSERT_EQ(pool_caller_init(caller), 1);
        context_record ctx;
        context_init(ctx, stderr, nullptr);
        std::vector<deflate_job> jobs = level_jobs(input, count);
        EXPECT_EQ(run_deflate_jobs(pool, caller, ctx, jobs.data(), count), 0) << failing;
        EXPECT_TRUE(outputs_of(jobs) == one) << failing;
        pool_caller_end(caller);
        pool_destroy(pool);
    }
}

// A job runs where a compressor of its level can be had: on a worker with a spare one, or on
// its caller with its own, or with a spare one borrowed when its own cannot be made. Only when
// no thread has one, even after memory was relieved, does the batch fail, saying so once. The
// workers never make one: every compressor comes from the calling thread.
TEST(pool, a_job_runs_where_a_compressor_of_its_level_can_be_had) {
    bytes input = sample_input(60000, 4);
    const int count = 18;
    std::vector<bytes> one = reference_outputs(input, count);
    struct compressor_case {
        const char* what;
        long allowed;
        bool through_batch; // run_deflate_jobs, which makes the caller's own first
        bool relief;
        int status;
    };
    const compressor_case cases[] = {
        {"every one made", 1000, true, false, 0},
        {"the caller's own alone (levels 6 and 12)", 2, true, false, 0},
        {"the workers' alone, the caller borrows", 8, false, false, 0},
        {"none, then memory relieved", 0, true, true, 0},
        {"none at all", 0, true, false, 1},
    };
    for (const compressor_case& c : cases) {
        thread_pool* pool = pool_create(6);
        pool_caller caller;
        ASSERT_EQ(pool_caller_init(caller), 1);
        captured_stream errors;
        context_record ctx;
        context_init(ctx, errors.file, nullptr);
        relieved_times = 0;
        if (c.relief) {
            ctx.relieve = relieve_by_allowing;
        }
        std::vector<deflate_job> jobs = level_jobs(input, count);
        int status = 0;
        {
            compressor_limit limit(c.allowed);
            if (c.through_batch) {
                status = run_deflate_jobs(pool, caller, ctx, jobs.data(), count);
            } else {
                std::vector<pool_task> tasks(jobs.size());
                for (size_t i = 0; i < jobs.size(); ++i) {
                    deflate_job& job = jobs[i];
                    job.output_capacity = pool_libdeflate_bound(input.size());
                    job.output = static_cast<uint8_t*>(malloc(job.output_capacity));
                    tasks[i] = pool_task{};
                    tasks[i].kind = task_libdeflate;
                    tasks[i].level = job.level;
                    tasks[i].input = input.data();
                    tasks[i].input_length = input.size();
                    tasks[i].output = job.output;
                    tasks[i].output_capacity = job.output_capacity;
                }
                pool_submit_batch(pool, tasks.data(), count, caller);
                for (size_t i = 0; i < jobs.size(); ++i) {
                    pool_wait(pool, &tasks[i], caller);
                    status |= tasks[i].failed;
                    jobs[i].output_length = tasks[i].output_length;
                }
            }
            EXPECT_EQ(compressors_made_elsewhere.load(), 0) << c.what;
        }
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(relieved_times, c.relief ? 1 : 0) << c.what;
        if (c.status == 0) {
            EXPECT_TRUE(outputs_of(jobs) == one) << c.what;
            EXPECT_EQ(errors.take(), "") << c.what;
        } else {
            EXPECT_EQ(ctx.out_of_memory, 1) << c.what;
            EXPECT_EQ(errors.take(), "fatal error, out of memory\nexiting ungracefully\n")
                << c.what;
        }
        pool_caller_end(caller);
        pool_destroy(pool);
    }
}
