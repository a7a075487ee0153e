#include "png/writer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <png.h>
#include <zlib.h>

#include "png/scanline.h"

namespace lumivert {

// libpng leaves the writer by longjmp, so nothing in the functions below holds an object with a
// destructor.

static constexpr char comment_keyword[] = "Comment";
static constexpr int64_t longest_text_comment = 499;
static constexpr int64_t application_header_length = 11; // identifier and authentication code

void free_chunk_buffer(png_writer& writer) {
    free(writer.chunk_buffer);
    writer.chunk_buffer = nullptr;
    if (writer.chunk_file != nullptr) {
        fclose(writer.chunk_file);
        writer.chunk_file = nullptr;
    }
}

void writer_init(png_writer& writer, const options_state& options, FILE* output_messages,
                 FILE* errors, thread_pool* pool, pool_caller* caller) {
    writer.options = options;
    writer.output_messages = output_messages;
    writer.errors = errors;
    writer.ctx = nullptr;
    writer.chunk_buffer = nullptr;
    writer.chunk_file = nullptr;
    writer.plan_in_use = 0;
    writer.planned_element = nullptr;
    writer.searched_element = nullptr;
    writer.searched_filters = 0;
    writer.open_png = nullptr;
    writer.open_info = nullptr;
    writer.empty_image = 0;
    writer.last_flush_ns = 0;
    writer.pending_source = row_source{};
    writer.pending_progress = progress_cursor{0, 0, 0};
    writer.early_element = nullptr;
    writer.early_state = early_making::undecided;
    writer.early_plan = colour_plan{};
    writer.held_line[0] = '\0';
    image_data_init(writer.data, pool, caller);
}

void print_held_line(png_writer& writer) {
    if (writer.held_line[0] != '\0') {
        fprintf(writer.errors, "%s", writer.held_line);
        writer.held_line[0] = '\0';
    }
}

void writer_end(png_writer& writer) {
    abandon_image_png(writer);
    image_data_end(writer.data);
    free_chunk_buffer(writer);
}

void* writer_alloc(png_writer& writer, png_structp png, size_t size) {
    void* block = context_alloc(*writer.ctx, size);
    if (block == nullptr) {
        png_longjmp(png, 1);
    }
    return block;
}

// A cancel is no failure to report: the caller asked for it.
void report_write_failure(const png_writer& writer) {
    conversion_watch* watch = writer.ctx->watch;
    if (writer.ctx->out_of_memory == 0 && (watch == nullptr || watch->cancelled == 0)) {
        report_error(writer.errors, writer.ctx->watch, error_internal, 0, note_detail,
                     "setjmp returns error condition");
    }
}

static void set_background(png_structp png, png_infop info, const screen_state_record& screen,
                           const image_record* record, const colour_plan* plan,
                           int* palette_entry_count) {
    if (screen.background_index < 1) {
        return;
    }
    rgb_colour background = screen.global_colour_table[screen.background_index];
    png_color_16 value{};
    if (plan->is_gray == 1) {
        if (is_gray_colour(background) == 0) {
            return;
        }
        value.gray = plan->gray_levels[screen.background_index];
        png_set_bKGD(png, info, &value);
        return;
    }
    for (int i = 0; i < 256; ++i) {
        const rgb_colour& entry = record->colours[i];
        if (entry.red == background.red && entry.green == background.green &&
            entry.blue == background.blue) {
            // A palette below 8 bits cannot grow past what its depth addresses.
            if (plan->bit_depth < 8 && i >= (1 << plan->bit_depth)) {
                return;
            }
            if (i > plan->highest_index) {
                *palette_entry_count = i + 1;
            }
            value.index = static_cast<png_byte>(i);
            png_set_bKGD(png, info, &value);
            return;
        }
    }
}

static void set_transparency(png_structp png, png_infop info, const image_record* record,
                             const colour_plan* plan) {
    if (record->transparent == -1) {
        return;
    }
    if (plan->is_gray == 1) {
        png_color_16 value{};
        value.gray = plan->gray_levels[record->transparent];
        png_set_tRNS(png, info, nullptr, 0, &value);
        return;
    }
    png_byte alpha[256];
    memset(alpha, 0xFF, sizeof alpha);
    alpha[record->transparent] = 0x00;
    png_set_tRNS(png, info, alpha, record->transparent + 1, nullptr);
}

static void set_palette(png_structp png, png_infop info, const image_record* record,
                        int palette_entry_count) {
    png_color palette[256];
    for (int i = 0; i < palette_entry_count; ++i) {
        palette[i] =
            png_color{record->colours[i].red, record->colours[i].green, record->colours[i].blue};
    }
    png_set_PLTE(png, info, palette, palette_entry_count);
}

// Above 65535 the counters are scaled so that the most frequent index gets 65535 and a used
// index never gets 0.
static void set_histogram(png_structp png, png_infop info, const image_record* record) {
    uint32_t most = 0;
    for (uint32_t count : record->usage) {
        most = count > most ? count : most;
    }
    png_uint_16 values[256];
    for (int i = 0; i < 256; ++i) {
        uint32_t count = record->usage[i];
        if (most <= 65535) {
            values[i] = static_cast<png_uint_16>(count);
        } else if (count == 0) {
            values[i] = 0;
        } else {
            uint64_t scaled = uint64_t{count} * 65535 / most;
            values[i] = static_cast<png_uint_16>(scaled == 0 ? 1 : scaled);
        }
    }
    png_set_hIST(png, info, values);
}

void set_software(png_structp png, png_infop info) {
    png_text text{};
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = const_cast<char*>("Software");
    text.text = const_cast<char*>(lumivert::version_string);
    text.text_length = strlen(lumivert::version_string);
    png_set_text(png, info, &text, 1);
}

// libpng's own lines, as its default handlers print them, on the writer's error stream.
static void on_png_error(png_structp png, png_const_charp message) {
    auto* writer = static_cast<png_writer*>(png_get_error_ptr(png));
    if (writer->ctx->out_of_memory == 0) {
        // libpng's write function says only this when the output's fwrite fails.
        int error = errno;
        bool write_failed = strcmp(message, "Write Error") == 0;
        int code = write_failed               ? error_write
                   : writer->empty_image == 1 ? error_damaged
                                              : error_internal;
        print_held_line(*writer);
        report_error(writer->errors, writer->ctx->watch, code, write_failed ? error : 0,
                     note_reason, "libpng error: %s", message);
    }
    png_longjmp(png, 1);
}

static void on_png_warning(png_structp png, png_const_charp message) {
    auto* writer = static_cast<png_writer*>(png_get_error_ptr(png));
    if (writer->ctx->out_of_memory == 0) {
        print_held_line(*writer);
        fprintf(writer->errors, "libpng warning: %s\n", message);
    }
}

static png_voidp png_allocate(png_structp png, png_alloc_size_t size) {
    auto* writer = static_cast<png_writer*>(png_get_mem_ptr(png));
    void* block = malloc(size == 0 ? 1 : size);
    // What was made early of the image being decoded is worth less than this, as it is only
    // made again at the image's end.
    if (block == nullptr && writer_give_back_early(*writer) == 1) {
        block = malloc(size == 0 ? 1 : size);
    }
    return block != nullptr ? block : context_out_of_memory(*writer->ctx);
}

static void png_release(png_structp, png_voidp block) {
    free(block);
}

png_structp create_write_structs(png_writer& writer, png_infop* info) {
    writer.empty_image = 0;
    png_structp png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &writer, on_png_error,
                                                on_png_warning, &writer, png_allocate, png_release);
    *info = png == nullptr ? nullptr : png_create_info_struct(png);
    if (*info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        context_out_of_memory(*writer.ctx);
        return nullptr;
    }
    return png;
}

