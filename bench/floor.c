/* What a codec of dict trees pays through the C API before it does any
 * work of its own, measured on the same trees as the codecs (bench/run.py
 * compiles this file for the running interpreter):
 *
 *   read(tree)   reads every value as an encoder must: each dict's items
 *                (PyDict_Next), each int's value, each text's UTF-8, each
 *                byte string's and each float's contents. It writes nothing,
 *                so no encoder that takes such a tree can be faster.
 *   write(tree)  the same reading, and the least that an encoder of the
 *                wire must write for it, into a block kept between calls,
 *                returned as bytes: a word for each dict (its id), two for
 *                each list (its id and count), one or two for each int,
 *                two for each float, each text's and byte string's bytes
 *                framed and padded; nothing for None, True, False and the
 *                record's name, which a schema may carry in flag bits and
 *                ids. It knows no schema, so it writes no flag word, looks
 *                up no record and checks nothing: its output is never
 *                longer than the message of the same tree.
 *   plan(tree)   the steps that make a tree equal to `tree`, taken from it
 *                once, before any timing.
 *   build(plan)  makes that tree, as a decoder must make its result, in the
 *                cheapest way known through the C API: each dict of more
 *                than five keys a copy of its layout (the keys in order,
 *                with the values that a decoded result shares: None, True,
 *                False, a record's name), then each other value made and
 *                stored; a smaller dict made empty and filled; each text
 *                made at its kind and copied. It reads no input and decodes
 *                nothing, but it reads its plan, which is larger than the
 *                message, and dispatches on each step: it is an estimate of
 *                what the objects cost, not a bound.
 *   text_plan(tree)  the same plan, but each text is decoded from its UTF-8
 *                with PyUnicode_DecodeUTF8 when the tree is built: what a
 *                decoder of wire bytes cannot avoid on top of build, for
 *                the texts of a message.
 *
 * Only exact dicts, lists, ints, floats, strs and bytes are made anew, as a
 * decoded message holds nothing else.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <limits.h>
#include <string.h>

/* The value of an int that is not compact, as a TL long takes it. */
static inline int
wide_value(PyObject *v, long long *x)
{
    int overflow;
    *x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (*x == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (overflow) {
        /* A TL long above 2**63: the unsigned conversion takes it. */
        *x = (long long)PyLong_AsUnsignedLongLong(v);
        if (*x == -1 && PyErr_Occurred()) {
            return -1;
        }
    }
    return 0;
}

static int
read_value(PyObject *v, unsigned long long *sum)
{
    if (PyDict_CheckExact(v)) {
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(v, &pos, &key, &item)) {
            *sum += (unsigned long long)(size_t)key;
            if (read_value(item, sum) < 0) {
                return -1;
            }
        }
    }
    else if (PyList_CheckExact(v)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); i++) {
            if (read_value(PyList_GET_ITEM(v, i), sum) < 0) {
                return -1;
            }
        }
    }
    else if (PyLong_CheckExact(v) && PyUnstable_Long_IsCompact((PyLongObject *)v)) {
        *sum += (unsigned long long)PyUnstable_Long_CompactValue((PyLongObject *)v);
    }
    else if (PyLong_CheckExact(v)) {
        long long x;
        if (wide_value(v, &x) < 0) {
            return -1;
        }
        *sum += (unsigned long long)x;
    }
    else if (PyUnicode_CheckExact(v)) {
        Py_ssize_t size;
        const char *utf8 = PyUnicode_AsUTF8AndSize(v, &size);
        if (utf8 == NULL) {
            return -1;
        }
        *sum += (unsigned long long)size + (size ? (unsigned char)utf8[size - 1] : 0);
    }
    else if (PyBytes_CheckExact(v)) {
        Py_ssize_t size = PyBytes_GET_SIZE(v);
        *sum += (unsigned long long)size + (size ? (unsigned char)PyBytes_AS_STRING(v)[size - 1] : 0);
    }
    else if (PyFloat_CheckExact(v)) {
        /* Its bits: a cast of a negative or huge double would be undefined. */
        double d = PyFloat_AS_DOUBLE(v);
        unsigned long long bits;
        memcpy(&bits, &d, sizeof bits);
        *sum += bits;
    }
    return 0;
}

/* The block write() appends to, kept between calls as an encoder keeps
 * its own; it grows by doubling. */
static unsigned char *out_block;
static size_t out_cap;

