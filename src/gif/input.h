// Block-level input shared by the whole decoder: the stream being read with the two streams the
// decoder prints to, exact reads, the data sub-block reader and the read-error summary with the
// counters it reports from. The stream reader, the extension handler, the LZW decoder and the
// image decoder use it; it uses none of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "store/store.h"

namespace lumivert {

// What the summary reports from; the stream reader resets both at the start of every stream.
struct read_error_record {
    int complete_image_count;
    int read_error_reported; // the summary has been printed for this stream
};

struct gif_input {
    FILE* stream; // the GIF
    FILE* output; // the role of standard output
    FILE* errors; // the role of standard error: every message of the decoder
    // Set by read_sub_block at every length byte it reads: 1 when it was the block terminator.
    // It is never reset between images; the LZW decoder reads it at the end code.
    int terminator_seen;
    read_error_record read_error;
    conversion_watch* watch; // where the lines that tell why are noted; null for none
};

// The stream that named inputs are read through, made once per context and handed each file's
// descriptor in turn. A stream opened per file takes the C library's lock over its list of
// every open stream, at the opening and at the closing, and the threads of a batch of small
// files queue on that lock.
struct reusable_input {
    FILE* stream; // null until the first file
    int fd;       // the file being read
};

// `name` opened for reading through the reusable stream; null with errno set when it cannot
// be, ENOMEM when the stream itself could not be made.
FILE* open_reusable_input(reusable_input& reusable, const char* name);

// Ends the reading of `stream`: the file is closed, and the stream kept for the next file when
// it is the reusable one, else closed with it.
void close_input_stream(reusable_input& reusable, FILE* stream);

void free_reusable_input(reusable_input& reusable);

// The errno behind a failed read, 0 when the stream merely ended.
int read_failure_errno(const gif_input& input);

// 0 when all n bytes were read, 1 otherwise (the bytes that did arrive are consumed). It takes
// no lock: the caller holds the stream's (flockfile) while others may use it.
int read_exact(gif_input& input, void* buffer, size_t n);

// The sub-block's length (0 for the terminator), or -1 on failure. `buffer` holds >= 255 bytes.
int read_sub_block(gif_input& input, uint8_t* buffer);

// The count of complete images when `recover_corrupt` is 1 (-r), else -1; prints the summary
// once per stream.
int report_read_error(gif_input& input, int recover_corrupt, int broken_image);

} // namespace lumivert
