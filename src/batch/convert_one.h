// The conversion of one GIF file for lumivert-batch's workers, in this process, through a
// library context of the calling thread's own (lib/lumivert.h).
#pragma once

#include <string>
#include <vector>

#include "lib/lumivert.h"

struct file_outcome {
    int status = 1;                   // lumivert's exit status: 0 converted, else failed
    int images = 0;                   // the number of outputs lumivert completed
    std::vector<std::string> outputs; // the files written, in image order
    std::string first_error;          // the line that says why it failed, "" when it did not
    int error = 0;                    // the library's code for the failure (LUMIVERT_E_*)
};

// A conversion thread's own contexts. Made once per thread, so that running out of memory here
// shows once, as a thread that cannot convert. A small file converts on the thread alone: waking
// the pool's workers for its few rows costs more than they save (BENCHMARKS.md, "Folder trees"); a
// large one spreads its pieces over the shared pool.
struct file_converter {
    lumivert_context* context = nullptr; // on the shared pool
    lumivert_context* alone = nullptr;   // on the calling thread alone
};

// 0, or -1 when memory ran out (nothing is left open then). The converter may not move. The
// contexts convert as `lumivert -p LETTERS` does, but for d: the batch renames a converted input
// itself, after its journal record is written.
int open_converter(file_converter& converter, const std::string& letters, lumivert_pool* pool);
void close_converter(file_converter& converter);

// One GIF file converted as `lumivert -p` converts it, its outputs beside it or, with
// output_dir non-empty, in output_dir with the same file names.
file_outcome convert_one_file(file_converter& converter, const std::string& path,
                              const std::string& output_dir);

// The names lumivert gives the outputs of `path` with this many images: ".png" for the first,
// then ".p01", ".p02", ...
std::vector<std::string> output_names(const std::string& path, int images);
