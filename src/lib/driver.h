// The file conversion driver of the library: one input, converted while it is read into one PNG
// file per image (or read whole into one animated PNG) under names derived from the input's,
// and the -d rename. Whatever the sink, the outputs are made the same way: on disk each is
// written beside its name and renamed into place when complete (lib/output.h); for the
// caller's callback each is written to memory and handed over where the file would be renamed.
// The C functions of lib/lumivert.h call it with the context's records; every message goes to
// the context's two streams.
#pragma once

#include <cstdio>
#include <string>

#include "gif/input.h"
#include "lib/lumivert.h"
#include "lib/message_log.h"
#include "lib/output.h"
#include "png/pool.h"
#include "png/writer.h"
#include "settings/settings.h"
#include "store/store.h"

namespace lumivert {

// One conversion at a time: its options, its two message streams, the pool it compresses on and
// its own streams for the calling thread, and the writer kept from one image to the next.
struct conversion_context {
    options_state options;
    FILE* output_messages;
    FILE* errors;
    FILE* dropped; // where messages go when the caller takes none
    thread_pool* pool;
    thread_pool* own_pool; // a pool of the calling thread alone, when the caller gave none
    pool_caller caller;
    png_writer writer;
    lumivert_message_fn message_callback;
    void* message_user;
    FILE* callback_streams[2];       // the callback's, opened when it is set
    reusable_input input_stream;     // what named inputs are read through
    reusable_output output_stream;   // what the outputs on disk are written through
    message_log_streams log_streams; // what a stream's writing is logged through
    // Why the conversion failed and its progress callback; the context record points here.
    conversion_watch watch;
    // The input being converted's allocation, error stream, hooks and kept rasters, made anew
    // for each input and handed to the decoder and the writers.
    context_record ctx;
    // The names of the outputs completed by the conversion, in order, each malloc'd, ending in
    // a null.
    char** outputs;
    int output_count;
    int output_capacity;
    // Called once the outputs are made and before the first of them takes its name (or is
    // abandoned): a conversion that runs beside the next inputs' waits there until the inputs
    // before it are finished, so that names change in input order. 1: its outputs go.
    int (*await_turn)(void* user);
    void* await_turn_user;
};

} // namespace lumivert

// The C face's context; tests reach its records here (the piece size of the image data).
struct lumivert_context {
    lumivert::conversion_context conversion;
    lumivert_pool* pool; // the caller's pool, held until the context is freed; null for its own
    lumivert_progress_fn progress;
    void* progress_user;
    char* message; // the last result's message
};

// A pool of exactly `threads` threads, which lumivert_pool_create caps by the CPUs the process
// may use: for the tests that need that many workers on any machine.
lumivert_pool* lumivert_pool_create_exact(int threads);

namespace lumivert {

// Where the outputs go: to `callback` when it is not null, else to files on disk, in `directory`
// when it is not null.
struct output_sink {
    lumivert_output_fn callback;
    void* user;
    const char* directory;
    reusable_output* reuse; // the stream for files on disk; null for one of their own
    int sync;               // LUMIVERT_OPT_SYNC, for files on disk
    // 1: each image handed to the callback as soon as its PNG is complete, not once the stream
    // has been read (lumivert_images_memory); the animation's one output is handed as before.
    int as_they_come;
};

// What one conversion gave.
struct conversion_outcome {
    int status;
    int images;
    int out_of_memory;
};

// What the file conversion and the streaming writer (lib/stream_writer.h) share about outputs.

// An output being written: a temporary file on disk, or a memory stream for the callback.
struct open_output {
    FILE* file;
    pending_output pending;
    char* buffer;
    size_t length;
};

// The name an output takes: beside the input's, or in the sink's directory.
std::string placed(const output_sink& sink, const std::string& name);
// 0 when the output is open; 1 after its failure was reported. Running out of memory first
// takes back what `early` made early, when it is not null.
int open_for(context_record& ctx, FILE* errors, const output_sink& sink, const std::string& name,
             int refuse_unwritable, open_output* out, png_writer* early);
// The callback's turn to take a complete output; 1 when it refused it.
int hand_over(conversion_context& context, const output_sink& sink, const std::string& name,
              const char* bytes, size_t length);
// The outputs completed are listed for the result. The name's room is taken before the output
// is completed, so that running out of memory for it fails the output like any other
// allocation, and no file is written that the list would miss. Null when memory ran out.
char* reserve_output_name(conversion_context& context, const std::string& name);
void list_output(conversion_context& context, char* name);
// No image is why the input fails, whatever line came before.
void note_no_image(conversion_context& context);
// Once the outputs are made, before the first takes its name: the wait for the inputs before
// this one (await_turn). 1 when its outputs are to go.
int wait_for_turn(conversion_context& context);

// Closes `input` in every case when `close_input` is 1.
conversion_outcome convert_input(conversion_context& context, const char* input_name, FILE* input,
                                 int from_stdin, int animation, const output_sink& sink,
                                 int close_input);

// A file named as on the command line: `argument` or argument.gif opened, the heading printed,
// then converted to files on disk; standard input (with its heading) when `argument` is null.
conversion_outcome convert_named(conversion_context& context, const char* argument, int animation,
                                 const char* directory);

// The position in `name` where the ".png" / ".pNN" suffix of the output names begins.
size_t output_suffix_position(const std::string& name);

// Forgets the last conversion's error and outputs, before the next one.
void reset_conversion_report(conversion_context& context);

} // namespace lumivert
