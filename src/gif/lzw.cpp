#include "gif/lzw.h"

#include <cstddef>
#include <cstring>

#include "gif/input.h"

namespace lumivert {

static constexpr uint32_t bit_masks[16] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F,
                                           0x003F, 0x007F, 0x00FF, 0x01FF, 0x03FF, 0x07FF,
                                           0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF};
static_assert(sizeof bit_masks / sizeof bit_masks[0] == 16, "code widths 0 to 15");

// Minimum code sizes from 12 on have a clear code beyond the table and cannot be decoded; 4096
// stands for all of them, so that no power of two overflows.
static constexpr int widest_root = 12;

// next_slot passes the table's end for the minimum code sizes that cannot be decoded.
static void note_dirty_entries(lzw_state& lzw) {
    int end = lzw.next_slot < lzw_table_size ? lzw.next_slot : lzw_table_size;
    if (end > lzw.table_dirty_end) {
        lzw.table_dirty_end = end;
    }
}

// Nothing pending, and no string of a previous image to copy from.
static void start_run(lzw_state& lzw) {
    lzw.stack_top = 0;
    lzw.run_clean = 0;
    lzw.run_previous_at = 0;
    lzw.run_previous_length = 0;
    lzw.run_previous_valid = 0;
}

void lzw_init(lzw_state& lzw) {
    memset(&lzw, 0, offsetof(lzw_state, pending_stack));
    lzw.table_root_count = 0;
    lzw.table_dirty_end = 0;
    start_run(lzw);
}

void lzw_begin(lzw_state& lzw, uint8_t root_width) {
    int m = root_width < widest_root ? root_width : widest_root;
    lzw.root_width = m;
    lzw.code_width = m + 1;
    lzw.code_clear = 1 << m;
    lzw.code_end = lzw.code_clear + 1;
    lzw.width_limit = 1 << (m + 1);
    note_dirty_entries(lzw);
    lzw.next_slot = lzw.code_clear + 2;
    lzw.bit_end = 0;
    lzw.bit_pos = 0;
    lzw.buffer_fill = 2;
    lzw.input_ended = 0;
    lzw.first_fetch = 1;
    start_run(lzw);
    memset(lzw.indices_written, 0, sizeof lzw.indices_written);
}

// Bits bit_pos to bit_pos + width - 1, least significant first. Four bytes are loaded at once:
// bit_pos stays below the buffer's meaningful end plus a code, and the slack covers the rest.
static inline int cut_code(const uint8_t* bits, int bit_pos, int width) {
    uint32_t gathered;
    memcpy(&gathered, bits + bit_pos / 8, 4);
    return static_cast<int>((gathered >> (bit_pos % 8)) & bit_masks[width]);
}

lzw_input lzw_span(const uint8_t* data, size_t length, FILE* errors) {
    return lzw_input{data, length, 0, nullptr, errors, nullptr};
}

lzw_input lzw_blocks(gif_input& input) {
    return lzw_input{nullptr, 0, 0, &input, input.errors, input.watch};
}

// A span is handed out in pieces of a sub-block's size, so that it decodes exactly as the same
// bytes in sub-blocks of 255 would. The length (0 at the end), or -1 when a sub-block could not
// be read.
static int next_data(lzw_input& input, uint8_t* buffer) {
    if (input.blocks != nullptr) {
        return read_sub_block(*input.blocks, buffer);
    }
    size_t left = input.span_length - input.span_at;
    size_t k = left < 255 ? left : 255;
    if (k > 0) {
        memcpy(buffer, input.span + input.span_at, k);
    }
    input.span_at += k;
    return static_cast<int>(k);
}

