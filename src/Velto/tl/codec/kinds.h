// How values of each kind travel: the codec's table of kinds, one row per
// kind, indexed by the same numbers as the schema's table of the names of
// kinds (schema/type_kind.h).
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>

#include "core/ref.h"
#include "schema/records.h"
#include "schema/type_kind.h"

namespace velto {

struct Reader;
struct Writer;

using KindWriter = bool (*)(Writer& w, PyObject* value, const TLParam* param, uint32_t level) noexcept;

struct KindRow {
  TLTypeKind kind;  // the row's own number, checked against its place
  // The size of every value on the wire, or 0 when it varies.
  uint32_t size;
  // New reference: the value at the cursor; `param` and `level` locate the
  // element kinds of a vector. Short input gives the reader's fallback
  // value, and the caller tests the reader's error flag.
  PyObject* (*read)(Reader& r, const TLParam* param, uint32_t level) noexcept;
  // Of a kind with a wire size: new reference, the list of the `count`
  // values at the cursor, all of which the caller found in the input.
  PyObject* (*read_run)(Reader& r, uint32_t count) noexcept;
  // Appends `value`; false with an exception set. `write` takes what
  // Velto.tl's pack takes (its conversions, None for a Bool); a strict
  // codec's writer first refuses any other kind of Python value, and any
  // value out of the kind's range, with the refusals of codec/strict.h.
  KindWriter write;
  KindWriter write_strict;
  // Borrowed, or held by `holder` when made for the call: the value that a
  // plain parameter missing from its dict is written as; null with an
  // exception set.
  PyObject* (*missing)(Ref& holder) noexcept;
  // The name of the Python type a value of the kind decodes to.
  const char* decoded;
};

extern const KindRow kKindRows[kKindCount];

// The writers of the table's rows, lenient and strict, by kind: an encoder
// picks one once for its call; a call whose places of any object hold more
// than the schema's own objects, one whose objects are written for that.
extern const std::array<KindWriter, kKindCount> kLenientWriters;
extern const std::array<KindWriter, kKindCount> kStrictWriters;
extern const std::array<KindWriter, kKindCount> kLenientAnyWriters;
extern const std::array<KindWriter, kKindCount> kStrictAnyWriters;

// The row of `kind`, or null for a number that is no kind.
inline const KindRow* row_of(TLTypeKind kind) noexcept {
  return is_kind(kind) ? &kKindRows[kind] : nullptr;
}

}  // namespace velto
