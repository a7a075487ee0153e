// lumivert-batch's progress: at a terminal one bar on standard error, rewritten in place as
// records arrive; in a file (a Slurm or CI log) a line every few seconds; in a pipe nothing.
// Called by lumivert-batch's main and by its engines for each record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "batch/journal.h"

// How the progress is shown: --progress=none, bar or lines.
enum progress_mode { progress_none, progress_bar, progress_lines };

// Seconds between two lines of progress_lines.
constexpr int64_t progress_line_seconds = 5;

struct progress_state {
    progress_mode mode = progress_none;
    size_t total = 0;
    size_t done = 0;
    size_t failed = 0;
    int last_percent = -1;
    int64_t started_ns = 0;   // the clock when the run began to convert
    int64_t last_line_ns = 0; // the clock at the last line
    size_t last_line_done = 0;
    // Nanoseconds, read at the start, for each record and at the end: the monotonic clock, but
    // for tests, which give their own, so that what they see never hangs on the machine's speed.
    int64_t (*clock)() = nullptr;
};

// Before the first conversion: the clock starts, and progress_lines writes its first line.
void start_progress(progress_state& progress);

// The mode that --progress's value names ("" for the default: a bar at a terminal, lines when
// standard error is a file, none else). -1 for a value that names none.
int progress_mode_of(const char* value, bool terminal, bool file);

// Shows the progress on standard error; `final` ends the bar's line, or writes the last line.
void show_progress(progress_state& progress, bool final);

// One line of progress_lines, without its line end: "lumivert-batch: 40/200 files (20%), 1
// failed, 12 s".
std::string progress_line(const progress_state& progress, int64_t now_ns);

// A worker's on_record: counts the record on the progress_state at `context`.
void count_record(const journal_record& record, void* context);
