// The output of one pack call: the block a message is written into, its
// growth, the large byte strings it leaves out, and the bytes object made
// at the end (the state they share is the Writer, codec/writer.h).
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

#include "codec/parser.h"
#include "codec/writer.h"

namespace velto {

// Takes the parser's block for the call, made at least kInitialBlock bytes.
// False with MemoryError set, the parser keeping its block.
bool take_block(TLParser* self, Writer& w) noexcept;

// Gives the block back to the parser, unless a nested call on the same
// parser has put one there meanwhile: the larger of the two is kept. Then
// lets the large byte strings go, which may run a finaliser.
void return_block(TLParser* self, Writer& w) noexcept;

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

// Appends the byte string `data` of `size` bytes, framed, the bytes copied
// at once, whatever their size.
bool copy_byte_string(Writer& w, const char* data, uint32_t size) noexcept;

// The same, for a large one, which is left out of the block unless the
// message has left it already.
bool write_later(Writer& w, PyObject* owner, const char* data, uint32_t size) noexcept;

// Appends the byte string `data` of `size` bytes (at most kMaxByteString),
// framed: its length prefix, the bytes, and zero padding to a multiple of
// 4. `owner` holds the bytes; a large string is kept by reference until the
// result is made. False with an exception set. Inline, so that a text's
// writer goes straight to the copy.
VELTO_ALWAYS_INLINE bool append_byte_string(Writer& w, PyObject* owner, const char* data,
                                            uint32_t size) noexcept {
  if (size >= kLaterString && !w.result) return write_later(w, owner, data, size);
  return copy_byte_string(w, data, size);
}

// The same as finish_message, for a message with pieces left out of the
// block or written in place.
PyObject* finish_assembled(Writer& w) noexcept;

// New reference: the message written so far, as bytes; null with an
// exception set. The writer keeps its block and gives up `result`. A
// message that is all in the block, as small ones are, is copied inline.
VELTO_ALWAYS_INLINE PyObject* finish_message(Writer& w) noexcept {
  if (!w.result && w.piece_count == 0) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(w.block), w.pos);
  }
  return finish_assembled(w);
}

}  // namespace velto
