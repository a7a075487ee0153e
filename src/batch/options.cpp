/*
 * Turns lumivert-batch's arguments into a batch_options, and holds the texts that --help and usage
 * errors print. parse_options reads the options up to the first path, hands values to small
 * checkers that accept or refuse them, and tests combinations only once the whole line is read. A
 * refusal goes through usage_error, whose result is returned straight up as the exit status. Help
 * and version text is handed back in a string instead of being printed here. The shard comes
 * either from K/N or from Slurm's environment variables, and both end in the same "K/N" string.
 */
#include "batch/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "batch/progress.h"
#include "lib/lumivert.h"

static constexpr char usage_text[] =
    "usage: lumivert-batch [-j JOBS] [-S HOSTS] [-l JOURNAL]... [--resume|--continue] [--dry-run]\n"
    "                      [-o LETTERS] [-O DIR] [-u] [-L] [--no-sync] [--shard K/N|slurm]\n"
    "                      [--progress=lines|bar|none]\n"
    "                      [--files-from FILE|- [--root DIR]] PATH...\n"
    "       lumivert-batch --summary JOURNAL...\n"
    "\n"
    "  PATH          a GIF file, or a folder searched for *.gif and *.GIF at any depth\n"
    "  -j JOBS       conversions at once (default: one per CPU)\n"
    "  -S HOSTS      GNU parallel's --sshlogin list, ':' for this machine\n"
    "  -l JOURNAL    the journal (default: lumivert-batch.log in the current folder)\n"
    "  --resume      go on with the run recorded in the journal: skip what it converted,\n"
    "                try again what failed or was not reached (-O, -o, --shard: the run's)\n"
    "  --continue    resume the journal's run if it holds one, else start this one; with several\n"
    "                -l, the shares of one run are resumed as one, into the first journal\n"
    "  --summary     print the summary of the journals of one run (its shares), convert nothing\n"
    "  --dry-run     print the files that would be converted, and how many, and convert nothing\n"
    "  -o LETTERS    option letters for every lumivert run (d h i r s t), as in -o r or -o ds\n"
    "  -O DIR        write the outputs under DIR, in the folders of the inputs below PATH\n"
    "  -u            skip inputs whose outputs all exist and are not older than the input\n"
    "  -L            follow symbolic links inside the folders (default: list them as skipped)\n"
    "  --no-sync     record files without first syncing their outputs to disk (scratch runs)\n"
    "  --progress=lines|bar|none  a line every 5 s (default when standard error is a file),\n"
    "                the bar (default at a terminal), or nothing (default in a pipe)\n"
    "  --shard K/N   convert the K-th of N shares of the files (slurm: a job array's task)\n"
    "  --files-from FILE  also convert the NUL-separated paths of FILE (- for standard input)\n"
    "  --root DIR    the list's paths lie under DIR, and keep their folders under -O\n";

// Only --help explains the letters: a usage error stays as short as it always was.
static constexpr char letters_text[] =
    "  --help        print this text\n"
    "  --version     print the version\n"
    "\n"
    "The letters of -o:\n"
    "  d  rename each converted input, its last character replaced by _\n"
    "  h  write histogram chunks for colour files\n"
    "  i  write interlaced PNG files\n"
    "  r  try to recover corrupt GIF files\n"
    "  s  write no Software chunk\n"
    "  t  ignore Plain Text Extensions\n";

// Returns 2 so that a caller can print and leave in one statement, return usage_error(...).
int usage_error(const std::string& message) {
    fprintf(stderr, "lumivert-batch: %s\n", message.c_str());
    fputs(usage_text, stderr);
    return 2;
}

// Accepts 1 to 999999. The first digit must be 1 to 9, so "0", "007", "+4" and an empty text are
// refused, and the limit of six digits keeps atoi within an int. On refusal, value keeps what it
// had.
static bool whole_number(const char* text, int& value) {
    if (text[0] < '1' || text[0] > '9' || strlen(text) > 6 ||
        strspn(text, "0123456789") != strlen(text)) {
        return false;
    }
    value = atoi(text);
    return true;
}

// Completes the message "OPTION needs ...". The last line also serves as the fallback: -O and
// --root both end there as "a folder".
static const char* what_it_needs(const std::string& option) {
    if (option == "-j") {
        return "a number";
    }
    if (option == "-S") {
        return "a host list";
    }
    if (option == "-l") {
        return "a file name";
    }
    if (option == "--shard") {
        return "K/N or slurm";
    }
    if (option == "--progress") {
        return "none, bar or lines";
    }
    if (option == "--files-from") {
        return "a file name or -";
    }
    return option == "-o" ? "option letters" : "a folder";
}

