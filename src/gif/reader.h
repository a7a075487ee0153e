// The GIF stream reader: header, logical screen, colour tables and the block loop. Extensions go
// to the extension handler, images to the image decoder; every trouble inside the block loop ends
// reading through the read-error summary (gif/input.h), which applies -r. The driver creates a
// decoder per input and calls it once.
#pragma once

#include <cstdio>

#include "gif/decoder.h"

namespace lumivert {

// A decoder that reads `input` into `store` (and into its screen) under a copy of `options`,
// printing to `output` and `errors`, allocating through `ctx`. Null when memory ran out; the
// record then says so. The
// decoder is large (the LZW tables), hence on the heap. It holds `input`'s lock until it is
// freed, which must come before the stream is closed.
gif_decoder* create_decoder(context_record& ctx, stream_store& store, const options_state& options,
                            FILE* input, FILE* output, FILE* errors);
// The same for the probe: a decoder under facts_only (gif/decoder.h), printing to `errors` only.
gif_decoder* create_facts_decoder(context_record& ctx, stream_store& store,
                                  const options_state& options, FILE* input, FILE* errors);
void free_decoder(gif_decoder* decoder);

// The stream read one block at a time, for a caller that writes each image while the stream is
// read. read_gif_begin reads the header and the screen: 0, or -1 when the stream failed. Each
// read_gif_next reads one block: 2 when it completed an image (the store's last element, but
// under facts_only the image is only counted), 1
// after any other block, and 0 when the stream has ended, with the number of complete images
// in *count, or -1 when the stream failed or memory ran out.
int read_gif_begin(gif_decoder& decoder);
int read_gif_next(gif_decoder& decoder, int* count);

// 0 on success, 1 when the table is incomplete ("bad colormap").
int read_colour_table(gif_input& input, int count, rgb_colour* table);

// Fills a 256-entry table with the colours used when a stream has no global colour table.
void fill_default_colour_table(rgb_colour* table);

} // namespace lumivert
