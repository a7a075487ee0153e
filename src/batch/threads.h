// The threads of lumivert-batch (the folder walkers of the plan, the conversions of the worker):
// how many the process may use, and starting them without an exception, so that a thread the
// system refuses costs its share of the work and never the run. Called by the plan, the
// worker and lumivert-batch's main.
#pragma once

#include <functional>
#include <pthread.h>
#include <vector>

// The CPUs this process may run on (its affinity mask: taskset, cgroup cpusets, Slurm's task
// binding), or fewer when SLURM_CPUS_PER_TASK says Slurm allotted the task fewer. At least 1.
int process_cpus();

// Starts up to `count` threads running `body`, which must outlive them, into `threads`: the
// number started. When fewer start, errno is the reason the first one that did not was refused.
int start_threads(int count, const std::function<void()>& body, std::vector<pthread_t>& threads);
void join_threads(std::vector<pthread_t>& threads);