// An index of a Slurm array, from 0.
static bool number(const char* text, int& value) {
    // Unlike whole_number, this takes 0 and leading zeros, since an array may start at index 0.
    // The null test comes first because getenv returns null for an unset variable; seven digits at
    // most still fit an int.
    if (text == nullptr || text[0] == '\0' || strlen(text) > 7 ||
        strspn(text, "0123456789") != strlen(text)) {
        return false;
    }
    value = atoi(text);
    return true;
}

// Slurm numbers an array's tasks from its first index by its step (--array=0-15 or 1-31:2);
// an array of scattered indices (--array=1,5,9) has no such numbering and is refused.
int slurm_shard(const char* task_id, const char* task_count, const char* task_min,
                const char* task_max, const char* task_step, int& shard, int& shards,
                std::string& error) {
    int id = 0;
    int first = 0;
    int last = 0;
    int step = 1;
    if (!number(task_id, id)) {
        error = "--shard slurm needs SLURM_ARRAY_TASK_ID (the task of a job array)";
        return 1;
    }
    // A missing step leaves step at 1, but one that is present must be a number above 0, because
    // the lines below divide by it. The short circuit matters: last < first is compared only once
    // both have been read.
    if (!number(task_min, first) || !number(task_max, last) || last < first ||
        (task_step != nullptr && (!number(task_step, step) || step == 0))) {
        error = "--shard slurm needs SLURM_ARRAY_TASK_MIN and SLURM_ARRAY_TASK_MAX";
        return 1;
    }
    // Counts the indices from first to last inclusive: --array=1-31:2 gives (31 - 1) / 2 + 1 = 16
    // shares.
    shards = (last - first) / step + 1;
    int count = 0;
    // The count exposes scattered indices: 1,5,9 with a step of 1 spans 9 indices but has only 3
    // tasks, so the two differ. A count that is missing or unreadable skips this test.
    if (task_count != nullptr && number(task_count, count) && count != shards) {
        error = "--shard slurm needs an array of evenly spaced indices (as --array=0-15), not " +
                std::to_string(count) + " tasks between " + std::to_string(first) + " and " +
                std::to_string(last);
        return 1;
    }
    // The range is tested as well as the step, so that the shard computed below lies between 1 and
    // shards.
    if (id < first || id > last || (id - first) % step != 0) {
        error = "--shard slurm: SLURM_ARRAY_TASK_ID " + std::to_string(id) +
                " is not an index of the array";
        return 1;
    }
    // Shares count from 1 whatever the array's first index: task 5 of 1-31:2 is (5 - 1) / 2 + 1 =
    // share 3.
    shard = (id - first) / step + 1;
    return 0;
}

// K/N, 1 <= K <= N; or slurm.
static int parse_shard(const std::string& value, batch_options& options) {
    std::string error;
    int shard = 0;
    int shards = 0;
    if (value == "slurm") {
        if (slurm_shard(getenv("SLURM_ARRAY_TASK_ID"), getenv("SLURM_ARRAY_TASK_COUNT"),
                        getenv("SLURM_ARRAY_TASK_MIN"), getenv("SLURM_ARRAY_TASK_MAX"),
                        getenv("SLURM_ARRAY_TASK_STEP"), shard, shards, error) != 0) {
            return usage_error(error);
        }
    } else {
        size_t slash = value.find('/');
        // The split is at the first slash, so "2/3/4" fails on its second half "3/4", which is not
        // all digits. "0/4" fails in whole_number, and "5/4" in the last test, which runs only
        // when both numbers have been read.
        if (slash == std::string::npos || !whole_number(value.substr(0, slash).c_str(), shard) ||
            !whole_number(value.substr(slash + 1).c_str(), shards) || shard > shards) {
            return usage_error("--shard needs K/N, a share K from 1 to N, or slurm, not '" + value +
                               "'");
        }
    }
    options.shard = std::to_string(shard) + "/" + std::to_string(shards);
    options.shard_given = true;
    return 0;
}

// The version line names this program, with the library's version after its name.
static std::string version_line() {
    // Keeps the library's string from its first space on, space included: "name 1.0" becomes
    // "lumivert-batch 1.0". Without a space, the program's name stands alone.
    std::string version = lumivert_version();
    size_t name_end = version.find(' ');
    return "lumivert-batch" + (name_end == std::string::npos ? "" : version.substr(name_end)) +
           "\n";
}

