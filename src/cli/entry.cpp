#include "cli/entry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/info.h"
#include "cli/options.h"
#include "cli/standard_output.h"
#include "lib/lumivert.h"

int stdin_is_terminal() {
    return isatty(STDIN_FILENO) == 1 ? 1 : 0;
}

enum : int { request_none, request_help, request_version };

// The option arguments up to the first name, left to right, until an option is refused or
// --help or --version comes: that one is what the command line asks for. A long option's value
// may be the next argument, which is then no name.
struct parsed_options {
    int first_name;
    char refused;             // the refused letter, or 0
    const char* refused_long; // the refused long option's argument, or null
    int long_refusal;         // why it was refused
    int request;
};

static parsed_options parse_options(int argc, char** argv, int program, option_letters& options,
                                    long_options& chosen) {
    parsed_options parsed{1, '\0', nullptr, long_taken, request_none};
    for (; parsed.first_name < argc && argv[parsed.first_name][0] == '-'; ++parsed.first_name) {
        const char* argument = argv[parsed.first_name];
        // A lone "--" names no option: its second dash is refused as a letter, as it always was.
        if (argument[1] == '-' && argument[2] != '\0') {
            const char* next = parsed.first_name + 1 < argc ? argv[parsed.first_name + 1] : nullptr;
            int value_used = 0;
            int outcome = apply_long_option(argument, next, chosen, &value_used);
            if (outcome == long_help || outcome == long_version) {
                parsed.request = outcome == long_help ? request_help : request_version;
                return parsed;
            }
            if (outcome != long_taken) {
                parsed.refused_long = argument;
                parsed.long_refusal = outcome;
                return parsed;
            }
            parsed.first_name += value_used;
            continue;
        }
        for (const char* letter = argument + 1; *letter != '\0'; ++letter) {
            if (apply_option_letter(*letter, program, options) != 0) {
                parsed.refused = *letter;
                return parsed;
            }
        }
    }
    return parsed;
}

// A folder that cannot take the outputs is refused before any input is touched, so that a typo
// in its name costs nothing.
static int output_dir_refused(const char* directory) {
    struct stat status;
    int error = stat(directory, &status) != 0 ? errno : S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
    if (error != 0) {
        fprintf(stderr, "--out-dir %s: %s\n", directory, strerror(error));
        return 1;
    }
    return 0;
}

// The folder of a named input, with its slash ("." for a bare name).
static std::string folder_of(const char* argument) {
    const char* slash = strrchr(argument, '/');
    return slash == nullptr ? "."
                            : std::string(argument, static_cast<size_t>(slash + 1 - argument));
}

// The folder an input's outputs go to: none (beside the input) when --out-dir names the input's
// own folder, however it is spelt, so that the names are compared with the input's as they
// always are: an output that takes its input's name replaces it, and is never renamed by -d.
static const char* output_dir_for(const char* argument, const char* directory) {
    if (directory == nullptr || argument == nullptr) {
        return directory;
    }
    struct stat input_folder;
    struct stat output_folder;
    if (stat(folder_of(argument).c_str(), &input_folder) == 0 &&
        stat(directory, &output_folder) == 0 && input_folder.st_dev == output_folder.st_dev &&
        input_folder.st_ino == output_folder.st_ino) {
        return nullptr;
    }
    return directory;
}

struct named_inputs {
    const char* const* arguments;
    const long_options* chosen;
    int status;
    int out_of_memory;
};

// Each input's end, in input order: its status, and under --quiet the line that tells of its
// failure. Running out of memory stops the run there, as it always has.
static void input_finished(void* user, int index, const lumivert_result* result) {
    auto* inputs = static_cast<named_inputs*>(user);
    if (inputs->chosen->quiet == 1 && result->status != 0) {
        print_input_failure(inputs->arguments[index], result->message, result->error);
    }
    inputs->status |= result->status;
    inputs->out_of_memory = result->out_of_memory;
}

static void report_out_of_memory() {
    fprintf(stderr, "fatal error, out of memory\n");
    fprintf(stderr, "exiting ungracefully\n");
}

