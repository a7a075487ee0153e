/*
 * Turns runs and file records into escaped, tab-separated lines and back, and does the locking,
 * reading and appending of the file that holds them. Writers build a line with put_field and hand
 * it to journal_append; readers take the whole text, cut it at line ends, and pass each line
 * through split_fields and record_of. A descriptor from journal_open then goes through
 * journal_start for a new run or journal_continue for an old one before records are appended. The
 * field order in the line builders and in the parsers must change together.
 */
#include "batch/journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "lib/lumivert.h"

// Escaping leaves raw tabs only between fields and raw newlines only at line ends, which is what
// lets the readers cut the text without looking at escapes first.
static void put_field(std::string& line, const std::string& field) {
    line += '\t';
    for (char c : field) {
        switch (c) {
        case '\\':
            line += "\\\\";
            break;
        case '\t':
            line += "\\t";
            break;
        case '\n':
            line += "\\n";
            break;
        case '\r':
            line += "\\r";
            break;
        default:
            line += c;
        }
    }
}

// Into `fields`, whose strings keep their memory from one line to the next: the whole journal
// is read back at the end of every run, one record per file, and the plain stretches between
// escapes are copied whole.
static void split_fields(const char* line, size_t size, std::vector<std::string>& fields) {
    // Counts the fields of this line, as the vector may still hold more strings from a longer one.
    // At least one field comes out, even of an empty line, so callers may look at fields[0]
    // unchecked.
    size_t count = 0;
    size_t i = 0;
    for (;;) {
        if (count == fields.size()) {
            fields.emplace_back();
        }
        std::string& field = fields[count++];
        field.clear();
        for (;;) {
            size_t plain = i;
            while (i < size && line[i] != '\t' && line[i] != '\\') {
                ++i;
            }
            field.append(line + plain, i - plain);
            if (i < size && line[i] == '\\' && i + 1 < size) {
                char e = line[i + 1];
                // An unknown escape yields the character after the backslash, which also covers
                // the doubled backslash.
                field += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
                i += 2;
            } else if (i < size && line[i] == '\\') {
                // A lone backslash at the very end has nothing to escape and is kept as it is.
                field += '\\';
                ++i;
            } else {
                break;
            }
        }
        if (i >= size) {
            break;
        }
        ++i; // the tab
    }
    // Drops strings left over from a longer earlier line, which would otherwise pass for fields of
    // this one.
    fields.resize(count);
}

std::vector<std::string> journal_split_fields(const std::string& line) {
    std::vector<std::string> fields;
    split_fields(line.data(), line.size(), fields);
    return fields;
}

static constexpr char shard_prefix[] = "shard=";
// sizeof counts the closing NUL too: 7 - 1 = 6 characters.
static constexpr size_t shard_prefix_length = sizeof shard_prefix - 1;
static constexpr char list_field[] = "list";

std::string journal_run_line(const journal_run& run) {
    std::string line = "run";
    put_field(line, "1");
    put_field(line, run.letters);
    put_field(line, run.output_dir);
    for (const std::string& path : run.paths) {
        put_field(line, path);
    }
    // These go after the paths because journal_read peels them off the end until it meets a path.
    if (!run.shard.empty()) {
        put_field(line, shard_prefix + run.shard);
    }
    if (run.from_list) {
        put_field(line, list_field);
    }
    return line + '\n';
}

// The field that carries a failure's class; an output's absolute name never begins so.
static constexpr char class_prefix[] = "error=";
static constexpr size_t class_prefix_length = sizeof class_prefix - 1;

std::string journal_record_line(const journal_record& record) {
    std::string line = "file";
    put_field(line, std::to_string(record.status));
    put_field(line, std::to_string(record.images));
    put_field(line, record.path);
    put_field(line, record.first_error);
    for (const std::string& output : record.outputs) {
        put_field(line, output);
    }
    if (record.status != 0 && !record.error_class.empty()) {
        put_field(line, class_prefix + record.error_class);
    }
    return line + '\n';
}

std::string journal_error_class(int error) {
    // In the order of the library's codes, LUMIVERT_OK first.
    static constexpr const char* names[] = {
        "",      "invalid", "not-gif",   "read",      "no-image", "damaged", "unsupported",
        "write", "limit",   "cancelled", "no-memory", "internal",
    };
    static_assert(sizeof names / sizeof names[0] == LUMIVERT_E_INTERNAL + 1, "a name per code");
    return error >= 0 && error <= LUMIVERT_E_INTERNAL ? names[error] : "internal";
}