int parse_options(int argc, char** argv, batch_options& options, std::string& answer) {
    answer.clear();
    // Needed because options.journal starts with a default name, so its content can't tell whether
    // -l was given.
    bool journal_given = false;
    int index = 1;
    for (; index < argc; ++index) {
        std::string argument = argv[index];
        // The long options with a value take it as the next argument or after '='.
        std::string attached;
        bool has_attached = false;
        size_t equals = argument.find('=');
        // Only arguments starting with "--" are split, so a path containing '=' stays whole. The
        // cut is at the first '=': --root=a=b gives the value "a=b".
        if (argument.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            attached = argument.substr(equals + 1);
            argument.resize(equals);
            has_attached = true;
        }
        bool long_value = argument == "--shard" || argument == "--files-from" ||
                          argument == "--root" || argument == "--progress";
        // A flag such as --resume=yes is refused here, before its shortened name could match
        // below. The message uses argv because argument has already lost its value.
        if (has_attached && !long_value) {
            return usage_error("unknown option " + std::string(argv[index]));
        }
        if (long_value) {
            if (!has_attached && index + 1 >= argc) {
                return usage_error(argument + " needs " + what_it_needs(argument));
            }
            std::string value = has_attached ? attached : argv[++index];
            // An empty value is an error, since an empty string in files_from, root or progress
            // stands for an option not given.
            if (value.empty()) {
                return usage_error(argument + " needs " + what_it_needs(argument));
            }
            if (argument == "--shard") {
                int status = parse_shard(value, options);
                if (status != 0) {
                    return status;
                }
            } else if (argument == "--progress") {
                options.progress = value;
                if (progress_mode_of(value.c_str(), false, false) < 0) {
                    return usage_error("--progress takes none, bar or lines, not '" + value + "'");
                }
            } else if (argument == "--files-from") {
                options.files_from = value;
            } else {
                options.root = value;
            }
        } else if (argument == "-j" || argument == "-S" || argument == "-l" || argument == "-o" ||
                   argument == "-O") {
            if (index + 1 >= argc) {
                return usage_error(argument + " needs " + what_it_needs(argument));
            }
            const char* value = argv[++index];
            if (argument == "-j" && !whole_number(value, options.jobs)) {
                return usage_error(std::string("-j needs a whole number from 1 up, not '") + value +
                                   "'");
            }
            if (argument == "-S") {
                options.hosts = value;
            } else if (argument == "-l") {
                // The first -l replaces the default name; later ones are kept in the order given.
                if (journal_given) {
                    options.more_journals.push_back(value);
                } else {
                    options.journal = value;
                    journal_given = true;
                }
            } else if (argument == "-o") {
                options.letters = value;
                options.letters_given = true;
                // An empty -o value passes this test, and letters_given then tells it apart from
                // no -o at all.
                if (options.letters.find_first_not_of("dhirst") != std::string::npos) {
                    return usage_error("-o takes the letters d h i r s t only, not '" +
                                       options.letters + "'");
                }
            } else if (argument == "-O") {
                options.output_dir = value;
            }
        } else if (argument == "--resume") {
            options.resume = true;
        } else if (argument == "--continue") {
            options.continue_run = true;
        } else if (argument == "--summary") {
            options.summary = true;
        } else if (argument == "--dry-run") {
            options.dry_run = true;
        } else if (argument == "-u") {
            options.update = true;
        } else if (argument == "--no-sync") {
            options.no_sync = true;
        } else if (argument == "-L") {
            options.follow_links = true;
        } else if (argument == "--worker") {
            // Accepted here, though the help text does not list it.
            options.worker = true;
        } else if (argument == "-h" || argument == "--help") {
            // Returns at once, so later arguments and the combination checks are not looked at; an
            // error in an earlier argument still wins.
            answer = std::string(usage_text) + letters_text;
            return 0;
        } else if (argument == "--version") {
            answer = version_line();
            return 0;
        } else if (argument == "--") {
            // Steps over the "--" itself, so that what follows is taken as paths even when it
            // starts with a dash.
            ++index;
            break;
        } else if (argument.size() > 1 && argument[0] == '-') {
            // The size test lets a lone "-" through to the next branch, as a path.
            return usage_error("unknown option " + argument);
        } else {
            break;
        }
    }
    // Everything from the first path on is a path, so an option written after one is not read as
    // an option.
    options.paths.assign(argv + index, argv + argc);
    if (options.resume && options.continue_run) {
        return usage_error("--resume and --continue do not go together");
    }
    if (options.summary) {
        if (options.resume || options.continue_run || journal_given || options.dry_run) {
            return usage_error("--summary takes journals only: --summary JOURNAL...");
        }
        if (options.paths.empty()) {
            return usage_error("--summary needs a journal");
        }
        // The paths of --summary are journals, so they move to the journal fields and paths is
        // emptied. Returning here also skips the next check, which would refuse more_journals
        // without --resume or --continue.
        options.journal = options.paths[0];
        options.more_journals.assign(options.paths.begin() + 1, options.paths.end());
        options.paths.clear();
        return 0;
    }
    if (!options.more_journals.empty() && !options.resume && !options.continue_run) {
        return usage_error("several -l go with --resume or --continue only");
    }
    if (!options.root.empty() && options.files_from.empty()) {
        return usage_error("--root goes with --files-from");
    }
    if (!options.root.empty() && !options.paths.empty()) {
        return usage_error("--files-from with --root takes no PATH: the list names the files");
    }
    return 0;
}
