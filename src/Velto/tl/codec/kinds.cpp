// The rows of the codec's table of kinds: for each kind, how a value of it
// is read, written (leniently, and by a strict codec) and filled in when
// missing.
#include "codec/kinds.h"

#include <array>
#include <cstring>
#include <utility>

#include "codec/convert.h"
#include "codec/decoder.h"
#include "codec/encoder.h"
#include "codec/reader.h"
#include "codec/strict.h"
#include "codec/writer.h"
#include "core/state.h"

namespace velto {

namespace {

// ---- Reading ---------------------------------------------------------------

PyObject* bool_object(uint32_t word) noexcept { return Py_NewRef(word != 0 ? Py_True : Py_False); }
PyObject* int32_object(uint32_t word) noexcept { return PyLong_FromInt32(static_cast<int32_t>(word)); }
PyObject* int64_object(uint64_t bits) noexcept { return PyLong_FromInt64(static_cast<int64_t>(bits)); }

PyObject* double_of_bits(uint64_t bits) noexcept {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return PyFloat_FromDouble(d);
}

// The value of a boxed Bool's id; ValueError for any other word.
PyObject* bool_of_id(uint32_t id) noexcept {
  if (id == kBoolTrueId) return Py_NewRef(Py_True);
  if (id == kBoolFalseId) return Py_NewRef(Py_False);
  PyErr_Format(PyExc_ValueError,
               "expected a Bool (boolTrue#%08x or boolFalse#%08x), got 0x%08x", kBoolTrueId,
               kBoolFalseId, id);
  return nullptr;
}

// The signed integer of the `N` little-endian bytes at `p`.
template <uint32_t N>
PyObject* wide_object(const uint8_t* p) noexcept {
  return PyLong_FromNativeBytes(p, N, Py_ASNATIVEBYTES_LITTLE_ENDIAN);
}

const uint8_t* bytes_at(const uint8_t* p) noexcept { return p; }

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

PyObject* read_boxed_bool(Reader& r, const TLParam*, uint32_t) noexcept {
  // Short input is the quiet parse error, not a word that is no Bool.
  if (!r.has(4)) {
    fail_short(r, r.pos);
    return Py_NewRef(Py_False);
  }
  const uint64_t at = r.pos;
  PyObject* value = bool_of_id(_read_int32(r));
  if (!value) mark_failure(r, at);
  return value;
}

template <uint32_t N>
PyObject* read_wide(Reader& r, const TLParam*, uint32_t) noexcept {
  if (!r.has(N)) {
    fail_short(r, r.pos);
    return Py_NewRef(g_state.int_zero);
  }
  PyObject* value = wide_object<N>(r.data + r.pos);
  r.pos += N;
  return value;
}

// `true` takes no bytes: its one value.
PyObject* read_true(Reader&, const TLParam*, uint32_t) noexcept { return Py_NewRef(Py_True); }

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
      mark_failure(r, static_cast<uint64_t>(p - r.data));
      if (r.trail) r.trail->note_index(i);
      return traced(Op::ReadValue, nullptr);
    }
    slots[i] = item;
  }
  r.pos = static_cast<uint64_t>(p - r.data);
  return list.release();
}

// ---- Writing ---------------------------------------------------------------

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

bool to_bool_id(PyObject* value, uint32_t* id) noexcept {
  uint32_t truth;
  if (!to_truth(value, &truth)) return false;
  *id = truth ? kBoolTrueId : kBoolFalseId;
  return true;
}

template <uint32_t N>
bool write_wide(Writer& w, PyObject* value, const TLParam*, uint32_t) noexcept {
  uint8_t bytes[N];
  return to_wide(value, bytes, N) && write_words(w, bytes, N);
}

// `true` writes nothing: its presence is the value.
bool write_nothing(Writer&, PyObject*, const TLParam*, uint32_t) noexcept { return true; }

// The ranges of the integer kinds, as refusals give them.
constexpr char kInt32Range[] = "from -2147483648 to 4294967295";
constexpr char kUint64Range[] = "from 0 to 18446744073709551615";
constexpr char kLongRange[] = "from -9223372036854775808 to 18446744073709551615";
constexpr char kInt128Range[] = "from -2**127 to 2**128-1";
constexpr char kInt256Range[] = "from -2**255 to 2**256-1";

