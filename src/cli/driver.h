// The file conversion driver: one input, read whole into the element store, then one PNG file
// per image under names derived from the input's, and the -d rename. Every output is written
// beside its name and renamed into place when complete (cli/output.h).
#pragma once

#include <cstdio>
#include <string>

// Closes `input` in every case. 0 when the input was converted, 1 when it failed.
int convert_stream(const char* input_name, FILE* input, int from_stdin);

// lumivert-apng's driver: the whole stream as one animated PNG, named like the first output of
// convert_stream with ".apng" for ".png". Closes `input` in every case. 0 when the file was
// written, 1 otherwise.
int convert_animation(const char* input_name, FILE* input);

// The position in `name` where the ".png" / ".pNN" suffix of the output names begins.
size_t output_suffix_position(const std::string& name);
