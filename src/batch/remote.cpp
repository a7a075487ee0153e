#include "batch/remote.h"

#include <algorithm>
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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>

#include "batch/journal.h"
#include "batch/summary.h"
#include "batch/threads.h"

extern char** environ;

// A job's login costs about 0.2 s of a loopback host's time (key exchange, a shell, the worker's
// start), what one thread converts of 1.4 MB of GIF or 550 small files: a chunk of 16 MiB or
// 2048 files holds ten times that (BENCHMARKS.md, "Over ssh hosts").
static constexpr uint64_t chunk_bytes = 16 << 20;
static constexpr size_t chunk_files = 2048;

// GNU parallel reads its input a block at a time and warns of a chunk longer than a block: a
// block holds the longest chunk, its plan lines two paths and a tab and a line end each.
static constexpr size_t parallel_block = chunk_files * (2 * PATH_MAX + 2) + 1;

// Tries of a host before it is dropped, and the pause before the second (doubled before each
// further one): a host that refuses now may be a daemon restarting or one that is too busy.
static constexpr int host_tries = 3;
static constexpr int retry_pause_milliseconds = 200;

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

// Cuts the files from `first` on into chunks of at most `max_bytes` and `max_files` each, or, with
// `count` > 0, into `count` chunks, each within an even share of what is left when it begins: the
// last takes all that remains, so that no small chunk is left over for a slot to log in for.
static void cut_chunks(const std::vector<uint64_t>& sizes, uint64_t max_bytes, size_t max_files,
                       size_t count, std::vector<size_t>& ends) {
    uint64_t left_bytes = 0;
    for (uint64_t size : sizes) {
        left_bytes += size;
    }
    size_t k = 0;
    for (size_t chunk = 0; k < sizes.size(); ++chunk) {
        uint64_t bytes_cap = max_bytes;
        size_t files_cap = max_files;
        if (count > 0) {
            size_t chunks_left = count > chunk + 1 ? count - chunk : 1;
            bytes_cap = (left_bytes + chunks_left - 1) / chunks_left;
            files_cap = (sizes.size() - k + chunks_left - 1) / chunks_left;
        }
        uint64_t bytes = 0;
        size_t files = 0;
        while (k < sizes.size() &&
               (files == 0 || (files < files_cap && bytes + sizes[k] <= bytes_cap))) {
            bytes += sizes[k];
            left_bytes -= sizes[k];
            ++files;
            ++k;
        }
        ends.push_back(k);
    }
}

std::vector<size_t> chunk_ends(const std::vector<uint64_t>& sizes, uint64_t max_bytes,
                               size_t max_files, size_t slots) {
    std::vector<size_t> ends;
    cut_chunks(sizes, max_bytes, max_files < 1 ? 1 : max_files, 0, ends);
    size_t wanted = slots < sizes.size() ? slots : sizes.size();
    if (ends.size() < wanted) {
        ends.clear();
        cut_chunks(sizes, max_bytes, max_files, wanted, ends);
    }
    return ends;
}

std::vector<std::string> sshlogin_entries(const std::string& hosts) {
    std::vector<std::string> entries(1);
    for (size_t k = 0; k < hosts.size(); ++k) {
        bool escaped =
            k + 1 < hosts.size() && hosts[k + 1] == ',' && (hosts[k] == ',' || hosts[k] == '\\');
        if (escaped) {
            entries.back() += ',';
            ++k;
        } else if (hosts[k] == ',') {
            entries.emplace_back();
        } else {
            entries.back() += hosts[k];
        }
    }
    std::vector<std::string> kept;
    for (std::string& entry : entries) {
        if (!entry.empty()) {
            kept.push_back(std::move(entry));
        }
    }
    return kept;
}

// An entry as GNU parallel reads it: [@groups/][cpus/][ssh command ]login. `cpus` is 0 when the
// entry gives none, and `command` "" when it names no ssh command of its own.
struct sshlogin {
    int cpus = 0;
    std::string command;
    std::string login;
};

