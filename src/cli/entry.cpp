#include "cli/entry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "cli/driver.h"
#include "cli/options.h"
#include "cli/output.h"
#include "png/pieces.h"

int stdin_is_terminal() {
    return isatty(STDIN_FILENO) == 1 ? 1 : 0;
}

// Refusing a bad letter ends the program before anything is converted, even named inputs.
static int parse_options(int argc, char** argv, int program) {
    int index = 1;
    while (index < argc && argv[index][0] == '-') {
        for (const char* letter = argv[index] + 1; *letter != '\0'; ++letter) {
            if (apply_option_letter(*letter, program) != 0) {
                fprintf(stderr, "unknown option char `%c'\n", *letter);
                print_usage(program);
                exit(1);
            }
        }
        ++index;
    }
    return index;
}

static int convert(const char* name, FILE* input, int from_stdin, int program) {
    return program == program_apng ? convert_animation(name, input)
                                   : convert_stream(name, input, from_stdin);
}

static int convert_named_file(const char* argument, int program) {
    std::string name = argument;
    FILE* input = fopen(name.c_str(), "rb");
    int first_error = errno;
    if (input == nullptr) {
        name += ".gif";
        input = fopen(name.c_str(), "rb");
    }
    if (input == nullptr) {
        // The retry's "no such file" would hide why a file that does exist could not be read.
        int error = errno == ENOENT && first_error != ENOENT ? first_error : errno;
        fprintf(stderr, "%s: %s\n", argument, strerror(error));
        return 1;
    }
    fprintf(stdout, "%s:\n", name.c_str());
    // Standard output is buffered and standard error is not: without the flush a combined log
    // shows the decoder's lines before the heading of the file they belong to.
    fflush(stdout);
    return convert(name.c_str(), input, 0, program);
}

static int program_main(int argc, char** argv, int program) {
    fprintf(stderr, "%s %s\n", version_string, build_line);
    catch_ending_signals();
    configure_threads(getenv("LUMIVERT_THREADS"));
    reset_options();
    int first_name = parse_options(argc, argv, program);
    if (first_name >= argc) {
        if (stdin_is_terminal() == 1) {
            print_usage(program);
            return 1;
        }
        fprintf(stdout, "stdin:\n");
        fflush(stdout);
        int status = convert("noname.gif", stdin, 1, program);
        shutdown_threads();
        return status;
    }
    int status = 0;
    for (int index = first_name; index < argc; ++index) {
        status |= convert_named_file(argv[index], program);
    }
    shutdown_threads();
    return status;
}

int lumivert_main(int argc, char** argv) {
    return program_main(argc, argv, program_lumivert);
}

int lumivert_apng_main(int argc, char** argv) {
    return program_main(argc, argv, program_apng);
}
