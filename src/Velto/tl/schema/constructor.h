// Building one constructor record from one JSON schema entry.
#pragma once

#include <Python.h>

#include "schema/records.h"

namespace velto {

// Builds record `index` of `table` (the table the running compile made)
// from `entry` (an exact dict, or None). Returns the record, or null with an
// exception set; the record then stays built up to the step that failed,
// which release copes with.
// Fills the fields derived from a complete parameter (its name, type text
// and condition set): its role, bit and the levels of its type. False with
// an exception set.
bool derive_param(TLParam* param, const SchemaOptions& options) noexcept;

TLConstructor* _create_constructor(TLSchema* table, PyObject* entry, Py_ssize_t index,
                                   const SchemaOptions& options) noexcept;

}  // namespace velto
