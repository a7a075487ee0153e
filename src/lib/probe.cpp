// The probe functions of lib/lumivert.h: the stream's facts read by gif/probe.h into the public
// records, which the caller frees with lumivert_info_free.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "gif/probe.h"
#include "lib/lumivert.h"

// The C functions are the library's face; everything they call is its own, in its namespace.
using namespace lumivert;

// The record handed out, with the room for its message: freeing the info frees it all.
struct probe_record {
    // Must stay the first member: lumivert_info_free and lumivert_probe_path cast a lumivert_info
    // pointer back to the whole record, which holds only while both share one address.
    lumivert_info info;
    conversion_watch watch;
};

// Claims the full length as written, so stdio sees no short write and the stream never enters an
// error state.
static ssize_t drop_message(void*, const char*, size_t length) {
    return static_cast<ssize_t>(length);
}

static int refuse(lumivert_info** info) {
    if (info != nullptr) {
        *info = nullptr;
    }
    errno = EINVAL;
    return LUMIVERT_E_INVALID;
}

// Leaves `input` open for the caller to close. A stream that fails to parse still yields a record,
// carrying the error; only running out of memory leaves *info null.
static int probe_stream(FILE* input, lumivert_info** info) {
    *info = nullptr;
    auto* record = static_cast<probe_record*>(calloc(1, sizeof(probe_record)));
    cookie_io_functions_t dropping{};
    dropping.write = drop_message;
    // A null record skips the open, so the one test below covers both failures; free accepts the
    // null.
    FILE* dropped = record == nullptr ? nullptr : fopencookie(nullptr, "w", dropping);
    if (dropped == nullptr) {
        free(record);
        errno = ENOMEM;
        return LUMIVERT_E_NO_MEMORY;
    }
    context_record ctx;
    context_init(ctx, dropped, &record->watch);
    probe_facts facts;
    // A failure does not return here: the facts go into the record either way, and the outcome is
    // settled after the copy.
    int failed = probe_gif_stream(ctx, input, facts);
    fclose(dropped);

    lumivert_info& out = record->info;
    memcpy(out.version, facts.version, sizeof out.version);
    out.width = facts.width;
    out.height = facts.height;
    out.background = facts.background;
    out.aspect = facts.aspect;
    out.global_colours = facts.global_colours;
    out.loop_count = facts.loop_count;
    out.image_count = facts.image_count;
    out.images = nullptr;
    // With no images the allocation is skipped, because calloc may return null for a zero count
    // and that would pass for memory running out.
    if (facts.image_count > 0) {
        out.images = static_cast<lumivert_image_info*>(
            calloc(static_cast<size_t>(facts.image_count), sizeof(lumivert_image_info)));
        if (out.images == nullptr) {
            free(facts.images);
            free(record);
            errno = ENOMEM;
            return LUMIVERT_E_NO_MEMORY;
        }
    }
    for (int i = 0; i < facts.image_count; ++i) {
        const probe_image& from = facts.images[i];
        lumivert_image_info& to = out.images[i];
        to.width = from.width;
        to.height = from.height;
        to.left = from.left;
        to.top = from.top;
        to.interlaced = from.interlaced;
        to.delay = from.delay;
        to.disposal = from.disposal;
        to.transparent = from.transparent;
        to.colours = from.colours;
        to.local_colour_table = from.local_colour_table;
    }
    free(facts.images);
    const conversion_watch& watch = record->watch;
    // The code noted on the watch wins; a failure that noted none is reported as a read error.
    out.error = failed == 0 ? LUMIVERT_OK : watch.code != error_none ? watch.code : LUMIVERT_E_READ;
    out.system_error = failed == 0 ? 0 : watch.system_error;
    // Either a literal or text inside the record itself, so the message is never freed on its own.
    out.message = failed == 0 ? "" : watch.message;
    *info = &out;
    return out.error;
}

// A null `gif` is accepted when `length` is 0.
int lumivert_probe_memory(const void* gif, size_t length, lumivert_info** info) {
    if (info == nullptr || (gif == nullptr && length > 0)) {
        return refuse(info);
    }
    // An empty stream is read as one that ends at once; fmemopen wants at least one byte.
    static const char nothing[1] = {0};
    FILE* input =
        fmemopen(const_cast<void*>(length > 0 ? gif : nothing), length > 0 ? length : 1, "rb");
    if (input == nullptr) {
        *info = nullptr;
        return LUMIVERT_E_NO_MEMORY;
    }
    if (length == 0) {
        // Consumes the placeholder byte, so the probe's first read already meets the end.
        fgetc(input);
    }
    int error = probe_stream(input, info);
    fclose(input);
    return error;
}

int lumivert_probe_stream(FILE* input, lumivert_info** info) {
    if (info == nullptr || input == nullptr) {
        return refuse(info);
    }
    return probe_stream(input, info);
}

int lumivert_probe_path(const char* path, lumivert_info** info) {
    if (info == nullptr || path == nullptr) {
        return refuse(info);
    }
    FILE* input = fopen(path, "rb");
    if (input == nullptr) {
        // The facts of nothing, with the reason the file could not be opened.
        int error = errno;
        // Probing zero bytes serves to get a filled record; its own error is overwritten below.
        // Without memory there is no record to write to, hence the early return.
        int status = lumivert_probe_memory("", 0, info);
        if (status == LUMIVERT_E_NO_MEMORY) {
            return status;
        }
        auto* record = reinterpret_cast<probe_record*>(*info);
        // The text is copied into the record because strerror's buffer may be reused by a later
        // call.
        snprintf(record->watch.message, sizeof record->watch.message, "%s", strerror(error));
        record->info.error = LUMIVERT_E_READ;
        record->info.system_error = error;
        record->info.message = record->watch.message;
        return LUMIVERT_E_READ;
    }
    int error = probe_stream(input, info);
    fclose(input);
    return error;
}

void lumivert_info_free(lumivert_info* info) {
    if (info != nullptr) {
        // The images are a separate allocation and their pointer lies inside the record, so they
        // go first.
        free(info->images);
        free(reinterpret_cast<probe_record*>(info));
    }
}
