#include "cli/standard_output.h"

#include <cerrno>
#include <cstdlib>
#include <stdio_ext.h>
#include <unistd.h>

// stdio drops the bytes of a write that fails and forgets why, and the library flushes after
// every heading and every piece of the progress display: by the end of a run nothing is left
// whose writing could fail again and tell. So the reason is kept here, where the write is made.
static ssize_t write_descriptor(void* cookie, const char* bytes, size_t size) {
    auto* output = static_cast<standard_output*>(cookie);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(STDOUT_FILENO, bytes + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (output->error == 0) {
                output->error = n < 0 ? errno : EIO;
            }
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
}

int open_standard_output(standard_output& output) {
    output.stream = nullptr;
    output.error = 0;
    // The buffering decides where the bytes reach the descriptor among standard error's lines,
    // so it is standard output's own: stdio chooses it for the descriptor (a terminal's is
    // line-buffered, a file's or a pipe's by its block size) at the first byte, which is put
    // into the buffer here and dropped again.
    fputc(' ', stdout);
    size_t size = __fbufsize(stdout);
    int mode = __flbf(stdout) != 0 ? _IOLBF : _IOFBF;
    __fpurge(stdout);
    output.buffer = static_cast<char*>(malloc(size > 0 ? size : BUFSIZ));
    cookie_io_functions_t functions{};
    functions.write = write_descriptor;
    output.stream = output.buffer == nullptr ? nullptr : fopencookie(&output, "w", functions);
    if (output.stream == nullptr) {
        free(output.buffer);
        output.buffer = nullptr;
        return 1;
    }
    setvbuf(output.stream, output.buffer, mode, size > 0 ? size : BUFSIZ);
    return 0;
}

int close_standard_output(standard_output& output) {
    if (output.stream == nullptr) {
        return 0;
    }
    int failed = fflush(output.stream) != 0 || ferror(output.stream) != 0 ? 1 : 0;
    fclose(output.stream);
    output.stream = nullptr;
    free(output.buffer);
    output.buffer = nullptr;
    return output.error != 0 ? output.error : failed == 1 ? EIO : 0;
}
