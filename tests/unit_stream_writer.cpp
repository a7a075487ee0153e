// The streaming writer's states and transitions alone, as the writer meets them over a stream:
// each case is a run of events and the state after each one.
#include <gtest/gtest.h>

#include <vector>

#include "lib/stream_writer.h"

using namespace lumivert;

namespace {

using s = writer_state;
using e = writer_event;

struct step {
    writer_event event;
    writer_state after;
};

struct run_case {
    const char* name;
    std::vector<step> steps; // from idle
};

const char* name_of(writer_state state) {
    switch (state) {
    case s::idle:
        return "idle";
    case s::beginning:
        return "beginning";
    case s::rows_pending:
        return "rows_pending";
    case s::rows_written:
        return "rows_written";
    case s::finishing:
        return "finishing";
    case s::failed:
        return "failed";
    case s::stopped:
        return "stopped";
    }
    return "?";
}

} // namespace

TEST(stream_writer, each_run_of_events_leaves_the_states_a_stream_needs) {
    const run_case cases[] = {
        {"two images, the first relieved of its pixels while the second is decoded",
         {{e::opened, s::beginning},
          {e::begun, s::rows_pending},
          {e::rows_finished, s::rows_written},
          {e::ended, s::idle},
          {e::opened, s::beginning},
          {e::begun, s::rows_pending},
          {e::ended, s::idle}}},
        // Its pixels are being handed to the writer: freeing them now would free what the writer
        // reads.
        {"memory short while an image is begun leaves it beginning",
         {{e::opened, s::beginning},
          {e::rows_finished, s::beginning},
          {e::begun, s::rows_pending}}},
        // Rows still compressing at the image's end are written then, with its pixels in use
        // until they are; a failure there drops the file.
        {"an image whose rows are written at its end",
         {{e::opened, s::beginning},
          {e::begun, s::rows_pending},
          {e::ending, s::finishing},
          {e::rows_finished, s::rows_written},
          {e::ended, s::idle}}},
        {"a failure while the rows are written at the image's end",
         {{e::opened, s::beginning},
          {e::begun, s::rows_pending},
          {e::ending, s::finishing},
          {e::write_failed, s::failed},
          {e::ended, s::idle}}},
        // A failed file is dropped at its end, and the next image gets an output of its own.
        {"a failed output ends and the next image is written",
         {{e::opened, s::beginning},
          {e::begun, s::rows_pending},
          {e::write_failed, s::failed},
          {e::rows_finished, s::failed},
          {e::ended, s::idle},
          {e::opened, s::beginning}}},
        {"a failure while the image is begun",
         {{e::opened, s::beginning}, {e::write_failed, s::failed}, {e::ended, s::idle}}},
        {"a failure after the rows were written",
         {{e::opened, s::beginning},
          {e::begun, s::rows_pending},
          {e::rows_finished, s::rows_written},
          {e::write_failed, s::failed},
          {e::ended, s::idle}}},
        // Once an output could not be created no later image is written, and the end of the
        // stream still sees that one was lost.
        {"an output that cannot be created stops the writing for good",
         {{e::not_opened, s::stopped},
          {e::opened, s::stopped},
          {e::begun, s::stopped},
          {e::ended, s::stopped},
          {e::refused, s::stopped}}},
        {"a refused output stops the writing for good",
         {{e::opened, s::beginning},
          {e::begun, s::rows_pending},
          {e::ended, s::idle},
          {e::refused, s::stopped},
          {e::opened, s::stopped}}},
        // Nothing is open: no output can end, fail or have its rows written.
        {"events of an open output change nothing while none is open",
         {{e::begun, s::idle},
          {e::rows_finished, s::idle},
          {e::write_failed, s::idle},
          {e::ended, s::idle}}},
        // An open output is never opened again, nor lost to a refusal of the one before it.
        {"an open output keeps its state until it ends",
         {{e::opened, s::beginning},
          {e::opened, s::beginning},
          {e::not_opened, s::beginning},
          {e::begun, s::rows_pending},
          {e::opened, s::rows_pending},
          {e::refused, s::rows_pending},
          {e::ended, s::idle}}},
    };
    for (const run_case& c : cases) {
        writer_state state = s::idle;
        for (size_t k = 0; k < c.steps.size(); ++k) {
            state = writer_next(state, c.steps[k].event);
            EXPECT_EQ(state, c.steps[k].after)
                << c.name << ", step " << k + 1 << ": " << name_of(state) << " instead of "
                << name_of(c.steps[k].after);
        }
    }
}
