#include "apng/apng.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <png.h>
#include <zlib.h>

#include "png/pieces.h"
#include "png/scanline.h"
#include "png/writer.h"
#include "settings/settings.h"
#include "store/interlace.h"
#include "store/store.h"

// The values of the APNG frame control chunk.
enum : uint8_t { dispose_none = 0, dispose_background = 1, dispose_previous = 2 };
enum : uint8_t { blend_source = 0, blend_over = 1 };

static constexpr int delay_denominator = 100; // GIF delays are in hundredths of a second

struct frame_record {
    const stream_element* element;
    // The frame's rectangle on the canvas; clipping only ever cuts its right and bottom, so it
    // begins where the GIF image begins. The first frame covers the whole canvas, with its image
    // at (left, top).
    int32_t x, y, width, height;
    int delay;
    uint8_t dispose_op;
    uint8_t blend_op;
    // Nothing of the image lies on the canvas: one transparent pixel stands in for it, so that
    // its delay still counts.
    int outside;
    uint8_t entry_of[256]; // first whether each index is used, then its palette entry
};

struct animation_plan {
    int32_t canvas_width;
    int32_t canvas_height;
    int frame_count;
    int num_plays;
    int use_palette;
    int bit_depth;
    int transparent; // 1 when palette entry 0 (or an RGBA pixel of 0) is transparent
    int colour_count;
    int entry_count;
    rgb_colour palette[256];
};

// Everything the writer allocates lives here, where libpng's error return can free it.
static frame_record* frames;
static uint8_t* samples[2]; // the frame being written and the next one
static animation_plan plan;

static void free_buffers() {
    free(frames);
    free(samples[0]);
    free(samples[1]);
    frames = nullptr;
    samples[0] = samples[1] = nullptr;
}

static int32_t at_least_one(int32_t n) {
    return n < 1 ? 1 : n;
}

static const uint8_t* image_row(const frame_record* f, int32_t y) {
    const image_record* record = f->element->image;
    int32_t stored = record->interlaced == 1 ? stored_row_of(record->height, y) : y;
    return f->element->data + int64_t{stored} * record->width;
}

// The NETSCAPE2.0 and ANIMEXTS1.0 extensions' loop count (0 plays forever); once without one.
static int loop_count(const stream_store& store) {
    for (const stream_element* e = store.first; e != nullptr; e = e->next) {
        if (e->kind == kind_application && e->length >= 14 && e->data[11] == 1 &&
            (memcmp(e->data, "NETSCAPE2.0", 11) == 0 || memcmp(e->data, "ANIMEXTS1.0", 11) == 0)) {
            return e->data[12] | (e->data[13] << 8);
        }
    }
    return 1;
}

static uint8_t dispose_op_of(int disposal) {
    if (disposal == 2) {
        return dispose_background;
    }
    return disposal == 3 ? dispose_previous : dispose_none;
}

// Each image with the delay and disposal of the graphic control extension before it, if one was
// kept (one that says nothing but a transparent index is not).
static void collect_frames(const stream_store& store) {
    int k = 0;
    int disposal = 0;
    int delay = 0;
    for (const stream_element* e = store.first; e != nullptr; e = e->next) {
        if (e->kind == kind_graphic_control && e->length >= 3) {
            disposal = (e->data[0] >> 2) & 7;
            delay = e->data[1] | (e->data[2] << 8);
        } else if (e->kind == kind_image && k < plan.frame_count) {
            frame_record& f = frames[k++];
            memset(&f, 0, sizeof f);
            f.element = e;
            f.delay = delay;
            f.dispose_op = dispose_op_of(disposal);
            f.blend_op = e->image->transparent >= 0 ? blend_over : blend_source;
            disposal = 0;
            delay = 0;
        }
    }
}

// The canvas is the logical screen, enlarged to hold the first frame; later frames are clipped.
static void place_frames(const screen_state_record& screen) {
    const image_record* first = frames[0].element->image;
    plan.canvas_width = at_least_one(
        screen.width > first->left + first->width ? screen.width : first->left + first->width);
    plan.canvas_height = at_least_one(
        screen.height > first->top + first->height ? screen.height : first->top + first->height);
    frames[0].width = plan.canvas_width;
    frames[0].height = plan.canvas_height;
    frames[0].blend_op = blend_source;
    // Restoring what was before the first frame is clearing the canvas.
    if (frames[0].dispose_op == dispose_previous) {
        frames[0].dispose_op = dispose_background;
    }
    for (int k = 1; k < plan.frame_count; ++k) {
        frame_record& f = frames[k];
        const image_record* r = f.element->image;
        int32_t right =
            r->left + r->width < plan.canvas_width ? r->left + r->width : plan.canvas_width;
        int32_t bottom =
            r->top + r->height < plan.canvas_height ? r->top + r->height : plan.canvas_height;
        if (right <= r->left || bottom <= r->top) {
            f.outside = 1;
            f.width = f.height = 1;
            f.dispose_op = dispose_none;
            f.blend_op = blend_over;
            continue;
        }
        f.x = r->left;
        f.y = r->top;
        f.width = right - r->left;
        f.height = bottom - r->top;
    }
}

