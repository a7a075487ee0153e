/* The Python module lumivert over liblumivert. Each call converts with a context of its own on
 * one worker pool that the module shares between all calls; the interpreter lock is released
 * for the whole conversion (the callbacks collect into C buffers and touch no Python object), so
 * that threads convert in parallel. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdlib.h>
#include <string.h>

#include "lib/lumivert.h"

/* One pool for the whole process: PyInit_lumivert creates it, run makes each call's context on it,
   and free_module frees it and sets the pointer back to null. */
static lumivert_pool *module_pool;
static PyObject *lumivert_error;
/* Both type objects are blank until PyInit_lumivert fills them from the descriptions below, so no
   record can be made before that has succeeded. */
static PyTypeObject image_type;
static PyTypeObject result_type;

/* The order is fixed by images_of, which stores by position: name at 0, png at 1. */
static PyStructSequence_Field image_fields[] = {
    {"name", "the file name the program gives this image"},
    {"png", "the PNG file's bytes"},
    {NULL, NULL},
};
static PyStructSequence_Desc image_desc = {"lumivert.Image", "One converted image.", image_fields,
                                           2};

/* Stored by position in run: images at 0, messages at 1. */
static PyStructSequence_Field result_fields[] = {
    {"images", "the list of Image records, in stream order"},
    {"messages", "what the program prints on standard error for this input"},
    {NULL, NULL},
};
static PyStructSequence_Desc result_desc = {"lumivert.Result",
                                            "The images of a conversion and its messages.",
                                            result_fields, 2};

/* Growable bytes. All zeros is a valid empty buffer; once `failed` is set it stays set, and
   further appends are refused. */
struct buffer {
    char *bytes;
    size_t length;
    size_t capacity;
    int failed;
};

/* Appends n bytes; 0, or 1 when memory ran out now or earlier. Capacity starts at 256 and doubles
   until the bytes fit: a first append of 700 goes 256, 512, 1024. */
static int buffer_append(struct buffer *buffer, const void *bytes, size_t n) {
    if (buffer->failed) {
        return 1;
    }
    if (buffer->length + n > buffer->capacity) {
        size_t capacity = buffer->capacity == 0 ? 256 : buffer->capacity;
        while (capacity < buffer->length + n) {
            capacity *= 2;
        }
        /* Kept apart from buffer->bytes, since a failed realloc leaves the old block allocated and
           run still has to free it. */
        char *grown = realloc(buffer->bytes, capacity);
        if (grown == NULL) {
            buffer->failed = 1;
            return 1;
        }
        buffer->bytes = grown;
        buffer->capacity = capacity;
    }
    /* An empty append may come with null pointers, which memcpy does not allow even for 0 bytes. */
    if (n > 0) {
        memcpy(buffer->bytes + buffer->length, bytes, n);
    }
    buffer->length += n;
    return 0;
}

/* Outputs are kept as name, NUL, length (size_t), bytes, one after another in one buffer. */
struct collected {
    struct buffer outputs;
    struct buffer messages;
    /* Counts complete records only; images_of relies on it to know where to stop. */
    size_t output_count;
};

/* Runs without the interpreter lock. The name goes in with its NUL, which images_of needs to find
   the length behind it. A non-zero return reports that memory ran out; the buffer's `failed` flag
   tells run the same. */
static int collect_output(void *user, const char *name, const unsigned char *png, size_t length) {
    struct collected *collected = user;
    struct buffer *outputs = &collected->outputs;
    if (buffer_append(outputs, name, strlen(name) + 1) || buffer_append(outputs, &length,
                                                                        sizeof length) ||
        buffer_append(outputs, png, length)) {
        return 1;
    }
    ++collected->output_count;
    return 0;
}

/* Text for any stream but standard error is dropped. There is no return value to report a failed
   append with, so run looks at messages.failed afterwards. */
static void collect_message(void *user, int stream, const char *text, size_t length) {
    struct collected *collected = user;
    if (stream == LUMIVERT_STDERR) {
        buffer_append(&collected->messages, text, length);
    }
}

/* Bytes that are not valid UTF-8 do not raise: each becomes a lone surrogate (0xFF turns into
   U+DCFF) and can be encoded back to the same byte. */
static PyObject *decoded(const char *bytes, size_t length) {
    return PyUnicode_DecodeUTF8(bytes, (Py_ssize_t)length, "surrogateescape");
}

/* Walks the records collect_output laid down and returns a new list, or null with a Python
   exception set. With an 8-byte size_t, a record named "a.png" with 100 bytes of PNG has its
   length at offset 6, its data at 14, and the next record at 114. */
