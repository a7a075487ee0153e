// lumivert-batch's progress bar: one line at a terminal, rewritten in place as records arrive,
// and nothing in a pipe. Called by lumivert-batch's main and by its engines for each record.
#pragma once

#include <cstddef>

#include "batch/journal.h"

struct progress_state {
    bool shown = false;
    size_t total = 0;
    size_t done = 0;
    size_t failed = 0;
    int last_percent = -1;
};

// Shows the bar at a terminal on standard error; `final` ends its line.
void show_progress(progress_state& progress, bool final);

// A worker's on_record: counts the record on the progress_state at `context`.
void count_record(const journal_record& record, void* context);
