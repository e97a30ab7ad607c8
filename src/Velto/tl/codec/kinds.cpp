// The rows of the codec's table of kinds: for each kind, how a value of it
// is read, written and filled in when missing.
#include "codec/kinds.h"

#include <cstring>

#include "codec/convert.h"
#include "codec/decoder.h"
#include "codec/encoder.h"
#include "codec/reader.h"
#include "codec/writer.h"
#include "core/state.h"

namespace velto {

namespace {

PyObject* bool_object(uint32_t word) noexcept { return Py_NewRef(word != 0 ? Py_True : Py_False); }

PyObject* double_of_bits(uint64_t bits) noexcept {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return PyFloat_FromDouble(d);
}

// A row's reader: the primitive `Read` at the cursor, made a Python value
// by `Make`.
template <auto Read, auto Make>
PyObject* read_made(Reader& r, const TLParam*, uint32_t) noexcept {
  return Make(Read(r));
}

// A row's reader for a reader that needs nothing but the cursor.
template <PyObject* (*Read)(Reader&)>
PyObject* read_plain(Reader& r, const TLParam*, uint32_t) noexcept {
  return Read(r);
}

// The values of a vector whose elements all have a wire size of `Size`,
// all in the input: read straight into a list of the exact size, which no
// Python code can see before it is full. One loop for each kind, so that
// no element pays for a dispatch.
template <auto Load, auto Make, uint32_t Size>
PyObject* read_run(Reader& r, uint32_t count) noexcept {
  Ref list = Ref::steal(PyList_New(count));
  if (!list) return nullptr;
  PyObject** slots = reinterpret_cast<PyListObject*>(list.get())->ob_item;
  const uint8_t* p = r.data + r.pos;
  for (uint32_t i = 0; i < count; ++i, p += Size) {
    PyObject* item = Make(Load(p));
    if (!item) {
      // The list is released with None in the places not yet read.
      for (uint32_t j = i; j < count; ++j) slots[j] = Py_None;
      return traced(Op::ReadValue, nullptr);
    }
    slots[i] = item;
  }
  r.pos = static_cast<uint64_t>(p - r.data);
  return list.release();
}

// A row's writer: `value` made a machine value of type T by `Convert`,
// then appended by `Write`.
template <class T, bool (*Convert)(PyObject*, T*), bool (*Write)(Writer&, T)>
bool write_converted(Writer& w, PyObject* value, const TLParam*, uint32_t) noexcept {
  T machine;
  return Convert(value, &machine) && Write(w, machine);
}

// A row's writer for a writer that takes the value as it is.
template <bool (*Write)(Writer&, PyObject*)>
bool write_plain(Writer& w, PyObject* value, const TLParam*, uint32_t) noexcept {
  return Write(w, value);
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

// Columns: kind, wire size, container, read, read_run, write, missing.
constexpr KindWire kWireKinds[kKindCount] = {
    {TL_INT, 4, false, read_made<_read_int32, PyLong_FromUInt32>,
     read_run<load_u32, PyLong_FromUInt32, 4>, write_converted<uint32_t, _to_int32, _write_int32>,
     missing_int},
    {TL_LONG, 8, false, read_made<_read_int64, PyLong_FromUInt64>,
     read_run<load_u64, PyLong_FromUInt64, 8>, write_converted<uint64_t, _to_uint64, _write_int64>,
     missing_int},
    {TL_DOUBLE, 8, false, read_made<_read_double, PyFloat_FromDouble>,
     read_run<load_u64, double_of_bits, 8>,
     write_converted<double, to_double, _write_double>, missing_double},
    {TL_STRING, 0, false, read_plain<_read_string>, nullptr, write_plain<_write_string>,
     missing_string},
    {TL_BYTES, 0, false, read_plain<_read_bytes>, nullptr, write_plain<_write_bytes>, missing_bytes},
    {TL_BOOL, 4, false, read_made<_read_int32, bool_object>, read_run<load_u32, bool_object, 4>,
     write_converted<uint32_t, to_truth, _write_int32>, missing_bool},
    {TL_VECTOR, 0, true, _read_vector, nullptr, _write_vector, missing_vector},
    {TL_OBJECT, 0, true, _read_object, nullptr, _write_object, missing_object},
};

namespace {

constexpr bool rows_in_place() noexcept {
  for (int i = 0; i < kKindCount; ++i) {
    if (kWireKinds[i].kind != i) return false;
  }
  return true;
}
static_assert(rows_in_place(), "each kind's row sits at its number");

}  // namespace

}  // namespace velto