static PyObject *images_of(const struct collected *collected) {
    PyObject *images = PyList_New(0);
    const char *at = collected->outputs.bytes;
    for (size_t index = 0; images != NULL && index < collected->output_count; ++index) {
        size_t name_length = strlen(at);
        size_t length;
        /* Copied out because the length follows a name of any size and so may not be aligned for a
           size_t. */
        memcpy(&length, at + name_length + 1, sizeof length);
        const char *png = at + name_length + 1 + sizeof length;
        PyObject *image = PyStructSequence_New(&image_type);
        PyObject *name = decoded(at, name_length);
        PyObject *data = PyBytes_FromStringAndSize(png, (Py_ssize_t)length);
        if (image == NULL || name == NULL || data == NULL) {
            Py_XDECREF(image);
            Py_XDECREF(name);
            Py_XDECREF(data);
            Py_CLEAR(images);
            break;
        }
        /* The record takes over the references to name and data, so from here only `image` is left
           to release. */
        PyStructSequence_SetItem(image, 0, name);
        PyStructSequence_SetItem(image, 1, data);
        /* The list takes a reference of its own, so ours is dropped below whether or not this
           worked. A null `images` ends the loop. */
        if (PyList_Append(images, image) != 0) {
            Py_CLEAR(images);
        }
        Py_DECREF(image);
        at = png + length;
    }
    return images;
}

/* The signature lumivert_convert_memory and lumivert_apng_memory share, so that run can serve
   both. */
typedef int (*convert_fn)(lumivert_context *, const void *, size_t, const char *,
                          lumivert_output_fn, void *, lumivert_result *);

/* The keyword options of a call, set on its context. */
struct call_options {
    int interlace, histogram, salvage, software, skip_plain_text;
};

/* Converts one input; returns a new Result, or null with an exception set. The caller must keep
   `data` and `name` alive until it returns, as they are read while the lock is released. */
static PyObject *run(convert_fn convert, const struct call_options *options, Py_buffer *data,
                     const char *name) {
    lumivert_context *context = lumivert_context_create(module_pool);
    if (context == NULL) {
        return PyErr_NoMemory();
    }
    lumivert_set_option(context, LUMIVERT_OPT_PROGRESS, 0);
    lumivert_set_option(context, LUMIVERT_OPT_INTERLACE, options->interlace);
    lumivert_set_option(context, LUMIVERT_OPT_HISTOGRAM, options->histogram);
    lumivert_set_option(context, LUMIVERT_OPT_RECOVER, options->salvage);
    lumivert_set_option(context, LUMIVERT_OPT_SOFTWARE, options->software);
    lumivert_set_option(context, LUMIVERT_OPT_SKIP_PLAIN_TEXT, options->skip_plain_text);
    struct collected collected;
    /* Makes both buffers valid and empty before any callback can append to them. */
    memset(&collected, 0, sizeof collected);
    lumivert_set_message_callback(context, collect_message, &collected);
    lumivert_result result;
    Py_BEGIN_ALLOW_THREADS
    convert(context, data->buf, (size_t)data->len, name, collect_output, &collected, &result);
    Py_END_ALLOW_THREADS
    lumivert_context_free(context);
    PyObject *value = NULL;
    /* Tested before the status: a buffer that failed is cut short, so neither its records nor its
       messages can be used. */
    if (collected.outputs.failed || collected.messages.failed) {
        PyErr_NoMemory();
    } else {
        PyObject *messages = decoded(collected.messages.bytes, collected.messages.length);
        if (messages != NULL && result.status != 0) {
            /* The exception is built by hand, not just raised with a string, so that it can carry
               the `messages` attribute besides its first argument. */
            PyObject *error = PyObject_CallFunctionObjArgs(lumivert_error, messages, NULL);
            if (error != NULL) {
                PyObject_SetAttrString(error, "messages", messages);
                PyErr_SetObject(lumivert_error, error);
                Py_DECREF(error);
            }
        } else if (messages != NULL) {
            PyObject *images = images_of(&collected);
            value = images == NULL ? NULL : PyStructSequence_New(&result_type);
            if (value != NULL) {
                /* Result takes over both references; clearing `messages` keeps the release below
                   from dropping one that is no longer ours. */
                PyStructSequence_SetItem(value, 0, images);
                PyStructSequence_SetItem(value, 1, messages);
                messages = NULL;
            } else {
                Py_XDECREF(images);
            }
        }
        Py_XDECREF(messages);
    }
    /* Reached on success and failure alike. The Python objects hold copies, so nothing refers to
       these bytes any more. */
    free(collected.outputs.bytes);
    free(collected.messages.bytes);
    return value;
}

/* Parses the arguments for both functions. In the formats, what follows | is optional, what
   follows $ is keyword-only, and each p stores 0 or 1. Keyword list, format and pointers must stay
   in the same order. For an animation, interlace and histogram are not accepted and stay 0. */
