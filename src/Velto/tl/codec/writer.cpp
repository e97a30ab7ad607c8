#include "codec/writer.h"

#include <algorithm>
#include <utility>

#include "core/ref.h"

namespace velto {

namespace {

// The long prefix holds the length in 24 bits.
constexpr uint32_t kMaxByteString = 0xFFFFFF;

// Appends prefix, data and zero padding. `size` is at most kMaxByteString.
bool copy_byte_string(Writer& w, const char* data, uint32_t size) noexcept {
  // Sixteen covers the longest prefix (4) and the most padding (3).
  if (!_ensure_buffer(w, size + 16)) return false;
  uint8_t* p = w.buf + w.pos;
  if (size <= 253) {
    *p++ = static_cast<uint8_t>(size);
  } else {
    store_u32(p, 254 | size << 8);
    p += 4;
  }
  std::memcpy(p, data, size);
  p += size;
  // The padding is at most 3 zero bytes; the room asked for covers 4.
  std::memset(p, 0, 4);
  w.pos = static_cast<uint32_t>((p - w.buf + 3) & ~ptrdiff_t{3});
  return true;
}

bool check_byte_string_size(Py_ssize_t size) noexcept {
  if (static_cast<size_t>(size) <= kMaxByteString) return true;
  PyErr_Format(PyExc_OverflowError,
               "byte string of %zd bytes is too long for TL (at most 16777215 bytes)", size);
  return false;
}

// New reference: `value` as an int, by the rules of an integer conversion:
// an int (or a subclass) as it is, otherwise the result of its __int__.
PyObject* coerce_int(PyObject* value) noexcept {
  if (PyLong_Check(value)) return Py_NewRef(value);
  PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
  if (!number || !number->nb_int) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return nullptr;
  }
  Ref result = Ref::steal(number->nb_int(value));
  if (!result) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an integer is required");
    return nullptr;
  }
  if (PyLong_CheckExact(result.get())) return result.release();
  if (!PyLong_Check(result.get())) {
    PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                 Py_TYPE(result.get())->tp_name);
    return nullptr;
  }
  if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                       "__int__ returned non-int (type %.200s).  The ability to return an "
                       "instance of a strict subclass of int is deprecated, and may be "
                       "removed in a future version of Python.",
                       Py_TYPE(result.get())->tp_name) < 0) {
    return nullptr;
  }
  return result.release();
}

// An int (or a subclass) that fits a C long, read without calling any
// Python code: the small ones from the object itself, the others with the
// interpreter's cheapest conversion. Anything else takes the full path,
// which gives the exact errors.
inline bool machine_value(PyObject* value, long long* out) noexcept {
  if (!PyLong_Check(value)) return false;
  auto* number = reinterpret_cast<PyLongObject*>(value);
  if (PyUnstable_Long_IsCompact(number)) {
    *out = static_cast<long long>(PyUnstable_Long_CompactValue(number));
    return true;
  }
  int overflow;
  *out = PyLong_AsLongLongAndOverflow(value, &overflow);
  return overflow == 0;
}

}  // namespace

namespace {

// A message never takes more than this: the block grows by doubling from
// 1024 bytes and its size is held in 32 bits.
constexpr uint64_t kMaxMessage = uint64_t{1} << 31;
// The largest block the parser keeps, and the smallest byte string that
// the block leaves out.
constexpr uint64_t kMaxBlock = 256 * 1024;
constexpr uint32_t kLaterString = 64 * 1024;

bool raise_cannot_grow() noexcept {
  PyErr_SetString(PyExc_MemoryError, "Cannot reallocate buffer");
  return false;
}

// The block and the pieces it leaves out never come near the largest
// message, so only a message written in place can reach that bound.
static_assert(kMaxBlock + Writer::kPieces * (uint64_t{kMaxByteString} + 8) < kMaxMessage);

// Copies the message into `out`: the block, with each piece's bytes at
// its place. The pieces are then copied; their owners are still held.
void assemble(Writer& w, uint8_t* out) noexcept {
  uint32_t from = 0;
  for (uint32_t i = 0; i < w.piece_count; ++i) {
    const LaterPiece& piece = w.pieces[i];
    std::memcpy(out, w.block + from, piece.at - from);
    out += piece.at - from;
    std::memcpy(out, piece.data, piece.size);
    out += piece.size;
    from = piece.at;
  }
  std::memcpy(out, w.block + from, w.pos - from);
  w.pos += static_cast<uint32_t>(w.pending);
  w.pending = 0;
}

// Moves the message from the block into a bytes object of `cap` bytes.
bool write_in_place(Writer& w, uint64_t cap) noexcept {
  PyObject* result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cap));
  if (!result) return raise_cannot_grow();
  assemble(w, reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(result)));
  w.result = result;
  w.buf = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(result));
  w.cap = static_cast<uint32_t>(cap);
  return true;
}

// Leaves the byte string of `owner` out of the block, with its prefix and
// padding in place; or copies it, when the message has left the block or
// has as many pieces as the writer keeps track of (it then leaves the block
// here).
bool write_later(Writer& w, PyObject* owner, const char* data, uint32_t size) noexcept {
  if (w.piece_count == Writer::kPieces) {
    // Room for the string and a little after it.
    if (!write_in_place(w, uint64_t{w.pos} + w.pending + size + 16 + 1024)) {
      add_traceback(Op::EnsureBuffer);
      return false;
    }
    return copy_byte_string(w, data, size);
  }
  if (!_ensure_buffer(w, 8)) return false;
  if (w.result) return copy_byte_string(w, data, size);
  // The piece is the string's whole words; the block keeps its last 0 to 3
  // bytes and the padding, so that positions in the block stay multiples
  // of 4 as in the message.
  const uint32_t bulk = size & ~uint32_t{3};
  store_u32(w.buf + w.pos, 254 | size << 8);
  w.pos += 4;
  w.pieces[w.piece_count++] = {w.pos, bulk, data, Py_NewRef(owner)};
  w.pending += bulk;
  uint8_t tail[4] = {0, 0, 0, 0};
  std::memcpy(tail, data + bulk, size - bulk);
  std::memcpy(w.buf + w.pos, tail, 4);
  if (size != bulk) w.pos += 4;
  return true;
}

