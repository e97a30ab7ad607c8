// The parser object: one compiled schema and one reusable output block.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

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

// The constructor id that frames every vector.
inline constexpr uint32_t kVectorId = 0x1cb5c415;

// Nesting of objects and vectors is bounded, in both directions alike, so
// that neither hostile input (4 bytes a level) nor a value that contains
// itself can exhaust the native stack.
inline constexpr int kMaxNesting = 1000;

// Counts one level of nesting for the life of the guard. The interpreter's
// own stack check runs as well, for threads with small stacks.
class NestingGuard {
 public:
  NestingGuard(int& depth, const char* where) noexcept : depth_(depth) {
    if (++depth_ > kMaxNesting) {
      PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    } else if (Py_EnterRecursiveCall(where) == 0) {
      entered_ = true;
    }
  }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  ~NestingGuard() {
    --depth_;
    if (entered_) Py_LeaveRecursiveCall();
  }
  bool ok() const noexcept { return entered_; }

 private:
  int& depth_;
  bool entered_ = false;
};

// The parser's compiler, held for one codec call: the call borrows its
// indexes and records throughout, and Python code it calls back may reach
// the compiler and compile again. get() is null, with RuntimeError set, when
// the cycle collector has taken the compiler away.
class HeldCompiler {
 public:
  explicit HeldCompiler(TLParser* self) noexcept {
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

// The value kind of a vector's elements at nesting `level` below `param`.
inline TLTypeKind element_kind(const TLParam* param, uint32_t level) noexcept {
  uint32_t last = param->element_levels - 1;
  return param->element_kinds[level < last ? level : last];
}

}  // namespace velto
