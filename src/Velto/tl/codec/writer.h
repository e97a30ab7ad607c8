// Primitive writers: TL words, 64-bit integers, doubles and byte strings,
// appended to the output block.
//
// Each writer asks for room first and then stores straight into the block;
// a writer that fails appends nothing. All positions are multiples of 4
// between complete writes, as the message starts at offset 0.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

#include "codec/output.h"
#include "codec/wire.h"
#include "core/errors.h"

namespace velto {

inline bool _write_int32(Writer& w, uint32_t value) noexcept {
  if (!_ensure_buffer(w, 4)) return traced(Op::WriteInt32, false);
  store_u32(w.buf + w.pos, value);
  w.pos += 4;
  return true;
}

inline bool _write_int64(Writer& w, uint64_t value) noexcept {
  if (!_ensure_buffer(w, 8)) return traced(Op::WriteInt64, false);
  store_u32(w.buf + w.pos, static_cast<uint32_t>(value));
  store_u32(w.buf + w.pos + 4, static_cast<uint32_t>(value >> 32));
  w.pos += 8;
  return true;
}

inline bool _write_double(Writer& w, double value) noexcept {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if (!_ensure_buffer(w, 8)) return traced(Op::WriteDouble, false);
  store_u32(w.buf + w.pos, static_cast<uint32_t>(bits));
  store_u32(w.buf + w.pos + 4, static_cast<uint32_t>(bits >> 32));
  w.pos += 8;
  return true;
}

// Appends `n` bytes (a multiple of 4) as they are: the words of a 128- or
// 256-bit integer.
inline bool write_words(Writer& w, const uint8_t* bytes, uint32_t n) noexcept {
  if (!_ensure_buffer(w, n)) return false;
  std::memcpy(w.buf + w.pos, bytes, n);
  w.pos += n;
  return true;
}

// Appends a byte string (bytes or a subclass); None and other types are
// refused before anything is written.
bool _write_bytes(Writer& w, PyObject* data) noexcept;

// Appends the UTF-8 encoding of a str as a byte string.
bool _write_string(Writer& w, PyObject* text) noexcept;

// Appends the bytes of any object with a contiguous buffer (bytes,
// bytearray, memoryview, ...) as a byte string, copied at once: only bytes
// cannot change while the rest of the message is written.
bool write_buffer(Writer& w, PyObject* data) noexcept;

}  // namespace velto