struct out {
    size_t pos;
};

static int
reserve(struct out *out, size_t n)
{
    if (out->pos + n <= out_cap) {
        return 0;
    }
    size_t cap = out_cap ? out_cap : 1024;
    while (cap < out->pos + n) {
        cap *= 2;
    }
    unsigned char *block = PyMem_RawRealloc(out_block, cap);
    if (block == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    out_block = block;
    out_cap = cap;
    return 0;
}

static int
put_words(struct out *out, const void *bytes, size_t n)
{
    if (reserve(out, n) < 0) {
        return -1;
    }
    memcpy(out_block + out->pos, bytes, n);
    out->pos += n;
    return 0;
}

/* A byte string as the wire frames it: a length byte below 254 bytes, a
 * word above, then the bytes and zero padding to a multiple of 4. */
static int
put_string(struct out *out, const char *data, Py_ssize_t size)
{
    if (reserve(out, (size_t)size + 8) < 0) {
        return -1;
    }
    unsigned char *p = out_block + out->pos;
    if (size < 254) {
        *p++ = (unsigned char)size;
    }
    else {
        unsigned int head = 254u | (unsigned int)size << 8;
        memcpy(p, &head, 4);
        p += 4;
    }
    memcpy(p, data, (size_t)size);
    p += size;
    memset(p, 0, 4);
    out->pos = ((size_t)(p - out_block) + 3) & ~(size_t)3;
    return 0;
}

static PyObject *name_key;  /* "_", interned as every key of a tree is */

static int
write_value(PyObject *v, struct out *out)
{
    if (PyDict_CheckExact(v)) {
        unsigned int id = (unsigned int)PyDict_GET_SIZE(v);
        if (put_words(out, &id, 4) < 0) {
            return -1;
        }
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(v, &pos, &key, &item)) {
            if (key != name_key && write_value(item, out) < 0) {
                return -1;
            }
        }
    }
    else if (PyList_CheckExact(v)) {
        unsigned int head[2] = {0x1cb5c415u, (unsigned int)PyList_GET_SIZE(v)};
        if (put_words(out, head, 8) < 0) {
            return -1;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); i++) {
            if (write_value(PyList_GET_ITEM(v, i), out) < 0) {
                return -1;
            }
        }
    }
    else if (PyLong_CheckExact(v)) {
        long long x;
        if (PyUnstable_Long_IsCompact((PyLongObject *)v)) {
            x = (long long)PyUnstable_Long_CompactValue((PyLongObject *)v);
        }
        else if (wide_value(v, &x) < 0) {
            return -1;
        }
        if (put_words(out, &x, x >= INT_MIN && x <= INT_MAX ? 4 : 8) < 0) {
            return -1;
        }
    }
    else if (PyUnicode_CheckExact(v)) {
        Py_ssize_t size;
        const char *utf8 = PyUnicode_AsUTF8AndSize(v, &size);
        if (utf8 == NULL || put_string(out, utf8, size) < 0) {
            return -1;
        }
    }
    else if (PyBytes_CheckExact(v)) {
        if (put_string(out, PyBytes_AS_STRING(v), PyBytes_GET_SIZE(v)) < 0) {
            return -1;
        }
    }
    else if (PyFloat_CheckExact(v)) {
        double d = PyFloat_AS_DOUBLE(v);
        if (put_words(out, &d, 8) < 0) {
            return -1;
        }
    }
    return 0;
}

/* A plan of a tree: one step per value that a decoder makes, in the order
 * it makes them, and a layout per dict. Made once, before the timing, so
 * that building from it reads nothing of the tree. */
enum step_kind {
    STEP_DICT, STEP_LIST, STEP_INT, STEP_NEGATIVE, STEP_STR, STEP_UTF8, STEP_BYTES, STEP_FLOAT, STEP_SHARED
};

/* 32 bytes: the plan is larger than the message it stands for, and read
 * from memory as a decoder reads its input. */
struct step {
    enum step_kind kind;
    Py_UCS4 maxchar;   /* of a text */
    PyObject *key;     /* borrowed: the dict key it goes under, or NULL */
    PyObject *object;  /* borrowed: the layout (NULL: a new dict), the text, the byte string or
                        * the shared value */
    union {
        Py_ssize_t count;  /* the values a dict sets or a list holds, which follow */
        unsigned long long number;
        long long negative;  /* an int below zero, as a codec that reads signed words makes */
        double real;
    };
};

