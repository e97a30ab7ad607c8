// Encoding: a dict into one TL message (a boxed object).
#pragma once

#include <Python.h>

#include "codec/parser.h"

namespace velto {

// New reference: the message for the object dictionary `value`, or null with
// an exception set.
PyObject* pack(TLParser* self, PyObject* value) noexcept;

}  // namespace velto
