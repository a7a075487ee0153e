#include "apng/apng.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <png.h>
#include <zlib.h>

#include "apng/deflate_jobs.h"
#include "apng/planner.h"
#include "png/pieces.h"
#include "png/scanline.h"
#include "png/writer.h"
#include "settings/settings.h"
#include "store/store.h"

static constexpr int delay_denominator = 100; // GIF delays are in hundredths of a second
static constexpr int32_t rgba_bits = 32;
// Candidates and filters are compared at a fast level, where sizes rank as they do at the
// strongest; only the one kept is compressed at the strongest.
static constexpr int trial_level = 6;
static constexpr int final_level = 12;
// PNG allows chunks of 2^31 - 1 bytes; a smaller bound keeps libpng's buffers small.
static constexpr size_t most_chunk_data = size_t{1} << 30;

// A frame as it goes into the file. `data` holds its compressed image data when the planner
// chose it; null when it is written as the GIF gives it, streamed row by row.
struct written_frame {
    int32_t x, y, width, height;
    uint8_t dispose_op;
    uint8_t blend_op;
    uint8_t* data;
    size_t length;
};

// Everything the writer allocates lives here, where libpng's error return can free it.
static frame_record* frames;
static written_frame* written;
static uint8_t* samples;
static uint8_t* packed;
static uint8_t* previous;
static uint8_t* filtered;
static animation_plan plan;

static void free_buffers() {
    for (int k = 0; written != nullptr && k < plan.frame_count; ++k) {
        free(written[k].data);
    }
    free(frames);
    free(written);
    free(samples);
    free(packed);
    free(previous);
    free(filtered);
    frames = nullptr;
    written = nullptr;
    samples = packed = previous = filtered = nullptr;
}

// One display for the whole animation, by frames: printed when the percentage changes, so that
// an animation of many thousand frames prints a hundred of them; 100 after the last frame.
static void show_frame_progress(int done, int* shown_percent) {
    if (options.show_progress == 0) {
        return;
    }
    int percent = static_cast<int>(int64_t{done} * 100 / plan.frame_count);
    if (percent != *shown_percent) {
        show_progress(0, 1, done, plan.frame_count);
        *shown_percent = percent;
    }
    if (done == plan.frame_count) {
        flush_progress();
    }
}

static void print_summary() {
    fprintf(stderr, "%d frame%s, %dx%d, %d colors, %s, bitdepth %d", plan.frame_count,
            plan.frame_count == 1 ? "" : "s", plan.canvas_width, plan.canvas_height,
            plan.colour_count, plan.use_palette == 1 ? "palette" : "RGBA", plan.bit_depth);
    if (plan.frame_count > 1) {
        if (plan.num_plays == 0) {
            fprintf(stderr, ", loops forever");
        } else if (plan.num_plays == 1) {
            fprintf(stderr, ", plays once");
        } else {
            fprintf(stderr, ", plays %d times", plan.num_plays);
        }
    }
    fprintf(stderr, "\n");
}

