/* lumivert._lumivert, the extension under the Python package lumivert (python/lumivert), which
 * gives it its Python face: each call converts with a context of its own on a worker pool the
 * module keeps for each thread count asked for; the interpreter lock is released for the whole
 * conversion (the callbacks collect into C buffers and touch no Python object but the signal
 * check's; those of images() take the lock back for each image), so that threads convert in
 * parallel. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <lumivert.h>

#include <unistd.h>

/* Pools by thread count, made under the interpreter lock on first use and kept until the module
 * goes. A count above the last slot shares the last slot's pool: the library caps a pool at the
 * CPUs anyway. A child of fork goes on with them: the library restarts their workers there. */
#define POOL_SLOTS 257
static lumivert_pool* pools[POOL_SLOTS];

struct buffer {
    char* bytes;
    size_t length;
    size_t capacity;
    int failed;
};

static int buffer_append(struct buffer* buffer, const void* bytes, size_t n) {
    if (buffer->failed) {
        return 1;
    }
    if (buffer->length + n > buffer->capacity) {
        size_t capacity = buffer->capacity == 0 ? 256 : buffer->capacity;
        while (capacity < buffer->length + n) {
            capacity *= 2;
        }
        char* grown = realloc(buffer->bytes, capacity);
        if (grown == NULL) {
            buffer->failed = 1;
            return 1;
        }
        buffer->bytes = grown;
        buffer->capacity = capacity;
    }
    if (n > 0) {
        memcpy(buffer->bytes + buffer->length, bytes, n);
    }
    buffer->length += n;
    return 0;
}

/* Outputs are kept as name, NUL, length (size_t), bytes, one after another in one buffer. The
 * exception a signal handler raised waits here until the conversion has unwound. */
struct collected {
    struct buffer outputs;
    struct buffer messages;
    size_t output_count;
    double last_check;
    int signals;        /* whether to look for Ctrl-C's handler */
    PyObject* progress; /* the caller's progress callable, or NULL */
    PyObject *raised_type, *raised_value, *raised_traceback;
};

static int collect_output(void* user, const char* name, const unsigned char* png, size_t length) {
    struct collected* collected = user;
    struct buffer* outputs = &collected->outputs;
    if (buffer_append(outputs, name, strlen(name) + 1) ||
        buffer_append(outputs, &length, sizeof length) || buffer_append(outputs, png, length)) {
        return 1;
    }
    ++collected->output_count;
    return 0;
}

static void collect_message(void* user, int stream, const char* text, size_t length) {
    struct collected* collected = user;
    if (stream == LUMIVERT_STDERR) {
        buffer_append(&collected->messages, text, length);
    }
}

static double seconds_now(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

/* Ctrl-C: Python runs its signal handlers on the main thread alone, and only with the
 * interpreter lock, which this takes back for a moment at most every SIGNAL_CHECK_SECONDS, so
 * that a thread running Python code meanwhile slows the conversion little. The library calls it
 * at least every 50 ms of work, which keeps the answer to a signal well within 0.2 s. */
#define SIGNAL_CHECK_SECONDS 0.02

/* The caller's progress callable, under the interpreter lock, with (stage, image, done, total):
 * False cancels, and so does an exception, which waits here until the conversion has unwound. */
static int report_progress(struct collected* collected, const lumivert_progress* progress) {
    PyObject* answer = PyObject_CallFunction(collected->progress, "(iiLL)", progress->stage,
                                             progress->image, progress->done, progress->total);
    if (answer == NULL) {
        PyErr_Fetch(&collected->raised_type, &collected->raised_value,
                    &collected->raised_traceback);
        return 1;
    }
    int stop = answer == Py_False;
    Py_DECREF(answer);
    return stop;
}

static int check_signals(void* user, const lumivert_progress* progress) {
    struct collected* collected = user;
    double now = seconds_now();
    int signals_due = collected->signals && now - collected->last_check >= SIGNAL_CHECK_SECONDS;
    if (!signals_due && collected->progress == NULL) {
        return 0;
    }
    PyGILState_STATE state = PyGILState_Ensure();
    int stop = 0;
    if (signals_due) {
        collected->last_check = now;
        stop = PyErr_CheckSignals() != 0;
        if (stop) {
            PyErr_Fetch(&collected->raised_type, &collected->raised_value,
                        &collected->raised_traceback);
        }
    }
    if (!stop && collected->progress != NULL) {
        stop = report_progress(collected, progress);
    }
    PyGILState_Release(state);
    return stop;
}

/* [(name, png)], the names as bytes for the package to decode with the file-system encoding. */
static PyObject* images_of(const struct collected* collected) {
    PyObject* images = PyList_New(0);
    const char* at = collected->outputs.bytes;
    for (size_t index = 0; images != NULL && index < collected->output_count; ++index) {
        size_t name_length = strlen(at);
        size_t length;
        memcpy(&length, at + name_length + 1, sizeof length);
        const char* png = at + name_length + 1 + sizeof length;
        PyObject* image =
            Py_BuildValue("(y#y#)", at, (Py_ssize_t)name_length, png, (Py_ssize_t)length);
        if (image == NULL || PyList_Append(images, image) != 0) {
            Py_CLEAR(images);
        }
        Py_XDECREF(image);
        at = png + length;
    }
    return images;
}

/* 0 asks for the programs' count: LUMIVERT_THREADS, else the CPUs, read at each call. */
static lumivert_pool* pool_for(int threads) {
    if (threads == 0) {
        threads = lumivert_threads_from_environment(NULL);
    }
    int slot = threads < POOL_SLOTS ? threads : POOL_SLOTS - 1;
    if (pools[slot] == NULL) {
        pools[slot] = lumivert_pool_create(slot);
    }
    return pools[slot];
}

/* The name as bytes (or None), as the package encodes it; 0 with an exception set when it
 * cannot be a C string. */
static int name_of(PyObject* object, const char** name) {
    *name = NULL;
    if (object == Py_None) {
        return 1;
    }
    if (!PyBytes_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "the name must be bytes or None");
        return 0;
    }
    *name = PyBytes_AS_STRING(object);
    if (strlen(*name) != (size_t)PyBytes_GET_SIZE(object)) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte in the name");
        return 0;
    }
    return 1;
}