static void describe_image(const options_state& options, png_structp png, png_infop info,
                           const screen_state_record& screen, const image_record* record,
                           const colour_plan* plan) {
    png_set_IHDR(png, info, static_cast<png_uint_32>(record->width),
                 static_cast<png_uint_32>(record->height), plan->bit_depth,
                 plan->is_gray == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_PALETTE,
                 options.write_interlaced == 1 ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The aspect byte stands for a width over height of (byte + 15) / 64; 0 says nothing and 49
    // is square.
    if (screen.pixel_aspect != 0 && screen.pixel_aspect != 49) {
        png_set_pHYs(png, info, 64, static_cast<png_uint_32>(screen.pixel_aspect + 15),
                     PNG_RESOLUTION_UNKNOWN);
    }
    if (record->left >= 1 && record->top >= 1) {
        png_set_oFFs(png, info, record->left, record->top, PNG_OFFSET_PIXEL);
    }
    int palette_entry_count = plan->highest_index + 1;
    set_background(png, info, screen, record, plan, &palette_entry_count);
    set_transparency(png, info, record, plan);
    if (plan->is_gray == 0) {
        set_palette(png, info, record, palette_entry_count);
        if (options.write_histogram == 1) {
            set_histogram(png, info, record);
        }
    }
    if (options.write_software == 1) {
        set_software(png, info);
    }
}

static void write_graphic_control(png_structp png, const stream_element* element) {
    uint8_t b[3] = {0, 0, 0};
    for (int64_t i = 0; i < element->length && i < 3; ++i) {
        b[i] = element->data[i];
    }
    png_byte data[4] = {static_cast<png_byte>((b[0] >> 2) & 7),
                        static_cast<png_byte>((b[0] >> 1) & 1), b[2], b[1]};
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("gIFg"), data, sizeof data);
}

