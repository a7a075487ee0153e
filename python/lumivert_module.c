/* lumivert._lumivert, the extension under the Python package lumivert (python/lumivert), which
 * gives it its Python face: each call converts with a context of its own on a worker pool the
 * module keeps for each thread count asked for; the interpreter lock is released for the whole
 * conversion (the callbacks collect into C buffers and touch no Python object), so that threads
 * convert in parallel. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdlib.h>
#include <string.h>

#include <lumivert.h>

/* Pools by thread count, 0 being the default count; made under the interpreter lock on first
 * use and kept until the module goes. A count above the last slot shares the last slot's pool:
 * the library caps a pool at the CPUs anyway. */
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

/* Outputs are kept as name, NUL, length (size_t), bytes, one after another in one buffer. */
struct collected {
    struct buffer outputs;
    struct buffer messages;
    size_t output_count;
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

static lumivert_pool* pool_for(int threads) {
    int slot = threads < POOL_SLOTS ? threads : POOL_SLOTS - 1;
    if (pools[slot] == NULL) {
        pools[slot] = lumivert_pool_create(slot);
    }
    return pools[slot];
}

typedef int (*convert_fn)(lumivert_context*, const void*, size_t, const char*, lumivert_output_fn,
                          void*, lumivert_result*);

/* convert(data, name, animation, interlace, histogram, salvage, software, skip_plain_text,
 * threads) -> (status, error, system_error, message, messages, [(name, png)]) */
static PyObject* convert(PyObject* self, PyObject* args) {
    (void)self;
    Py_buffer data;
    PyObject* name_object;
    int animation, interlace, histogram, salvage, software, skip_plain_text, threads;
    if (!PyArg_ParseTuple(args, "y*Oppppppi", &data, &name_object, &animation, &interlace,
                          &histogram, &salvage, &software, &skip_plain_text, &threads)) {
        return NULL;
    }
    const char* name = NULL;
    if (name_object != Py_None && PyBytes_Check(name_object)) {
        name = PyBytes_AS_STRING(name_object);
        if (strlen(name) != (size_t)PyBytes_GET_SIZE(name_object)) {
            PyBuffer_Release(&data);
            PyErr_SetString(PyExc_ValueError, "embedded null byte in the name");
            return NULL;
        }
    } else if (name_object != Py_None) {
        PyBuffer_Release(&data);
        PyErr_SetString(PyExc_TypeError, "the name must be bytes or None");
        return NULL;
    }
    if (threads < 0) {
        PyBuffer_Release(&data);
        PyErr_SetString(PyExc_ValueError, "threads must be 1 or more");
        return NULL;
    }
    lumivert_pool* pool = pool_for(threads);
    lumivert_options options;
    lumivert_options_init(&options);
    options.show_progress = 0;
    options.write_interlaced = interlace;
    options.write_histogram = histogram;
    options.recover_corrupt = salvage;
    options.write_software = software;
    options.skip_plain_text = skip_plain_text;
    lumivert_context* context = pool == NULL ? NULL : lumivert_context_create(&options, pool);
    if (context == NULL) {
        PyBuffer_Release(&data);
        return PyErr_NoMemory();
    }
    struct collected collected;
    memset(&collected, 0, sizeof collected);
    lumivert_set_message_callback(context, collect_message, &collected);
    convert_fn run = animation ? lumivert_apng_memory : lumivert_convert_memory;
    lumivert_result result;
    Py_BEGIN_ALLOW_THREADS run(context, data.buf, (size_t)data.len, name, collect_output,
                               &collected, &result);
    Py_END_ALLOW_THREADS lumivert_context_free(context);
    PyBuffer_Release(&data);
    PyObject* value = NULL;
    if (collected.outputs.failed || collected.messages.failed) {
        PyErr_NoMemory();
    } else {
        PyObject* images = images_of(&collected);
        if (images != NULL) {
            value = Py_BuildValue("(iiisy#N)", result.status, 0, 0, "", collected.messages.bytes,
                                  (Py_ssize_t)collected.messages.length, images);
        }
    }
    free(collected.outputs.bytes);
    free(collected.messages.bytes);
    return value;
}

static PyObject* version(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    return PyUnicode_FromString(lumivert_version());
}

static PyMethodDef methods[] = {
    {"convert", convert, METH_VARARGS, "The conversion under lumivert.convert and to_apng."},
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
