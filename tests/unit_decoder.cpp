// The decoder as a record: decoders of their own read at once on several threads as they read
// one after the other, and running out of memory at any allocation unwinds to the caller with
// the two out-of-memory lines last, leaving nothing behind once the store is released.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "decode_helper.h"
#include "fixtures.h"

// Every allocation of the program's own code (the static library linked in) comes here; the
// test makes a chosen one fail. The threads test leaves it disarmed. unit_library.cpp arms it
// too.
std::atomic<long> allocations_until_failure{0};
std::atomic<int> allocation_failed{0};

static bool fail_this_allocation() {
    if (allocations_until_failure.load() <= 0) {
        return false;
    }
    if (--allocations_until_failure == 0) {
        allocation_failed = 1;
        return true;
    }
    return false;
}

extern "C" void* __real_malloc(size_t size);
extern "C" void* __real_realloc(void* block, size_t size);

extern "C" void* __wrap_malloc(size_t size) {
    return fail_this_allocation() ? nullptr : __real_malloc(size);
}

extern "C" void* __wrap_realloc(void* block, size_t size) {
    return fail_this_allocation() ? nullptr : __real_realloc(block, size);
}

namespace {

// All that a decode leaves: its result and messages, every element and the screen.
struct decoded {
    int count = 0;
    std::string err;
    std::vector<bytes> elements; // kind, then the image record if any, then the data
    bytes screen;

    bool operator==(const decoded& other) const {
        return count == other.count && err == other.err && elements == other.elements &&
               screen == other.screen;
    }
};

template <typename T> void append_raw(bytes& to, const T& value) {
    const auto* raw = reinterpret_cast<const uint8_t*>(&value);
    to.insert(to.end(), raw, raw + sizeof value);
}

decoded decode(const bytes& gif, const options_state& run_options) {
    stream_store store;
    store_init(store);
    context_record ctx;
    context_init(ctx, stderr, nullptr);
    decoded result;
    decode_result r = decode_gif(ctx, store, gif, run_options);
    result.count = r.count;
    result.err = r.err;
    for (const stream_element* e : stored_elements(store)) {
        bytes element = {e->kind};
        if (e->image != nullptr) {
            append_raw(element, *e->image);
        }
        bytes data = element_bytes(e);
        element.insert(element.end(), data.begin(), data.end());
        result.elements.push_back(element);
    }
    append_raw(result.screen, store.screen);
    store_release(store);
    context_end(ctx);
    return result;
}

// Large enough that the two threads' decodes overlap: noise in a 256-level gray ramp.
bytes large_noisy_gif(int width, int height, uint32_t seed, bool interlaced) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (uint8_t& p : pixels) {
        seed = seed * 1664525u + 1013904223u;
        p = static_cast<uint8_t>((seed >> 24) % 7 == 0 ? seed >> 16 : (&p - pixels.data()) % 256);
    }
    bytes gif = gif_start(gray_ramp(256));
    put_comment(gif, "noise");
    put_image(gif, width, height, interlaced ? interlace_rows(pixels, width, height) : pixels, 8,
              interlaced ? 0x40 : 0x00);
    put_trailer(gif);
    return gif;
}

options_state run_options(int recover, int skip_plain_text) {
    reset_options();
    options_state run = options;
    run.recover_corrupt = recover;
    run.skip_plain_text = skip_plain_text;
    return run;
}

} // namespace

TEST(decoders, two_threads_read_as_one_after_the_other) {
    struct job {
        std::vector<bytes> gifs;
        options_state options;
        std::vector<decoded> alone;
        std::vector<decoded> together;
    };
    job jobs[2];
    jobs[0].options = run_options(0, 0);
    jobs[1].options = run_options(1, 1);
    jobs[0].gifs.push_back(large_noisy_gif(900, 700, 1, false));
    jobs[1].gifs.push_back(large_noisy_gif(700, 900, 2, true));
    std::vector<named_fixture> fixtures = fixture_gifs();
    for (size_t i = 0; i < fixtures.size(); ++i) {
        jobs[0].gifs.push_back(fixtures[i].gif);
        jobs[1].gifs.push_back(fixtures[fixtures.size() - 1 - i].gif);
    }
    for (job& j : jobs) {
        for (const bytes& gif : j.gifs) {
            j.alone.push_back(decode(gif, j.options));
        }
    }
    auto run = [](job* j) {
        for (const bytes& gif : j->gifs) {
            j->together.push_back(decode(gif, j->options));
        }
    };
    std::thread first(run, &jobs[0]);
    std::thread second(run, &jobs[1]);
    first.join();
    second.join();
    for (const job& j : jobs) {
        ASSERT_EQ(j.together.size(), j.alone.size());
        for (size_t i = 0; i < j.alone.size(); ++i) {
            EXPECT_TRUE(j.together[i] == j.alone[i]) << "stream " << i;
        }
    }
    EXPECT_EQ(jobs[0].alone[0].count, 1);
    EXPECT_EQ(jobs[1].alone[0].count, 1);
}

TEST(decoders, running_out_of_memory_at_any_allocation_unwinds_with_the_two_lines) {
    // Every kind of element, an interlaced image and a salvaged one, so that every allocation
    // site of the decoder and the store is reached.
    bytes gif = gif_start(gray_ramp(16));
    put_extension(gif, 0xFF, bytes{'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 1, 0, 0},
                  {11, 3});
    put_graphic_control(gif, 0x04, 10, 0);
    put_comment(gif, std::string(300, 'c'), {200, 100});
    std::vector<uint8_t> display(40 * 9);
    for (size_t i = 0; i < display.size(); ++i) {
        display[i] = static_cast<uint8_t>(i % 16);
    }
    put_image(gif, 40, 9, interlace_rows(display, 40, 9), 4, 0x40);
    put_image_descriptor(gif, 0, 0, 20, 20);
    put_image_data(gif, 4, lzw_encode({1, 2, 3, 4, 5}, 4));
    put_trailer(gif);
    options_state run = run_options(1, 0);
    const std::string lines = "fatal error, out of memory\nexiting ungracefully\n";

    decoded whole = decode(gif, run);
    ASSERT_EQ(whole.count, 2);
    ASSERT_EQ(whole.elements.size(), 5u);
    long failures = 0;
    for (long k = 1; k < 1000; ++k) {
        stream_store store;
        store_init(store);
        context_record ctx;
        context_init(ctx, stderr, nullptr);
        allocation_failed = 0;
        allocations_until_failure = k;
        decode_result r = decode_gif(ctx, store, gif, run);
        allocations_until_failure = 0;
        if (allocation_failed == 0) {
            EXPECT_EQ(r.count, whole.count);
            EXPECT_EQ(r.err, whole.err);
            EXPECT_EQ(ctx.out_of_memory, 0);
            store_release(store);
            context_end(ctx);
            break;
        }
        ++failures;
        EXPECT_EQ(r.count, -1) << "allocation " << k;
        EXPECT_EQ(ctx.out_of_memory, 1) << "allocation " << k;
        // The lines come once, and last: nothing is read or printed after them.
        ASSERT_GE(r.err.size(), lines.size()) << "allocation " << k;
        std::string before = r.err.substr(0, r.err.size() - lines.size());
        EXPECT_EQ(r.err.substr(before.size()), lines) << "allocation " << k;
        EXPECT_EQ(whole.err.compare(0, before.size(), before), 0) << "allocation " << k;
        store_release(store);
        context_end(ctx);
    }
    // The decoder, each of the five elements, the image records, the buffers, the row.
    EXPECT_GE(failures, 12);
}