static constexpr size_t text_block = 65536;

// A comment kept in a temporary file, deflated as compress() deflates one in memory (zlib's
// output does not depend on how its input is cut), into another: its length must be known
// before the chunk begins. The length of the compressed text, or -1; no libpng call here.
static int64_t deflate_text_file(FILE* text, int64_t length, FILE* compressed, uint8_t* in,
                                 uint8_t* out) {
    z_stream z{};
    if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) {
        return -1;
    }
    int64_t left = length;
    int64_t total = 0;
    int status = Z_OK;
    while (status == Z_OK) {
        if (z.avail_in == 0 && left > 0) {
            size_t n =
                left < static_cast<int64_t>(text_block) ? static_cast<size_t>(left) : text_block;
            if (fread(in, 1, n, text) != n) {
                break;
            }
            left -= static_cast<int64_t>(n);
            z.next_in = in;
            z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = out;
        z.avail_out = text_block;
        status = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
        size_t produced = text_block - z.avail_out;
        if (fwrite(out, 1, produced, compressed) != produced) {
            break;
        }
        total += static_cast<int64_t>(produced);
    }
    deflateEnd(&z);
    return status == Z_STREAM_END ? total : -1;
}

static void write_comment_from_file(png_writer& writer, png_structp png,
                                    const stream_element* element, FILE* text) {
    uint8_t* buffers = static_cast<uint8_t*>(writer_alloc(writer, png, 2 * text_block));
    writer.chunk_buffer = buffers;
    writer.chunk_file = tmpfile();
    int64_t compressed = -1;
    if (writer.chunk_file != nullptr && element->spill_failed == 0) {
        compressed = deflate_text_file(text, element->length, writer.chunk_file, buffers,
                                       buffers + text_block);
    }
    size_t keyword = sizeof comment_keyword;
    if (compressed < 0 || keyword + 1 + static_cast<uint64_t>(compressed) > PNG_UINT_31_MAX) {
        png_error(png, "zTXt compression failed");
    }
    rewind(writer.chunk_file);
    png_write_chunk_start(png, reinterpret_cast<png_const_bytep>("zTXt"),
                          keyword + 1 + static_cast<size_t>(compressed));
    png_write_chunk_data(png, reinterpret_cast<png_const_bytep>(comment_keyword), keyword);
    static constexpr png_byte method_deflate = 0;
    png_write_chunk_data(png, &method_deflate, 1);
    for (int64_t left = compressed; left > 0;) {
        size_t n = left < static_cast<int64_t>(text_block) ? static_cast<size_t>(left) : text_block;
        if (fread(buffers, 1, n, writer.chunk_file) != n) {
            png_error(png, "zTXt compression failed");
        }
        png_write_chunk_data(png, buffers, n);
        left -= static_cast<int64_t>(n);
    }
    png_write_chunk_end(png);
    free_chunk_buffer(writer);
}

