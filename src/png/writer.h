// The PNG stream writer: one decoded image, with the extensions of its run, as one PNG file
// through libpng. The driver opens and closes `output`. Each conversion has a writer of its own,
// kept from one image of the stream to the next (the next image is planned and compressed early).
#pragma once

#include <cstdint>
#include <cstdio>
#include <png.h>

#include "png/palette.h"
#include "png/pieces.h"
#include "settings/settings.h"
#include "store/store.h"

namespace lumivert {

// Where the progress display stands: it shows every row of every pass, as libpng's row path
// did, each once the image data up to that row is written, so that a failed write stops it at
// the same row whatever the thread count.
struct progress_cursor {
    int pass;
    int32_t row;
    uint64_t pass_start;
};

// Where the image being decoded stands on making its image data early, as its rows come.
enum class early_making {
    undecided, // its colour plan is not certain yet
    made,      // its pieces are made as its rows come, from early_plan
    never,     // its image data is made at its end, as for any image
};

// What happens to the early making of the image being decoded; early_next is the one place
// where its state changes.
enum class early_event {
    met,           // its first rows are told, and it may be made early
    met_ruled_out, // the same, for an image that never is (below)
    announced,     // its plan became certain and its pieces are announced
    single_piece,  // its plan became certain, but its data is one piece, better made at its end
    dropped,       // what it made early was dropped: memory ran short, or a cancel or failed write
    forgotten,     // its writing took it over, or its pixels go
};

struct png_writer {
    options_state options;
    FILE* output_messages; // the headings' stream: the progress display
    FILE* errors;          // the colour analysis and every problem
    context_record* ctx;   // the conversion's: running out of memory is reported there
    // libpng leaves the writer by longjmp; a chunk buffer being written lives here, where the
    // error return can free it.
    uint8_t* chunk_buffer;
    FILE* chunk_file; // the same for a comment compressed from its temporary file
    // The colour plans of the image being written and of the next one, planned early so that its
    // pieces can be compressed while this image's last ones are; its findings are printed only
    // when its own turn comes.
    colour_plan plans[2];
    int plan_in_use;
    stream_element* planned_element; // the next image, whose plan is plans[plan_in_use ^ 1]
    // --smallest: the filters found for an image (the next one, once it is planned), so that an
    // image is searched once.
    const stream_element* searched_element;
    int searched_filters;
    // An image whose rows are written and whose file waits for the rest of its run and its end.
    png_structp open_png;
    png_infop open_info;
    // The image being described has no pixels (a width or a height of 0): libpng refuses its
    // header, and that is the GIF's damage, not a fault of lumivert's.
    int empty_image;
    int64_t last_flush_ns;
    image_data_state data;
    // The open image's rows, whose pieces compress while the caller reads on until
    // finish_image_rows writes them.
    row_source pending_source;
    progress_cursor pending_progress;
    // The image being decoded, whose image data is made as its rows come once its plan is
    // certain (made, with early_plan), or not before its end (never); null once forgotten.
    stream_element* early_element;
    early_making early_state;
    colour_plan early_plan;
    // A line about a file that is printed only once the file is written, or before anything
    // else the writer prints about it (the animation's summary): a file that memory running
    // out or a cancel stops gets none. Empty when there is none.
    char held_line[128];
};

// A writer that compresses on `pool` with the caller's streams and prints on the two streams.
void writer_init(png_writer& writer, const options_state& options, FILE* output_messages,
                 FILE* errors, thread_pool* pool, pool_caller* caller);
void writer_end(png_writer& writer);

// Shared with the animation writer. A comment element as a tEXt or zTXt chunk, written raw;
// after libpng's error return, free_chunk_buffer frees what the chunk was built in.
void write_comment(png_writer& writer, png_structp png, const stream_element* element);
void free_chunk_buffer(png_writer& writer);
// libpng's write and info structures, printing through the writer and allocating so that running
// out of memory is reported on the writer's context record and leaves by the error return without
// libpng's message; null (the record says why) when they cannot be made.
png_structp create_write_structs(png_writer& writer, png_infop* info);
// The error return's report: its line, unless memory ran out (the record has said so).
void report_write_failure(const png_writer& writer);
// Prints the held line, when there is one, and forgets it.
void print_held_line(png_writer& writer);
// The writer's checked allocation under libpng: out of memory leaves by the error return.
void* writer_alloc(png_writer& writer, png_structp png, size_t size);
// The Software text, for png_write_info.
void set_software(png_structp png, png_infop info);
// The progress display on the output stream: "%d/%d " (when passes > 1) and "%2d%%\r" with
// row * 100 / height, flushed at most about 30 times a second; flush_progress after the last.
void show_progress(png_writer& writer, int pass, int passes, int32_t row, int32_t height);
void flush_progress(png_writer& writer);

// For a stream written while it is read: the image being decoded has its first `rows` rows
// complete (the context record's rows_decoded hook); -1 when its pixels move or go. Where its plan
// is certain already, its image data is made from those rows, kept until begin_image_png, and taken
// over there when the whole image's plan agrees. Nothing is printed and nothing fails here.
void writer_rows_decoded(png_writer& writer, stream_element* image, int32_t rows);
// Drops what was made early and makes nothing more early of that image; 1 when something was
// dropped. For memory that runs short.
int writer_drop_early(png_writer& writer);
// The same, and the slots' buffers go too when nothing else is in flight: for an allocation
// that has no other relief. 1 when something was dropped.
int writer_give_back_early(png_writer& writer);
// The same, and the image is forgotten: before its pixels may go.
void writer_forget_early(png_writer& writer);

// One image's PNG file, in steps, for a stream written while it is read; the run is run_start
// up to and including image_element, of the stream held in `store`. begin_image_png writes the
// run up to the image's rows and hands out the first of their pieces, which compress while the
// caller goes on; finish_image_rows writes the rows, once, after which the pixels are no longer
// read; end_image_png, after them, writes the elements from tail_start to the end of the list
// (none when it is null) and ends the file. The caller (lib/stream_writer) keeps where the image
// stands between these steps. 1 after a failure that libpng
// reported or when memory ran out (the record then says so): the file is then over, nothing is
// left to end. abandon_image_png drops an image begun and not ended, as when the stream fails.
int begin_image_png(png_writer& writer, stream_store& store, stream_element* run_start,
                    stream_element* image_element, FILE* output);
int finish_image_rows(png_writer& writer);
int end_image_png(png_writer& writer, stream_element* tail_start);
void abandon_image_png(png_writer& writer);

} // namespace lumivert
