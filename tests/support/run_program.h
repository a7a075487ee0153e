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
    long max_rss_kb = 0;                          // the child's peak resident memory
    std::vector<std::string> files_while_writing; // see child_setup::signal_while_writing
};

// What the child gets besides its arguments and standard input.
struct child_setup {
    long address_space_limit = 0; // bytes of RLIMIT_AS, 0 for none
    // Bytes of RLIMIT_FSIZE, 0 for none. SIGXFSZ keeps its default action, as under a shell's
    // ulimit -f.
    long file_size_limit = 0;
    long descriptor_limit = 0; // RLIMIT_NOFILE, 0 for none
    // The child removes its (empty) working directory before the program starts, so that
    // nothing can be created there.
    bool vanish_directory = false;
    // Standard error goes into `out` too, interleaved as a shell's 2>&1 would leave it.
    bool merge_stderr = false;
    std::vector<std::string> environment; // NAME=value entries added to the child's
    bool apng = false;                    // run lumivert-apng instead of lumivert
    bool batch = false;                   // run lumivert-batch instead of lumivert
    // When not empty, standard output is this file opened for writing (such as /dev/full), and
    // run_result::out stays empty.
    std::string stdout_path;
    // Descriptors the child closes before the program starts, as a shell's >&- does.
    std::vector<int> closed_descriptors;
    // When not 0: as soon as the progress display shows, the child is stopped, its directory
    // listed into run_result::files_while_writing, and this signal sent before it goes on;
    // SIGPIPE is not sent but raised by the program itself, as standard output's pipe is closed.
    int signal_while_writing = 0;
    // With piped input and a signal_while_writing: only this many bytes of the input are fed
    // at first; once `pending_while_held` temporary files stand in the directory (the program
    // writes its outputs while it reads), the child is stopped, the directory listed, the
    // signal sent, and the rest of the input fed.
    size_t hold_input_at = 0;
    int pending_while_held = 1;
};

// When the environment variable LUMIVERT_WRAPPER is set (for instance to a valgrind command
// line), the program runs under it.
run_result run_lumivert(const std::vector<std::string>& args, const std::string& directory,
                        const stdin_source& input = {}, const child_setup& setup = {});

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

// The threads this process runs now, the caller's included.
int threads_of_this_process();