// A comment may stand between the header chunks and the image data, or after it, where libpng
// has no call for a text chunk; it goes out as a raw chunk.
void write_comment(png_writer& writer, png_structp png, const stream_element* element) {
    FILE* text_file = store_text_file(element);
    if (text_file != nullptr) {
        write_comment_from_file(writer, png, element, text_file);
        return;
    }
    size_t keyword = sizeof comment_keyword; // with its terminating 0 byte
    size_t text = static_cast<size_t>(element->length);
    if (element->length <= longest_text_comment) {
        uint8_t* chunk_buffer = static_cast<uint8_t*>(writer_alloc(writer, png, keyword + text));
        writer.chunk_buffer = chunk_buffer;
        memcpy(chunk_buffer, comment_keyword, keyword);
        if (text > 0) {
            memcpy(chunk_buffer + keyword, element->data, text);
        }
        png_write_chunk(png, reinterpret_cast<png_const_bytep>("tEXt"), chunk_buffer,
                        keyword + text);
    } else {
        uLongf compressed = compressBound(static_cast<uLong>(text));
        uint8_t* chunk_buffer =
            static_cast<uint8_t*>(writer_alloc(writer, png, keyword + 1 + compressed));
        writer.chunk_buffer = chunk_buffer;
        memcpy(chunk_buffer, comment_keyword, keyword);
        chunk_buffer[keyword] = 0; // deflate
        if (compress(chunk_buffer + keyword + 1, &compressed, element->data,
                     static_cast<uLong>(text)) != Z_OK) {
            png_error(png, "zTXt compression failed");
        }
        png_write_chunk(png, reinterpret_cast<png_const_bytep>("zTXt"), chunk_buffer,
                        keyword + 1 + compressed);
    }
    free_chunk_buffer(writer);
}

// Shorter data cannot hold the identifier and authentication code a gIFx chunk begins with.
static void write_application(png_structp png, const stream_element* element) {
    if (element->length < application_header_length) {
        return;
    }
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("gIFx"), element->data,
                    static_cast<size_t>(element->length));
}

// Formats a small non-negative number at `out`; returns the position after it.
static char* put_number(char* out, int value, int minimum_width) {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (int pad = n; pad < minimum_width; ++pad) {
        *out++ = ' ';
    }
    while (n > 0) {
        *out++ = digits[--n];
    }
    return out;
}

// A person sees the display change at this rate at most; a program reading the pipe gets the
// same bytes either way, without a system call per row.
static constexpr int64_t flush_interval_ns = 1000000000 / 30;

static int64_t monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

void flush_progress(png_writer& writer) {
    fflush(writer.output_messages);
    writer.last_flush_ns = monotonic_ns();
}

// "%d/%d " (Adam7 only) and "%2d%%\r", built in one buffer and written with one call: this runs
// for every row of every pass.
void show_progress(png_writer& writer, int pass, int passes, int32_t row, int32_t height) {
    char line[48];
    char* at = line;
    if (passes > 1) {
        at = put_number(at, pass + 1, 1);
        *at++ = '/';
        at = put_number(at, passes, 1);
        *at++ = ' ';
    }
    at = put_number(at, static_cast<int>(int64_t{row} * 100 / height), 2);
    *at++ = '%';
    *at++ = '\r';
    fwrite(line, 1, static_cast<size_t>(at - line), writer.output_messages);
    if (monotonic_ns() - writer.last_flush_ns >= flush_interval_ns) {
        flush_progress(writer);
    }
}

// libpng filters only 8-bit images that are not palette images, and deflates filtered data with
// the strategy made for it.
static int filters_used(const image_record* record, const colour_plan* plan) {
    if (plan->is_gray == 1 && plan->bit_depth == 8) {
        return adaptive_filters(record->width, record->height);
    }
    return PNG_FILTER_NONE;
}

