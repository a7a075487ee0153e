// lumivert-batch's summary: what the journal says of each file, the counts and the failures,
// printed at the end of a run, and the command that resumes it. Called by lumivert-batch's main.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "batch/journal.h"
#include "batch/options.h"

// What the records say of one file. It points into the records, which outlive it: copying
// 100,000 paths, errors and output lists took longer than reading the journal.
struct file_result {
    bool converted = false;
    const std::string* first_error = nullptr;
    const std::vector<std::string>* outputs = nullptr; // of the success that counts, if any
};

// The result of each file recorded from records[from] on, keyed by the records' absolute paths.
// Hashed: the summary looks up every file of the plan, and nothing needs the results in order.
using file_results = std::unordered_map<std::string_view, file_result>;
file_results results_of(const std::vector<journal_record>& records, size_t from);

struct run_summary {
    size_t total = 0;
    size_t converted = 0;
    size_t skipped = 0;
    size_t up_to_date = 0;
    size_t not_reached = 0;
    std::vector<std::pair<std::string, std::string>> failures; // shown name, first error
    std::vector<std::string> notes; // lines printed after the counts: stale files and the like
    std::string engine_error;       // "" when the engine and the journal did their part
    bool interrupted = false;
};

// "1 file" and "2 files".
std::string count_of_files(size_t count);

// `text` quoted for a POSIX shell, whatever it holds.
std::string shell_quoted(const std::string& text);

// The exit status of a run that did its job, but for some inputs, which failed: told apart from
// 1, a run that could not do its job (the journal, the engine), so that a job array or a
// script can tell broken files from a broken run.
constexpr int inputs_failed = 3;

// Prints the summary to standard error and returns the exit status of the run: 0, 1,
// inputs_failed or 130.
int print_summary(const run_summary& summary, const batch_options& options);
