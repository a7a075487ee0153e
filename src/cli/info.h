// --info: the facts the library's probe reads of each input, printed on standard output in place
// of a conversion; and the one line that names a failed input under --info and --quiet. Called
// by the programs' entry (cli/entry.cpp).
#pragma once

#include <cstdio>

// Prints "NAME: MESSAGE" on the standard error stream: NAME the argument as given ("stdin" for
// standard input, a null argument), MESSAGE the library's reason, or the text of its error code
// when it gave none.
void print_input_failure(const char* argument, const char* message, int error);

// Prints the heading and the facts of the input named by `argument` (standard input when null)
// on `output`, the program's standard output, opened as a conversion opens it: the name, else the
// name with ".gif". 0 when the stream was read to its trailer, 1 when it could not be opened or
// the probe stopped on a fault.
int print_input_info(const char* argument, FILE* output);
