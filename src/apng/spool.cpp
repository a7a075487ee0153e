#include "apng/spool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "apng/planner.h"

namespace lumivert {

void spool_init(frame_spool& spool) {
    memset(&spool, 0, sizeof spool);
}

// 0, or 1 when memory ran out.
static int grow(frame_spool& spool, context_record& ctx) {
    if (spool.count < spool.capacity) {
        return 0;
    }
    int capacity = spool.capacity == 0 ? 64 : spool.capacity * 2;
    auto* images = static_cast<stream_element**>(
        context_realloc(ctx, spool.images, sizeof(stream_element*) * size_t(capacity)));
    if (images == nullptr) {
        return 1;
    }
    spool.images = images;
    auto* offsets = static_cast<int64_t*>(
        context_realloc(ctx, spool.offsets, sizeof(int64_t) * size_t(capacity)));
    if (offsets == nullptr) {
        return 1;
    }
    spool.offsets = offsets;
    auto* shown = static_cast<index_set*>(
        context_realloc(ctx, spool.shown, sizeof(index_set) * size_t(capacity)));
    if (shown == nullptr) {
        return 1;
    }
    spool.shown = shown;
    spool.capacity = capacity;
    return 0;
}

static int all_zero(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) {
            return 0;
        }
    }
    return 1;
}

// A broken image kept under -r is its declared size of zeros past the point where it broke: a
// 500-byte GIF can declare gigabytes of them. Runs of zeros are skipped over as holes, which the
// file system keeps without disk space and reads back as zeros; the last block is always
// written, so that the file reaches the image's end.
static int write_pixels(FILE* file, const uint8_t* bytes, size_t n) {
    static constexpr size_t block = size_t{1} << 16;
    for (size_t at = 0; at < n; at += block) {
        size_t length = n - at < block ? n - at : block;
        int hole = at + length < n && all_zero(bytes + at, length) == 1 ? 1 : 0;
        int failed = hole == 1 ? fseeko(file, static_cast<off_t>(length), SEEK_CUR) != 0
                               : fwrite(bytes + at, 1, length, file) != length;
        if (failed != 0) {
            return 1;
        }
    }
    return 0;
}

// The pixels to the file; -1 when they stay in memory. Without a temporary file the conversion
// still works, as it did before the spool, only with the frames held.
static int64_t move_pixels(frame_spool& spool, context_record& ctx, stream_element* image) {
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
    if (write_pixels(spool.file, image->data, static_cast<size_t>(image->length)) != 0) {
        spool.failed = 1;
        return -1;
    }
    int64_t offset = spool.length;
    spool.length += image->length;
    int64_t length = image->length;
    store_free_data(ctx, image);
    // The length still tells how much of the spool is this image's.
    image->length = length;
    return offset;
}

static int take_image(frame_spool& spool, context_record& ctx, const stream_store& store,
                      stream_element* image) {
    if (grow(spool, ctx) != 0) {
        return 1;
    }
    int k = spool.count++;
    if (k == 0) {
        canvas_of(store.screen.width, store.screen.height, image->image, &spool.canvas_width,
                  &spool.canvas_height);
    }
    spool.images[k] = image;
    uint8_t marks[256] = {};
    mark_shown_indices(image, k == 0 ? 1 : 0, spool.canvas_width, spool.canvas_height, marks);
    index_set_of_marks(marks, &spool.shown[k]);
    // The first image waits in memory for a second: a stream of one image, the most common,
    // then never touches the file, which in a browser is memory as well, grown by copies.
    if (k == 0) {
        spool.offsets[0] = -1;
        spool.first_held = 1;
        return 0;
    }
    if (spool.first_held == 1) {
        spool.first_held = 0;
        spool.offsets[0] = move_pixels(spool, ctx, spool.images[0]);
    }
    spool.offsets[k] = move_pixels(spool, ctx, image);
    return 0;
}

int spool_take(frame_spool& spool, context_record& ctx, stream_store& store) {
    stream_element* e = spool.count == 0 ? store.first : spool.images[spool.count - 1]->next;
    for (; e != nullptr; e = e->next) {
        if (e->kind == kind_image && take_image(spool, ctx, store, e) != 0) {
            return 1;
        }
    }
    return 0;
}

// Only the file's data is read; its holes are the zeros of a fresh zeroed block already, which
// the system maps without touching memory, so a broken image costs neither the copy nor its
// size in memory until its rows are read. 0, or -1 when the file failed.
static int read_pixels(FILE* file, int64_t offset, uint8_t* data, int64_t length) {
    if (fflush(file) != 0) {
        return -1;
    }
    int descriptor = fileno(file);
    int64_t end = offset + length;
    for (int64_t at = offset; at < end;) {
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
        off_t begin = lseek(descriptor, static_cast<off_t>(at), SEEK_DATA);
        if (begin < 0 || begin >= end) {
            // No data up to the image's end: the rest is a hole, or the file is short.
            return begin < 0 && errno != ENXIO ? -1 : 0;
        }
        off_t hole = lseek(descriptor, begin, SEEK_HOLE);
        int64_t stop = hole < 0 || hole > end ? end : int64_t{hole};
#else
        // Without a way to find the holes (WebAssembly's file system), they are read as the
        // zeros they hold.
        int64_t begin = at;
        int64_t stop = end;
#endif
        for (int64_t from = begin; from < stop;) {
            ssize_t got = pread(descriptor, data + (from - offset),
                                static_cast<size_t>(stop - from), static_cast<off_t>(from));
            if (got <= 0) {
                return -1;
            }
            from += got;
        }
        at = stop;
    }
    return 0;
}

int spool_load(frame_spool& spool, context_record& ctx, int k) {
    stream_element* image = spool.images[k];
    if (spool.offsets[k] < 0) {
        return 0;
    }
    auto* data = static_cast<uint8_t*>(calloc(1, static_cast<size_t>(image->length)));
    if (data == nullptr) {
        context_out_of_memory(ctx);
        return 1;
    }
    if (read_pixels(spool.file, spool.offsets[k], data, image->length) != 0) {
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

} // namespace lumivert
