// The conversion of one GIF file for lumivert-batch's workers. For now it runs the lumivert
// program as a child process; the library's in-process conversion takes its place behind the
// same declaration, one conversion context per worker thread.
#pragma once

#include <string>
#include <vector>

struct file_outcome {
    int status = 1;                   // lumivert's exit status: 0 converted, else failed
    int images = 0;                   // the number of images lumivert found
    std::vector<std::string> outputs; // the files written, in image order
    std::string first_error;          // the line that says why it failed, "" when it did not
    std::string messages;             // everything lumivert printed for the file
};

// Where lumivert is: beside this program when it is there (the build tree, an install), else
// the one on the PATH. "" when there is none. Set once before the first conversion.
extern std::string lumivert_program;

// One GIF file converted as `lumivert -p LETTERS FILE` converts it, its outputs beside it or,
// with output_dir non-empty, in output_dir with the same file names. LETTERS never holds d: the
// batch renames a converted input itself, after its journal record is written.
file_outcome convert_one_file(const std::string& path, const std::string& output_dir,
                              const std::string& letters);

// The names lumivert gives the outputs of `path` with this many images: ".png" for the first,
// then ".p01", ".p02", ...
std::vector<std::string> output_names(const std::string& path, int images);
