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