struct plan {
    struct step *steps;
    Py_ssize_t used, size;
    PyObject *tree;     /* the tree, which holds the keys and texts the steps borrow */
    PyObject *layouts;  /* a dict: each layout under its keys and shared values */
    PyObject *texts;    /* a list, for a plan that decodes its texts: their UTF-8 as bytes */
};

static struct step *
add_step(struct plan *plan, enum step_kind kind, PyObject *key, PyObject *object)
{
    if (plan->used == plan->size) {
        Py_ssize_t size = plan->size ? 2 * plan->size : 256;
        struct step *steps = PyMem_Realloc(plan->steps, (size_t)size * sizeof(struct step));
        if (steps == NULL) {
            PyErr_NoMemory();
            return NULL;
        }
        plan->steps = steps;
        plan->size = size;
    }
    struct step *step = &plan->steps[plan->used++];
    memset(step, 0, sizeof *step);
    step->kind = kind;
    step->key = key;
    step->object = object;
    return step;
}

/* The most keys that the smallest dict table holds: 5 of its 8 slots. */
static const Py_ssize_t kFreshKeys = 5;

/* Whether a decoded result shares this value rather than making it: None,
 * True and False, and a text held elsewhere as well (a record's name under
 * "_", the empty text, a text of one character). A text that a decoder
 * made is held by its dict alone. */
static int
is_shared(PyObject *v)
{
    return v == Py_None || PyBool_Check(v) || (PyUnicode_CheckExact(v) && Py_REFCNT(v) > 1);
}

/* Borrowed (held by the plan): the layout of the dict `v`. */
static PyObject *
layout_of(struct plan *plan, PyObject *v)
{
    Py_ssize_t pos = 0, i = 0;
    PyObject *k, *item;
    PyObject *signature = PyTuple_New(2 * PyDict_GET_SIZE(v));
    if (signature == NULL) {
        return NULL;
    }
    while (PyDict_Next(v, &pos, &k, &item)) {
        PyTuple_SET_ITEM(signature, i++, Py_NewRef(k));
        PyTuple_SET_ITEM(signature, i++, Py_NewRef(is_shared(item) ? item : Py_None));
    }
    PyObject *layout;
    if (PyDict_GetItemRef(plan->layouts, signature, &layout) < 0) {
        Py_DECREF(signature);
        return NULL;
    }
    if (layout == NULL) {
        layout = PyDict_New();
        for (i = 0; layout && i < PyTuple_GET_SIZE(signature); i += 2) {
            if (PyDict_SetItem(layout, PyTuple_GET_ITEM(signature, i), PyTuple_GET_ITEM(signature, i + 1)) < 0) {
                Py_CLEAR(layout);
            }
        }
        if (layout == NULL || PyDict_SetItem(plan->layouts, signature, layout) < 0) {
            Py_XDECREF(layout);
            Py_DECREF(signature);
            return NULL;
        }
    }
    Py_DECREF(signature);
    Py_DECREF(layout);  /* plan->layouts holds it */
    return layout;
}

