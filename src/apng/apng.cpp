#include "apng/apng.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <png.h>
#include <zlib.h>

#include "apng/deflate_jobs.h"
#include "apng/planner.h"
#include "apng/spool.h"
#include "png/scanline.h"
#include "png/writer.h"
#include "store/store.h"

namespace lumivert {

static constexpr int delay_denominator = 100; // GIF delays are in hundredths of a second
static constexpr int32_t rgba_bits = 32;
static constexpr int32_t rgb_bits = 24;
// Candidates and filters are compared at a fast level, where sizes mostly rank as they do at the
// strongest; only the one kept is compressed at the strongest. --smallest compares them at the
// first near-optimal level, whose ranking is the strongest's.
static constexpr int trial_level = 6;
static constexpr int smallest_trial_level = 10;
static constexpr int final_level = 12;
// The final compressions that run while later frames are planned. A level-12 compressor takes
// several MiB, and a pool makes as many as its workers ever run at once; planning a frame takes
// about a third of the time of its final compression, so a few keep up with it.
static constexpr int most_final_jobs = 6;
static constexpr int most_filters = 6;
static constexpr int most_trials = max_candidates > most_filters ? max_candidates : most_filters;
// PNG allows chunks of 2^31 - 1 bytes; a smaller bound keeps libpng's buffers small.
static constexpr size_t most_chunk_data = size_t{1} << 30;
static constexpr size_t stream_chunk = size_t{1} << 16;

// A frame as it goes into the file. `data` holds its compressed image data when the planner
// chose it; null when it is written as the GIF gives it, streamed row by row.
struct written_frame {
    int32_t x, y, width, height;
    uint8_t dispose_op;
    uint8_t blend_op;
    uint8_t* data;
    size_t length;
};

// One animation being written. Everything the writer allocates lives here, where libpng's error
// return can free it; the record itself is allocated, so that nothing of it is a local of the
// function that calls setjmp.
struct animation_record {
    png_writer* writer;
    context_record* ctx;
    stream_store* store;
    frame_spool* spool; // null when every image's pixels are in the store
    FILE* output;
    frame_record* frames;
    written_frame* written;
    int loaded; // the frame whose pixels spool_load put back, -1 for none
    uint8_t* samples;
    uint8_t* packed;
    uint8_t* previous;
    uint8_t* filtered;
    // The stream of the frames written as given, and its output buffer.
    z_stream frame_stream;
    int frame_stream_open;
    uint8_t* stream_output;
    animation_plan plan;
    // The planner's state while planned frames are made and written: a frame's chunks go out
    // once it is compressed and the frame after it has chosen its dispose op.
    canvas_state state;
    int state_open;
    // The trial compressions of one frame, whose buffers serve every frame: each frame's would
    // otherwise be fresh memory to fault in, several times the frame's size.
    deflate_job trials[most_trials];
    uint8_t* trial_inputs[most_trials];
    size_t trial_capacities[most_trials];
    // The final compressions in flight, frame k's in slot k % final_slots.
    deflate_job* jobs;
    pool_task* tasks;
    int final_slots;
    int started;    // frames whose final compression was started
    int compressed; // frames whose final data is in `written`
    int disposed;   // frames whose dispose op is known
    int written_out;
    // A final compression finished to relieve memory could not be had; told when the allocation
    // that asked for the relief has returned.
    int relief_failed;
    int finishing;   // a final compression is being finished
    png_structp png; // while the frames are planned and written
    // The record's own relief, put back when the animation is written.
    int (*own_relieve)(void* user);
    void* own_relieve_user;
    uint32_t sequence;
    // Planned frames used to be written only once every frame was planned, so a failed write
    // was told after the last progress line; it still is: the failure waits until the end.
    int defer_write_failure;
    int write_failed;
    int write_errno;
    // An animation without a palette written as RGB, its clear pixels as the plan's colour key.
    int keyed;
};

// What the written file takes for a pixel: a palette entry packed at the bit depth, RGB with a
// colour key, or RGBA.
static int written_bits(const animation_record& a) {
    return a.plan.use_palette == 1 ? a.plan.bit_depth : a.keyed == 1 ? rgb_bits : rgba_bits;
}

static int written_pixel_bytes(const animation_record& a) {
    return a.plan.use_palette == 1 ? 1 : a.keyed == 1 ? 3 : 4;
}

// A row of RGBA samples as the file's pixels: RGBA as it is, RGB with the key for clear pixels,
// or palette entries packed.
static void pack_samples(const animation_record& a, const uint8_t* row, int32_t width,
                         uint8_t* packed) {
    if (a.plan.use_palette == 1) {
        pack_row(row, pass_of(1, 0, width, 1), a.plan.bit_depth, packed);
    } else if (a.keyed == 0) {
        memcpy(packed, row, size_t(width) * 4);
    } else {
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* pixel = row + size_t(x) * 4;
            uint8_t* out = packed + size_t(x) * 3;
            int clear = pixel[3] == 0 ? 1 : 0;
            out[0] = clear == 1 ? a.plan.key.red : pixel[0];
            out[1] = clear == 1 ? a.plan.key.green : pixel[1];
            out[2] = clear == 1 ? a.plan.key.blue : pixel[2];
        }
    }
}

static void unload_frame(animation_record& a) {
    if (a.spool != nullptr && a.loaded >= 0 && a.loaded < a.spool->count) {
        spool_unload(*a.spool, a.loaded);
    }
    a.loaded = -1;
}

// Frame k's pixels back in its element, for the one step that reads them. 0; 1 when memory ran
// out; -1 when the spool could not give them back.
static int load_frame(animation_record& a, int k) {
    unload_frame(a);
    if (a.spool == nullptr || k >= a.spool->count) {
        return 0;
    }
    int result = spool_load(*a.spool, *a.ctx, k);
    a.loaded = result == 0 ? k : -1;
    return result;
}

