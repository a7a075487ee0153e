#include "batch/remote.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "batch/journal.h"
#include "batch/threads.h"

extern char** environ;

// Files per job: enough that starting a job on a host costs little beside its conversions.
static constexpr size_t chunk_files = 64;

// How long a wait for a pipe lasts before a stop is looked at again.
static constexpr int poll_milliseconds = 100;

// How many waits without a job GNU parallel gets to end by itself after a stop.
static constexpr int idle_polls_before_term = 10;

std::string on_path(const char* program) {
    const char* path = getenv("PATH");
    std::string folders = path != nullptr ? path : "";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) {
            end = folders.size();
        }
        std::string candidate = folders.substr(start, end - start) + "/" + program;
        if (end > start && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return "";
}

static std::string folder_of_program() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        return "";
    }
    std::string path(buffer, static_cast<size_t>(n));
    return path.substr(0, path.find_last_of('/'));
}

// `-j N` is N conversions in all on each host: N jobs of parallel, each worker on one thread.
static std::vector<std::string> parallel_arguments(const batch_options& options) {
    std::vector<std::string> arguments = {
        "parallel",      "--pipe",    "-N", std::to_string(chunk_files),
        "--line-buffer", "--retries", "3",  "--sshlogin",
        options.hosts};
    if (options.jobs > 0) {
        arguments.insert(arguments.end(), {"--jobs", std::to_string(options.jobs)});
    }
    arguments.insert(arguments.end(), {"-q", folder_of_program() + "/lumivert-batch", "--worker"});
    if (options.no_sync) {
        arguments.push_back("--no-sync");
    }
    if (!options.letters.empty()) {
        arguments.insert(arguments.end(), {"-o", options.letters});
    }
    return arguments;
}

// GNU parallel in a process group of its own, so that a Ctrl-C at the terminal reaches the batch
// alone, which then asks GNU parallel to stop. The pid, or -1 with `error` set.
static pid_t start_parallel(const batch_options& options, int input_fd, int output_fd,
                            std::string& error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        sigaddset(&signals, signal_number);
    }
    posix_spawnattr_setsigdefault(&attributes, &signals);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                              POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> arguments = parallel_arguments(options);
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(&argument[0]);
    }
    argv.push_back(nullptr);
    std::string parallel = on_path("parallel");
    pid_t child = -1;
    int failure =
        posix_spawn(&child, parallel.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failure != 0) {
        error = std::string("cannot run GNU parallel: ") + strerror(failure);
        return -1;
    }
    return child;
}

// Writes all of `line`, waiting for room in the pipe a short while at a time so that a stop is
// seen even when GNU parallel has stopped reading. 0, or -1 when stopped or the pipe broke.
static int feed_line(int fd, const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
        if (stop_requested != 0) {
            return -1;
        }
        struct pollfd wanted = {fd, POLLOUT, 0};
        if (poll(&wanted, 1, poll_milliseconds) <= 0) {
            continue;
        }
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// The plan is fed from a thread of its own, so that a full pipe in one direction cannot stop
// the other. The thread takes none of the stop signals: they go to the thread that reads.
// After a stop the feeder holds GNU parallel's input open until the SIGHUP is sent: the end of
// the input would start a job for the chunk it ends. `feeder` holds what the thread runs, and
// lives as long as it. 0, or -1 with errno when the thread could not start: the input is then
// closed, and GNU parallel ends without a job.
static int start_feeder(const std::vector<work_item>& items, int feed_fd,
                        const std::atomic<bool>& stop_sent, std::function<void()>& feeder,
                        std::vector<pthread_t>& thread) {
    sigset_t blocked;
    sigset_t saved;
    sigemptyset(&blocked);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&blocked, signal_number);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, &saved);
    fcntl(feed_fd, F_SETFL, fcntl(feed_fd, F_GETFL) | O_NONBLOCK);
    feeder = [&items, feed_fd, &stop_sent]() {
        for (const work_item& item : items) {
            if (feed_line(feed_fd, journal_fields_line({item.path, item.output_dir})) != 0) {
                break;
            }
        }
        while (stop_requested != 0 && !stop_sent) {
            usleep(1000);
        }
        close(feed_fd);
    };
    int started = start_threads(1, feeder, thread);
    int error = errno;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (started == 0) {
        close(feed_fd);
        errno = error;
        return -1;
    }
    return 0;
}