// The filters tried on a frame: for palette images none and libpng's adaptive choice; for RGBA
// also each filter alone (with none where none sums lower on a row).
static int filter_choices(int32_t width, int32_t height, int* choices) {
    int n = 0;
    choices[n++] = plan.use_palette == 1 ? PNG_FILTER_NONE : adaptive_filters(width, height);
    choices[n++] = plan.use_palette == 1 ? adaptive_filters(width, height) : PNG_FILTER_NONE;
    if (plan.use_palette == 0) {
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

// A candidate's image data before compression: a filter type byte and the packed row, per row.
static uint8_t* filter_samples(const frame_candidate& c, int filters, size_t* length) {
    int bits = plan.use_palette == 1 ? plan.bit_depth : rgba_bits;
    int pixel_bytes = plan.use_palette == 1 ? 1 : 4;
    size_t row_length = packed_row_length(c.width, bits);
    *length = size_t(c.height) * (row_length + 1);
    auto* out = static_cast<uint8_t*>(must_alloc(*length));
    auto* row_packed = static_cast<uint8_t*>(must_alloc(row_length));
    auto* above = static_cast<uint8_t*>(must_alloc(row_length));
    memset(above, 0, row_length);
    pass_geometry whole = pass_of(1, 0, c.width, c.height);
    size_t sample_row = size_t(c.width) * size_t(pixel_bytes);
    for (int32_t y = 0; y < c.height; ++y) {
        const uint8_t* row = c.samples + size_t(y) * sample_row;
        if (plan.use_palette == 1) {
            pack_row(row, whole, plan.bit_depth, row_packed);
        } else {
            memcpy(row_packed, row, row_length);
        }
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

// Compresses each (candidate, filters) pair at `level`; the index of the smallest result, the
// earlier on a tie. The smallest's stream is left in jobs[best].output, every other is freed.
static int smallest_of(const frame_candidate* candidates, const int* which, const int* filters,
                       int n, int level, deflate_job* jobs) {
    for (int i = 0; i < n; ++i) {
        jobs[i] = deflate_job{};
        jobs[i].input = filter_samples(candidates[which[i]], filters[i], &jobs[i].input_length);
        jobs[i].level = level;
    }
    run_deflate_jobs(jobs, n);
    int best = 0;
    for (int i = 0; i < n; ++i) {
        free(const_cast<uint8_t*>(jobs[i].input));
        if (jobs[i].output_length < jobs[best].output_length) {
            best = i;
        }
    }
    for (int i = 0; i < n; ++i) {
        if (i != best) {
            free(jobs[i].output);
        }
    }
    return best;
}

static constexpr int most_filters = 6;

// The candidate that compresses smallest, with its best filters, compressed at the strongest
// level into `out`; the index of that candidate.
static int encode_smallest(const frame_candidate* candidates, int n, written_frame* out) {
    deflate_job jobs[max_candidates > most_filters ? max_candidates : most_filters];
    int which[max_candidates > most_filters ? max_candidates : most_filters];
    int filters[max_candidates > most_filters ? max_candidates : most_filters];
    int chosen = 0;
    if (n > 1) {
        int first_filters[most_filters];
        for (int i = 0; i < n; ++i) {
            which[i] = i;
            filter_choices(candidates[i].width, candidates[i].height, first_filters);
            filters[i] = first_filters[0];
        }
        chosen = smallest_of(candidates, which, filters, n, trial_level, jobs);
        free(jobs[chosen].output);
    }
    const frame_candidate& c = candidates[chosen];
    int m = filter_choices(c.width, c.height, filters);
    for (int i = 0; i < m; ++i) {
        which[i] = chosen;
    }
    int best_filter = m > 1 ? smallest_of(candidates, which, filters, m, trial_level, jobs) : 0;
    if (m > 1) {
        free(jobs[best_filter].output);
    }
    which[0] = chosen;
    filters[0] = filters[best_filter];
    smallest_of(candidates, which, filters, 1, final_level, jobs);
    out->x = c.x;
    out->y = c.y;
    out->width = c.width;
    out->height = c.height;
    out->blend_op = c.blend_op;
    out->data = jobs[0].output;
    out->length = jobs[0].output_length;
    return chosen;
}

// Every frame planned and compressed before anything is written: a frame's dispose op is
// chosen with the frame after it.
static void plan_frames() {
    canvas_state state;
    canvas_begin(&state, plan, frames);
    int shown_percent = -1;
    show_frame_progress(0, &shown_percent);
    frame_candidate first{};
    first.width = plan.canvas_width;
    first.height = plan.canvas_height;
    first.blend_op = blend_source;
    first.samples = state.shown;
    encode_smallest(&first, 1, &written[0]);
    show_frame_progress(1, &shown_percent);
    for (int k = 1; k < plan.frame_count; ++k) {
        frame_candidate candidates[max_candidates];
        int n = frame_candidates(&state, frames, candidates);
        int chosen = encode_smallest(candidates, n, &written[k]);
        written[k - 1].dispose_op = candidates[chosen].dispose_before;
        canvas_advance(&state, candidates[chosen]);
        for (int i = 0; i < n; ++i) {
            candidate_free(&candidates[i]);
        }
        show_frame_progress(k + 1, &shown_percent);
    }
    written[plan.frame_count - 1].dispose_op = dispose_none;
    canvas_end(&state);
}

// Frames as the GIF gives them, for a canvas beyond the planner's budget.
static void take_frames_as_given() {
    for (int k = 0; k < plan.frame_count; ++k) {
        const frame_record& f = frames[k];
        written[k] =
            written_frame{f.x, f.y, f.width, f.height, f.dispose_op, f.blend_op, nullptr, 0};
    }
}

static void write_animation_control(png_structp png) {
    uint8_t data[8];
    png_save_uint_32(data, static_cast<uint32_t>(plan.frame_count));
    png_save_uint_32(data + 4, static_cast<uint32_t>(plan.num_plays));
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

// The compressed image data in IDAT chunks (sequence null) or fdAT chunks.
static void write_compressed(png_structp png, const written_frame* f, uint32_t* sequence) {
    static constexpr png_byte idat[5] = "IDAT";
    static constexpr png_byte fdat[5] = "fdAT";
    size_t at = 0;
    do {
        size_t n = f->length - at < most_chunk_data ? f->length - at : most_chunk_data;
        uint8_t number[4];
        if (sequence != nullptr) {
            png_save_uint_32(number, (*sequence)++);
        }
        png_write_chunk_start(png, sequence != nullptr ? fdat : idat,
                              static_cast<png_uint_32>(n + (sequence != nullptr ? 4 : 0)));
        if (sequence != nullptr) {
            png_write_chunk_data(png, number, sizeof number);
        }
        png_write_chunk_data(png, f->data + at, n);
        png_write_chunk_end(png);
        at += n;
    } while (at < f->length);
}

static void put_sample(uint8_t* out, const frame_record* f, int index) {
    const image_record* r = f->element->image;
    int shown = index >= 0 && index != r->transparent;
    if (plan.use_palette == 1) {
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
static void build_row(const frame_record* f, int32_t y, uint8_t* out) {
    int bytes_per_pixel = plan.use_palette == 1 ? 1 : 4;
    const image_record* r = f->element->image;
    for (int32_t x = 0; x < f->width; ++x) {
        int index = -1;
        if (f->outside == 0 && f != &frames[0]) {
            index = image_row(f, y)[x];
        } else if (f->outside == 0 && x >= r->left && x - r->left < r->width && y >= r->top &&
                   y - r->top < r->height) {
            index = image_row(f, y - r->top)[x - r->left];
        }
        put_sample(out + int64_t{x} * bytes_per_pixel, f, index);
    }
}

// A frame as given, row by row through the piece compressor: its rows are never held whole.
static void write_frame_data(png_structp png, const frame_record* f, uint32_t* sequence) {
    int bits = plan.use_palette == 1 ? plan.bit_depth : rgba_bits;
    size_t length = packed_row_length(f->width, bits);
    int filters = plan.use_palette == 1 ? PNG_FILTER_NONE : adaptive_filters(f->width, f->height);
    image_data_begin(filters == PNG_FILTER_NONE ? Z_DEFAULT_STRATEGY : Z_FILTERED,
                     uint64_t(f->height) * (1 + length), sequence);
    memset(previous, 0, length);
    pass_geometry whole = pass_of(1, 0, f->width, f->height);
    for (int32_t y = 0; y < f->height; ++y) {
        // RGBA samples are the row's bytes already; palette entries are packed first.
        if (plan.use_palette == 1) {
            build_row(f, y, samples);
            pack_row(samples, whole, plan.bit_depth, packed);
        } else {
            build_row(f, y, packed);
        }
        filter_row(packed, previous, length, plan.use_palette == 1 ? 1 : 4, filters, filtered);
        image_data_append(png, filtered, length + 1);
        uint8_t* swap = previous;
        previous = packed;
        packed = swap;
    }
    image_data_end(png);
}

static void describe_animation(png_structp png, png_infop info) {
    png_set_IHDR(png, info, static_cast<png_uint_32>(plan.canvas_width),
                 static_cast<png_uint_32>(plan.canvas_height), plan.bit_depth,
                 plan.use_palette == 1 ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (plan.use_palette == 1) {
        png_color palette[256];
        for (int i = 0; i < plan.entry_count; ++i) {
            palette[i] =
                png_color{plan.palette[i].red, plan.palette[i].green, plan.palette[i].blue};
        }
        png_set_PLTE(png, info, palette, plan.entry_count);
        if (plan.transparent == 1) {
            png_byte alpha[1] = {0};
            png_set_tRNS(png, info, alpha, 1, nullptr);
        }
    }
    if (options.write_software == 1) {
        set_software(png, info);
    }
}

static void allocate_rows() {
    size_t row = size_t(plan.canvas_width) * 4;
    samples = static_cast<uint8_t*>(must_alloc(row));
    packed = static_cast<uint8_t*>(must_alloc(row));
    previous = static_cast<uint8_t*>(must_alloc(row));
    filtered = static_cast<uint8_t*>(must_alloc(row + 1));
}

static void write_frames(png_structp png, int planned) {
    uint32_t sequence = 0;
    int animated = plan.frame_count > 1 ? 1 : 0;
    if (animated == 1) {
        write_animation_control(png);
    }
    for (const stream_element* e = element_list.head.next; e != nullptr; e = e->next) {
        if (e->kind == kind_comment) {
            write_comment(png, e);
        }
    }
    int shown_percent = -1;
    for (int k = 0; k < plan.frame_count; ++k) {
        if (planned == 0) {
            show_frame_progress(k, &shown_percent);
        }
        if (animated == 1) {
            write_frame_control(png, &written[k], frames[k].delay, &sequence);
        }
        uint32_t* data_sequence = k == 0 ? nullptr : &sequence;
        if (written[k].data != nullptr) {
            write_compressed(png, &written[k], data_sequence);
        } else {
            write_frame_data(png, &frames[k], data_sequence);
        }
    }
    if (planned == 0) {
        show_frame_progress(plan.frame_count, &shown_percent);
    }
}

int write_animation(FILE* output, int image_count) {
    frames = static_cast<frame_record*>(must_alloc(sizeof(frame_record) * size_t(image_count)));
    plan_animation(element_list.head.next, screen_state.width, screen_state.height, image_count,
                   frames, &plan);
    print_summary();
    written = static_cast<written_frame*>(must_alloc(sizeof(written_frame) * size_t(image_count)));
    memset(written, 0, sizeof(written_frame) * size_t(image_count));
    int planned = canvases_fit(plan);
    if (planned == 1) {
        plan_frames();
    } else {
        take_frames_as_given();
        allocate_rows();
    }
    png_infop info = nullptr;
    png_structp png = create_write_structs(&info);
    if (setjmp(png_jmpbuf(png)) != 0) {
        fprintf(stderr, "setjmp returns error condition\n");
        image_data_cancel();
        free_chunk_buffer();
        free_buffers();
        png_destroy_write_struct(&png, &info);
        return 1;
    }
    png_init_io(png, output);
    describe_animation(png, info);
    png_write_info(png, info);
    write_frames(png, planned);
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
    png_destroy_write_struct(&png, &info);
    free_buffers();
    return 0;
}
