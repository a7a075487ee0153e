// lumivert-batch's GNU parallel engine for -S: the plan goes to `parallel --pipe` in chunks, each
// chunk one job of `lumivert-batch --worker` on some host, and the records the jobs print come
// back into the journal. Called by lumivert-batch's main.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "batch/options.h"
#include "batch/progress.h"
#include "batch/worker.h"

// The path of `program` in the folders of PATH, or "".
std::string on_path(const char* program);

// The chunks of a run over files of these sizes, in their order: the index one past each
// chunk's last file. A chunk takes files while it holds fewer than `max_files` and their
// bytes stay within `max_bytes`, so a file of more goes alone. A run that makes fewer chunks than
// `slots` (the jobs at once) is cut into that many instead (or one per file), each within an
// even share of the files and bytes left, so that every slot has work. The chunks depend on the
// sizes and these numbers alone.
std::vector<size_t> chunk_ends(const std::vector<uint64_t>& sizes, uint64_t max_bytes,
                               size_t max_files, size_t slots);

// The entries of a GNU parallel --sshlogin list: split at commas, where ",," and "\," stand for
// a comma inside an entry.
std::vector<std::string> sshlogin_entries(const std::string& hosts);

// Runs the items through GNU parallel on options.hosts, appending each record to journal_fd.
// 0; or 1 with `engine_error` saying what failed (GNU parallel, the journal). It returns only
// when every process GNU parallel started has ended, whichever way GNU parallel ended.
int run_remote(const batch_options& options, const std::vector<work_item>& items, int journal_fd,
               progress_state& progress, std::string& engine_error);
