// The parser object: one compiled schema, the blocks it keeps between
// calls, and the hold a codec call takes on its compiler.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#include "core/inline.h"
#include "core/ref.h"
#include "schema/records.h"

namespace velto {

struct TLParser {
  PyObject_HEAD
  // Strong: the parser's own compiler, or None before it exists and after
  // the cycle collector cleared the parser.
  PyObject* compiler;
  // Owned: the block pack writes into, kept between calls so that a parser
  // packing messages of similar sizes stops allocating. Decoding reads the
  // caller's immutable bytes in place and needs no block. From the raw
  // allocator, as the schema's blocks are.
  uint8_t* buffer;
  uint32_t buffer_size;
  // Owned: the block unpack keeps its vectors' elements in, kept between
  // calls as the output block is; null until a message needs one.
  PyObject** items;
  size_t items_cap;
};

// Frees the blocks the parser keeps between calls.
inline void release_blocks(TLParser* self) noexcept {
  PyMem_RawFree(self->buffer);
  self->buffer = nullptr;
  self->buffer_size = 0;
  PyMem_Free(self->items);
  self->items = nullptr;
  self->items_cap = 0;
}

// The parser's compiler, held for one codec call: the call borrows its
// indexes and records throughout, and Python code it calls back may reach
// the compiler and compile again. get() is null, with RuntimeError set, when
// the cycle collector has taken the compiler away. Inlined into each call,
// which it begins.
class HeldCompiler {
 public:
  VELTO_ALWAYS_INLINE explicit HeldCompiler(TLParser* self) noexcept {
    if (self->compiler == Py_None) {
      PyErr_SetString(PyExc_RuntimeError, "TLParser has lost its schema");
      return;
    }
    keep_ = Ref::borrow(self->compiler);
    use_.emplace(get());
  }
  TLSchemaCompiler* get() const noexcept {
    return reinterpret_cast<TLSchemaCompiler*>(keep_.get());
  }

 private:
  Ref keep_;
  std::optional<SchemaUse> use_;  // destroyed first, while keep_ still holds
};

}  // namespace velto
