// Runs the program's own decoder over a built GIF in memory, for unit tests that look at the
// element store afterwards. The fixture resets what a fresh process would have.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "gif_builder.h"
#include "store/store.h"

// A stream on a temporary file holding `data`, positioned at its start.
FILE* stream_of(const bytes& data);

struct decode_result {
    int count;
    std::string err;
};

decode_result decode_gif(const bytes& gif);

std::vector<stream_element*> stored_elements();
bytes element_bytes(const stream_element* element);

class store_fixture : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
};
