// The command line's option letters and the usage texts that describe them, for both programs:
// lumivert-apng takes a subset of lumivert's letters. The flags they set are the library's
// options of every conversion of the run.
#pragma once

#include "lib/lumivert.h"

enum : int { program_lumivert, program_apng };

// Prints the program's usage text on the standard error stream.
void print_usage(int program);

// Prints the program's help for --help on the standard output stream: the usage with every
// letter and the long options.
void print_help(int program);

// The option letters given, kept until the run's context exists: each option's value, or -1
// where no letter set it.
struct option_letters {
    long long values[16];
};
void option_letters_init(option_letters& letters);

// Records one option letter; 0 when the program takes it, 1 when it does not.
int apply_option_letter(char letter, int program, option_letters& letters);

// Sets the options the letters gave on `context`.
void set_letter_options(const option_letters& letters, lumivert_context* context);
