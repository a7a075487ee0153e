#include "cli/options.h"

#include <cstdio>

// The usage after a refused letter keeps its historic first line, which names only three of
// the letters; --help names them all.
struct usage_texts {
    const char* first_line;
    const char* help_first_lines;
    const char* letters;
    const char* notes;
};

static constexpr usage_texts lumivert_usage = {
    "usage: lumivert [ -dhi ] [file[.gif]] ...\n",
    "usage: lumivert [ -dhiprst ] [file[.gif]] ...\n"
    "       lumivert --help | --version\n",
    "\n"
    "       -d delete source GIF files after successful conversion\n"
    "       -i create interlaced PNG files\n"
    "       -h create histogram chunks for color files\n"
    "       -p do not display progress of PNG writing in %\n"
    "       -r try to recover corrupt GIF files\n"
    "       -s do not write Software chunk\n"
    "       -t ignore Plain Text Extensions\n",
    "\n"
    "       if no source files are listed, stdin is converted to noname.png\n"
    "       (may not work on systems that distinguish between text and binary mode)\n"
    "\n"
    "       lumivert converts every image of a GIF 87a or 89a stream into a PNG\n"
    "       file of its own, keeping palette, transparency, background, aspect\n"
    "       ratio, position, comments and extensions, through libpng and zlib.\n",
};

static constexpr usage_texts apng_usage = {
    "usage: lumivert-apng [ -prst ] [file[.gif]] ...\n",
    "usage: lumivert-apng [ -prst ] [file[.gif]] ...\n"
    "       lumivert-apng --help | --version\n",
    "\n"
    "       -p do not display progress of APNG writing in %\n"
    "       -r try to recover corrupt GIF files\n"
    "       -s do not write Software chunk\n"
    "       -t ignore Plain Text Extensions\n",
    "\n"
    "       if no source files are listed, stdin is converted to noname.apng\n"
    "       (may not work on systems that distinguish between text and binary mode)\n"
    "\n"
    "       lumivert-apng converts the images of a GIF 87a or 89a stream into one\n"
    "       animated PNG, keeping frame rectangles, delays, disposal, transparency,\n"
    "       the loop count and comments, as a palette image when the colours fit.\n",
};

static const char long_options_text[] =
    "       --help    print this text on standard output and exit\n"
    "       --version print the version line on standard output and exit\n";

static const char licence_text[] =
    "       lumivert is free software under the MIT licence and comes with\n"
    "       no warranty; see the LICENSE file that came with it.\n";

void print_usage(int program) {
    const usage_texts& texts = program == program_apng ? apng_usage : lumivert_usage;
    fputs(texts.first_line, stderr);
    fputs(texts.letters, stderr);
    fputs(texts.notes, stderr);
    fputs(licence_text, stderr);
}

void print_help(int program) {
    const usage_texts& texts = program == program_apng ? apng_usage : lumivert_usage;
    fputs(texts.help_first_lines, stdout);
    fputs(texts.letters, stdout);
    fputs(long_options_text, stdout);
    fputs(texts.notes, stdout);
    fputs(licence_text, stdout);
}

struct option_letter {
    char letter;
    int option;
    int value;
    int in_apng; // lumivert-apng takes the letter too
};

static constexpr option_letter option_table[] = {
    {'d', LUMIVERT_OPT_RENAME_SOURCE, 1, 0},   {'h', LUMIVERT_OPT_HISTOGRAM, 1, 0},
    {'i', LUMIVERT_OPT_INTERLACE, 1, 0},       {'p', LUMIVERT_OPT_PROGRESS, 0, 1},
    {'r', LUMIVERT_OPT_RECOVER, 1, 1},         {'s', LUMIVERT_OPT_SOFTWARE, 0, 1},
    {'t', LUMIVERT_OPT_SKIP_PLAIN_TEXT, 1, 1},
};

static constexpr int option_slots = sizeof(option_letters::values) / sizeof(long long);
static_assert(LUMIVERT_OPT_SYNC < option_slots, "a slot for every option");

void option_letters_init(option_letters& letters) {
    for (long long& value : letters.values) {
        value = -1;
    }
}

int apply_option_letter(char letter, int program, option_letters& letters) {
    for (const option_letter& option : option_table) {
        if (option.letter == letter && (program == program_lumivert || option.in_apng == 1)) {
            letters.values[option.option] = option.value;
            return 0;
        }
    }
    return 1;
}

void set_letter_options(const option_letters& letters, lumivert_context* context) {
    for (int option = 0; option < option_slots; ++option) {
        if (letters.values[option] >= 0) {
            lumivert_set_option(context, option, letters.values[option]);
        }
    }
}