// One sub-block into the buffer behind the two carried bytes. 0 on success, -1 on failure.
static int refill(lzw_state& lzw, lzw_input& input) {
    lzw.bit_buffer[0] = lzw.bit_buffer[lzw.buffer_fill - 2];
    lzw.bit_buffer[1] = lzw.bit_buffer[lzw.buffer_fill - 1];
    int k = next_data(input, lzw.bit_buffer + 2);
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

int fetch_code(lzw_state& lzw, lzw_input& input, int width) {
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
                report_error(input.errors, input.watch, error_damaged, 0, note_detail,
                             "ran off the end of my bits");
            }
            return -1;
        }
        if (refill(lzw, input) != 0) {
            return -1;
        }
        // Sub-blocks shorter than a code are legal; keep reading until the code is whole.
        while (lzw.input_ended == 0 && lzw.bit_pos + width > lzw.bit_end) {
            if (refill(lzw, input) != 0) {
                return -1;
            }
        }
        // After the terminator the code is still cut from what the buffer holds: its upper bits
        // come from stale bytes. This is deliberate; the next fetch reports the end of the bits.
    }
    int code = cut_code(lzw.bit_buffer, lzw.bit_pos, width);
    lzw.bit_pos += width;
    return code;
}

// Adds an entry at next_slot, unless the table is full, and widens the codes when next_slot
// reaches the limit. The slot used, or -1. The state comes by reference so that the run
// decoder can keep it in registers.
static inline int add_entry(lzw_state& lzw, int& next_slot, int& width_limit, int& width,
                            int prefix, int suffix) {
    // A full table stays as it is: decoding goes on with 12-bit codes until a clear code.
    if (next_slot > lzw_table_size - 1) {
        return -1;
    }
    int slot = next_slot++;
    lzw.prefix_table[slot] = prefix;
    lzw.suffix_table[slot] = suffix;
    if (next_slot >= width_limit && width_limit <= lzw_table_size - 1) {
        width_limit *= 2;
        ++width;
    }
    return slot;
}

static void push(lzw_state& lzw, int value) {
    lzw.pending_stack[lzw.stack_top++] = value;
}

static int reset_table(lzw_state& lzw, lzw_input& input) {
    if (lzw.code_clear > lzw_table_size - 1) {
        return -2;
    }
    // Every entry from code_clear on reads as zero after a clear (faulty codes do read them);
    // only entries added since the last clear can differ, unless the roots changed.
    note_dirty_entries(lzw);
    if (lzw.table_root_count != lzw.code_clear) {
        for (int k = 0; k < lzw.code_clear; ++k) {
            lzw.prefix_table[k] = 0;
            lzw.suffix_table[k] = k;
        }
        // Roots of a wider layout stand above the new ones.
        if (lzw.table_root_count > lzw.table_dirty_end) {
            lzw.table_dirty_end = lzw.table_root_count;
        }
        lzw.table_root_count = lzw.code_clear;
    }
    for (int k = lzw.code_clear; k < lzw.table_dirty_end; ++k) {
        lzw.prefix_table[k] = 0;
        lzw.suffix_table[k] = 0;
    }
    lzw.table_dirty_end = 0;
    lzw.code_width = lzw.root_width + 1;
    lzw.width_limit = 2 * lzw.code_clear;
    lzw.next_slot = lzw.code_clear + 2;
    lzw.stack_top = 0;
    int c;
    do {
        c = fetch_code(lzw, input, lzw.code_width);
        lzw.prior_code = c;
        lzw.first_root = c;
    } while (c == lzw.code_clear);
    // The first code after a clear is delivered unchecked, also when it is the end code or a code
    // not yet in the table: the image decoder's range test is the only check it gets.
    return c;
}

// Reads past the image data's remaining sub-blocks when the end code came before the terminator.
// A span's rest is passed over: it has no terminator that could be missing.
static int skip_to_terminator(lzw_input& input) {
    if (input.blocks == nullptr) {
        input.span_at = input.span_length;
    } else if (input.blocks->terminator_seen == 0) {
        uint8_t scratch[260];
        int k;
        do {
            k = read_sub_block(*input.blocks, scratch);
        } while (k > 0);
        if (k < 0) {
            report_error(input.errors, input.watch, error_damaged, 0, note_detail,
                         "missing EOD in data stream (common occurence)");
        }
    }
    return -2;
}

