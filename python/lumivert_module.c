/* lumivert._lumivert, the extension under the Python package lumivert (python/lumivert), which
 * gives it its Python face: each call converts with a context of its own on a worker pool the
 * module keeps for each thread count asked for; the interpreter lock is released for the whole
 * conversion (the callbacks collect into C buffers and touch no Python object but the signal
 * check's; those of images() take the lock back for each image), so that threads convert in
 * parallel. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <lumivert.h>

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

static int check_signals(void* user, const lumivert_progress* progress) {
    (void)progress;
    struct collected* collected = user;
    double now = seconds_now();
    if (now - collected->last_check < SIGNAL_CHECK_SECONDS) {
        return 0;
    }
    collected->last_check = now;
    PyGILState_STATE state = PyGILState_Ensure();
    int stop = PyErr_CheckSignals() != 0;
    if (stop) {
        PyErr_Fetch(&collected->raised_type, &collected->raised_value,
                    &collected->raised_traceback);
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

typedef int (*convert_fn)(lumivert_context*, const void*, size_t, const char*, lumivert_output_fn,
                          void*, lumivert_result*);

/* The options every conversion takes, parsed from the front of the arguments. */
struct conversion_options {
    Py_buffer data;
    const char* name;
    int animation, interlace, histogram, salvage, software, skip_plain_text, smallest, threads;
    int signals;
    long long image_pixels, stream_pixels;
};

/* A context set as `options` say, its messages collected; NULL with an exception set (and the
 * data released) when the options or memory fail. */
static lumivert_context* context_for(struct conversion_options* options,
                                     struct collected* collected) {
    if (options->threads < 0 || options->image_pixels < 0 || options->stream_pixels < 0) {
        PyBuffer_Release(&options->data);
        PyErr_SetString(PyExc_ValueError, "threads and limits cannot be negative");
        return NULL;
    }
    lumivert_pool* pool = pool_for(options->threads);
    lumivert_context* context = pool == NULL ? NULL : lumivert_context_create(pool);
    if (context == NULL) {
        PyBuffer_Release(&options->data);
        PyErr_NoMemory();
        return NULL;
    }
    lumivert_set_option(context, LUMIVERT_OPT_PROGRESS, 0);
    lumivert_set_option(context, LUMIVERT_OPT_INTERLACE, options->interlace);
    lumivert_set_option(context, LUMIVERT_OPT_HISTOGRAM, options->histogram);
    lumivert_set_option(context, LUMIVERT_OPT_RECOVER, options->salvage);
    lumivert_set_option(context, LUMIVERT_OPT_SOFTWARE, options->software);
    lumivert_set_option(context, LUMIVERT_OPT_SKIP_PLAIN_TEXT, options->skip_plain_text);
    lumivert_set_option(context, LUMIVERT_OPT_SMALLEST, options->smallest);
    lumivert_set_option(context, LUMIVERT_OPT_IMAGE_PIXELS, options->image_pixels);
    lumivert_set_option(context, LUMIVERT_OPT_STREAM_PIXELS, options->stream_pixels);
    memset(collected, 0, sizeof *collected);
    lumivert_set_message_callback(context, collect_message, collected);
    return context;
}

#define CONVERSION_FORMAT "y*OpppppppiLLp"
#define CONVERSION_ARGUMENTS(o)                                                                    \
    &(o).data, &name_object, &(o).animation, &(o).interlace, &(o).histogram, &(o).salvage,         \
        &(o).software, &(o).skip_plain_text, &(o).smallest, &(o).threads, &(o).image_pixels,       \
        &(o).stream_pixels, &(o).signals

/* convert(data, name, animation, interlace, histogram, salvage, software, skip_plain_text,
 *         smallest, threads, image_pixels, stream_pixels, check_signals)
 * -> (status, error, system_error, message, messages, [(name, png)]), the texts as bytes. */
