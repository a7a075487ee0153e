#include "gif/probe.h"

#include <cstring>

#include "gif/decoder.h"
#include "gif/reader.h"
#include "settings/settings.h"

namespace lumivert {

// 0, or 1 when memory ran out (the record has said so).
static int add_image(context_record& ctx, const stream_store& store, probe_facts& facts,
                     const gif_decoder& decoder) {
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
    const image_descriptor_record& from = decoder.descriptor;
    probe_image& image = facts.images[facts.image_count++];
    image.width = from.width;
    image.height = from.height;
    image.left = from.left;
    image.top = from.top;
    image.interlaced = from.interlaced;
    // The decoder's "none" for a delay is -1; the probe's callers read 0 without an extension.
    image.delay = from.control.delay_time < 0 ? 0 : from.control.delay_time;
    image.disposal = from.control.disposal_method;
    image.transparent = from.control.transparent_index;
    image.local_colour_table = from.local_colour_table;
    // The decoder's count stands for its default table too, which is no table of the stream's.
    image.colours = from.local_colour_table == 1 || store.screen.has_global_colour_table == 1
                        ? from.colour_count
                        : 0;
    return 0;
}

static void take_screen(const stream_store& store, const gif_decoder& decoder, probe_facts& facts) {
    const screen_state_record& screen = store.screen;
    memcpy(facts.version, decoder.version, sizeof facts.version);
    facts.width = screen.width;
    facts.height = screen.height;
    facts.background = decoder.background_as_written;
    facts.aspect = screen.pixel_aspect;
    facts.global_colours = screen.has_global_colour_table == 1 ? screen.global_colour_count : 0;
}

int probe_gif_stream(context_record& ctx, FILE* stream, probe_facts& facts) {
    facts = probe_facts{};
    facts.loop_count = -1;
    // The probe reads past plain text, as a conversion with -t does, salvages nothing, so that
    // its error is the one a conversion without -r gives, and knows no limit.
    options_state options = default_options();
    options.recover_corrupt = 0;
    options.skip_plain_text = 1;
    options.image_pixel_limit = 0;
    options.stream_pixel_limit = 0;
    stream_store store;
    store_init(store);
    // The decoder's lines go where the record's go: a probe prints nothing of its own.
    gif_decoder* decoder = create_facts_decoder(ctx, store, options, stream, ctx.errors);
    if (decoder == nullptr) {
        return 1;
    }
    int failed = read_gif_begin(*decoder) != 0 ? 1 : 0;
    // What the header and the screen descriptor gave, also when the stream broke off in them.
    take_screen(store, *decoder, facts);
    int step = failed == 0 ? 1 : 0;
    while (step != 0) {
        int count = 0;
        step = read_gif_next(*decoder, &count);
        if (decoder->descriptors_read > facts.image_count &&
            add_image(ctx, store, facts, *decoder) != 0) {
            failed = 1;
            break;
        }
        if (step == 0 && count < 0) {
            failed = 1;
        }
    }
    facts.loop_count = decoder->loop_count;
    free_decoder(decoder);
    store_release(store);
    return failed;
}

} // namespace lumivert
