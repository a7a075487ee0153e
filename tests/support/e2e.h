// Shared pieces of the end-to-end tests: writing a fixture and converting it in a fresh
// directory, and the lines the program prints around every conversion.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "gif_builder.h"
#include "png_inspect.h"
#include "run_program.h"

// Writes `gif` as `name` in `dir` and runs lumivert with `args` followed by `name`.
run_result convert_in(const temp_dir& dir, const bytes& gif, std::vector<std::string> args = {},
                      const std::string& name = "pic.gif");

// pngcheck's verdict on a file.
bool pngcheck_accepts(const std::string& path);

// The progress display of a non-interlaced image of `height` rows.
std::string progress(int height, int passes = 1);

// A small valid GIF: one 2x2 palette image with a 4-colour table.
bytes small_gif();
// The standard error lines of converting small_gif(), after the banner.
std::string small_gif_err();

// The usage texts of lumivert and lumivert-apng after a refused letter.
extern const char expected_usage[];
extern const char expected_apng_usage[];
