// The LZW code decoder: cuts codes out of an image's data and expands them into colour indices.
// The image decoder starts it per image with lzw_begin, decodes the raster with lzw_decode_run
// (or lzw_decode_part) and reads the rest of the data with lzw_drain, all on the sub-blocks of
// the stream; tests and tools may hand it the data as a plain span instead. next_index, which
// hands out one index at a time, is the plain decoder that both are tested against. Its state is
// a record of the decoder's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "gif/input.h"

namespace lumivert {

// The decoder's input: the image data as a plain span of bytes without its sub-block framing
// (what a test or a tool hands over), or the data sub-blocks of a GIF stream, read one at a
// time as the codes need them, so that the stream's messages and the bytes it reads keep their
// order. The decoder's messages go to `errors`.
struct lzw_input {
    const uint8_t* span; // null when the sub-blocks come from `blocks`
    size_t span_length;
    size_t span_at;
    gif_input* blocks;
    FILE* errors;
    conversion_watch* watch; // the stream's, where the lines that tell why are noted; or null
};

lzw_input lzw_span(const uint8_t* data, size_t length, FILE* errors);
lzw_input lzw_blocks(gif_input& input);

static constexpr int lzw_table_size = 4096;
static constexpr int lzw_stack_size = 8192;

struct lzw_state {
    // Bytes 0 and 1 carry the last two bytes from before a refill, the sub-block follows at 2;
    // the rest is slack so that a code cut near the end never reads outside the buffer.
    uint8_t bit_buffer[280];
    int buffer_fill;
    int bit_pos;
    int bit_end;
    int input_ended;
    int first_fetch;

    int root_width;
    int code_clear;
    int code_end;
    int code_width;
    int width_limit;
    int next_slot;
    int prior_code;
    int first_root;
    int prefix_table[lzw_table_size];
    int suffix_table[lzw_table_size];
    int pending_stack[lzw_stack_size];
    int stack_top;
    // The root count the table was last laid out for, and the end of the entries that may hold
    // anything but zero since then: a clear code only has to zero those.
    int table_root_count;
    int table_dirty_end;

    // The run decoder's view of the table while it is clean (see lzw_decode_run): where each
    // entry's string was written in the raster, its length, and whether all its indices are
    // inside the colour table.
    uint32_t string_at[lzw_table_size];
    uint16_t string_length[lzw_table_size];
    uint8_t string_valid[lzw_table_size];
    uint8_t string_first[lzw_table_size]; // its first index

    // The drain's view of the table (see lzw_drain): for an entry whose string cannot change
    // before the next clear, the number of entries above the roots on its chain and the root the
    // chain ends at.
    uint16_t chain_length[lzw_table_size];
    uint16_t chain_root[lzw_table_size];
    uint8_t chain_known[lzw_table_size];

    // What the run decoder carries from one part of a raster to the next: whether the table is
    // clean, and where the previous code's string stands.
    int run_clean;
    int64_t run_previous_at;
    int run_previous_length;
    int run_previous_valid;

    // Which colour indices appear, without looking at each pixel: the run decoder notes every
    // index it writes as itself (a root, the first code after a clear) since lzw_begin; what it
    // copies stands in the raster already. Only the plain expansion writes indices that it does
    // not note, and part_expanded says whether the last part did.
    uint8_t indices_written[256];
    int part_expanded;
};

static_assert(sizeof lzw_state::bit_buffer == 280, "two carried bytes, 255 data bytes, slack");

// Sets the state up once, with the decoder: zeroes what is read before it is written, the
// scalars, the buffer (its stale bytes are read after the terminator) and the table (a clear code
// relies on its entries from their first layout on being zero). The stack, the run decoder's and
// the drain's views are always written before they are read, and stay as they are. A state that
// starts all zero needs no lzw_init.
void lzw_init(lzw_state& lzw);

void lzw_begin(lzw_state& lzw, uint8_t root_width);

// A code of `width` bits, or -1 when no code can be delivered.
int fetch_code(lzw_state& lzw, lzw_input& input, int width);

// A colour index; -1 when the code reader delivered no code; -2 at the end code (or for a
// minimum code size that cannot be decoded). After a table fault, the faulty code itself.
int decode_next(lzw_state& lzw, lzw_input& input);

int next_index(lzw_state& lzw, lzw_input& input);

// Reads the rest of an image's data after its last pixel, with the messages and the bytes read
// of calling next_index until it returns a negative value, but in time linear in the codes.
// That negative value.
int lzw_drain(lzw_state& lzw, lzw_input& input);

// Decodes up to `count` indices into `raster`, exactly as `count` calls of next_index would
// deliver them, and stops early at the first value that is negative or not below
// `colour_count`, which goes to `bad`. The number of indices written.
int64_t lzw_decode_run(lzw_state& lzw, lzw_input& input, uint8_t* raster, int64_t count,
                       int colour_count, int* bad);

// lzw_decode_run in parts, each noting in indices_written and part_expanded which indices it
// wrote: goes on from raster[at], where the previous part of the same image
// ended, and starts no code at or beyond `stop`; a string that crosses it is written whole, so
// the position returned may pass it. Parts from 0 to `count` in any sizes deliver what one run
// over the raster would. The position reached; when it is below min(stop, count), `bad` holds
// the value that ended the run.
int64_t lzw_decode_part(lzw_state& lzw, lzw_input& input, uint8_t* raster, int64_t at, int64_t stop,
                        int64_t count, int colour_count, int* bad);

} // namespace lumivert
