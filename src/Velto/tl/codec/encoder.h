// Encoding: a dict into one TL message (a boxed object).
#pragma once

#include <Python.h>

#include "codec/any_objects.h"
#include "codec/parser.h"

namespace velto {

struct Writer;
class ErrorTrail;

// How one message is encoded.
struct EncodeCall {
  // Refuse values of another kind than their place declares
  // (codec/strict.h), keys that are no parameter, plain parameters left
  // out, and nested objects of another type.
  bool strict = false;
  ErrorTrail* trail = nullptr;  // borrowed: where errors note their place
  // Borrowed: what the message is, as a parameter of no record that stands
  // for a type text (schema/resolve.h); null for a boxed object.
  const TLParam* type = nullptr;
  // Borrowed, or null: what its any-object places may hold beyond the
  // schema's objects.
  const AnyObjects* any = nullptr;
};

// New reference: the message for `value` (an object dictionary, or a value
// of the call's type), or null with an exception set.
PyObject* encode_message(TLParser* self, PyObject* value, const EncodeCall& call) noexcept;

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
// The same, in a call whose places of any object hold more than the
// schema's own objects (Writer::any): the writers of its table's objects.
bool _write_object_any(Writer& w, PyObject* value, const TLParam* param, uint32_t level) noexcept;
bool _write_bare_object_any(Writer& w, PyObject* value, const TLParam* param, uint32_t level) noexcept;

}  // namespace velto