/* A GIF stream's buffer, or a file descriptor to read it from (the caller's, left open: this
 * reads a duplicate); 0 with an exception set when it is neither. */
static int source_of(PyObject* source, Py_buffer* data, FILE** input) {
    if (!PyLong_Check(source)) {
        return PyObject_GetBuffer(source, data, PyBUF_SIMPLE) == 0;
    }
    long descriptor = PyLong_AsLong(source);
    if (descriptor == -1 && PyErr_Occurred()) {
        return 0;
    }
    int own = descriptor < 0 || descriptor > INT_MAX ? -1 : dup((int)descriptor);
    *input = own < 0 ? NULL : fdopen(own, "rb");
    if (*input == NULL) {
        if (own >= 0) {
            close(own);
        }
        PyErr_SetFromErrno(PyExc_OSError);
        return 0;
    }
    return 1;
}

static void release_source(Py_buffer* data, FILE* input) {
    if (input != NULL) {
        fclose(input);
    } else {
        PyBuffer_Release(data);
    }
}

typedef int (*convert_fn)(lumivert_context*, const void*, size_t, const char*, lumivert_output_fn,
                          void*, lumivert_result*);
typedef int (*stream_fn)(lumivert_context*, FILE*, const char*, lumivert_output_fn, void*,
                         lumivert_result*);
typedef int (*path_fn)(lumivert_context*, const char*, const char*, lumivert_result*);

/* What every conversion takes after its input, as one tuple: (animation, interlace, histogram,
 * salvage, software, skip_plain_text, smallest, threads, image_pixels, stream_pixels,
 * check_signals, progress), progress being a callable or None. */
struct settings {
    int animation, interlace, histogram, salvage, software, skip_plain_text, smallest, threads;
    long long image_pixels, stream_pixels;
    int signals;
    PyObject* progress;
};

/* A converter of PyArg_ParseTuple's "O&". */
static int settings_of(PyObject* tuple, void* out) {
    struct settings* s = out;
    if (!PyTuple_Check(tuple)) {
        PyErr_SetString(PyExc_TypeError, "the settings must be a tuple");
        return 0;
    }
    return PyArg_ParseTuple(tuple, "pppppppiLLpO", &s->animation, &s->interlace, &s->histogram,
                            &s->salvage, &s->software, &s->skip_plain_text, &s->smallest,
                            &s->threads, &s->image_pixels, &s->stream_pixels, &s->signals,
                            &s->progress);
}