static int run_program(int argc, char** argv, int program, FILE* output) {
    option_letters options;
    option_letters_init(options);
    long_options chosen;
    long_options_init(chosen);
    parsed_options parsed = parse_options(argc, argv, program, options, chosen);
    // The answer to --help or --version is all that standard output gets, and nothing else is
    // printed: a script can read it as it is.
    if (parsed.request == request_help) {
        print_help(program, output);
        return 0;
    }
    if (parsed.request == request_version) {
        fprintf(output, "%s %s\n", lumivert_version(), lumivert_build_line());
        return 0;
    }
    if (chosen.quiet == 0) {
        fprintf(stderr, "%s %s\n", lumivert_version(), lumivert_build_line());
    }
    lumivert_catch_ending_signals();
    int threads = lumivert_threads_from_environment(stderr);
    // Refusing a bad letter ends the program before anything is converted, even named inputs.
    if (parsed.refused != '\0') {
        fprintf(stderr, "unknown option char `%c'\n", parsed.refused);
        print_usage(program);
        return 1;
    }
    if (parsed.refused_long != nullptr) {
        print_long_refusal(parsed.refused_long, parsed.long_refusal);
        print_usage(program);
        return 1;
    }
    if (chosen.output_dir != nullptr && output_dir_refused(chosen.output_dir) == 1) {
        return 1;
    }
    int first_name = parsed.first_name;
    if (first_name >= argc && stdin_is_terminal() == 1) {
        print_usage(program);
        return 1;
    }
    if (chosen.info == 1) {
        int status = first_name >= argc ? print_input_info(nullptr, output) : 0;
        for (int index = first_name; index < argc; ++index) {
            status |= print_input_info(argv[index], output);
        }
        return status;
    }
    lumivert_pool* pool = lumivert_pool_create(threads);
    lumivert_context* context = pool == nullptr ? nullptr : lumivert_context_create(pool);
    if (context == nullptr) {
        report_out_of_memory();
        return 1;
    }
    set_letter_options(options, context);
    // For archives written where a machine may crash: no output's name with less than its bytes.
    const char* sync = getenv("LUMIVERT_SYNC");
    if (sync != nullptr && strcmp(sync, "1") == 0) {
        lumivert_set_option(context, LUMIVERT_OPT_SYNC, 1);
    }
    lumivert_set_option(context, LUMIVERT_OPT_SMALLEST, chosen.smallest);
    if (chosen.quiet == 0) {
        lumivert_set_message_files(context, output, stderr);
    } else {
        // Nobody sees the progress display: it is not even made.
        lumivert_set_option(context, LUMIVERT_OPT_PROGRESS, 0);
    }
    // The temporary files of conversions that were killed where these outputs go are removed once
    // a folder, before the first output there: nothing else would ever remove them.
    std::set<std::string> swept;
    // Standard input is the one input when no file is named.
    std::vector<const char*> paths{nullptr};
    std::vector<const char*> directories{chosen.output_dir};
    if (first_name < argc) {
        paths.assign(argv + first_name, argv + argc);
        directories.clear();
    }
    for (int index = first_name; index < argc; ++index) {
        const char* directory = output_dir_for(argv[index], chosen.output_dir);
        std::string folder = directory != nullptr ? directory : folder_of(argv[index]);
        if (swept.insert(folder).second) {
            lumivert_remove_stale_temporaries(folder.c_str());
        }
        directories.push_back(directory);
    }
    named_inputs inputs{paths.data(), &chosen, 0, 0};
    lumivert_convert_paths(context, paths.data(), directories.data(),
                           static_cast<int>(paths.size()), program == program_apng ? 1 : 0,
                           input_finished, &inputs);
    // Running out of memory ends the program at once, as it always has: the library has printed
    // why, or under --quiet the failure line does.
    if (inputs.out_of_memory == 1) {
        exit(1);
    }
    int status = inputs.status;
    lumivert_context_free(context);
    lumivert_pool_free(pool);
    return status;
}

// Output that standard output did not take fails the run, after everything else, with one line
// that names it as an output file's failure is named.
static int program_main(int argc, char** argv, int program) {
    lumivert_hold_standard_descriptors();
    standard_output output;
    if (open_standard_output(output) != 0) {
        report_out_of_memory();
        return 1;
    }
    int status = run_program(argc, argv, program, output.stream);
    int error = close_standard_output(output);
    if (error != 0) {
        fprintf(stderr, "stdout: %s\n", strerror(error));
        return 1;
    }
    return status;
}

int lumivert_main(int argc, char** argv) {
    return program_main(argc, argv, program_lumivert);
}

int lumivert_apng_main(int argc, char** argv) {
    return program_main(argc, argv, program_apng);
}
