#include "apng/deflate_jobs.h"

#include <libdeflate.h>

#include "store/store.h"

static constexpr int level_count = 13;

void run_deflate_jobs(deflate_job* jobs, int count) {
    // A compressor holds the tables of its level; one per level the batch uses, made here, so
    // that a job never waits for another's.
    libdeflate_compressor* compressors[level_count] = {};
    for (int i = 0; i < count; ++i) {
        deflate_job& job = jobs[i];
        libdeflate_compressor*& compressor = compressors[job.level];
        if (compressor == nullptr) {
            compressor = libdeflate_alloc_compressor(job.level);
            if (compressor == nullptr) {
                fatal_out_of_memory();
            }
        }
        size_t bound = libdeflate_zlib_compress_bound(compressor, job.input_length);
        job.output = static_cast<uint8_t*>(must_alloc(bound));
        job.output_length =
            libdeflate_zlib_compress(compressor, job.input, job.input_length, job.output, bound);
    }
    for (libdeflate_compressor* compressor : compressors) {
        if (compressor != nullptr) {
            libdeflate_free_compressor(compressor);
        }
    }
}
