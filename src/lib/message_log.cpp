#include "lib/message_log.h"

#include <cstdlib>
#include <cstring>
#include <stdio_ext.h>

namespace lumivert {

// A record of text is what one write of the stream's buffer gave: the replay writes and flushes
// it. What was still in a buffer at the end is written without the flush, as it would have
// waited in the real stream's buffer.
static constexpr int kind_output = 0;
static constexpr int kind_errors = 1;
static constexpr int kind_mark = 2;
static constexpr int kind_unflushed = 3; // added to the stream's kind
static constexpr size_t header_length = 5;
// Beyond this the records go to the temporary file: the progress display of a long animation
// would otherwise hold memory for every row of every frame.
static constexpr size_t memory_limit = 1 << 20;

static void put_u32(uint8_t* at, uint32_t value) {
    memcpy(at, &value, sizeof value);
}

static uint32_t get_u32(const uint8_t* at) {
    uint32_t value;
    memcpy(&value, at, sizeof value);
    return value;
}

static int spill_buffer(message_log& log) {
    if (log.spill == nullptr) {
        log.spill = tmpfile();
    }
    if (log.spill == nullptr || fwrite(log.buffer, 1, log.length, log.spill) != log.length) {
        log.failed = 1;
        return 1;
    }
    log.length = 0;
    log.open_kind = -1;
    return 0;
}

static int reserve(message_log& log, size_t n) {
    if (log.length + n > memory_limit && log.length > 0 && spill_buffer(log) != 0) {
        return 1;
    }
    if (log.length + n <= log.capacity) {
        return 0;
    }
    size_t capacity = log.capacity * 2 > log.length + n ? log.capacity * 2 : log.length + n + 4096;
    auto* grown = static_cast<uint8_t*>(context_realloc(*log.ctx, log.buffer, capacity));
    if (grown == nullptr) {
        log.failed = 1;
        return 1;
    }
    log.buffer = grown;
    log.capacity = capacity;
    return 0;
}

static void append(message_log& log, int kind, const char* text, size_t n) {
    if (log.failed == 1) {
        return;
    }
    // Consecutive writes to one stream make one record: the progress display writes each row.
    if (log.open_kind == kind && n <= memory_limit && log.length + n <= log.capacity) {
        uint8_t* header = log.buffer + log.open_record;
        put_u32(header + 1, get_u32(header + 1) + static_cast<uint32_t>(n));
        memcpy(log.buffer + log.length, text, n);
        log.length += n;
        return;
    }
    if (reserve(log, header_length + n) != 0) {
        return;
    }
    log.open_record = log.length;
    log.open_kind = kind;
    log.buffer[log.length] = static_cast<uint8_t>(kind);
    put_u32(log.buffer + log.length + 1, static_cast<uint32_t>(n));
    memcpy(log.buffer + log.length + header_length, text, n);
    log.length += header_length + n;
}

static ssize_t write_logged(void* cookie, const char* text, size_t n) {
    auto* sink = static_cast<message_log_slot*>(cookie);
    append(*sink->log, sink->kind + (sink->log->ending == 1 ? kind_unflushed : 0), text, n);
    return static_cast<ssize_t>(n);
}

// The log's stream is buffered as the real one is, so that it hands its bytes on at the same
// places (its own flushes and a full buffer): then the replay gives a combined log of both
// streams the same order as writing to the real ones would have.
// A stream not written yet has no buffer to measure; stdio gives a file or a pipe BUFSIZ or its
// block size then.
static void buffering_of(FILE* real, int& mode, size_t& size) {
    size = __fbufsize(real);
    if (size == 0) {
        mode = _IOFBF;
        size = BUFSIZ;
    } else if (__flbf(real) != 0) {
        mode = _IOLBF;
    } else if (size <= 1) {
        mode = _IONBF;
        size = 0;
    } else {
        mode = _IOFBF;
    }
}

// The context's stream for `kind`, made again when it was made for other buffering; null
// when it is in use already (it never is: one conversion at a time) or cannot be made.
static FILE* kept_stream(message_log& log, int kind, int mode, size_t size) {
    message_log_slot& slot = log.kept->slots[kind];
    if (slot.log != nullptr) {
        return nullptr;
    }
    if (slot.stream != nullptr && (slot.mode != mode || slot.size != size)) {
        fclose(slot.stream);
        slot.stream = nullptr;
    }
    if (slot.stream == nullptr) {
        cookie_io_functions_t functions{};
        functions.write = write_logged;
        slot.stream = fopencookie(&slot, "w", functions);
        if (slot.stream == nullptr) {
            return nullptr;
        }
        setvbuf(slot.stream, nullptr, mode, size);
        slot.mode = mode;
        slot.size = size;
    }
    slot.log = &log;
    slot.kind = kind;
    return slot.stream;
}

static FILE* open_logged(message_log& log, int kind, FILE* real) {
    int mode = 0;
    size_t size = 0;
    buffering_of(real, mode, size);
    FILE* stream = kept_stream(log, kind, mode, size);
    if (stream == nullptr) {
        context_out_of_memory(*log.ctx);
    }
    return stream;
}

void message_log_streams_free(message_log_streams& kept) {
    for (message_log_slot& slot : kept.slots) {
        if (slot.stream != nullptr) {
            fclose(slot.stream);
            slot.stream = nullptr;
        }
    }
}

int message_log_open(message_log& log, context_record& ctx, FILE* output, FILE* errors,
                     message_log_streams& kept) {
    log = message_log{};
    log.ctx = &ctx;
    log.kept = &kept;
    log.open_kind = -1;
    log.streams[0] = open_logged(log, kind_output, output);
    log.streams[1] = log.streams[0] == nullptr ? nullptr : open_logged(log, kind_errors, errors);
    if (log.streams[1] == nullptr) {
        message_log_close(log);
        return 1;
    }
    return 0;
}

void message_log_mark(message_log& log, int mark) {
    if (log.failed == 1 || reserve(log, header_length) != 0) {
        return;
    }
    log.buffer[log.length] = static_cast<uint8_t>(kind_mark);
    put_u32(log.buffer + log.length + 1, static_cast<uint32_t>(mark));
    log.length += header_length;
    log.open_kind = -1;
}

// One record's text onto its stream, copied through a small buffer when it comes from the file.
static void replay_text(FILE* from, uint32_t n, FILE* to) {
    char chunk[8192];
    while (n > 0) {
        size_t part = n < sizeof chunk ? n : sizeof chunk;
        if (fread(chunk, 1, part, from) != part) {
            return;
        }
        fwrite(chunk, 1, part, to);
        n -= static_cast<uint32_t>(part);
    }
}

static FILE* stream_of(int kind, FILE* output, FILE* errors) {
    return kind % kind_unflushed == kind_errors ? errors : output;
}

static void emit(int kind, FILE* output, FILE* errors, const uint8_t* text, size_t n) {
    FILE* to = stream_of(kind, output, errors);
    fwrite(text, 1, n, to);
    if (kind < kind_unflushed) {
        fflush(to);
    }
}

// The first replay writes the rest of the buffer after what went to the file, so that all of
// the log is read from one place.
static int start_replay(message_log& log) {
    log.ending = 1;
    fflush(log.streams[0]);
    fflush(log.streams[1]);
    log.replaying = 1;
    log.replay_position = 0;
    if (log.spill == nullptr) {
        return 0;
    }
    if (log.length > 0 && spill_buffer(log) != 0) {
        return 1;
    }
    rewind(log.spill);
    return 0;
}

static int replay_spilled(message_log& log, FILE* output, FILE* errors) {
    uint8_t header[header_length];
    while (fread(header, 1, header_length, log.spill) == header_length) {
        uint32_t n = get_u32(header + 1);
        if (header[0] == kind_mark) {
            return static_cast<int>(n);
        }
        FILE* to = stream_of(header[0], output, errors);
        replay_text(log.spill, n, to);
        if (header[0] < kind_unflushed) {
            fflush(to);
        }
    }
    return -1;
}

int message_log_replay(message_log& log, FILE* output, FILE* errors) {
    if (log.replaying == 0 && start_replay(log) != 0) {
        return -1;
    }
    if (log.spill != nullptr) {
        return replay_spilled(log, output, errors);
    }
    while (log.replay_position < log.length) {
        const uint8_t* at = log.buffer + log.replay_position;
        uint32_t n = get_u32(at + 1);
        if (at[0] == kind_mark) {
            log.replay_position += header_length;
            return static_cast<int>(n);
        }
        emit(at[0], output, errors, at + header_length, n);
        log.replay_position += header_length + n;
    }
    return -1;
}

void message_log_close(message_log& log) {
    for (int kind = 0; kind < 2; ++kind) {
        FILE*& stream = log.streams[kind];
        if (stream == nullptr) {
            continue;
        }
        // What a closing would hand on now goes into a log that is not replayed again.
        __fpurge(stream);
        clearerr(stream);
        log.kept->slots[kind].log = nullptr;
        stream = nullptr;
    }
    if (log.spill != nullptr) {
        fclose(log.spill);
        log.spill = nullptr;
    }
    free(log.buffer);
    log.buffer = nullptr;
}

} // namespace lumivert
