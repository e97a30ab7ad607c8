// Decoding: one TL message (a boxed object) into a dict.
#pragma once

#include <Python.h>

#include "codec/parser.h"

namespace velto {

struct Reader;

// New reference: the decoded object of `data` (exact bytes, or None, which is
// refused), or null with an exception set.
PyObject* unpack(TLParser* self, PyObject* data) noexcept;

// The readers of the kinds that hold other values, in the signature of the
// table of kinds: new reference, the vector's list or the object's dict at
// the cursor (an object needs neither `param` nor `level`).
PyObject* _read_vector(Reader& r, const TLParam* param, uint32_t level) noexcept;
PyObject* _read_object(Reader& r, const TLParam* param = nullptr, uint32_t level = 0) noexcept;

}  // namespace velto
