/* What the library asks of the system that emscripten's C library declares but does not give:
 * the CPUs the process may run on, which in a browser are the logical cores it reports. */
#define _GNU_SOURCE
#include <emscripten/threading.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>

int sched_getaffinity(pid_t pid, size_t size, cpu_set_t* set) {
    (void)pid;
    memset(set, 0, size);
    int cores = emscripten_num_logical_cores();
    for (int cpu = 0; cpu < cores && (size_t)cpu < size * 8; ++cpu) {
        ((unsigned char*)set)[cpu / 8] |= (unsigned char)(1u << (cpu % 8));
    }
    return 0;
}

int __sched_cpucount(size_t size, const cpu_set_t* set) {
    int count = 0;
    for (size_t index = 0; index < size; ++index) {
        unsigned char bits = ((const unsigned char*)set)[index];
        for (; bits != 0; bits &= (unsigned char)(bits - 1)) {
            ++count;
        }
    }
    return count;
}

/* The pool maps its workers' stacks itself; emscripten's pthread_create takes a stack given in
 * the attributes, but its C library leaves out the call that gives one. As in musl (whose
 * internal names for the fields are __u.__s[0] and [2]), the address kept is the stack's top,
 * from which it grows down. */
int pthread_attr_setstack(pthread_attr_t* attributes, void* address, size_t size) {
    attributes->__u.__s[2] = (unsigned)((size_t)address + size);
    attributes->__u.__s[0] = (unsigned)size;
    return 0;
}
