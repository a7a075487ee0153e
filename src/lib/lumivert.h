/* liblumivert: GIF streams (87a and 89a) converted to PNG files, one file per image, or to one
 * animated PNG, in memory or on disk, exactly as the programs lumivert(1) and lumivert-apng(1)
 * convert them: the same bytes, the same messages, the same status.
 *
 * A context holds one conversion at a time and may be used again for the next; distinct
 * contexts may convert on different threads at once. A worker pool compresses the image data;
 * one pool may serve many contexts at once. Every function is C, so that any language can
 * bind it. See lumivert(3).
 *
 * Every failure is a value: a status (0 or 1, the program's exit status for that input), an
 * error code from enum lumivert_error with lumivert_strerror's text for it, and the first
 * message that tells why. A NULL context, callback or record where one is needed gives status 1
 * and LUMIVERT_E_INVALID, and nothing is read or written. */
#ifndef LUMIVERT_H
#define LUMIVERT_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The version text, "lumivert 0.6 (beta)" for instance, so that a program can check what it
 * linked against, and the line the programs print after it: the compiler date and the libpng
 * and zlib it was built with. */
const char* lumivert_version(void);
const char* lumivert_build_line(void);

/* What went wrong. The values are fixed for this SONAME; new ones are only ever added. */
enum lumivert_error {
    LUMIVERT_OK = 0,
    LUMIVERT_E_INVALID = 1,     /* a NULL or out-of-range argument (system_error EINVAL) */
    LUMIVERT_E_NOT_GIF = 2,     /* no GIF signature (or not even its six bytes) */
    LUMIVERT_E_READ = 3,        /* the input could not be opened or read, or ends early:
                                   system_error is errno, or 0 for a truncated stream */
    LUMIVERT_E_NO_IMAGE = 4,    /* the stream holds no complete image */
    LUMIVERT_E_DAMAGED = 5,     /* damaged image data or blocks; salvage (LUMIVERT_OPT_RECOVER)
                                   keeps the images before and what was read of the broken one.
                                   Also an image of no pixels (a width or height of 0), whose
                                   PNG header libpng refuses */
    LUMIVERT_E_UNSUPPORTED = 6, /* a block lumivert does not convert, such as a Plain Text
                                   Extension (LUMIVERT_OPT_SKIP_PLAIN_TEXT skips those) */
    LUMIVERT_E_WRITE = 7,       /* an output could not be created, written or renamed, or the
                                   output callback refused it: system_error is errno, 0 for a
                                   callback's refusal, EEXIST for an animation that would take
                                   its own input's name */
    LUMIVERT_E_LIMIT = 8,       /* an image or the stream is over a pixel limit */
    LUMIVERT_E_CANCELLED = 9,   /* the progress callback asked to stop */
    LUMIVERT_E_NO_MEMORY = 10,  /* memory ran out (system_error ENOMEM) */
    LUMIVERT_E_INTERNAL = 11    /* libpng refused the data written; a fault of lumivert's */
};

/* A short English text for an error code, "not a GIF file" for instance; never NULL (an unknown
 * code gives "unknown error"). */
const char* lumivert_strerror(int error);

/* A worker pool of `threads` threads in all that compress, the calling thread of each
 * conversion included (1 starts no worker); 0 for one per CPU the process may run on, and more
 * than the CPUs are capped at the CPUs. NULL when it cannot be created, or, with errno EINVAL,
 * for a negative count. lumivert_pool_free joins its workers; a context still using the pool
 * keeps it until the context is freed (using a pool pointer after lumivert_pool_free is
 * undefined, as for any freed object).
 *
 * Fork: the child of a process that has a pool may go on using it (and every context) as in
 * the parent: the pool's workers are not copied by fork, so the child's pool forgets them and
 * starts its own with the next image that needs them. A fork while another thread converts
 * gives the child that conversion's context in an unknown state: free it unused. */
typedef struct lumivert_pool lumivert_pool;
lumivert_pool* lumivert_pool_create(int threads);
void lumivert_pool_free(lumivert_pool* pool);