// The frames' own failures leave through libpng's error return, like a failed write: memory
// running out and a cancel have printed what they print, a spool that lost its file fails as
// the output does.
static void fail_frames(png_structp png, int result) {
    if (result < 0) {
        png_error(png, "Write Error");
    }
    png_longjmp(png, 1);
}

static void free_buffers(animation_record& a) {
    unload_frame(a);
    for (int k = 0; a.written != nullptr && k < a.plan.frame_count; ++k) {
        free(a.written[k].data);
    }
    for (int k = a.compressed; a.tasks != nullptr && k < a.started; ++k) {
        drop_deflate_job(a.writer->data.pool, &a.jobs[k % a.final_slots],
                         &a.tasks[k % a.final_slots]);
    }
    for (int i = 0; a.jobs != nullptr && i < a.final_slots; ++i) {
        free(const_cast<uint8_t*>(a.jobs[i].input));
        free(a.jobs[i].output);
    }
    for (int i = 0; i < most_trials; ++i) {
        free(a.trial_inputs[i]);
        free(a.trials[i].output);
        a.trial_inputs[i] = nullptr;
        a.trials[i].output = nullptr;
        a.trial_capacities[i] = 0;
    }
    free(a.jobs);
    free(a.tasks);
    a.jobs = nullptr;
    a.tasks = nullptr;
    if (a.state_open == 1) {
        canvas_end(&a.state);
        a.state_open = 0;
    }
    free(a.frames);
    free(a.written);
    free(a.samples);
    free(a.packed);
    free(a.previous);
    free(a.filtered);
    a.frames = nullptr;
    a.written = nullptr;
    a.samples = a.packed = a.previous = a.filtered = nullptr;
    if (a.frame_stream_open == 1) {
        deflateEnd(&a.frame_stream);
        a.frame_stream_open = 0;
    }
    free(a.stream_output);
    a.stream_output = nullptr;
}

// One display for the whole animation, by frames: printed when the percentage changes, so that
// an animation of many thousand frames prints a hundred of them; 100 after the last frame.
static void show_frame_progress(animation_record& a, int done, int* shown_percent) {
    if (a.writer->options.show_progress == 0) {
        return;
    }
    int percent = static_cast<int>(int64_t{done} * 100 / a.plan.frame_count);
    if (percent != *shown_percent) {
        show_progress(*a.writer, 0, 1, done, a.plan.frame_count);
        *shown_percent = percent;
    }
    if (done == a.plan.frame_count) {
        flush_progress(*a.writer);
    }
}

// Held until the frames are written (or the writing fails otherwise): an animation that memory
// running out stops, which it can do at any frame, tells nothing about a file that is not there.
static void hold_summary(const animation_record& a) {
    const char* plays = "";
    char times[32] = "";
    if (a.plan.frame_count > 1) {
        if (a.plan.num_plays == 0) {
            plays = ", loops forever";
        } else if (a.plan.num_plays == 1) {
            plays = ", plays once";
        } else {
            snprintf(times, sizeof times, ", plays %d times", a.plan.num_plays);
            plays = times;
        }
    }
    snprintf(a.writer->held_line, sizeof a.writer->held_line,
             "%d frame%s, %dx%d, %d colors, %s, bitdepth %d%s\n", a.plan.frame_count,
             a.plan.frame_count == 1 ? "" : "s", a.plan.canvas_width, a.plan.canvas_height,
             a.plan.colour_count,
             a.plan.use_palette == 1 ? "palette"
             : a.keyed == 1          ? "RGB"
                                     : "RGBA",
             a.plan.bit_depth, plays);
}

// The filters tried on a frame: for palette images none, libpng's adaptive choice and Sub (an
// ordered table's neighbouring entries); for RGBA (and for every image with --smallest) also
// each filter alone (with none where none sums lower on a row).
static int filter_choices(const animation_record& a, int32_t width, int32_t height, int* choices) {
    int n = 0;
    choices[n++] = a.plan.use_palette == 1 ? PNG_FILTER_NONE : adaptive_filters(width, height);
    choices[n++] = a.plan.use_palette == 1 ? adaptive_filters(width, height) : PNG_FILTER_NONE;
    if (a.plan.use_palette == 1 && a.writer->options.smallest == 0 &&
        (adaptive_filters(width, height) & PNG_FILTER_SUB) != 0) {
        choices[n++] = PNG_FILTER_SUB;
    }
    if (a.plan.use_palette == 0 || a.writer->options.smallest == 1) {
        static constexpr int single[4] = {PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG,
                                          PNG_FILTER_PAETH};
        for (int filter : single) {
            if ((adaptive_filters(width, height) & filter) != 0) {
                choices[n++] = filter;
            }
        }
    }
    return n;
}

// A candidate's image data before compression: a filter type byte and the packed row, per row,
// into *buffer of *capacity bytes, grown when it is too small (null and 0 for a new one). Null
// when memory ran out; *buffer is then still the caller's to free.
static uint8_t* filter_samples(animation_record& a, const frame_candidate& c, int filters,
                               size_t* length, uint8_t** buffer, size_t* capacity) {
    int bits = written_bits(a);
    int pixel_bytes = written_pixel_bytes(a);
    size_t row_length = packed_row_length(c.width, bits);
    *length = size_t(c.height) * (row_length + 1);
    if (*buffer == nullptr || *capacity < *length) {
        auto* grown = static_cast<uint8_t*>(context_realloc(*a.ctx, *buffer, *length));
        if (grown == nullptr) {
            return nullptr;
        }
        *buffer = grown;
        *capacity = *length;
    }
    uint8_t* out = *buffer;
    auto* row_packed = static_cast<uint8_t*>(context_alloc(*a.ctx, row_length));
    auto* above = static_cast<uint8_t*>(context_alloc(*a.ctx, row_length));
    if (row_packed == nullptr || above == nullptr) {
        free(row_packed);
        free(above);
        return nullptr;
    }
    memset(above, 0, row_length);
    size_t sample_row = size_t(c.width) * size_t(a.plan.use_palette == 1 ? 1 : 4);
    for (int32_t y = 0; y < c.height; ++y) {
        pack_samples(a, c.samples + size_t(y) * sample_row, c.width, row_packed);
        filter_row(row_packed, above, row_length, pixel_bytes, filters,
                   out + size_t(y) * (row_length + 1));
        uint8_t* swap = above;
        above = row_packed;
        row_packed = swap;
    }
    free(row_packed);
    free(above);
    return out;
}