// A strict writer of an integer kind: an int (not a bool) in the range of
// the kind, written as the lenient writer `Write` writes it.
template <auto Write, const char* Range>
bool write_strict_integer(Writer& w, PyObject* value, const TLParam* p, uint32_t level) noexcept {
  if (!is_integer(value)) return refuse_value("an int", p, level, value);
  return Write(w, value, p, level) || refuse_range(Range, p, level, value);
}

bool write_strict_double(Writer& w, PyObject* value, const TLParam* p, uint32_t level) noexcept {
  if (!is_real(value)) return refuse_value("a float or an int", p, level, value);
  double d;
  if (!to_double(value, &d)) return refuse_range("that a float can hold", p, level, value);
  return _write_double(w, d);
}

bool write_strict_string(Writer& w, PyObject* value, const TLParam* p, uint32_t level) noexcept {
  if (!PyUnicode_Check(value)) return refuse_value("a str", p, level, value);
  return _write_string(w, value);
}

bool write_strict_bytes(Writer& w, PyObject* value, const TLParam* p, uint32_t level) noexcept {
  if (!PyObject_CheckBuffer(value) || PyUnicode_Check(value)) {
    return refuse_value("a bytes-like object", p, level, value);
  }
  return write_buffer(w, value);
}

// A strict writer of a Bool: True or False only, written as `Write` does.
template <auto Write>
bool write_strict_bool(Writer& w, PyObject* value, const TLParam* p, uint32_t level) noexcept {
  if (!PyBool_Check(value)) return refuse_value("a bool", p, level, value);
  return Write(w, value, p, level);
}

bool write_strict_true(Writer&, PyObject* value, const TLParam* p, uint32_t level) noexcept {
  // The type has one value, which is what a decoded message holds.
  if (value != Py_True) return refuse_value("True (the one value of true)", p, level, value);
  return true;
}

// ---- Missing values --------------------------------------------------------

PyObject* missing_int(Ref&) noexcept { return g_state.int_zero; }
PyObject* missing_double(Ref&) noexcept { return g_state.float_zero; }
PyObject* missing_string(Ref&) noexcept { return g_state.empty_str; }
PyObject* missing_bytes(Ref&) noexcept { return g_state.empty_bytes; }
PyObject* missing_bool(Ref&) noexcept { return Py_False; }
PyObject* missing_true(Ref&) noexcept { return Py_True; }
PyObject* missing_vector(Ref&) noexcept { return g_state.empty_tuple; }
// An object has no usable default: its empty dict fails to be written
// (a bare one is written with each field's own default).
PyObject* missing_object(Ref& holder) noexcept {
  holder = Ref::steal(PyDict_New());
  return holder.get();
}

using IntWriter = decltype(&write_converted<uint32_t, _to_int32, _write_int32>);
constexpr IntWriter kWriteInt = write_converted<uint32_t, _to_int32, _write_int32>;
constexpr IntWriter kWriteUlong = write_converted<uint64_t, _to_uint64, _write_int64>;
constexpr IntWriter kWriteLong = write_converted<uint64_t, to_long_either, _write_int64>;
constexpr IntWriter kWriteBool = write_converted<uint32_t, to_truth, _write_int32>;
constexpr IntWriter kWriteBoxedBool = write_converted<uint32_t, to_bool_id, _write_int32>;

}  // namespace