static int expand_code(lzw_state& lzw, lzw_input& input, int incoming) {
    int c = incoming;
    // A code not yet in the table stands for the previous string followed by its own first index.
    // Every code at or above next_slot is taken so, not only next_slot itself.
    if (c >= lzw.next_slot) {
        push(lzw, lzw.first_root);
        c = lzw.prior_code;
    }
    while (c >= lzw.code_clear) {
        push(lzw, lzw.suffix_table[c]);
        // A broken table can loop; the faulty code goes back in place of an index and the indices
        // pushed so far are still delivered.
        if (lzw.prefix_table[c] == c) {
            report_error(input.errors, input.watch, error_damaged, 0, note_detail,
                         "circular table entry BIG ERROR");
            return c;
        }
        if (lzw.stack_top == lzw_stack_size) {
            report_error(input.errors, input.watch, error_damaged, 0, note_detail,
                         "circular table STACK OVERFLOW!");
            return c;
        }
        c = lzw.prefix_table[c];
    }
    lzw.first_root = lzw.suffix_table[c];
    push(lzw, lzw.first_root);
    add_entry(lzw, lzw.next_slot, lzw.width_limit, lzw.code_width, lzw.prior_code, lzw.first_root);
    lzw.prior_code = incoming;
    return lzw.pending_stack[--lzw.stack_top];
}

int decode_next(lzw_state& lzw, lzw_input& input) {
    int c = fetch_code(lzw, input, lzw.code_width);
    if (c < 0) {
        return c;
    }
    if (c == lzw.code_clear) {
        return reset_table(lzw, input);
    }
    if (c == lzw.code_end) {
        return skip_to_terminator(input);
    }
    return expand_code(lzw, input, c);
}

int next_index(lzw_state& lzw, lzw_input& input) {
    if (lzw.stack_top > 0) {
        return lzw.pending_stack[--lzw.stack_top];
    }
    return decode_next(lzw, input);
}

// The drain reads what follows the last pixel of an image exactly as next_index would, called
// until it returns a negative value, with the same messages and the same bytes read, but
// without producing indices: the table only needs the first index of each code's string, and
// the checks only its length. A chain is known when every entry on it is in the table and it ends
// at a root; entries above next_slot can still change, and a chain through them is walked.

static int chain_is_known(const lzw_state& lzw, int c) {
    return c >= lzw.code_clear + 2 && c < lzw.next_slot && lzw.chain_known[c] == 1 ? 1 : 0;
}

static void note_chain(lzw_state& lzw, int slot) {
    int prefix = lzw.prefix_table[slot];
    lzw.chain_known[slot] = 1;
    if (prefix < lzw.code_clear) {
        lzw.chain_length[slot] = 1;
        lzw.chain_root[slot] = static_cast<uint16_t>(lzw.suffix_table[prefix]);
    } else if (prefix < slot && chain_is_known(lzw, prefix) == 1) {
        lzw.chain_length[slot] = static_cast<uint16_t>(lzw.chain_length[prefix] + 1);
        lzw.chain_root[slot] = lzw.chain_root[prefix];
    } else {
        lzw.chain_known[slot] = 0;
    }
}

