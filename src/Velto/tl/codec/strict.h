// What a strict codec accepts for each kind of value, and the messages of
// its refusals: "expected an int for 'long', got str '12'".
//
// A refusal is a ValueError whose message is ready to be shown after the
// place of the error; the codec adds the place as the error leaves it.
#pragma once

#include <Python.h>

#include <cstdint>

#include "schema/records.h"

namespace velto {

// The kinds of Python value a strict codec takes. A bool is not taken as
// an integer, though it is one to Python; an exact int, as every decoded
// one is, needs no further look at its type.
inline bool is_integer(PyObject* v) noexcept {
  return PyLong_CheckExact(v) || (PyLong_Check(v) && !PyBool_Check(v));
}
inline bool is_real(PyObject* v) noexcept { return PyFloat_Check(v) || is_integer(v); }
inline bool is_sequence(PyObject* v) noexcept { return PyList_Check(v) || PyTuple_Check(v); }

// ValueError "expected <expected> for '<type text>', got <the value>",
// the type text being that of `level` of `p` (or, without `p`, no type at
// all: "expected <expected>, got ..."). Returns false.
bool refuse_value(const char* expected, const TLParam* p, uint32_t level, PyObject* got) noexcept;

// The same, for an integer of the right kind that is out of the range
// `range` ("from 0 to 18446744073709551615") of its type, when the
// pending error is the OverflowError of a conversion; any other error is
// left as it is. Returns false.
bool refuse_range(const char* range, const TLParam* p, uint32_t level, PyObject* got) noexcept;

}  // namespace velto
