/*
 * Checks how stored elements grow, trim and link their buffers, then how the context reports
 * errors and copes with allocations that fail. The early cases work on the fixture's store and
 * ctx; the later ones build their own, so that each starts with a fresh error stream and relief
 * hook. Failures come either from requests too large to satisfy or from the shared counter
 * allocations_until_failure, which is set just before the call under test and cleared straight
 * after it. The last two tests follow a failing allocation through what is freed for it: first a
 * dropped raster kept by the context, then whatever the hook can give up.
 */
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "decode_helper.h"

using store_test = store_fixture;

TEST_F(store_test, reservation_grows_by_at_least_8192_bytes) {
    struct step {
        int64_t reserve;
        int64_t capacity_after;
    };
    // The steps run in order on one element, each starting from the capacity the last one left.
    // 8193 passes 8192, so the buffer grows to 8192 + 8192 = 16384; 30000 is more than 16384 +
    // 8192 = 24576, so the request itself is taken; 30001 gives 30000 + 8192 = 38192. A request of
    // 0 or -5 neither shrinks the buffer nor fails.
    const step steps[] = {
        {100, 8192},    {8192, 8192},   {8193, 16384}, {16384, 16384},
        {30000, 30000}, {30001, 38192}, {0, 38192},    {-5, 38192},
    };
    stream_element* e = store_new_element(ctx, store);
    for (const step& s : steps) {
        EXPECT_EQ(store_reserve(ctx, e, s.reserve), 0);
        EXPECT_EQ(e->capacity, s.capacity_after) << "reserve " << s.reserve;
    }
}

// The request is taken exactly, not rounded up to a multiple of 8192. The raster reuse test below
// relies on this to tell a new buffer from a reused one.
TEST_F(store_test, first_reservation_takes_the_request_when_larger) {
    stream_element* e = store_new_element(ctx, store);
    store_reserve(ctx, e, 100000);
    EXPECT_EQ(e->capacity, 100000);
}

TEST_F(store_test, zero_or_negative_first_reservation_allocates_the_minimum) {
    // Each count needs an element of its own, since only one without a buffer allocates for such a
    // request.
    for (int64_t n : {int64_t{0}, int64_t{-1}}) {
        stream_element* e = store_new_element(ctx, store);
        store_reserve(ctx, e, n);
        EXPECT_EQ(e->capacity, 8192);
        EXPECT_NE(e->data, nullptr);
    }
}

TEST_F(store_test, empty_append_then_trim_leaves_no_buffer) {
    stream_element* e = store_new_element(ctx, store);
    // Appending nothing still reserves the minimum, which gives the trim below a buffer to
    // release.
    store_append(ctx, e, "", 0);
    EXPECT_EQ(e->capacity, 8192);
    EXPECT_EQ(store_trim(ctx, e), 0);
    EXPECT_EQ(e->capacity, 0);
    EXPECT_EQ(e->length, 0);
    EXPECT_EQ(e->data, nullptr);
    // The null data here comes from trimming to length 0 and must not be taken for a failed
    // allocation.
    EXPECT_EQ(ctx.out_of_memory, 0);
}

TEST_F(store_test, appends_keep_their_bytes_and_trim_fits_the_length) {
    stream_element* e = store_new_element(ctx, store);
    std::string text(10000, 'x');
    store_append(ctx, e, "abc", 3);
    // 3 + 10000 bytes pass the first 8192, so this append has to grow the buffer and carry "abc"
    // over.
    store_append(ctx, e, text.data(), 10000);
    EXPECT_EQ(e->length, 10003);
    store_trim(ctx, e);
    EXPECT_EQ(e->capacity, 10003);
    // The stored bytes have no terminator, so the length is given.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(store_data_at(e, 0)), 3), "abc");
    EXPECT_EQ(*store_data_at(e, 10002), 'x');
    uint8_t* before = e->data;
    store_trim(ctx, e); // equal capacity and length: nothing moves
    EXPECT_EQ(e->data, before);
}