static int
plan_value(struct plan *plan, PyObject *key, PyObject *v)
{
    if (is_shared(v)) {
        return add_step(plan, STEP_SHARED, key, v) ? 0 : -1;
    }
    if (PyDict_CheckExact(v) && PyDict_GET_SIZE(v) <= kFreshKeys) {
        /* Small enough for the smallest table: made empty and filled in
         * order costs less than a copy. */
        struct step *step = add_step(plan, STEP_DICT, key, NULL);
        if (step == NULL) {
            return -1;
        }
        Py_ssize_t at = plan->used - 1, pos = 0;
        PyObject *k, *item;
        while (PyDict_Next(v, &pos, &k, &item)) {
            if (plan_value(plan, k, item) < 0) {
                return -1;
            }
        }
        plan->steps[at].count = PyDict_GET_SIZE(v);
        return 0;
    }
    if (PyDict_CheckExact(v)) {
        /* The layout: the dict's keys, in its order, each with None or the
         * shared value it holds; the other values are made and stored.
         * Dicts of the same layout share one, as the objects of one record
         * share its layout in a decoder. */
        PyObject *layout = layout_of(plan, v);
        if (layout == NULL) {
            return -1;
        }
        Py_ssize_t at = plan->used;
        if (add_step(plan, STEP_DICT, key, layout) == NULL) {
            return -1;
        }
        Py_ssize_t pos = 0, count = 0;
        PyObject *k, *item;
        while (PyDict_Next(v, &pos, &k, &item)) {
            if (is_shared(item)) {
                continue;
            }
            if (plan_value(plan, k, item) < 0) {
                return -1;
            }
            count++;
        }
        plan->steps[at].count = count;
        return 0;
    }
    if (PyList_CheckExact(v)) {
        struct step *step = add_step(plan, STEP_LIST, key, NULL);
        if (step == NULL) {
            return -1;
        }
        step->count = PyList_GET_SIZE(v);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); i++) {
            if (plan_value(plan, NULL, PyList_GET_ITEM(v, i)) < 0) {
                return -1;
            }
        }
        return 0;
    }
    if (PyLong_CheckExact(v) && PyLong_IsNegative(v) == 1) {
        struct step *step = add_step(plan, STEP_NEGATIVE, key, NULL);
        if (step == NULL) {
            return -1;
        }
        step->negative = PyLong_AsLongLong(v);
        return step->negative == -1 && PyErr_Occurred() ? -1 : 0;
    }
    if (PyLong_CheckExact(v)) {
        struct step *step = add_step(plan, STEP_INT, key, NULL);
        if (step == NULL) {
            return -1;
        }
        step->number = PyLong_AsUnsignedLongLong(v);
        return step->number == (unsigned long long)-1 && PyErr_Occurred() ? -1 : 0;
    }
    if (PyUnicode_CheckExact(v) && plan->texts) {
        /* The text's UTF-8, as the wire holds it, read where bytes keep it. */
        Py_ssize_t size;
        const char *utf8 = PyUnicode_AsUTF8AndSize(v, &size);
        PyObject *encoded = utf8 ? PyBytes_FromStringAndSize(utf8, size) : NULL;
        if (encoded == NULL || PyList_Append(plan->texts, encoded) < 0) {
            Py_XDECREF(encoded);
            return -1;
        }
        Py_DECREF(encoded);  /* plan->texts holds it */
        return add_step(plan, STEP_UTF8, key, encoded) ? 0 : -1;
    }
    if (PyUnicode_CheckExact(v)) {
        struct step *step = add_step(plan, STEP_STR, key, v);
        if (step == NULL) {
            return -1;
        }
        step->maxchar = PyUnicode_MAX_CHAR_VALUE(v);
        return 0;
    }
    if (PyBytes_CheckExact(v)) {
        return add_step(plan, STEP_BYTES, key, v) ? 0 : -1;
    }
    if (PyFloat_CheckExact(v)) {
        struct step *step = add_step(plan, STEP_FLOAT, key, NULL);
        if (step == NULL) {
            return -1;
        }
        step->real = PyFloat_AS_DOUBLE(v);
        return 0;
    }
    return add_step(plan, STEP_SHARED, key, v) ? 0 : -1;  /* another kind: shared as it is */
}

static void
free_plan(PyObject *capsule)
{
    struct plan *plan = PyCapsule_GetPointer(capsule, "floor.plan");
    PyMem_Free(plan->steps);
    Py_XDECREF(plan->tree);
    Py_XDECREF(plan->layouts);
    Py_XDECREF(plan->texts);
    PyMem_Free(plan);
}

/* New reference: the value of the step at *at, with all it holds; *at
 * moves past them. */
