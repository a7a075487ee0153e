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
#include <ctime>
#include <fcntl.h>
#include <set>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch/journal.h"
#include "batch/leftovers.h"
#include "batch/options.h"
#include "batch/plan.h"
#include "batch/progress.h"
#include "batch/remote.h"
#include "batch/summary.h"
#include "batch/threads.h"
#include "batch/worker.h"
#include "batch/worker_entry.h"
#include "lib/lumivert.h"

// What the steps of a run hand on to each other.
struct batch_state {
    batch_options options;
    std::string output_dir; // -O's folder, absolute, or ""
    int journal_fd = -1;
    journal_run previous;                // what the journal held before this run
    std::vector<journal_record> earlier; // its records
    std::vector<std::string> paths;      // as given, or the resumed run's
    std::vector<std::string> listed;     // the paths of --files-from
    std::string root;                    // --root, absolute, or ""
    batch_plan plan;
    std::vector<work_item> items;           // what this run converts
    std::vector<const plan_entry*> planned; // each item's entry, whose paths the item took
    std::set<std::string> skipped;          // converted by the run being resumed
    std::vector<std::string> carried;       // record lines of up-to-date files, kept in the journal
    std::vector<journal_record> recorded;   // the journal's records at the end, for the summary
    size_t up_to_date = 0;
    bool shared_out = false; // --shard took files from a plan that had some
    struct timespec start = {};
};

// -j, or one conversion per CPU of the process.
static int job_count(const batch_options& options) {
    return options.jobs > 0 ? options.jobs : process_cpus();
}

static void request_stop(int) {
    stop_requested = 1;
}

static void handle_stop_signals() {
    signal(SIGPIPE, SIG_IGN);
    // Under a file-size limit the write that passes it fails with "File too large" and that file
    // alone fails, as in lumivert, instead of the signal killing the run.
    signal(SIGXFSZ, SIG_IGN);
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
}

// 0, or the exit status of a command line that cannot run.
static int check_arguments(const batch_options& options) {
    if (!options.hosts.empty() && on_path("parallel").empty()) {
        fprintf(stderr, "lumivert-batch: GNU parallel is not installed\n");
        return 2;
    }
    if (options.paths.empty() && !options.resume && !options.continue_run &&
        options.files_from.empty()) {
        return usage_error("no PATH given");
    }
    for (const std::string& path : options.paths) {
        struct stat status;
        if (stat(path.c_str(), &status) != 0) {
            return usage_error("no such file or folder: " + path);
        }
    }
    return 0;
}

