#include "gif/extension.h"

#include "gif/input.h"
#include "settings/settings.h"
#include "store/store.h"

namespace lumivert {

// Code page 437 to ISO 8859-1. Characters without an equivalent become a space, box drawing a
// similar ASCII character. NUL becomes a space too: PNG text chunks may not hold a NUL byte.
const uint8_t cp437_to_latin1[256] = {
    0x20, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0xB6, 0xA7, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F,
    0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F,
    0xC7, 0xFC, 0xE9, 0xE2, 0xE4, 0xE0, 0xE5, 0xE7, 0xEA, 0xEB, 0xE8, 0xEF, 0xEE, 0xEC, 0xC4, 0xC5,
    0xC9, 0xE6, 0xC6, 0xF4, 0xF6, 0xF2, 0xFB, 0xF9, 0xFF, 0xD6, 0xDC, 0xA2, 0xA3, 0xA5, 0x20, 0x20,
    0xE1, 0xED, 0xF3, 0xFA, 0xF1, 0xD1, 0xAA, 0xBA, 0xBF, 0x20, 0xAC, 0xBD, 0xBC, 0xA1, 0xAB, 0xBB,
    0x2A, 0x25, 0x23, 0x7C, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x7C, 0x2B, 0x2B, 0x2B, 0x2B,
    0x2B, 0x2B, 0x2B, 0x2B, 0x2D, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x3D, 0x2B, 0x2B,
    0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0xDF, 0x20, 0x20, 0x20, 0x20, 0xB5, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0xB1, 0x20, 0x20, 0x20, 0x20, 0xF7, 0x20, 0xB0, 0x20, 0xB7, 0x20, 0x20, 0xB2, 0x20, 0xA0,
};
static_assert(sizeof lumivert::cp437_to_latin1 == 256, "one entry for every byte");

static constexpr uint8_t label_plain_text = 0x01;
static constexpr uint8_t carriage_return = 0x0D;
static constexpr uint8_t line_feed = 0x0A;

void reset_graphic_control(gif_decoder& decoder) {
    decoder.graphic_control = graphic_control_record{-1, -1, -1, 0};
}

static void skip_sub_blocks(gif_decoder& decoder) {
    while (read_sub_block(decoder.input, decoder.extension_buffer) > 0) {
    }
}

// 0 when every sub-block went into the element (or the data ended), 1 when memory ran out.
static int append_sub_blocks(gif_decoder& decoder, stream_element* element) {
    int n;
    while ((n = read_sub_block(decoder.input, decoder.extension_buffer)) > 0) {
        if (store_append(*decoder.ctx, element, decoder.extension_buffer, n) != 0) {
            return 1;
        }
    }
    return 0;
}

static int finish_element(gif_decoder& decoder, stream_element* element, const char* name,
                          uint8_t label) {
    fprintf(decoder.input.errors, "got a '%s' extension\n", name);
    element->kind = label;
    return store_trim(*decoder.ctx, element) == 0 ? 0 : -1;
}

static int handle_plain_text(gif_decoder& decoder) {
    FILE* errors = decoder.input.errors;
    // A graphic control extension before the plain text belongs to it, not to the next image.
    reset_graphic_control(decoder);
    if (decoder.options.skip_plain_text == 1) {
        fprintf(errors, "got a 'Plain Text Extension' extension (skipping)\n");
        skip_sub_blocks(decoder);
        return 0;
    }
    report_error(errors, decoder.input.watch, error_unsupported, 0, note_reason,
                 "Plain Text Extensions are currently not supported");
    fprintf(errors, "if you actually have such files, please wait for an update of lumivert\n");
    fprintf(errors, "or use option -t to discard all ptes\n");
    return -1;
}

static int handle_graphic_control(gif_decoder& decoder) {
    uint8_t* buffer = decoder.extension_buffer;
    graphic_control_record& control = decoder.graphic_control;
    int n = read_sub_block(decoder.input, buffer);
    // Nothing was read: reading on would swallow the next block as if it were this one's data.
    if (n <= 0) {
        return 0;
    }
    // A short first sub-block leaves the rest of the buffer stale; only the bytes read count.
    uint8_t fields[4] = {0, 0, 0, 0};
    for (int i = 0; i < n && i < 4; ++i) {
        fields[i] = buffer[i];
    }
    control.disposal_method = (fields[0] >> 2) & 7;
    control.user_input_flag = (fields[0] >> 1) & 1;
    control.delay_time = fields[1] + 256 * fields[2];
    if ((fields[0] & 1) != 0 && n >= 4) {
        control.transparent_index = fields[3];
    }
    if (decoder.facts_only == 1 ||
        (control.disposal_method == 0 && control.user_input_flag == 0 && control.delay_time == 0)) {
        skip_sub_blocks(decoder);
        return 0;
    }
    stream_element* element = store_new_element(*decoder.ctx, *decoder.store);
    if (element == nullptr || store_append(*decoder.ctx, element, buffer, n) != 0 ||
        append_sub_blocks(decoder, element) != 0) {
        return -1;
    }
    return finish_element(decoder, element, "Graphic Control Extension", kind_graphic_control);
}

// Carriage returns become line feeds: CR LF (also across a sub-block boundary) and a lone CR
// each give one line feed; a CR at the very end of the comment is dropped. The text is converted
// in place, since the write position never passes the read position.
static int handle_comment(gif_decoder& decoder) {
    if (decoder.facts_only == 1) {
        skip_sub_blocks(decoder);
        return 0;
    }
    uint8_t* buffer = decoder.extension_buffer;
    context_record& ctx = *decoder.ctx;
    stream_element* element = store_new_element(ctx, *decoder.store);
    if (element == nullptr) {
        return -1;
    }
    int pending_cr = 0;
    int n;
    while ((n = read_sub_block(decoder.input, buffer)) > 0) {
        if (pending_cr == 1 && buffer[0] != line_feed) {
            if (store_append_text(ctx, element, "\n", 1) != 0) {
                return -1;
            }
            pending_cr = 0;
        }
        int w = 0;
        for (int r = 0; r < n; ++r) {
            uint8_t byte = buffer[r];
            if (pending_cr == 1) {
                if (byte != line_feed) {
                    buffer[w++] = line_feed;
                }
                pending_cr = 0;
            }
            if (byte == carriage_return) {
                pending_cr = 1;
            } else {
                buffer[w++] = lumivert::cp437_to_latin1[byte];
            }
        }
        if (store_append_text(ctx, element, buffer, w) != 0) {
            return -1;
        }
    }
    return finish_element(decoder, element, "Comment Extension", kind_comment);
}

// Under facts_only only the loop count is kept: of several looping extensions the last counts,
// as for the animation writer, and one that the stream breaks off in counts for nothing.
static void read_loop_count(gif_decoder& decoder) {
    uint8_t kept[14] = {};
    int64_t length = 0;
    int n;
    while ((n = read_sub_block(decoder.input, decoder.extension_buffer)) > 0) {
        for (int i = 0; i < n && length + i < 14; ++i) {
            kept[length + i] = decoder.extension_buffer[i];
        }
        length += n;
    }
    int repeats = looping_extension_repeats(kept, length);
    if (n == 0 && repeats >= 0) {
        decoder.loop_count = repeats;
    }
}

static int handle_application(gif_decoder& decoder) {
    if (decoder.facts_only == 1) {
        read_loop_count(decoder);
        return 0;
    }
    stream_element* element = store_new_element(*decoder.ctx, *decoder.store);
    if (element == nullptr || append_sub_blocks(decoder, element) != 0) {
        return -1;
    }
    return finish_element(decoder, element, "Application Extension", kind_application);
}

int handle_extension(gif_decoder& decoder, uint8_t label) {
    switch (label) {
    case label_plain_text:
        return handle_plain_text(decoder);
    case kind_graphic_control:
        return handle_graphic_control(decoder);
    case kind_comment:
        return handle_comment(decoder);
    case kind_application:
        return handle_application(decoder);
    default:
        // Deliberately read past by the probe, as plain text is: it tells what a stream holds as
        // other GIF readers see it, and `--info` and lumivert_probe_* report such a stream whole
        // and without error, where a conversion stops.
        if (decoder.facts_only == 1) {
            skip_sub_blocks(decoder);
            return 0;
        }
        report_error(decoder.input.errors, decoder.input.watch, error_unsupported, 0,
                     note_block_end, "skipping unknown extension 0x%02x", label);
        skip_sub_blocks(decoder);
        return 1;
    }
}

} // namespace lumivert
