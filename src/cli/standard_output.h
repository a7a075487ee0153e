// Standard output for everything the programs print there (the headings, the counts, the
// progress display, --help and --version), through a stream that keeps the reason of the first
// write that failed. The entry point makes it at the start, hands it to the library as the
// messages' output stream and closes it last, so that a full disk or a closed descriptor
// under standard output fails the run with its reason.
#pragma once

#include <cstdio>

struct standard_output {
    FILE* stream; // null when it could not be made
    int error;    // the errno of the first write that failed, 0 while none has
    char* buffer;
};

// 0, or 1 when memory ran out. The stream is buffered as standard output itself would be.
int open_standard_output(standard_output& output);

// Writes what is still buffered and closes the stream: 0 when every byte went out, else the
// errno of the first write that failed.
int close_standard_output(standard_output& output);
