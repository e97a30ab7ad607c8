// The JSON document of a compiled schema: what compiles to the same records.
#pragma once

#include <Python.h>

#include <string_view>

#include "schema/records.h"

namespace velto {

// New reference: the str of UTF-8 text the records hold (a name, a type
// text); null with an exception set.
inline PyObject* text_of(std::string_view utf8) noexcept {
  return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict");
}

// New reference: {"constructors": [...], "methods": [...]}, each entry with
// "id", "predicate" or "method", "type" and "params" ("name" and "type"
// each), as the records hold them; null with an exception set. A codec is
// pickled as this document, which carries nothing of the caller's own
// (neither its keys the compiler ignores nor what it changed since).
PyObject* document_of(const TLSchema* schema) noexcept;

}  // namespace velto
