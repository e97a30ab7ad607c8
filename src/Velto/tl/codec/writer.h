// Primitive writers, the output block they append to, and the integer
// conversions that prepare their arguments.
//
// Each writer asks for room first and then stores straight into the block;
// a writer that fails appends nothing. All positions are multiples of 4
// between complete writes, as the message starts at offset 0.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

#include "core/errors.h"
#include "schema/records.h"

namespace velto {

// The whole words of a large byte string, which the block leaves out:
// they go straight from their owner into the result when it is made.
struct LaterPiece {
  uint32_t at;       // where in the block they go
  uint32_t size;
  const char* data;  // borrowed from `owner`
  PyObject* owner;   // owned: the bytes or str that holds them
};

// The state of one pack call. The block is taken from the parser for the
// call and handed back at its end, so that Python code the encoder calls
// back into can use the same parser again without sharing this state.
//
// A message is written into the block and copied into its bytes object at
// the end, which for the small messages that most calls make is the
// cheapest way. A large byte string is not copied into the block: the
// block keeps its place, and the result, made once at its exact size,
// takes the string's bytes straight from their owner. So bulk data is
// copied once, the result is allocated as a plain bytes copy of its size
// would be (an allocation that is resized afterwards can make the C heap
// grow and shrink again on every call), and the block the parser keeps
// stays small. A message that outgrows the block's working size, or that
// has more large strings than the writer keeps track of, is written into
// its own bytes object from then on instead.
struct Writer {
  uint8_t* buf;  // where the message goes: the block, or the result's storage
  uint32_t cap;
  uint32_t pos;  // in `buf`: before the pieces are copied, the message less their bytes
  int depth;
  const TLSchemaCompiler* compiler;
  uint8_t* block;  // owned for the call: the parser's block
  uint32_t block_cap;
  PyObject* result;  // owned: the bytes object written in place, or null
  // The large byte strings left out of the block, in order, while the
  // message is in it. Their owners are held to the end of the call.
  static constexpr uint32_t kPieces = 4;
  uint32_t piece_count = 0;
  uint64_t pending = 0;  // bytes of the pieces not yet copied into the result
  LaterPiece pieces[kPieces] = {};
};

// Makes room for `n` more bytes. Returns false with MemoryError set when
// the message would pass 2 GiB or memory runs out.
bool grow_buffer(Writer& w, uint32_t n) noexcept;

// New reference: the message written so far, as bytes; null with an
// exception set. The writer keeps its block and gives up `result`.
PyObject* finish_message(Writer& w) noexcept;

// Lets go of the owners of the large byte strings. Last in the call: a
// bytes subclass may have a finaliser, which may pack again.
void release_pieces(Writer& w) noexcept;

inline bool _ensure_buffer(Writer& w, uint32_t n) noexcept {
  if (uint64_t{w.pos} + n <= w.cap) return true;
  if (grow_buffer(w, n)) return true;
  add_traceback(Op::EnsureBuffer);
  return false;
}

inline void store_u32(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline bool _write_int32(Writer& w, uint32_t value) noexcept {
  if (!_ensure_buffer(w, 4)) {
    add_traceback(Op::WriteInt32);
    return false;
  }
  store_u32(w.buf + w.pos, value);
  w.pos += 4;
  return true;
}

inline bool _write_int64(Writer& w, uint64_t value) noexcept {
  if (!_ensure_buffer(w, 8)) {
    add_traceback(Op::WriteInt64);
    return false;
  }
  store_u32(w.buf + w.pos, static_cast<uint32_t>(value));
  store_u32(w.buf + w.pos + 4, static_cast<uint32_t>(value >> 32));
  w.pos += 8;
  return true;
}

inline bool _write_double(Writer& w, double value) noexcept {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if (!_ensure_buffer(w, 8)) {
    add_traceback(Op::WriteDouble);
    return false;
  }
  store_u32(w.buf + w.pos, static_cast<uint32_t>(bits));
  store_u32(w.buf + w.pos + 4, static_cast<uint32_t>(bits >> 32));
  w.pos += 8;
  return true;
}

// Appends a byte string (bytes or a subclass); None and other types are
// refused before anything is written.
bool _write_bytes(Writer& w, PyObject* data) noexcept;

// Appends the UTF-8 encoding of a str as a byte string.
bool _write_string(Writer& w, PyObject* text) noexcept;

// The value of a TL int: -2147483648 to 4294967295, written as its low 32
// bits, so that every word the decoder returns (unsigned) encodes again.
bool _to_int32(PyObject* value, uint32_t* out) noexcept;

// The value of a TL long: 0 to 18446744073709551615.
bool _to_uint64(PyObject* value, uint64_t* out) noexcept;

}  // namespace velto
