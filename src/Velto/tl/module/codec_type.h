// Velto.Codec, the class of the module Velto._codec.
#pragma once

#include <Python.h>

namespace velto {

extern PyTypeObject Codec_Type;

// Readies the type (and the private compiler type it compiles with) and
// binds it in `module`. False with an exception set.
bool add_codec_type(PyObject* module) noexcept;

}  // namespace velto
