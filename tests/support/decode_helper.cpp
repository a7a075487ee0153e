/*
 * Runs the GIF decoder on bytes in memory and returns its count and error text; the fixture gives
 * each test a fresh store, context and options.
 */
#include "decode_helper.h"

#include <cstdlib>

#include "gif/reader.h"

using namespace lumivert;

FILE* stream_of(const bytes& data) {
    FILE* file = tmpfile();
    if (!data.empty()) {
        fwrite(data.data(), 1, data.size(), file);
    }
    // Writing left the position at the end, where a reader would find nothing.
    rewind(file);
    return file;
}

captured_stream::captured_stream() : file(open_memstream(&text, &size)) {}

captured_stream::~captured_stream() {
    // Closing may still move the buffer, so it is freed only afterwards.
    fclose(file);
    free(text);
}

std::string captured_stream::take() {
    // The flush brings text and size up to date. If 10 bytes were taken and size is now 15, the
    // last 5 are returned.
    fflush(file);
    std::string printed(text + taken, size - taken);
    taken = size;
    return printed;
}

decode_result decode_gif(context_record& ctx, stream_store& store, const bytes& gif,
                         const options_state& run_options) {
    FILE* input = stream_of(gif);
    captured_stream errors;
    FILE* own_errors = ctx.errors;
    ctx.errors = errors.file;
    // Stays -1 when the decoder can't be created or read_gif_begin fails.
    int count = -1;
    gif_decoder* decoder = create_decoder(ctx, store, run_options, input, stdout, errors.file);
    if (decoder != nullptr && read_gif_begin(*decoder) == 0) {
        while (read_gif_next(*decoder, &count) != 0) {
        }
    }
    free_decoder(decoder);
    // The captured stream ends with this call, so the context must not keep it.
    ctx.errors = own_errors;
    fclose(input);
    return {count, errors.take()};
}

std::vector<stream_element*> stored_elements(const stream_store& store) {
    // Pointers into the store's own list, not copies.
    std::vector<stream_element*> elements;
    for (stream_element* e = store.first; e != nullptr; e = e->next) {
        elements.push_back(e);
    }
    return elements;
}

bytes element_bytes(const stream_element* element) {
    return bytes(element->data, element->data + element->length);
}

options_state options = default_options();

void reset_options() {
    options = default_options();
}

void store_fixture::SetUp() {
    reset_options();
    store_init(store);
    context_init(ctx, stderr, nullptr);
}

void store_fixture::TearDown() {
    store_release(store);
    context_end(ctx);
}
