#include "module/message_iterator.h"

#include "core/errors.h"
#include "module/codec_calls.h"
#include "module/type_texts.h"

namespace velto {

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject MessageIterator_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// The buffer is taken anew at each step, so that between two steps its
// owner may change it: a reader of a socket appends to a bytearray, and
// after an IncompleteError the same step reads again what is there now.
struct MessageIterator {
  PyObject_HEAD
  PyObject* codec;  // strong
  PyObject* data;   // strong
  PyObject* type;   // strong: the capsule of the messages' type, or null
  PyObject* results;  // strong, or null: what vectors at any-object places are
  uint64_t offset;  // where the next message starts
};

MessageIterator* as_iterator(PyObject* self) noexcept { return reinterpret_cast<MessageIterator*>(self); }

PyObject* next_message(PyObject* self) noexcept {
  MessageIterator* it = as_iterator(self);
  if (!it->data) return nullptr;  // cleared by the collector: exhausted
  // Held for the step: Python code run by a collection meanwhile may
  // clear the iterator.
  Ref codec = Ref::borrow(it->codec);
  Ref data = Ref::borrow(it->data);
  Ref type = Ref::borrow(it->type);
  Ref results = Ref::borrow(it->results);
  Input input(data.get());
  if (!input.ok()) return nullptr;
  if (it->offset >= input.size()) return nullptr;  // the end, and no exception: StopIteration
  CallOptions options;
  if (type) options.type = param_of(type.get());
  options.results = results.get();
  uint64_t end;
  PyObject* value = decode_at(as_codec(codec.get()), input, it->offset, false, options, &end);
  if (value) it->offset = end;
  return value;  // no entry of its own, as the codec's other calls
}

PyObject* get_offset(PyObject* self, void*) noexcept {
  return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(as_iterator(self)->offset));
}

int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  MessageIterator* it = as_iterator(self);
  Py_VISIT(it->codec);
  Py_VISIT(it->data);
  Py_VISIT(it->type);
  Py_VISIT(it->results);
  return 0;
}

int clear(PyObject* self) noexcept {
  MessageIterator* it = as_iterator(self);
  Py_CLEAR(it->codec);
  Py_CLEAR(it->data);
  Py_CLEAR(it->type);
  Py_CLEAR(it->results);
  return 0;
}

void dealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  clear(self);
  Py_TYPE(self)->tp_free(self);
}

PyGetSetDef getset[] = {
    {"offset", get_offset, nullptr,
     "Where the next message starts: after an IncompleteError, where the\n"
     "message the input ends inside of starts.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

bool ready_type() noexcept {
  PyTypeObject& t = MessageIterator_Type;
  t.tp_name = "Velto._codec.MessageIterator";
  t.tp_basicsize = sizeof(MessageIterator);
  t.tp_dealloc = dealloc;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
               Py_TPFLAGS_DISALLOW_INSTANTIATION;
  t.tp_doc = "The messages of a buffer of concatenated messages (Codec.iter_decode).";
  t.tp_traverse = traverse;
  t.tp_clear = clear;
  t.tp_iter = PyObject_SelfIter;
  t.tp_iternext = next_message;
  t.tp_getset = getset;
  return PyType_Ready(&t) == 0;
}

}  // namespace

PyObject* iterate_messages(PyObject* codec, PyObject* data, uint64_t offset, Ref type,
                           PyObject* results) noexcept {
  MessageIterator* it = PyObject_GC_New(MessageIterator, &MessageIterator_Type);
  if (!it) return nullptr;
  it->codec = Py_NewRef(codec);
  it->data = Py_NewRef(data);
  it->type = type.release();
  it->results = Py_XNewRef(results);
  it->offset = offset;
  PyObject_GC_Track(it);
  return reinterpret_cast<PyObject*>(it);
}

bool add_message_iterator(PyObject* module) noexcept {
  if (!(MessageIterator_Type.tp_flags & Py_TPFLAGS_READY) && !ready_type()) return false;
  return PyModule_AddObjectRef(module, "MessageIterator",
                               reinterpret_cast<PyObject*>(&MessageIterator_Type)) == 0;
}

}  // namespace velto
