// Encoding: a dict into one TL message (a boxed object).
#pragma once

#include <Python.h>

#include "codec/parser.h"

namespace velto {

// New reference: the message for the object dictionary `value`, or null with
// an exception set.
PyObject* pack(TLParser* self, PyObject* value) noexcept;

struct Writer;

// The writers of the kinds that hold other values, for the table of kinds:
// append the vector or the object `value`; false with an exception set.
bool _write_vector(Writer& w, PyObject* value, const TLParam* param, uint32_t level) noexcept;
bool write_object_value(Writer& w, PyObject* value, const TLParam* param, uint32_t level) noexcept;

}  // namespace velto