// Columns: kind, size, read, read_run, write, write_strict, missing, decoded.
constexpr KindRow kKindRows[kKindCount] = {
    {TL_INT, 4, read_made<_read_int32, PyLong_FromUInt32>,
     read_run<load_u32, PyLong_FromUInt32, 4>, kWriteInt, write_strict_integer<kWriteInt, kInt32Range>,
     missing_int, "int"},
    {TL_LONG, 8, read_made<_read_int64, PyLong_FromUInt64>,
     read_run<load_u64, PyLong_FromUInt64, 8>, kWriteUlong,
     write_strict_integer<kWriteUlong, kUint64Range>, missing_int, "int"},
    {TL_DOUBLE, 8, read_made<_read_double, PyFloat_FromDouble>,
     read_run<load_u64, double_of_bits, 8>, write_converted<double, to_double, _write_double>,
     write_strict_double, missing_double, "float"},
    {TL_STRING, 0, read_plain<_read_string>, nullptr, write_plain<_write_string>,
     write_strict_string, missing_string, "str"},
    {TL_BYTES, 0, read_plain<_read_bytes>, nullptr, write_plain<_write_bytes>,
     write_strict_bytes, missing_bytes, "bytes"},
    {TL_BOOL, 4, read_made<_read_int32, bool_object>, read_run<load_u32, bool_object, 4>,
     kWriteBool, write_strict_bool<kWriteBool>, missing_bool, "bool"},
    // The containers check what a strict codec takes themselves.
    {TL_VECTOR, 0, _read_vector, nullptr, _write_vector, _write_vector, missing_vector, "list"},
    {TL_OBJECT, 0, _read_object, nullptr, _write_object, _write_object, missing_object, "dict"},
    {TL_INT_SIGNED, 4, read_made<_read_int32, int32_object>, read_run<load_u32, int32_object, 4>,
     kWriteInt, write_strict_integer<kWriteInt, kInt32Range>, missing_int, "int"},
    {TL_LONG_SIGNED, 8, read_made<_read_int64, int64_object>,
     read_run<load_u64, int64_object, 8>, kWriteLong, write_strict_integer<kWriteLong, kLongRange>,
     missing_int, "int"},
    {TL_INT128, 16, read_wide<16>, read_run<bytes_at, wide_object<16>, 16>, write_wide<16>,
     write_strict_integer<write_wide<16>, kInt128Range>, missing_int, "int"},
    {TL_INT256, 32, read_wide<32>, read_run<bytes_at, wide_object<32>, 32>, write_wide<32>,
     write_strict_integer<write_wide<32>, kInt256Range>, missing_int, "int"},
    {TL_BOOL_BOXED, 4, read_boxed_bool, read_run<load_u32, bool_of_id, 4>, kWriteBoxedBool,
     write_strict_bool<kWriteBoxedBool>, missing_bool, "bool"},
    {TL_TRUE, 0, read_true, nullptr, write_nothing, write_strict_true, missing_true, "bool"},
    {TL_BARE_VECTOR, 0, _read_bare_vector, nullptr, _write_bare_vector, _write_bare_vector,
     missing_vector, "list"},
    {TL_BARE_OBJECT, 0, _read_bare_object, nullptr, _write_bare_object, _write_bare_object,
     missing_object, "dict"},
};

namespace {

// The column `Column` of the table, as an array by kind.
template <KindWriter KindRow::*Column, size_t... I>
constexpr std::array<KindWriter, kKindCount> column_of(std::index_sequence<I...>) noexcept {
  return {kKindRows[I].*Column...};
}

using Writers = std::array<KindWriter, kKindCount>;

constexpr Writers with_any_objects(Writers writers) noexcept {
  writers[TL_OBJECT] = _write_object_any;
  writers[TL_BARE_OBJECT] = _write_bare_object_any;
  return writers;
}

}  // namespace

constexpr std::array<KindWriter, kKindCount> kLenientWriters =
    column_of<&KindRow::write>(std::make_index_sequence<kKindCount>());
constexpr std::array<KindWriter, kKindCount> kStrictWriters =
    column_of<&KindRow::write_strict>(std::make_index_sequence<kKindCount>());
constexpr std::array<KindWriter, kKindCount> kLenientAnyWriters = with_any_objects(kLenientWriters);
constexpr std::array<KindWriter, kKindCount> kStrictAnyWriters = with_any_objects(kStrictWriters);

namespace {

constexpr bool rows_in_place() noexcept {
  for (int i = 0; i < kKindCount; ++i) {
    if (kKindRows[i].kind != i) return false;
  }
  return true;
}
static_assert(rows_in_place(), "each kind's row sits at its number");

}  // namespace

}  // namespace velto
