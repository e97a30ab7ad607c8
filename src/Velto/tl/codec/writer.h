// The state of one pack call, and the primitive writers: TL words, 64-bit
// integers, doubles and byte strings, appended to the output block.
//
// Each writer asks for room first and then stores straight into the block;
// a writer that fails appends nothing. All positions are multiples of 4
// between complete writes, as the message starts at offset 0.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

#include "codec/any_objects.h"
#include "codec/framing.h"
#include "codec/parser.h"
#include "codec/kinds.h"
#include "codec/trail.h"
#include "core/inline.h"
#include "core/errors.h"
#include "schema/records.h"

namespace velto {

// Room for the items of an exact dict read while its "_" was looked for,
// which the fetch of its fields then takes instead of reading them again:
// the scratch space of ObjectDict (codec/object_dict.h), whose invariant
// says why one serves a whole call.
struct KeptItems {
  static constexpr uint32_t kMax = 64;
  PyObject* keys[kMax];    // borrowed
  PyObject* values[kMax];  // borrowed
};

// The block every pack call starts with at least; it grows by doubling.
inline constexpr uint32_t kInitialBlock = 1024;

// The smallest byte string that the block leaves out.
inline constexpr uint32_t kLaterString = 64 * 1024;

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
struct Writer {
  uint8_t* buf;  // where the message goes: the block, or the result's storage
  uint32_t cap;
  uint32_t pos;  // in `buf`: before the pieces are copied, the message less their bytes
  int depth;
  const TLSchemaCompiler* compiler;
  // A codec that checks what it writes: the kind and range of every value,
  // the keys of every object, the type of every nested object.
  bool strict;
  // The writer of each kind, lenient or strict: chosen once for the call.
  const KindWriter* writers;
  ErrorTrail* trail;  // borrowed: where errors note their place, or null
  // Borrowed, or null: what any-object places may hold beyond the schema's
  // objects, and (with it) the dict of the object being written, which a
  // vector's type is asked with; the parser, for a message written apart.
  const AnyObjects* any;
  PyObject* enclosing;
  TLParser* parser;
  uint8_t* block;  // owned for the call: the parser's block
  uint32_t block_cap;
  PyObject* result;  // owned: the bytes object written in place, or null
  // The large byte strings left out of the block, in order, while the
  // message is in it. Their owners are held to the end of the call.
  static constexpr uint32_t kPieces = 4;
  uint32_t piece_count = 0;
  uint64_t pending = 0;  // bytes of the pieces not yet copied into the result
  LaterPiece pieces[kPieces];  // the first piece_count of them
  KeptItems kept;
};

// Makes room for `n` more bytes. False with MemoryError set when the
// message would pass 2 GiB or memory runs out.
bool grow_buffer(Writer& w, uint32_t n) noexcept;

// The writes of a few bytes are inlined wherever they are called: each is a
// compare and a store, which a call would double, and one or more go with
// every object and every integer.
VELTO_ALWAYS_INLINE bool _ensure_buffer(Writer& w, uint32_t n) noexcept {
  if (uint64_t{w.pos} + n <= w.cap) return true;
  return traced(Op::EnsureBuffer, grow_buffer(w, n));
}

VELTO_ALWAYS_INLINE bool _write_int32(Writer& w, uint32_t value) noexcept {
  if (!_ensure_buffer(w, 4)) return traced(Op::WriteInt32, false);
  store_u32(w.buf + w.pos, value);
  w.pos += 4;
  return true;
}

VELTO_ALWAYS_INLINE bool _write_int64(Writer& w, uint64_t value) noexcept {
  if (!_ensure_buffer(w, 8)) return traced(Op::WriteInt64, false);
  store_u32(w.buf + w.pos, static_cast<uint32_t>(value));
  store_u32(w.buf + w.pos + 4, static_cast<uint32_t>(value >> 32));
  w.pos += 8;
  return true;
}

VELTO_ALWAYS_INLINE bool _write_double(Writer& w, double value) noexcept {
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