static void show_progress_up_to(png_writer& writer, progress_cursor* at, const row_source& source,
                                uint64_t written) {
    while (at->pass < source.passes) {
        pass_geometry geometry = pass_of(source.passes, at->pass, source.width, source.height);
        uint64_t row_bytes = 1 + packed_row_length(geometry.columns, source.bit_depth);
        int32_t rows = rows_in_pass(geometry, source.height);
        for (; at->row < source.height; ++at->row) {
            int32_t in_pass = at->row >= geometry.first_row
                                  ? (at->row - geometry.first_row) / geometry.row_step + 1
                                  : 0;
            in_pass = in_pass < rows ? in_pass : rows;
            if (at->pass_start + static_cast<uint64_t>(in_pass) * row_bytes > written) {
                return;
            }
            show_progress(writer, at->pass, source.passes, at->row, source.height);
        }
        at->pass_start += static_cast<uint64_t>(rows) * row_bytes;
        ++at->pass;
        at->row = 0;
    }
}

static row_source source_of(const stream_element* image_element, const colour_plan* plan,
                            int passes) {
    const image_record* record = image_element->image;
    row_source source{};
    source.pixels = image_element->data;
    source.stride = record->width;
    source.width = record->width;
    source.height = record->height;
    source.interlaced_storage = record->interlaced;
    source.levels = plan->is_gray == 1 ? plan->gray_levels : nullptr;
    source.bit_depth = plan->bit_depth;
    source.pixel_bytes = 1;
    source.passes = passes;
    source.filters = filters_used(record, plan);
    return source;
}

// --smallest: the filters that make the image's data smallest, searched once per image.
static void search_filters(png_writer& writer, const stream_element* image_element,
                           row_source* source) {
    if (writer.options.smallest == 0) {
        return;
    }
    if (image_element != writer.searched_element) {
        writer.searched_element = image_element;
        writer.searched_filters = image_data_search_filters(writer.data, *source);
    }
    source->filters = writer.searched_filters;
}

static stream_element* next_image_after(stream_element* image_element) {
    for (stream_element* e = image_element->next; e != nullptr; e = e->next) {
        if (e->kind == kind_image) {
            return e;
        }
    }
    return nullptr;
}

// The rows made early hold only indices used before the image ended, where the whole image's
// levels are the same; an index used only in salvaged rows (which are not counted) is black
// in the whole image's plan, and those rows are made with it.
static int early_plan_holds(const colour_plan& early, const colour_plan& plan,
                            const image_record* record) {
    if (early.is_gray != plan.is_gray || early.bit_depth != plan.bit_depth) {
        return 0;
    }
    for (int i = 0; i < 256 && plan.is_gray == 1; ++i) {
        if (record->usage[i] != 0 && early.gray_levels[i] != plan.gray_levels[i]) {
            return 0;
        }
    }
    return 1;
}

static early_making early_next(early_making state, early_event event) {
    switch (event) {
    case early_event::met:
        return early_making::undecided;
    case early_event::met_ruled_out:
        return early_making::never;
    case early_event::announced:
        return state == early_making::undecided ? early_making::made : state;
    case early_event::single_piece:
        return state == early_making::undecided ? early_making::never : state;
    // Once dropped, the rows already told are not told again: the image is made at its end.
    case early_event::dropped:
        return early_making::never;
    case early_event::forgotten:
        return early_making::undecided;
    }
    return state;
}

static void early_advance(png_writer& writer, early_event event) {
    writer.early_state = early_next(writer.early_state, event);
}