// Appends the byte string `data` of `size` bytes, which `owner` holds.
bool write_byte_string(Writer& w, PyObject* owner, const char* data, uint32_t size) noexcept {
  if (size >= kLaterString && !w.result) return write_later(w, owner, data, size);
  return copy_byte_string(w, data, size);
}

}  // namespace

bool grow_buffer(Writer& w, uint32_t n) noexcept {
  const uint64_t need = uint64_t{w.pos} + w.pending + n;
  if (need > kMaxMessage) return raise_cannot_grow();
  if (w.result) {
    // Half again as much, so that many large pieces cost few moves.
    uint64_t cap = std::max(need + 1024, uint64_t{w.cap} + w.cap / 2);
    if (cap > kMaxMessage) cap = kMaxMessage;
    if (_PyBytes_Resize(&w.result, static_cast<Py_ssize_t>(cap)) < 0) {
      w.buf = nullptr;
      return raise_cannot_grow();
    }
    w.buf = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(w.result));
    w.cap = static_cast<uint32_t>(cap);
    return true;
  }
  uint64_t cap = uint64_t{w.block_cap} * 2;
  while (cap < uint64_t{w.pos} + n) cap *= 2;
  if (cap > kMaxBlock) return write_in_place(w, std::min(cap + w.pending, kMaxMessage));
  void* block = PyMem_RawRealloc(w.block, cap);
  if (!block) return raise_cannot_grow();
  w.block = w.buf = static_cast<uint8_t*>(block);
  w.block_cap = w.cap = static_cast<uint32_t>(cap);
  return true;
}

PyObject* finish_message(Writer& w) noexcept {
  if (!w.result) {
    if (w.piece_count == 0) {
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(w.block), w.pos);
    }
    PyObject* result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(w.pos + w.pending));
    if (result) assemble(w, reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(result)));
    return result;
  }
  PyObject* result = std::exchange(w.result, nullptr);
  if (w.pos != w.cap && _PyBytes_Resize(&result, w.pos) < 0) return nullptr;
  return result;
}

void release_pieces(Writer& w) noexcept {
  // Read before each release: a finaliser can pack again, but never with
  // this writer.
  const uint32_t count = std::exchange(w.piece_count, 0);
  w.pending = 0;
  for (uint32_t i = 0; i < count; ++i) Py_DECREF(w.pieces[i].owner);
}

bool _write_bytes(Writer& w, PyObject* data) noexcept {
  bool ok = false;
  if (data == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
  } else if (!PyBytes_Check(data)) {
    raise_expected("bytes", data);
  } else if (check_byte_string_size(PyBytes_GET_SIZE(data))) {
    ok = write_byte_string(w, data, PyBytes_AS_STRING(data),
                           static_cast<uint32_t>(PyBytes_GET_SIZE(data)));
  }
  if (!ok) add_traceback(Op::WriteBytes);
  return ok;
}

bool _write_string(Writer& w, PyObject* text) noexcept {
  if (text == Py_None) {
    raise_none_has_no("encode");
    add_traceback(Op::WriteString);
    return false;
  }
  // The str's own UTF-8 form: ASCII text is its own UTF-8, and anything
  // else gets the same errors as a strict encode.
  Py_ssize_t size;
  const char* utf8;
  if (PyUnicode_Check(text) && PyUnicode_IS_COMPACT_ASCII(text)) {
    utf8 = static_cast<const char*>(PyUnicode_DATA(text));
    size = PyUnicode_GET_LENGTH(text);
  } else {
    utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  }
  if (!utf8) {
    add_traceback(Op::WriteString);
    return false;
  }
  if (!check_byte_string_size(size) ||
      !write_byte_string(w, text, utf8, static_cast<uint32_t>(size))) {
    add_traceback(Op::WriteBytes);
    add_traceback(Op::WriteString);
    return false;
  }
  return true;
}

bool _to_int32(PyObject* value, uint32_t* out) noexcept {
  long long small;
  if (machine_value(value, &small) && small >= INT32_MIN && small <= static_cast<long long>(UINT32_MAX)) {
    *out = static_cast<uint32_t>(small);
    return true;
  }
  Ref number = Ref::steal(coerce_int(value));
  if (!number) return false;
  if (PyLong_IsNegative(number.get()) == 1) {
    int32_t v;
    if (PyLong_AsInt32(number.get(), &v) < 0) return false;
    *out = static_cast<uint32_t>(v);
    return true;
  }
  return PyLong_AsUInt32(number.get(), out) == 0;
}

bool _to_uint64(PyObject* value, uint64_t* out) noexcept {
  long long small;
  if (machine_value(value, &small) && small >= 0) {
    *out = static_cast<uint64_t>(small);
    return true;
  }
  Ref number = Ref::steal(coerce_int(value));
  if (!number) return false;
  if (PyLong_IsNegative(number.get()) == 1) {
    PyErr_SetString(PyExc_OverflowError, "can't convert negative value to uint64_t");
    return false;
  }
  return PyLong_AsUInt64(number.get(), out) == 0;
}

}  // namespace velto
