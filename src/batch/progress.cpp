#include "batch/progress.h"

#include <cstdio>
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

void show_progress(progress_state& progress, bool final) {
    if (!progress.shown || progress.total == 0) {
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
