// Velto.Codec, the class of the module Velto._codec.
#pragma once

#include <Python.h>

#include "codec/parser.h"
#include "schema/type_kind.h"

namespace velto {

extern PyTypeObject Codec_Type;

struct TLCodec {
  // First, so that a codec is decoded and encoded with as its parser: its
  // compiler (private to it) and the blocks it keeps between calls.
  TLParser parser;
  WireMode wire;
  bool strict;
  // Owned, or null until a call names one: {type text: capsule of the
  // parameter that stands for it} (module/type_texts.h).
  PyObject* types;
};

inline TLCodec* as_codec(PyObject* self) noexcept { return reinterpret_cast<TLCodec*>(self); }

inline TLSchemaCompiler* compiler_of(TLCodec* codec) noexcept {
  return reinterpret_cast<TLSchemaCompiler*>(codec->parser.compiler);
}

// The wire mode a codec's `wire` option names ("tl" or "compact"): false,
// with ValueError set, for any other text.
bool parse_mode(const char* wire, WireMode* mode) noexcept;

// Readies the type (and the private compiler type it compiles with) and
// binds it in `module`. False with an exception set.
bool add_codec_type(PyObject* module) noexcept;

}  // namespace velto
