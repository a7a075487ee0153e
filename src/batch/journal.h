// lumivert-batch's journal: the record of a run, and the only source of its summary and of a
// resume. A header line says what the run converts; then one line per finished file, written
// in one write() when the file is finished, so that a line is either whole or, after a crash,
// the torn last line, which is ignored and its file retried. Fields are tab-separated, with
// backslash, tab, newline and carriage return written as \\, \t, \n and \r.
//   run   1 LETTERS OUTPUT_DIR PATH... [shard=K/N] [list]
// The run's last fields, which an absolute path can never be, say which share of the files
// it converts (--shard) and that its files came from a --files-from list under its one PATH.
//   file  STATUS IMAGES PATH FIRST_ERROR OUTPUT... [error=CLASS]
// A failure's record ends with the library's class of its error (journal_error_class). The
// outputs are absolute names, so the last field cannot be taken for one, and a reader that
// knows nothing of the class reads it as an output of a failure, whose outputs nothing uses.
#pragma once

#include <string>
#include <vector>

struct journal_run {
    std::string letters;            // lumivert's option letters, d included
    std::string output_dir;         // -O's folder, absolute, or ""
    std::vector<std::string> paths; // the resolved paths given
    std::string shard;              // "K/N" for --shard, else ""
    bool from_list = false;         // the files came from --files-from under paths[0], --root
};

struct journal_record {
    int status = 1;
    int images = 0;
    std::string path; // absolute
    std::string first_error;
    std::vector<std::string> outputs;
    std::string error_class; // of a failure: "damaged", "not-gif", "write"...; "" when none
};

// The class of the record that follows a success under -d when the input could not be renamed:
// it undoes the success, and the file is converted again by a resume.
static constexpr char journal_rename_failed[] = "rename";

// The short name, for journals and scripts, of one of the library's error codes
// (LUMIVERT_E_*): "not-gif", "read", "damaged", "write", "no-memory"...; "" for LUMIVERT_OK.
std::string journal_error_class(int error);

std::string journal_run_line(const journal_run& run);
std::string journal_record_line(const journal_record& record);

// Splits a line written by journal_record_line (without its line end). 0, or 1 when it is not
// a whole record.
int journal_parse_record(const std::string& line, journal_record& record);

// The escaped tab-separated fields of a line, and back.
std::string journal_fields_line(const std::vector<std::string>& fields);
std::vector<std::string> journal_split_fields(const std::string& line);

// Opens (creating it) and locks the journal against a second run. Returns the descriptor, or -1
// with `error` saying why ("in use by another run" when another holds the lock).
int journal_open(const std::string& name, std::string& error);

// Reads what the journal holds: 0 with the run and every whole record, 1 when it holds no run.
int journal_read(int fd, journal_run& run, std::vector<journal_record>& records);

// Starts a new run in the journal: what it held is dropped. 0, or -1 with errno set.
int journal_start(int fd, const journal_run& run);

// Prepares an old journal for appending: ends a torn last line, so that the next record begins
// on a line of its own. 0, or -1 with errno set.
int journal_continue(int fd);

// One line in one write(). 0, or -1 with errno set.
int journal_append(int fd, const std::string& line);

// Appends what is left to read of `fd` to `text`. 0, or -1 with errno set.
int read_to_end(int fd, std::string& text);
