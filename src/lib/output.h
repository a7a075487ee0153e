// The output files of the conversions on disk. Each is written to a temporary file in its
// directory and renamed over its name only when it is complete, so that neither a failure nor a
// signal leaves a partial file under an output's name or destroys an older file of that name.
// Several outputs may be written at once on different threads (one per conversion). The
// programs catch the ending signals once; the drivers open and finish each output here.
#pragma once

#include <cstdio>
#include <string>

#include "store/store.h"

namespace lumivert {

// SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the temporary file of every output being written,
// then end the program by the same signal. A signal the program was started with ignored stays
// ignored. The thread that calls this one takes the signals of the others. SIGXFSZ is ignored
// unless the caller handles it, so that a file-size limit fails the write instead of killing
// the program.
void catch_ending_signals();

// errno after open_beside refused a FIFO, a device or a socket under the output's name: no
// system error says that, so report_file_error has words of its own for it.
constexpr int not_a_regular_file = -1;

// The system's report of a file that could not be created, written or renamed, with errno,
// noted as why the conversion fails on `watch` (null: a failure before it says why).
void report_file_error(const std::string& name, FILE* errors, conversion_watch* watch);
// Its words for one errno, not_a_regular_file included.
const char* file_error_text(int error);

struct pending_output;

// The stream that outputs on disk are written through, made once per context and handed each
// output's temporary file in turn, for the reason lumivert's inputs have one (gif/input.h).
struct reusable_output {
    FILE* stream;            // null until the first output
    pending_output* current; // the output it writes; null between outputs
    // The file system of the last output, asked once: whether closing its files reports nothing.
    int device_known;
    unsigned long device;
    int device_closes_quietly;
    // The same answer for the folder of the last unnamed output (open_beside), which has no
    // device to ask by until a call finds it.
    int folder_known;
    char folder[4096];
    int folder_closes_quietly;
};

void free_reusable_output(reusable_output& reusable);

// The temporary file of one output: its name, its place in the table the signal handler reads
// (-1 when the table was full: the file then goes unremoved by a signal), its descriptor, the
// errno of its first failed write (0 while none failed) and the reusable stream it is written
// through, if any.
struct pending_output {
    char name[4096];
    int slot;
    int fd;
    int write_error;
    reusable_output* reuse;
    int locked;  // 1 while the writer's lock is on the file (remove_stale_temporary)
    int lock_fd; // from the close on, the descriptor that keeps the lock; -1 for none
    // 1 when the file's own descriptor stays open from the stream's close to the rename, to
    // hold the lock there: its file system's close reports nothing that the writes did not.
    int open_to_rename;
    int sync; // 1: synced before its rename, its folder after (LUMIVERT_OPT_SYNC)
    // 1 for a file made without a name (O_TMPFILE): `name` is empty, no lock is needed, and the
    // file is linked under the output's name at the end, or vanishes with its descriptor.
    int unnamed;
};

// The open temporary file for `output_name`. It gets the permission bits (0777 at most) of the
// regular file it will replace when that file is the caller's own, else those a new file gets,
// and has no more than these from its creation on. A FIFO, a device or a socket under the name
// is refused. With refuse_unwritable 1, an existing output that opening for writing would
// refuse (a directory, a file the user may not write) is refused as that would, rather than
// replaced. The file is written through `reuse`'s stream when that is given and free, else
// through one of its own. Null with errno set when there is no file to write; ENOMEM is the
// system running out of memory.
FILE* open_beside(const std::string& output_name, int refuse_unwritable, pending_output* pending,
                  reusable_output* reuse);

// Closes `output`. When `failed` is 0, every write, the close and the rename succeed, the file
// takes `output_name` and the result is 0; otherwise it is removed, whatever had the name stays,
// and the result is 1. A failed write, close or rename is reported under `output_name` on
// `errors`, after whatever the writer printed, and noted on `watch` when `failed` was 0.
int finish_beside(FILE* output, pending_output* pending, const std::string& output_name, int failed,
                  FILE* errors, conversion_watch* watch);

// A closed temporary file waiting for its rename, for a stream whose outputs are all written
// before any is renamed: its name ("" for an unnamed file, which lock_fd then holds), in a buffer
// of the caller's that lives as long as the file is pending, and its place in the signal
// handler's tables.
struct kept_output {
    char* name;
    int slot;
    int lock_fd; // holds the writer's lock until the rename or the removal; -1 for none
    int sync;    // its folder is synced after the rename
};

// Closes `output` as finish_beside does but keeps the file pending: 0 with `kept` filled and the
// name copied into `kept_name` (strlen(pending->name) + 1 bytes), which the handler then reads;
// 1 after the file was removed (a failed close is reported as finish_beside reports it).
int close_beside(FILE* output, pending_output* pending, const std::string& output_name, int failed,
                 FILE* errors, conversion_watch* watch, char* kept_name, kept_output* kept);
// The kept file takes `output_name` (0), or is removed after the failure was reported (1).
int rename_kept(kept_output* kept, const std::string& output_name, FILE* errors,
                conversion_watch* watch);
void remove_kept(kept_output* kept);

// 1 after removing `path`, a temporary file of ours (".lumivert-" and six letters or digits, a
// regular file of this user) whose writer has ended, by a crash or a SIGKILL: no process holds
// its lock. 0 when it is left: a conversion under way holds it, it is another user's, it is no
// temporary file of ours, or its file system has no locks.
// 1 when a file name (without its folder) has the temporary files' pattern: ".lumivert-" and six
// letters or digits.
int temporary_file_name(const char* name);
int remove_stale_temporary(const char* path);
// The same for every file of that name in `folder`: the count removed.
int remove_stale_temporaries(const char* folder);

} // namespace lumivert
