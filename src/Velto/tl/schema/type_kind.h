// Kinds of TL values, how the schema names them, and the classification of
// type texts into them.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace velto {

// The numbers are stored in the parameter records and index both tables of
// kinds, this one and the codec's, so they are fixed.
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

constexpr int kKindCount = 8;

// What the schema knows of a kind, one row per kind: the type texts that
// name it, and whether a conditional parameter of it is its flag bit alone.
// How values of a kind travel is the codec's own table (codec/kinds.h).
struct KindNames {
  TLTypeKind kind;  // the row's own number, checked against its place
  // The type texts that are this kind exactly (an empty entry is unused);
  // or, when `prefix` is set, every text that begins with it. The row with
  // neither takes every other text.
  std::string_view names[2];
  std::string_view prefix;
  // A conditional parameter of this kind is its flag bit alone: absent it
  // decodes to False, present to True, and no value of it is written.
  bool by_bit;
};

// Columns: kind, names, prefix, by bit.
inline constexpr KindNames kKindNames[] = {
    {TL_INT, {"int", "#"}, {}, false},
    {TL_LONG, {"long", {}}, {}, false},
    {TL_DOUBLE, {"double", {}}, {}, false},
    {TL_STRING, {"string", {}}, {}, false},
    {TL_BYTES, {"bytes", "byte"}, {}, false},
    {TL_BOOL, {"Bool", "true"}, {}, true},
    {TL_VECTOR, {}, "Vector", false},
    {TL_OBJECT, {}, {}, false},
};
static_assert(sizeof(kKindNames) / sizeof(kKindNames[0]) == kKindCount, "one row per kind");

namespace detail {
constexpr bool name_rows_in_place() noexcept {
  for (int i = 0; i < kKindCount; ++i) {
    if (kKindNames[i].kind != i) return false;
  }
  // Classification falls back on the object row, which must name nothing.
  return kKindNames[TL_OBJECT].names[0].empty() && kKindNames[TL_OBJECT].prefix.empty();
}
}  // namespace detail
static_assert(detail::name_rows_in_place(), "each kind's row sits at its number");

// Whether `kind` is one of the numbers above.
inline bool is_kind(TLTypeKind kind) noexcept { return static_cast<uint32_t>(kind) < kKindCount; }

// Classifies a type text given as a Python str into `*kind`. A conditional
// text W.N?T is classified by T (the piece between the first "?" and the
// next one). False, with TypeError set, for None.
bool _parse_type(PyObject* type_text, TLTypeKind* kind) noexcept;

// The same classification on UTF-8 text (the schema's owned copies).
TLTypeKind classify_type(std::string_view type_text) noexcept;

// The element type text of a vector type text: every "Vector<" removed, then
// every ">", as a left-to-right replacement does it. Throws std::bad_alloc.
std::string vector_element_text(std::string_view type_text);

}  // namespace velto
