// Whole-buffer compression of independent streams for the animation writer: each job turns its
// input bytes into one complete zlib stream. The jobs of a batch share nothing, so a pool may run
// them in any order on any thread; the bytes of each result depend on its input and level alone.
// For now the batch runs on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct deflate_job {
    const uint8_t* input;
    size_t input_length;
    int level; // libdeflate's, 1 to 12
    // Set by run_deflate_jobs: the stream, must_alloc'd (the caller frees it), and its length.
    uint8_t* output;
    size_t output_length;
};

void run_deflate_jobs(deflate_job* jobs, int count);
