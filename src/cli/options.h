// The run-wide option flags, set once from the command line before the first input is converted
// and only read afterwards, and the usage text that describes them.
#pragma once

struct options_state {
    int rename_source;    // -d
    int write_histogram;  // -h
    int write_interlaced; // -i
    int show_progress;    // cleared by -p
    int recover_corrupt;  // -r
    int write_software;   // cleared by -s
    int skip_plain_text;  // -t
};

extern options_state options;

// Prints the usage text on the standard error stream.
void print_usage();

void reset_options();

// Applies one option letter; 0 when it is one, 1 when it is not.
int apply_option_letter(char letter);
