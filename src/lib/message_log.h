// The messages of outputs written before their turn: while a stream is read, each image is
// written as soon as it is decoded, but what its writing prints belongs after the stream's
// summary ("number of images N"), where the whole-stream order puts it. The writer prints into
// the log's two streams; the driver replays the log onto the real ones in the order written,
// and marks in it the places where an output is renamed. Small logs stay in memory, longer ones
// (a progress display of many images) go to a temporary file. The driver's alone.
#pragma once

#include <cstdint>
#include <cstdio>

#include "store/store.h"

namespace lumivert {

struct message_log;

// One of the log's streams as a context keeps it from one conversion to the next, for the
// reason its inputs have one (gif/input.h): what it writes to, and the buffering it was made
// with, which is the real stream's when it was made.
struct message_log_slot {
    message_log* log; // null between conversions
    int kind;
    int mode;
    size_t size;
    FILE* stream; // null until the first conversion
};

struct message_log_streams {
    message_log_slot slots[2];
};

void message_log_streams_free(message_log_streams& kept);

struct message_log {
    FILE* streams[2]; // what goes to the output stream, and to the error stream
    uint8_t* buffer;  // records: a kind byte, a 32-bit length or mark, the bytes
    size_t length;
    size_t capacity;
    size_t open_record; // where the last record of text starts, for appending to it
    int open_kind;      // -1 when there is none
    FILE* spill;        // null until the buffer first fills
    context_record* ctx;
    int failed; // memory or the temporary file ran out: the log cannot be replayed whole
    int ending; // what the streams still hold is being taken for the replay
    int replaying;
    size_t replay_position;    // in the buffer, when nothing was spilled
    message_log_streams* kept; // the context's streams
};

// 0 when the log's streams are open, buffered like `output` and `errors`, the streams the log
// is replayed onto; 1 when memory ran out (the context record then says so). The streams are `kept`'s,
// made again when the buffering they need has changed.
int message_log_open(message_log& log, context_record& ctx, FILE* output, FILE* errors,
                     message_log_streams& kept);
// A place where the replay calls back with `mark` (an output's ordinal).
void message_log_mark(message_log& log, int mark);
// Writes what was logged onto `output` and `errors` in its order, each piece flushed where the
// writer's stream handed it on. At each mark the replay stops and gives it:
// message_log_replay returns the mark, or -1 at the end. Nothing is logged after the first.
int message_log_replay(message_log& log, FILE* output, FILE* errors);
void message_log_close(message_log& log);

} // namespace lumivert