// --smallest tries every filter at the near-optimal level on at most this much of a frame's
// data: bands spread over it, each of whole bytes of the real stream.
static constexpr size_t smallest_sample = 64 * 1024;
static constexpr size_t smallest_bands = 8;

// The bands of `data` moved to its front; their length.
static size_t keep_bands(uint8_t* data, size_t length) {
    if (length <= smallest_sample) {
        return length;
    }
    size_t band = smallest_sample / smallest_bands;
    for (size_t k = 0; k < smallest_bands; ++k) {
        memmove(data + k * band, data + (length - band) * k / (smallest_bands - 1), band);
    }
    return band * smallest_bands;
}

// Compresses each (candidate, filters) pair at `level` (bands of each at the near-optimal one);
// the index of the smallest result (the earlier on a tie) and its length; -1 when memory ran out.
static int smallest_trial(animation_record& a, const frame_candidate* candidates, const int* which,
                          const int* filters, int n, int level, size_t* length) {
    deflate_job* jobs = a.trials;
    int failed = 0;
    for (int i = 0; i < n; ++i) {
        jobs[i].input = filter_samples(a, candidates[which[i]], filters[i], &jobs[i].input_length,
                                       &a.trial_inputs[i], &a.trial_capacities[i]);
        if (jobs[i].input != nullptr && level == smallest_trial_level) {
            jobs[i].input_length = keep_bands(a.trial_inputs[i], jobs[i].input_length);
        }
        jobs[i].level = level;
        jobs[i].output_length = 0;
        failed |= jobs[i].input == nullptr ? 1 : 0;
    }
    if (failed == 0) {
        failed = run_deflate_jobs(a.writer->data.pool, *a.writer->data.caller, *a.ctx, jobs, n);
    }
    int best = 0;
    for (int i = 0; i < n; ++i) {
        if (jobs[i].output_length < jobs[best].output_length) {
            best = i;
        }
    }
    *length = jobs[best].output_length;
    return failed == 0 ? best : -1;
}

// The candidate that compresses smallest, then its filters that do (with --smallest, all of them
// again at the near-optimal level); `final_job` gets its image data, to be compressed at the
// strongest level, and *trial_length the size of its trial. The index of that candidate; -1
// when memory ran out.
static int choose_smallest(animation_record& a, const frame_candidate* candidates, int n,
                           written_frame* out, deflate_job* final_job, size_t* trial_length) {
    int which[most_trials];
    int filters[most_trials];
    int choices[most_filters];
    for (int i = 0; i < n; ++i) {
        which[i] = i;
        filter_choices(a, candidates[i].width, candidates[i].height, choices);
        filters[i] = choices[0];
    }
    size_t smallest = 0;
    int chosen = smallest_trial(a, candidates, which, filters, n, trial_level, &smallest);
    if (chosen < 0) {
        return -1;
    }
    const frame_candidate& c = candidates[chosen];
    int m = filter_choices(a, c.width, c.height, choices);
    int best_filters = choices[0];
    // The first filters' size at the fast level says nothing at the other.
    int again = a.writer->options.smallest == 1 ? 1 : 0;
    int level = again == 1 ? smallest_trial_level : trial_level;
    for (int i = 1 - again; i < m; ++i) {
        which[i - 1 + again] = chosen;
        filters[i - 1 + again] = choices[i];
    }
    size_t length = 0;
    int other =
        m > 1 ? smallest_trial(a, candidates, which, filters, m - 1 + again, level, &length) : 0;
    if (other < 0) {
        return -1;
    }
    *trial_length = smallest;
    if (m > 1 && (again == 1 || length < smallest)) {
        best_filters = filters[other];
        *trial_length = length;
    }
    *final_job = deflate_job{};
    uint8_t* input = nullptr;
    size_t capacity = 0;
    final_job->input =
        filter_samples(a, c, best_filters, &final_job->input_length, &input, &capacity);
    final_job->level = final_level;
    if (final_job->input == nullptr) {
        free(input);
        return -1;
    }
    out->x = c.x;
    out->y = c.y;
    out->width = c.width;
    out->height = c.height;
    out->blend_op = c.blend_op;
    return chosen;
}

// The final compression of the oldest frame in flight. 0, or 1 when memory ran out or the
// progress callback cancelled; `quietly` as complete_deflate_job.
static int finish_oldest(animation_record& a, int quietly) {
    int k = a.compressed;
    deflate_job& job = a.jobs[k % a.final_slots];
    pool_task* task = &a.tasks[k % a.final_slots];
    thread_pool* pool = a.writer->data.pool;
    pool_caller& caller = *a.writer->data.caller;
    a.finishing = 1;
    int failed = quietly == 1 ? complete_deflate_job(pool, caller, *a.ctx, &job, task)
                              : finish_deflate_job(pool, caller, *a.ctx, &job, task);
    a.finishing = 0;
    free(const_cast<uint8_t*>(job.input));
    job.input = nullptr;
    a.written[k].data = job.output;
    a.written[k].length = job.output_length;
    job.output = nullptr;
    job.output_capacity = 0;
    a.compressed = k + 1;
    return failed;
}

static void write_ready_frames(animation_record& a, png_structp png);

