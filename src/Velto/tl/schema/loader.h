// Loading a whole JSON schema into the compiler's table and indexes.
#pragma once

#include <Python.h>

#include "schema/records.h"

namespace velto {

// Compiles `json_data` (JSON text, or the dict parsing it would give) into a
// new table, compiled as `options` say. False with an exception set.
bool _parse_json_schema(TLSchemaCompiler* self, PyObject* json_data,
                        const SchemaOptions& options) noexcept;

}  // namespace velto
