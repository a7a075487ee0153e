// lumivert-batch: converts every GIF file of folder trees, on this machine's cores or, through
// GNU parallel, on several machines, with a journal that records every finished file and is the
// only source of the summary and of a resume.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "batch/journal.h"
#include "batch/plan.h"
#include "batch/worker.h"

extern char** environ;

static constexpr char usage_text[] =
    "usage: lumivert-batch [-j JOBS] [-S HOSTS] [-l JOURNAL] [--resume] [--dry-run] [-o LETTERS]\n"
    "                      [-O DIR] [-u] [-L] PATH...\n"
    "\n"
    "  PATH          a GIF file, or a folder searched for *.gif and *.GIF at any depth\n"
    "  -j JOBS       conversions at once (default: one per CPU)\n"
    "  -S HOSTS      GNU parallel's --sshlogin list, ':' for this machine\n"
    "  -l JOURNAL    the journal (default: lumivert-batch.log in the current folder)\n"
    "  --resume      go on with the run recorded in the journal: skip what it converted,\n"
    "                try again what failed or was not reached\n"
    "  --dry-run     print the files that would be converted, and how many, and convert nothing\n"
    "  -o LETTERS    option letters for every lumivert run (d h i r s t), as in -o r or -o ds\n"
    "  -O DIR        write the outputs under DIR, in the folders of the inputs below PATH\n"
    "  -u            skip inputs whose first output exists and is not older than the input\n"
    "  -L            follow symbolic links inside the folders (default: list them as skipped)\n";

static constexpr size_t chunk_files = 64;

struct batch_options {
    int jobs = 0;
    std::string hosts;
    std::string journal = "lumivert-batch.log";
    bool resume = false;
    bool dry_run = false;
    std::string letters;
    bool letters_given = false;
    std::string output_dir;
    bool update = false;
    bool follow_links = false;
    bool worker = false;
    std::vector<std::string> paths;
};

static int usage_error(const std::string& message) {
    fprintf(stderr, "lumivert-batch: %s\n", message.c_str());
    fputs(usage_text, stderr);
    return 2;
}

static bool whole_number(const char* text, int& value) {
    if (text[0] < '1' || text[0] > '9' || strlen(text) > 6 ||
        strspn(text, "0123456789") != strlen(text)) {
        return false;
    }
    value = atoi(text);
    return true;
}