// Memory ran short while the frames were planned and written. The pool's workers go first
// (their stacks, streams and compressors), as one thread needs none of them; then the final
// compressions in flight are finished here, as one thread would have finished them by now, and
// their inputs freed; not while one is being finished, for the compressor that it lacks is what
// the others would need. 1 when something was freed.
static int relieve_frames(void* user) {
    animation_record& a = *static_cast<animation_record*>(user);
    thread_pool* pool = a.writer->data.pool;
    if (pool_threads(pool) > 1) {
        pool_retire(pool);
        return 1;
    }
    int freed = 0;
    while (a.finishing == 0 && a.relief_failed == 0 && a.compressed < a.started) {
        a.relief_failed = finish_oldest(a, 1);
        freed = 1;
    }
    // Written out, a frame's data goes. Planned frames defer a failed write to the end, so
    // libpng does not leave through its error return here, inside the allocation.
    if (a.relief_failed == 0 &&
        a.written_out < (a.compressed < a.disposed ? a.compressed : a.disposed)) {
        write_ready_frames(a, a.png);
        freed = 1;
    }
    return freed;
}

// Frame k's final compression, its data chosen. 0, or 1 when memory ran out.
static int start_final(animation_record& a, int k) {
    int slot = k % a.final_slots;
    if (start_deflate_job(a.writer->data.pool, *a.writer->data.caller, *a.ctx, &a.jobs[slot],
                          &a.tasks[slot]) != 0) {
        return 1;
    }
    a.started = k + 1;
    return 0;
}

// Frame k's candidates, drawn from its pixels, and the smallest of them chosen; that choice
// settles the dispose op of the frame before. 0; 1 when memory ran out; -1 when the spool lost
// the pixels.
static int plan_frame(animation_record& a, int k) {
    int loaded = load_frame(a, k);
    if (loaded != 0) {
        return loaded;
    }
    frame_candidate candidates[max_candidates];
    int n = frame_candidates(&a.state, a.frames, candidates);
    unload_frame(a);
    size_t trial_length = 0;
    int chosen = n < 0 ? -1
                       : choose_smallest(a, candidates, n, &a.written[k],
                                         &a.jobs[k % a.final_slots], &trial_length);
    if (chosen >= 0) {
        a.written[k - 1].dispose_op = candidates[chosen].dispose_before;
        canvas_advance(&a.state, candidates[chosen]);
        a.disposed = k;
    }
    for (int i = 0; i < n; ++i) {
        candidate_free(&candidates[i]);
    }
    return chosen < 0 ? 1 : 0;
}

// The canvases with the first frame drawn, and the slots of the final compressions. 0; 1 when
// memory ran out; -1 when the spool lost the pixels.
static int begin_planning(animation_record& a) {
    int loaded = load_frame(a, 0);
    if (loaded != 0) {
        return loaded;
    }
    if (canvas_begin(*a.ctx, &a.state, a.plan, a.frames) != 0) {
        return 1;
    }
    a.state_open = 1;
    a.state.source_only = a.keyed;
    unload_frame(a);
    // With workers, enough frames in flight that a worker always has one to take, the caller
    // too while it waits; on one thread each is compressed before the next is planned.
    a.final_slots = pool_threads(a.writer->data.pool) == 1 ? 1 : most_final_jobs;
    a.jobs = static_cast<deflate_job*>(
        context_alloc(*a.ctx, sizeof(deflate_job) * size_t(a.final_slots)));
    if (a.jobs == nullptr) {
        return 1;
    }
    memset(a.jobs, 0, sizeof(deflate_job) * size_t(a.final_slots));
    a.tasks =
        static_cast<pool_task*>(context_alloc(*a.ctx, sizeof(pool_task) * size_t(a.final_slots)));
    return a.tasks == nullptr ? 1 : 0;
}

static void write_planned_frame(animation_record& a, png_structp png, int k);

// The final compressions kept in flight: one when the pool has no workers, or has retired them
// because memory ran short, since the caller runs each as soon as it waits for it and the others
// would only hold their frames' data.
static int frames_in_flight(const animation_record& a) {
    return pool_threads(a.writer->data.pool) == 1 ? 1 : a.final_slots;
}

// Every frame that is compressed and whose dispose op is known.
static void write_ready_frames(animation_record& a, png_structp png) {
    if (a.relief_failed == 1) {
        if (a.ctx->out_of_memory == 0) {
            context_out_of_memory(*a.ctx);
        }
        fail_frames(png, 1);
    }
    int ready = a.compressed < a.disposed ? a.compressed : a.disposed;
    for (; a.written_out < ready; ++a.written_out) {
        write_planned_frame(a, png, a.written_out);
    }
}

// A frame's dispose op is chosen with the frame after it, so each frame is written once the
// next one is planned and its own final compression is done. Those compressions run on the pool
// while the next frames are planned, a few at a time, so memory holds a few frames, not the
// animation.
static void plan_and_write_frames(animation_record& a, png_structp png) {
    int began = begin_planning(a);
    if (began != 0) {
        fail_frames(png, began);
    }
    int shown_percent = -1;
    show_frame_progress(a, 0, &shown_percent);
    frame_candidate first{};
    first.width = a.plan.canvas_width;
    first.height = a.plan.canvas_height;
    first.blend_op = blend_source;
    first.samples = a.state.shown;
    size_t trial_length = 0;
    if (context_progress(*a.ctx, 0, a.plan.frame_count) != 0 ||
        choose_smallest(a, &first, 1, &a.written[0], &a.jobs[0], &trial_length) < 0 ||
        start_final(a, 0) != 0) {
        fail_frames(png, 1);
    }
    for (int k = 1; k < a.plan.frame_count; ++k) {
        while (a.started - a.compressed >= frames_in_flight(a)) {
            if (finish_oldest(a, 0) != 0) {
                fail_frames(png, 1);
            }
            write_ready_frames(a, png);
        }
        show_frame_progress(a, k, &shown_percent);
        if (context_progress(*a.ctx, k, a.plan.frame_count) != 0) {
            fail_frames(png, 1);
        }
        int planned = plan_frame(a, k);
        if (planned != 0) {
            fail_frames(png, planned);
        }
        write_ready_frames(a, png);
        if (start_final(a, k) != 0) {
            fail_frames(png, 1);
        }
    }
    a.written[a.plan.frame_count - 1].dispose_op = dispose_none;
    a.disposed = a.plan.frame_count;
    while (a.compressed < a.started) {
        if (finish_oldest(a, 0) != 0) {
            fail_frames(png, 1);
        }
        write_ready_frames(a, png);
    }
    show_frame_progress(a, a.plan.frame_count, &shown_percent);
    if (context_progress(*a.ctx, a.plan.frame_count, a.plan.frame_count) != 0) {
        fail_frames(png, 1);
    }
}