/* A context set as `settings` say, collecting into `collected`; NULL with an exception set. */
static lumivert_context* context_for(const struct settings* settings, struct collected* collected) {
    if (settings->threads < 0 || settings->image_pixels < 0 || settings->stream_pixels < 0) {
        PyErr_SetString(PyExc_ValueError, "threads and limits cannot be negative");
        return NULL;
    }
    if (settings->progress != Py_None && !PyCallable_Check(settings->progress)) {
        PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
        return NULL;
    }
    lumivert_pool* pool = pool_for(settings->threads);
    lumivert_context* context = pool == NULL ? NULL : lumivert_context_create(pool);
    if (context == NULL) {
        PyErr_NoMemory();
        return NULL;
    }
    lumivert_set_option(context, LUMIVERT_OPT_PROGRESS, 0);
    lumivert_set_option(context, LUMIVERT_OPT_INTERLACE, settings->interlace);
    lumivert_set_option(context, LUMIVERT_OPT_HISTOGRAM, settings->histogram);
    lumivert_set_option(context, LUMIVERT_OPT_RECOVER, settings->salvage);
    lumivert_set_option(context, LUMIVERT_OPT_SOFTWARE, settings->software);
    lumivert_set_option(context, LUMIVERT_OPT_SKIP_PLAIN_TEXT, settings->skip_plain_text);
    lumivert_set_option(context, LUMIVERT_OPT_SMALLEST, settings->smallest);
    lumivert_set_option(context, LUMIVERT_OPT_IMAGE_PIXELS, settings->image_pixels);
    lumivert_set_option(context, LUMIVERT_OPT_STREAM_PIXELS, settings->stream_pixels);
    memset(collected, 0, sizeof *collected);
    lumivert_set_message_callback(context, collect_message, collected);
    collected->signals = settings->signals;
    collected->progress = settings->progress == Py_None ? NULL : settings->progress;
    if (collected->signals || collected->progress != NULL) {
        collected->last_check = seconds_now();
        lumivert_set_progress_callback(context, check_signals, collected);
    }
    return context;
}

/* The exception the callbacks left, or memory that ran out collecting; 1 when there was one. */
static int raised(struct collected* collected) {
    if (collected->raised_type != NULL) {
        PyErr_Restore(collected->raised_type, collected->raised_value, collected->raised_traceback);
        return 1;
    }
    if (collected->outputs.failed || collected->messages.failed) {
        PyErr_NoMemory();
        return 1;
    }
    return 0;
}

/* (status, error, system_error, message, messages, outputs), the texts as bytes. */
static PyObject* outcome(const lumivert_result* result, const struct collected* collected,
                         PyObject* outputs) {
    if (outputs == NULL) {
        return NULL;
    }
    return Py_BuildValue("(iiiyy#N)", result->status, result->error, result->system_error,
                         result->message, collected->messages.bytes,
                         (Py_ssize_t)collected->messages.length, outputs);
}

/* convert(source, name, settings) -> (status, error, system_error, message, messages,
 * [(name, png)]), the source as source_of takes it. */
static PyObject* convert(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* source;
    PyObject* name_object;
    struct settings settings;
    if (!PyArg_ParseTuple(args, "OOO&", &source, &name_object, settings_of, &settings)) {
        return NULL;
    }
    const char* name;
    if (!name_of(name_object, &name)) {
        return NULL;
    }
    Py_buffer data = {0};
    FILE* input = NULL;
    if (!source_of(source, &data, &input)) {
        return NULL;
    }
    struct collected collected;
    lumivert_context* context = context_for(&settings, &collected);
    if (context == NULL) {
        release_source(&data, input);
        return NULL;
    }
    lumivert_result result;
    PyThreadState* saved = PyEval_SaveThread();
    if (input != NULL) {
        stream_fn run = settings.animation ? lumivert_apng_stream : lumivert_convert_stream;
        run(context, input, name, collect_output, &collected, &result);
    } else {
        convert_fn run = settings.animation ? lumivert_apng_memory : lumivert_convert_memory;
        run(context, data.buf, (size_t)data.len, name, collect_output, &collected, &result);
    }
    PyEval_RestoreThread(saved);
    release_source(&data, input);
    PyObject* value =
        raised(&collected) ? NULL : outcome(&result, &collected, images_of(&collected));
    /* The result's message belongs to the context. */
    lumivert_context_free(context);
    free(collected.outputs.bytes);
    free(collected.messages.bytes);
    return value;
}

/* convert_path(path, out_dir, settings) -> (status, error, system_error, message, messages,
 * [output path]): the file converted as the program converts a file named on its command line,
 * the outputs written by the library (beside the input, or in out_dir when it is not None). */
