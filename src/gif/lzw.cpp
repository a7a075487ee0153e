#include "gif/lzw.h"

#include "gif/reader.h"

static constexpr int table_size = 4096;
static constexpr int stack_size = 8192;

static constexpr uint32_t bit_masks[16] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F,
                                           0x003F, 0x007F, 0x00FF, 0x01FF, 0x03FF, 0x07FF,
                                           0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF};
static_assert(sizeof bit_masks / sizeof bit_masks[0] == 16, "code widths 0 to 15");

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
    int prefix_table[table_size];
    int suffix_table[table_size];
    int pending_stack[stack_size];
    int stack_top;
};

static lzw_state lzw;

// Minimum code sizes from 12 on have a clear code beyond the table and cannot be decoded; 4096
// stands for all of them, so that no power of two overflows.
static constexpr int widest_root = 12;

void lzw_begin(uint8_t root_width) {
    int m = root_width < widest_root ? root_width : widest_root;
    lzw.root_width = m;
    lzw.code_width = m + 1;
    lzw.code_clear = 1 << m;
    lzw.code_end = lzw.code_clear + 1;
    lzw.width_limit = 1 << (m + 1);
    lzw.next_slot = lzw.code_clear + 2;
    lzw.bit_end = 0;
    lzw.bit_pos = 0;
    lzw.buffer_fill = 2;
    lzw.input_ended = 0;
    lzw.first_fetch = 1;
    lzw.stack_top = 0;
}

// One sub-block into the buffer behind the two carried bytes. 0 on success, -1 on failure.
static int refill(FILE* input) {
    lzw.bit_buffer[0] = lzw.bit_buffer[lzw.buffer_fill - 2];
    lzw.bit_buffer[1] = lzw.bit_buffer[lzw.buffer_fill - 1];
    int k = read_sub_block(input, lzw.bit_buffer + 2);
    if (k == 0) {
        lzw.input_ended = 1;
    }
    if (k < 0) {
        return -1;
    }
    lzw.buffer_fill = k + 2;
    lzw.bit_pos = lzw.bit_pos - lzw.bit_end + 16;
    lzw.bit_end = 8 * lzw.buffer_fill;
    return 0;
}

int fetch_code(FILE* input, int width) {
    // Every image starts with a table reset, whether or not its data begins with a clear code.
    if (lzw.first_fetch == 1) {
        lzw.first_fetch = 0;
        return lzw.code_clear;
    }
    // The first test is >=: a new sub-block is fetched even when the remaining bits would just
    // suffice, and bytes 0 and 1 carry those bits over.
    if (lzw.bit_pos + width >= lzw.bit_end) {
        if (lzw.input_ended == 1) {
            if (lzw.bit_pos >= lzw.bit_end) {
                fprintf(stderr, "ran off the end of my bits\n");
            }
            return -1;
        }
        if (refill(input) != 0) {
            return -1;
        }
        // Sub-blocks shorter than a code are legal; keep reading until the code is whole.
        while (lzw.input_ended == 0 && lzw.bit_pos + width > lzw.bit_end) {
            if (refill(input) != 0) {
                return -1;
            }
        }
        // After the terminator the code is still cut from what the buffer holds: its upper bits
        // come from stale bytes. This is deliberate; the next fetch reports the end of the bits.
    }
    const uint8_t* bytes = lzw.bit_buffer + lzw.bit_pos / 8;
    uint32_t gathered = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16);
    int code = static_cast<int>((gathered >> (lzw.bit_pos % 8)) & bit_masks[width]);
    lzw.bit_pos += width;
    return code;
}

static void push(int value) {
    lzw.pending_stack[lzw.stack_top++] = value;
}

static int reset_table(FILE* input) {
    if (lzw.code_clear > table_size - 1) {
        return -2;
    }
    for (int k = 0; k < lzw.code_clear; ++k) {
        lzw.prefix_table[k] = 0;
        lzw.suffix_table[k] = k;
    }
    for (int k = lzw.code_clear; k < table_size; ++k) {
        lzw.prefix_table[k] = 0;
        lzw.suffix_table[k] = 0;
    }
    lzw.code_width = lzw.root_width + 1;
    lzw.width_limit = 2 * lzw.code_clear;
    lzw.next_slot = lzw.code_clear + 2;
    lzw.stack_top = 0;
    int c;
    do {
        c = fetch_code(input, lzw.code_width);
        lzw.prior_code = c;
        lzw.first_root = c;
    } while (c == lzw.code_clear);
    // The first code after a clear is delivered unchecked, also when it is the end code or a code
    // not yet in the table: the image decoder's range test is the only check it gets.
    return c;
}

// Reads past the image data's remaining sub-blocks when the end code came before the terminator.
static int skip_to_terminator(FILE* input) {
    if (terminator_seen == 0) {
        uint8_t scratch[260];
        int k;
        do {
            k = read_sub_block(input, scratch);
        } while (k > 0);
        if (k < 0) {
            fprintf(stderr, "missing EOD in data stream (common occurence)\n");
        }
    }
    return -2;
}

static int expand_code(int incoming) {
    int c = incoming;
    // A code not yet in the table stands for the previous string followed by its own first index.
    // Every code at or above next_slot is taken so, not only next_slot itself.
    if (c >= lzw.next_slot) {
        push(lzw.first_root);
        c = lzw.prior_code;
    }
    while (c >= lzw.code_clear) {
        push(lzw.suffix_table[c]);
        // A broken table can loop; the faulty code goes back in place of an index and the indices
        // pushed so far are still delivered.
        if (lzw.prefix_table[c] == c) {
            fprintf(stderr, "circular table entry BIG ERROR\n");
            return c;
        }
        if (lzw.stack_top == stack_size) {
            fprintf(stderr, "circular table STACK OVERFLOW!\n");
            return c;
        }
        c = lzw.prefix_table[c];
    }
    lzw.first_root = lzw.suffix_table[c];
    push(lzw.first_root);
    // A full table stays as it is: decoding goes on with 12-bit codes until a clear code.
    if (lzw.next_slot <= table_size - 1) {
        lzw.prefix_table[lzw.next_slot] = lzw.prior_code;
        lzw.suffix_table[lzw.next_slot] = lzw.first_root;
        ++lzw.next_slot;
        if (lzw.next_slot >= lzw.width_limit && lzw.width_limit <= table_size - 1) {
            lzw.width_limit *= 2;
            ++lzw.code_width;
        }
    }
    lzw.prior_code = incoming;
    return lzw.pending_stack[--lzw.stack_top];
}

int decode_next(FILE* input) {
    int c = fetch_code(input, lzw.code_width);
    if (c < 0) {
        return c;
    }
    if (c == lzw.code_clear) {
        return reset_table(input);
    }
    if (c == lzw.code_end) {
        return skip_to_terminator(input);
    }
    return expand_code(c);
}

int next_index(FILE* input) {
    if (lzw.stack_top > 0) {
        return lzw.pending_stack[--lzw.stack_top];
    }
    return decode_next(input);
}