// Marks the indices the frame shows in entry_of; 1 when it leaves a pixel transparent.
static int scan_frame(frame_record* f) {
    const image_record* r = f->element->image;
    if (f->outside == 1) {
        return 1;
    }
    int transparent = 0;
    int32_t columns = f->width;
    int32_t rows = f->height;
    if (f == &frames[0]) {
        columns = r->width;
        rows = r->height;
        transparent = r->width < plan.canvas_width || r->height < plan.canvas_height ? 1 : 0;
    }
    for (int32_t y = 0; y < rows; ++y) {
        const uint8_t* pixel = image_row(f, y);
        for (int32_t x = 0; x < columns; ++x) {
            f->entry_of[pixel[x]] = 1;
        }
    }
    if (r->transparent >= 0 && f->entry_of[r->transparent] == 1) {
        f->entry_of[r->transparent] = 0;
        transparent = 1;
    }
    return transparent;
}

static int same_colour(rgb_colour a, rgb_colour b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue ? 1 : 0;
}

// Local colour tables merge by exact colour. 0 when the colours do not fit a palette.
static int merge_palette() {
    int first_opaque = plan.transparent;
    int n = first_opaque;
    for (int k = 0; k < plan.frame_count; ++k) {
        frame_record& f = frames[k];
        for (int i = 0; i < 256; ++i) {
            if (f.entry_of[i] == 0) {
                continue;
            }
            rgb_colour colour = f.element->image->colours[i];
            int entry = first_opaque;
            while (entry < n && same_colour(plan.palette[entry], colour) == 0) {
                ++entry;
            }
            if (entry == n) {
                if (n == 256) {
                    return 0;
                }
                plan.palette[n++] = colour;
            }
            f.entry_of[i] = static_cast<uint8_t>(entry);
        }
    }
    plan.entry_count = n;
    plan.colour_count = n - first_opaque;
    return 1;
}

