// The output block of a pack call: growth, the large strings it leaves out,
// and the result.
#include "codec/output.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "codec/framing.h"

namespace velto {

namespace {

// A message never takes more than this: the block grows by doubling from
// kInitialBlock bytes and its size is held in 32 bits.
constexpr uint64_t kMaxMessage = uint64_t{1} << 31;
// The largest block the parser keeps.
constexpr uint64_t kMaxBlock = 256 * 1024;
// The room a byte string's framing takes beyond its bytes: the long prefix
// (4) and up to 3 bytes of padding, which is written as 4 zero bytes at
// once. Asked for with every string.
constexpr uint32_t kFramingRoom = 16;
// What a result written in place is made larger than it must be when it is
// resized, so that the fields after a large string (its padding, the next
// words) do not each resize it again.
constexpr uint32_t kResultSlack = 1024;

// The block and the pieces it leaves out never come near the largest
// message, so only a message written in place can reach that bound.
static_assert(kMaxBlock + Writer::kPieces * (uint64_t{kMaxByteString} + 8) < kMaxMessage);

// Copies `size` bytes from `from` to `to`. Most texts are 5 to 30 bytes
// long, which two or four moves of 8 bytes copy (overlapping in the middle)
// in less than a call to memcpy takes to start.
inline void copy_bytes(uint8_t* to, const char* from, uint32_t size) noexcept {
  if (size > 32) {
    std::memcpy(to, from, size);
  } else if (size >= 8) {
    uint64_t words[4];
    std::memcpy(&words[0], from, 8);
    std::memcpy(&words[1], from + (size > 16 ? 8 : size - 8), 8);
    std::memcpy(&words[2], from + (size > 16 ? size - 16 : 0), 8);
    std::memcpy(&words[3], from + size - 8, 8);
    std::memcpy(to, &words[0], 8);
    std::memcpy(to + (size > 16 ? 8 : size - 8), &words[1], 8);
    std::memcpy(to + (size > 16 ? size - 16 : 0), &words[2], 8);
    std::memcpy(to + size - 8, &words[3], 8);
  } else if (size >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + size - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + size - 4, &tail, 4);
  } else if (size > 0) {
    to[0] = static_cast<uint8_t>(from[0]);
    to[size / 2] = static_cast<uint8_t>(from[size / 2]);
    to[size - 1] = static_cast<uint8_t>(from[size - 1]);
  }
}

bool raise_cannot_grow() noexcept {
  PyErr_SetString(PyExc_MemoryError, "Cannot reallocate buffer");
  return false;
}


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

// Lets go of the owners of the large byte strings. Last in the call: a
// bytes subclass may have a finaliser, which may pack again.
void release_pieces(Writer& w) noexcept {
  // Read before each release: a finaliser can pack again, but never with
  // this writer.
  const uint32_t count = std::exchange(w.piece_count, 0);
  w.pending = 0;
  for (uint32_t i = 0; i < count; ++i) Py_DECREF(w.pieces[i].owner);
}

}  // namespace

bool take_block(TLParser* self, Writer& w) noexcept {
  w.block = w.buf = self->buffer;
  w.block_cap = w.cap = self->buffer_size;
  w.pos = 0;
  w.result = nullptr;
  if (w.cap < kInitialBlock) {
    void* block = PyMem_RawRealloc(w.block, kInitialBlock);
    if (!block) {
      PyErr_NoMemory();
      return false;
    }
    w.block = w.buf = static_cast<uint8_t*>(block);
    w.block_cap = w.cap = kInitialBlock;
  }
  self->buffer = nullptr;
  self->buffer_size = 0;
  return true;
}

void return_block(TLParser* self, Writer& w) noexcept {
  Py_CLEAR(w.result);
  if (self->buffer && self->buffer_size >= w.block_cap) {
    PyMem_RawFree(w.block);
  } else {
    // The parser has no block unless a nested call gave one back.
    if (self->buffer) PyMem_RawFree(self->buffer);
    self->buffer = w.block;
    self->buffer_size = w.block_cap;
  }
  release_pieces(w);
}

bool grow_buffer(Writer& w, uint32_t n) noexcept {
  const uint64_t need = uint64_t{w.pos} + w.pending + n;
  if (need > kMaxMessage) return raise_cannot_grow();
  if (w.result) {
    // Half again as much, so that many large pieces cost few moves.
    uint64_t cap = std::max(need + kResultSlack, uint64_t{w.cap} + w.cap / 2);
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

bool copy_byte_string(Writer& w, const char* data, uint32_t size) noexcept {
  if (!_ensure_buffer(w, size + kFramingRoom)) return false;
  uint8_t* p = w.buf + w.pos;
  if (size <= kShortString) {
    *p++ = static_cast<uint8_t>(size);
  } else {
    store_u32(p, kLongPrefix | size << 8);
    p += 4;
  }
  copy_bytes(p, data, size);
  p += size;
  std::memset(p, 0, 4);
  w.pos = static_cast<uint32_t>((p - w.buf + 3) & ~ptrdiff_t{3});
  return true;
}

// Leaves the byte string of `owner` out of the block, with its prefix and
// padding in place; or copies it, when the message has left the block or
// has as many pieces as the writer keeps track of (it then leaves the block
// here).
bool write_later(Writer& w, PyObject* owner, const char* data, uint32_t size) noexcept {
  if (w.piece_count == Writer::kPieces) {
    if (!traced(Op::EnsureBuffer,
                write_in_place(w, uint64_t{w.pos} + w.pending + size + kFramingRoom + kResultSlack))) {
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
  store_u32(w.buf + w.pos, kLongPrefix | size << 8);
  w.pos += 4;
  w.pieces[w.piece_count++] = {w.pos, bulk, data, Py_NewRef(owner)};
  w.pending += bulk;
  uint8_t tail[4] = {0, 0, 0, 0};
  std::memcpy(tail, data + bulk, size - bulk);
  std::memcpy(w.buf + w.pos, tail, 4);
  if (size != bulk) w.pos += 4;
  return true;
}

PyObject* finish_assembled(Writer& w) noexcept {
  if (!w.result) {
    PyObject* result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(w.pos + w.pending));
    if (result) assemble(w, reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(result)));
    return result;
  }
  PyObject* result = std::exchange(w.result, nullptr);
  if (w.pos != w.cap && _PyBytes_Resize(&result, w.pos) < 0) return nullptr;
  return result;
}

}  // namespace velto