// What expand_code does to the table, and the messages it prints, without the indices. `pushed`
// counts the indices expand_code would have on its stack.
static void expand_code_silently(lzw_state& lzw, lzw_input& input, int incoming) {
    int c = incoming;
    int pushed = 0;
    if (c >= lzw.next_slot) {
        pushed = 1;
        c = lzw.prior_code;
    }
    int root = -1;
    while (root < 0) {
        if (c < lzw.code_clear) {
            root = lzw.suffix_table[c];
        } else if (chain_is_known(lzw, c) == 1) {
            // A known chain has no loop, so only its length can overflow the stack.
            if (pushed + lzw.chain_length[c] >= lzw_stack_size) {
                report_error(input.errors, input.watch, error_damaged, 0, note_detail,
                             "circular table STACK OVERFLOW!");
                return;
            }
            root = lzw.chain_root[c];
        } else {
            ++pushed;
            if (lzw.prefix_table[c] == c) {
                report_error(input.errors, input.watch, error_damaged, 0, note_detail,
                             "circular table entry BIG ERROR");
                return;
            }
            if (pushed == lzw_stack_size) {
                report_error(input.errors, input.watch, error_damaged, 0, note_detail,
                             "circular table STACK OVERFLOW!");
                return;
            }
            c = lzw.prefix_table[c];
        }
    }
    lzw.first_root = root;
    int slot = add_entry(lzw, lzw.next_slot, lzw.width_limit, lzw.code_width, lzw.prior_code, root);
    if (slot >= 0) {
        note_chain(lzw, slot);
    }
    lzw.prior_code = incoming;
}

int lzw_drain(lzw_state& lzw, lzw_input& input) {
    // The indices still pending would only be discarded.
    lzw.stack_top = 0;
    // The chains of the table as it stands are noted at the first code that needs them: most
    // images end with their end code, and a small one would pay for a whole table.
    int chains_noted = 0;
    for (;;) {
        int c = fetch_code(lzw, input, lzw.code_width);
        if (c < 0) {
            return c;
        }
        if (c == lzw.code_end) {
            return skip_to_terminator(input);
        }
        // The first code after a clear is delivered as it is, whatever it is: it ends the drain
        // only when no code could be read.
        if (c == lzw.code_clear) {
            int v = reset_table(lzw, input);
            if (v < 0) {
                return v;
            }
        } else {
            for (int slot = lzw.code_clear + 2;
                 chains_noted == 0 && slot < lzw.next_slot && slot < lzw_table_size; ++slot) {
                note_chain(lzw, slot);
            }
            chains_noted = 1;
            expand_code_silently(lzw, input, c);
        }
    }
}

// The run decoder. It produces exactly what next_index would, one call per pixel, but writes
// whole strings into the raster: while the table is clean, the string of every entry stands
// in the raster already (an entry is the previous code's string plus the first index of the
// next one, which the raster holds right behind it), so a code is expanded by one copy. The
// table is clean from a clear code whose first code is a root until a code above next_slot or
// a first code after a clear that is not a root; in between, the plain expansion runs.
// Indices that would fall beyond the raster are dropped: only the drain could see them, and it
// discards them.

