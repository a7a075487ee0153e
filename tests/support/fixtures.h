// A set of GIF streams of every kind the converter meets: the seed corpus of the fuzzer and the
// inputs of the truncation sweep.
#pragma once

#include <string>
#include <vector>

#include "gif_builder.h"

struct named_fixture {
    std::string name;
    bytes gif;
};

std::vector<named_fixture> fixture_gifs();