// Frames as the GIF gives them, for a canvas beyond the planner's budget.
static void take_frames_as_given(animation_record& a) {
    for (int k = 0; k < a.plan.frame_count; ++k) {
        const frame_record& f = a.frames[k];
        a.written[k] =
            written_frame{f.x, f.y, f.width, f.height, f.dispose_op, f.blend_op, nullptr, 0};
    }
}

static void write_animation_control(const animation_record& a, png_structp png) {
    uint8_t data[8];
    png_save_uint_32(data, static_cast<uint32_t>(a.plan.frame_count));
    png_save_uint_32(data + 4, static_cast<uint32_t>(a.plan.num_plays));
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("acTL"), data, sizeof data);
}

static void write_frame_control(png_structp png, const written_frame* f, int delay,
                                uint32_t* sequence) {
    uint8_t data[26];
    png_save_uint_32(data, (*sequence)++);
    png_save_uint_32(data + 4, static_cast<uint32_t>(f->width));
    png_save_uint_32(data + 8, static_cast<uint32_t>(f->height));
    png_save_uint_32(data + 12, static_cast<uint32_t>(f->x));
    png_save_uint_32(data + 16, static_cast<uint32_t>(f->y));
    png_save_uint_16(data + 20, static_cast<unsigned>(delay));
    png_save_uint_16(data + 22, delay_denominator);
    data[24] = f->dispose_op;
    data[25] = f->blend_op;
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("fcTL"), data, sizeof data);
}

// One chunk of image data: IDAT (sequence null) or fdAT, numbered with *sequence.
static void write_data_chunk(png_structp png, const uint8_t* bytes, size_t n, uint32_t* sequence) {
    static constexpr png_byte idat[5] = "IDAT";
    static constexpr png_byte fdat[5] = "fdAT";
    uint8_t number[4];
    if (sequence != nullptr) {
        png_save_uint_32(number, (*sequence)++);
    }
    png_write_chunk_start(png, sequence != nullptr ? fdat : idat,
                          static_cast<png_uint_32>(n + (sequence != nullptr ? 4 : 0)));
    if (sequence != nullptr) {
        png_write_chunk_data(png, number, sizeof number);
    }
    png_write_chunk_data(png, bytes, n);
    png_write_chunk_end(png);
}

// The compressed image data of a planned frame, in chunks of at most most_chunk_data bytes.
static void write_compressed(png_structp png, const written_frame* f, uint32_t* sequence) {
    size_t at = 0;
    do {
        size_t n = f->length - at < most_chunk_data ? f->length - at : most_chunk_data;
        write_data_chunk(png, f->data + at, n, sequence);
        at += n;
    } while (at < f->length);
}

static void put_sample(const animation_record& a, uint8_t* out, const frame_record* f, int index) {
    const image_record* r = f->element->image;
    int shown = index >= 0 && index != r->transparent;
    if (a.plan.use_palette == 1) {
        *out = shown ? f->entry_of[index] : 0;
        return;
    }
    rgb_colour c = shown ? r->colours[index] : rgb_colour{0, 0, 0};
    out[0] = c.red;
    out[1] = c.green;
    out[2] = c.blue;
    out[3] = shown ? 0xFF : 0x00;
}

// One row of the frame's rectangle as samples; -1 stands for a pixel off the image.
static void build_row(const animation_record& a, const frame_record* f, int32_t y, uint8_t* out) {
    int bytes_per_pixel = a.plan.use_palette == 1 ? 1 : 4;
    const image_record* r = f->element->image;
    for (int32_t x = 0; x < f->width; ++x) {
        int index = -1;
        if (f->outside == 0 && f != &a.frames[0]) {
            index = image_row(f, y)[x];
        } else if (f->outside == 0 && x >= r->left && x - r->left < r->width && y >= r->top &&
                   y - r->top < r->height) {
            index = image_row(f, y - r->top)[x - r->left];
        }
        put_sample(a, out + int64_t{x} * bytes_per_pixel, f, index);
    }
}

// Deflates the rows of a frame as given into chunks of stream_chunk bytes as they fill.
static void deflate_into_chunks(animation_record& a, png_structp png, const uint8_t* bytes,
                                size_t n, int flush, uint32_t* sequence) {
    a.frame_stream.next_in = const_cast<uint8_t*>(bytes);
    a.frame_stream.avail_in = static_cast<uInt>(n);
    int result = Z_OK;
    do {
        result = deflate(&a.frame_stream, flush);
        if (a.frame_stream.avail_out == 0 || (flush == Z_FINISH && result == Z_STREAM_END)) {
            size_t ready = stream_chunk - a.frame_stream.avail_out;
            if (ready > 0) {
                write_data_chunk(png, a.stream_output, ready, sequence);
            }
            a.frame_stream.next_out = a.stream_output;
            a.frame_stream.avail_out = static_cast<uInt>(stream_chunk);
        }
    } while (a.frame_stream.avail_in > 0 || (flush == Z_FINISH && result != Z_STREAM_END));
}