/* The thread count the programs use: the CPUs the process may run on, capped by the
 * LUMIVERT_THREADS environment setting when it is set. A setting that is not a whole number
 * from 1 up is reported on `errors` (when not NULL) with the line the programs print, and the
 * CPUs are used. */
int lumivert_threads_from_environment(FILE* errors);

/* A context converts on `pool` (NULL: on the calling thread alone), with every option at its
 * default. NULL when memory runs out. */
typedef struct lumivert_context lumivert_context;
lumivert_context* lumivert_context_create(lumivert_pool* pool);
void lumivert_context_free(lumivert_context* context);

/* The options, each set by its own call so that new ones never change a record's layout. The
 * defaults are those of a command line without letters: progress shown, Software text written,
 * everything else off, and no pixel limit. */
enum lumivert_option {
    LUMIVERT_OPT_RENAME_SOURCE = 1,   /* -d: rename the input after success (path only); 0/1 */
    LUMIVERT_OPT_HISTOGRAM = 2,       /* -h: hIST chunks for palette images; 0/1 */
    LUMIVERT_OPT_INTERLACE = 3,       /* -i: Adam7-interlaced files; 0/1 */
    LUMIVERT_OPT_PROGRESS = 4,        /* 0 for -p: no progress display in the messages; 0/1 */
    LUMIVERT_OPT_RECOVER = 5,         /* -r: salvage damaged GIFs; 0/1 */
    LUMIVERT_OPT_SOFTWARE = 6,        /* 0 for -s: no Software text chunk; 0/1 */
    LUMIVERT_OPT_SKIP_PLAIN_TEXT = 7, /* -t: skip Plain Text Extensions, not refuse; 0/1 */
    LUMIVERT_OPT_IMAGE_PIXELS = 8,    /* the most pixels (width x height) of one image, or of
                                         the animation's canvas; 0 for no limit */
    LUMIVERT_OPT_STREAM_PIXELS = 9,   /* the most pixels of all images of a stream together;
                                         0 for no limit */
    LUMIVERT_OPT_SMALLEST = 10,       /* --smallest: the same chunks and pixels, the image data
                                         made as small as a fast search allows (filters tried on
                                         samples, libdeflate's strongest level); the bytes still
                                         do not depend on the thread count; 0/1 */
    LUMIVERT_OPT_SYNC = 11            /* 1: each output file's data is synced (fdatasync)
                                         before its rename and its folder (fsync) after, so
                                         that a machine crash never leaves a name with less
                                         than its bytes; 0/1, default 0 */
};

/* 0, or LUMIVERT_E_INVALID for a NULL context, an unknown option or a value out of its range
 * (negative, or not 0/1 for a flag); the option is then unchanged. An option set applies from
 * the next conversion on. */
int lumivert_set_option(lumivert_context* context, int option, long long value);
/* The option's value, or -1 for a NULL context or an unknown option. */
long long lumivert_get_option(const lumivert_context* context, int option);

/* The messages: what the program prints on its standard output (LUMIVERT_STDOUT: headings,
 * counts, the progress display) and standard error (LUMIVERT_STDERR: everything the decoder
 * finds, the colour analysis, every problem), byte for byte and in order, handed to a callback
 * or written to two FILEs. Without either, messages are dropped. The program's banner line is
 * not a message of a conversion. */
enum { LUMIVERT_STDOUT = 1, LUMIVERT_STDERR = 2 };
typedef void (*lumivert_message_fn)(void* user, int stream, const char* text, size_t length);
void lumivert_set_message_callback(lumivert_context* context, lumivert_message_fn callback,
                                   void* user);
void lumivert_set_message_files(lumivert_context* context, FILE* out, FILE* err);

