/* liblumivert: GIF streams (87a and 89a) converted to PNG files, one file per image, or to one
 * animated PNG, in memory or on disk, exactly as the programs lumivert(1) and lumivert-apng(1)
 * convert them: the same bytes, the same messages, the same status.
 *
 * A context holds one conversion at a time and may be used again for the next; distinct
 * contexts may convert on different threads at once. A worker pool compresses the image data;
 * one pool may serve many contexts at once. Every function is C, so that any language can
 * bind it. See lumivert(3). */
#ifndef LUMIVERT_H
#define LUMIVERT_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The version text, "lumivert 0.6 (beta)" for instance, so that a program can check what it
 * linked against. */
const char* lumivert_version(void);

/* The option letters of the programs, as fields. lumivert_options_init gives the settings of a
 * command line without letters: progress shown, Software text written, everything else off. */
typedef struct lumivert_options {
    int rename_source;    /* -d: rename the input after success (lumivert_convert_path only) */
    int write_histogram;  /* -h: hIST chunks for palette images */
    int write_interlaced; /* -i: Adam7-interlaced files */
    int show_progress;    /* 0 for -p: no progress display on the standard output messages */
    int recover_corrupt;  /* -r: salvage damaged GIFs */
    int write_software;   /* 0 for -s: no Software text chunk */
    int skip_plain_text;  /* -t: skip Plain Text Extensions instead of refusing the file */
} lumivert_options;

void lumivert_options_init(lumivert_options* options);

/* A worker pool of `threads` threads in all that compress, the calling thread of each
 * conversion included (1 starts no worker); 0 for one per CPU the process may run on. NULL
 * when it cannot be created. Free it only after every context that uses it is freed; freeing
 * joins its workers. */
typedef struct lumivert_pool lumivert_pool;
lumivert_pool* lumivert_pool_create(int threads);
void lumivert_pool_free(lumivert_pool* pool);

/* A context converts with `options` (NULL: lumivert_options_init's) on `pool` (NULL: on the
 * calling thread alone). NULL when memory runs out. */
typedef struct lumivert_context lumivert_context;
lumivert_context* lumivert_context_create(const lumivert_options* options, lumivert_pool* pool);
void lumivert_context_free(lumivert_context* context);
void lumivert_set_options(lumivert_context* context, const lumivert_options* options);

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

/* One complete output: its name, as the program names it for an input called `name` (standard
 * input's names when `name` is NULL: noname.png, noname.p01, ... or noname.apng), and the PNG
 * file's bytes, valid only during the call. Return 0 to go on; any other value fails the output
 * as a failed write would, and the conversion's status becomes 1. */
typedef int (*lumivert_output_fn)(void* user, const char* name, const unsigned char* png,
                                  size_t length);

/* What a conversion gave: the outputs completed, and the exit status the program would give
 * for this input alone (0 converted, 1 failed). Out of memory gives status 1 and out_of_memory
 * 1; the context stays usable. */
typedef struct lumivert_result {
    int images;
    int status;
    int out_of_memory;
} lumivert_result;

/* A GIF stream in memory or read from `input` (not closed) to PNG files, one per image,
 * handed to `output`. The return value is the result's status. */
int lumivert_convert_memory(lumivert_context* context, const void* gif, size_t length,
                            const char* name, lumivert_output_fn output, void* user,
                            lumivert_result* result);
int lumivert_convert_stream(lumivert_context* context, FILE* input, const char* name,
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

/* The programs' handling of SIGINT, SIGTERM, SIGHUP and SIGPIPE, for a program that converts
 * on disk: the temporary file of every output being written (on any thread) is removed, then
 * the process ends by the same signal. Signals ignored at the call stay ignored. Call it once,
 * from the thread that should take the signals. SIGXFSZ is ignored unless the caller handles
 * it, so that a file-size limit fails the write instead of killing the process. */
void lumivert_catch_ending_signals(void);

#ifdef __cplusplus
}
#endif

#endif
