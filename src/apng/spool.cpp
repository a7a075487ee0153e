#include "apng/spool.h"

#include <cstdlib>
#include <cstring>

#include "apng/planner.h"

void spool_init(frame_spool& spool) {
    memset(&spool, 0, sizeof spool);
}

// 0, or 1 when memory ran out.
static int grow(frame_spool& spool, stream_store& store) {
    if (spool.count < spool.capacity) {
        return 0;
    }
    int capacity = spool.capacity == 0 ? 64 : spool.capacity * 2;
    auto* images = static_cast<stream_element**>(
        store_realloc(store, spool.images, sizeof(stream_element*) * size_t(capacity)));
    if (images == nullptr) {
        return 1;
    }
    spool.images = images;
    auto* offsets = static_cast<int64_t*>(
        store_realloc(store, spool.offsets, sizeof(int64_t) * size_t(capacity)));
    if (offsets == nullptr) {
        return 1;
    }
    spool.offsets = offsets;
    auto* shown = static_cast<uint8_t(*)[256]>(
        store_realloc(store, spool.shown, size_t{256} * size_t(capacity)));
    if (shown == nullptr) {
        return 1;
    }
    spool.shown = shown;
    spool.capacity = capacity;
    return 0;
}

// The pixels to the file; -1 when they stay in memory. Without a temporary file the conversion
// still works, as it did before the spool, only with the frames held.
static int64_t move_pixels(frame_spool& spool, stream_element* image) {
    if (image->data == nullptr || image->length == 0) {
        return -1;
    }
    if (spool.failed == 0 && spool.file == nullptr) {
        spool.file = tmpfile();
    }
    if (spool.failed == 1 || spool.file == nullptr) {
        spool.failed = 1;
        return -1;
    }
    size_t n = static_cast<size_t>(image->length);
    if (fwrite(image->data, 1, n, spool.file) != n) {
        spool.failed = 1;
        return -1;
    }
    int64_t offset = spool.length;
    spool.length += image->length;
    free(image->data);
    image->data = nullptr;
    image->capacity = 0;
    return offset;
}

static int take_image(frame_spool& spool, stream_store& store, stream_element* image) {
    if (grow(spool, store) != 0) {
        return 1;
    }
    int k = spool.count++;
    if (k == 0) {
        canvas_of(store.screen.width, store.screen.height, image->image, &spool.canvas_width,
                  &spool.canvas_height);
    }
    spool.images[k] = image;
    memset(spool.shown[k], 0, 256);
    mark_shown_indices(image, k == 0 ? 1 : 0, spool.canvas_width, spool.canvas_height,
                       spool.shown[k]);
    spool.offsets[k] = move_pixels(spool, image);
    return 0;
}

int spool_take(frame_spool& spool, stream_store& store) {
    stream_element* e = spool.count == 0 ? store.first : spool.images[spool.count - 1]->next;
    for (; e != nullptr; e = e->next) {
        if (e->kind == kind_image && take_image(spool, store, e) != 0) {
            return 1;
        }
    }
    return 0;
}

int spool_load(frame_spool& spool, stream_store& store, int k) {
    stream_element* image = spool.images[k];
    if (spool.offsets[k] < 0) {
        return 0;
    }
    auto* data = static_cast<uint8_t*>(store_alloc(store, static_cast<size_t>(image->length)));
    if (data == nullptr) {
        return 1;
    }
    size_t n = static_cast<size_t>(image->length);
    if (fseeko(spool.file, spool.offsets[k], SEEK_SET) != 0 || fread(data, 1, n, spool.file) != n) {
        free(data);
        return -1;
    }
    image->data = data;
    image->capacity = image->length;
    return 0;
}

void spool_unload(frame_spool& spool, int k) {
    stream_element* image = spool.images[k];
    if (spool.offsets[k] >= 0) {
        free(image->data);
        image->data = nullptr;
        image->capacity = 0;
    }
}

void spool_close(frame_spool& spool) {
    if (spool.file != nullptr) {
        fclose(spool.file);
    }
    free(spool.images);
    free(spool.offsets);
    free(spool.shown);
    spool_init(spool);
}
