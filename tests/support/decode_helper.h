// Runs the program's own decoder over a built GIF in memory, for unit tests that look at the
// element store afterwards. The fixture gives each test a store of its own and the options a
// fresh process would have.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "gif_builder.h"
#include "settings/settings.h"
#include "store/store.h"

using namespace lumivert;

// The options the unit tests decode under, as a command line sets them; reset_options gives
// those of a command line without letters. The tests' own, never the library's.
extern options_state options;
void reset_options();

// A stream on a temporary file holding `data`, positioned at its start.
FILE* stream_of(const bytes& data);

// A stream that keeps what is printed to it, for a decoder's or a store's messages.
struct captured_stream {
    char* text = nullptr;
    size_t size = 0;
    size_t taken = 0;
    FILE* file;
    captured_stream();
    ~captured_stream();
    captured_stream(const captured_stream&) = delete;
    captured_stream& operator=(const captured_stream&) = delete;
    // What was printed since the last take.
    std::string take();
};

struct decode_result {
    int count;
    std::string err; // the decoder's and the store's messages
};

// Decodes `gif` into `store` under `run_options`, as the driver does for one input, with `ctx`'s
// lines captured.
decode_result decode_gif(context_record& ctx, stream_store& store, const bytes& gif,
                         const options_state& run_options = options);

std::vector<stream_element*> stored_elements(const stream_store& store);
bytes element_bytes(const stream_element* element);

class store_fixture : public testing::Test {
  protected:
    context_record ctx;
    stream_store store;
    void SetUp() override;
    void TearDown() override;
};
