// Primitive readers: TL words, 64-bit integers, doubles and byte strings.
//
// Input that is too short never raises here: the reader sets `error`,
// returns its fallback and the decoder decides when to stop. Every bound is
// tested on 64-bit sums, so no test can wrap.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

#include "codec/any_objects.h"
#include "codec/item_stack.h"
#include "codec/trail.h"
#include "codec/utf8.h"
#include "codec/framing.h"
#include "core/errors.h"
#include "core/state.h"
#include "schema/records.h"

namespace velto {

struct Reader {
  // Borrowed: the message's first byte in the caller's bytes, alive for
  // the call. Positions count from it, so that a byte string's padding to
  // a multiple of 4 is counted from where the message starts, wherever
  // that is in the caller's buffer.
  const uint8_t* data;
  uint32_t length;  // from `data` to the end of the input
  // The cursor. It may stand up to 3 past `length` after a byte string whose
  // alignment bytes are missing at the end of the input, which is why it is
  // wider than `length`: near the largest input it must not wrap to 0.
  uint64_t pos;
  bool error;  // quiet short-input flag; never cleared once set
  int depth;
  // Slots of the lists made ahead of their elements, over all vectors in
  // progress (the decoder's EarlyList).
  uint64_t early_slots;
  const TLSchemaCompiler* compiler;
  // A codec that checks what it reads: each nested object is of the type
  // its place declares.
  bool strict;
  // Absent conditional fields are left out of the dicts, not filled in.
  bool omit_absent;
  ErrorTrail* trail;  // borrowed: where errors note their place, or null
  // Borrowed, or null: what any-object places may hold beyond the schema's
  // boxed objects, and (with it) the dict of the object being read, which
  // a vector's type is asked with.
  const AnyObjects* any;
  PyObject* enclosing;
  // With `any`: the bytes packed messages inflated to so far in the call,
  // which all of them together may not pass (a packed message of packed
  // messages would otherwise hold the limit at every level).
  uint64_t* inflated;
  ItemStack items;  // the elements of the vectors in progress

  bool has(uint32_t n) const noexcept { return pos + n <= length; }
};

// Marks where an error that is about to be reported happened: `at`, the
// byte where the value that could not be read starts (the end of the input
// at most: a value after a byte string whose padding is cut off starts past
// it).
inline void mark_failure(Reader& r, uint64_t at) noexcept {
  if (r.trail) r.trail->mark(at < r.length ? at : r.length);
}

// The input ran out in a value that starts at `at`: the quiet parse error.
inline void fail_short(Reader& r, uint64_t at) noexcept {
  r.error = true;
  mark_failure(r, at);
}

inline uint32_t _read_int32(Reader& r) noexcept {
  if (!r.has(4)) {
    fail_short(r, r.pos);
    return 0;
  }
  uint32_t value = load_u32(r.data + r.pos);
  r.pos += 4;
  return value;
}

inline uint64_t _read_int64(Reader& r) noexcept {
  if (!r.has(8)) {
    fail_short(r, r.pos);
    return 0;
  }
  uint64_t value = load_u64(r.data + r.pos);
  r.pos += 8;
  return value;
}

inline double _read_double(Reader& r) noexcept {
  uint64_t bits = _read_int64(r);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Finds the data of the byte string at the cursor. Returns false with
// `error` set when the input is too short, leaving the cursor past whatever
// prefix bytes were there; on success the cursor moves past data and
// alignment and `*data`/`*size` describe the data.
inline bool take_byte_string(Reader& r, const uint8_t** data, uint32_t* size) noexcept {
  const uint64_t start = r.pos;
  if (r.pos >= r.length) {
    fail_short(r, start);
    return false;
  }
  uint32_t n = r.data[r.pos++];
  if (n == kLongPrefix) {
    if (!r.has(3)) {
      fail_short(r, start);
      return false;
    }
    const uint8_t* p = r.data + r.pos;
    n = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    r.pos += 3;
  }
  if (!r.has(n)) {
    fail_short(r, start);
    return false;
  }
  *data = r.data + r.pos;
  *size = n;
  r.pos = (r.pos + n + 3) & ~uint64_t{3};
  return true;
}

// New reference: the bytes, or the empty bytes after short input; null with
// an exception set when memory runs out.
inline PyObject* _read_bytes(Reader& r) noexcept {
  const uint8_t* data;
  uint32_t size;
  if (!take_byte_string(r, &data, &size)) return Py_NewRef(g_state.empty_bytes);
  return traced(Op::ReadBytes, PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), size));
}

// New reference: the text, or the empty str after short input; null with an
// exception set for invalid UTF-8 or when memory runs out.
inline PyObject* _read_string(Reader& r) noexcept {
  const uint64_t start = r.pos;
  const uint8_t* data;
  uint32_t size;
  if (!take_byte_string(r, &data, &size) || size == 0) return Py_NewRef(g_state.empty_str);
  PyObject* text = decode_utf8(data, size);
  if (!text) {
    // The text's bytes are not UTF-8: the place is where the string starts.
    mark_failure(r, start);
    add_traceback(Op::ReadString);
  }
  return text;
}

}  // namespace velto
