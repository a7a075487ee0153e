#include "batch/first_error.h"

#include <cstring>

enum line_kind { line_information, line_detail, line_block_end, line_read_summary, line_reason };

static bool starts_with(const std::string& line, const char* prefix) {
    return line.compare(0, strlen(prefix), prefix) == 0;
}

static bool ends_with(const std::string& line, const char* ending) {
    size_t n = strlen(ending);
    return line.size() >= n && line.compare(line.size() - n, n, ending) == 0;
}

// Lines that report progress or a tolerance after which reading goes on; a failed file may print
// any of them before the line that says why.
static constexpr const char* information_prefixes[] = {
    "lumivert ",
    "reading ",
    "got a '",
    "end of GIF data stream",
    "image is grayscale",
    "trans color is repeated in visible colors",
    "bad version number, not '87a' or '89a', trying anyway",
    "neither global nor local colormap, using default",
    "LUMIVERT_THREADS=",
    "number of images ",
};

// Lines of the layers below the reader that always come before a line of the caller saying more:
// the sub-block reader, the colour table reader, the LZW decoder and libpng's jump return.
static constexpr const char* detail_lines[] = {
    "error in getting DataBlock size",
    "error in reading DataBlock",
    "bad colormap",
    "ran off the end of my bits",
    "missing EOD in data stream (common occurence)",
    "circular table entry BIG ERROR",
    "circular table STACK OVERFLOW!",
    "setjmp returns error condition",
};

// The reader's own ends of reading; the read-error summary that may follow says the same and what
// -r would save.
static constexpr const char* block_end_prefixes[] = {
    "EOF / read error on image data",
    "EOF / read error on extention function code",
    "couldn't read left/top/width/height",
    "error reading local colormap",
    "bogus character 0x",
    "skipping unknown extension 0x",
};

static line_kind kind_of(const std::string& line, const std::string& path) {
    if (line.empty() || line == path + ":") {
        return line_information;
    }
    for (const char* prefix : information_prefixes) {
        if (starts_with(line, prefix)) {
            return line_information;
        }
    }
    // lumivert's image summary ("6 colors used, ...") and lumivert-apng's ("240 frames, ...").
    if (line[0] >= '0' && line[0] <= '9' &&
        (line.find(" colors used, ") != std::string::npos ||
         line.find(" frame") != std::string::npos)) {
        return line_information;
    }
    for (const char* detail : detail_lines) {
        if (line == detail) {
            return line_detail;
        }
    }
    for (const char* prefix : block_end_prefixes) {
        if (starts_with(line, prefix)) {
            return line_block_end;
        }
    }
    if (starts_with(line, "image reading error, use option -r to recover")) {
        return line_read_summary;
    }
    return line_reason;
}

std::string first_error_message(const std::string& messages, const std::string& path) {
    std::string first_detail;
    std::string first_block_end;
    size_t start = 0;
    while (start < messages.size()) {
        size_t end = messages.find('\n', start);
        if (end == std::string::npos) {
            end = messages.size();
        }
        std::string line = messages.substr(start, end - start);
        start = end + 1;
        // The progress display rewrites its line with carriage returns; what follows the last one
        // is what a terminal would show.
        size_t return_at = line.find_last_of('\r');
        if (return_at != std::string::npos) {
            line.erase(0, return_at + 1);
        }
        // The read-error summary ends in a space when it names no broken image.
        while (ends_with(line, " ")) {
            line.pop_back();
        }
        switch (kind_of(line, path)) {
        case line_information:
            break;
        case line_detail:
            if (first_detail.empty()) {
                first_detail = line;
            }
            break;
        case line_block_end:
            if (first_block_end.empty()) {
                first_block_end = line;
            }
            break;
        case line_read_summary:
            return line;
        case line_reason:
            if (!first_block_end.empty()) {
                return first_block_end;
            }
            if (starts_with(line, (path + ": ").c_str())) {
                return line.substr(path.size() + 2);
            }
            return line;
        }
    }
    return !first_block_end.empty() ? first_block_end : first_detail;
}