static int compare_colours(const void* a, const void* b) {
    uint32_t x = *static_cast<const uint32_t*>(a);
    uint32_t y = *static_cast<const uint32_t*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// Only for the summary line of an RGBA file: how many colours the frames show.
static int count_rgba_colours(const uint8_t (*used)[256]) {
    auto* colour_list =
        static_cast<uint32_t*>(must_alloc(sizeof(uint32_t) * 256 * size_t(plan.frame_count)));
    size_t n = 0;
    for (int k = 0; k < plan.frame_count; ++k) {
        for (int i = 0; i < 256; ++i) {
            if (used[k][i] != 0) {
                rgb_colour c = frames[k].element->image->colours[i];
                colour_list[n++] = (uint32_t{c.red} << 16) | (uint32_t{c.green} << 8) | c.blue;
            }
        }
    }
    qsort(colour_list, n, sizeof(uint32_t), compare_colours);
    int distinct = 0;
    for (size_t i = 0; i < n; ++i) {
        distinct += i == 0 || colour_list[i] != colour_list[i - 1] ? 1 : 0;
    }
    free(colour_list);
    return distinct;
}

static void choose_colours() {
    plan.transparent = 0;
    for (int k = 0; k < plan.frame_count; ++k) {
        plan.transparent |= scan_frame(&frames[k]);
    }
    // merge_palette overwrites the marks, which the count of an RGBA file's colours still needs.
    auto* used = static_cast<uint8_t(*)[256]>(must_alloc(256 * size_t(plan.frame_count)));
    for (int k = 0; k < plan.frame_count; ++k) {
        memcpy(used[k], frames[k].entry_of, 256);
    }
    plan.use_palette = merge_palette();
    if (plan.use_palette == 1) {
        int depth = 1;
        while ((1 << depth) < plan.entry_count) {
            depth *= 2;
        }
        plan.bit_depth = depth;
    } else {
        plan.bit_depth = 8;
        plan.colour_count = count_rgba_colours(used);
    }
    free(used);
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

static void write_animation_control(png_structp png) {
    uint8_t data[8];
    png_save_uint_32(data, static_cast<uint32_t>(plan.frame_count));
    png_save_uint_32(data + 4, static_cast<uint32_t>(plan.num_plays));
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("acTL"), data, sizeof data);
}

static void write_frame_control(png_structp png, const frame_record* f, uint32_t* sequence) {
    uint8_t data[26];
    png_save_uint_32(data, (*sequence)++);
    png_save_uint_32(data + 4, static_cast<uint32_t>(f->width));
    png_save_uint_32(data + 8, static_cast<uint32_t>(f->height));
    png_save_uint_32(data + 12, static_cast<uint32_t>(f->x));
    png_save_uint_32(data + 16, static_cast<uint32_t>(f->y));
    png_save_uint_16(data + 20, static_cast<unsigned>(f->delay));
    png_save_uint_16(data + 22, delay_denominator);
    data[24] = f->dispose_op;
    data[25] = f->blend_op;
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("fcTL"), data, sizeof data);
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

// A frame's samples are built here, on the main thread, into one of two buffers: the next
// frame's while the workers filter and deflate this one's.
static row_source build_frame(const frame_record* f, uint8_t* buffer) {
    int bytes_per_pixel = plan.use_palette == 1 ? 1 : 4;
    int64_t stride = int64_t{f->width} * bytes_per_pixel;
    for (int32_t y = 0; y < f->height; ++y) {
        build_row(f, y, buffer + y * stride);
    }
    row_source source{};
    source.pixels = buffer;
    source.stride = stride;
    source.width = f->width;
    source.height = f->height;
    source.bit_depth = plan.use_palette == 1 ? plan.bit_depth : 8;
    source.pixel_bytes = bytes_per_pixel;
    source.passes = 1;
    source.filters =
        plan.use_palette == 1 ? PNG_FILTER_NONE : adaptive_filters(f->width, f->height);
    return source;
}

// Frame k was built when frame k - 1 announced it, and its pieces may be running already.
static void write_frame_data(png_structp png, int k, uint32_t* sequence) {
    static row_source built[2];
    if (k == 0) {
        built[0] = build_frame(&frames[0], samples[0]);
    }
    image_data_begin(&built[k % 2], sequence);
    if (k + 1 < plan.frame_count) {
        built[(k + 1) % 2] = build_frame(&frames[k + 1], samples[(k + 1) % 2]);
        image_data_announce_next(&built[(k + 1) % 2]);
    }
    uint64_t written = 0;
    while (image_data_write_next(png, &written) == 1) {
    }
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
    size_t canvas = size_t(plan.canvas_width) * size_t(plan.canvas_height) * 4;
    samples[0] = static_cast<uint8_t*>(must_alloc(canvas));
    samples[1] = static_cast<uint8_t*>(must_alloc(plan.frame_count > 1 ? canvas : 1));
}

static void write_frames(png_structp png, const stream_store& store) {
    uint32_t sequence = 0;
    int animated = plan.frame_count > 1 ? 1 : 0;
    if (animated == 1) {
        write_animation_control(png);
    }
    for (const stream_element* e = store.first; e != nullptr; e = e->next) {
        if (e->kind == kind_comment) {
            write_comment(png, e);
        }
    }
    for (int k = 0; k < plan.frame_count; ++k) {
        if (options.show_progress == 1) {
            show_progress(0, 1, k, plan.frame_count);
        }
        if (animated == 1) {
            write_frame_control(png, &frames[k], &sequence);
        }
        write_frame_data(png, k, k == 0 ? nullptr : &sequence);
    }
    if (options.show_progress == 1) {
        flush_progress();
    }
}

int write_animation(const stream_store& store, FILE* output, int image_count) {
    plan = animation_plan{};
    plan.frame_count = image_count;
    plan.num_plays = loop_count(store);
    frames = static_cast<frame_record*>(must_alloc(sizeof(frame_record) * size_t(image_count)));
    collect_frames(store);
    place_frames(store.screen);
    choose_colours();
    print_summary();
    allocate_rows();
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
    image_data_cancel(); // nothing of another stream is taken for this one's first frame
    describe_animation(png, info);
    png_write_info(png, info);
    write_frames(png, store);
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
    png_destroy_write_struct(&png, &info);
    free_buffers();
    return 0;
}