TEST_F(store_test, new_image_is_zeroed_and_kind_is_set) {
    stream_element* e = store_new_image(ctx, store);
    EXPECT_EQ(e->kind, kind_image);
    EXPECT_EQ(store.last, e);
    EXPECT_EQ(e->image->usage[17], 0u);
    EXPECT_EQ(e->image->transparent, 0);
    EXPECT_EQ(e->data, nullptr);
}

TEST_F(store_test, dropping_the_only_element_empties_the_list) {
    stream_element* e = store_new_image(ctx, store);
    store_reserve(ctx, e, 50);
    store_drop(ctx, store, e);
    EXPECT_EQ(store.first, nullptr);
    EXPECT_EQ(store.last, nullptr);
    // A stale last pointer would make this element hang behind the dropped one instead of becoming
    // the first.
    stream_element* next = store_new_element(ctx, store);
    EXPECT_EQ(store.first, next);
}

TEST_F(store_test, dropping_the_last_element_keeps_the_others) {
    stream_element* first = store_new_element(ctx, store);
    store_drop(ctx, store, store_new_image(ctx, store));
    EXPECT_EQ(store.last, first);
    EXPECT_EQ(first->next, nullptr);
    // Appending again shows that the drop mended both directions of the list, not just store.last.
    stream_element* replacement = store_new_element(ctx, store);
    EXPECT_EQ(first->next, replacement);
    EXPECT_EQ(replacement->previous, first);
    EXPECT_EQ(stored_elements(store).size(), 2u);
}

TEST_F(store_test, release_empties_the_list) {
    // Releasing a store that holds nothing must work, and both store and ctx must stay usable
    // afterwards, as the next lines fill them again.
    store_release(store);
    context_end(ctx);
    EXPECT_EQ(store.first, nullptr);
    store_append(ctx, store_new_element(ctx, store), "x", 1);
    store_new_image(ctx, store);
    store_release(store);
    context_end(ctx);
    EXPECT_EQ(store.first, nullptr);
    EXPECT_EQ(store.last, nullptr);
    // EXPECT_EQ takes its arguments by reference, so store.first is read after the call, whichever
    // argument is evaluated first.
    EXPECT_EQ(store_new_element(ctx, store), store.first);
}

TEST_F(store_test, exhaustion_prints_the_lines_records_it_and_keeps_the_element) {
    captured_stream errors;
    ctx.errors = errors.file;
    stream_element* e = store_new_element(ctx, store);
    store_append(ctx, e, "abc", 3);
    // Far beyond what memory can hold, grown by a little or by all of it.
    for (int64_t n : {INT64_MAX / 2, INT64_MAX}) {
        // A failed growth must leave the old buffer, its capacity and its bytes as they were.
        EXPECT_EQ(store_reserve(ctx, e, n), 1);
        EXPECT_EQ(e->capacity, 8192);
        EXPECT_EQ(element_bytes(e), (bytes{'a', 'b', 'c'}));
    }
    // The value is a flag, not a count: it stays 1 after two failures, while the lines are printed
    // for each.
    EXPECT_EQ(ctx.out_of_memory, 1);
    EXPECT_EQ(errors.take(), "fatal error, out of memory\nexiting ungracefully\n"
                             "fatal error, out of memory\nexiting ungracefully\n");
    // ctx belongs to the fixture and outlives errors, so it must not keep a pointer to that
    // stream.
    ctx.errors = stderr;
}

TEST(store, a_failure_met_elsewhere_is_reported_and_recorded) {
    stream_store store;
    captured_stream errors;
    store_init(store);
    context_record ctx;
    context_init(ctx, errors.file, nullptr);
    // The null result lets a caller report the failure and return null in one statement.
    EXPECT_EQ(context_out_of_memory(ctx), nullptr);
    EXPECT_EQ(ctx.out_of_memory, 1);
    EXPECT_EQ(errors.take(), "fatal error, out of memory\nexiting ungracefully\n");
}

