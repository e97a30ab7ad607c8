// Velto.Codec, the class of the module Velto._codec.
#pragma once

#include <Python.h>

#include "schema/type_kind.h"

namespace velto {

extern PyTypeObject Codec_Type;

// The wire mode a codec's `wire` option names ("tl" or "compact"): false,
// with ValueError set, for any other text.
bool parse_mode(const char* wire, WireMode* mode) noexcept;

// Readies the type (and the private compiler type it compiles with) and
// binds it in `module`. False with an exception set.
bool add_codec_type(PyObject* module) noexcept;

}  // namespace velto
