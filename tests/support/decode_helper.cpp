#include "decode_helper.h"

#include "cli/options.h"
#include "gif/reader.h"

FILE* stream_of(const bytes& data) {
    FILE* file = tmpfile();
    if (!data.empty()) {
        fwrite(data.data(), 1, data.size(), file);
    }
    rewind(file);
    return file;
}

decode_result decode_gif(const bytes& gif) {
    FILE* input = stream_of(gif);
    store_reset();
    testing::internal::CaptureStderr();
    int count = read_gif_stream(input);
    std::string err = testing::internal::GetCapturedStderr();
    fclose(input);
    return {count, err};
}

std::vector<stream_element*> stored_elements() {
    std::vector<stream_element*> elements;
    for (stream_element* e = element_list.head.next; e != nullptr; e = e->next) {
        elements.push_back(e);
    }
    return elements;
}

bytes element_bytes(const stream_element* element) {
    return bytes(element->data, element->data + element->length);
}

void store_fixture::SetUp() {
    reset_options();
    store_reset();
}

void store_fixture::TearDown() {
    store_release();
}