// The absolute name of a folder that need not exist yet: its longest part that exists,
// resolved, and the rest of the name after it. "" when that part cannot be resolved.
static std::string absolute_folder(const std::string& given) {
    std::string path = given;
    char buffer[PATH_MAX];
    if (path[0] != '/') {
        if (getcwd(buffer, sizeof buffer) == nullptr) {
            return "";
        }
        path = std::string(buffer) + "/" + path;
    }
    std::string rest;
    while (realpath(path.c_str(), buffer) == nullptr) {
        if (errno != ENOENT) {
            return "";
        }
        size_t slash = path.find_last_of('/');
        std::string part = path.substr(slash + 1);
        if (!part.empty() && part != ".") {
            rest = "/" + part + rest;
        }
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    std::string absolute = buffer;
    return absolute == "/" && !rest.empty() ? rest : absolute + rest;
}

// -O's folder, made with its parents unless in a dry run, which writes nothing. 0, or 1 after
// saying why it cannot be.
static int prepare_output_dir(batch_state& state) {
    const std::string& given = state.options.output_dir;
    if (given.empty()) {
        return 0;
    }
    int error = 0;
    if (!state.options.dry_run) {
        for (size_t end = 1; end <= given.size(); ++end) {
            if ((end == given.size() || given[end] == '/') &&
                mkdir(given.substr(0, end).c_str(), 0777) != 0 && errno != EEXIST) {
                error = errno;
            }
        }
    }
    struct stat status;
    if (!state.options.dry_run && stat(given.c_str(), &status) != 0) {
        fprintf(stderr, "lumivert-batch: %s: %s\n", given.c_str(),
                strerror(error != 0 ? error : errno));
        return 1;
    }
    state.output_dir = absolute_folder(given);
    if (state.output_dir.empty()) {
        fprintf(stderr, "lumivert-batch: %s: %s\n", given.c_str(), strerror(errno));
        return 1;
    }
    return 0;
}

// --files-from's paths, and --root's folder. 0, or the exit status after saying why not.
static int read_list(batch_state& state) {
    const batch_options& options = state.options;
    if (options.files_from.empty()) {
        return 0;
    }
    if (!options.root.empty()) {
        struct stat status;
        char buffer[PATH_MAX];
        if (stat(options.root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
            realpath(options.root.c_str(), buffer) == nullptr) {
            return usage_error("--root needs a folder, not '" + options.root + "'");
        }
        state.root = buffer;
    }
    bool standard_input = options.files_from == "-";
    int fd = standard_input ? STDIN_FILENO : open(options.files_from.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    // A list that is not there is a mistake of the command line, as a PATH that is not there.
    if (fd < 0 && errno == ENOENT) {
        return usage_error("no such list: " + options.files_from);
    }
    if (fd < 0 || read_to_end(fd, text) != 0) {
        fprintf(stderr, "lumivert-batch: cannot read the list %s: %s\n", options.files_from.c_str(),
                strerror(errno));
        if (fd >= 0 && !standard_input) {
            close(fd);
        }
        return 1;
    }
    if (!standard_input) {
        close(fd);
    }
    // A list of lines would be taken for one name with newlines in it.
    if (text.find('\0') == std::string::npos && text.find('\n') != std::string::npos &&
        text.find('\n') + 1 != text.size()) {
        return usage_error("--files-from " + options.files_from +
                           " holds lines; its paths end with a NUL byte (find -print0)");
    }
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\0', start);
        end = end == std::string::npos ? text.size() : end;
        if (end > start) {
            state.listed.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return 0;
}

// --continue with a journal that holds no run starts one, which needs its paths.
static int check_new_run(const batch_options& options) {
    return options.paths.empty() && options.files_from.empty() ? usage_error("no PATH given") : 0;
}

// A resume takes what the command line leaves out from the run it resumes: -O and --shard,
// so that the command printed after a stop, and a requeued job's own line, need neither.
static int take_recorded_run(batch_state& state) {
    batch_options& options = state.options;
    std::vector<int> shares;
    int shards = 0;
    if (!state.previous.shard.empty() && parse_shares(state.previous.shard, shares, shards) != 0) {
        fprintf(stderr, "lumivert-batch: %s records a share that cannot be read: %s\n",
                options.journal.c_str(), state.previous.shard.c_str());
        return 2;
    }
    if (!options.shard_given) {
        options.shard = state.previous.shard;
    }
    if (options.output_dir.empty() && !state.previous.output_dir.empty()) {
        options.output_dir = state.previous.output_dir;
        return prepare_output_dir(state);
    }
    return 0;
}

// Whether two journals record one run, but for the shares of one split.
static bool same_run(const journal_run& a, const journal_run& b) {
    std::vector<std::string> paths_a = a.paths;
    std::vector<std::string> paths_b = b.paths;
    std::sort(paths_a.begin(), paths_a.end());
    std::sort(paths_b.begin(), paths_b.end());
    return paths_a == paths_b && a.letters == b.letters && a.output_dir == b.output_dir &&
           a.from_list == b.from_list && a.shard.empty() == b.shard.empty() &&
           a.shard.substr(a.shard.find('/') + 1) == b.shard.substr(b.shard.find('/') + 1);
}

// The journals past the first, of the shares of one run (a job array's tasks, say), read as
// one with it: their run, with the shares' union, and all their records. Each is held open with
// a shared lock to the end, so that no run writes it meanwhile. 0, or the exit status.
static int read_more_journals(batch_state& state, bool first_has_run) {
    const batch_options& options = state.options;
    std::vector<journal_run> runs;
    std::vector<std::string> names;
    if (first_has_run) {
        runs.push_back(state.previous);
        names.push_back(options.journal);
    }
    for (const std::string& name : options.more_journals) {
        int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || (!options.dry_run && flock(fd, LOCK_SH | LOCK_NB) != 0)) {
            fprintf(stderr, "lumivert-batch: cannot use the journal %s: %s\n", name.c_str(),
                    fd >= 0 && errno == EWOULDBLOCK ? "in use by another run" : strerror(errno));
            return 1;
        }
        runs.emplace_back();
        names.push_back(name);
        if (journal_read(fd, runs.back(), state.earlier) != 0) {
            fprintf(stderr, "lumivert-batch: %s records no run\n", name.c_str());
            return 2;
        }
    }
    std::vector<int> shares;
    int shards = 0;
    for (size_t k = 0; k < runs.size(); ++k) {
        std::vector<int> more;
        if (!same_run(runs[0], runs[k]) ||
            (!runs[k].shard.empty() && parse_shares(runs[k].shard, more, shards) != 0)) {
            fprintf(stderr,
                    "lumivert-batch: %s and %s record different runs (other paths, -O, letters "
                    "or shares of another split); only the journals of one run go together\n",
                    names[0].c_str(), names[k].c_str());
            return 2;
        }
        shares.insert(shares.end(), more.begin(), more.end());
    }
    state.previous = runs[0];
    state.previous.shard = shards > 0 ? shares_text(shares, shards) : "";
    return 0;
}

// The journal first: a run that cannot record what it does does not start. A dry run reads a
// journal that is there, for --resume, --continue and -u, and makes none. --continue resumes the
// run the journal holds, or starts one. 0, or the exit status.
static int open_journal(batch_state& state) {
    batch_options& options = state.options;
    bool reads = options.resume || options.continue_run || options.update;
    std::string error;
    if (!options.dry_run) {
        state.journal_fd = journal_open(options.journal, error);
    } else if (reads) {
        state.journal_fd = open(options.journal.c_str(), O_RDONLY | O_CLOEXEC);
        error = strerror(errno);
        if (state.journal_fd < 0 && errno == ENOENT && !options.resume) {
            return options.continue_run ? check_new_run(options) : 0;
        }
    } else {
        return 0;
    }
    if (state.journal_fd < 0) {
        fprintf(stderr, "lumivert-batch: cannot use the journal %s: %s\n", options.journal.c_str(),
                error.c_str());
        return 1;
    }
    if (!reads) {
        return 0;
    }
    bool has_run = journal_read(state.journal_fd, state.previous, state.earlier) == 0;
    if (!has_run) {
        state.earlier.clear();
    }
    if (!options.more_journals.empty()) {
        int status = read_more_journals(state, has_run);
        if (status != 0) {
            return status;
        }
        has_run = true;
    }
    if (options.resume && !has_run) {
        fprintf(stderr, "lumivert-batch: %s records no run to resume\n", options.journal.c_str());
        return 2;
    }
    if (!has_run) {
        return options.continue_run ? check_new_run(options) : 0;
    }
    options.resume = options.resume || options.continue_run;
    return options.resume ? take_recorded_run(state) : 0;
}

// The plan, checked against the run being resumed, with what it found said. 0, or the exit
// status when nothing may run.
static int make_checked_plan(batch_state& state) {
    batch_options& options = state.options;
    bool listed = !options.root.empty();
    state.paths =
        options.paths.empty() && options.files_from.empty() ? state.previous.paths : options.paths;
    if (options.resume && !options.letters_given) {
        options.letters = state.previous.letters;
    }
    if (options.resume && state.previous.from_list && !listed) {
        fprintf(stderr,
                "lumivert-batch: %s records a run over a --files-from list; resume it with "
                "--files-from LIST --root %s\n",
                options.journal.c_str(), shown_name(state.previous.paths[0]).c_str());
        return 2;
    }
    if (listed) {
        state.paths = {options.root};
        state.plan = make_list_plan(state.listed, options.root, state.root, state.output_dir);
    } else {
        state.paths.insert(state.paths.end(), state.listed.begin(), state.listed.end());
        state.plan =
            make_plan(state.paths, state.output_dir, options.follow_links, job_count(options));
    }
    batch_plan& plan = state.plan;
    if (options.resume) {
        std::vector<std::string> given = plan.roots;
        std::vector<std::string> recorded = state.previous.paths;
        std::sort(given.begin(), given.end());
        std::sort(recorded.begin(), recorded.end());
        if (given != recorded || state.previous.output_dir != state.output_dir ||
            state.previous.from_list != listed) {
            fprintf(stderr,
                    "lumivert-batch: %s records a run over other paths or another -O; resume it "
                    "with those, or start a new run with another -l\n",
                    options.journal.c_str());
            return 2;
        }
        if (state.previous.shard != options.shard) {
            fprintf(stderr,
                    "lumivert-batch: %s records a run of %s; resume it with that --shard, or start "
                    "a new run with another -l\n",
                    options.journal.c_str(),
                    state.previous.shard.empty() ? "every file"
                                                 : ("share " + state.previous.shard).c_str());
            return 2;
        }
    }
    for (const std::string& skipped : plan.skipped) {
        fprintf(stderr, "lumivert-batch: %s: a symbolic link, skipped (-L follows it)\n",
                shown_name(skipped).c_str());
    }
    for (const std::string& dangling : plan.dangling) {
        fprintf(stderr, "lumivert-batch: %s: a symbolic link to nothing, skipped\n",
                shown_name(dangling).c_str());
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
    // After the clash check, so that every share of a tree is refused alike.
    std::vector<int> shares;
    int shards = 0;
    state.shared_out = false;
    if (!options.shard.empty() && parse_shares(options.shard, shares, shards) == 0) {
        state.shared_out = !plan.files.empty();
        keep_shard(plan, shares, shards);
    }
    return 0;
}

static bool not_older(const struct stat& output, const struct stat& input) {
    return output.st_mtim.tv_sec > input.st_mtim.tv_sec ||
           (output.st_mtim.tv_sec == input.st_mtim.tv_sec &&
            output.st_mtim.tv_nsec >= input.st_mtim.tv_nsec);
}

// Whether the run the journal holds took in this input, with the same -O: then its record
// alone can tell a whole conversion from one that was cut short.
static bool recorded_run_covers(const journal_run& run, const std::string& output_dir,
                                const plan_entry& entry) {
    if (run.paths.empty() || run.output_dir != output_dir) {
        return false;
    }
    for (const std::string& root : run.paths) {
        if (entry.absolute == root || (entry.absolute.compare(0, root.size(), root) == 0 &&
                                       entry.absolute[root.size()] == '/')) {
            return true;
        }
    }
    return false;
}

// -u: every output of the input there and not older than it. When the journal's run took in
// the input, only its record of a success says which outputs the input has; else the probe's
// count of its images does, since the outputs found on disk may be a set that a killed run left
// half renamed. A stream the probe cannot read to its end is never up to date: what a salvage
// made of it cannot be told without converting it.
static bool up_to_date(const plan_entry& entry, const file_results& earlier, bool journal_has_run,
                       std::vector<std::string>& outputs) {
    struct stat input;
    if (stat(entry.absolute.c_str(), &input) != 0) {
        return false;
    }
    if (journal_has_run) {
        auto found = earlier.find(entry.absolute);
        if (found == earlier.end() || !found->second.converted || found->second.outputs->empty() ||
            (*found->second.outputs)[0] != entry.first_output) {
            return false;
        }
        outputs = *found->second.outputs;
    } else {
        lumivert_info* info = nullptr;
        int probed = lumivert_probe_path(entry.absolute.c_str(), &info);
        int images = info != nullptr ? info->image_count : 0;
        lumivert_info_free(info);
        if (probed != LUMIVERT_OK || images < 1) {
            return false;
        }
        std::string stem = entry.first_output.substr(0, entry.first_output.size() - 4);
        outputs.push_back(entry.first_output);
        for (int image = 1; image < images; ++image) {
            char suffix[16];
            snprintf(suffix, sizeof suffix, ".p%02d", image);
            outputs.push_back(stem + suffix);
        }
    }
    for (const std::string& name : outputs) {
        struct stat output;
        if (stat(name.c_str(), &output) != 0 || output.st_size == 0 || !not_older(output, input)) {
            return false;
        }
    }
    return true;
}

// An empty file under an output's name is what a crash leaves of an output whose data never
// reached the disk (a journal of a --no-sync run, or of a version that did not sync): no PNG
// is empty, so its record is not believed. An output removed since is the user's doing, and
// stays removed.
static bool has_empty_output(const std::vector<std::string>& outputs) {
    for (const std::string& name : outputs) {
        struct stat output;
        if (stat(name.c_str(), &output) == 0 && S_ISREG(output.st_mode) && output.st_size == 0) {
            return true;
        }
    }
    return false;
}

// What this run converts: not what a resumed run converted, not what -u finds up to date.
static void choose_items(batch_state& state) {
    file_results earlier = results_of(state.earlier, 0);
    state.items.reserve(state.plan.files.size());
    state.planned.reserve(state.plan.files.size());
    for (plan_entry& entry : state.plan.files) {
        // Looked up only when there is something to find: by now the paths are cold in memory.
        auto found = earlier.empty() ? earlier.end() : earlier.find(entry.absolute);
        bool journal_has_run = recorded_run_covers(state.previous, state.output_dir, entry);
        if (state.options.resume && found != earlier.end() && found->second.converted) {
            if (!has_empty_output(*found->second.outputs)) {
                state.skipped.insert(entry.absolute);
                continue;
            }
            found->second.converted = false;
        }
        journal_record record;
        if (state.options.update && up_to_date(entry, earlier, journal_has_run, record.outputs)) {
            ++state.up_to_date;
            // Recorded in the new run's journal, so that the next -u still knows its outputs.
            record.status = 0;
            record.path = entry.absolute;
            record.images = static_cast<int>(record.outputs.size());
            state.carried.push_back(journal_record_line(record));
            continue;
        }
        // Moved, not copied: at 100,000 files the copies held up the first conversion.
        state.items.push_back({std::move(entry.absolute), std::move(entry.output_dir)});
        state.planned.push_back(&entry);
    }
    // A file that -d renamed in the run being resumed is no longer found, but is still counted.
    if (state.options.resume) {
        for (const auto& result : earlier) {
            if (result.second.converted) {
                state.skipped.emplace(result.first);
            }
        }
    }
}

// Standard output carries the answer to --help or --version and the dry run's list, each in one
// write flushed at once, so that a failure is seen where stdio still knows why. 0, or the errno.
static int write_standard_output(const std::string& text) {
    if (fwrite(text.data(), 1, text.size(), stdout) == text.size() && fflush(stdout) == 0) {
        return 0;
    }
    return errno != 0 ? errno : EIO;
}

// What standard output did not take fails the run, with a last line that says why.
static int standard_output_failed(int error) {
    if (error == 0) {
        return 0;
    }
    fprintf(stderr, "lumivert-batch: cannot write standard output: %s\n", strerror(error));
    return 1;
}

static int print_dry_run(const batch_state& state) {
    std::string list;
    for (const plan_entry* entry : state.planned) {
        list += shown_name(entry->shown) + "\n";
    }
    int error = write_standard_output(list);
    fprintf(stderr, "lumivert-batch: %s would be converted\n",
            count_of_files(state.items.size()).c_str());
    return standard_output_failed(error);
}

// A resume of several journals goes on in the first, which first takes the records of all:
// written whole beside it, locked, synced and renamed over it, so that a crash leaves it as it
// was or merged, never half of either. The others are left as they are. 0, or -1 with errno set.
static int merge_into_first(batch_state& state, const journal_run& run) {
    const std::string& journal = state.options.journal;
    std::string text = journal_run_line(run);
    for (const journal_record& record : state.earlier) {
        text += journal_record_line(record);
    }
    std::string name = journal + ".XXXXXX";
    int fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat old;
    if (fstat(state.journal_fd, &old) != 0 || fchmod(fd, old.st_mode & 07777) != 0 ||
        flock(fd, LOCK_EX | LOCK_NB) != 0 || journal_append(fd, text) != 0 ||
        !(state.options.no_sync || fdatasync(fd) == 0) || fcntl(fd, F_SETFL, O_APPEND) != 0 ||
        rename(name.c_str(), journal.c_str()) != 0) {
        int error = errno;
        unlink(name.c_str());
        close(fd);
        errno = error;
        return -1;
    }
    size_t slash = journal.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : journal.substr(0, slash + 1);
    int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd >= 0) {
        if (!state.options.no_sync) {
            fsync(folder_fd);
        }
        close(folder_fd);
    }
    close(state.journal_fd);
    state.journal_fd = fd;
    // The first journal now holds the run whole: the command that goes on needs it alone.
    state.options.more_journals.clear();
    return 0;
}

// The new run's header (or a resumed run's torn line mended), and the records it carries over.
static int start_journal(batch_state& state) {
    journal_run run;
    run.letters = state.options.letters;
    run.output_dir = state.output_dir;
    run.paths = state.plan.roots;
    run.shard = state.options.shard;
    run.from_list = !state.options.root.empty();
    int status = !state.options.more_journals.empty() ? merge_into_first(state, run)
                 : state.options.resume               ? journal_continue(state.journal_fd)
                                                      : journal_start(state.journal_fd, run);
    for (size_t i = 0; status == 0 && i < state.carried.size(); ++i) {
        status = journal_append(state.journal_fd, state.carried[i]);
    }
    if (status != 0) {
        fprintf(stderr, "lumivert-batch: cannot write the journal %s: %s\n",
                state.options.journal.c_str(), strerror(errno));
        return 1;
    }
    return 0;
}

// The temporary files in the folders this run writes into: those the plan met beside the
// inputs, or, with -O, those in the output folders.
static std::vector<std::string> temporaries_to_clear(const batch_state& state) {
    // Every file of the plan is converted unless the run resumes or updates.
    bool all_planned = state.planned.size() == state.plan.files.size();
    std::vector<std::string> folders =
        all_planned ? state.plan.output_folders : std::vector<std::string>();
    for (size_t k = 0; !all_planned && k < state.planned.size(); ++k) {
        const plan_entry* entry = state.planned[k];
        std::string_view folder(entry->first_output);
        folder = folder.substr(0, folder.find_last_of('/'));
        // The plan is sorted, so the files of one folder come together.
        if (folders.empty() || folders.back() != folder) {
            folders.emplace_back(folder);
        }
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    if (!state.output_dir.empty()) {
        return temporaries_in(folders);
    }
    // A file given by its own path lies in a folder the plan did not walk.
    std::vector<std::string> walked = state.plan.walked;
    std::sort(walked.begin(), walked.end());
    std::vector<std::string> not_walked;
    for (const std::string& folder : folders) {
        if (!std::binary_search(walked.begin(), walked.end(), folder)) {
            not_walked.push_back(folder);
        }
    }
    std::vector<std::string> found = temporaries_in(not_walked);
    for (const std::string& temporary : state.plan.temporaries) {
        std::string folder = temporary.substr(0, temporary.find_last_of('/'));
        if (std::binary_search(folders.begin(), folders.end(), folder)) {
            found.push_back(temporary);
        }
    }
    return found;
}

static std::vector<std::string> leftover_notes(const leftovers& found) {
    std::vector<std::string> notes;
    if (!found.removed.empty()) {
        notes.push_back("removed " + std::to_string(found.removed.size()) +
                        " temporary files left by conversions that ended");
    }
    for (const std::string& kept : found.kept) {
        notes.push_back(shown_name(kept) + ": a temporary file of another run, left in place");
    }
    return notes;
}

// Converts the items on this machine or through GNU parallel. 0, or 1 with `engine_error`.
static int run_engine(batch_state& state, std::string& engine_error) {
    progress_state progress;
    struct stat error_output;
    progress.mode = static_cast<progress_mode>(
        progress_mode_of(state.options.progress.c_str(), isatty(2) == 1,
                         fstat(2, &error_output) == 0 && S_ISREG(error_output.st_mode)));
    progress.total = state.items.size();
    start_progress(progress);
    int status = 0;
    if (!state.options.hosts.empty()) {
        status = run_remote(state.options, state.items, state.journal_fd, progress, engine_error);
    } else {
        worker_setup setup;
        setup.threads = job_count(state.options);
        setup.letters = state.options.letters;
        setup.record_fd = state.journal_fd;
        setup.sync = !state.options.no_sync;
        setup.on_record = count_record;
        setup.context = &progress;
        int worked = run_worker(state.items, setup);
        if (worked == worker_journal_failed) {
            engine_error =
                "cannot write the journal " + state.options.journal + ": " + strerror(errno);
            status = 1;
        } else if (worked == worker_no_thread) {
            engine_error = std::string("cannot start a conversion thread: ") + strerror(errno);
            status = 1;
        }
    }
    show_progress(progress, true);
    return status;
}

// The summary is what the journal says, not what the run believes it did.
static run_summary summary_from_journal(batch_state& state, size_t records_before,
                                        std::string engine_error, int engine_status) {
    run_summary summary;
    journal_run reread;
    if (journal_read(state.journal_fd, reread, state.recorded) != 0) {
        engine_error = "cannot read the journal " + state.options.journal + " back";
        engine_status = 1;
    }
    file_results now = results_of(state.recorded, records_before);
    for (size_t k = 0; k < state.items.size(); ++k) {
        const plan_entry* entry = state.planned[k];
        auto found = now.find(state.items[k].path);
        if (found == now.end()) {
            ++summary.not_reached;
        } else if (found->second.converted) {
            ++summary.converted;
        } else {
            summary.failures.push_back({entry->shown, *found->second.first_error});
        }
    }
    summary.interrupted = stop_requested != 0 && engine_status == 0;
    if (summary.not_reached > 0 && !summary.interrupted && engine_error.empty()) {
        engine_error = count_of_files(summary.not_reached) +
                       (summary.not_reached == 1 ? " has" : " have") + " no record in the journal";
    }
    summary.engine_error = engine_error;
    summary.skipped = state.skipped.size();
    summary.up_to_date = state.up_to_date;
    summary.total = state.items.size() + summary.skipped + summary.up_to_date;
    return summary;
}

// A folder that could not be read, or a name too long, is the run's own failure.
static int with_plan_status(int run_status, int plan_status) {
    return (run_status == 0 || run_status == inputs_failed) && plan_status != 0 ? plan_status
                                                                                : run_status;
}

// --summary: what the journals of a run say of every file its paths hold now, as the end of the
// run would say it; the journals are only read.
static int summarize_journals(batch_state& state) {
    file_results results = results_of(state.earlier, 0);
    run_summary summary;
    for (const plan_entry& entry : state.plan.files) {
        auto found = results.find(entry.absolute);
        if (found == results.end()) {
            ++summary.not_reached;
        } else if (!found->second.converted) {
            summary.failures.push_back({entry.shown, *found->second.first_error});
        }
    }
    // Counted from the records: an input that -d renamed is no longer found.
    for (const auto& result : results) {
        summary.converted += result.second.converted;
    }
    summary.total = summary.converted + summary.failures.size() + summary.not_reached;
    if (summary.not_reached > 0) {
        summary.engine_error = count_of_files(summary.not_reached) +
                               (summary.not_reached == 1 ? " has" : " have") +
                               " no record in the journals";
    }
    return print_summary(summary, state.options);
}

int main(int argc, char** argv) {
    lumivert_hold_standard_descriptors();
    batch_state state;
    std::string answer;
    int parsed = parse_options(argc, argv, state.options, answer);
    if (parsed != 0) {
        return parsed;
    }
    if (!answer.empty()) {
        return standard_output_failed(write_standard_output(answer));
    }
    handle_stop_signals();
    if (state.options.worker) {
        return worker_main(state.options);
    }
    clock_gettime(CLOCK_REALTIME, &state.start);
    // A summary reads the journals as a resume of them would, and writes nothing.
    if (state.options.summary) {
        state.options.resume = true;
        state.options.dry_run = true;
    }
    int status = check_arguments(state.options);
    if (status == 0) {
        status = read_list(state);
    }
    if (status == 0) {
        status = prepare_output_dir(state);
    }
    if (status == 0) {
        status = open_journal(state);
    }
    if (status == 0) {
        status = make_checked_plan(state);
    }
    if (status != 0) {
        return status;
    }
    int plan_status = state.plan.problems.empty() ? 0 : 1;
    if (state.options.summary) {
        return with_plan_status(summarize_journals(state), plan_status);
    }
    choose_items(state);
    if (state.options.dry_run) {
        return print_dry_run(state) != 0 ? 1 : plan_status;
    }
    // A share may hold no file of a tree that has some: its run is recorded all the same, so
    // that the journals of every share sum up and resume alike.
    if (state.items.size() + state.skipped.size() + state.up_to_date == 0 && !state.shared_out) {
        std::string all;
        for (const std::string& path : state.paths) {
            all += (all.empty() ? "" : " ") + path;
        }
        fprintf(stderr, "lumivert-batch: no GIF files in %s\n", all.c_str());
        return plan_status;
    }
    if (start_journal(state) != 0) {
        return 1;
    }
    // A resumed run's records count from here; a new run's journal holds only its own.
    size_t records_before = state.options.resume ? state.earlier.size() : 0;
    std::vector<std::string> notes =
        leftover_notes(clear_leftovers(temporaries_to_clear(state), state.start));
    std::string engine_error;
    int engine_status = run_engine(state, engine_error);
    run_summary summary = summary_from_journal(state, records_before, engine_error, engine_status);
    summary.notes = notes;
    int run_status = with_plan_status(print_summary(summary, state.options), plan_status);
    // The plan and the records are left to the exit on purpose: freeing the strings of 100,000
    // files one by one took a tenth of a run of tiny files after its last conversion
    // (BENCHMARKS.md, "The file system's floor"). Nothing in them is open or buffered.
    exit(run_status);
}