static sshlogin parse_sshlogin(std::string entry) {
    sshlogin parsed;
    if (!entry.empty() && entry[0] == '@') {
        size_t slash = entry.find('/');
        entry = slash == std::string::npos ? "" : entry.substr(slash + 1);
    }
    size_t digits = 0;
    while (digits < entry.size() && entry[digits] >= '0' && entry[digits] <= '9') {
        ++digits;
    }
    if (digits > 0 && digits < entry.size() && entry[digits] == '/') {
        parsed.cpus = atoi(entry.substr(0, digits).c_str());
        entry = entry.substr(digits + 1);
    }
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) {
        entry.pop_back();
    }
    size_t space = entry.find_last_of(' ');
    if (space != std::string::npos) {
        parsed.command = entry.substr(0, space);
        entry = entry.substr(space + 1);
    }
    parsed.login = entry;
    return parsed;
}

// The command that logs in to `host` as GNU parallel would and runs `true` there; "" for this
// machine, and for a login with a password, which only GNU parallel's sshpass can give.
static std::string probe_command(const sshlogin& host) {
    std::string login = host.login;
    if (login == ":" || login.empty()) {
        return "";
    }
    std::string user;
    size_t at = login.find('@');
    if (at != std::string::npos) {
        user = login.substr(0, at + 1);
        if (user.find(':') != std::string::npos) {
            return "";
        }
        login = login.substr(at + 1);
    }
    std::string port;
    size_t colon = login.find(':');
    // Two colons or more are an IPv6 address, which carries no port.
    if (colon != std::string::npos && login.find(':', colon + 1) == std::string::npos) {
        port = login.substr(colon + 1);
        login = login.substr(0, colon);
    }
    const char* from_environment = getenv("PARALLEL_SSH");
    std::string command = !host.command.empty() ? host.command
                          : from_environment != nullptr && from_environment[0] != '\0'
                              ? from_environment
                              : "ssh";
    if (!port.empty()) {
        command += " -p " + shell_quoted(port);
    }
    return command + " " + shell_quoted(user + login) + " true";
}

struct probe {
    pid_t pid = -1;
    int error_fd = -1;
    std::string error_text;
};

