// The two Python classes, TLSchemaCompiler and TLParser, as static types.
#pragma once

#include <Python.h>

namespace velto {

extern PyTypeObject TLSchemaCompiler_Type;
extern PyTypeObject TLParser_Type;

// Readies both types and binds them in `module`. False with an exception
// set.
bool add_types(PyObject* module) noexcept;

// Readies TLSchemaCompiler alone, for a module that compiles schemas with
// it but does not show it. False with an exception set.
bool ready_compiler_type() noexcept;

}  // namespace velto
