#include "batch/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/lumivert.h"

static constexpr char usage_text[] =
    "usage: lumivert-batch [-j JOBS] [-S HOSTS] [-l JOURNAL] [--resume] [--dry-run] [-o LETTERS]\n"
    "                      [-O DIR] [-u] [-L] [--no-sync] PATH...\n"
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
    "  -u            skip inputs whose outputs all exist and are not older than the input\n"
    "  -L            follow symbolic links inside the folders (default: list them as skipped)\n"
    "  --no-sync     record files without first syncing their outputs to disk (scratch runs)\n";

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

int usage_error(const std::string& message) {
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
    return option == "-o" ? "option letters" : "a folder";
}

// The version line names this program, with the library's version after its name.
static std::string version_line() {
    std::string version = lumivert_version();
    size_t name_end = version.find(' ');
    return "lumivert-batch" + (name_end == std::string::npos ? "" : version.substr(name_end)) +
           "\n";
}

int parse_options(int argc, char** argv, batch_options& options, std::string& answer) {
    answer.clear();
    int index = 1;
    for (; index < argc; ++index) {
        std::string argument = argv[index];
        if (argument == "-j" || argument == "-S" || argument == "-l" || argument == "-o" ||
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
        } else if (argument == "--no-sync") {
            options.no_sync = true;
        } else if (argument == "-L") {
            options.follow_links = true;
        } else if (argument == "--worker") {
            options.worker = true;
        } else if (argument == "-h" || argument == "--help") {
            answer = std::string(usage_text) + letters_text;
            return 0;
        } else if (argument == "--version") {
            answer = version_line();
            return 0;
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
