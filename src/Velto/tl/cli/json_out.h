// The JSON text of a decoded value, for the velto command.
#pragma once

#include <Python.h>

namespace velto {

// Writes the JSON form of `value` (what a codec decodes: dicts, lists,
// str, int, float, bytes, bool, None) by calling `write` with blocks of its
// UTF-8 text: `indent` spaces a level, or one line with -1, in the layout
// and separators of the standard library's encoder. Byte strings and the
// doubles JSON cannot hold take the tagged forms {"@bytes": base64} and
// {"@float": "inf" | "-inf" | "nan" | "0x<bits>"}. New reference: the
// number of bytes written; null with an exception set.
PyObject* write_json(PyObject* value, PyObject* write, int indent) noexcept;

}  // namespace velto
