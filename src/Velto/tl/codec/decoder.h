// Decoding: one TL message (a boxed object) into a dict.
#pragma once

#include <Python.h>

#include "codec/parser.h"

namespace velto {

// New reference: the decoded object of `data` (exact bytes, or None, which is
// refused), or null with an exception set.
PyObject* unpack(TLParser* self, PyObject* data) noexcept;

}  // namespace velto
