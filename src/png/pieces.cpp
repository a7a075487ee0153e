#include "png/pieces.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

#include "store/store.h"

namespace lumivert {

// zlib keeps a window of 32 KiB: a piece primed with the 32 KiB before it finds every match that
// one stream over the whole data would find, so the pieces cost little more than one stream.
static constexpr size_t window_size = 32768;
// Fixed by the size of the image data, never by the thread count, so that the bytes of a file
// do not depend on it. Small images are cut finely, so that an animation's frames still keep
// every core busy; large ones coarsely, where each cut costs a little compression.
static constexpr size_t fine_piece_size = 32 * 1024;
static constexpr size_t coarse_piece_size = 128 * 1024;
static constexpr uint64_t fine_up_to = 4 * 1024 * 1024;
// A worker builds a piece's dictionary again from the rows, so it is at most one piece long: the
// tiny pieces of tests and fuzzing would otherwise build 128 times their own data. Both real
// piece sizes are at least the window, which this leaves whole.
static constexpr uint64_t dictionary_pieces = 1;

// libdeflate primes nothing, so each cut of the smallest data costs what the window before it
// would have matched: a large image is cut into 16 pieces, enough for 16 cores, and a smaller one
// into as many pieces of at least 64 KiB as it holds, all of one size, so that the frames of an
// animation, two images in flight, still keep several cores busy. A fixed piece length would
// leave a short last piece that starts without a window: on frames of 75-96 KB, a piece of 64
// KiB and one of the rest made them 1.5-2.8% larger than one piece each. Fixed by the image
// alone. A piece is at most 4 MiB, so that the pieces in flight (two a thread, with their
// outputs) stay far below a huge image's own pixels.
static constexpr uint64_t smallest_pieces = 16;
static constexpr uint64_t smallest_least_piece = 64 * 1024;
static constexpr uint64_t smallest_most_piece = 4 * 1024 * 1024;
static constexpr int smallest_level = 12;

// The zlib header of libpng's defaults: deflate with a 32 KiB window, level 6, no dictionary;
// and that of the strongest level, which says only that a decoder need not care.
static constexpr uint8_t zlib_header[2] = {0x78, 0x9C};
static constexpr uint8_t smallest_zlib_header[2] = {0x78, 0xDA};

static size_t smallest_piece_size(uint64_t total) {
    uint64_t pieces = total / smallest_least_piece;
    pieces = pieces < 1 ? 1 : pieces > smallest_pieces ? smallest_pieces : pieces;
    uint64_t least_pieces = (total + smallest_most_piece - 1) / smallest_most_piece;
    pieces = pieces < least_pieces ? least_pieces : pieces;
    uint64_t share = (total + pieces - 1) / pieces;
    // An empty image is still one piece.
    return static_cast<size_t>(share > 0 ? share : 1);
}

void image_data_init(image_data_state& data, thread_pool* pool, pool_caller* caller) {
    data.pool = pool;
    data.caller = caller;
    data.ctx = nullptr;
    data.current = 0;
    data.next_announced = 0;
    // Nothing to hand out until an image begins.
    for (image_data_record& image : data.images) {
        image = image_data_record{};
        image.last_handed_out = 1;
    }
    for (piece_slot& slot : data.slots) {
        slot = piece_slot{};
    }
    data.ring_count = 1;
    data.ring_oldest = 0;
    data.ring_in_flight = 0;
    data.test_piece_size = 0;
    data.smallest = 0;
}

// Memory for pieces in flight only buys parallelism: without it the image goes on with fewer
// pieces, and in the end with one thread. Only when the single slot of a single thread cannot
// be had is it the fatal out-of-memory condition; plain realloc is deliberate here.
static int grow_buffer(uint8_t** buffer, size_t* capacity, size_t needed) {
    if (*capacity >= needed) {
        return 1;
    }
    auto* grown = static_cast<uint8_t*>(realloc(*buffer, needed));
    if (grown == nullptr) {
        return 0;
    }
    *buffer = grown;
    *capacity = needed;
    return 1;
}

static int fit_slot(piece_slot* slot, size_t input, size_t output, size_t scratch) {
    return grow_buffer(&slot->task.input, &slot->input_capacity, input) == 1 &&
                   grow_buffer(&slot->task.output, &slot->task.output_capacity, output) == 1 &&
                   grow_buffer(&slot->task.scratch, &slot->scratch_capacity, scratch) == 1
               ? 1
               : 0;
}

static void free_slot(piece_slot* slot) {
    free(slot->task.input);
    free(slot->task.output);
    free(slot->task.scratch);
    *slot = piece_slot{};
}

// Nothing is in flight and the first slot cannot grow: the other slots' buffers go, then the
// pool's workers (their streams and stacks; the conversions that share the pool go on with their
// own threads), and the image goes on with one piece at a time. 0 when even that slot cannot be
// had.
static int fit_single_slot(image_data_state& data, size_t input, size_t output, size_t scratch) {
    data.ring_count = 1;
    data.ring_oldest = 0;
    for (int k = 1; k < most_slots; ++k) {
        free_slot(&data.slots[k]);
    }
    if (fit_slot(&data.slots[0], input, output, scratch) == 1) {
        return 1;
    }
    if (pool_threads(data.pool) > 1) {
        pool_retire(data.pool);
        return fit_slot(&data.slots[0], input, output, scratch);
    }
    return 0;
}

static void free_held(image_data_record* image) {
    for (int k = image->held_written; k < image->held_count; ++k) {
        free(image->held[k].output);
    }
    free(image->held);
    image->held = nullptr;
    image->held_count = 0;
    image->held_capacity = 0;
    image->held_written = 0;
}

void image_data_end(image_data_state& data) {
    image_data_cancel(data);
    for (piece_slot& slot : data.slots) {
        free_slot(&slot);
    }
}

static void start_image(const image_data_state& data, image_data_record* image,
                        const row_source* source) {
    free_held(image);
    image->early = 0;
    image->source = *source;
    image->total = image_data_length(*source);
    image->smallest = data.smallest;
    image->piece_size = data.test_piece_size != 0    ? data.test_piece_size
                        : data.smallest == 1         ? smallest_piece_size(image->total)
                        : image->total <= fine_up_to ? fine_piece_size
                                                     : coarse_piece_size;
    image->handed_out = 0;
    image->strategy = source->filters == PNG_FILTER_NONE ? Z_DEFAULT_STRATEGY : Z_FILTERED;
    image->last_handed_out = 0;
    image->header_written = 0;
    image->sequence = nullptr;
    image->adler = 1;
}

static int same_geometry(const row_source& a, const row_source& b) {
    return a.pixels == b.pixels && a.stride == b.stride && a.width == b.width &&
                   a.height == b.height && a.interlaced_storage == b.interlaced_storage &&
                   a.bit_depth == b.bit_depth && a.pixel_bytes == b.pixel_bytes &&
                   a.passes == b.passes && a.filters == b.filters
               ? 1
               : 0;
}

static int same_source(const row_source& a, const row_source& b) {
    return same_geometry(a, b) == 1 && a.levels == b.levels ? 1 : 0;
}

static void reset_ring(image_data_state& data) {
    int threads = pool_threads(data.pool);
    data.ring_count = pieces_per_thread * (threads < most_threads ? threads : most_threads);
    data.ring_oldest = 0;
    data.ring_in_flight = 0;
}

void image_data_begin(image_data_state& data, const row_source* source, uint32_t* sequence) {
    image_data_record* early = &data.images[data.current ^ 1];
    if (data.next_announced == 1 && early->early == 1) {
        if (same_geometry(early->source, *source) == 0) {
            image_data_drop_early(data);
        } else {
            // The pieces handed out so far read early_source; the rest read the final one.
            early->source = *source;
            early->early = 0;
            early->available = early->total;
        }
    }
    if (data.next_announced == 1 &&
        same_source(data.images[data.current ^ 1].source, *source) == 0) {
        image_data_cancel(data);
    }
    if (data.next_announced == 1) {
        data.current ^= 1;
        data.next_announced = 0;
    } else {
        start_image(data, &data.images[data.current], source);
        reset_ring(data);
    }
    data.images[data.current].sequence = sequence;
}

void image_data_announce_next(image_data_state& data, const row_source* next) {
    start_image(data, &data.images[data.current ^ 1], next);
    data.next_announced = 1;
}

// Takes the next slot of the ring for the next piece; 0 when the slots are all in flight, or the
// data of both images all handed out.
static int hand_out_piece(image_data_state& data, png_structp png) {
    int which = data.current;
    if (data.images[which].last_handed_out == 1) {
        which ^= 1;
        if (data.next_announced == 0 || data.images[which].last_handed_out == 1) {
            return 0;
        }
    }
    if (data.ring_in_flight == data.ring_count) {
        return 0;
    }
    image_data_record* image = &data.images[which];
    int index = (data.ring_oldest + data.ring_in_flight) % data.ring_count;
    piece_slot* slot = &data.slots[index];
    uint64_t from = image->handed_out;
    uint64_t left = image->total - from;
    uint64_t to = left <= image->piece_size ? image->total : from + image->piece_size;
    if (image->early == 1 && (to == image->total || to > image->available)) {
        return 0;
    }
    uint64_t dictionary = image->smallest == 1 ? 0
                          : window_size < dictionary_pieces * image->piece_size
                              ? window_size
                              : dictionary_pieces * image->piece_size;
    uint64_t dictionary_from = from > dictionary ? from - dictionary : 0;
    auto data_length = static_cast<size_t>(to - from);
    auto input = static_cast<size_t>(to - dictionary_from);
    size_t output =
        image->smallest == 1 ? pool_libdeflate_bound(data_length) : pool_output_bound(data_length);
    size_t scratch = build_scratch_length(image->source);
    if (fit_slot(slot, input, output, scratch) == 0) {
        // No memory for another piece in flight: the ones in flight are written first. An early
        // piece is never worth running out of memory for: it can be made at the image's end.
        if (data.ring_in_flight > 0 || image->early == 1) {
            return 0;
        }
        if (fit_single_slot(data, input, output, scratch) == 0) {
            context_out_of_memory(*data.ctx);
            png_longjmp(png, 1);
        }
        slot = &data.slots[0];
    }
    pool_task& task = slot->task;
    task.kind = image->smallest == 1 ? task_libdeflate : task_piece;
    task.level = smallest_level;
    task.strategy = image->strategy;
    task.source = image->early == 1 ? &image->early_source : &image->source;
    task.dictionary_from = dictionary_from;
    task.data_from = from;
    task.data_to = to;
    task.last = to == image->total ? 1 : 0;
    slot->image = which;
    image->handed_out = to;
    image->last_handed_out = task.last;
    // A piece that is all the work there is (a small image alone) runs here: handing it to a
    // worker would only add a wake-up and a wait. The workers start with the second piece in
    // flight, the first image that has work for them.
    if (data.ring_in_flight == 0 && task.last == 1 && which == data.current &&
        data.next_announced == 0) {
        ++data.ring_in_flight;
        pool_run_here(&task, *data.caller);
        return 1;
    }
    if (data.ring_in_flight > 0 || image->early == 1) {
        pool_start(data.pool);
    }
    ++data.ring_in_flight;
    pool_submit(data.pool, &task, *data.caller);
    return 1;
}

// One chunk per piece; the first carries the zlib header, the last the Adler-32 of the whole
// data, combined from the pieces'.
static void write_piece(png_structp png, image_data_record* image, const uint8_t* output,
                        size_t output_length, uint32_t piece_adler, uint64_t data_length,
                        int last) {
    static constexpr png_byte idat[5] = "IDAT";
    static constexpr png_byte fdat[5] = "fdAT";
    size_t number = image->sequence == nullptr ? 0 : 4;
    size_t header = image->header_written == 1 ? 0 : sizeof zlib_header;
    size_t trailer = last == 1 ? 4 : 0;
    png_write_chunk_start(png, number > 0 ? fdat : idat, number + header + output_length + trailer);
    if (number > 0) {
        uint8_t sequence[4];
        png_save_uint_32(sequence, (*image->sequence)++);
        png_write_chunk_data(png, sequence, sizeof sequence);
    }
    if (header > 0) {
        png_write_chunk_data(png, image->smallest == 1 ? smallest_zlib_header : zlib_header,
                             header);
        image->header_written = 1;
    }
    png_write_chunk_data(png, output, output_length);
    image->adler = static_cast<uint32_t>(
        adler32_combine(image->adler, piece_adler, static_cast<z_off_t>(data_length)));
    if (trailer > 0) {
        uint8_t adler[4];
        png_save_uint_32(adler, image->adler);
        png_write_chunk_data(png, adler, sizeof adler);
    }
    png_write_chunk_end(png);
}

void image_data_hand_out(image_data_state& data, png_structp png) {
    while (hand_out_piece(data, png) == 1) {
    }
}

int image_data_trim(image_data_state& data) {
    if (data.ring_in_flight > 0) {
        return 0;
    }
    int freed = 0;
    for (piece_slot& slot : data.slots) {
        if (slot.input_capacity + slot.task.output_capacity + slot.scratch_capacity > 0) {
            freed = 1;
        }
        free_slot(&slot);
    }
    return freed;
}

int image_data_write_next(image_data_state& data, png_structp png, uint64_t* written) {
    image_data_hand_out(data, png);
    image_data_record* image = &data.images[data.current];
    if (image->held_written < image->held_count) {
        held_piece* piece = &image->held[image->held_written];
        write_piece(png, image, piece->output, piece->length, piece->adler,
                    piece->data_to - piece->data_from, 0);
        *written = piece->data_to;
        free(piece->output);
        ++image->held_written;
        if (image->held_written == image->held_count) {
            free_held(image);
        }
        return 1;
    }
    piece_slot* slot = &data.slots[data.ring_oldest];
    pool_wait(data.pool, &slot->task, *data.caller);
    data.ring_oldest = (data.ring_oldest + 1) % data.ring_count;
    --data.ring_in_flight;
    slot->task.state = task_free;
    if (slot->task.failed == 1) {
        png_error(png, "image data compression failed");
    }
    write_piece(png, image, slot->task.output, slot->task.output_length, slot->task.adler,
                slot->task.data_to - slot->task.data_from, slot->task.last);
    *written = slot->task.data_to;
    return slot->task.last == 1 ? 0 : 1;
}

void image_data_settle(image_data_state& data) {
    // An early image's pieces read only its own pixels, which stay until it is written.
    if (image_data_has_early(data) == 1) {
        return;
    }
    for (int k = 0; k < data.ring_in_flight; ++k) {
        pool_wait(data.pool, &data.slots[(data.ring_oldest + k) % data.ring_count].task,
                  *data.caller);
    }
}

void image_data_cancel(image_data_state& data) {
    for (int k = 0; k < data.ring_in_flight; ++k) {
        pool_task* task = &data.slots[(data.ring_oldest + k) % data.ring_count].task;
        pool_withdraw(data.pool, task);
        task->state = task_free;
    }
    data.ring_in_flight = 0;
    data.next_announced = 0;
    for (image_data_record& image : data.images) {
        free_held(&image);
        image.early = 0;
        image.last_handed_out = 1;
    }
}

int image_data_announce_early(image_data_state& data, const row_source* source) {
    image_data_record* image = &data.images[data.current ^ 1];
    start_image(data, image, source);
    if (image->total <= image->piece_size) {
        return 0;
    }
    if (source->levels != nullptr) {
        memcpy(image->early_levels, source->levels, sizeof image->early_levels);
        image->source.levels = image->early_levels;
    }
    image->early_source = image->source;
    image->early = 1;
    image->available = 0;
    data.next_announced = 1;
    if (data.ring_in_flight == 0 && data.images[data.current].last_handed_out == 1) {
        reset_ring(data);
    }
    return 1;
}

int image_data_has_early(const image_data_state& data) {
    return data.next_announced == 1 && data.images[data.current ^ 1].early == 1 ? 1 : 0;
}

// The early image's pieces at the head of the ring that are done go to its held list, so that
// the ring goes on turning while the image is still decoded. A failed piece stays, for
// image_data_write_next to report in its turn.
static void keep_done_pieces(image_data_state& data) {
    int which = data.current ^ 1;
    image_data_record* image = &data.images[which];
    while (data.ring_in_flight > 0) {
        piece_slot* slot = &data.slots[data.ring_oldest];
        if (slot->image != which || pool_done(data.pool, &slot->task) == 0 ||
            slot->task.failed == 1) {
            return;
        }
        if (image->held_count == image->held_capacity) {
            int capacity = image->held_capacity < 16 ? 16 : 2 * image->held_capacity;
            auto* grown = static_cast<held_piece*>(
                realloc(image->held, static_cast<size_t>(capacity) * sizeof(held_piece)));
            if (grown == nullptr) {
                return;
            }
            image->held = grown;
            image->held_capacity = capacity;
        }
        pool_task& task = slot->task;
        // The slot gives its output buffer away, cut to what it holds, and grows a new one.
        auto* output = static_cast<uint8_t*>(realloc(task.output, task.output_length + 1));
        image->held[image->held_count++] =
            held_piece{output != nullptr ? output : task.output, task.output_length, task.adler,
                       task.data_from, task.data_to};
        task.output = nullptr;
        task.output_capacity = 0;
        task.state = task_free;
        data.ring_oldest = (data.ring_oldest + 1) % data.ring_count;
        --data.ring_in_flight;
    }
}

void image_data_rows_ready(image_data_state& data, int32_t rows) {
    if (image_data_has_early(data) == 0) {
        return;
    }
    image_data_record* image = &data.images[data.current ^ 1];
    const row_source& source = image->early_source;
    image->available =
        static_cast<uint64_t>(rows) * (1 + packed_row_length(source.width, source.bit_depth));
    keep_done_pieces(data);
    // The current image's pieces come first, and handing them out may fail in ways that only its
    // writing can report.
    if (data.images[data.current].last_handed_out == 0) {
        return;
    }
    while (hand_out_piece(data, nullptr) == 1) {
    }
}

int image_data_drop_early(image_data_state& data) {
    if (image_data_has_early(data) == 0) {
        return 0;
    }
    int which = data.current ^ 1;
    int kept = 0;
    for (int k = 0; k < data.ring_in_flight; ++k) {
        piece_slot* slot = &data.slots[(data.ring_oldest + k) % data.ring_count];
        if (slot->image == which) {
            pool_withdraw(data.pool, &slot->task);
            slot->task.state = task_free;
        } else {
            ++kept;
        }
    }
    data.ring_in_flight = kept;
    free_held(&data.images[which]);
    data.images[which].early = 0;
    data.next_announced = 0;
    return 1;
}

// The filter search compresses at most this much of an image per choice: bands spread over the
// image, so that a picture whose top is sky and bottom is text is judged by both.
static constexpr uint64_t sample_bytes = 256 * 1024;
// The trials of a small image (a frame of an animation) would cost more than its compression:
// they take a sixteenth of it, but no less than this. Smaller samples mislead: at 8 KiB the
// choices made bench's animations larger than no search at all.
static constexpr uint64_t least_sample_bytes = 32 * 1024;
static constexpr uint64_t sample_share = 16;
static constexpr uint64_t sample_bands = 8;
// Every choice is tried at a fast level, and the image's own filters and those within a
// twentieth of the smallest there are tried again at libdeflate's first near-optimal level, where
// sizes rank as they do at the strongest. The fast level ranks close choices wrongly, and it
// undervalues the unfiltered indices of a dithered picture most: those of the corpus's
// photograph are 2.6% larger than with Sub there and 6% smaller at level 12, and drawn at
// 2000x1500 with a table of the colours it uses, 7% larger and 2.2% smaller. On the corpus and
// bench's animations the two rounds chose as trials at the near-optimal level alone, trying 30% of
// the samples again, at 0.4x their CPU.
static constexpr int quick_trial_level = 6;
static constexpr int trial_level = 10;
static constexpr uint64_t close_share = 20;
// The image's own filters, the five single ones and the adaptive choice.
static constexpr int most_choices = 7;
// A sample that compresses more than 32 to 1 is judged by the starts of its bands, where the
// matches begin anew, more than by its filters: on the frames of bench's counter animation Up
// made the bands smallest and the whole frame 15% larger than None. Such an image, when small,
// is tried whole at the fast level, which ranks its choices as the strongest does; being flat,
// it compresses fast.
static constexpr uint64_t flat_ratio = 32;
static constexpr uint64_t flat_whole_most = 256 * 1024;
static constexpr size_t trials_here_up_to = 8 * 1024;

// Bytes [from, to) of the image data of each band of the sample, `length` in all.
static void build_sample(const row_source& source, uint64_t total, uint64_t length, uint8_t* out,
                         uint8_t* scratch) {
    if (length == total) {
        build_image_data(source, 0, total, out, scratch);
        return;
    }
    uint64_t band = length / sample_bands;
    for (uint64_t k = 0; k < sample_bands; ++k) {
        uint64_t from = (total - band) * k / (sample_bands - 1);
        build_image_data(source, from, from + band, out + k * band, scratch);
    }
}

// A trial of the choice whose sample is at `input`, compressed behind it.
static pool_task trial_task(uint8_t* input, size_t length, size_t bound, int level) {
    pool_task task{};
    task.kind = task_libdeflate;
    task.level = level;
    task.input = input;
    task.input_length = length;
    task.output = input + length;
    task.output_capacity = bound;
    return task;
}

// The trials, run and waited for: those of a tiny sample on the calling thread, where waking a
// worker costs more than the trial (the corpus's 500 icons took 0.33 s of CPU instead of 0.4 s).
// The index of the smallest result (the earlier on a tie), -1 when every one failed.
static int run_trials(image_data_state& data, pool_task* tasks, int count) {
    if (tasks[0].input_length <= trials_here_up_to) {
        for (int k = 0; k < count; ++k) {
            pool_run_here(&tasks[k], *data.caller);
        }
    } else {
        pool_submit_batch(data.pool, tasks, count, *data.caller);
    }
    int best = -1;
    for (int k = 0; k < count; ++k) {
        pool_wait(data.pool, &tasks[k], *data.caller);
        if (tasks[k].failed == 0 &&
            (best < 0 || tasks[k].output_length < tasks[best].output_length)) {
            best = k;
        }
    }
    return best;
}

// The choices' data, `length` bytes of each (a sample, or the whole image), built into buffers
// of their own and compressed at the fast level; *best is the index of the smallest. The
// buffers, for the caller to free; null when memory is short.
static uint8_t* quick_round(image_data_state& data, const row_source& source, const int* choices,
                            int n, uint64_t length, pool_task* tasks, int* best) {
    uint64_t total = image_data_length(source);
    // Memory for the search only buys a smaller file: without it the image keeps its filters, so
    // plain malloc is deliberate here.
    size_t bound = pool_libdeflate_bound(static_cast<size_t>(length));
    size_t each = static_cast<size_t>(length) + bound;
    auto* buffers = static_cast<uint8_t*>(malloc(each * size_t(n) + build_scratch_length(source)));
    if (buffers == nullptr) {
        return nullptr;
    }
    uint8_t* scratch = buffers + each * size_t(n);
    for (int k = 0; k < n; ++k) {
        row_source trial = source;
        trial.filters = choices[k];
        uint8_t* input = buffers + each * size_t(k);
        build_sample(trial, total, length, input, scratch);
        tasks[k] = trial_task(input, static_cast<size_t>(length), bound, quick_trial_level);
    }
    *best = run_trials(data, tasks, n);
    return buffers;
}

int image_data_search_filters(image_data_state& data, const row_source& source) {
    int choices[most_choices];
    int n = 0;
    int adaptive = adaptive_filters(source.width, source.height);
    int candidates[most_choices] = {source.filters, PNG_FILTER_NONE,  PNG_FILTER_SUB, PNG_FILTER_UP,
                                    PNG_FILTER_AVG, PNG_FILTER_PAETH, adaptive};
    for (int candidate : candidates) {
        int single = candidate == (candidate & -candidate) ? 1 : 0;
        int seen = 0;
        for (int k = 0; k < n; ++k) {
            seen |= choices[k] == candidate ? 1 : 0;
        }
        // A single filter that the image's shape rules out (Up on a single row) is None or Sub.
        if (seen == 0 &&
            (single == 0 || candidate == PNG_FILTER_NONE || (adaptive & candidate) != 0)) {
            choices[n++] = candidate;
        }
    }
    uint64_t total = image_data_length(source);
    uint64_t share = total / sample_share;
    uint64_t budget = share < least_sample_bytes ? least_sample_bytes
                      : share > sample_bytes     ? sample_bytes
                                                 : share;
    uint64_t length = total <= budget ? total : budget / sample_bands * sample_bands;
    if (n < 2 || total == 0) {
        return source.filters;
    }
    pool_task tasks[most_choices];
    int best = -1;
    uint8_t* buffers = quick_round(data, source, choices, n, length, tasks, &best);
    if (buffers != nullptr && best >= 0 && length < total && total <= flat_whole_most &&
        tasks[best].output_length * flat_ratio < length) {
        free(buffers);
        length = total;
        buffers = quick_round(data, source, choices, n, length, tasks, &best);
    }
    if (buffers == nullptr) {
        return source.filters;
    }
    int chosen = best < 0 ? source.filters : choices[best];
    // An image tried whole (a few kilobytes) is judged at the fast level alone: the near-optimal
    // levels' setup is most of their time there, and on the corpus's 500 icons the fast level
    // chose filters that made the same bytes, at 0.4x the CPU.
    if (best >= 0 && length < total) {
        int close[most_choices];
        pool_task again[most_choices];
        int m = 0;
        uint64_t least = tasks[best].output_length;
        for (int k = 0; k < n; ++k) {
            if (tasks[k].failed == 0 &&
                (k == 0 || tasks[k].output_length * close_share <= least * (close_share + 1))) {
                close[m] = k;
                again[m++] = trial_task(tasks[k].input, static_cast<size_t>(length),
                                        tasks[k].output_capacity, trial_level);
            }
        }
        int second = m > 1 ? run_trials(data, again, m) : 0;
        chosen = second < 0 ? chosen : choices[close[second]];
    }
    free(buffers);
    return chosen;
}

} // namespace lumivert