namespace {

// The part being decoded; what must outlast it is in lzw_state's run fields.
struct run_state {
    uint8_t* raster;
    int64_t at;
    int64_t end;  // the raster's
    int64_t stop; // the part's: no code is started at or beyond it
    int colour_count;
    int bad; // the value that stopped the run
    int clean;
    // The string of the previous code, where it stands in the raster.
    int64_t previous_at;
    int previous_length;
    int previous_valid;
};

// 0 to go on; 1 when the run has ended (raster full, or a bad value in `bad`).
int emit_value(run_state& run, int v) {
    if (v < 0 || v >= run.colour_count) {
        run.bad = v;
        return 1;
    }
    run.raster[run.at++] = static_cast<uint8_t>(v);
    return run.at == run.end ? 1 : 0;
}

int emit_pending(lzw_state& lzw, run_state& run) {
    while (lzw.stack_top > 0) {
        if (emit_value(run, lzw.pending_stack[--lzw.stack_top]) != 0) {
            return 1;
        }
    }
    return 0;
}

int fetch_next(lzw_state& lzw, lzw_input& input) {
    int width = lzw.code_width;
    if (lzw.first_fetch == 0 && lzw.bit_pos + width < lzw.bit_end) {
        int code = cut_code(lzw.bit_buffer, lzw.bit_pos, width);
        lzw.bit_pos += width;
        return code;
    }
    return fetch_code(lzw, input, width);
}

// Copies in steps of sixteen bytes, so that nearly every string is one step, and may write up
// to fifteen bytes past the string, which later strings overwrite; the source lies wholly
// before the destination, so what the copy needs is never overwritten by it.
static constexpr int copy_step = 16;

inline void copy_string(uint8_t* destination, const uint8_t* source, int length) {
    do {
        uint8_t step[copy_step];
        memcpy(step, source, copy_step);
        memcpy(destination, step, copy_step);
        source += copy_step;
        destination += copy_step;
        length -= copy_step;
    } while (length > 0);
}

// Clean codes as long as they need no refill, leave room behind the string for the overrun of
// copy_string, and hold only indices of the colour table. Returns a fetched code that it leaves
// to the caller, or -3.
int run_clean_codes(lzw_state& lzw, run_state& run) {
    uint8_t* raster = run.raster;
    const uint8_t* bits = lzw.bit_buffer;
    const int bit_end = lzw.bit_end;
    const int clear = lzw.code_clear;
    int bit_pos = lzw.bit_pos;
    int width = lzw.code_width;
    int width_limit = lzw.width_limit;
    int next_slot = lzw.next_slot;
    int prior = lzw.prior_code;
    int first_root = lzw.first_root;
    int64_t at = run.at;
    int64_t previous_at = run.previous_at;
    int previous_length = run.previous_length;
    int previous_valid = run.previous_valid;
    const int64_t end = run.end;
    const int64_t stop = run.stop;
    int left_over = -3;
    // The first index of each string comes from the table, not from the raster, so that nothing
    // waits for a copy to land.
    while (bit_pos + width < bit_end) {
        int c = cut_code(bits, bit_pos, width);
        bit_pos += width;
        int length;
        int first;
        if (c < clear) {
            if (c >= run.colour_count) {
                left_over = c;
                break;
            }
            raster[at] = static_cast<uint8_t>(c);
            lzw.indices_written[c] = 1;
            length = 1;
            first = c;
        } else if (c > clear + 1 && c < next_slot) {
            length = lzw.string_length[c];
            if (lzw.string_valid[c] == 0 || at + length + copy_step > end) {
                left_over = c;
                break;
            }
            copy_string(raster + at, raster + lzw.string_at[c], length);
            first = lzw.string_first[c];
        } else if (c == next_slot) {
            length = previous_length + 1;
            if (previous_valid == 0 || at + length + copy_step > end) {
                left_over = c;
                break;
            }
            copy_string(raster + at, raster + previous_at, previous_length);
            first = first_root;
            raster[at + previous_length] = static_cast<uint8_t>(first);
        } else {
            left_over = c;
            break;
        }
        int slot = add_entry(lzw, next_slot, width_limit, width, prior, first);
        if (slot >= 0) {
            lzw.string_at[slot] = static_cast<uint32_t>(previous_at);
            lzw.string_length[slot] = static_cast<uint16_t>(previous_length + 1);
            lzw.string_valid[slot] = static_cast<uint8_t>(previous_valid);
            lzw.string_first[slot] = static_cast<uint8_t>(first_root);
        }
        prior = c;
        first_root = first;
        previous_at = at;
        previous_length = length;
        previous_valid = 1;
        at += length;
        if (at >= stop) {
            break;
        }
    }
    lzw.bit_pos = bit_pos;
    lzw.code_width = width;
    lzw.width_limit = width_limit;
    lzw.next_slot = next_slot;
    lzw.prior_code = prior;
    lzw.first_root = first_root;
    run.at = at;
    run.previous_at = previous_at;
    run.previous_length = previous_length;
    run.previous_valid = previous_valid;
    return left_over;
}

// Any code of a clean table, one at a time, with every check. 1 when the run has ended.
int run_clean_code(lzw_state& lzw, run_state& run, int c) {
    const uint8_t* source = nullptr;
    int length = 1;
    int valid;
    int first = c;
    int repeats_previous = c == lzw.next_slot ? 1 : 0;
    if (c < lzw.code_clear) {
        valid = c < run.colour_count ? 1 : 0;
    } else if (repeats_previous == 0) {
        source = run.raster + lzw.string_at[c];
        length = lzw.string_length[c];
        first = source[0];
        valid = lzw.string_valid[c];
    } else {
        source = run.raster + run.previous_at;
        length = run.previous_length + 1;
        first = source[0];
        valid = run.previous_valid;
    }
    int slot =
        add_entry(lzw, lzw.next_slot, lzw.width_limit, lzw.code_width, lzw.prior_code, first);
    if (slot >= 0) {
        lzw.string_at[slot] = static_cast<uint32_t>(run.previous_at);
        lzw.string_length[slot] = static_cast<uint16_t>(run.previous_length + 1);
        lzw.string_valid[slot] =
            static_cast<uint8_t>(run.previous_valid == 1 && first < run.colour_count);
        lzw.string_first[slot] = static_cast<uint8_t>(lzw.first_root);
    }
    lzw.prior_code = c;
    lzw.first_root = first;
    run.previous_at = run.at;
    run.previous_length = length;
    run.previous_valid = valid;
    if (c < lzw.code_clear && valid == 1) {
        lzw.indices_written[c] = 1;
    }
    if (emit_value(run, first) != 0) {
        return 1;
    }
    // Byte by byte: for next_slot the last index is the first one, just written behind the
    // copied previous string, which is where source[length - 1] reads it.
    for (int i = 1; i < length; ++i) {
        if (emit_value(run, source[i]) != 0) {
            return 1;
        }
    }
    return 0;
}

} // namespace

