#include "cli/entry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>

#include "cli/options.h"
#include "lib/lumivert.h"

int stdin_is_terminal() {
    return isatty(STDIN_FILENO) == 1 ? 1 : 0;
}

enum : int { request_none, request_help, request_version };

// The option arguments up to the first name, left to right, until a letter is refused or
// --help or --version comes: that one is what the command line asks for.
struct parsed_options {
    int first_name;
    char refused; // the refused letter, or 0
    int request;
};

static parsed_options parse_options(int argc, char** argv, int program, option_letters& options) {
    parsed_options parsed{1, '\0', request_none};
    for (; parsed.first_name < argc && argv[parsed.first_name][0] == '-'; ++parsed.first_name) {
        const char* argument = argv[parsed.first_name];
        if (strcmp(argument, "--help") == 0) {
            parsed.request = request_help;
            return parsed;
        }
        if (strcmp(argument, "--version") == 0) {
            parsed.request = request_version;
            return parsed;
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

// Running out of memory ends the program at once, as it always has: the library has printed
// why.
static int convert(lumivert_context* context, const char* argument, int program) {
    lumivert_result result{};
    if (program == program_apng) {
        lumivert_apng_path(context, argument, nullptr, &result);
    } else {
        lumivert_convert_path(context, argument, nullptr, &result);
    }
    if (result.out_of_memory == 1) {
        exit(1);
    }
    return result.status;
}

static int program_main(int argc, char** argv, int program) {
    option_letters options;
    option_letters_init(options);
    parsed_options parsed = parse_options(argc, argv, program, options);
    // The answer to --help or --version is all that standard output gets, and nothing else is
    // printed: a script can read it as it is.
    if (parsed.request == request_help) {
        print_help(program);
        return 0;
    }
    if (parsed.request == request_version) {
        printf("%s %s\n", lumivert_version(), lumivert_build_line());
        return 0;
    }
    fprintf(stderr, "%s %s\n", lumivert_version(), lumivert_build_line());
    lumivert_catch_ending_signals();
    int threads = lumivert_threads_from_environment(stderr);
    // Refusing a bad letter ends the program before anything is converted, even named inputs.
    if (parsed.refused != '\0') {
        fprintf(stderr, "unknown option char `%c'\n", parsed.refused);
        print_usage(program);
        return 1;
    }
    int first_name = parsed.first_name;
    if (first_name >= argc && stdin_is_terminal() == 1) {
        print_usage(program);
        return 1;
    }
    lumivert_pool* pool = lumivert_pool_create(threads);
    lumivert_context* context = pool == nullptr ? nullptr : lumivert_context_create(pool);
    if (context == nullptr) {
        fprintf(stderr, "fatal error, out of memory\n");
        fprintf(stderr, "exiting ungracefully\n");
        return 1;
    }
    set_letter_options(options, context);
    // For archives written where a machine may crash: no output's name with less than its bytes.
    const char* sync = getenv("LUMIVERT_SYNC");
    if (sync != nullptr && strcmp(sync, "1") == 0) {
        lumivert_set_option(context, LUMIVERT_OPT_SYNC, 1);
    }
    lumivert_set_message_files(context, stdout, stderr);
    int status = 0;
    if (first_name >= argc) {
        status = convert(context, nullptr, program);
    }
    // The temporary files of conversions that were killed beside these outputs are removed once
    // a folder, before the first output there: nothing else would ever remove them.
    std::set<std::string> swept;
    for (int index = first_name; index < argc; ++index) {
        const char* slash = strrchr(argv[index], '/');
        std::string folder =
            slash == nullptr
                ? "."
                : std::string(argv[index], static_cast<size_t>(slash + 1 - argv[index]));
        if (swept.insert(folder).second) {
            lumivert_remove_stale_temporaries(folder.c_str());
        }
        status |= convert(context, argv[index], program);
    }
    lumivert_context_free(context);
    lumivert_pool_free(pool);
    return status;
}

int lumivert_main(int argc, char** argv) {
    return program_main(argc, argv, program_lumivert);
}

int lumivert_apng_main(int argc, char** argv) {
    return program_main(argc, argv, program_apng);
}
