// Runs the built lumivert binary as a user would, in a chosen directory, with a chosen standard
// input, and collects its exit status, standard output and standard error.
#pragma once

#include <string>
#include <vector>

enum class stdin_kind { null_device, file, pipe_data, terminal, closed };

struct stdin_source {
    stdin_kind kind = stdin_kind::null_device;
    std::string data; // the file's path for file, the bytes for pipe_data
};

struct run_result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
    long max_rss_kb = 0; // the child's peak resident memory
};

// address_space_limit (bytes, 0 for none) lowers RLIMIT_AS in the child. When the environment
// variable LUMIVERT_WRAPPER is set (for instance to a valgrind command line), the program runs
// under it.
// With vanish_directory the child removes its (empty) working directory before the program
// starts, so that nothing can be created there.
run_result run_lumivert(const std::vector<std::string>& args, const std::string& directory,
                        const stdin_source& input = {}, long address_space_limit = 0,
                        bool vanish_directory = false);

// A fresh temporary directory, removed again by ~temp_dir.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::string operator/(const std::string& name) const {
        return path + "/" + name;
    }
};

// True when the program runs under a wrapper or a sanitizer, where address-space limits and
// peak memory do not mean what they mean for the plain program.
bool instrumented_run();

// The banner line the program prints first.
std::string banner();

// Files in the directory, sorted.
std::vector<std::string> list_directory(const std::string& directory);
