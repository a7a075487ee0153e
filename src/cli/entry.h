// The programs' entry: the banner, the options, and the choice between standard input and the
// named files; each input goes to the conversion driver (lumivert) or the animation driver
// (lumivert-apng), or under --info to the probe. Each main() only calls its program's function.
#pragma once

int stdin_is_terminal();
int lumivert_main(int argc, char** argv);
int lumivert_apng_main(int argc, char** argv);
