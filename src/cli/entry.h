// The program's entry: the banner, the options, and the choice between standard input and the
// named files; each open input goes to the conversion driver. main() only calls lumivert_main.
#pragma once

int stdin_is_terminal();
int lumivert_main(int argc, char** argv);
