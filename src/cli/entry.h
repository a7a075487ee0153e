// The program's entry: the banner, the options, and the choice between standard input and the
// named files; each open input goes to the conversion driver. main() only calls lumivert_main.
#pragma once

extern const char version_string[];
extern const char build_line[];

int stdin_is_terminal();
int lumivert_main(int argc, char** argv);
