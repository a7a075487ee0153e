/*
 * Turns the command line's options into settings and prints the texts that explain them. Letters
 * are recorded in an option_letters and long options in a long_options, so the whole command line
 * can be parsed before a conversion context exists. Both records must be initialised before
 * parsing; set_letter_options then copies the recorded letters to the context. Refusals are
 * returned as codes, and the caller decides when to print them and stop.
 */
#include "cli/options.h"

#include <cstdio>
#include <cstring>

// The usage after a refused letter keeps its historic text: a first line that names only three
// of the letters, and a -d that "deletes" the source, which it renames. --help names every
// letter and says what -d does.
struct usage_texts {
    const char* first_line;
    const char* help_first_lines;
    const char* rename_letter;      // the usage's line for -d, "" without the letter
    const char* help_rename_letter; // and the help's
    const char* letters;            // the others
    const char* notes;
};

static constexpr usage_texts lumivert_usage = {
    "usage: lumivert [ -dhi ] [file[.gif]] ...\n",
    "usage: lumivert [ -dhiprst ] [file[.gif]] ...\n"
    "       lumivert --help | --version\n",
    "       -d delete source GIF files after successful conversion\n",
    "       -d rename each source GIF file after its successful conversion, its last\n"
    "          character replaced by _ (pic.gif becomes pic.gi_)\n",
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
    "",
    "",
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
    "       --version print the version line on standard output and exit\n"
    "       --info    print what each GIF holds, a line for the stream and one per\n"
    "                 image, on standard output, and write nothing\n"
    "       --quiet   print only the failures, one line per input that fails\n"
    "       --out-dir DIR\n"
    "                 write the outputs in the folder DIR instead of beside each input\n"
    "       --smallest the same images in smaller files: filters tried on samples,\n"
    "                 libdeflate's strongest level on every core (takes longer)\n";

static const char licence_text[] =
    "       lumivert is free software under the MIT licence and comes with\n"
    "       no warranty; see the LICENSE file that came with it.\n";

void print_usage(int program) {
    // Every program value other than program_apng gets the lumivert texts.
    const usage_texts& texts = program == program_apng ? apng_usage : lumivert_usage;
    fputs(texts.first_line, stderr);
    fputs("\n", stderr);
    fputs(texts.rename_letter, stderr);
    // These texts hold a bare % ("in %"), which fputs writes as it is; as a printf format it would
    // start a conversion.
    fputs(texts.letters, stderr);
    fputs(texts.notes, stderr);
    fputs(licence_text, stderr);
}

void print_help(int program, FILE* output) {
    const usage_texts& texts = program == program_apng ? apng_usage : lumivert_usage;
    fputs(texts.help_first_lines, output);
    fputs("\n", output);
    fputs(texts.help_rename_letter, output);
    fputs(texts.letters, output);
    fputs(long_options_text, output);
    fputs(texts.notes, output);
    fputs(licence_text, output);
}

struct option_letter {
    char letter;
    int option;
    int value;
    int in_apng; // lumivert-apng takes the letter too
};

// The value is what the letter stores, not whether it was given: -p and -s store 0 to switch
// something off, the others 1. A letter added here appears in the help only when the usage texts
// above are changed too.
static constexpr option_letter option_table[] = {
    {'d', LUMIVERT_OPT_RENAME_SOURCE, 1, 0},   {'h', LUMIVERT_OPT_HISTOGRAM, 1, 0},
    {'i', LUMIVERT_OPT_INTERLACE, 1, 0},       {'p', LUMIVERT_OPT_PROGRESS, 0, 1},
    {'r', LUMIVERT_OPT_RECOVER, 1, 1},         {'s', LUMIVERT_OPT_SOFTWARE, 0, 1},
    {'t', LUMIVERT_OPT_SKIP_PLAIN_TEXT, 1, 1},
};

static constexpr int option_slots = sizeof(option_letters::values) / sizeof(long long);
// Option numbers index the values array directly, so one at or past the slot count would be
// written outside it.
static_assert(LUMIVERT_OPT_SMALLEST < option_slots, "a slot for every option");
static_assert(LUMIVERT_OPT_SYNC < option_slots, "a slot for every option");

void option_letters_init(option_letters& letters) {
    for (long long& value : letters.values) {
        // -1 marks a letter that was not given. 0 cannot serve, because it is the value -p and -s
        // store.
        value = -1;
    }
}

// Records one letter and returns 0, or returns 1 and records nothing. Letters before a refused one
// in the same argument stay recorded: in "-ix" the i is stored before the x is refused.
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
        // A stored 0 must pass this test or -p and -s would have no effect; options left at -1
        // keep the context's own setting.
        if (letters.values[option] >= 0) {
            lumivert_set_option(context, option, letters.values[option]);
        }
    }
}