static PyObject* convert_path(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* path_object;
    PyObject* folder_object;
    struct settings settings;
    if (!PyArg_ParseTuple(args, "OOO&", &path_object, &folder_object, settings_of, &settings)) {
        return NULL;
    }
    const char *path, *folder;
    if (!name_of(path_object, &path) || !name_of(folder_object, &folder)) {
        return NULL;
    }
    if (path == NULL) {
        PyErr_SetString(PyExc_TypeError, "the path must be bytes");
        return NULL;
    }
    struct collected collected;
    lumivert_context* context = context_for(&settings, &collected);
    if (context == NULL) {
        return NULL;
    }
    lumivert_result result;
    path_fn run = settings.animation ? lumivert_apng_path : lumivert_convert_path;
    PyThreadState* saved = PyEval_SaveThread();
    run(context, path, folder, &result);
    PyEval_RestoreThread(saved);
    PyObject* value = NULL;
    if (!raised(&collected)) {
        PyObject* outputs = PyList_New(0);
        for (int index = 0; outputs != NULL && index < result.output_count; ++index) {
            PyObject* output = PyBytes_FromString(result.outputs[index]);
            if (output == NULL || PyList_Append(outputs, output) != 0) {
                Py_CLEAR(outputs);
            }
            Py_XDECREF(output);
        }
        value = outcome(&result, &collected, outputs);
    }
    lumivert_context_free(context);
    free(collected.messages.bytes);
    return value;
}

/* Images as they come: the conversion runs on a thread of the package's own, which hands each
 * image to a Python callable under the interpreter lock and asks another, at most every
 * SIGNAL_CHECK_SECONDS, whether the caller still wants any. */
struct handing {
    struct collected collected;
    PyObject* take; /* take(name, png) -> bool: False (or an exception) wants no more */
    PyObject* stop; /* stop() -> bool: True cancels */
};

/* What a call into Python raised waits for the conversion's end; it wants no more either. */
static int call_wanting(struct handing* handing, PyObject* result, int go_on_when) {
    int stop;
    if (result == NULL) {
        if (handing->collected.raised_type == NULL) {
            PyErr_Fetch(&handing->collected.raised_type, &handing->collected.raised_value,
                        &handing->collected.raised_traceback);
        } else {
            PyErr_Clear();
        }
        return 1;
    }
    stop = PyObject_IsTrue(result) != go_on_when;
    Py_DECREF(result);
    return stop;
}

static int hand_image(void* user, const char* name, const unsigned char* png, size_t length) {
    struct handing* handing = user;
    PyGILState_STATE state = PyGILState_Ensure();
    PyObject* result = PyObject_CallFunction(handing->take, "y#y#", name, (Py_ssize_t)strlen(name),
                                             png, (Py_ssize_t)length);
    int refused = call_wanting(handing, result, 1);
    PyGILState_Release(state);
    return refused;
}

static int check_stop(void* user, const lumivert_progress* progress) {
    (void)progress;
    struct handing* handing = user;
    double now = seconds_now();
    if (now - handing->collected.last_check < SIGNAL_CHECK_SECONDS) {
        return 0;
    }
    handing->collected.last_check = now;
    PyGILState_STATE state = PyGILState_Ensure();
    int stop = call_wanting(handing, PyObject_CallObject(handing->stop, NULL), 0);
    PyGILState_Release(state);
    return stop;
}

/* images(data, name, settings, take, stop) -> (status, error, system_error, message, messages,
 * count): convert's data, name and settings (the animation, check_signals and progress among
 * them unused), then the two callables; count is the images handed to take. */
static PyObject* images(PyObject* self, PyObject* args) {
    (void)self;
    Py_buffer data = {0};
    PyObject* name_object;
    struct settings settings;
    struct handing handing;
    if (!PyArg_ParseTuple(args, "y*OO&OO", &data, &name_object, settings_of, &settings,
                          &handing.take, &handing.stop)) {
        return NULL;
    }
    const char* name;
    if (!name_of(name_object, &name)) {
        PyBuffer_Release(&data);
        return NULL;
    }
    settings.signals = 0;
    settings.progress = Py_None;
    lumivert_context* context = context_for(&settings, &handing.collected);
    if (context == NULL) {
        PyBuffer_Release(&data);
        return NULL;
    }
    handing.collected.last_check = seconds_now();
    lumivert_set_progress_callback(context, check_stop, &handing);
    lumivert_result result;
    PyThreadState* saved = PyEval_SaveThread();
    lumivert_images_memory(context, data.buf, (size_t)data.len, name, hand_image, &handing,
                           &result);
    PyEval_RestoreThread(saved);
    PyBuffer_Release(&data);
    PyObject* value = NULL;
    if (handing.collected.raised_type != NULL) {
        PyErr_Restore(handing.collected.raised_type, handing.collected.raised_value,
                      handing.collected.raised_traceback);
    } else if (handing.collected.messages.failed) {
        PyErr_NoMemory();
    } else {
        value = Py_BuildValue("(iiiyy#i)", result.status, result.error, result.system_error,
                              result.message, handing.collected.messages.bytes,
                              (Py_ssize_t)handing.collected.messages.length, result.images);
    }
    lumivert_context_free(context);
    free(handing.collected.messages.bytes);
    return value;
}

