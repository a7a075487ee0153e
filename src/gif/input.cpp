#include "gif/input.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

namespace lumivert {

// The descriptor is looked up at each call, which is what lets one stream serve file after file.
// The cookie is the address of the reusable_input, so that object must not move while its stream
// exists.
static ssize_t read_descriptor(void* cookie, char* buffer, size_t size) {
    auto* reusable = static_cast<reusable_input*>(cookie);
    for (;;) {
        ssize_t n = read(reusable->fd, buffer, size);
        // A read interrupted by a signal is repeated; returned as -1, it would set the stream's
        // error flag.
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

FILE* open_reusable_input(reusable_input& reusable, const char* name) {
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    if (reusable.stream == nullptr) {
        cookie_io_functions_t functions{};
        // With no close callback, fclose on this stream leaves the descriptor open, so
        // close_input_stream closes it itself.
        functions.read = read_descriptor;
        reusable.stream = fopencookie(&reusable, "rb", functions);
        if (reusable.stream == nullptr) {
            // close may overwrite the errno that the caller is to see.
            int error = errno;
            close(fd);
            errno = error;
            return nullptr;
        }
    }
    reusable.fd = fd;
    return reusable.stream;
}

void close_input_stream(reusable_input& reusable, FILE* stream) {
    if (stream != reusable.stream) {
        fclose(stream);
        return;
    }
    close(reusable.fd);
    reusable.fd = -1;
    // What was read ahead, and the end or the error met, were that file's.
    __fpurge(stream);
    clearerr(stream);
}

void free_reusable_input(reusable_input& reusable) {
    if (reusable.stream != nullptr) {
        fclose(reusable.stream);
        reusable.stream = nullptr;
    }
}

int read_failure_errno(const gif_input& input) {
    // At a plain end of file errno may still hold an earlier call's value.
    return ferror(input.stream) != 0 ? errno : 0;
}

// The decoder holds the stream's lock while it lives (gif/reader.h), so each read goes without
// taking it: for a small file the locking was a good part of the reading.
int read_exact(gif_input& input, void* buffer, size_t n) {
    if (n == 1) {
        int c = getc_unlocked(input.stream);
        if (c == EOF) {
            return 1;
        }
        *static_cast<uint8_t*>(buffer) = static_cast<uint8_t>(c);
        return 0;
    }
    return fread_unlocked(buffer, 1, n, input.stream) == n ? 0 : 1;
}

int read_sub_block(gif_input& input, uint8_t* buffer) {
    uint8_t length;
    if (read_exact(input, &length, 1) != 0) {
        report_error(input.errors, input.watch, error_read, read_failure_errno(input), note_detail,
                     "error in getting DataBlock size");
        return -1;
    }
    input.terminator_seen = length == 0 ? 1 : 0;
    if (length == 0) {
        return 0;
    }
    if (read_exact(input, buffer, length) != 0) {
        report_error(input.errors, input.watch, error_read, read_failure_errno(input), note_detail,
                     "error in reading DataBlock");
        return -1;
    }
    return length;
}

// The summary is printed in pieces that make one line; the pieces depend on what -r would save.
// Deliberately not one report_error: the printed line keeps a space before its end when only
// complete images would be saved, and the noted one, which callers show as it is, has none.
int report_read_error(gif_input& input, int recover_corrupt, int broken_image) {
    int complete = input.read_error.complete_image_count;
    if (recover_corrupt == 1) {
        return complete;
    }
    if (input.read_error.read_error_reported == 1) {
        return -1;
    }
    // Nothing could be saved, so nothing is printed and the summary stays unreported for a later
    // call.
    if (complete <= 0 && broken_image == 0) {
        return -1;
    }
    FILE* errors = input.errors;
    fprintf(errors, "image reading error, use option -r to recover ");
    // Starts with a space to follow "recover" directly; the longest int gives 27 characters, which
    // fit.
    char images[40] = "";
    if (complete > 0) {
        fprintf(errors, "%d complete image%s ", complete, complete > 1 ? "s" : "");
        snprintf(images, sizeof images, " %d complete image%s", complete, complete > 1 ? "s" : "");
        if (broken_image == 1) {
            fprintf(errors, "and ");
        }
    }
    if (broken_image == 1) {
        fprintf(errors, "partial data of a broken image");
    }
    fprintf(errors, "\n");
    watch_note_error(input.watch, error_damaged, 0, note_summary,
                     "image reading error, use option -r to recover%s%s", images,
                     broken_image == 1 ? (complete > 0 ? " and partial data of a broken image"
                                                       : " partial data of a broken image")
                                       : "");
    input.read_error.read_error_reported = 1;
    return -1;
}

} // namespace lumivert
