/*
 * Runs the programs under test as child processes and reports their output, exit status and peak
 * memory. run_lumivert creates the pipes, forks, and lets the child arrange its descriptors,
 * limits and signals before exec, while the parent feeds standard input, drains both outputs and
 * then reaps the child. A test can interrupt the run in two ways: hold_and_interrupt acts while
 * part of the input is held back, interrupt_writing once progress appears on standard output. Both
 * stop the child first, so that the directory listing they store in the result is a steady one.
 */
#include "run_program.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "settings/settings.h"

using namespace lumivert;

#ifndef LUMIVERT_BINARY
#error "LUMIVERT_BINARY must name the program under test"
#endif

bool instrumented_run() {
#ifdef LUMIVERT_SANITIZED
    return true;
#else
    return getenv("LUMIVERT_WRAPPER") != nullptr;
#endif
}

std::string banner() {
    return std::string(lumivert::version_string) + " " + lumivert::build_line + "\n";
}

temp_dir::temp_dir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "lumivert-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a writable, NUL-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        abort();
    }
    path = name.data();
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing, also when a test has already
    // removed the directory.
    std::filesystem::remove_all(path, ignored);
}

std::vector<std::string> list_directory(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// The child is stopped while it is listed, so that the listing shows it in the middle of the
// image, and kept stopped a little longer than the progress display waits between two
// flushes, so that its next progress line meets a closed pipe at once.
static void interrupt_writing(pid_t child, const std::string& directory, int signal_number,
                              pollfd& out, int& open_count, run_result& result) {
    int status = 0;
    kill(child, SIGSTOP);
    // SIGSTOP takes effect at its own time, so the listing must wait until the child is reported
    // stopped.
    waitpid(child, &status, WUNTRACED);
    result.files_while_writing = list_directory(directory);
    if (signal_number == SIGPIPE) {
        close(out.fd);
        // For SIGPIPE nothing is sent: closing the read end makes the child's next write raise it.
        // The -1 makes poll skip this entry, and the lower count lets read_all finish on standard
        // error alone.
        out.fd = -1;
        --open_count;
    } else {
        kill(child, signal_number);
    }
    usleep(50000);
    kill(child, SIGCONT);
}

static void feed(int fd, const std::string& data, size_t from, size_t to) {
    while (from < to) {
        ssize_t n = write(fd, data.data() + from, to - from);
        // The child may quit before it has read everything. That is no failure here, as the test
        // judges the run by its status and output.
        if (n <= 0) {
            return;
        }
        from += static_cast<size_t>(n);
    }
}

static int pending_files(const std::string& directory) {
    int n = 0;
    for (const std::string& name : list_directory(directory)) {
        n += name.rfind(".lumivert-", 0) == 0 ? 1 : 0;
    }
    return n;
}

// Waits (ten seconds at most) until the program has `pending` temporary files, then stops it,
// lists the directory and sends the signal.
static void hold_and_interrupt(pid_t child, const std::string& directory, int signal_number,
                               int pending, run_result& result) {
    // When the time runs out the signal is sent all the same, and the stored listing shows how far
    // the child got.
    for (int waited = 0; waited < 5000 && pending_files(directory) < pending; ++waited) {
        usleep(2000);
    }
    int status = 0;
    kill(child, SIGSTOP);
    waitpid(child, &status, WUNTRACED);
    result.files_while_writing = list_directory(directory);
    kill(child, signal_number);
    kill(child, SIGCONT);
}

// Both pipes are drained together: reading one to its end first could block for good while the
// child waits on the other, full one.
static void read_all(int out_fd, int err_fd, pid_t child, const std::string& directory,
                     int signal_while_writing, run_result& result) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up can arrive without POLLIN, so any event leads to a read, whose 0 then
            // closes the entry.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
                // A percent sign in the output means that the progress display has begun. The
                // signal number is cleared afterwards so that this happens once.
                if (i == 0 && signal_while_writing != 0 &&
                    result.out.find('%') != std::string::npos) {
                    interrupt_writing(child, directory, signal_while_writing, fds[0], open_count,
                                      result);
                    signal_while_writing = 0;
                }
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

run_result run_lumivert(const std::vector<std::string>& args, const std::string& directory,
                        const stdin_source& input, const child_setup& setup) {
    int out_pipe[2];
    int err_pipe[2];
    int in_pipe[2] = {-1, -1};
    int pty_master = -1;
    int pty_slave = -1;
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        abort();
    }
    if (input.kind == stdin_kind::pipe_data && pipe(in_pipe) != 0) {
        abort();
    }
    if (input.kind == stdin_kind::terminal &&
        openpty(&pty_master, &pty_slave, nullptr, nullptr, nullptr) != 0) {
        abort();
    }
    std::vector<std::string> argv_strings;
    if (const char* wrapper = getenv("LUMIVERT_WRAPPER")) {
        std::string words = wrapper;
        size_t at = 0;
        // Splits the wrapper at spaces, skipping runs of them; quotes have no meaning here.
        while (at < words.size()) {
            size_t end = words.find(' ', at);
            if (end == std::string::npos) {
                end = words.size();
            }
            if (end > at) {
                argv_strings.push_back(words.substr(at, end - at));
            }
            at = end + 1;
        }
    }
    argv_strings.push_back(setup.batch  ? LUMIVERT_BATCH_BINARY
                           : setup.apng ? LUMIVERT_APNG_BINARY
                                        : LUMIVERT_BINARY);
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    // These pointers lead into argv_strings, which must not change from here until exec.
    std::vector<char*> argv;
    for (std::string& s : argv_strings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    pid_t child = fork();
    if (child == 0) {
        // The directory is removed after it was entered, so the program runs in one that no longer
        // has a name. rmdir needs it empty, and its path absolute, since it is resolved after
        // chdir.
        if (chdir(directory.c_str()) != 0 ||
            (setup.vanish_directory && rmdir(directory.c_str()) != 0)) {
            _exit(127);
        }
        int in_fd = -1;
        switch (input.kind) {
        case stdin_kind::null_device:
            in_fd = open("/dev/null", O_RDONLY);
            break;
        case stdin_kind::file:
            in_fd = open(input.data.c_str(), O_RDONLY);
            break;
        case stdin_kind::pipe_data:
            in_fd = in_pipe[0];
            // If the child kept its copy of the write end, its own input would never reach the
            // end.
            close(in_pipe[1]);
            break;
        case stdin_kind::terminal:
            in_fd = pty_slave;
            close(pty_master);
            break;
        case stdin_kind::closed:
            break;
        }
        if (in_fd >= 0) {
            dup2(in_fd, 0);
        } else {
            close(0);
        }
        // Opened without O_CREAT, so the path must exist; a relative one is looked up in the run's
        // directory.
        int out_fd =
            setup.stdout_path.empty() ? out_pipe[1] : open(setup.stdout_path.c_str(), O_WRONLY);
        if (out_fd < 0) {
            _exit(127);
        }
        dup2(out_fd, 1);
        if (out_fd != out_pipe[1]) {
            close(out_fd);
        }
        // Merging always uses the pipe, even when standard output goes to stdout_path.
        dup2(setup.merge_stderr ? out_pipe[1] : err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        // Closed after the redirections, so that a test can take away 0, 1 or 2 as well.
        for (int fd : setup.closed_descriptors) {
            close(fd);
        }
        if (setup.address_space_limit > 0) {
            // Soft and hard limit are the same, so an unprivileged program cannot raise it again.
            // Limits survive exec and bind a wrapper too.
            rlimit limit{static_cast<rlim_t>(setup.address_space_limit),
                         static_cast<rlim_t>(setup.address_space_limit)};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (setup.file_size_limit > 0) {
            // As a shell's ulimit -f leaves it: the program itself must keep SIGXFSZ from
            // killing it.
            signal(SIGXFSZ, SIG_DFL);
            rlimit limit{static_cast<rlim_t>(setup.file_size_limit),
                         static_cast<rlim_t>(setup.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (setup.descriptor_limit > 0) {
            // A limit counts every descriptor the program holds: those the test process got from
            // whatever ran it (a CI's logs, a build tool's pipes) would take the program's share.
            syscall(SYS_close_range, 3U, ~0U, 0U);
            rlimit limit{static_cast<rlim_t>(setup.descriptor_limit),
                         static_cast<rlim_t>(setup.descriptor_limit)};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        // As a shell starts it: the test process may ignore SIGPIPE for its own writes.
        signal(SIGPIPE, SIG_DFL);
        for (const std::string& entry : setup.environment) {
            // putenv keeps the pointer instead of copying; the strings in setup last until exec.
            putenv(const_cast<char*>(entry.c_str()));
        }
        // Returns only on failure. A name without a slash is searched in PATH, so a wrapper can be
        // given by its bare name.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // While the parent held these write ends, read_all would never see the end of either output.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pty_slave >= 0) {
        close(pty_slave);
    }
    run_result result;
    int signal_while_writing = setup.signal_while_writing;
    if (input.kind == stdin_kind::pipe_data) {
        close(in_pipe[0]);
        // A child that quits early then makes feed's write fail instead of killing the test
        // process. The setting is process-wide and stays after the run.
        signal(SIGPIPE, SIG_IGN);
        // The program writes little before its input ends, so feeding first is safe for the
        // small streams the tests use.
        size_t held = setup.hold_input_at > 0 && signal_while_writing != 0 ? setup.hold_input_at
                                                                           : input.data.size();
        // With hold_input_at 100 and 500 bytes of data, 100 go out now and the rest after the
        // signal. Without a signal to send, everything goes out at once.
        feed(in_pipe[1], input.data, 0, held);
        if (held < input.data.size()) {
            hold_and_interrupt(child, directory, signal_while_writing, setup.pending_while_held,
                               result);
            // Already sent, so read_all must not send it again.
            signal_while_writing = 0;
            feed(in_pipe[1], input.data, held, input.data.size());
        }
        close(in_pipe[1]);
    }
    // Drained before the wait, because a child blocked on a full pipe would never exit.
    read_all(out_pipe[0], err_pipe[0], child, directory, signal_while_writing, result);
    int status = 0;
    rusage usage{};
    // wait4 also returns this child's own resource usage; Linux gives ru_maxrss in kilobytes.
    wait4(child, &status, 0, &usage);
    result.max_rss_kb = usage.ru_maxrss;
    // Kept open until the child has ended, as closing the master hangs up its terminal.
    if (pty_master >= 0) {
        close(pty_master);
    }
    // Death by a signal is reported as a shell does it: SIGINT, number 2, gives 130.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

int threads_of_this_process() {
    DIR* tasks = opendir("/proc/self/task");
    int n = 0;
    // Linux lists one entry per thread here, so a single thread gives three entries and a result
    // of 1. If the directory cannot be opened the result is -2.
    while (tasks != nullptr && readdir(tasks) != nullptr) {
        ++n;
    }
    if (tasks != nullptr) {
        closedir(tasks);
    }
    return n - 2; // . and ..
}
