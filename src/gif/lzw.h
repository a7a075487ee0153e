// The LZW code decoder: cuts codes out of an image's data sub-blocks and expands them into
// colour indices. The image decoder starts it per image with lzw_begin, decodes the raster with
// lzw_decode_run and reads the rest of the data with lzw_drain. next_index, which hands out one
// index at a time, is the plain decoder that both are tested against.
#pragma once

#include <cstdint>
#include <cstdio>

void lzw_begin(uint8_t root_width);

// A code of `width` bits, or -1 when no code can be delivered.
int fetch_code(FILE* input, int width);

// A colour index; -1 when the code reader delivered no code; -2 at the end code (or for a
// minimum code size that cannot be decoded). After a table fault, the faulty code itself.
int decode_next(FILE* input);

int next_index(FILE* input);

// Reads the rest of an image's data after its last pixel, with the messages and the bytes read
// of calling next_index until it returns a negative value, but in time linear in the codes.
// That negative value.
int lzw_drain(FILE* input);

// Decodes up to `count` indices into `raster`, exactly as `count` calls of next_index would
// deliver them, and stops early at the first value that is negative or not below
// `colour_count`, which goes to `bad`. The number of indices written.
int64_t lzw_decode_run(FILE* input, uint8_t* raster, int64_t count, int colour_count, int* bad);
