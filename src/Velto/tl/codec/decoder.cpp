#include "codec/decoder.h"

#include <cstdio>

#include "codec/reader.h"
#include "core/errors.h"
#include "core/ref.h"
#include "core/state.h"

namespace velto {

namespace {

constexpr const char* kWhileDecoding = " while decoding a TL message";

PyObject* _read_object(Reader& r) noexcept;
PyObject* _read_vector(Reader& r, const TLParam* param, uint32_t level) noexcept;

// Raises `type` with "<prefix>0x" and eight lowercase hex digits of `id`.
void raise_with_id(PyObject* type, const char* prefix, uint32_t id) noexcept {
  char text[64];
  std::snprintf(text, sizeof text, "%s0x%08x", prefix, id);
  PyErr_SetString(type, text);
}

// New reference: one value of `kind`. `param` and `level` locate the element
// kinds of a vector value. A short read returns the reader's fallback value;
// the caller tests `error`.
PyObject* _read_value(Reader& r, TLTypeKind kind, const TLParam* param, uint32_t level) noexcept {
  PyObject* value;
  switch (kind) {
    case TL_INT:
      value = PyLong_FromUInt32(_read_int32(r));
      break;
    case TL_LONG:
      value = PyLong_FromUInt64(_read_int64(r));
      break;
    case TL_DOUBLE:
      value = PyFloat_FromDouble(_read_double(r));
      break;
    case TL_STRING:
      value = _read_string(r);
      break;
    case TL_BYTES:
      value = _read_bytes(r);
      break;
    case TL_BOOL:
      return Py_NewRef(_read_int32(r) != 0 ? Py_True : Py_False);
    case TL_VECTOR:
      value = _read_vector(r, param, level);
      break;
    case TL_OBJECT:
      value = _read_object(r);
      break;
    default:
      r.error = true;
      PyErr_Format(PyExc_ValueError, "Unknown type: %d", static_cast<int>(kind));
      value = nullptr;
      break;
  }
  if (!value) add_traceback(Op::ReadValue);
  return value;
}

// New reference: the list of a vector at the cursor.
PyObject* read_vector_elements(Reader& r, const TLParam* param, uint32_t level) noexcept {
  NestingGuard guard(r.depth, kWhileDecoding);
  if (!guard.ok()) return nullptr;
  uint32_t id = _read_int32(r);
  if (id != kVectorId) {
    r.error = true;
    raise_with_id(PyExc_ValueError, "Invalid vector ID: ", id);
    return nullptr;
  }
  const uint32_t count = _read_int32(r);
  const TLTypeKind kind = element_kind(param, level);
  // Every element that reads successfully moves the cursor by at least 4
  // bytes, so a count above this cannot be satisfied by the input: such a
  // vector always ends in the parse error or an exception, its list is never
  // seen, and no room is made for it.
  const uint64_t left = r.pos < r.length ? r.length - r.pos : 0;
  const Py_ssize_t slots = count <= (left + 3) / 4 ? static_cast<Py_ssize_t>(count) : 0;
  Ref list = Ref::steal(PyList_New(slots));
  if (!list) return nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t before = r.pos;
    PyObject* item = _read_value(r, kind, param, level + 1);
    if (!item) return nullptr;
    if (i < slots) {
      PyList_SET_ITEM(list.get(), i, item);
    } else {
      Py_DECREF(item);
    }
    if (r.pos == before) {
      // A read that failed without moving the cursor: every remaining
      // element would repeat it exactly, and the list is dropped with the
      // parse error anyway. The unread places are filled to keep the list
      // whole until then.
      for (Py_ssize_t j = i + 1; j < slots; ++j) PyList_SET_ITEM(list.get(), j, Py_NewRef(Py_None));
      break;
    }
  }
  return list.release();
}

PyObject* _read_vector(Reader& r, const TLParam* param, uint32_t level) noexcept {
  PyObject* list = read_vector_elements(r, param, level);
  if (!list) add_traceback(Op::ReadVector);
  return list;
}

// New reference: the dict of the object at the cursor, or None with `error`
// set when not even its id is there.
PyObject* read_object_fields(Reader& r) noexcept {
  NestingGuard guard(r.depth, kWhileDecoding);
  if (!guard.ok()) return nullptr;
  if (!r.has(4)) {
    r.error = true;
    return Py_NewRef(Py_None);
  }
  const uint32_t id = _read_int32(r);
  const TLConstructor* record = find_by_id(r.compiler, id);
  if (!record) {
    raise_with_id(PyExc_ValueError, "Unknown constructor ID: ", id);
    return nullptr;
  }
  Ref dict = Ref::steal(_PyDict_NewPresized(record->param_count + 1));
  if (!dict) return nullptr;
  if (PyDict_SetItem(dict.get(), ident(Id::underscore), record->py_name) < 0) return nullptr;

  // Each object has its own pair of flag words, read by its own "flags" and
  // "flags2" parameters; a parameter placed before its word sees 0.
  uint32_t words[2] = {0, 0};
  const TLParam* const end = record->params + record->param_count;
  for (const TLParam* p = record->params; p != end; ++p) {
    PyObject* value;  // borrowed constants, or a new reference below
    Ref owned;
    switch (p->role) {
      case ParamRole::flags:
        words[0] = _read_int32(r);
        continue;
      case ParamRole::flags2:
        words[1] = _read_int32(r);
        continue;
      case ParamRole::conditional:
        if (p->kind == TL_BOOL) {
          value = (words[p->flag_word] & p->flag_mask) ? Py_True : Py_False;
          if (PyDict_SetItem(dict.get(), p->py_name, value) < 0) return nullptr;
          continue;
        }
        if (!(words[p->flag_word] & p->flag_mask)) {
          if (PyDict_SetItem(dict.get(), p->py_name, Py_None) < 0) return nullptr;
          continue;
        }
        break;
      case ParamRole::plain:
        break;
    }
    owned = Ref::steal(_read_value(r, p->kind, p, 0));
    if (!owned) return nullptr;
    // An object stops at the first value that ran out of input; the dict
    // is dropped by unpack with the parse error.
    if (r.error) break;
    if (PyDict_SetItem(dict.get(), p->py_name, owned.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* _read_object(Reader& r) noexcept {
  PyObject* object = read_object_fields(r);
  if (!object) add_traceback(Op::ReadObject);
  return object;
}

}  // namespace

PyObject* unpack(TLParser* self, PyObject* data) noexcept {
  if (data == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return nullptr;
  }
  const Py_ssize_t size = PyBytes_GET_SIZE(data);
  if (static_cast<size_t>(size) > UINT32_MAX) {
    PyErr_Format(PyExc_OverflowError,
                 "cannot unpack %zd bytes: a TL message is at most 4294967295 bytes", size);
    return nullptr;
  }
  HeldCompiler compiler(self);
  if (!compiler.get()) return nullptr;
  Reader r{reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data)),
           static_cast<uint32_t>(size), 0, false, 0, compiler.get()};
  Ref result = Ref::steal(_read_object(r));
  if (!result) return nullptr;
  if (r.error) {
    PyErr_Format(PyExc_RuntimeError, "Parse error at position %llu",
                 static_cast<unsigned long long>(r.pos));
    return nullptr;
  }
  return result.release();
}

}  // namespace velto