static PyObject *convert_call(convert_fn convert, int animation, PyObject *args, PyObject *kwargs) {
    static char *lumivert_keywords[] = {"data",    "name",     "interlace",       "histogram",
                                        "salvage", "software", "skip_plain_text", NULL};
    static char *apng_keywords[] = {"data", "name", "salvage", "software", "skip_plain_text",
                                    NULL};
    Py_buffer data;
    const char *name = NULL;
    int interlace = 0, histogram = 0, salvage = 0, software = 1, skip_plain_text = 0;
    int parsed = animation
                     ? PyArg_ParseTupleAndKeywords(args, kwargs, "y*|z$ppp", apng_keywords, &data,
                                                   &name, &salvage, &software, &skip_plain_text)
                     : PyArg_ParseTupleAndKeywords(args, kwargs, "y*|z$ppppp", lumivert_keywords,
                                                   &data, &name, &interlace, &histogram, &salvage,
                                                   &software, &skip_plain_text);
    if (!parsed) {
        return NULL;
    }
    struct call_options options = {interlace, histogram, salvage, software, skip_plain_text};
    PyObject *value = run(convert, &options, &data, name);
    /* The parsed buffer pins the caller's object: a bytearray, for instance, cannot be resized by
       another thread during the conversion. It is therefore released only after run is done. */
    PyBuffer_Release(&data);
    return value;
}

static PyObject *convert(PyObject *self, PyObject *args, PyObject *kwargs) {
    (void)self;
    return convert_call(lumivert_convert_memory, 0, args, kwargs);
}

static PyObject *to_apng(PyObject *self, PyObject *args, PyObject *kwargs) {
    (void)self;
    return convert_call(lumivert_apng_memory, 1, args, kwargs);
}

/* METH_KEYWORDS makes Python call these with three arguments, which PyCFunction does not declare;
   the step through void (*)(void) keeps compilers from warning about the cast. */
static PyMethodDef methods[] = {
    {"convert", (PyCFunction)(void (*)(void))convert, METH_VARARGS | METH_KEYWORDS,
     "convert(data, name=None, *, interlace=False, histogram=False, salvage=False,\n"
     "        software=True, skip_plain_text=False) -> Result\n\n"
     "Converts a GIF stream (bytes) as lumivert converts a file called `name` (standard\n"
     "input when None): one PNG per image. Returns Result(images, messages), images being\n"
     "Image(name, png) records in stream order. Raises lumivert.Error, carrying the\n"
     "program's messages, when lumivert would exit with status 1."},
    {"to_apng", (PyCFunction)(void (*)(void))to_apng, METH_VARARGS | METH_KEYWORDS,
     "to_apng(data, name=None, *, salvage=False, software=True, skip_plain_text=False)\n"
     "        -> Result\n\n"
     "Converts a GIF stream (bytes) as lumivert-apng does: one animated PNG, the only image\n"
     "of the Result. Raises lumivert.Error as convert does."},
    {NULL, NULL, 0, NULL},
};

static void free_module(void *module) {
    (void)module;
    lumivert_pool_free(module_pool);
    module_pool = NULL;
}

/* The size -1 says that the module keeps its state in globals, and so does not support
   sub-interpreters. */
static struct PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "lumivert",
    "GIF streams to PNG files and animated PNG, as the lumivert programs convert them.", -1,
    methods, NULL, NULL, NULL, free_module,
};

PyMODINIT_FUNC PyInit_lumivert(void) {
    PyObject *module = PyModule_Create(&module_definition);
    if (module == NULL) {
        return NULL;
    }
    module_pool = lumivert_pool_create(0);
    if (module_pool == NULL || PyStructSequence_InitType2(&image_type, &image_desc) != 0 ||
        PyStructSequence_InitType2(&result_type, &result_desc) != 0) {
        Py_DECREF(module);
        return module_pool == NULL ? PyErr_NoMemory() : NULL;
    }
    lumivert_error = PyErr_NewExceptionWithDoc(
        "lumivert.Error",
        "A conversion failed; the first argument and .messages are the program's messages.",
        NULL, NULL);
    /* PyModule_AddObject takes over a reference when it succeeds; these types are static, so each
       gets an extra one to give away. */
    Py_INCREF(&image_type);
    Py_INCREF(&result_type);
    if (lumivert_error == NULL || PyModule_AddObject(module, "Error", lumivert_error) != 0 ||
        PyModule_AddObject(module, "Image", (PyObject *)&image_type) != 0 ||
        PyModule_AddObject(module, "Result", (PyObject *)&result_type) != 0 ||
        PyModule_AddStringConstant(module, "version", lumivert_version()) != 0) {
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
