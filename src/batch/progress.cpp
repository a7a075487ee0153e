#include "batch/progress.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/ioctl.h>
#include <unistd.h>

// The line is cut to the terminal's width less one: a line that fills the width or more wraps,
// and each rewrite then scrolls instead of replacing the bar.
static size_t terminal_width() {
    struct winsize size = {};
    if (ioctl(2, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
        return 80;
    }
    return size.ws_col;
}

int progress_mode_of(const char* value, bool terminal, bool file) {
    if (value[0] == '\0') {
        return terminal ? progress_bar : file ? progress_lines : progress_none;
    }
    static constexpr const char* names[] = {"none", "bar", "lines"};
    for (int mode = progress_none; mode <= progress_lines; ++mode) {
        if (strcmp(value, names[mode]) == 0) {
            return mode;
        }
    }
    return -1;
}

static int64_t monotonic_ns() {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::string progress_line(const progress_state& progress, int64_t now_ns) {
    char line[160];
    snprintf(line, sizeof line, "lumivert-batch: %zu/%zu files (%d%%), %zu failed, %lld s",
             progress.done, progress.total,
             static_cast<int>(progress.total > 0 ? progress.done * 100 / progress.total : 100),
             progress.failed, static_cast<long long>((now_ns - progress.started_ns) / 1000000000));
    return line;
}

static void write_line(progress_state& progress, int64_t now) {
    progress.last_line_ns = now;
    progress.last_line_done = progress.done;
    fprintf(stderr, "%s\n", progress_line(progress, now).c_str());
}

void start_progress(progress_state& progress) {
    if (progress.clock == nullptr) {
        progress.clock = monotonic_ns;
    }
    progress.started_ns = progress.clock();
    if (progress.mode == progress_lines && progress.total > 0) {
        write_line(progress, progress.started_ns);
    }
}

// A line at the start, one at most every few seconds while records come, and one at the end
// unless the last said it already: a log shows that the run started, how it goes, and where
// it stopped, whatever its length.
static void show_line(progress_state& progress, bool final) {
    int64_t now = progress.clock();
    bool due = now - progress.last_line_ns >= progress_line_seconds * 1000000000;
    if (final ? progress.last_line_done != progress.done : due) {
        write_line(progress, now);
    }
}

void show_progress(progress_state& progress, bool final) {
    if (progress.mode == progress_none || progress.total == 0) {
        return;
    }
    if (progress.mode == progress_lines) {
        show_line(progress, final);
        return;
    }
    int percent = static_cast<int>(progress.done * 100 / progress.total);
    if (percent == progress.last_percent && !final) {
        return;
    }
    progress.last_percent = percent;
    char bar[21];
    int filled = percent / 5;
    for (int i = 0; i < 20; ++i) {
        bar[i] = i < filled ? '#' : ' ';
    }
    bar[20] = '\0';
    char line[160];
    snprintf(line, sizeof line, "[%s] %3d%% %zu/%zu files, %zu failed", bar, percent, progress.done,
             progress.total, progress.failed);
    size_t width = terminal_width();
    fprintf(stderr, "\r%.*s%s", static_cast<int>(width > 1 ? width - 1 : 1), line,
            final ? "\n" : "");
}

void count_record(const journal_record& record, void* context) {
    progress_state& progress = *static_cast<progress_state*>(context);
    ++progress.done;
    progress.failed += record.status != 0;
    show_progress(progress, false);
}
