// The command line's option letters and the usage texts that describe them, for both programs:
// lumivert-apng takes a subset of lumivert's letters. The flags they set are the library's
// options of every conversion of the run.
#pragma once

#include "lib/lumivert.h"

enum : int { program_lumivert, program_apng };

// Prints the program's usage text on the standard error stream.
void print_usage(int program);

// Prints the program's help for --help on the standard output stream: the usage with every
// letter and the two long options.
void print_help(int program);

// Applies one option letter to `options`; 0 when the program takes it, 1 when it does not.
int apply_option_letter(char letter, int program, lumivert_options& options);
