#include "codec/encoder.h"

#include <cstring>
#include <string_view>

#include "codec/writer.h"
#include "core/errors.h"
#include "core/ref.h"
#include "core/state.h"

namespace velto {

namespace {

constexpr uint32_t kInitialBlock = 1024;
constexpr const char* kWhileEncoding = " while encoding a TL message";

bool _write_object(Writer& w, PyObject* obj) noexcept;
bool _write_vector(Writer& w, PyObject* value, const TLParam* param, uint32_t level) noexcept;

// One object dictionary as the encoder reads it. An exact dict is read
// directly: nothing of it can be overridden, and one lookup serves for both
// the membership test and the fetch. A dict subclass is read as a Python
// caller would: its get for the name, the dict's own membership test, then
// its __getitem__.
struct ObjectView {
  PyObject* obj;  // borrowed
  bool exact;

  // 1 with a new reference in `out`, 0 when absent, -1 on error.
  int fetch(PyObject* key, Ref& out) const noexcept {
    if (exact) return PyDict_GetItemRef(obj, key, out.out());
    int present = PyDict_Contains(obj, key);
    if (present <= 0) return present;
    out = Ref::steal(PyObject_GetItem(obj, key));
    return out ? 1 : -1;
  }
};

// New reference: the value under "_", None when absent.
PyObject* object_name(const ObjectView& view) noexcept {
  if (view.exact) {
    PyObject* name;
    if (PyDict_GetItemRef(view.obj, ident(Id::underscore), &name) < 0) return nullptr;
    return name ? name : Py_NewRef(Py_None);
  }
  return PyObject_CallMethodOneArg(view.obj, ident(Id::get), ident(Id::underscore));
}

// Borrowed: the record named under "_", or null with an exception set.
const TLConstructor* find_record(const Writer& w, const ObjectView& view) noexcept {
  Ref name = Ref::steal(object_name(view));
  if (!name) return nullptr;
  if (name.get() != Py_None && !PyUnicode_CheckExact(name.get())) {
    raise_expected("str", name.get());
    return nullptr;
  }
  if (name.get() == Py_None || PyUnicode_GET_LENGTH(name.get()) == 0) {
    PyErr_SetString(PyExc_ValueError, "Object must have '_' field");
    return nullptr;
  }
  Py_ssize_t size;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (!utf8) return nullptr;
  // Names are indexed up to their first NUL, as the schema stored them.
  std::string_view key(utf8, static_cast<size_t>(size));
  key = key.substr(0, key.find('\0'));
  const TLConstructor* record = find_by_name(w.compiler, key);
  if (!record) PyErr_Format(PyExc_ValueError, "Unknown constructor: %U", name.get());
  return record;
}

bool write_double_value(Writer& w, PyObject* value) noexcept {
  double d;
  if (PyFloat_CheckExact(value)) {
    d = PyFloat_AS_DOUBLE(value);
  } else {
    d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) return false;
  }
  return _write_double(w, d);
}

bool write_bool_value(Writer& w, PyObject* value) noexcept {
  int truth;
  if (value == Py_True) {
    truth = 1;
  } else if (value == Py_False || value == Py_None) {
    truth = 0;
  } else if ((truth = PyObject_IsTrue(value)) < 0) {
    return false;
  }
  return _write_int32(w, static_cast<uint32_t>(truth));
}

bool write_value_of_kind(Writer& w, PyObject* value, TLTypeKind kind, const TLParam* param,
                         uint32_t level) noexcept {
  switch (kind) {
    case TL_INT: {
      uint32_t word;
      return _to_int32(value, &word) && _write_int32(w, word);
    }
    case TL_LONG: {
      uint64_t number;
      return _to_uint64(value, &number) && _write_int64(w, number);
    }
    case TL_DOUBLE:
      return write_double_value(w, value);
    case TL_STRING:
      return _write_string(w, value);
    case TL_BYTES:
      return _write_bytes(w, value);
    case TL_BOOL:
      return write_bool_value(w, value);
    case TL_VECTOR:
      return _write_vector(w, value, param, level);
    case TL_OBJECT:
      return _write_object(w, value);
  }
  PyErr_Format(PyExc_ValueError, "Unknown type: %d", static_cast<int>(kind));
  return false;
}

bool _write_value(Writer& w, PyObject* value, TLTypeKind kind, const TLParam* param,
                  uint32_t level) noexcept {
  if (write_value_of_kind(w, value, kind, param, level)) return true;
  add_traceback(Op::WriteValue);
  return false;
}

bool write_vector_elements(Writer& w, PyObject* value, const TLParam* param,
                           uint32_t level) noexcept {
  NestingGuard guard(w.depth, kWhileEncoding);
  if (!guard.ok()) return false;
  // A list is written in place, a tuple too (it cannot change); any other
  // iterable is copied into a list once, before anything is written.
  Ref items;
  if (PyList_Check(value) || PyTuple_CheckExact(value)) {
    items = Ref::borrow(value);
  } else if (!(items = Ref::steal(PySequence_List(value)))) {
    return false;
  }
  const bool is_list = PyList_Check(items.get());
  const Py_ssize_t count = Py_SIZE(items.get());
  if (count > UINT32_MAX) {
    PyErr_Format(PyExc_OverflowError, "vector of %zd elements is too long for TL", count);
    return false;
  }
  const TLTypeKind kind = element_kind(param, level);
  if (!_write_int32(w, kVectorId) || !_write_int32(w, static_cast<uint32_t>(count))) return false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    // Python code run while an element is written may change a list: its
    // current end is never passed, and each element is held while written.
    if (is_list && i >= PyList_GET_SIZE(items.get())) {
      PyErr_SetString(PyExc_RuntimeError, "list changed size during iteration");
      return false;
    }
    Ref item = Ref::borrow(is_list ? PyList_GET_ITEM(items.get(), i)
                                   : PyTuple_GET_ITEM(items.get(), i));
    if (!_write_value(w, item.get(), kind, param, level + 1)) return false;
  }
  return true;
}