static bool is_number(const std::string& text) {
    // At most nine digits and no sign: 999999999 still fits a 32-bit int, so atoi cannot overflow.
    return !text.empty() && text.size() < 10 &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

static int record_of(const std::vector<std::string>& fields, journal_record& record) {
    // Five fields are the least: the word, status, images, path and first error, the last of which
    // may be empty. A refused line leaves `record` untouched.
    if (fields[0] != "file" || fields.size() < 5 || !is_number(fields[1]) ||
        !is_number(fields[2]) || fields[3].empty()) {
        return 1;
    }
    record.status = atoi(fields[1].c_str());
    record.images = atoi(fields[2].c_str());
    record.path = fields[3];
    record.first_error = fields[4];
    record.outputs.assign(fields.begin() + 5, fields.end());
    record.error_class.clear();
    // Only a failure carries a class, so a success keeps its last output whatever it is called.
    // With status 1, a last field "error=read" gives the class "read" and leaves the outputs.
    if (record.status != 0 && !record.outputs.empty() &&
        record.outputs.back().compare(0, class_prefix_length, class_prefix) == 0) {
        record.error_class = record.outputs.back().substr(class_prefix_length);
        record.outputs.pop_back();
    }
    return 0;
}

int journal_parse_record(const std::string& line, journal_record& record) {
    return record_of(journal_split_fields(line), record);
}

std::string journal_fields_line(const std::vector<std::string>& fields) {
    std::string line;
    for (const std::string& field : fields) {
        put_field(line, field);
    }
    // put_field sets a tab before each field, so the first one is cut off; no fields at all give a
    // bare line end.
    return line.empty() ? "\n" : line.substr(1) + '\n';
}

int journal_open(const std::string& name, std::string& error) {
    // O_APPEND sends each write to the end of the file, although reading the journal moves the
    // offset.
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = strerror(errno);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // The message is made before close(), which may change errno.
        error = errno == EWOULDBLOCK ? "in use by another run" : strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// The whole journal is read back at the end of every run: grown 64 KiB at a time, the text of
// 100,000 records was copied over and over.
static int read_all(int fd, std::string& text) {
    struct stat status;
    // The size only saves reallocations; the reading itself goes on to the end of the file
    // whatever fstat says.
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        text.reserve(static_cast<size_t>(status.st_size));
    }
    if (lseek(fd, 0, SEEK_SET) < 0) {
        return -1;
    }
    return read_to_end(fd, text);
}

int read_to_end(int fd, std::string& text) {
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            return 0;
        } else if (errno != EINTR) {
            return -1;
        }
    }
}

int journal_read(int fd, journal_run& run, std::vector<journal_record>& records) {
    std::string text;
    if (read_all(fd, text) != 0) {
        return 1;
    }
    // One allocation for the most records there can be, one per line end; the run line makes this
    // one too many.
    records.reserve(records.size() +
                    static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
    bool have_run = false;
    journal_record record;
    std::vector<std::string> fields;
    size_t start = 0;
    // Only lines with their line end count: a torn last line is the record of a file that was
    // not finished as far as the journal knows.
    for (size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        split_fields(text.data() + start, end - start, fields);
        // The first run line wins. Records before it are ignored, and a later run line is refused
        // by record_of, as it does not begin with "file".
        if (fields[0] == "run" && fields.size() >= 4 && fields[1] == "1" && !have_run) {
            run.letters = fields[2];
            run.output_dir = fields[3];
            run.paths.assign(fields.begin() + 4, fields.end());
            run.shard.clear();
            run.from_list = false;
            // From "/a", "shard=1/4", "list" this takes the list mark, then the share "1/4", and
            // stops at "/a". A last field that is neither mark nor absolute path is dropped.
            while (!run.paths.empty() && run.paths.back()[0] != '/') {
                if (run.paths.back() == list_field) {
                    run.from_list = true;
                } else if (run.paths.back().compare(0, shard_prefix_length, shard_prefix) == 0) {
                    run.shard = run.paths.back().substr(shard_prefix_length);
                }
                run.paths.pop_back();
            }
            have_run = true;
        } else if (have_run && record_of(fields, record) == 0) {
            // The moved-from record can be used again because record_of sets all its members.
            records.push_back(std::move(record));
        }
    }
    return have_run ? 0 : 1;
}

int journal_append(int fd, const std::string& line) {
    size_t done = 0;
    // A write may take only part of the line; the rest follows from where it stopped.
    while (done < line.size()) {
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int journal_start(int fd, const journal_run& run) {
    if (ftruncate(fd, 0) != 0) {
        return -1;
    }
    return journal_append(fd, journal_run_line(run));
}

int journal_continue(int fd) {
    off_t size = lseek(fd, 0, SEEK_END);
    // An empty journal counts as ended, so nothing is added to it.
    char last = '\n';
    if (size > 0 && pread(fd, &last, 1, size - 1) != 1) {
        return -1;
    }
    return last == '\n' ? 0 : journal_append(fd, "\n");
}
