// Building one constructor record from one JSON schema entry.
#pragma once

#include <Python.h>

#include "schema/records.h"

namespace velto {

// Builds record `index` of `table` (the table the running compile made)
// from `entry` (an exact dict, or None). Returns the record, or null with an
// exception set; the record then stays built up to the step that failed,
// which release copes with.
TLConstructor* _create_constructor(TLSchema* table, PyObject* entry, Py_ssize_t index,
                                   const SchemaOptions& options) noexcept;

// (Re)builds the dict that decoding copies for each object of `record`:
// its keys in the order decoding stores them, each holding what an absent
// value decodes to, so that only present values need storing. False with
// an exception set.
bool build_layout(TLConstructor* record) noexcept;

}  // namespace velto
