// Kinds of TL values and the classification of type texts into them.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>

namespace velto {

// The numbers are stored in the parameter records and switched on by the
// codec, so they are fixed.
enum TLTypeKind : int32_t {
  TL_INT = 0,
  TL_LONG = 1,
  TL_DOUBLE = 2,
  TL_STRING = 3,
  TL_BYTES = 4,
  TL_BOOL = 5,
  TL_VECTOR = 6,
  TL_OBJECT = 7,
};

struct Reader;
struct Writer;
struct TLParam;
class Ref;

constexpr int kKindCount = 8;

// Everything that differs from one kind of value to another, one row per
// kind: the schema classifies type texts by the names, and the decoder and
// the encoder dispatch through the functions. A kind is described here
// once, so no switch elsewhere has to be kept in step with another.
struct KindTraits {
  TLTypeKind kind;  // the row's own number, checked against its place
  // The type texts that are this kind exactly (an empty entry is unused);
  // or, when `prefix` is set, every text that begins with it. The row with
  // neither takes every other text.
  std::string_view names[2];
  std::string_view prefix;
  // The size of every value on the wire, or 0 when it varies.
  uint32_t wire_size;
  // A conditional parameter of this kind is its flag bit alone: absent it
  // decodes to False, present to True, and no value of it is written.
  bool by_bit;
  // Its values decode to containers (lists, dicts), which the cycle
  // collector tracks.
  bool container;
  // New reference: the value at the cursor; `param` and `level` locate the
  // element kinds of a vector. Short input gives the reader's fallback
  // value, and the caller tests the reader's error flag.
  PyObject* (*read)(Reader& r, const TLParam* param, uint32_t level) noexcept;
  // Of a kind with a wire size: new reference, the list of the `count`
  // values at the cursor, all of which the caller found in the input.
  PyObject* (*read_run)(Reader& r, uint32_t count) noexcept;
  // Appends `value`; false with an exception set.
  bool (*write)(Writer& w, PyObject* value, const TLParam* param, uint32_t level) noexcept;
  // Borrowed, or held by `holder` when made for the call: the value that a
  // plain parameter missing from its dict is written as; null with an
  // exception set.
  PyObject* (*missing)(Ref& holder) noexcept;
};

extern const KindTraits kKinds[kKindCount];

// The row of `kind`, or null for a number that is no kind.
inline const KindTraits* kind_traits(TLTypeKind kind) noexcept {
  return static_cast<uint32_t>(kind) < kKindCount ? &kKinds[kind] : nullptr;
}

// Classifies a type text given as a Python str. A conditional text W.N?T is
// classified by T (the piece between the first "?" and the next one). None
// raises TypeError; the result then carries no meaning, so callers test for
// the exception, not the result.
TLTypeKind _parse_type(PyObject* type_text) noexcept;

// The same classification on UTF-8 text (the codec's owned copies).
TLTypeKind classify_type(std::string_view type_text) noexcept;

// The element type text of a vector type text: every "Vector<" removed, then
// every ">", as a left-to-right replacement does it. Throws std::bad_alloc.
std::string vector_element_text(std::string_view type_text);

}  // namespace velto
