// What a codec tells of its schema's entries: Codec.entry, entries,
// constructors_of and methods_returning.
//
// The answers come from a view made once, at the first question, from the
// compiled records, and kept by the codec. The view is Python's
// (Velto._entries.EntryView): it holds copies of the names and texts and
// nothing that reaches back into the codec, so no question, and nothing
// done with an answer, can change what the codec reads and writes; and
// neither the decoder nor the encoder ever looks at it.
#pragma once

#include <Python.h>

#include "schema/records.h"

namespace velto {

// New reference: the records of `schema` (null: none), in the table's
// order, as the view is made from them: a tuple of (is_method, name, id,
// type text, params, type variables) per record, params a tuple of (name,
// type text) pairs and the type variables a tuple of names
// (type_variable_of); null with an exception set.
PyObject* records_of(const TLSchema* schema) noexcept;

// The methods of Velto.Codec that ask its view: new references, or null
// with an exception set.
PyObject* codec_entry(PyObject* self, PyObject* key) noexcept;
PyObject* codec_entries(PyObject* self, PyObject* unused) noexcept;
PyObject* codec_constructors_of(PyObject* self, PyObject* type) noexcept;
PyObject* codec_methods_returning(PyObject* self, PyObject* type) noexcept;

}  // namespace velto
