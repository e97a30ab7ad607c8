// Encoding: a dict into one TL message (a boxed object).
#pragma once

#include <Python.h>

#include "codec/parser.h"

namespace velto {

struct Writer;
class ErrorTrail;

// New reference: the message for the object dictionary `value`, or null
// with an exception set. A `strict` encoder refuses values of another kind
// than their place declares (codec/strict.h), keys that are no parameter,
// plain parameters left out, and nested objects of another type; errors
// note their place in `trail` (borrowed; may be null).
PyObject* encode_message(TLParser* self, PyObject* value, bool strict, ErrorTrail* trail) noexcept;

// New reference: the message for the object dictionary `value`, or null with
// an exception set.
PyObject* pack(TLParser* self, PyObject* value) noexcept;

// The writers of the kinds that hold other values, in the signature of the
// table of kinds: append the vector or the object `value` (an object needs
// neither `param` nor `level`); false with an exception set.
bool _write_vector(Writer& w, PyObject* value, const TLParam* param, uint32_t level) noexcept;
bool _write_object(Writer& w, PyObject* value, const TLParam* param = nullptr,
                   uint32_t level = 0) noexcept;
// The bare forms of the TL wire, as the readers of decoder.h read them.
bool _write_bare_vector(Writer& w, PyObject* value, const TLParam* param, uint32_t level) noexcept;
bool _write_bare_object(Writer& w, PyObject* value, const TLParam* param, uint32_t level) noexcept;

}  // namespace velto