// The line printed and the line noted come from one call: a subject goes in front of the printed
// line only, a '%' in it stays as it is, and a line too long for the one-write buffer (a long
// file name) keeps every byte.
TEST(store, a_reported_error_prints_its_line_and_notes_it_together) {
    const std::string long_name(3000, 'n');
    struct report_case {
        const char* subject;
        const char* name;
        std::string printed;
        std::string noted;
    };
    const report_case cases[] = {
        {nullptr, "pic.png", "pic.png: No space\n", "pic.png: No space"},
        {"100%s.gif", "pic.png", "100%s.gif: pic.png: No space\n", "pic.png: No space"},
        {nullptr, long_name.c_str(), long_name + ": No space\n", long_name + ": No space"},
        {long_name.c_str(), "pic.png", long_name + ": pic.png: No space\n", "pic.png: No space"},
    };
    for (const report_case& c : cases) {
        captured_stream errors;
        conversion_watch watch{};
        if (c.subject == nullptr) {
            report_error(errors.file, &watch, error_write, ENOSPC, note_reason, "%s: %s", c.name,
                         "No space");
        } else {
            report_error_about(errors.file, &watch, c.subject, error_write, ENOSPC, note_reason,
                               "%s: %s", c.name, "No space");
        }
        EXPECT_EQ(errors.take(), c.printed);
        // The longest noted line is 3000 + 10 characters, and the watch must hold it uncut.
        EXPECT_EQ(std::string(watch.message), c.noted);
        EXPECT_EQ(watch.code, error_write);
        EXPECT_EQ(watch.system_error, ENOSPC);
    }
    // Without a watch the line is still printed.
    captured_stream errors;
    report_error(errors.file, nullptr, error_damaged, 0, note_detail, "bad colormap");
    EXPECT_EQ(errors.take(), "bad colormap\n");
}

// Counts down over the allocations to come: 1 makes the next one fail, 0 lets them through.
extern std::atomic<long> allocations_until_failure;

namespace {

// Stands for work that can be finished early to free memory: it counts its calls, frees something
// while it has anything left, and may allocate itself.
struct relief_log {
    // Used only when own_allocation is not 0, so it may stay null otherwise.
    context_record* ctx = nullptr;
    int calls = 0;
    int can_free = 0;
    size_t own_allocation = 0;
};

// Returning 1 asks for the allocation to be tried again; returning 0 says nothing is left to free,
// which ends the retries.
int relieve_for_test(void* user) {
    auto* log = static_cast<relief_log*>(user);
    ++log->calls;
    if (log->own_allocation > 0) {
        // The nested request may fail and give null, which free accepts. It must not call this
        // function again, or it would recurse without end.
        free(context_alloc(*log->ctx, log->own_allocation));
    }
    if (log->can_free > 0) {
        --log->can_free;
        return 1;
    }
    return 0;
}

} // namespace