/* Progress, and the way to stop: during a conversion the callback is called on the converting
 * thread at least every 50 ms of work (and at most about every millisecond), with what is being
 * done. A non-zero return cancels the conversion: it ends with LUMIVERT_E_CANCELLED and leaves
 * what a stream that fails leaves, whatever the sink and wherever the cancel comes, even with
 * salvage: no output (no file under an output's name, whose older file stays as it was, no
 * temporary file, nothing handed to the output callback) and no -d rename. Outputs are
 * completed (renamed into place, or handed to the callback) only once the stream has been read
 * and every image written, which is after the last call; lumivert_images_memory and
 * lumivert_images_stream alone hand images over before, and keep what they handed out (see
 * there). The context may convert again. The
 * record is valid only during the call. NULL removes the callback. */
enum { LUMIVERT_READING = 1, LUMIVERT_WRITING = 2 };
typedef struct lumivert_progress {
    int stage;       /* LUMIVERT_READING the stream, or LUMIVERT_WRITING an output */
    int image;       /* the image being read or written, from 1; 0 for an animation, whose
                        done and total count its frames */
    long long done;  /* the image's rows done so far */
    long long total; /* the image's rows in all */
} lumivert_progress;
typedef int (*lumivert_progress_fn)(void* user, const lumivert_progress* progress);
void lumivert_set_progress_callback(lumivert_context* context, lumivert_progress_fn callback,
                                    void* user);

/* One complete output: its name, as the program names it for an input called `name` (standard
 * input's names when `name` is NULL: noname.png, noname.p01, ... or noname.apng), and the PNG
 * file's bytes, valid only during the call. Return 0 to go on; any other value fails the output
 * as a failed write would (LUMIVERT_E_WRITE), and the conversion's status becomes 1. */
typedef int (*lumivert_output_fn)(void* user, const char* name, const unsigned char* png,
                                  size_t length);

/* The name of an output, as the programs name it for the input file `input_name`: image 0 is
 * NAME.png, image N is NAME.pNN (.p01, .p02, ..., .p100 ...), and with `animation` 1 the one
 * output is NAME.apng, where NAME is `input_name` without its .gif (or .GIF, _gif, _GIF)
 * ending, else without its last .suffix. Like snprintf: the length of the whole name, of which
 * size - 1 bytes at most are stored, NUL-terminated; -1 for a NULL name or a negative image. */
int lumivert_output_name(const char* input_name, int image, int animation, char* buffer,
                         size_t size);

/* What a conversion gave: the outputs completed, and the exit status the program would give
 * for this input alone (0 converted, 1 failed). Out of memory gives status 1 and out_of_memory
 * 1; the context stays usable. On failure, `error` says what went wrong (LUMIVERT_OK on
 * success), `system_error` the errno behind it (0 when none), and `message` the first of the
 * messages that tells why, without its line end ("" on success). `outputs` are the names of the
 * outputs completed, `output_count` (== images) of them, in image order and followed by a NULL:
 * the files' paths written on disk, or the names handed to the callback. The strings belong to the
 * context and stay valid until its next conversion or its freeing. */
typedef struct lumivert_result {
    int images;
    int status;
    int out_of_memory;
    int error;
    int system_error;
    const char* message;
    int output_count;
    const char* const* outputs;
    int reserved[8]; /* zero; for fields added without changing the record's size */
} lumivert_result;

/* A GIF stream in memory or read from `input` (not closed) to PNG files, one per image,
 * handed to `output`. Each image is written as soon as it is decoded and its pixels freed; the
 * PNG files wait in memory, compressed, and are handed over in order once the stream has been
 * read, where lumivert_convert_path renames its files into place. The return value is the
 * result's status; `result` may be NULL. */
int lumivert_convert_memory(lumivert_context* context, const void* gif, size_t length,
                            const char* name, lumivert_output_fn output, void* user,
                            lumivert_result* result);
int lumivert_convert_stream(lumivert_context* context, FILE* input, const char* name,
                            lumivert_output_fn output, void* user, lumivert_result* result);