bool _write_vector(Writer& w, PyObject* value, const TLParam* param, uint32_t level) noexcept {
  if (write_vector_elements(w, value, param, level)) return true;
  add_traceback(Op::WriteVector);
  return false;
}

// Borrowed: the value a parameter that is missing from its dict is written
// with. Only an object has no usable default: writing its empty dict fails.
PyObject* default_value(TLTypeKind kind, Ref& holder) noexcept {
  switch (kind) {
    case TL_INT:
    case TL_LONG:
      return g_state.int_zero;
    case TL_DOUBLE:
      return g_state.float_zero;
    case TL_STRING:
      return g_state.empty_str;
    case TL_BYTES:
      return g_state.empty_bytes;
    case TL_BOOL:
      return Py_False;
    case TL_VECTOR:
      return g_state.empty_tuple;
    case TL_OBJECT:
      holder = Ref::steal(PyDict_New());
      return holder.get();
  }
  return Py_None;
}

bool write_object_fields(Writer& w, PyObject* obj) noexcept {
  NestingGuard guard(w.depth, kWhileEncoding);
  if (!guard.ok()) return false;
  ObjectView view{obj, PyDict_CheckExact(obj) != 0};
  if (!view.exact && !PyDict_Check(obj)) {
    // Anything but a dict is refused before any of it is read; one without
    // a get method fails on that lookup, as a mapping-reading caller would.
    Ref get = Ref::steal(PyObject_GetAttr(obj, ident(Id::get)));
    if (get) raise_expected("dict", obj);
    return false;
  }
  const TLConstructor* record = find_record(w, view);
  if (!record) return false;
  const TLParam* const begin = record->params;
  const TLParam* const end = begin + record->param_count;

  // The flag words are computed before anything is written, so the output
  // is only ever appended to.
  uint32_t words[2] = {0, 0};
  for (const TLParam* p = begin; p != end; ++p) {
    if (p->role != ParamRole::conditional) continue;
    Ref value;
    int present = view.fetch(p->py_name, value);
    if (present < 0) return false;
    if (!present) continue;
    bool qualifies = p->kind == TL_BOOL ? value.get() == Py_True : value.get() != Py_None;
    if (qualifies) words[p->flag_word] |= p->flag_mask;
  }

  if (!_write_int32(w, record->id)) return false;
  for (const TLParam* p = begin; p != end; ++p) {
    switch (p->role) {
      case ParamRole::flags:
        if (!_write_int32(w, words[0])) return false;
        continue;
      case ParamRole::flags2:
        if (!_write_int32(w, words[1])) return false;
        continue;
      case ParamRole::conditional:
        // A conditional Bool is carried by its bit alone.
        if (!(words[p->flag_word] & p->flag_mask) || p->kind == TL_BOOL) continue;
        break;
      case ParamRole::plain:
        break;
    }
    Ref value;
    int present = view.fetch(p->py_name, value);
    if (present < 0) return false;
    PyObject* item = value.get();
    if (!present) {
      if (p->role == ParamRole::conditional) continue;
      item = default_value(p->kind, value);
      if (!item) return false;
    } else if (p->role == ParamRole::conditional && item == Py_None) {
      continue;
    }
    if (!_write_value(w, item, p->kind, p, 0)) return false;
  }
  return true;
}

bool _write_object(Writer& w, PyObject* obj) noexcept {
  if (write_object_fields(w, obj)) return true;
  add_traceback(Op::WriteObject);
  return false;
}

// Gives the block back to the parser, unless a nested call on the same
// parser has put one there meanwhile: the larger of the two is kept.
void return_block(TLParser* self, Writer& w) noexcept {
  if (self->buffer && self->buffer_size >= w.cap) {
    PyMem_RawFree(w.buf);
    return;
  }
  PyMem_RawFree(self->buffer);
  self->buffer = w.buf;
  self->buffer_size = w.cap;
}

}  // namespace

PyObject* pack(TLParser* self, PyObject* value) noexcept {
  HeldCompiler compiler(self);
  if (!compiler.get()) return nullptr;
  Writer w{self->buffer, self->buffer_size, 0, 0, compiler.get()};
  if (w.cap < kInitialBlock) {
    void* block = PyMem_RawRealloc(w.buf, kInitialBlock);
    if (!block) return PyErr_NoMemory();
    w.buf = static_cast<uint8_t*>(block);
    w.cap = kInitialBlock;
  }
  self->buffer = nullptr;
  self->buffer_size = 0;
  PyObject* result = nullptr;
  if (_write_object(w, value)) {
    result = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(w.buf), w.pos);
  }
  return_block(self, w);
  return result;
}

}  // namespace velto
