/*
 * Appends blocks at the list's tail, grows their buffers on demand and frees or recycles them.
 * store_reserve is where a buffer is obtained: for an image's first one it asks take_spare for a
 * raster that store_free_data left in the context's two slots, and otherwise reallocates. Text
 * follows the same path until text_memory_limit, after which spill_text moves it to a temporary
 * file. An image element needs its kind set before the first reservation, because both ends of the
 * recycling test it.
 */
#include "store/store.h"

#include <cstdlib>
#include <cstring>

namespace lumivert {

// Buffers grow by at least this much, so that a stream of small sub-blocks does not reallocate
// on every append.
static constexpr int64_t minimum_growth = 8192;

int looping_extension_repeats(const uint8_t* data, int64_t length) {
    // The length test comes first, so no byte beyond the data is read: 11 bytes of name, the byte
    // that must be 1, and two bytes of count make 14.
    if (length < 14 || data[11] != 1 ||
        (memcmp(data, "NETSCAPE2.0", 11) != 0 && memcmp(data, "ANIMEXTS1.0", 11) != 0)) {
        return -1;
    }
    // The count is little-endian: bytes 0x2C and 0x01 give 44 + 256 = 300. The result lies in 0 to
    // 65535, so it cannot be confused with -1.
    return data[12] | (data[13] << 8);
}

void store_init(stream_store& store) {
    store = stream_store{};
}

// The list is changed only after the allocation succeeded, so a failure leaves the store as it
// was.
stream_element* store_new_element(context_record& ctx, stream_store& store) {
    auto* element = static_cast<stream_element*>(context_alloc(ctx, sizeof(stream_element)));
    if (element == nullptr) {
        return nullptr;
    }
    *element = stream_element{};
    element->previous = store.last;
    if (store.last == nullptr) {
        store.first = element;
    } else {
        store.last->next = element;
    }
    store.last = element;
    return element;
}

// The record is allocated before the element, so running out of memory cannot leave an image
// element without a record in the list.
stream_element* store_new_image(context_record& ctx, stream_store& store) {
    auto* record = static_cast<image_record*>(context_alloc(ctx, sizeof(image_record)));
    if (record == nullptr) {
        return nullptr;
    }
    // Zeroing leaves `transparent` at 0, which is a valid index and not the -1 for none, so
    // whoever fills the record has to set it.
    memset(record, 0, sizeof(image_record));
    stream_element* element = store_new_element(ctx, store);
    if (element == nullptr) {
        free(record);
        return nullptr;
    }
    element->kind = kind_image;
    element->image = record;
    return element;
}

// A request beyond what size_t can address can never be satisfied.
static int fits_size(int64_t n) {
    return n >= 0 && static_cast<uint64_t>(n) <= SIZE_MAX ? 1 : 0;
}

// A kept raster fits an image of n bytes when it wastes at most an eighth of itself, which
// store_trim then leaves alone.
static int64_t spare_slack(int64_t capacity) {
    return capacity / 8;
}

// Serves only an image that has no buffer yet, since the spare replaces `data` without copying
// anything into it.
static int take_spare(context_record& ctx, stream_element* element, int64_t n) {
    if (element->kind != kind_image || element->capacity != 0 || n <= 0) {
        return 0;
    }
    for (int k = 0; k < 2; ++k) {
        int64_t capacity = ctx.spare_capacity[k];
        // A spare of 80000 bytes may waste 10000: it serves a request for 72000 (8000 wasted) but
        // not one for 69000 (11000 wasted).
        if (ctx.spare_data[k] != nullptr && capacity >= n &&
            capacity - n <= spare_slack(capacity)) {
            element->data = ctx.spare_data[k];
            element->capacity = capacity;
            // Ownership passes to the element; a pointer left in the slot would be freed twice.
            ctx.spare_data[k] = nullptr;
            ctx.spare_capacity[k] = 0;
            return 1;
        }
    }
    // Fresh memory is needed: kept rasters that fit nothing now go first, so that what is held
    // never grows beyond the images in flight.
    context_free_spares(ctx);
    return 0;
}

int store_reserve(context_record& ctx, stream_element* element, int64_t n) {
    // The second test makes a first call allocate even for n = 0.
    if (element->capacity >= n && element->capacity != 0) {
        return 0;
    }
    if (take_spare(ctx, element, n) == 1) {
        return 0;
    }
    int64_t size = n < minimum_growth ? minimum_growth : n;
    if (element->capacity != 0) {
        // With 8192 bytes held, a request for 8200 grows to 16384, while one for 20000 gets
        // exactly 20000.
        int64_t growth = n - element->capacity;
        size = element->capacity + (growth < minimum_growth ? minimum_growth : growth);
    }
    if (fits_size(size) == 0) {
        context_out_of_memory(ctx);
        return 1;
    }
    auto* data =
        static_cast<uint8_t*>(context_realloc(ctx, element->data, static_cast<size_t>(size)));
    if (data == nullptr) {
        return 1;
    }
    element->data = data;
    element->capacity = size;
    return 0;
}

int store_append(context_record& ctx, stream_element* element, const void* bytes, int64_t n) {
    if (store_reserve(ctx, element, element->length + n) != 0) {
        return 1;
    }
    if (n > 0) {
        memcpy(element->data + element->length, bytes, static_cast<size_t>(n));
        element->length += n;
    }
    return 0;
}

// Without a temporary file the text stays in memory, as short text does.
static void spill_text(stream_element* element) {
    FILE* file = tmpfile();
    if (file == nullptr) {
        return;
    }
    // The memory copy is given up only once the file has taken it whole; after a short write the
    // file is closed and the text stays where it was.
    if (fwrite(element->data, 1, static_cast<size_t>(element->length), file) !=
        static_cast<size_t>(element->length)) {
        fclose(file);
        return;
    }
    free(element->data);
    element->data = nullptr;
    element->capacity = 0;
    element->spill = file;
}

int store_append_text(context_record& ctx, stream_element* element, const void* bytes, int64_t n) {
    // The new bytes count towards the limit: 1048000 held and 1000 coming exceed 1048576, so the
    // held text is spilled first and the new bytes follow it into the file.
    if (element->spill == nullptr && element->length + n > text_memory_limit) {
        spill_text(element);
    }
    if (element->spill == nullptr) {
        return store_append(ctx, element, bytes, n);
    }
    if (n > 0 &&
        fwrite(bytes, 1, static_cast<size_t>(n), element->spill) != static_cast<size_t>(n)) {
        // A short write is only recorded and the call still returns 0; `length` goes on counting
        // bytes that the file may lack.
        element->spill_failed = 1;
    }
    element->length += n;
    return 0;
}

FILE* store_text_file(const stream_element* element) {
    if (element->spill != nullptr) {
        // C requires a flush or a reposition between writing a stream and reading it. rewind also
        // clears the stream's error indicator, so spill_failed is what remains of an earlier write
        // error.
        fflush(element->spill);
        rewind(element->spill);
    }
    return element->spill;
}

// Sets the length rather than adding to it, and does not check n against the capacity.
void store_commit(stream_element* element, int64_t n) {
    element->length = n;
}

int store_trim_moves(const stream_element* element) {
    // Spilled text has capacity 0 but a positive length; without the second test store_trim would
    // allocate memory for bytes that are in the file.
    if (element->capacity == element->length || element->spill != nullptr) {
        return 0;
    }
    // A kept raster that fitted stays whole, to be kept again.
    if (element->kind == kind_image && element->length > 0 &&
        element->capacity - element->length <= spare_slack(element->capacity)) {
        return 0;
    }
    return 1;
}

int store_trim(context_record& ctx, stream_element* element) {
    if (store_trim_moves(element) == 0) {
        return 0;
    }
    // Handled apart because reallocating to size zero is not portable.
    if (element->length == 0) {
        free(element->data);
        element->data = nullptr;
    } else {
        auto* data = static_cast<uint8_t*>(
            context_realloc(ctx, element->data, static_cast<size_t>(element->length)));
        if (data == nullptr) {
            return 1;
        }
        element->data = data;
    }
    element->capacity = element->length;
    return 0;
}

uint8_t* store_data_at(stream_element* element, int64_t offset) {
    return element->data + offset;
}

// Blocks below this come from malloc's heap, which reuses them without faulting anyway.
static constexpr int64_t spare_minimum = 64 * 1024;

void store_free_data(context_record& ctx, stream_element* element) {
    uint8_t* data = element->data;
    int64_t capacity = element->capacity;
    element->data = nullptr;
    element->capacity = 0;
    element->length = 0;
    if (data == nullptr) {
        return;
    }
    if (element->kind != kind_image || capacity < spare_minimum) {
        free(data);
        return;
    }
    // The smaller kept raster gives way, so that the sizes of a stream's largest images stay.
    int k = ctx.spare_capacity[0] <= ctx.spare_capacity[1] ? 0 : 1;
    // With rasters of 100000 and 300000 kept, one of 200000 replaces the smaller, while one of
    // 80000 is freed.
    if (ctx.spare_data[k] != nullptr && ctx.spare_capacity[k] > capacity) {
        free(data);
        return;
    }
    free(ctx.spare_data[k]);
    ctx.spare_data[k] = data;
    ctx.spare_capacity[k] = capacity;
}

static void free_element(stream_element* element) {
    if (element->spill != nullptr) {
        fclose(element->spill);
    }
    free(element->data);
    free(element->image);
    free(element);
}

void store_drop(context_record& ctx, stream_store& store, stream_element* element) {
    // Runs before free_element so that a large raster can be kept; free_element then finds `data`
    // null.
    store_free_data(ctx, element);
    stream_element* before = element->previous;
    stream_element* after = element->next;
    if (before == nullptr) {
        store.first = after;
    } else {
        before->next = after;
    }
    if (after == nullptr) {
        store.last = before;
    } else {
        after->previous = before;
    }
    free_element(element);
}

// Frees rasters outright, having no context to keep them in.
void store_release(stream_store& store) {
    stream_element* element = store.first;
    store.first = nullptr;
    store.last = nullptr;
    while (element != nullptr) {
        stream_element* next = element->next;
        free_element(element);
        element = next;
    }
}

} // namespace lumivert