// A row of the first frame above or below its image shows only the transparent entry; a run of
// such rows filters to the same bytes every time, so only the first of the run is built. A 40-byte
// GIF can declare a 65535x65535 screen around a 1x1 image: 4 G pixels of nothing.
static int blank_row(const animation_record& a, const frame_record* f, int32_t y) {
    const image_record* r = f->element->image;
    return f->outside == 1 || (f == &a.frames[0] && (y < r->top || y - r->top >= r->height)) ? 1
                                                                                             : 0;
}

// A frame as given, row by row into one serial stream: only canvases too large to plan take
// this path, and their rows are never held whole.
static void write_frame_data(animation_record& a, png_structp png, const frame_record* f,
                             uint32_t* sequence) {
    size_t length = packed_row_length(f->width, written_bits(a));
    int filters = a.plan.use_palette == 1 ? PNG_FILTER_NONE : adaptive_filters(f->width, f->height);
    if (deflateReset(&a.frame_stream) != Z_OK ||
        deflateParams(&a.frame_stream, Z_DEFAULT_COMPRESSION,
                      filters == PNG_FILTER_NONE ? Z_DEFAULT_STRATEGY : Z_FILTERED) != Z_OK) {
        context_out_of_memory(*a.ctx);
        png_longjmp(png, 1);
    }
    a.frame_stream.next_out = a.stream_output;
    a.frame_stream.avail_out = static_cast<uInt>(stream_chunk);
    memset(a.previous, 0, length);
    int previous_blank = 0;
    for (int32_t y = 0; y < f->height; ++y) {
        // A frame compressed here takes as long as a batch of planned ones.
        if (context_progress_again(*a.ctx) != 0) {
            png_longjmp(png, 1);
        }
        int blank = blank_row(a, f, y);
        if (blank == 0 || previous_blank == 0) {
            // RGBA samples are the row's bytes already; palette entries and RGB are packed.
            if (a.plan.use_palette == 1 || a.keyed == 1) {
                build_row(a, f, y, a.samples);
                pack_samples(a, a.samples, f->width, a.packed);
            } else {
                build_row(a, f, y, a.packed);
            }
            filter_row(a.packed, a.previous, length, written_pixel_bytes(a), filters, a.filtered);
            uint8_t* swap = a.previous;
            a.previous = a.packed;
            a.packed = swap;
        }
        deflate_into_chunks(a, png, a.filtered, length + 1, Z_NO_FLUSH, sequence);
        previous_blank = blank;
    }
    deflate_into_chunks(a, png, nullptr, 0, Z_FINISH, sequence);
}

