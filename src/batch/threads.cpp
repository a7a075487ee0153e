#include "batch/threads.h"

#include <cerrno>
#include <cstdlib>
#include <sched.h>

int process_cpus() {
    cpu_set_t set;
    int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    cpus = cpus < 1 ? 1 : cpus;
    // Without a binding plugin Slurm leaves the mask whole: the allotment is only in the
    // environment. A value that is not a whole number from 1 up is Slurm's to explain.
    const char* allotted = getenv("SLURM_CPUS_PER_TASK");
    if (allotted != nullptr && allotted[0] >= '1' && allotted[0] <= '9') {
        char* end = nullptr;
        long value = strtol(allotted, &end, 10);
        if (*end == '\0' && value < cpus) {
            cpus = static_cast<int>(value);
        }
    }
    return cpus;
}

static void* run_body(void* body) {
    (*static_cast<const std::function<void()>*>(body))();
    return nullptr;
}

int start_threads(int count, const std::function<void()>& body, std::vector<pthread_t>& threads) {
    int started = 0;
    int refused = 0;
    for (int k = 0; k < count; ++k) {
        pthread_t thread;
        int error =
            pthread_create(&thread, nullptr, run_body, const_cast<std::function<void()>*>(&body));
        if (error != 0) {
            refused = refused == 0 ? error : refused;
            continue;
        }
        threads.push_back(thread);
        ++started;
    }
    if (started < count) {
        errno = refused;
    }
    return started;
}

void join_threads(std::vector<pthread_t>& threads) {
    for (pthread_t thread : threads) {
        pthread_join(thread, nullptr);
    }
    threads.clear();
}
