// The worker of lumivert-batch: converts a list of files with as many conversions at once as it
// has threads, and hands each finished file's record to its sink (the journal, or standard
// output when GNU parallel runs the worker on another host) before, under -d, the input is
// renamed. Called by lumivert-batch's main, for the whole plan on this machine or for one chunk.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "batch/journal.h"

struct work_item {
    std::string path;       // absolute
    std::string output_dir; // "" beside the input
};

struct worker_setup {
    int threads = 1;
    // The threads the large files compress on; 0 for as many as conversions run at once.
    int pool_threads = 0;
    std::string letters; // lumivert's letters; d is done by the worker itself
    int record_fd = -1;  // where the records go, one write() each
    // Each record's outputs are on disk, data and folder entries, before it is written; false
    // for --no-sync.
    bool sync = true;
    // Called under the worker's lock after each record was written; may be empty.
    void (*on_record)(const journal_record& record, void* context) = nullptr;
    void* context = nullptr;
};

// Set by the batch's signal handler: no file is started once it is set. An atomic rather than a
// volatile sig_atomic_t, since the worker threads read it too; a lock-free atomic is safe to
// store from a signal handler.
extern std::atomic<int> stop_requested;

// run_worker's failures, with errno saying why: a record could not be written (the worker then
// stopped, and that file's input was not renamed), or not one conversion thread could start
// (nothing was converted).
constexpr int worker_journal_failed = -1;
constexpr int worker_no_thread = -2;

// 0 when every record was written, else one of the failures above.
int run_worker(const std::vector<work_item>& items, const worker_setup& setup);