// Whether `parent` has a child process, from the parent field of each process's stat line.
static bool has_children(pid_t parent) {
    DIR* processes = opendir("/proc");
    if (processes == nullptr) {
        return true;
    }
    bool found = false;
    while (struct dirent* entry = readdir(processes)) {
        if (found || entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        char name[300];
        snprintf(name, sizeof name, "/proc/%s/stat", entry->d_name);
        FILE* stat_file = fopen(name, "r");
        if (stat_file == nullptr) {
            continue;
        }
        char line[512];
        if (fgets(line, sizeof line, stat_file) != nullptr) {
            // The command name in parentheses may hold anything; the fields after it do not.
            const char* after = strrchr(line, ')');
            int ppid = 0;
            found = after != nullptr && sscanf(after, ") %*c %d", &ppid) == 1 && ppid == parent;
        }
        fclose(stat_file);
    }
    closedir(processes);
    return found;
}

// Takes the records GNU parallel prints into the journal until it closes its output. A stop
// reaches GNU parallel as SIGHUP, the one signal after which it starts no new job and lets the
// jobs under way finish, so that their records still arrive. 0, or 1 when the journal could not
// be written.
static int take_records(pid_t child, int from_fd, int journal_fd, const std::string& journal,
                        progress_state& progress, std::atomic<bool>& stop_sent,
                        std::string& engine_error) {
    std::string pending;
    char buffer[65536];
    int status = 0;
    int idle_polls = 0;
    bool terminated = false;
    for (;;) {
        if (stop_requested != 0 && !stop_sent) {
            kill(child, SIGHUP);
            stop_sent = true;
        }
        struct pollfd wanted = {from_fd, POLLIN, 0};
        if (poll(&wanted, 1, poll_milliseconds) == 0) {
            // After a SIGHUP, GNU parallel waits on for a job whose host died, to retry it,
            // though it may start no job: once no job has run for a while, SIGTERM ends it and
            // kills nothing.
            idle_polls = stop_sent && !has_children(child) ? idle_polls + 1 : 0;
            if (idle_polls >= idle_polls_before_term && !terminated) {
                kill(child, SIGTERM);
                terminated = true;
            }
            continue;
        }
        ssize_t n = read(from_fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return status;
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end = pending.find('\n'); end != std::string::npos;
             start = end + 1, end = pending.find('\n', start)) {
            std::string line = pending.substr(start, end - start);
            journal_record record;
            if (journal_parse_record(line, record) != 0) {
                continue;
            }
            if (status == 0 && journal_append(journal_fd, line + "\n") != 0) {
                engine_error = "cannot write the journal " + journal + ": " + strerror(errno);
                status = 1;
                stop_requested = 1;
            }
            count_record(record, &progress);
        }
        pending.erase(0, start);
    }
}

// GNU parallel's end, then the end of every process it left: a job whose parallel was killed
// goes on converting, and the batch is a subreaper so that such orphans become its children
// and are waited for. The status of GNU parallel.
static int wait_for_all(pid_t child) {
    int child_status = 0;
    while (waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
    }
    for (;;) {
        pid_t ended = waitpid(-1, nullptr, 0);
        if (ended < 0 && errno != EINTR) {
            break;
        }
    }
    return child_status;
}

int run_remote(const batch_options& options, const std::vector<work_item>& items, int journal_fd,
               progress_state& progress, std::string& engine_error) {
    int to_parallel[2];
    int from_parallel[2];
    if (pipe2(to_parallel, O_CLOEXEC) != 0) {
        engine_error = std::string("cannot create a pipe: ") + strerror(errno);
        return 1;
    }
    if (pipe2(from_parallel, O_CLOEXEC) != 0) {
        engine_error = std::string("cannot create a pipe: ") + strerror(errno);
        close(to_parallel[0]);
        close(to_parallel[1]);
        return 1;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t child = start_parallel(options, to_parallel[0], from_parallel[1], engine_error);
    close(to_parallel[0]);
    close(from_parallel[1]);
    if (child < 0) {
        close(to_parallel[1]);
        close(from_parallel[0]);
        return 1;
    }
    std::atomic<bool> stop_sent{false};
    std::function<void()> feeder;
    std::vector<pthread_t> feeder_thread;
    std::string feeder_error;
    if (start_feeder(items, to_parallel[1], stop_sent, feeder, feeder_thread) != 0) {
        feeder_error = std::string("cannot start a thread: ") + strerror(errno);
    }
    int status = take_records(child, from_parallel[0], journal_fd, options.journal, progress,
                              stop_sent, engine_error);
    close(from_parallel[0]);
    // GNU parallel is gone: nobody is left to send a stop to.
    stop_sent = true;
    join_threads(feeder_thread);
    if (status == 0 && !feeder_error.empty()) {
        engine_error = feeder_error;
        status = 1;
    }
    int child_status = wait_for_all(child);
    bool stopped = stop_requested != 0;
    if (status == 0 && !stopped && !(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0)) {
        engine_error = WIFEXITED(child_status) ? "GNU parallel ended with status " +
                                                     std::to_string(WEXITSTATUS(child_status))
                                               : std::string("GNU parallel was killed by signal ") +
                                                     strsignal(WTERMSIG(child_status));
        status = 1;
    }
    return status;
}
