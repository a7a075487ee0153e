#include "store/store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

element_list_state element_list;
screen_state_record screen_state;

// Buffers grow by at least this much, so that a stream of small sub-blocks does not reallocate
// on every append.
static constexpr int64_t minimum_growth = 8192;

void fatal_out_of_memory() {
    fprintf(stderr, "fatal error, out of memory\n");
    fprintf(stderr, "exiting ungracefully\n");
    exit(1);
}

void* must_alloc(size_t size) {
    // malloc(0) may legally return null; that is not exhaustion.
    void* block = malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        fatal_out_of_memory();
    }
    return block;
}

void* must_realloc(void* block, size_t size) {
    void* resized = realloc(block, size == 0 ? 1 : size);
    if (resized == nullptr) {
        fatal_out_of_memory();
    }
    return resized;
}

// A request beyond what size_t can address can never be satisfied.
static size_t checked_size(int64_t n) {
    if (n < 0 || static_cast<uint64_t>(n) > SIZE_MAX) {
        fatal_out_of_memory();
    }
    return static_cast<size_t>(n);
}

void store_reset() {
    element_list.current = &element_list.head;
}

stream_element* store_new_element() {
    auto* element = static_cast<stream_element*>(must_alloc(sizeof(stream_element)));
    *element = stream_element{};
    element->previous = element_list.current;
    element_list.current->next = element;
    element_list.current = element;
    return element;
}

image_record* store_new_image() {
    stream_element* element = store_new_element();
    element->kind = kind_image;
    auto* record = static_cast<image_record*>(must_alloc(sizeof(image_record)));
    memset(record, 0, sizeof(image_record));
    element->image = record;
    return record;
}

void store_reserve(int64_t n) {
    stream_element* element = element_list.current;
    if (element->capacity == 0) {
        int64_t size = n < minimum_growth ? minimum_growth : n;
        element->data = static_cast<uint8_t*>(must_alloc(checked_size(size)));
        element->capacity = size;
    } else if (element->capacity < n) {
        int64_t growth = n - element->capacity;
        if (growth < minimum_growth) {
            growth = minimum_growth;
        }
        element->data = static_cast<uint8_t*>(
            must_realloc(element->data, checked_size(element->capacity + growth)));
        element->capacity += growth;
    }
}

void store_append(const void* bytes, int64_t n) {
    stream_element* element = element_list.current;
    store_reserve(element->length + n);
    if (n > 0) {
        memcpy(element->data + element->length, bytes, static_cast<size_t>(n));
        element->length += n;
    }
}

void store_commit(int64_t n) {
    element_list.current->length = n;
}

void store_trim() {
    stream_element* element = element_list.current;
    if (element->capacity == element->length) {
        return;
    }
    if (element->length == 0) {
        free(element->data);
        element->data = nullptr;
    } else {
        element->data = static_cast<uint8_t*>(
            must_realloc(element->data, static_cast<size_t>(element->length)));
    }
    element->capacity = element->length;
}

uint8_t* store_data_at(stream_element* element, int64_t offset) {
    return element->data + offset;
}

static void free_element(stream_element* element) {
    free(element->data);
    free(element->image);
    free(element);
}

void store_drop_current() {
    stream_element* dropped = element_list.current;
    stream_element* before = dropped->previous;
    before->next = nullptr;
    element_list.current = before;
    free_element(dropped);
}

void store_release() {
    stream_element* element = element_list.head.next;
    element_list.head.next = nullptr;
    while (element != nullptr) {
        stream_element* next = element->next;
        free_element(element);
        element = next;
    }
}