/* probe(source) -> (error, system_error, message, version, width, height, background, aspect,
 *                 global_colours, loop_count, [(width, height, left, top, interlaced, delay,
 *                 disposal, transparent, colours, local_colour_table)]) */
static PyObject* probe(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* source;
    if (!PyArg_ParseTuple(args, "O", &source)) {
        return NULL;
    }
    Py_buffer data = {0};
    FILE* input = NULL;
    if (!source_of(source, &data, &input)) {
        return NULL;
    }
    lumivert_info* info = NULL;
    PyThreadState* saved = PyEval_SaveThread();
    int error = input != NULL ? lumivert_probe_stream(input, &info)
                              : lumivert_probe_memory(data.buf, (size_t)data.len, &info);
    PyEval_RestoreThread(saved);
    release_source(&data, input);
    if (info == NULL) {
        if (error == LUMIVERT_E_NO_MEMORY) {
            return PyErr_NoMemory();
        }
        return Py_BuildValue("(iiysiiiiii[])", error, errno, lumivert_strerror(error), "", 0, 0, 0,
                             0, 0, -1);
    }
    PyObject* images = PyList_New(0);
    for (int index = 0; images != NULL && index < info->image_count; ++index) {
        const lumivert_image_info* image = &info->images[index];
        PyObject* entry = Py_BuildValue("(iiiiNiiiiN)", image->width, image->height, image->left,
                                        image->top, PyBool_FromLong(image->interlaced),
                                        image->delay, image->disposal, image->transparent,
                                        image->colours, PyBool_FromLong(image->local_colour_table));
        if (entry == NULL || PyList_Append(images, entry) != 0) {
            Py_CLEAR(images);
        }
        Py_XDECREF(entry);
    }
    PyObject* value = NULL;
    if (images != NULL) {
        value = Py_BuildValue("(iiysiiiiiiN)", info->error, info->system_error, info->message,
                              info->version, info->width, info->height, info->background,
                              info->aspect, info->global_colours, info->loop_count, images);
    }
    lumivert_info_free(info);
    return value;
}

/* syncfs(fd): the file system of the open file `fd` synced, as the batch syncs the outputs of the
 * records it is about to write; an OSError when the system reports a write that failed. */
static PyObject* sync_file_system(PyObject* self, PyObject* args) {
    (void)self;
    int fd;
    if (!PyArg_ParseTuple(args, "i", &fd)) {
        return NULL;
    }
    PyThreadState* saved = PyEval_SaveThread();
    int synced = syncfs(fd);
    PyEval_RestoreThread(saved);
    if (synced != 0) {
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    Py_RETURN_NONE;
}

static PyObject* error_text(PyObject* self, PyObject* args) {
    (void)self;
    int error;
    if (!PyArg_ParseTuple(args, "i", &error)) {
        return NULL;
    }
    return PyUnicode_FromString(lumivert_strerror(error));
}

static PyObject* version(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    return PyUnicode_FromString(lumivert_version());
}

static PyMethodDef methods[] = {
    {"convert", convert, METH_VARARGS, "The conversion under lumivert.convert and to_apng."},
    {"convert_path", convert_path, METH_VARARGS, "The conversion under lumivert.convert_path."},
    {"images", images, METH_VARARGS, "The conversion under lumivert.images."},
    {"probe", probe, METH_VARARGS, "The image facts under lumivert.probe."},
    {"strerror", error_text, METH_VARARGS, "The library's text for an error code."},
    {"syncfs", sync_file_system, METH_VARARGS, "Syncs the file system of a descriptor."},
    {"version", version, METH_NOARGS, "The library's version text."},
    {NULL, NULL, 0, NULL},
};

static void free_module(void* module) {
    (void)module;
    for (int slot = 0; slot < POOL_SLOTS; ++slot) {
        lumivert_pool_free(pools[slot]);
        pools[slot] = NULL;
    }
}

static struct PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "lumivert._lumivert",
    "The C library under the package lumivert.",
    -1,
    methods,
    NULL,
    NULL,
    NULL,
    free_module,
};

PyMODINIT_FUNC PyInit__lumivert(void) {
    return PyModule_Create(&module_definition);
}
