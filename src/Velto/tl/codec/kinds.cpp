// The table of value kinds: for each kind, how the schema names it and how
// the codec reads, writes and fills in a value of it.
#include <cstring>

#include "codec/decoder.h"
#include "codec/encoder.h"
#include "codec/reader.h"
#include "codec/writer.h"
#include "core/ref.h"
#include "core/state.h"
#include "schema/type_kind.h"

namespace velto {

namespace {

// Values at a position that the caller has checked is in the input.
PyObject* int_at(const uint8_t* p) noexcept { return PyLong_FromUInt32(load_u32(p)); }
PyObject* long_at(const uint8_t* p) noexcept { return PyLong_FromUInt64(load_u64(p)); }
PyObject* bool_at(const uint8_t* p) noexcept { return Py_NewRef(load_u32(p) != 0 ? Py_True : Py_False); }
PyObject* double_at(const uint8_t* p) noexcept {
  const uint64_t bits = load_u64(p);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return PyFloat_FromDouble(d);
}

// The values of a vector whose elements all have a wire size of `Size`,
// all in the input: read straight into a list of the exact size, which no
// Python code can see before it is full. One loop for each kind, so that
// no element pays for a dispatch.
template <PyObject* (*At)(const uint8_t*), uint32_t Size>
PyObject* read_run(Reader& r, uint32_t count) noexcept {
  Ref list = Ref::steal(PyList_New(count));
  if (!list) return nullptr;
  PyObject** slots = reinterpret_cast<PyListObject*>(list.get())->ob_item;
  const uint8_t* p = r.data + r.pos;
  for (uint32_t i = 0; i < count; ++i, p += Size) {
    PyObject* item = At(p);
    if (!item) {
      // The list is released with None in the places not yet read.
      for (uint32_t j = i; j < count; ++j) slots[j] = Py_None;
      add_traceback(Op::ReadValue);
      return nullptr;
    }
    slots[i] = item;
  }
  r.pos = static_cast<uint64_t>(p - r.data);
  return list.release();
}

PyObject* read_int(Reader& r, const TLParam*, uint32_t) noexcept {
  return PyLong_FromUInt32(_read_int32(r));
}
PyObject* read_long(Reader& r, const TLParam*, uint32_t) noexcept {
  return PyLong_FromUInt64(_read_int64(r));
}
PyObject* read_double(Reader& r, const TLParam*, uint32_t) noexcept {
  return PyFloat_FromDouble(_read_double(r));
}
PyObject* read_string(Reader& r, const TLParam*, uint32_t) noexcept { return _read_string(r); }
PyObject* read_bytes(Reader& r, const TLParam*, uint32_t) noexcept { return _read_bytes(r); }
PyObject* read_bool(Reader& r, const TLParam*, uint32_t) noexcept {
  return Py_NewRef(_read_int32(r) != 0 ? Py_True : Py_False);
}

bool write_int(Writer& w, PyObject* value, const TLParam*, uint32_t) noexcept {
  uint32_t word;
  return _to_int32(value, &word) && _write_int32(w, word);
}

bool write_long(Writer& w, PyObject* value, const TLParam*, uint32_t) noexcept {
  uint64_t number;
  return _to_uint64(value, &number) && _write_int64(w, number);
}

bool write_double(Writer& w, PyObject* value, const TLParam*, uint32_t) noexcept {
  double d;
  if (PyFloat_CheckExact(value)) {
    d = PyFloat_AS_DOUBLE(value);
  } else {
    d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) return false;
  }
  return _write_double(w, d);
}

bool write_string(Writer& w, PyObject* value, const TLParam*, uint32_t) noexcept {
  return _write_string(w, value);
}

bool write_bytes(Writer& w, PyObject* value, const TLParam*, uint32_t) noexcept {
  return _write_bytes(w, value);
}

bool write_bool(Writer& w, PyObject* value, const TLParam*, uint32_t) noexcept {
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

PyObject* missing_int(Ref&) noexcept { return g_state.int_zero; }
PyObject* missing_double(Ref&) noexcept { return g_state.float_zero; }
PyObject* missing_string(Ref&) noexcept { return g_state.empty_str; }
PyObject* missing_bytes(Ref&) noexcept { return g_state.empty_bytes; }
PyObject* missing_bool(Ref&) noexcept { return Py_False; }
PyObject* missing_vector(Ref&) noexcept { return g_state.empty_tuple; }
// An object has no usable default: its empty dict fails to be written.
PyObject* missing_object(Ref& holder) noexcept {
  holder = Ref::steal(PyDict_New());
  return holder.get();
}

}  // namespace

// Columns: kind, names, prefix, wire size, by bit, container, read,
// read_run, write, missing.
constexpr KindTraits kKinds[kKindCount] = {
    {TL_INT, {"int", "#"}, {}, 4, false, false, read_int, read_run<int_at, 4>, write_int, missing_int},
    {TL_LONG, {"long", {}}, {}, 8, false, false, read_long, read_run<long_at, 8>, write_long, missing_int},
    {TL_DOUBLE, {"double", {}}, {}, 8, false, false, read_double, read_run<double_at, 8>, write_double,
     missing_double},
    {TL_STRING, {"string", {}}, {}, 0, false, false, read_string, nullptr, write_string, missing_string},
    {TL_BYTES, {"bytes", "byte"}, {}, 0, false, false, read_bytes, nullptr, write_bytes, missing_bytes},
    {TL_BOOL, {"Bool", "true"}, {}, 4, true, false, read_bool, read_run<bool_at, 4>, write_bool,
     missing_bool},
    {TL_VECTOR, {}, "Vector", 0, false, true, _read_vector, nullptr, _write_vector, missing_vector},
    {TL_OBJECT, {}, {}, 0, false, true, read_object_value, nullptr, write_object_value, missing_object},
};

namespace {

constexpr bool rows_in_place() noexcept {
  for (int i = 0; i < kKindCount; ++i) {
    if (kKinds[i].kind != i) return false;
  }
  // Classification falls back on the object row, which must name nothing.
  return kKinds[TL_OBJECT].names[0].empty() && kKinds[TL_OBJECT].prefix.empty();
}
static_assert(rows_in_place(), "each kind's row sits at its number");

}  // namespace

}  // namespace velto
