// What the places that take any object (Object, a type variable, a call)
// may hold in one codec call beyond the boxed objects of the codec's own
// schema: the objects of another schema, a vector whose type the caller
// says, and packed objects.
#pragma once

#include <Python.h>

#include <cstdint>

#include "core/ref.h"
#include "schema/records.h"

namespace velto {

// The type of a vector that stands at an any-object place, asked of the
// caller: `enclosing` is the dict of the object whose field it is (None at
// the top). Borrowed, held by `holder`: the parameter of its type text,
// with in `*compiler` the compiler that reads it; null with an exception
// set.
using VectorTypeAsker = const TLParam* (*)(void* context, PyObject* enclosing,
                                           const TLSchemaCompiler** compiler, Ref& holder) noexcept;

struct AnyObjects {
  // Borrowed: the compiler of the schema whose objects this one's
  // any-object places also hold (those this one does not declare), or null.
  const TLSchemaCompiler* other = nullptr;
  // Asks the type of a vector at an any-object place; null refuses such a
  // vector, as the bytes do not say what its elements are.
  VectorTypeAsker ask = nullptr;
  void* context = nullptr;
  // The packing constructor, a record of the codec's own schema (an object
  // of it is read as what it packs), and its parameter that holds the
  // packed message (as bytes); null when the call reads no packed objects.
  const TLConstructor* packed = nullptr;
  const TLParam* packed_field = nullptr;
  // A packed message is refused when it inflates past `packed_limit`
  // bytes, or past `packed_ratio` times its packed size (and 1 MiB).
  uint64_t packed_limit = 0;
  uint64_t packed_ratio = 0;
  // Encoding: an object at an any-object place whose message is longer is
  // written packed; UINT64_MAX packs nothing.
  uint64_t pack_above = UINT64_MAX;
};

// For a scope: `slot` (a reader's or writer's compiler, say, to read a part
// of a message that another schema describes) holds `value`, and what it
// held before once the scope ends.
template <class T>
class ScopedSet {
 public:
  ScopedSet(T& slot, T value) noexcept : slot_(slot), saved_(slot) { slot = value; }
  ScopedSet(const ScopedSet&) = delete;
  ScopedSet& operator=(const ScopedSet&) = delete;
  ~ScopedSet() { slot_ = saved_; }

 private:
  T& slot_;
  T saved_;
};

// The object being read or written, while its fields are, in `slot` (the
// reader's or writer's enclosing dict), which a vector's type is asked
// with (AnyObjects::ask); nothing where no vector is asked of (`Kept`
// false).
template <bool Kept>
class Enclosing : ScopedSet<PyObject*> {
 public:
  Enclosing(PyObject*& slot, PyObject* dict) noexcept : ScopedSet(slot, dict) {}
};

template <>
class Enclosing<false> {
 public:
  Enclosing(PyObject*&, PyObject*) noexcept {}
};

}  // namespace velto
