/*
 * Runs either program from start to exit status; the program number picks the accepted letters,
 * the usage text and the library call. Letters are parsed before the pool and context exist, so
 * they wait in an option_letters and are set on the context afterwards. Each input is then
 * converted in turn on that one context.
 */
#include "cli/entry.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "cli/options.h"
#include "lib/lumivert.h"

int stdin_is_terminal() {
    return isatty(STDIN_FILENO) == 1 ? 1 : 0;
}

// Refusing a bad letter ends the program before anything is converted, even named inputs.
static int parse_options(int argc, char** argv, int program, option_letters& options) {
    // For "-di -r a.gif" the result is 3, the index of the first name. Parsing stops there, so a
    // later "-p" is taken as a file name.
    int index = 1;
    while (index < argc && argv[index][0] == '-') {
        for (const char* letter = argv[index] + 1; *letter != '\0'; ++letter) {
            if (apply_option_letter(*letter, program, options) != 0) {
                fprintf(stderr, "unknown option char `%c'\n", *letter);
                print_usage(program);
                exit(1);
            }
        }
        ++index;
    }
    return index;
}

// Running out of memory ends the program at once, as it always has: the library has printed
// why.
static int convert(lumivert_context* context, const char* argument, int program) {
    // Zeroed, so that out_of_memory and status have defined values before the call.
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
    fprintf(stderr, "%s %s\n", lumivert_version(), lumivert_build_line());
    lumivert_catch_ending_signals();
    int threads = lumivert_threads_from_environment(stderr);
    option_letters options;
    option_letters_init(options);
    int first_name = parse_options(argc, argv, program, options);
    // Without names, input is awaited only from a pipe or file; at a terminal the usage is shown
    // instead.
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
    lumivert_set_message_files(context, stdout, stderr);
    int status = 0;
    if (first_name >= argc) {
        // The null argument stands for standard input.
        status = convert(context, nullptr, program);
    }
    for (int index = first_name; index < argc; ++index) {
        // A failed file does not stop the ones after it, but its status stays in the result.
        status |= convert(context, argv[index], program);
    }
    // The context was created on the pool, so it goes first.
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
