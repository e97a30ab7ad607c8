// Decoding: one TL message (a boxed object) into a dict.
#pragma once

#include <Python.h>

#include "codec/parser.h"

namespace velto {

// New reference: the decoded object of `data` (exact bytes, or None, which is
// refused), or null with an exception set.
PyObject* unpack(TLParser* self, PyObject* data) noexcept;

struct Reader;

// The readers of the kinds that hold other values, for the table of kinds:
// new reference, the vector's list or the object's dict at the cursor.
PyObject* _read_vector(Reader& r, const TLParam* param, uint32_t level) noexcept;
PyObject* read_object_value(Reader& r, const TLParam* param, uint32_t level) noexcept;

}  // namespace velto
