// The streaming writer: a stream converted while it is read, whatever the sink. Each image is
// written to its temporary file, or to memory for the callback, as soon as it is decoded, and
// its pixels are freed; the elements of its run go once its output is ended. What the writing
// prints waits in a log until the stream has been read as far as the whole-stream order reads it
// before writing, and the files are renamed, or the bytes handed to the callback, in that replay
// where that order would complete them. A stream that fails leaves nothing of all this, and nor
// does a cancel, which can only come before the replay.
//
// The driver (lib/driver.cpp) feeds it the reader's steps; where the newest output stands is one
// writer_state, changed by writer_next alone. Whether the image being decoded has its data made
// early, before it ends, is the png writer's own machine beside this one (png/writer.h's
// early_making), as it can be decided only from the image's colours.
#pragma once

#include <cstdio>
#include <string>

#include "lib/driver.h"
#include "lib/message_log.h"
#include "lib/output.h"
#include "store/store.h"

namespace lumivert {

// Where the newest image's output stands.
enum class writer_state {
    idle,         // no output open: before the first image, or the newest one has ended
    beginning,    // its output is open and the writer is taking the image: its pixels are in use
    rows_pending, // its rows compress while the stream is read on: its pixels must stay
    rows_written, // its rows are written, its pixels no longer read; it waits for its run's end
    finishing,    // its end has come and its rows are being written: its pixels are in use
    failed,       // its writing failed: the output is dropped when it ends
    stopped,      // an output could not be created or was refused: no later image is written
};

// What happens to the newest output, as the writer meets it.
enum class writer_event {
    opened,        // the newest image's output is open, and the image goes to the writer
    not_opened,    // its output could not be created
    begun,         // the writer has written its run up to its rows and handed out their pieces
    rows_finished, // its rows are written (memory ran short, or its end came): its pixels can go
    ending,        // its end has come with its rows still compressing: they are written now
    write_failed,  // libpng, memory or a cancel stopped the writing of its file
    ended,         // its output is closed and kept for its turn, handed over, or dropped
    refused,       // an output handed over as it came was refused (or could not be listed)
};

// The one place where the state changes: the state after `event`. An event that cannot happen
// in `state` leaves it as it is.
writer_state writer_next(writer_state state, writer_event event);

// An output written and closed, waiting for its turn: a temporary file on disk, or the bytes
// for the callback. Neither, for an output that failed or has had its turn.
struct waiting_output {
    kept_output file; // a null name for none
    char* bytes;      // the callback's, malloc'd; null for none
    size_t length;
};

struct stream_writer {
    writer_state state;
    conversion_context* context;
    context_record* ctx; // the context's
    stream_store* store;
    const output_sink* sink;
    std::string input_name;
    message_log log;
    FILE* writer_streams[2]; // the writer's own, while it prints into the log
    int images;              // the images met so far; the newest's ordinal
    int opened;              // the outputs begun
    int overwrote_input;
    int handed; // the outputs handed over as they came
    // An image after the newest has been met, even one the decoder abandoned since.
    int later_image;
    stream_element* newest; // the image of the open output, null when there is none
    // The newest image's output, which ends when the next image comes or the stream ends.
    open_output current;
    // The outputs closed and waiting for their turn, by ordinal - 1.
    waiting_output* kept;
    int kept_capacity;
};

// The conversion of one input: the context's record made anew and hooked to the writer, `store`
// made empty, the log of the writing opened. 1 when memory ran out for the log (the record says
// so).
int stream_writer_start(stream_writer& w, conversion_context& context, stream_store& store,
                        const output_sink& sink, const char* input_name);
// The stream's header is read: from here on the writer prints into the log.
void stream_writer_reading(stream_writer& w);
// The reader completed an image, the store's last element.
void stream_writer_image(stream_writer& w);
// The reader has stopped: only an image already begun is written from here on.
void stream_writer_read(stream_writer& w);
// The stream's end, with the reader's count (-1 when it failed or memory ran out): the last
// output ended, then every output completed in the replay of the messages, or all of them
// dropped; -d after a success. The store is released.
conversion_outcome stream_writer_finish(stream_writer& w, int count, int from_stdin);

} // namespace lumivert
