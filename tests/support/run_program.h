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
};

// address_space_limit (bytes, 0 for none) lowers RLIMIT_AS in the child.
run_result run_lumivert(const std::vector<std::string>& args, const std::string& directory,
                        const stdin_source& input = {}, long address_space_limit = 0);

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

// The banner line the program prints first.
std::string banner();

// Files in the directory, sorted.
std::vector<std::string> list_directory(const std::string& directory);
