// lumivert-batch's GNU parallel engine for -S: the plan goes to `parallel --pipe` in chunks, each
// chunk one job of `lumivert-batch --worker` on some host, and the records the jobs print come
// back into the journal. Called by lumivert-batch's main.
#pragma once

#include <string>
#include <vector>

#include "batch/options.h"
#include "batch/progress.h"
#include "batch/worker.h"

// The path of `program` in the folders of PATH, or "".
std::string on_path(const char* program);

// Runs the items through GNU parallel on options.hosts, appending each record to journal_fd.
// 0; or 1 with `engine_error` saying what failed (GNU parallel, the journal). It returns only
// when every process GNU parallel started has ended, whichever way GNU parallel ended.
int run_remote(const batch_options& options, const std::vector<work_item>& items, int journal_fd,
               progress_state& progress, std::string& engine_error);
