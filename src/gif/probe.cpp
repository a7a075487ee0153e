#include "gif/probe.h"

#include <cstring>

#include "gif/input.h"

namespace lumivert {

static int little_endian_16(const uint8_t* bytes) {
    return bytes[0] | (bytes[1] << 8);
}

// The same reads and the same words as the decoder, so that a probe and a conversion of the same
// stream stop at the same fault and say so alike.
static int fail(gif_input& input, int code, int rank, const char* message) {
    watch_note_error(input.watch, code, read_failure_errno(input), rank, "%s", message);
    return 1;
}

static int skip_colour_table(gif_input& input, int count) {
    uint8_t entry[3];
    for (int i = 0; i < count; ++i) {
        if (read_exact(input, entry, 3) != 0) {
            return fail(input, error_read, note_detail, "bad colormap");
        }
    }
    return 0;
}

// What skip_sub_blocks read of a block: the first sub-block's length, and the data bytes of the
// sub-blocks it read whole.
struct skipped_data {
    int first_length;
    int64_t length;
};

// The sub-blocks of a block up to its terminator, the first `keep` bytes of their data kept in
// `kept`. 0, or 1 when the stream ended first (the sub-block reader has said so).
static int skip_sub_blocks(gif_input& input, uint8_t* kept, int keep, skipped_data& skipped) {
    uint8_t buffer[256];
    int have = 0;
    int n = read_sub_block(input, buffer);
    skipped = skipped_data{n, 0};
    for (; n > 0; n = read_sub_block(input, buffer)) {
        skipped.length += n;
        for (int i = 0; i < n && have < keep; ++i) {
            kept[have++] = buffer[i];
        }
    }
    return n < 0 ? 1 : 0;
}

static int read_screen(gif_input& input, probe_facts& facts) {
    uint8_t header[6];
    if (read_exact(input, header, 6) != 0) {
        int error = read_failure_errno(input);
        watch_note_error(input.watch, error != 0 ? error_read : error_not_gif, error, note_reason,
                         "error reading magic number");
        return 1;
    }
    if (memcmp(header, "GIF", 3) != 0) {
        return fail(input, error_not_gif, note_reason, "not a GIF file");
    }
    memcpy(facts.version, header + 3, 3);
    facts.version[3] = '\0';
    uint8_t descriptor[7];
    if (read_exact(input, descriptor, 7) != 0) {
        return fail(input, error_read, note_reason, "failed to read screen descriptor");
    }
    facts.width = little_endian_16(descriptor);
    facts.height = little_endian_16(descriptor + 2);
    facts.background = descriptor[5];
    facts.aspect = descriptor[6];
    if ((descriptor[4] & 0x80) != 0) {
        facts.global_colours = 2 << (descriptor[4] & 7);
        if (skip_colour_table(input, facts.global_colours) != 0) {
            return fail(input, error_read, note_reason, "error reading global colormap");
        }
    }
    return 0;
}

struct pending_control {
    int delay;
    int disposal;
    int transparent;
};

static int read_extension(gif_input& input, probe_facts& facts, pending_control& control) {
    uint8_t label;
    if (read_exact(input, &label, 1) != 0) {
        return fail(input, error_read, note_block_end,
                    "EOF / read error on extention function code");
    }
    uint8_t kept[14];
    memset(kept, 0, sizeof kept);
    skipped_data skipped;
    if (skip_sub_blocks(input, kept, sizeof kept, skipped) != 0) {
        return 1;
    }
    // As the decoder reads it: the first sub-block alone, and a transparent index only when the
    // flag is set and the sub-block holds it; otherwise the one before stays.
    if (label == 0xF9 && skipped.first_length > 0) {
        uint8_t fields[4] = {0, 0, 0, 0};
        for (int i = 0; i < skipped.first_length && i < 4; ++i) {
            fields[i] = kept[i];
        }
        control.disposal = (fields[0] >> 2) & 7;
        control.delay = little_endian_16(fields + 1);
        if ((fields[0] & 1) != 0 && skipped.first_length >= 4) {
            control.transparent = fields[3];
        }
    } else if (label == 0x01) {
        // A graphic control extension before plain text belongs to the text, not the next image.
        control = pending_control{0, 0, -1};
    } else if (label == 0xFF) {
        // Of several, the last counts, as for the animation writer.
        int repeats = looping_extension_repeats(kept, skipped.length);
        facts.loop_count = repeats >= 0 ? repeats : facts.loop_count;
    }
    return 0;
}

// Where the block loop stands: the images read whole, and whether the image it stopped in had
// some of its data read.
struct probe_progress {
    int complete_images;
    int broken_image;
};

// An image is counted once its descriptor is read, so that a stream cut inside it still tells
// its size.
static int read_image(context_record& ctx, gif_input& input, probe_facts& facts,
                      pending_control& control, probe_progress& progress) {
    uint8_t descriptor[9];
    if (read_exact(input, descriptor, 9) != 0) {
        return fail(input, error_read, note_block_end, "couldn't read left/top/width/height");
    }
    if (facts.image_count == facts.image_capacity) {
        int capacity = facts.image_capacity == 0 ? 16 : 2 * facts.image_capacity;
        auto* grown = static_cast<probe_image*>(context_realloc(
            ctx, facts.images, sizeof(probe_image) * static_cast<size_t>(capacity)));
        if (grown == nullptr) {
            return 1;
        }
        facts.images = grown;
        facts.image_capacity = capacity;
    }
    probe_image& image = facts.images[facts.image_count++];
    image = probe_image{};
    image.left = little_endian_16(descriptor);
    image.top = little_endian_16(descriptor + 2);
    image.width = little_endian_16(descriptor + 4);
    image.height = little_endian_16(descriptor + 6);
    image.interlaced = (descriptor[8] >> 6) & 1;
    image.local_colour_table = (descriptor[8] >> 7) & 1;
    image.colours = image.local_colour_table == 1 ? 2 << (descriptor[8] & 7) : facts.global_colours;
    image.delay = control.delay;
    image.disposal = control.disposal;
    image.transparent = control.transparent;
    control = pending_control{0, 0, -1};
    if (image.local_colour_table == 1 && skip_colour_table(input, image.colours) != 0) {
        return fail(input, error_read, note_block_end, "error reading local colormap");
    }
    uint8_t root_width;
    if (read_exact(input, &root_width, 1) != 0) {
        return fail(input, error_read, note_block_end, "EOF / read error on image data");
    }
    skipped_data skipped;
    if (skip_sub_blocks(input, nullptr, 0, skipped) != 0) {
        // The data is not decoded: whatever of it arrived stands for rows the decoder would have
        // made of it, which salvage keeps. Deliberately approximate, as the decoder's count is
        // not known without decoding: data too short for one pixel's codes is no broken image to
        // the decoder (the code can then differ for a first image), and data that lacks only
        // its terminator is a complete one (the summary's words then differ, not its code).
        progress.broken_image = skipped.length > 0 ? 1 : 0;
        return fail(input, error_read, note_block_end, "EOF / read error on image data");
    }
    ++progress.complete_images;
    return 0;
}

// The block loop: 0 at the trailer, 1 at a fault, noted in the decoder's words.
static int read_blocks(context_record& ctx, gif_input& input, probe_facts& facts,
                       probe_progress& progress) {
    pending_control control{0, 0, -1};
    for (;;) {
        uint8_t introducer;
        if (read_exact(input, &introducer, 1) != 0) {
            return fail(input, error_read, note_block_end, "EOF / read error on image data");
        }
        int failed = 0;
        if (introducer == 0x3B) {
            return 0;
        } else if (introducer == 0x21) {
            failed = read_extension(input, facts, control);
        } else if (introducer == 0x2C) {
            failed = read_image(ctx, input, facts, control, progress);
        } else {
            watch_note_error(input.watch, error_damaged, 0, note_block_end,
                             "bogus character 0x%02x", introducer);
            return 1;
        }
        if (failed != 0) {
            return 1;
        }
    }
}

static int probe_locked_stream(context_record& ctx, FILE* stream, probe_facts& facts) {
    facts = probe_facts{};
    facts.loop_count = -1;
    gif_input input{};
    input.stream = stream;
    input.output = ctx.errors;
    input.errors = ctx.errors;
    input.watch = ctx.watch;
    if (read_screen(input, facts) != 0) {
        return 1;
    }
    probe_progress progress{0, 0};
    if (read_blocks(ctx, input, facts, progress) == 0) {
        return 0;
    }
    // A fault in the block loop ends as the conversion's does without salvage: in the summary
    // of what salvage would keep, when there is anything, so that both give the same error. The
    // summary's printed line goes where the record's lines go, nowhere.
    if (ctx.out_of_memory == 0) {
        input.read_error.complete_image_count = progress.complete_images;
        report_read_error(input, 0, progress.broken_image);
    }
    return 1;
}

// The reads take no lock of their own (gif/input.h).
int probe_gif_stream(context_record& ctx, FILE* stream, probe_facts& facts) {
    flockfile(stream);
    int result = probe_locked_stream(ctx, stream, facts);
    funlockfile(stream);
    return result;
}

} // namespace lumivert