static PyObject *
build_step(const struct step *steps, Py_ssize_t *at)
{
    const struct step *step = &steps[(*at)++];
    switch (step->kind) {
    case STEP_DICT: {
        PyObject *dict = step->object ? PyDict_Copy(step->object) : PyDict_New();
        if (dict == NULL) {
            return NULL;
        }
        /* Tracked before what it will hold, as unpack tracks its dicts: a
         * container that the collector meets before its holder is moved
         * aside and back at every collection, with all it holds. A copy of
         * an untracked layout is untracked until told. */
        if (!PyObject_GC_IsTracked(dict)) {
            PyObject_GC_Track(dict);
        }
        for (Py_ssize_t i = 0; i < step->count; i++) {
            PyObject *key = steps[*at].key;
            PyObject *made = build_step(steps, at);
            if (made == NULL) {
                Py_DECREF(dict);
                return NULL;
            }
            int rc = PyDict_SetItem(dict, key, made);
            Py_DECREF(made);
            if (rc < 0) {
                Py_DECREF(dict);
                return NULL;
            }
        }
        return dict;
    }
    case STEP_LIST: {
        PyObject *list = PyList_New(step->count);
        if (list == NULL) {
            return NULL;
        }
        for (Py_ssize_t i = 0; i < step->count; i++) {
            PyObject *made = build_step(steps, at);
            if (made == NULL) {
                Py_DECREF(list);
                return NULL;
            }
            PyList_SET_ITEM(list, i, made);
        }
        return list;
    }
    case STEP_INT:
        return PyLong_FromUnsignedLongLong(step->number);
    case STEP_NEGATIVE:
        return PyLong_FromLongLong(step->negative);
    case STEP_STR: {
        /* A decoder learns the text's kind as it decodes: given here. */
        Py_ssize_t length = PyUnicode_GET_LENGTH(step->object);
        PyObject *text = PyUnicode_New(length, step->maxchar);
        if (text == NULL) {
            return NULL;
        }
        memcpy(PyUnicode_DATA(text), PyUnicode_DATA(step->object),
               (size_t)length * PyUnicode_KIND(step->object));
        return text;
    }
    case STEP_UTF8:
        return PyUnicode_DecodeUTF8(PyBytes_AS_STRING(step->object), PyBytes_GET_SIZE(step->object), NULL);
    case STEP_BYTES:
        return PyBytes_FromStringAndSize(PyBytes_AS_STRING(step->object), PyBytes_GET_SIZE(step->object));
    case STEP_FLOAT:
        return PyFloat_FromDouble(step->real);
    case STEP_SHARED:
        return Py_NewRef(step->object);
    }
    PyErr_SetString(PyExc_SystemError, "bad step");
    return NULL;
}

static PyObject *
make_plan(PyObject *tree, int decode_texts)
{
    struct plan *plan = PyMem_Calloc(1, sizeof *plan);
    if (plan == NULL) {
        return PyErr_NoMemory();
    }
    PyObject *capsule = PyCapsule_New(plan, "floor.plan", free_plan);
    if (capsule == NULL) {
        PyMem_Free(plan);
        return NULL;
    }
    plan->tree = Py_NewRef(tree);
    plan->layouts = PyDict_New();
    plan->texts = decode_texts ? PyList_New(0) : NULL;
    if (plan->layouts == NULL || (decode_texts && plan->texts == NULL) || plan_value(plan, NULL, tree) < 0) {
        Py_DECREF(capsule);
        return NULL;
    }
    return capsule;
}

static PyObject *
floor_plan(PyObject *module, PyObject *tree)
{
    return make_plan(tree, 0);
}

static PyObject *
floor_text_plan(PyObject *module, PyObject *tree)
{
    return make_plan(tree, 1);
}

static PyObject *
floor_build(PyObject *module, PyObject *capsule)
{
    struct plan *plan = PyCapsule_GetPointer(capsule, "floor.plan");
    if (plan == NULL) {
        return NULL;
    }
    Py_ssize_t at = 0;
    return build_step(plan->steps, &at);
}

static PyObject *
floor_read(PyObject *module, PyObject *tree)
{
    unsigned long long sum = 0;
    if (read_value(tree, &sum) < 0) {
        return NULL;
    }
    return PyLong_FromUnsignedLongLong(sum);
}

static PyObject *
floor_write(PyObject *module, PyObject *tree)
{
    struct out out = {0};
    if (write_value(tree, &out) < 0) {
        return NULL;
    }
    return PyBytes_FromStringAndSize((const char *)out_block, (Py_ssize_t)out.pos);
}

static PyMethodDef floor_methods[] = {
    {"read", floor_read, METH_O, "Reads every value of a dict tree as an encoder must."},
    {"write", floor_write, METH_O, "Reads a dict tree and writes the least an encoder of the wire must."},
    {"plan", floor_plan, METH_O, "The plan of a dict tree, which build makes an equal tree from."},
    {"text_plan", floor_text_plan, METH_O, "The same plan, its texts decoded from UTF-8 as they are built."},
    {"build", floor_build, METH_O, "A new tree made from a plan, as a decoder must make its result."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, "_floor", NULL, 0, floor_methods,
};

PyMODINIT_FUNC
PyInit__floor(void)
{
    if (name_key == NULL && (name_key = PyUnicode_InternFromString("_")) == NULL) {
        return NULL;
    }
    return PyModuleDef_Init(&floor_module);
}
