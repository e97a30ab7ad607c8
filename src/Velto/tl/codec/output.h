// The output of one pack call: the block a message is written into, its
// growth, the large byte strings it leaves out, and the bytes object made
// at the end.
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
#pragma once

#include <Python.h>

#include <cstdint>

#include "codec/kinds.h"
#include "codec/parser.h"
#include "codec/trail.h"
#include "core/errors.h"
#include "schema/records.h"

namespace velto {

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
  uint8_t* block;  // owned for the call: the parser's block
  uint32_t block_cap;
  PyObject* result;  // owned: the bytes object written in place, or null
  // The large byte strings left out of the block, in order, while the
  // message is in it. Their owners are held to the end of the call.
  static constexpr uint32_t kPieces = 4;
  uint32_t piece_count = 0;
  uint64_t pending = 0;  // bytes of the pieces not yet copied into the result
  LaterPiece pieces[kPieces] = {};
  // Borrowed: the items of the exact dict whose "_" the encoder looked for
  // through its items, which the pass over its fields then takes instead of
  // reading the dict again. They are used up before anything of the object
  // is written, so one set serves every level of nesting.
  static constexpr uint32_t kScanned = 64;
  PyObject* scanned_keys[kScanned];
  PyObject* scanned_values[kScanned];
  // Set where such a dict holds a key that a lookup of its "_" would have
  // compared through Python code: the object is then written again from the
  // start, its "_" looked up, as nothing of it is written yet.
  bool again = false;
  // Set for that: the next object's "_" is looked up.
  bool look_up_name = false;
};

// Takes the parser's block for the call, made at least kInitialBlock bytes.
// False with MemoryError set, the parser keeping its block.
bool take_block(TLParser* self, Writer& w) noexcept;

// Gives the block back to the parser, unless a nested call on the same
// parser has put one there meanwhile: the larger of the two is kept. Then
// lets the large byte strings go, which may run a finaliser.
void return_block(TLParser* self, Writer& w) noexcept;

// Makes room for `n` more bytes. False with MemoryError set when the
// message would pass 2 GiB or memory runs out.
bool grow_buffer(Writer& w, uint32_t n) noexcept;

inline bool _ensure_buffer(Writer& w, uint32_t n) noexcept {
  if (uint64_t{w.pos} + n <= w.cap) return true;
  return traced(Op::EnsureBuffer, grow_buffer(w, n));
}

// The size of the message written so far, the bytes of the pieces left
// out of the block included: a place in the message that stays the same
// when the message leaves the block.
inline uint64_t message_size(const Writer& w) noexcept { return w.pos + w.pending; }

// Where the byte `at` of the message (before message_size) is, when no
// piece was left out of the block after it.
inline uint8_t* message_at(const Writer& w, uint64_t at) noexcept { return w.buf + (at - w.pending); }

// Takes back what was written since the message was `size` bytes long, when
// no piece was left out of the block meanwhile.
inline void cut_message(Writer& w, uint64_t size) noexcept {
  w.pos = static_cast<uint32_t>(size - w.pending);
}

// Appends the byte string `data` of `size` bytes (at most kMaxByteString),
// framed: its length prefix, the bytes, and zero padding to a multiple of
// 4. `owner` holds the bytes; a large string is kept by reference until the
// result is made. False with an exception set.
bool append_byte_string(Writer& w, PyObject* owner, const char* data, uint32_t size) noexcept;

// The same, the bytes copied at once, whatever their size.
bool copy_byte_string(Writer& w, const char* data, uint32_t size) noexcept;

// New reference: the message written so far, as bytes; null with an
// exception set. The writer keeps its block and gives up `result`.
PyObject* finish_message(Writer& w) noexcept;

}  // namespace velto