void writer_rows_decoded(png_writer& writer, stream_element* image, int32_t rows) {
    if (rows < 0) {
        if (image == writer.early_element) {
            writer_forget_early(writer);
        }
        return;
    }
    if (image != writer.early_element) {
        writer.early_element = image;
        // Adam7 passes need rows from the whole image, and so does the search for the smallest
        // filters; one thread gains nothing from making pieces early; and an image announced
        // another way keeps its place.
        int ruled_out = writer.options.write_interlaced == 1 || writer.options.smallest == 1 ||
                                pool_threads(writer.data.pool) < 2 ||
                                writer.data.next_announced == 1
                            ? 1
                            : 0;
        early_advance(writer, ruled_out == 1 ? early_event::met_ruled_out : early_event::met);
    }
    if (writer.early_state == early_making::undecided &&
        plan_certain_early(image->image, &writer.early_plan) == 1) {
        row_source source = source_of(image, &writer.early_plan, 1);
        early_advance(writer, image_data_announce_early(writer.data, &source) == 1
                                  ? early_event::announced
                                  : early_event::single_piece);
    }
    if (writer.early_state != early_making::made) {
        return;
    }
    // A cancel or a failed write of the image before drops what was made early.
    if (image_data_has_early(writer.data) == 0) {
        early_advance(writer, early_event::dropped);
        return;
    }
    image_data_rows_ready(writer.data, rows);
}

int writer_drop_early(png_writer& writer) {
    if (writer.early_element != nullptr) {
        early_advance(writer, early_event::dropped);
    }
    return image_data_drop_early(writer.data);
}

int writer_give_back_early(png_writer& writer) {
    if (writer_drop_early(writer) == 0) {
        return 0;
    }
    image_data_trim(writer.data);
    return 1;
}

void writer_forget_early(png_writer& writer) {
    image_data_drop_early(writer.data);
    writer.early_element = nullptr;
    early_advance(writer, early_event::forgotten);
}

// The rows are built from the store on the workers: a gray image's indices become gray levels
// as they are built, and the element's buffer is never written. The first pieces go out at once,
// the rest as the rows are written.
static void start_rows(png_writer& writer, png_structp png, stream_element* image_element,
                       const colour_plan* plan, int passes, int is_last) {
    writer.data.smallest = writer.options.smallest;
    row_source source = source_of(image_element, plan, passes);
    search_filters(writer, image_element, &source);
    if (image_element == writer.early_element) {
        if (image_data_has_early(writer.data) == 1 &&
            early_plan_holds(writer.early_plan, *plan, image_element->image) == 0) {
            image_data_drop_early(writer.data);
        }
        writer.early_element = nullptr;
        early_advance(writer, early_event::forgotten);
    }
    image_data_begin(writer.data, &source, nullptr);
    // The search for the next image's filters runs while this one's pieces compress.
    if (writer.options.smallest == 1) {
        image_data_hand_out(writer.data, png);
    }
    stream_element* next = is_last == 1 ? nullptr : next_image_after(image_element);
    if (next != nullptr) {
        colour_plan* next_plan = &writer.plans[writer.plan_in_use ^ 1];
        *next_plan = plan_colours(next->image);
        writer.planned_element = next;
        row_source next_source = source_of(next, next_plan, passes);
        search_filters(writer, next, &next_source);
        image_data_announce_next(writer.data, &next_source);
    }
    writer.pending_source = source;
    writer.pending_progress = progress_cursor{0, 0, 0};
    image_data_hand_out(writer.data, png);
}

static void write_pending_rows(png_writer& writer, png_structp png) {
    const row_source& source = writer.pending_source;
    uint64_t data_length = image_data_length(source);
    uint64_t written = 0;
    int more = 1;
    while (more == 1) {
        more = image_data_write_next(writer.data, png, &written);
        if (writer.options.show_progress == 1) {
            show_progress_up_to(writer, &writer.pending_progress, source,
                                more == 1 ? written : UINT64_MAX);
        }
        // A cancel leaves by libpng's error return, which frees the image's pieces.
        int64_t rows_done =
            data_length == 0
                ? 0
                : static_cast<int64_t>((more == 1 ? written : data_length) *
                                       static_cast<uint64_t>(source.height) / data_length);
        if (context_progress(*writer.ctx, rows_done, source.height) != 0) {
            png_longjmp(png, 1);
        }
    }
    if (writer.options.show_progress == 1) {
        flush_progress(writer);
    }
}