// 0, or the exit status of a usage error (or -1 after --help).
static int parse_options(int argc, char** argv, batch_options& options) {
    int index = 1;
    for (; index < argc; ++index) {
        std::string argument = argv[index];
        bool has_value = index + 1 < argc;
        if (argument == "-j" || argument == "-S" || argument == "-l" || argument == "-o" ||
            argument == "-O") {
            if (!has_value) {
                static const std::map<std::string, std::string> needs = {{"-j", "a number"},
                                                                         {"-S", "a host list"},
                                                                         {"-l", "a file name"},
                                                                         {"-o", "option letters"},
                                                                         {"-O", "a folder"}};
                return usage_error(argument + " needs " + needs.at(argument));
            }
            const char* value = argv[++index];
            if (argument == "-j" && !whole_number(value, options.jobs)) {
                return usage_error(std::string("-j needs a whole number from 1 up, not '") + value +
                                   "'");
            }
            if (argument == "-S") {
                options.hosts = value;
            } else if (argument == "-l") {
                options.journal = value;
            } else if (argument == "-o") {
                options.letters = value;
                options.letters_given = true;
                if (options.letters.find_first_not_of("dhirst") != std::string::npos) {
                    return usage_error("-o takes the letters d h i r s t only, not '" +
                                       options.letters + "'");
                }
            } else if (argument == "-O") {
                options.output_dir = value;
            }
        } else if (argument == "--resume") {
            options.resume = true;
        } else if (argument == "--dry-run") {
            options.dry_run = true;
        } else if (argument == "-u") {
            options.update = true;
        } else if (argument == "-L") {
            options.follow_links = true;
        } else if (argument == "--worker") {
            options.worker = true;
        } else if (argument == "-h" || argument == "--help") {
            fputs(usage_text, stdout);
            return -1;
        } else if (argument == "--") {
            ++index;
            break;
        } else if (argument.size() > 1 && argument[0] == '-') {
            return usage_error("unknown option " + argument);
        } else {
            break;
        }
    }
    options.paths.assign(argv + index, argv + argc);
    return 0;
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

static std::string on_path(const char* program) {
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

static void request_stop(int) {
    stop_requested = 1;
}

// --- The progress bar, at a terminal only -----------------------------------------------------

struct progress_state {
    bool shown = false;
    size_t total = 0;
    size_t done = 0;
    size_t failed = 0;
    int last_percent = -1;
};

static void show_progress(progress_state& progress, bool final) {
    if (!progress.shown || progress.total == 0) {
        return;
    }
    int percent = static_cast<int>(progress.done * 100 / progress.total);
    if (percent == progress.last_percent && !final) {
        return;
    }
    progress.last_percent = percent;
    char bar[21];
    int filled = percent / 5;
    for (int i = 0; i < 20; ++i) {
        bar[i] = i < filled ? '#' : ' ';
    }
    bar[20] = '\0';
    fprintf(stderr, "\r[%s] %3d%% %zu/%zu files, %zu failed%s", bar, percent, progress.done,
            progress.total, progress.failed, final ? "\n" : "");
}

static void count_record(const journal_record& record, void* context) {
    progress_state& progress = *static_cast<progress_state*>(context);
    ++progress.done;
    progress.failed += record.status != 0;
    show_progress(progress, false);
}

// --- Remote runs through GNU parallel ---------------------------------------------------------

// The plan goes to GNU parallel's standard input, one escaped line per file, cut into chunks of
// a fixed number of files; each chunk is one job of `lumivert-batch --worker` on some host, and
// its records come back on the job's standard output, a whole line at a time, into the journal.
// A job that fails (a dead host) is retried on another host; a record that arrives twice for
// one file (a retried chunk) does no harm, since the summary takes a success over a failure.
static int run_remote(const batch_options& options, const std::vector<work_item>& items,
                      int journal_fd, progress_state& progress, std::string& engine_error) {
    std::string self = folder_of_program() + "/lumivert-batch";
    std::vector<std::string> arguments = {
        "parallel",      "--pipe",    "-N", std::to_string(chunk_files),
        "--line-buffer", "--retries", "3",  "--sshlogin",
        options.hosts,   "-q",        self, "--worker"};
    if (options.jobs > 0) {
        arguments.insert(arguments.begin() + 1, {"--jobs", std::to_string(options.jobs)});
    }
    if (!options.letters.empty()) {
        arguments.insert(arguments.end(), {"-o", options.letters});
    }
    int to_parallel[2];
    int from_parallel[2];
    if (pipe2(to_parallel, O_CLOEXEC) != 0 || pipe2(from_parallel, O_CLOEXEC) != 0) {
        engine_error = std::string("cannot create a pipe: ") + strerror(errno);
        return 1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_parallel[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_parallel[1], 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A Ctrl-C at the terminal reaches the batch alone; it asks GNU parallel to stop.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(&argument[0]);
    }
    argv.push_back(nullptr);
    std::string parallel = on_path("parallel");
    pid_t child = 0;
    int error = posix_spawn(&child, parallel.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(to_parallel[0]);
    close(from_parallel[1]);
    if (error != 0) {
        close(to_parallel[1]);
        close(from_parallel[0]);
        engine_error = std::string("cannot run GNU parallel: ") + strerror(error);
        return 1;
    }
    // The plan is fed from a thread of its own, so that a full pipe in one direction cannot
    // stop the other.
    int feed_fd = to_parallel[1];
    std::thread feeder([&items, feed_fd]() {
        for (const work_item& item : items) {
            if (stop_requested != 0 ||
                journal_append(feed_fd, journal_fields_line({item.path, item.output_dir})) != 0) {
                break;
            }
        }
        close(feed_fd);
    });
    std::string pending;
    char buffer[65536];
    bool stop_sent = false;
    int status = 0;
    for (;;) {
        if (stop_requested != 0 && !stop_sent) {
            kill(child, SIGTERM);
            stop_sent = true;
        }
        ssize_t n = read(from_parallel[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t end = 0;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            journal_record record;
            if (journal_parse_record(line, record) != 0) {
                continue;
            }
            if (status == 0 && journal_append(journal_fd, line + "\n") != 0) {
                engine_error =
                    "cannot write the journal " + options.journal + ": " + strerror(errno);
                status = 1;
                stop_requested = 1;
            }
            count_record(record, &progress);
        }
    }
    close(from_parallel[0]);
    feeder.join();
    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
    }
    if (status == 0 && !stop_sent && !(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0)) {
        engine_error = WIFEXITED(wait_status) ? "GNU parallel ended with status " +
                                                    std::to_string(WEXITSTATUS(wait_status))
                                              : std::string("GNU parallel was killed by signal ") +
                                                    strsignal(WTERMSIG(wait_status));
        status = 1;
    }
    return status;
}

// The worker as a job of GNU parallel: the chunk on standard input, its records on standard
// output.
static int worker_main(const batch_options& options) {
    std::vector<work_item> items;
    std::string text;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = read(0, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    for (size_t start = 0, end = 0; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        std::vector<std::string> fields = journal_split_fields(text.substr(start, end - start));
        if (fields.size() == 2 && !fields[0].empty()) {
            items.push_back({fields[0], fields[1]});
        }
    }
    worker_setup setup;
    setup.threads = options.jobs > 0 ? options.jobs : 1;
    setup.letters = options.letters;
    setup.record_fd = 1;
    return run_worker(items, setup) == 0 ? 0 : 1;
}

// --- The summary, from the journal --------------------------------------------------------------

struct file_result {
    bool converted = false;
    std::string first_error;
};

static std::map<std::string, file_result> results_of(const std::vector<journal_record>& records,
                                                     size_t from) {
    std::map<std::string, file_result> results;
    for (size_t i = from; i < records.size(); ++i) {
        file_result& result = results[records[i].path];
        // A file converted once stays converted: a record of a retried chunk that came later may
        // not find the input -d has renamed.
        if (!result.converted) {
            result.converted = records[i].status == 0;
            result.first_error = records[i].first_error;
        }
    }
    return results;
}

static std::string resume_command(const batch_options& options) {
    std::string command = "lumivert-batch --resume -l '" + options.journal + "'";
    if (!options.letters.empty()) {
        command += " -o " + options.letters;
    }
    return command;
}

int main(int argc, char** argv) {
    batch_options options;
    int parsed = parse_options(argc, argv, options);
    if (parsed != 0) {
        return parsed < 0 ? 0 : parsed;
    }
    signal(SIGPIPE, SIG_IGN);
    struct sigaction stop = {};
    stop.sa_handler = request_stop;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    // A closed terminal stops the run as Ctrl-C does: dying of SIGHUP would leave the temporary
    // files of the conversions under way behind. nohup's ignored SIGHUP stays ignored.
    struct sigaction hangup = {};
    if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) {
        sigaction(SIGHUP, &stop, nullptr);
    }
    if (options.worker) {
        return worker_main(options);
    }
    if (!options.hosts.empty() && on_path("parallel").empty()) {
        fprintf(stderr, "lumivert-batch: GNU parallel is not installed\n");
        return 2;
    }
    if (options.paths.empty() && !options.resume) {
        return usage_error("no PATH given");
    }
    for (const std::string& path : options.paths) {
        struct stat status;
        if (stat(path.c_str(), &status) != 0) {
            return usage_error("no such file or folder: " + path);
        }
    }
    std::string output_dir;
    if (!options.output_dir.empty()) {
        mkdir(options.output_dir.c_str(), 0777);
        char buffer[PATH_MAX];
        if (realpath(options.output_dir.c_str(), buffer) == nullptr) {
            fprintf(stderr, "lumivert-batch: %s: %s\n", options.output_dir.c_str(),
                    strerror(errno));
            return 1;
        }
        output_dir = buffer;
    }

    // The journal first: a run that cannot record what it does does not start.
    int journal_fd = -1;
    journal_run previous;
    std::vector<journal_record> records;
    if (!options.dry_run || options.resume) {
        std::string error;
        journal_fd = journal_open(options.journal, error);
        if (journal_fd < 0) {
            fprintf(stderr, "lumivert-batch: cannot use the journal %s: %s\n",
                    options.journal.c_str(), error.c_str());
            return 1;
        }
    }
    if (options.resume && journal_read(journal_fd, previous, records) != 0) {
        fprintf(stderr, "lumivert-batch: %s records no run to resume\n", options.journal.c_str());
        return 2;
    }
    std::vector<std::string> paths = options.paths.empty() ? previous.paths : options.paths;
    if (options.resume && !options.letters_given) {
        options.letters = previous.letters;
    }
    batch_plan plan = make_plan(paths, output_dir, options.follow_links);
    if (options.resume) {
        std::vector<std::string> given = plan.roots;
        std::vector<std::string> recorded = previous.paths;
        std::sort(given.begin(), given.end());
        std::sort(recorded.begin(), recorded.end());
        if (given != recorded || previous.output_dir != output_dir) {
            fprintf(stderr,
                    "lumivert-batch: %s records a run over other paths or another -O; resume it "
                    "with those, or start a new run with another -l\n",
                    options.journal.c_str());
            return 2;
        }
    }
    for (const std::string& skipped : plan.skipped) {
        fprintf(stderr, "lumivert-batch: %s: a symbolic link, skipped (-L follows it)\n",
                shown_name(skipped).c_str());
    }
    for (const std::string& problem : plan.problems) {
        fprintf(stderr, "lumivert-batch: %s\n", problem.c_str());
    }
    if (!plan.clashes.empty()) {
        for (const std::string& clash : plan.clashes) {
            fprintf(stderr, "lumivert-batch: %s\n", clash.c_str());
        }
        fprintf(stderr, "lumivert-batch: inputs whose outputs would overwrite each other; nothing "
                        "converted\n");
        return 1;
    }
    int plan_status = plan.problems.empty() ? 0 : 1;

    // What this run converts: not what a resumed run converted, not what -u finds up to date.
    std::map<std::string, file_result> earlier = results_of(records, 0);
    std::vector<work_item> items;
    std::vector<const plan_entry*> planned;
    std::set<std::string> skipped;
    size_t up_to_date = 0;
    for (const plan_entry& entry : plan.files) {
        auto found = earlier.find(entry.absolute);
        if (found != earlier.end() && found->second.converted) {
            skipped.insert(entry.absolute);
            continue;
        }
        struct stat input;
        struct stat output;
        if (options.update && stat(entry.absolute.c_str(), &input) == 0 &&
            stat(entry.first_output.c_str(), &output) == 0 &&
            (output.st_mtim.tv_sec > input.st_mtim.tv_sec ||
             (output.st_mtim.tv_sec == input.st_mtim.tv_sec &&
              output.st_mtim.tv_nsec >= input.st_mtim.tv_nsec))) {
            ++up_to_date;
            continue;
        }
        items.push_back({entry.absolute, entry.output_dir});
        planned.push_back(&entry);
    }
    // A file that -d renamed in the run being resumed is no longer found, but is still counted.
    for (const auto& result : earlier) {
        if (result.second.converted) {
            skipped.insert(result.first);
        }
    }
    size_t total = items.size() + skipped.size() + up_to_date;
    if (options.dry_run) {
        for (const plan_entry* entry : planned) {
            printf("%s\n", shown_name(entry->shown).c_str());
        }
        fprintf(stderr, "lumivert-batch: %zu files would be converted\n", items.size());
        return plan_status;
    }
    if (total == 0) {
        std::string all;
        for (const std::string& path : paths) {
            all += (all.empty() ? "" : " ") + path;
        }
        fprintf(stderr, "lumivert-batch: no GIF files in %s\n", all.c_str());
        return plan_status;
    }

    journal_run run;
    run.letters = options.letters;
    run.output_dir = output_dir;
    run.paths = plan.roots;
    if ((options.resume ? journal_continue(journal_fd) : journal_start(journal_fd, run)) != 0) {
        fprintf(stderr, "lumivert-batch: cannot write the journal %s: %s\n",
                options.journal.c_str(), strerror(errno));
        return 1;
    }
    size_t records_before = records.size();

    progress_state progress;
    progress.shown = isatty(2) == 1;
    progress.total = items.size();
    std::string engine_error;
    int engine_status = 0;
    if (!options.hosts.empty()) {
        engine_status = run_remote(options, items, journal_fd, progress, engine_error);
    } else {
        worker_setup setup;
        setup.threads =
            options.jobs > 0 ? options.jobs : static_cast<int>(std::thread::hardware_concurrency());
        setup.letters = options.letters;
        setup.record_fd = journal_fd;
        setup.on_record = count_record;
        setup.context = &progress;
        if (run_worker(items, setup) != 0) {
            engine_error = "cannot write the journal " + options.journal + ": " + strerror(errno);
            engine_status = 1;
        }
    }
    show_progress(progress, true);

    // The summary is what the journal says, not what the run believes it did.
    records.clear();
    journal_run reread;
    if (journal_read(journal_fd, reread, records) != 0) {
        engine_error = "cannot read the journal " + options.journal + " back";
        engine_status = 1;
    }
    if (!options.resume) {
        records_before = 0;
    }
    std::map<std::string, file_result> now = results_of(records, records_before);
    size_t converted = 0;
    size_t not_reached = 0;
    std::vector<std::pair<std::string, std::string>> failures;
    for (const plan_entry* entry : planned) {
        auto found = now.find(entry->absolute);
        if (found == now.end()) {
            ++not_reached;
        } else if (found->second.converted) {
            ++converted;
        } else {
            failures.push_back({entry->shown, found->second.first_error});
        }
    }
    bool interrupted = stop_requested != 0 && engine_status == 0;
    if (not_reached > 0 && !interrupted && engine_error.empty()) {
        engine_error = std::to_string(not_reached) + " files have no record in the journal";
        engine_status = 1;
    }
    std::string summary =
        std::to_string(converted) + " converted, " + std::to_string(failures.size()) + " failed";
    if (!skipped.empty()) {
        summary += ", " + std::to_string(skipped.size()) + " skipped";
    }
    if (up_to_date > 0) {
        summary += ", " + std::to_string(up_to_date) + " up to date";
    }
    if (not_reached > 0) {
        summary += ", " + std::to_string(not_reached) + " not reached";
    }
    fprintf(stderr, "lumivert-batch: %zu files: %s\n", total, summary.c_str());
    if (!failures.empty()) {
        fprintf(stderr, "failed:\n");
        for (const auto& failure : failures) {
            fprintf(stderr, "  %s: %s\n", shown_name(failure.first).c_str(),
                    failure.second.c_str());
        }
    }
    if (!engine_error.empty()) {
        fprintf(stderr, "lumivert-batch: %s\n", engine_error.c_str());
    }
    if (interrupted || engine_status != 0) {
        fprintf(stderr, "lumivert-batch: %s; to go on: %s\n",
                interrupted ? "interrupted" : "the run is incomplete",
                resume_command(options).c_str());
    }
    if (interrupted) {
        return 130;
    }
    return engine_status != 0 || plan_status != 0 || !failures.empty() ? 1 : 0;
}
