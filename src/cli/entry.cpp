#include "cli/entry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "cli/options.h"
#include "cli/standard_output.h"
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

static void report_out_of_memory() {
    fprintf(stderr, "fatal error, out of memory\n");
    fprintf(stderr, "exiting ungracefully\n");
}

static int run_program(int argc, char** argv, int program, FILE* output) {
    option_letters options;
    option_letters_init(options);
    parsed_options parsed = parse_options(argc, argv, program, options);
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
        report_out_of_memory();
        return 1;
    }
    set_letter_options(options, context);
    lumivert_set_message_files(context, output, stderr);
    int status = 0;
    if (first_name >= argc) {
        status = convert(context, nullptr, program);
    }
    for (int index = first_name; index < argc; ++index) {
        status |= convert(context, argv[index], program);
    }
    lumivert_context_free(context);
    lumivert_pool_free(pool);
    return status;
}

// A standard descriptor the program was started without would go to the first file it opens,
// and the messages into that file: each is held on /dev/null, opened the other way round, so
// that using it still fails as on a closed descriptor.
static void hold_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        }
    }
}

// Output that standard output did not take fails the run, after everything else, with one line
// that names it as an output file's failure is named.
static int program_main(int argc, char** argv, int program) {
    hold_closed_standard_descriptors();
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