/* Images as they come, for a caller that wants each image as soon as it is decoded (as an
 * image library iterates over the frames of an animation): the same conversion as
 * lumivert_convert_memory and lumivert_convert_stream, with each PNG handed to `output` as soon
 * as it is complete instead of once the stream has been read, and its bytes freed when the
 * callback returns, so that memory follows the images in flight and not the frame count. An
 * image's PNG is complete once the next image has been read, or the stream has ended for the
 * last one: the blocks after the last image belong in its PNG. The names, the bytes of every
 * image handed over, the messages and the status are those of lumivert_convert_memory on the
 * same stream; the messages of the writing still come after the stream has been read, and so
 * does the result, after the last image.
 *
 * A stream that fails, or a cancel, has handed out the images complete by then, k of them
 * (result.images and output_count, whose names the outputs list), and the conversion's status
 * is 1 with the failing error and message, as lumivert_convert_memory's. The last image read
 * before a stream fails is handed over as salvage (LUMIVERT_OPT_RECOVER) keeps it, so that
 * without salvage a failing stream hands out, byte for byte, the first images of those salvage
 * keeps; with salvage the images are those the program keeps. After a refusal (a non-zero
 * return) no further image is written or handed over, as after an output the program cannot
 * create: the stream is still read to its end, for the status (1, LUMIVERT_E_WRITE) and the
 * messages, which then lack those of writing the images not written. A cancel hands over
 * nothing more. -d has no meaning here: no input is renamed. */
int lumivert_images_memory(lumivert_context* context, const void* gif, size_t length,
                           const char* name, lumivert_output_fn output, void* user,
                           lumivert_result* result);
int lumivert_images_stream(lumivert_context* context, FILE* input, const char* name,
                           lumivert_output_fn output, void* user, lumivert_result* result);

/* A GIF file on disk, exactly as the program converts a file named on its command line: `path`
 * or path.gif is opened, the heading printed, the outputs written under their names (in
 * `output_dir` when it is not NULL, else beside the input), each to a temporary file renamed
 * into place when complete, and -d applied. A NULL `path` converts standard input (left open)
 * as the program does when no file is named: the heading "stdin:", the outputs noname.png, ...
 * (or noname.apng), no -d. */
int lumivert_convert_path(lumivert_context* context, const char* path, const char* output_dir,
                          lumivert_result* result);

/* The same three for lumivert-apng: the whole stream as one animated PNG. */
int lumivert_apng_memory(lumivert_context* context, const void* gif, size_t length,
                         const char* name, lumivert_output_fn output, void* user,
                         lumivert_result* result);
int lumivert_apng_stream(lumivert_context* context, FILE* input, const char* name,
                         lumivert_output_fn output, void* user, lumivert_result* result);
int lumivert_apng_path(lumivert_context* context, const char* path, const char* output_dir,
                       lumivert_result* result);

/* Many files on disk, as the programs convert the files named on their command lines: each of
 * the `count` paths exactly as lumivert_convert_path (lumivert_apng_path when `animation` is 1)
 * converts it, in output_dirs[i] when `output_dirs` is not NULL, with the same messages on the
 * context's streams, the same files and the same results, in input order. While the outputs of
 * one input compress, the next ones (a few at most) are read and decoded on threads of their own,
 * each with a context on the context's pool; but each input is finished in order: its outputs
 * take their names and -d renames it once every input before it has done so, and its messages
 * are written once those of every input before it are. An input that the ones before it could
 * change (one's output, one's -d name, a path through a symbolic link) waits until they are
 * finished. `done`, when not NULL, is called on the calling thread with each input's index and
 * result (valid until it returns), in input order, after the input's messages. An input that runs
 * out of memory is the last: no later input leaves a file or a message. On a context made
 * without a pool, on a pool of one thread or with a progress callback, the inputs are converted
 * one after the other on the calling thread. The return value is the number of inputs finished,
 * or -1 (EINVAL) for a NULL context or `paths` or a negative count. */
typedef void (*lumivert_path_done_fn)(void* user, int index, const lumivert_result* result);
int lumivert_convert_paths(lumivert_context* context, const char* const* paths,
                           const char* const* output_dirs, int count, int animation,
                           lumivert_path_done_fn done, void* user);

