/*
 * Reads a GIF stream from its signature to its trailer, one block per call, and turns each outcome
 * into a small return code. read_gif_begin must run first: it resets the counters of the stream
 * and fills the screen record in the store, whose colour table and colour count serve every image
 * without a table of its own. read_gif_next then reads an introducer byte and passes the block to
 * handle_extension or read_image. The graphic control waits in the decoder until the next image
 * takes it. A step that fails reports its own message, and stream_trouble then settles the count
 * the caller gets.
 */
#include "gif/reader.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "gif/extension.h"
#include "gif/image.h"
#include "gif/input.h"

namespace lumivert {

// Bits 0, 1 and 2 say whether red, green and blue are lit, for each index mod 8.
static constexpr int default_colour_pattern[8] = {0, 7, 1, 2, 4, 3, 5, 6};

// The low byte comes first: 0x40 0x01 gives 0x40 | 0x100 = 320. The bytes are widened to int
// before the shift, so the result lies between 0 and 65535 and is never negative.
static int little_endian_16(const uint8_t* bytes) {
    return bytes[0] | (bytes[1] << 8);
}

void fill_default_colour_table(rgb_colour* table) {
    for (int i = 0; i < 256; ++i) {
        // Each group of eight entries shares one level, from 248 for the first group down to 8 for
        // indices 240 to 247. The last group would come out at 0, all black, so it gets 4 instead.
        // Index 9 has level 240 and pattern 7, hence the grey 240, 240, 240.
        int level = i < 248 ? 248 - 8 * (i / 8) : 4;
        int pattern = default_colour_pattern[i % 8];
        table[i].red = static_cast<uint8_t>((pattern & 1) != 0 ? level : 0);
        table[i].green = static_cast<uint8_t>((pattern & 2) != 0 ? level : 0);
        table[i].blue = static_cast<uint8_t>((pattern & 4) != 0 ? level : 0);
    }
}

int read_colour_table(gif_input& input, int count, rgb_colour* table) {
    for (int i = 0; i < count; ++i) {
        uint8_t entry[3];
        if (read_exact(input, entry, 3) != 0) {
            report_error(input.errors, input.watch, error_read, read_failure_errno(input),
                         note_detail, "bad colormap");
            return 1;
        }
        table[i] = rgb_colour{entry[0], entry[1], entry[2]};
    }
    // The table always ends up with 256 defined entries. The decoder uses one local table for all
    // its images, so without this the colours of an earlier, larger table would remain above
    // `count`.
    for (int i = count; i < 256; ++i) {
        table[i] = rgb_colour{0, 0, 0};
    }
    return 0;
}

static int read_screen(gif_decoder& decoder) {
    gif_input& input = decoder.input;
    screen_state_record& screen = decoder.store->screen;
    uint8_t header[6];
    if (read_exact(input, header, 6) != 0) {
        // Fewer bytes than a signature is not a GIF; a stream that cannot be read at all is a
        // read error.
        int error = read_failure_errno(input);
        report_error(input.errors, input.watch, error != 0 ? error_read : error_not_gif, error,
                     note_reason, "error reading magic number");
        return -1;
    }
    if (memcmp(header, "GIF", 3) != 0) {
        report_error(input.errors, input.watch, error_not_gif, 0, note_reason, "not a GIF file");
        return -1;
    }
    char* version = decoder.version;
    memcpy(version, header + 3, 3);
    // strcmp below needs the terminator, and the probe copies it along with the three characters.
    version[3] = '\0';
    if (strcmp(version, "87a") != 0 && strcmp(version, "89a") != 0) {
        fprintf(input.errors, "bad version number, not '87a' or '89a', trying anyway\n");
    }
    uint8_t descriptor[7];
    if (read_exact(input, descriptor, 7) != 0) {
        report_error(input.errors, input.watch, error_read, read_failure_errno(input), note_reason,
                     "failed to read screen descriptor");
        return -1;
    }
    // Before the table, so that a probe of a stream cut inside it still tells the screen.
    screen.width = little_endian_16(descriptor);
    screen.height = little_endian_16(descriptor + 2);
    screen.pixel_aspect = descriptor[6];
    decoder.background_as_written = descriptor[5];
    uint8_t packed = descriptor[4];
    // Three bits give 2 to 256 entries: a packed byte of 0xF7 has 7 in them, so 2 << 7 = 256, and
    // its top bit says that the table follows. The count is stored without a table too, because
    // read_image then takes it as the colour count for the default colours.
    screen.global_colour_count = 2 << (packed & 7);
    screen.has_global_colour_table = (packed >> 7) & 1;
    if (screen.has_global_colour_table == 1) {
        if (read_colour_table(input, screen.global_colour_count, screen.global_colour_table) != 0) {
            report_error(input.errors, input.watch, error_read, read_failure_errno(input),
                         note_reason, "error reading global colormap");
            return -1;
        }
        screen.background_index = descriptor[5];
    } else {
        fill_default_colour_table(screen.global_colour_table);
        // Without a global table the byte has nothing to index, so -1 stands for no background;
        // background_as_written still holds the raw byte.
        screen.background_index = -1;
    }
    return 0;
}

// A library caller's limits, checked before the raster is allocated, so that a few bytes
// declaring a huge image cost nothing. 1 when reading is to stop.
static int over_pixel_limit(gif_decoder& decoder, int width, int height) {
    // A limit of 0 or less is off, and an image exactly at a limit passes. The product is taken in
    // 64 bits because 65535 * 65535 does not fit an int. The image is added to the total before
    // the check, so the one that crosses it is itself refused: under a stream limit of 1000,
    // images of 600 and 500 pixels stop at the second, with 1100.
    const options_state& options = decoder.options;
    int64_t pixels = int64_t{width} * height;
    decoder.pixels_read += pixels;
    FILE* errors = decoder.input.errors;
    if (options.image_pixel_limit > 0 && pixels > options.image_pixel_limit) {
        report_error(errors, decoder.input.watch, error_limit, EFBIG, note_final,
                     "image of %d by %d pixels is over the limit of %lld pixels", width, height,
                     static_cast<long long>(options.image_pixel_limit));
    } else if (options.stream_pixel_limit > 0 && decoder.pixels_read > options.stream_pixel_limit) {
        report_error(errors, decoder.input.watch, error_limit, EFBIG, note_final,
                     "images of %lld pixels in all are over the limit of %lld pixels",
                     static_cast<long long>(decoder.pixels_read),
                     static_cast<long long>(options.stream_pixel_limit));
    } else {
        return 0;
    }
    // Makes stream_trouble return -1 without asking report_read_error, so the images completed
    // before are not salvaged even under -r.
    decoder.over_limit = 1;
    return 1;
}

// 0 to go on with the block loop, otherwise the loop ends with report_read_error(0).
static int read_image(gif_decoder& decoder) {
    gif_input& input = decoder.input;
    const screen_state_record& screen = decoder.store->screen;
    uint8_t descriptor[9];
    if (read_exact(input, descriptor, 9) != 0) {
        report_error(input.errors, input.watch, error_read, read_failure_errno(input),
                     note_block_end, "couldn't read left/top/width/height");
        return 1;
    }
    uint8_t packed = descriptor[8];
    image_descriptor_record& image = decoder.descriptor;
    image.left = little_endian_16(descriptor);
    image.top = little_endian_16(descriptor + 2);
    image.width = little_endian_16(descriptor + 4);
    image.height = little_endian_16(descriptor + 6);
    image.interlaced = (packed >> 6) & 1;
    image.local_colour_table = (packed >> 7) & 1;
    image.colour_count =
        image.local_colour_table == 1 ? 2 << (packed & 7) : screen.global_colour_count;
    image.control = decoder.graphic_control;
    // Raised once the descriptor is filled in, but before the local table and the image data are
    // read. The probe compares it with its own count after each step, so it also lists an image
    // whose table or data turns out broken.
    ++decoder.descriptors_read;
    const rgb_colour* table = screen.global_colour_table;
    if (image.local_colour_table == 1) {
        if (read_colour_table(input, image.colour_count, decoder.local_colour_table) != 0) {
            report_error(input.errors, input.watch, error_read, read_failure_errno(input),
                         note_block_end, "error reading local colormap");
            return 1;
        }
        table = decoder.local_colour_table;
    } else if (screen.has_global_colour_table == 0) {
        // Only the message is needed: `table` already points at the global table, which
        // read_screen filled with the default colours.
        fprintf(input.errors, "neither global nor local colormap, using default\n");
    }
    if (over_pixel_limit(decoder, image.width, image.height) == 1) {
        return 1;
    }
    int abandoned = decoder.facts_only == 1
                        ? skip_image_data(decoder, image.width, image.height, image.interlaced)
                        : decode_image(decoder, image.left, image.top, image.width, image.height,
                                       image.colour_count, table, image.interlaced);
    // An abandoned image is left out of the count but does not end the loop by itself: the return
    // value is still 0 unless memory ran out, and read_gif_next goes on with the next block.
    if (abandoned == 0) {
        ++input.read_error.complete_image_count;
    }
    if (decoder.ctx->out_of_memory == 1) {
        return 1;
    }
    // A graphic control holds for one image. Without the reset, a following image that has no
    // extension would inherit this one's delay, disposal and transparent index.
    reset_graphic_control(decoder);
    return 0;
}

// The end of the block loop after a trouble: running out of memory has printed its lines and
// ends the stream at once; anything else goes through the summary.
static int stream_trouble(gif_decoder& decoder) {
    conversion_watch* watch = decoder.ctx->watch;
    if (decoder.ctx->out_of_memory == 1 || decoder.over_limit == 1 ||
        (watch != nullptr && watch->cancelled == 1)) {
        return -1;
    }
    return report_read_error(decoder.input, decoder.options.recover_corrupt, 0);
}

// The zeroing stops at the lzw member, so a field that has to start at zero must be declared
// before it. When the allocation fails, the function returns before the stream is locked, so there
// is nothing to undo.
static gif_decoder* make_decoder(context_record& ctx, stream_store& store,
                                 const options_state& options, FILE* input, FILE* output,
                                 FILE* errors, int facts_only) {
    auto* decoder = static_cast<gif_decoder*>(context_alloc(ctx, sizeof(gif_decoder)));
    if (decoder == nullptr) {
        return nullptr;
    }
    // Most of the LZW state needs no zeroing, and a stream of one icon would pay for all of it.
    memset(decoder, 0, offsetof(gif_decoder, lzw));
    // Under facts_only nothing reads it, and its setting up would cost the probe of an icon
    // more than the reading.
    decoder->facts_only = facts_only;
    if (facts_only == 0) {
        lzw_init(decoder->lzw);
    }
    // read_exact takes no lock, so this one covers every read until free_decoder releases it. The
    // lock belongs to the calling thread, which must therefore also be the one that frees the
    // decoder.
    flockfile(input);
    decoder->input.stream = input;
    decoder->input.output = output;
    decoder->input.errors = errors;
    decoder->input.watch = ctx.watch;
    decoder->options = options;
    // The context and the store are kept as pointers, unlike the options, so both must outlive the
    // decoder.
    decoder->ctx = &ctx;
    decoder->store = &store;
    return decoder;
}

gif_decoder* create_decoder(context_record& ctx, stream_store& store, const options_state& options,
                            FILE* input, FILE* output, FILE* errors) {
    return make_decoder(ctx, store, options, input, output, errors, 0);
}

gif_decoder* create_facts_decoder(context_record& ctx, stream_store& store,
                                  const options_state& options, FILE* input, FILE* errors) {
    return make_decoder(ctx, store, options, input, errors, errors, 1);
}

// Takes null, so a caller can pass on the result of a failed creation. The unlock comes first
// because the stream pointer is stored in the decoder; the stream itself stays open for the caller
// to close.
void free_decoder(gif_decoder* decoder) {
    if (decoder != nullptr) {
        funlockfile(decoder->input.stream);
    }
    free(decoder);
}

int read_gif_begin(gif_decoder& decoder) {
    decoder.input.read_error = read_error_record{};
    reset_graphic_control(decoder);
    // Set before the header is read, so that a probe of a stream that fails there still reports no
    // loop count.
    decoder.loop_count = -1;
    decoder.descriptors_read = 0;
    return read_screen(decoder);
}

// `*count` is written only when 0 is returned; after 1 or 2 it keeps whatever the caller had in
// it.
int read_gif_next(gif_decoder& decoder, int* count) {
    gif_input& input = decoder.input;
    // A cancel ends reading at the next block, however long the stream.
    if (input.watch != nullptr && input.watch->cancelled == 1) {
        *count = -1;
        return 0;
    }
    uint8_t introducer;
    if (read_exact(input, &introducer, 1) != 0) {
        // A stream that stops between blocks without a trailer is an error even when all its
        // images were complete; stream_trouble decides whether they still count.
        report_error(input.errors, input.watch, error_read, read_failure_errno(input),
                     note_block_end, "EOF / read error on image data");
        *count = stream_trouble(decoder);
        return 0;
    }
    if (introducer == 0x3B) {
        fprintf(input.errors, "end of GIF data stream\n");
        // An image abandoned on the way was reported as needing -r: the input has failed.
        *count =
            input.read_error.read_error_reported == 1 ? -1 : input.read_error.complete_image_count;
        return 0;
    }
    int failed = 0;
    // Kept so that the last line can tell a completed image from any other block: 3 before and 4
    // after returns 2, while an extension or an abandoned image leaves 3 and returns 1.
    int images_before = input.read_error.complete_image_count;
    if (introducer == 0x21) {
        uint8_t label;
        if (read_exact(input, &label, 1) != 0) {
            report_error(input.errors, input.watch, error_read, read_failure_errno(input),
                         note_block_end, "EOF / read error on extention function code");
            failed = 1;
        } else {
            failed = handle_extension(decoder, label) != 0 ? 1 : 0;
        }
    } else if (introducer == 0x2C) {
        failed = read_image(decoder);
    } else {
        // There is no search for the next valid block: any other byte, a stray 0x00 included, ends
        // the reading here.
        report_error(input.errors, input.watch, error_damaged, 0, note_block_end,
                     "bogus character 0x%02x", introducer);
        failed = 1;
    }
    if (failed != 0) {
        *count = stream_trouble(decoder);
        return 0;
    }
    return input.read_error.complete_image_count != images_before ? 2 : 1;
}

} // namespace lumivert