int64_t lzw_decode_part(lzw_state& lzw, lzw_input& input, uint8_t* raster, int64_t at, int64_t stop,
                        int64_t count, int colour_count, int* bad) {
    run_state run{raster,
                  at,
                  count,
                  stop < count ? stop : count,
                  colour_count,
                  0,
                  lzw.run_clean,
                  lzw.run_previous_at,
                  lzw.run_previous_length,
                  lzw.run_previous_valid};
    lzw.part_expanded = lzw.stack_top > 0 ? 1 : 0;
    while (run.at < run.stop) {
        if (emit_pending(lzw, run) != 0 || run.at >= run.stop) {
            break;
        }
        // The fast loop stops at a code it leaves to the checks below, or where it would need a
        // refill or come too close to the end of the raster (-3).
        int code = run.clean == 1 ? run_clean_codes(lzw, run) : -3;
        if (run.at >= run.stop) {
            break;
        }
        if (code == -3) {
            code = fetch_next(lzw, input);
        }
        if (code < 0) {
            run.bad = code;
            break;
        }
        if (code == lzw.code_clear) {
            int v = reset_table(lzw, input);
            // Roots wider than a byte cannot be copied through the raster.
            run.clean = v >= 0 && v < lzw.code_clear && lzw.code_clear <= 256 ? 1 : 0;
            run.previous_at = run.at;
            run.previous_length = 1;
            run.previous_valid = v >= 0 && v < colour_count ? 1 : 0;
            if (run.previous_valid == 1) {
                lzw.indices_written[v] = 1;
            }
            if (emit_value(run, v) != 0) {
                break;
            }
        } else if (code == lzw.code_end) {
            run.bad = skip_to_terminator(input);
            break;
        } else if (run.clean == 0 || code > lzw.next_slot) {
            run.clean = 0;
            lzw.part_expanded = 1;
            if (emit_value(run, expand_code(lzw, input, code)) != 0) {
                break;
            }
        } else if (run_clean_code(lzw, run, code) != 0) {
            break;
        }
    }
    lzw.run_clean = run.clean;
    lzw.run_previous_at = run.previous_at;
    lzw.run_previous_length = run.previous_length;
    lzw.run_previous_valid = run.previous_valid;
    *bad = run.bad;
    return run.at;
}

int64_t lzw_decode_run(lzw_state& lzw, lzw_input& input, uint8_t* raster, int64_t count,
                       int colour_count, int* bad) {
    return lzw_decode_part(lzw, input, raster, 0, count, count, colour_count, bad);
}

} // namespace lumivert
