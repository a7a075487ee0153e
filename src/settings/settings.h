// The run-wide settings that every subsystem reads: the option flags, set once from the command
// line before the first input is converted and only read afterwards, and the program's version
// and build line. The command line (src/cli) fills them; the decoder and the writer read them.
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

// The flags as they stand before the first option letter.
void reset_options();

extern const char version_string[];
extern const char build_line[];
