// The frame spool: pixels leave the store as each image is taken and come back byte for byte,
// runs of zeros kept as holes of the file included, and the indices each image shows on the
// canvas are noted before its pixels go.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "apng/spool.h"

using namespace lumivert;

namespace {

constexpr size_t block = size_t{1} << 16;

// A store of images on a screen of the given size, its record and a spool of them, all freed
// at the end of the test.
struct spooled {
    stream_store store;
    context_record ctx;
    frame_spool spool;
    spooled(int32_t width, int32_t height) {
        store_init(store);
        context_init(ctx, stderr, nullptr);
        store.screen.width = width;
        store.screen.height = height;
        spool_init(spool);
    }
    ~spooled() {
        spool_close(spool);
        store_release(store);
        context_end(ctx);
    }
};

stream_element* add_image(context_record& ctx, stream_store& store, int32_t left, int32_t top,
                          int32_t width, int32_t height, const std::vector<uint8_t>& pixels) {
    stream_element* e = store_new_image(ctx, store);
    e->kind = kind_image;
    e->image->left = left;
    e->image->top = top;
    e->image->width = width;
    e->image->height = height;
    e->image->transparent = -1;
    EXPECT_EQ(store_append(ctx, e, pixels.data(), int64_t(pixels.size())), 0);
    return e;
}

// Pixels of one row of `n`, zero except at the given positions.
std::vector<uint8_t> sparse(size_t n, std::vector<size_t> set) {
    std::vector<uint8_t> pixels(n, 0);
    for (size_t at : set) {
        pixels[at] = static_cast<uint8_t>(1 + at % 200);
    }
    return pixels;
}

TEST(spool, pixels_come_back_byte_for_byte_whatever_their_runs_of_zeros) {
    const std::vector<std::vector<uint8_t>> images = {
        sparse(3 * block + 5, {block - 1, 3 * block + 4}), // a zero block between data
        sparse(3 * block + 5, {}),                         // zeros only, the last block too
        sparse(2 * block, {0}),                            // zeros to the very end
        sparse(block / 2, {1, 2, 3}),
        sparse(1, {}),
    };
    spooled s(int32_t(3 * block + 5), 1);
    stream_store& store = s.store;
    context_record& ctx = s.ctx;
    frame_spool& spool = s.spool;
    for (size_t k = 0; k < images.size(); ++k) {
        add_image(ctx, store, 0, 0, int32_t(images[k].size()), 1, images[k]);
        ASSERT_EQ(spool_take(spool, ctx, store), 0);
        ASSERT_EQ(spool.count, int(k + 1));
        // The first waits in memory until a second comes; then every one goes to the file.
        EXPECT_EQ(store.first->data == nullptr, k > 0) << k;
        EXPECT_EQ(store.last->data == nullptr, k > 0) << k;
    }
    // In any order, and twice.
    for (int k : {4, 0, 2, 1, 3, 0}) {
        ASSERT_EQ(spool_load(spool, ctx, k), 0) << k;
        const stream_element* e = spool.images[k];
        ASSERT_EQ(e->length, int64_t(images[size_t(k)].size())) << k;
        EXPECT_EQ(memcmp(e->data, images[size_t(k)].data(), images[size_t(k)].size()), 0) << k;
        spool_unload(spool, k);
        EXPECT_EQ(e->data, nullptr) << k;
    }
}

TEST(spool, a_stream_of_one_image_never_makes_the_file) {
    spooled s(3, 1);
    stream_store& store = s.store;
    context_record& ctx = s.ctx;
    frame_spool& spool = s.spool;
    add_image(ctx, store, 0, 0, 3, 1, {7, 8, 9});
    ASSERT_EQ(spool_take(spool, ctx, store), 0);
    EXPECT_EQ(spool.file, nullptr);
    ASSERT_EQ(spool_load(spool, ctx, 0), 0);
    spool_unload(spool, 0);
    const stream_element* e = spool.images[0];
    ASSERT_NE(e->data, nullptr);
    EXPECT_EQ(memcmp(e->data, std::vector<uint8_t>{7, 8, 9}.data(), 3), 0);
}

TEST(spool, shown_indices_are_those_inside_the_canvas) {
    spooled s(2, 2);
    stream_store& store = s.store;
    context_record& ctx = s.ctx;
    frame_spool& spool = s.spool;
    // The first image enlarges the canvas to 3x2; the second is clipped to its first column and
    // row, the third lies outside.
    add_image(ctx, store, 0, 0, 3, 1, {7, 8, 9});
    add_image(ctx, store, 2, 1, 2, 2, {4, 5, 6, 7});
    add_image(ctx, store, 3, 0, 1, 1, {10});
    ASSERT_EQ(spool_take(spool, ctx, store), 0);
    ASSERT_EQ(spool.count, 3);
    EXPECT_EQ(spool.canvas_width, 3);
    EXPECT_EQ(spool.canvas_height, 2);
    auto shown = [&](int k) {
        std::vector<int> indices;
        uint8_t marks[256];
        marks_of_index_set(spool.shown[k], marks);
        for (int i = 0; i < 256; ++i) {
            if (marks[i] != 0) {
                indices.push_back(i);
            }
        }
        return indices;
    };
    EXPECT_EQ(shown(0), (std::vector<int>{7, 8, 9}));
    EXPECT_EQ(shown(1), (std::vector<int>{4}));
    EXPECT_EQ(shown(2), (std::vector<int>{}));
}

} // namespace
