// Block-level input shared by the whole decoder: exact reads, the data sub-block reader and the
// read-error summary with the counters it reports from. The stream reader, the extension
// handler, the LZW decoder and the image decoder use it; it uses none of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// 0 when all n bytes were read, 1 otherwise (the bytes that did arrive are consumed).
int read_exact(FILE* input, void* buffer, size_t n);

// Set by read_sub_block at every length byte it reads: 1 when it was the block terminator. It
// is never reset between streams; the LZW decoder reads it at the end code.
extern int terminator_seen;

// The sub-block's length (0 for the terminator), or -1 on failure. `buffer` holds >= 255 bytes.
int read_sub_block(FILE* input, uint8_t* buffer);

// What the summary reports from; the stream reader resets both at the start of every stream.
struct read_error_record {
    int complete_image_count;
    int read_error_reported; // the summary has been printed for this stream
};

extern read_error_record read_error_state;

// The count of complete images under -r, else -1; prints the summary once per stream.
int report_read_error(int broken_image);
