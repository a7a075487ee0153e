#include "batch/worker_entry.h"

#include <cerrno>
#include <string>
#include <unistd.h>
#include <vector>

#include "batch/journal.h"
#include "batch/threads.h"
#include "batch/worker.h"

int worker_main(const batch_options& options) {
    std::vector<work_item> items;
    std::string text;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = read(0, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    for (size_t start = 0, end = 0; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        std::vector<std::string> fields = journal_split_fields(text.substr(start, end - start));
        if (fields.size() == 2 && !fields[0].empty()) {
            items.push_back({fields[0], fields[1]});
        }
    }
    worker_setup setup;
    // One conversion per job: GNU parallel's --jobs is already the number of them on a host.
    setup.threads = 1;
    // A job's large file still spreads over the host's CPUs, as it does on this machine: a
    // chunk that holds one has that file alone, and the other jobs convert small files.
    setup.pool_threads = options.jobs > 0 ? options.jobs : process_cpus();
    setup.letters = options.letters;
    setup.record_fd = 1;
    setup.sync = !options.no_sync;
    return run_worker(items, setup) == 0 ? 0 : 1;
}