TEST(store, an_allocation_that_fails_is_retried_while_the_relief_frees_something) {
    struct relief_case {
        const char* what;
        long failing;  // the allocation made to fail; 0 for none
        size_t size;   // what is asked for
        int can_free;  // times the relief frees something
        size_t own;    // what the relief allocates itself
        int calls;     // expected
        int exhausted; // expected
    };
    const size_t too_much = SIZE_MAX / 2;
    // With can_free 3, each of three calls frees something and the retry fails again; the fourth
    // call returns 0, so 4 calls are expected before the failure is reported. In the first case
    // only one attempt fails, so one call and one retry are enough and nothing is printed.
    const relief_case cases[] = {
        {"freed memory mends it", 1, 64, 1, 0, 1, 0},
        {"freeing that never makes room is reported", 0, too_much, 3, 0, 4, 1},
        {"nothing to free", 0, too_much, 0, 0, 1, 1},
        {"the relief's own allocation is not relieved again", 0, too_much, 0, too_much, 1, 1},
    };
    for (const relief_case& c : cases) {
        for (int grow : {0, 1}) {
            stream_store store;
            captured_stream errors;
            store_init(store);
            context_record ctx;
            context_init(ctx, errors.file, nullptr);
            relief_log log;
            log.ctx = &ctx;
            log.can_free = c.can_free;
            log.own_allocation = c.own;
            ctx.relieve = relieve_for_test;
            ctx.relieve_user = &log;
            void* old = grow == 1 ? malloc(16) : nullptr;
            allocations_until_failure = c.failing;
            void* block =
                grow == 1 ? context_realloc(ctx, old, c.size) : context_alloc(ctx, c.size);
            allocations_until_failure = 0;
            std::string what = std::string(c.what) + (grow == 1 ? ", realloc" : ", alloc");
            EXPECT_EQ(log.calls, c.calls) << what;
            EXPECT_EQ(ctx.out_of_memory, c.exhausted) << what;
            EXPECT_EQ(block == nullptr, c.exhausted == 1) << what;
            EXPECT_EQ(errors.take().empty(), c.exhausted == 0) << what;
            // The hook must be in place again for the next failure, even after a call in which it
            // allocated itself.
            EXPECT_EQ(ctx.relieve, relieve_for_test) << what;
            // A successful realloc has already taken over old; after a failed one old is still
            // owned here.
            free(block != nullptr ? block : old);
        }
    }
}

// A dropped image's raster serves the next image that it fits, and only while nothing needs the
// memory more: a reservation that it does not fit, and any failing allocation, free it first.
TEST(store, a_dropped_raster_is_reused_until_memory_is_needed_elsewhere) {
    const int64_t raster = 300 * 300;
    struct reuse_case {
        const char* what;
        int64_t next;     // the next image's raster
        long failing;     // the allocation made to fail first; 0 for none
        int64_t capacity; // expected: the dropped raster's when it was reused
    };
    // All these sizes are above 8192, so a new buffer has exactly the requested capacity. 81000
    // bytes served with a capacity of 90000 therefore prove reuse, while 81000 with 81000 in the
    // last case proves that the spare was given up.
    const reuse_case cases[] = {
        {"the same size", raster, 0, raster},
        {"a little smaller", raster - raster / 10, 0, raster},
        {"much smaller", raster / 2, 0, raster / 2},
        {"larger", raster + 1, 0, raster + 1},
        {"an allocation failing meanwhile", raster - raster / 10, 1, raster - raster / 10},
    };
    for (const reuse_case& c : cases) {
        stream_store store;
        captured_stream errors;
        store_init(store);
        context_record ctx;
        context_init(ctx, errors.file, nullptr);
        // This hook has nothing to free and only counts: reaching it would mean that the spare
        // raster was not freed first.
        relief_log log;
        ctx.relieve = relieve_for_test;
        ctx.relieve_user = &log;
        stream_element* first = store_new_image(ctx, store);
        ASSERT_EQ(store_reserve(ctx, first, raster), 0);
        store_drop(ctx, store, first);
        EXPECT_NE(ctx.spare_data[0], nullptr) << c.what;
        allocations_until_failure = c.failing;
        // In the last case this small allocation fails once, and its retry succeeds after the
        // spare raster is freed. In the others it succeeds at once and must leave the spare alone.
        free(context_alloc(ctx, 64));
        allocations_until_failure = 0;
        stream_element* next = store_new_image(ctx, store);
        ASSERT_EQ(store_reserve(ctx, next, c.next), 0) << c.what;
        EXPECT_EQ(next->capacity, c.capacity) << c.what;
        // Nothing is held beside the images in flight, and the hook was not needed.
        EXPECT_EQ(ctx.spare_data[0], nullptr) << c.what;
        EXPECT_EQ(ctx.spare_data[1], nullptr) << c.what;
        EXPECT_EQ(log.calls, 0) << c.what;
        EXPECT_EQ(ctx.out_of_memory, 0) << c.what;
        store_release(store);
        context_end(ctx);
    }
}