// Starts `command` under /bin/sh with its standard error into a pipe, in a process group of its
// own, as GNU parallel is, so that a stop of the batch ends it whole. 0, or -1.
static int start_probe(const std::string& command, probe& started) {
    int error_pipe[2];
    if (pipe2(error_pipe, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, error_pipe[1], 2);
    std::string shell_command = command;
    char shell[] = "/bin/sh";
    char dash_c[] = "-c";
    char* argv[] = {shell, dash_c, &shell_command[0], nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    int failure = posix_spawn(&started.pid, shell, &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(error_pipe[1]);
    if (failure != 0) {
        close(error_pipe[0]);
        return -1;
    }
    started.error_fd = error_pipe[0];
    return 0;
}

// Whether the probe logged in; what it said on standard error is kept in `error_text`. A stop
// ends a probe that waits on, for an ssh that hangs may wait minutes for its connection.
static bool finish_probe(probe& started) {
    started.error_text.clear();
    char buffer[4096];
    bool ended = false;
    for (;;) {
        if (stop_requested != 0 && !ended) {
            kill(-started.pid, SIGTERM);
            kill(-started.pid, SIGCONT);
            ended = true;
        }
        struct pollfd wanted = {started.error_fd, POLLIN, 0};
        if (poll(&wanted, 1, poll_milliseconds) <= 0) {
            continue;
        }
        ssize_t n = read(started.error_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        started.error_text.append(buffer, static_cast<size_t>(n));
    }
    close(started.error_fd);
    int status = 0;
    while (waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static std::string last_line(const std::string& text) {
    size_t end = text.find_last_not_of("\r\n");
    if (end == std::string::npos) {
        return "";
    }
    size_t start = text.find_last_of('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start + 1));
}

// The entries of -S that can be reached: each remote host logs in once, all at once, and one
// that fails is tried again after a pause, up to host_tries times; a host still failing then is
// dropped with a line saying so. GNU parallel would try it again for every chunk it hands out.
static std::vector<std::string> reachable_hosts(const std::vector<std::string>& entries) {
    std::vector<std::string> commands;
    std::vector<bool> reached;
    for (const std::string& entry : entries) {
        commands.push_back(probe_command(parse_sshlogin(entry)));
        reached.push_back(commands.back().empty());
    }
    std::vector<probe> probes(entries.size());
    int pause = retry_pause_milliseconds;
    for (int attempt = 1; attempt <= host_tries && stop_requested == 0; ++attempt) {
        if (std::find(reached.begin(), reached.end(), false) == reached.end()) {
            break;
        }
        if (attempt > 1) {
            usleep(static_cast<useconds_t>(pause) * 1000);
            pause *= 2;
        }
        std::vector<bool> started(entries.size(), false);
        for (size_t k = 0; k < entries.size(); ++k) {
            // A probe that cannot start is no sign against the host: GNU parallel tries it.
            if (!reached[k]) {
                started[k] = start_probe(commands[k], probes[k]) == 0;
                reached[k] = !started[k];
            }
        }
        for (size_t k = 0; k < entries.size(); ++k) {
            if (started[k]) {
                reached[k] = finish_probe(probes[k]);
            }
        }
    }
    std::vector<std::string> kept;
    for (size_t k = 0; k < entries.size(); ++k) {
        if (reached[k] || stop_requested != 0) {
            kept.push_back(entries[k]);
            continue;
        }
        std::string reason = last_line(probes[k].error_text);
        fprintf(stderr, "lumivert-batch: %s: cannot be reached, dropped after %d tries%s\n",
                entries[k].c_str(), host_tries,
                reason.empty() ? "" : (" (" + reason + ")").c_str());
    }
    return kept;
}

// The -S list of these entries, for GNU parallel.
static std::string sshlogin_list(const std::vector<std::string>& entries) {
    std::string list;
    for (const std::string& entry : entries) {
        list += list.empty() ? "" : ",";
        for (char c : entry) {
            list += c == ',' ? std::string(",,") : std::string(1, c);
        }
    }
    return list;
}

// The jobs GNU parallel runs at once over these entries: each entry's own CPU count, or -j, or,
// as it finds on a host of as many CPUs, this machine's.
static size_t job_slots(const std::vector<std::string>& entries, int jobs) {
    size_t slots = 0;
    for (const std::string& entry : entries) {
        sshlogin parsed = parse_sshlogin(entry);
        slots += static_cast<size_t>(jobs > 0          ? jobs
                                     : parsed.cpus > 0 ? parsed.cpus
                                                       : process_cpus());
    }
    return slots;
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

// `-j N` is N conversions in all on each host: N jobs of parallel, each worker on one thread,
// and a large file on a pool of N beside them, as on this machine.
// A chunk ends with an empty line, which no line of the plan is, and each job takes one chunk.
static std::vector<std::string> parallel_arguments(const batch_options& options,
                                                   const std::string& hosts) {
    std::vector<std::string> arguments = {"parallel",
                                          "--pipe",
                                          "-N",
                                          "1",
                                          "--recend",
                                          "\n\n",
                                          "--block",
                                          std::to_string(parallel_block),
                                          "--line-buffer",
                                          "--retries",
                                          "3",
                                          "--sshlogin",
                                          hosts};
    if (options.jobs > 0) {
        arguments.insert(arguments.end(), {"--jobs", std::to_string(options.jobs)});
    }
    arguments.insert(arguments.end(), {"-q", folder_of_program() + "/lumivert-batch", "--worker"});
    if (options.jobs > 0) {
        arguments.insert(arguments.end(), {"-j", std::to_string(options.jobs)});
    }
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
static pid_t start_parallel(const batch_options& options, const std::string& hosts, int input_fd,
                            int output_fd, std::string& error) {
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
    std::vector<std::string> arguments = parallel_arguments(options, hosts);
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
static int start_feeder(const std::vector<work_item>& items, size_t slots, int feed_fd,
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
    feeder = [&items, slots, feed_fd, &stop_sent]() {
        // Sized here, while GNU parallel starts; a file that cannot be read counts as empty,
        // and its conversion says why.
        std::vector<uint64_t> sizes(items.size(), 0);
        for (size_t k = 0; k < items.size() && stop_requested == 0; ++k) {
            struct stat status;
            if (stat(items[k].path.c_str(), &status) == 0) {
                sizes[k] = static_cast<uint64_t>(status.st_size);
            }
        }
        std::vector<size_t> ends = chunk_ends(sizes, chunk_bytes, chunk_files, slots);
        size_t k = 0;
        for (size_t end : ends) {
            std::string chunk;
            for (; k < end; ++k) {
                chunk += journal_fields_line({items[k].path, items[k].output_dir});
            }
            if (feed_line(feed_fd, chunk + "\n") != 0) {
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

// The processes whose parent is `parent`, from the parent field of each process's stat line;
// false when /proc cannot be read.
static bool children_of(pid_t parent, std::vector<pid_t>& children) {
    children.clear();
    DIR* processes = opendir("/proc");
    if (processes == nullptr) {
        return false;
    }
    while (struct dirent* entry = readdir(processes)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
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
            if (after != nullptr && sscanf(after, ") %*c %d", &ppid) == 1 && ppid == parent) {
                children.push_back(static_cast<pid_t>(atoi(entry->d_name)));
            }
        }
        fclose(stat_file);
    }
    closedir(processes);
    return true;
}

// GNU parallel after a stop. A SIGHUP is the one signal after which it starts no new chunk and
// lets the jobs under way finish, so that their records still arrive. But it still runs again a
// chunk whose host died, though the stop came before that chunk began again, and it waits on for
// such a chunk though no host may be left to run it. SIGTERM ends it once the jobs it runs are
// none of those under way at the stop, or once no job has run for a while.
struct parallel_stop {
    bool known = false;           // whether the stop is sent and /proc showed the jobs under way
    std::vector<pid_t> under_way; // GNU parallel's jobs when the SIGHUP was sent
    int idle_polls = 0;
    bool terminated = false;
};

static void send_stop(pid_t child, parallel_stop& stop) {
    kill(child, SIGHUP);
    stop.known = children_of(child, stop.under_way);
}

// Looked at after each wait for records; `timed_out` when none came.
static void end_late_jobs(pid_t child, bool timed_out, parallel_stop& stop) {
    std::vector<pid_t> jobs;
    if (stop.terminated || !stop.known || !children_of(child, jobs)) {
        return;
    }
    if (timed_out) {
        stop.idle_polls = jobs.empty() ? stop.idle_polls + 1 : 0;
    }
    bool late_only = !jobs.empty();
    for (pid_t job : jobs) {
        late_only = late_only && std::find(stop.under_way.begin(), stop.under_way.end(), job) ==
                                     stop.under_way.end();
    }
    if (late_only || stop.idle_polls >= idle_polls_before_term) {
        kill(child, SIGTERM);
        stop.terminated = true;
    }
}

// Counts a record in the progress. A chunk whose host died is run again on another, and the
// records its first job sent before the host died come again: a file counts once, as its newest
// record says. `failed_of` holds whether each file counted so far failed.
static void count_newest(const journal_record& record,
                         std::unordered_map<std::string, bool>& failed_of,
                         progress_state& progress) {
    bool failed = record.status != 0;
    auto [counted, first] = failed_of.emplace(record.path, failed);
    if (first) {
        count_record(record, &progress);
        return;
    }
    if (counted->second != failed) {
        progress.failed = failed ? progress.failed + 1 : progress.failed - 1;
        counted->second = failed;
        show_progress(progress, false);
    }
}

// Takes the records GNU parallel prints into the journal until it closes its output; a stop
// reaches GNU parallel as parallel_stop says. 0, or 1 when the journal could not be written.
static int take_records(pid_t child, int from_fd, int journal_fd, const std::string& journal,
                        progress_state& progress, std::atomic<bool>& stop_sent,
                        std::string& engine_error) {
    std::string pending;
    std::unordered_map<std::string, bool> failed_of;
    char buffer[65536];
    int status = 0;
    parallel_stop stop;
    for (;;) {
        if (stop_requested != 0 && !stop_sent) {
            send_stop(child, stop);
            stop_sent = true;
        }
        // A stop's signal ends the wait early (EINTR): it is looked at before any read, which
        // would otherwise wait on for the next record, and with every job quiet for ever.
        struct pollfd wanted = {from_fd, POLLIN, 0};
        bool timed_out = poll(&wanted, 1, poll_milliseconds) <= 0;
        end_late_jobs(child, timed_out, stop);
        if (timed_out) {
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
            count_newest(record, failed_of, progress);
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
    std::vector<std::string> hosts = reachable_hosts(sshlogin_entries(options.hosts));
    if (stop_requested != 0) {
        return 0;
    }
    if (hosts.empty()) {
        engine_error = "no host of -S can be reached";
        return 1;
    }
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
    pid_t child = start_parallel(options, sshlogin_list(hosts), to_parallel[0], from_parallel[1],
                                 engine_error);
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
    if (start_feeder(items, job_slots(hosts, options.jobs), to_parallel[1], stop_sent, feeder,
                     feeder_thread) != 0) {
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
