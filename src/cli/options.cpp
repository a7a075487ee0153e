#include "cli/options.h"

#include <cstdio>

// One printf format without arguments: the doubled percent sign prints as one.
static const char usage_text[] =
    "usage: lumivert [ -dhi ] [file[.gif]] ...\n"
    "\n"
    "       -d delete source GIF files after successful conversion\n"
    "       -i create interlaced PNG files\n"
    "       -h create histogram chunks for color files\n"
    "       -p do not display progress of PNG writing in %%\n"
    "       -r try to recover corrupt GIF files\n"
    "       -s do not write Software chunk\n"
    "       -t ignore Plain Text Extensions\n"
    "\n"
    "       if no source files are listed, stdin is converted to noname.png\n"
    "       (may not work on systems that distinguish between text and binary mode)\n"
    "\n"
    "       lumivert converts every image of a GIF 87a or 89a stream into a PNG\n"
    "       file of its own, keeping palette, transparency, background, aspect\n"
    "       ratio, position, comments and extensions, through libpng and zlib.\n"
    "       lumivert is free software under the MIT licence and comes with\n"
    "       no warranty; see the LICENSE file that came with it.\n";

void print_usage() {
    fprintf(stderr, usage_text);
}

struct option_letter {
    char letter;
    int options_state::*flag;
    int value;
};

static constexpr option_letter option_letters[] = {
    {'d', &options_state::rename_source, 1},    {'h', &options_state::write_histogram, 1},
    {'i', &options_state::write_interlaced, 1}, {'p', &options_state::show_progress, 0},
    {'r', &options_state::recover_corrupt, 1},  {'s', &options_state::write_software, 0},
    {'t', &options_state::skip_plain_text, 1},
};

int apply_option_letter(char letter) {
    for (const option_letter& option : option_letters) {
        if (option.letter == letter) {
            options.*option.flag = option.value;
            return 0;
        }
    }
    return 1;
}