static void write_run(png_writer& writer, png_structp png, stream_element* run_start,
                      stream_element* image_element, int is_last, const colour_plan* plan,
                      int passes) {
    for (stream_element* element = run_start; element != nullptr; element = element->next) {
        switch (element->kind) {
        case kind_graphic_control:
            write_graphic_control(png, element);
            break;
        case kind_comment:
            write_comment(writer, png, element);
            break;
        case kind_application:
            write_application(png, element);
            break;
        case kind_image:
            start_rows(writer, png, element, plan, passes, is_last);
            if (element != image_element) {
                write_pending_rows(writer, png);
            }
            break;
        default:
            report_error(writer.errors, writer.ctx->watch, error_internal, 0, note_reason,
                         "lumivert internal error: encountered unused element type %c",
                         element->kind);
            break;
        }
        if (is_last == 0 && element == image_element) {
            return;
        }
    }
}

// libpng's error return: what the image had in flight goes, and its states.
static int after_write_failure(png_writer& writer, png_structp* png, png_infop* info) {
    report_write_failure(writer);
    image_data_cancel(writer.data);
    free_chunk_buffer(writer);
    png_destroy_write_struct(png, info);
    return 1;
}

// Everything up to and including the image's rows; the libpng state stays in the writer for
// end_image_png.
int begin_image_png(png_writer& writer, stream_store& store, stream_element* run_start,
                    stream_element* image_element, FILE* output) {
    png_infop info = nullptr;
    png_structp png = create_write_structs(writer, &info);
    if (png == nullptr) {
        return 1;
    }
    image_record* record = image_element->image;
    // The first image of a stream is never planned ahead: what is left from another stream goes.
    if (writer.planned_element == image_element && run_start != store.first) {
        writer.plan_in_use ^= 1;
    } else {
        // What was made early of this very image stays for it.
        if (image_element != writer.early_element || image_data_has_early(writer.data) == 0) {
            image_data_cancel(writer.data);
        }
        writer.plans[writer.plan_in_use] = plan_colours(record);
        writer.searched_element = nullptr;
    }
    writer.planned_element = nullptr;
    const colour_plan* plan = &writer.plans[writer.plan_in_use];
    print_colour_plan(*plan, writer.errors);
    writer.empty_image = record->width == 0 || record->height == 0 ? 1 : 0;
    if (setjmp(png_jmpbuf(png)) != 0) {
        return after_write_failure(writer, &png, &info);
    }
    png_init_io(png, output);
    describe_image(writer.options, png, info, store.screen, record, plan);
    png_write_info(png, info);
    int passes = writer.options.write_interlaced == 1 ? 7 : 1;
    write_run(writer, png, run_start, image_element, 0, plan, passes);
    writer.open_png = png;
    writer.open_info = info;
    return 0;
}

// A failure ends the file here: the writer no longer holds it.
int finish_image_rows(png_writer& writer) {
    png_structp png = writer.open_png;
    png_infop info = writer.open_info;
    if (png == nullptr) {
        return 1;
    }
    if (setjmp(png_jmpbuf(png)) != 0) {
        writer.open_png = nullptr;
        writer.open_info = nullptr;
        return after_write_failure(writer, &png, &info);
    }
    write_pending_rows(writer, png);
    return 0;
}

int end_image_png(png_writer& writer, stream_element* tail_start) {
    png_structp png = writer.open_png;
    png_infop info = writer.open_info;
    if (png == nullptr) {
        return 1;
    }
    writer.open_png = nullptr;
    writer.open_info = nullptr;
    if (setjmp(png_jmpbuf(png)) != 0) {
        return after_write_failure(writer, &png, &info);
    }
    if (tail_start != nullptr) {
        write_run(writer, png, tail_start, nullptr, 1, nullptr, 1);
    }
    // The image data went out as raw chunks, which png_write_end does not count as image data.
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
    png_destroy_write_struct(&png, &info);
    image_data_settle(writer.data);
    return 0;
}

void abandon_image_png(png_writer& writer) {
    if (writer.open_png != nullptr) {
        image_data_cancel(writer.data);
        png_destroy_write_struct(&writer.open_png, &writer.open_info);
    }
}

} // namespace lumivert