/* Image facts, without converting or writing anything: the logical screen, the loop count and
 * every image's descriptor with the Graphic Control Extension before it. The image data is
 * skipped, not decoded, so a probe costs a read of the stream and a few bytes per image. */
typedef struct lumivert_image_info {
    int width;
    int height;
    int left;
    int top;
    int interlaced;         /* 0/1 */
    int delay;              /* hundredths of a second; 0 without a Graphic Control Extension */
    int disposal;           /* 0-7 as written; 0 without a Graphic Control Extension */
    int transparent;        /* the transparent colour index, -1 for none */
    int colours;            /* entries of the colour table the image uses: its local table's,
                               else the global one's, else 0 */
    int local_colour_table; /* 0/1 */
    int reserved[6];        /* zero */
} lumivert_image_info;

typedef struct lumivert_info {
    char version[4]; /* "87a", "89a" or what the stream says, NUL-terminated */
    int width;       /* the logical screen */
    int height;
    int background;              /* the background colour index as written */
    int aspect;                  /* the pixel aspect byte as written (0: square or unknown) */
    int global_colours;          /* entries of the global colour table, 0 without one */
    int loop_count;              /* the NETSCAPE2.0 loop count (0: forever), -1 without one; of
                                    several the last, as lumivert-apng and browsers take it */
    int image_count;             /* image descriptors read, the one a cut stream ends in too */
    lumivert_image_info* images; /* image_count of them, in stream order */
    int error;                   /* LUMIVERT_OK, or why reading stopped before the trailer:
                                    the code a conversion without salvage gives (plain text
                                    and unknown extensions are read past) */
    int system_error;            /* errno behind `error`, 0 when none */
    const char* message;         /* the decoder's words for `error`, "" when none */
} lumivert_info;

/* The return value is the info's error. *info is set to a record to be freed with
 * lumivert_info_free, holding what was read before any fault (NULL only when memory ran out,
 * with LUMIVERT_E_NO_MEMORY, or for a NULL argument, with LUMIVERT_E_INVALID). The stream is
 * not closed. lumivert_probe_path opens `path` as given (no .gif added). */
int lumivert_probe_memory(const void* gif, size_t length, lumivert_info** info);
int lumivert_probe_stream(FILE* input, lumivert_info** info);
int lumivert_probe_path(const char* path, lumivert_info** info);
void lumivert_info_free(lumivert_info* info);

/* The programs' handling of SIGINT, SIGTERM, SIGHUP and SIGPIPE, for a program that converts
 * on disk: the temporary file of every output being written (on any thread) is removed, then
 * the process ends by the same signal. Signals ignored at the call stay ignored. Call it once,
 * from the thread that should take the signals. SIGXFSZ is ignored unless the caller handles
 * it, so that a file-size limit fails the write instead of killing the process. */
void lumivert_catch_ending_signals(void);

/* The temporary files that outputs are written to (".lumivert-" and six letters or digits, in
 * the output's folder) are locked by their writer while it lives. A writer killed without
 * warning (SIGKILL, a crash) leaves its files behind; these remove them and never a file that
 * a conversion under way, in any process, still holds. lumivert_remove_stale_temporary: 1 after
 * removing `path`, 0 when it is left (held, another user's, not of that name, or on a file
 * system without locks). lumivert_remove_stale_temporaries: the count removed in `folder`. */
int lumivert_remove_stale_temporary(const char* path);
int lumivert_remove_stale_temporaries(const char* folder);
/* 1 when `file_name` (a name without its folder) has the temporary files' pattern, else 0. */
int lumivert_is_temporary_name(const char* file_name);

/* For a program at its start: a standard descriptor (0, 1 or 2) it was started without would go
 * to the first file it opens, and its messages into that file. Each closed one is held on
 * /dev/null, opened the other way round, so that using it still fails as on a closed
 * descriptor. */
void lumivert_hold_standard_descriptors(void);

#ifdef __cplusplus
}
#endif

#endif