static PyObject* convert(PyObject* self, PyObject* args) {
    (void)self;
    struct conversion_options options;
    PyObject* name_object;
    if (!PyArg_ParseTuple(args, CONVERSION_FORMAT, CONVERSION_ARGUMENTS(options))) {
        return NULL;
    }
    if (!name_of(name_object, &options.name)) {
        PyBuffer_Release(&options.data);
        return NULL;
    }
    struct collected collected;
    lumivert_context* context = context_for(&options, &collected);
    if (context == NULL) {
        return NULL;
    }
    if (options.signals) {
        collected.last_check = seconds_now();
        lumivert_set_progress_callback(context, check_signals, &collected);
    }
    convert_fn run = options.animation ? lumivert_apng_memory : lumivert_convert_memory;
    lumivert_result result;
    PyThreadState* saved = PyEval_SaveThread();
    run(context, options.data.buf, (size_t)options.data.len, options.name, collect_output,
        &collected, &result);
    PyEval_RestoreThread(saved);
    PyBuffer_Release(&options.data);
    PyObject* value = NULL;
    if (collected.raised_type != NULL) {
        PyErr_Restore(collected.raised_type, collected.raised_value, collected.raised_traceback);
    } else if (collected.outputs.failed || collected.messages.failed) {
        PyErr_NoMemory();
    } else {
        PyObject* images = images_of(&collected);
        if (images != NULL) {
            value = Py_BuildValue("(iiiyy#N)", result.status, result.error, result.system_error,
                                  result.message, collected.messages.bytes,
                                  (Py_ssize_t)collected.messages.length, images);
        }
    }
    /* The result's message belongs to the context. */
    lumivert_context_free(context);
    free(collected.outputs.bytes);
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

/* images(data, name, animation, ..., check_signals, take, stop) -> (status, error, system_error,
 * message, messages, count): convert's arguments (animation and check_signals unused), then
 * the two callables; count is the images handed to take. */
static PyObject* images(PyObject* self, PyObject* args) {
    (void)self;
    struct conversion_options options;
    PyObject* name_object;
    struct handing handing;
    if (!PyArg_ParseTuple(args, CONVERSION_FORMAT "OO", CONVERSION_ARGUMENTS(options),
                          &handing.take, &handing.stop)) {
        return NULL;
    }
    if (!name_of(name_object, &options.name)) {
        PyBuffer_Release(&options.data);
        return NULL;
    }
    lumivert_context* context = context_for(&options, &handing.collected);
    if (context == NULL) {
        return NULL;
    }
    handing.collected.last_check = seconds_now();
    lumivert_set_progress_callback(context, check_stop, &handing);
    lumivert_result result;
    PyThreadState* saved = PyEval_SaveThread();
    lumivert_images_memory(context, options.data.buf, (size_t)options.data.len, options.name,
                           hand_image, &handing, &result);
    PyEval_RestoreThread(saved);
    PyBuffer_Release(&options.data);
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

/* probe(data) -> (error, system_error, message, version, width, height, background, aspect,
 *                 global_colours, loop_count, [(width, height, left, top, interlaced, delay,
 *                 disposal, transparent, colours, local_colour_table)]) */
static PyObject* probe(PyObject* self, PyObject* args) {
    (void)self;
    Py_buffer data;
    if (!PyArg_ParseTuple(args, "y*", &data)) {
        return NULL;
    }
    lumivert_info* info = NULL;
    PyThreadState* saved = PyEval_SaveThread();
    int error = lumivert_probe_memory(data.buf, (size_t)data.len, &info);
    PyEval_RestoreThread(saved);
    PyBuffer_Release(&data);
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

static PyObject* version(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    return PyUnicode_FromString(lumivert_version());
}

static PyMethodDef methods[] = {
    {"convert", convert, METH_VARARGS, "The conversion under lumivert.convert and to_apng."},
    {"images", images, METH_VARARGS, "The conversion under lumivert.images."},
    {"probe", probe, METH_VARARGS, "The image facts under lumivert.probe."},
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
