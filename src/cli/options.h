// The command line's option letters and the usage texts that describe them, for both programs:
// lumivert-apng takes a subset of lumivert's letters. The flags they set are the library's
// options of every conversion of the run.
#pragma once

#include <cstdio>

#include "lib/lumivert.h"

enum : int { program_lumivert, program_apng };

// Prints the program's usage text on the standard error stream.
void print_usage(int program);

// Prints the program's help for --help on `output`, the program's standard output: the usage
// with every letter and every long option.
void print_help(int program, FILE* output);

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

// What the long options ask for, beside the letters: the run's choices that are not options of
// a conversion.
struct long_options {
    const char* output_dir; // --out-dir's folder, or null for beside each input
    int info;               // --info: print what the probe reads, convert nothing
    int quiet;              // --quiet: print only the failures
    int smallest;           // --smallest: the same images in smaller files
};
void long_options_init(long_options& chosen);

// What one argument beginning with "--" did.
enum : int {
    long_taken,         // recorded in the choices
    long_help,          // --help
    long_version,       // --version
    long_unknown,       // no such option
    long_needs_value,   // --out-dir with no folder after it
    long_takes_no_value // a flag given a value with '='
};

// Records the long option `argument` (with its value after '=', or else in `next`, which may be
// null); *value_used is 1 when `next` was its value.
int apply_long_option(const char* argument, const char* next, long_options& chosen,
                      int* value_used);

// Prints why apply_long_option refused `argument` (`outcome`) on the standard error stream.
void print_long_refusal(const char* argument, int outcome);