void long_options_init(long_options& chosen) {
    chosen = long_options{nullptr, 0, 0, 0};
}

enum : int {
    choice_help,
    choice_version,
    choice_info,
    choice_quiet,
    choice_smallest,
    choice_output_dir
};

struct long_option {
    const char* name; // after the "--"
    int choice;
};

static constexpr long_option long_option_table[] = {
    {"help", choice_help},   {"version", choice_version},   {"info", choice_info},
    {"quiet", choice_quiet}, {"smallest", choice_smallest}, {"out-dir", choice_output_dir},
};

// The option's name in `argument`: from after the "--" up to an '=' or the end.
static size_t name_length(const char* argument) {
    // The argument must begin with two dashes, which the caller has checked. "--out-dir=x" gives
    // 7.
    return strcspn(argument + 2, "=");
}

// Applies one long option and returns its outcome. *value_used is 1 only when `next` was consumed
// as the value, and the caller must then step over that argument.
int apply_long_option(const char* argument, const char* next, long_options& chosen,
                      int* value_used) {
    *value_used = 0;
    const char* name = argument + 2;
    size_t length = name_length(argument);
    // Null means no '=' at all. "--quiet=" has an empty but non-null value, so it is still refused
    // as taking none.
    const char* value = name[length] == '=' ? name + length + 1 : nullptr;
    const long_option* found = nullptr;
    for (const long_option& option : long_option_table) {
        // The lengths must match because strncmp alone would accept a prefix: "--in" would pass as
        // "--info".
        if (strlen(option.name) == length && strncmp(option.name, name, length) == 0) {
            found = &option;
        }
    }
    if (found == nullptr) {
        return long_unknown;
    }
    if (found->choice != choice_output_dir) {
        if (value != nullptr) {
            return long_takes_no_value;
        }
        if (found->choice == choice_info) {
            chosen.info = 1;
        } else if (found->choice == choice_quiet) {
            chosen.quiet = 1;
        } else if (found->choice == choice_smallest) {
            chosen.smallest = 1;
        }
        // Help and version leave no mark in `chosen`; the outcome alone tells the caller to stop
        // parsing and answer.
        return found->choice == choice_help      ? long_help
               : found->choice == choice_version ? long_version
                                                 : long_taken;
    }
    // An attached value wins over the next argument, and "--out-dir=" does not fall back to it:
    // its empty value is refused below.
    if (value == nullptr && next != nullptr) {
        value = next;
        *value_used = 1;
    }
    if (value == nullptr || value[0] == '\0') {
        return long_needs_value;
    }
    // Only the pointer is kept, so the argument must outlive `chosen`, as argv does. When the
    // option is repeated the last folder wins.
    chosen.output_dir = value;
    return long_taken;
}

void print_long_refusal(const char* argument, int outcome) {
    // The 2 restores the dashes, so "--out-dir=x" is reported as "--out-dir", 9 characters,
    // without its value. The precision of %.*s has to be an int.
    int length = static_cast<int>(name_length(argument)) + 2;
    if (outcome == long_needs_value) {
        fprintf(stderr, "option `%.*s' needs a folder\n", length, argument);
    } else if (outcome == long_takes_no_value) {
        fprintf(stderr, "option `%.*s' takes no value\n", length, argument);
    } else {
        fprintf(stderr, "unknown option `%.*s'\n", length, argument);
    }
}
