// Velto.Codec, the class of the module Velto._codec.
#pragma once

#include <Python.h>

#include "codec/any_objects.h"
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
  // absent="omit": decoded dicts leave out the conditional fields that are
  // absent.
  bool omit_absent;
  // Owned, or null until a call names one: {type text: capsule of the
  // parameter that stands for it} (module/type_texts.h).
  PyObject* types;
  // Owned, or null: the codec of the schema whose objects this one's
  // any-object places also hold (objects=), the parameters of type string
  // that hold bytes (binary=, a tuple), the packing constructor and field
  // (packed=, a pair), as given.
  PyObject* objects;
  PyObject* binary;
  PyObject* packed;
  // Owned, or null: the document's "layer" (an int); the view of its
  // entries (module/entry_view.h), made at the first question.
  PyObject* layer;
  PyObject* entries;
  // What its calls' any-object places hold beyond its schema's objects
  // (`ask` is each call's own); `has_any` when that is anything.
  AnyObjects any;
  bool has_any;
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
