// The command line's option letters and the usage text that describes them. The flags they set
// are the run-wide settings.
#pragma once

#include "settings/settings.h"

// Prints the usage text on the standard error stream.
void print_usage();

// Applies one option letter; 0 when it is one, 1 when it is not.
int apply_option_letter(char letter);