static void describe_animation(const animation_record& a, png_structp png, png_infop info) {
    png_set_IHDR(png, info, static_cast<png_uint_32>(a.plan.canvas_width),
                 static_cast<png_uint_32>(a.plan.canvas_height), a.plan.bit_depth,
                 a.plan.use_palette == 1 ? PNG_COLOR_TYPE_PALETTE
                 : a.keyed == 1          ? PNG_COLOR_TYPE_RGB
                                         : PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Frames written with blend source onto a canvas never cleared show a clear pixel only where
    // the GIF does.
    if (a.keyed == 1 && a.plan.transparent == 1) {
        png_color_16 key{0, a.plan.key.red, a.plan.key.green, a.plan.key.blue, 0};
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    if (a.plan.use_palette == 1) {
        png_color palette[256];
        for (int i = 0; i < a.plan.entry_count; ++i) {
            palette[i] =
                png_color{a.plan.palette[i].red, a.plan.palette[i].green, a.plan.palette[i].blue};
        }
        png_set_PLTE(png, info, palette, a.plan.entry_count);
        if (a.plan.transparent == 1) {
            png_byte alpha[1] = {0};
            png_set_tRNS(png, info, alpha, 1, nullptr);
        }
    }
    if (a.writer->options.write_software == 1) {
        set_software(png, info);
    }
}

// 0, or 1 when memory ran out.
static int allocate_rows(animation_record& a) {
    size_t row = size_t(a.plan.canvas_width) * 4;
    uint8_t** buffers[4] = {&a.samples, &a.packed, &a.previous, &a.filtered};
    for (uint8_t** buffer : buffers) {
        *buffer = static_cast<uint8_t*>(context_alloc(*a.ctx, row + 1));
        if (*buffer == nullptr) {
            return 1;
        }
    }
    a.stream_output = static_cast<uint8_t*>(context_alloc(*a.ctx, stream_chunk));
    if (a.stream_output == nullptr) {
        return 1;
    }
    a.frame_stream = z_stream{};
    if (deflateInit(&a.frame_stream, Z_DEFAULT_COMPRESSION) != Z_OK) {
        context_out_of_memory(*a.ctx);
        return 1;
    }
    a.frame_stream_open = 1;
    return 0;
}

static void write_header_chunks(const animation_record& a, png_structp png) {
    if (a.plan.frame_count > 1) {
        write_animation_control(a, png);
    }
    for (const stream_element* e = a.store->first; e != nullptr; e = e->next) {
        if (e->kind == kind_comment) {
            write_comment(*a.writer, png, e);
        }
    }
}

static void write_planned_frame(animation_record& a, png_structp png, int k) {
    if (a.plan.frame_count > 1) {
        write_frame_control(png, &a.written[k], a.frames[k].delay, &a.sequence);
    }
    write_compressed(png, &a.written[k], k == 0 ? nullptr : &a.sequence);
    free(a.written[k].data);
    a.written[k].data = nullptr;
}

// Frames as the GIF gives them, each from its pixels as it is written.
static void write_given_frames(animation_record& a, png_structp png) {
    int shown_percent = -1;
    for (int k = 0; k < a.plan.frame_count; ++k) {
        show_frame_progress(a, k, &shown_percent);
        // A cancel leaves by libpng's error return, like any failure of the frames.
        if (context_progress(*a.ctx, k, a.plan.frame_count) != 0) {
            png_longjmp(png, 1);
        }
        if (a.plan.frame_count > 1) {
            write_frame_control(png, &a.written[k], a.frames[k].delay, &a.sequence);
        }
        int loaded = load_frame(a, k);
        if (loaded != 0) {
            fail_frames(png, loaded);
        }
        write_frame_data(a, png, &a.frames[k], k == 0 ? nullptr : &a.sequence);
        unload_frame(a);
    }
    show_frame_progress(a, a.plan.frame_count, &shown_percent);
}

static void write_output(png_structp png, png_bytep data, size_t n) {
    auto* a = static_cast<animation_record*>(png_get_io_ptr(png));
    if (a->write_failed == 0 && fwrite(data, 1, n, a->output) != n) {
        a->write_failed = 1;
        a->write_errno = errno;
    }
    if (a->write_failed == 1 && a->defer_write_failure == 0) {
        errno = a->write_errno;
        png_error(png, "Write Error");
    }
}

static void flush_output(png_structp png) {
    auto* a = static_cast<animation_record*>(png_get_io_ptr(png));
    fflush(a->output);
}

// Compresses the image data that choose_smallest gave `job` as the file would hold it, and adds
// its length to *total, freeing both. 0, or 1 when memory ran out.
static int add_final_length(animation_record& a, deflate_job* job, uint64_t* total) {
    int failed = run_deflate_jobs(a.writer->data.pool, *a.writer->data.caller, *a.ctx, job, 1);
    free(const_cast<uint8_t*>(job->input));
    free(job->output);
    *total += job->output_length;
    *job = deflate_job{};
    return failed;
}

// The image data of the first `count` planned frames in the plan's colour type, or fewer once
// the frames after the first have written `most_pixels` pixels: each frame's final stream when
// `final` is 1, the size of its trial otherwise. *first gets the first frame's, *measured the
// frames measured. 0; 1 when memory ran out; -1 when the spool could not give the pixels back.
static int measure_frames(animation_record& a, int count, uint64_t most_pixels, int final,
                          uint64_t* first, uint64_t* total, int* measured) {
    *first = *total = 0;
    *measured = 1;
    uint64_t pixels = 0;
    int result = load_frame(a, 0);
    canvas_state state;
    if (result != 0 || canvas_begin(*a.ctx, &state, a.plan, a.frames) != 0) {
        return result != 0 ? result : 1;
    }
    state.source_only = a.keyed;
    unload_frame(a);
    frame_candidate frame{};
    frame.width = a.plan.canvas_width;
    frame.height = a.plan.canvas_height;
    frame.blend_op = blend_source;
    frame.samples = state.shown;
    written_frame out{};
    deflate_job job{};
    size_t length = 0;
    result = choose_smallest(a, &frame, 1, &out, &job, &length) < 0 ? 1 : 0;
    if (result == 0 && final == 1) {
        result = add_final_length(a, &job, total);
    } else {
        free(const_cast<uint8_t*>(job.input));
        *total += length;
    }
    *first = *total;
    for (int k = 1; k < count && result == 0 && pixels < most_pixels; ++k) {
        result = load_frame(a, k);
        if (result != 0) {
            break;
        }
        frame_candidate candidates[max_candidates];
        int n = frame_candidates(&state, a.frames, candidates);
        unload_frame(a);
        job = deflate_job{};
        int chosen = n < 0 ? -1 : choose_smallest(a, candidates, n, &out, &job, &length);
        if (chosen >= 0 && final == 1) {
            result = add_final_length(a, &job, total);
        } else if (chosen >= 0) {
            free(const_cast<uint8_t*>(job.input));
            *total += length;
        }
        if (chosen >= 0) {
            pixels += uint64_t(candidates[chosen].width) * uint64_t(candidates[chosen].height);
            *measured = k + 1;
            canvas_advance(&state, candidates[chosen]);
        }
        for (int i = 0; i < n; ++i) {
            candidate_free(&candidates[i]);
        }
        result = chosen < 0 ? 1 : result;
    }
    canvas_end(&state);
    return result;
}

// Below this many bytes of RGBA samples in all frames, the chunks a colour type needs (PLTE and
// tRNS, or RGB's colour key) can weigh as much as the image data, and each type the colours
// allow is tried whole: on a 2x2 animation the palette's 37 bytes of chunks save 2 bytes of data
// over RGBA.
static constexpr uint64_t weighed_samples = 256 * 1024;
// A larger palette file of fewer than 8 bits weighs its depth against 8 bits on its first frame
// and up to this many after it, each compared at the trial level, until those after it have
// written half the canvas: a sprite of 29x29 pixels compresses to 70 bytes as bytes and 80
// packed 4 to a byte, a whole frame of noise the other way round, and the trials of a frame
// that changes everywhere cost as much as its planning.
static constexpr int weighed_frames = 8;

struct colour_type {
    int palette;
    int keyed;
    int bit_depth;
};

static void take_colour_type(animation_record& a, const colour_type& type) {
    if (type.palette == 1) {
        plan_with_palette(&a.plan);
        a.plan.bit_depth = type.bit_depth;
    } else {
        plan_without_palette(&a.plan);
    }
    a.keyed = type.keyed;
}

// The bytes of the chunks that a colour type adds: PLTE and tRNS, or RGB's key.
static uint64_t colour_chunks(const animation_record& a) {
    if (a.plan.use_palette == 1) {
        return 12 + 3 * uint64_t(a.plan.entry_count) + (a.plan.transparent == 1 ? 13 : 0);
    }
    return a.keyed == 1 && a.plan.transparent == 1 ? 18 : 0;
}

// The colour type whose file comes out smallest, the planner's own on a tie: for a small
// animation every type its colours allow, whole; for a larger palette of fewer than 8 bits its
// depth and 8, on its first frames. 0, or 1 when memory ran out.
static int weigh_colour_types(animation_record& a) {
    uint64_t samples = uint64_t(a.plan.frame_count) * uint64_t(a.plan.canvas_width) *
                       uint64_t(a.plan.canvas_height) * 4;
    int small = samples <= weighed_samples ? 1 : 0;
    if (canvases_fit(a.plan) == 0 ||
        (small == 0 && (a.plan.use_palette == 0 || a.plan.bit_depth == 8))) {
        return 0;
    }
    const colour_type types[5] = {{a.plan.use_palette, a.keyed, a.plan.bit_depth},
                                  {1, 0, a.plan.palette_depth},
                                  {1, 0, 8},
                                  {0, 1, 8},
                                  {0, 0, 8}};
    int count = small == 1                                ? a.plan.frame_count
                : a.plan.frame_count < weighed_frames + 1 ? a.plan.frame_count
                                                          : weighed_frames + 1;
    int best = 0;
    uint64_t best_size = UINT64_MAX;
    for (int t = 0; t < 5; ++t) {
        const colour_type& type = types[t];
        if ((t > 0 && type.palette == types[0].palette && type.keyed == types[0].keyed &&
             type.bit_depth == types[0].bit_depth) ||
            (type.palette == 1 && a.plan.palette_fits == 0) ||
            (type.keyed == 1 && a.plan.key_found == 0) || (small == 0 && type.palette == 0)) {
            continue;
        }
        take_colour_type(a, type);
        uint64_t first = 0;
        uint64_t size = 0;
        uint64_t most_pixels =
            small == 1 ? UINT64_MAX
                       : uint64_t(a.plan.canvas_width) * uint64_t(a.plan.canvas_height) / 2;
        int measured = 0;
        int result = measure_frames(a, count, most_pixels, small, &first, &size, &measured);
        if (result == 1) {
            return 1;
        }
        if (result != 0) {
            // The planned frames meet the lost pixels again and fail as the output does.
            best = 0;
            break;
        }
        // Scaled from the frames measured to all of them; the types may measure different
        // counts, as their rectangles follow their own trials.
        if (measured > 1 && measured < a.plan.frame_count) {
            size =
                first + (size - first) * uint64_t(a.plan.frame_count - 1) / uint64_t(measured - 1);
        }
        size += colour_chunks(a);
        if (size < best_size) {
            best = t;
            best_size = size;
        }
    }
    take_colour_type(a, types[best]);
    return 0;
}

// Everything before libpng: the plan, the summary line held, and for frames as given their rows.
// 0, or 1 when memory ran out.
static int prepare_animation(animation_record& a, int image_count) {
    const index_set* shown =
        a.spool != nullptr && a.spool->count >= image_count ? a.spool->shown : nullptr;
    a.frames = static_cast<frame_record*>(
        context_alloc(*a.ctx, sizeof(frame_record) * size_t(image_count)));
    if (a.frames == nullptr ||
        plan_animation(*a.ctx, a.store->first, a.store->screen.width, a.store->screen.height,
                       image_count, shown, a.frames, &a.plan) != 0) {
        return 1;
    }
    // Frames as given keep the GIF's blend and dispose ops, which a key cannot serve everywhere.
    a.keyed = a.plan.use_palette == 0 && a.plan.key_found == 1 && canvases_fit(a.plan) == 1 ? 1 : 0;
    if (weigh_colour_types(a) != 0) {
        return 1;
    }
    hold_summary(a);
    a.written = static_cast<written_frame*>(
        context_alloc(*a.ctx, sizeof(written_frame) * size_t(image_count)));
    if (a.written == nullptr) {
        return 1;
    }
    memset(a.written, 0, sizeof(written_frame) * size_t(image_count));
    if (canvases_fit(a.plan) == 1) {
        return 0;
    }
    take_frames_as_given(a);
    return allocate_rows(a);
}

int write_animation(png_writer& writer, context_record& ctx, stream_store& store,
                    frame_spool* spool, FILE* output, int image_count) {
    writer.ctx = &ctx;
    writer.data.ctx = &ctx;
    auto* const record =
        static_cast<animation_record*>(context_alloc(ctx, sizeof(animation_record)));
    if (record == nullptr) {
        return 1;
    }
    memset(record, 0, sizeof *record);
    record->writer = &writer;
    record->ctx = &ctx;
    record->store = &store;
    record->spool = spool;
    record->output = output;
    record->loaded = -1;
    if (prepare_animation(*record, image_count) != 0) {
        writer.held_line[0] = '\0';
        free_buffers(*record);
        free(record);
        return 1;
    }
    png_infop info = nullptr;
    png_structp png = create_write_structs(writer, &info);
    if (png == nullptr) {
        writer.held_line[0] = '\0';
        free_buffers(*record);
        free(record);
        return 1;
    }
    if (setjmp(png_jmpbuf(png)) != 0) {
        ctx.relieve = record->own_relieve;
        ctx.relieve_user = record->own_relieve_user;
        report_write_failure(writer);
        writer.held_line[0] = '\0';
        free_chunk_buffer(writer);
        free_buffers(*record);
        free(record);
        png_destroy_write_struct(&png, &info);
        return 1;
    }
    png_set_write_fn(png, record, write_output, flush_output);
    record->own_relieve = ctx.relieve;
    record->own_relieve_user = ctx.relieve_user;
    ctx.relieve = relieve_frames;
    ctx.relieve_user = record;
    record->png = png;
    record->defer_write_failure = canvases_fit(record->plan);
    describe_animation(*record, png, info);
    png_write_info(png, info);
    write_header_chunks(*record, png);
    if (record->defer_write_failure == 1) {
        plan_and_write_frames(*record, png);
    } else {
        write_given_frames(*record, png);
    }
    print_held_line(writer);
    ctx.relieve = record->own_relieve;
    ctx.relieve_user = record->own_relieve_user;
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
    if (record->write_failed == 1) {
        errno = record->write_errno;
        png_error(png, "Write Error");
    }
    png_destroy_write_struct(&png, &info);
    free_buffers(*record);
    free(record);
    return 0;
}

} // namespace lumivert
