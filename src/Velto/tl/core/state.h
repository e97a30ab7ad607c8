// Process-wide module state.
//
// The module keeps one state record for the whole process instead of
// per-module memory: it refuses a second interpreter, so no two module
// objects ever need their own copies. The execute step fills the record once
// and it lives until the process ends; every later call only reads it.
#pragma once

#include <Python.h>

#include <cstdint>

namespace velto {

// Identifiers: attribute names, dictionary keys and names of the module.
// They are interned, so dictionary and attribute lookups with them succeed on
// an identity comparison, and their hashes are computed at start-up.
#define VELTO_IDENTIFIERS(X)                                   \
  X(underscore, "_")                                           \
  X(constructors, "constructors")                              \
  X(methods, "methods")                                        \
  X(predicate, "predicate")                                    \
  X(method, "method")                                          \
  X(type, "type")                                              \
  X(id, "id")                                                  \
  X(params, "params")                                          \
  X(name, "name")                                              \
  X(get, "get")                                                \
  X(loads, "loads")                                            \
  X(json, "json")                                              \
  X(compile, "compile")                                        \
  X(json_data, "json_data")                                    \
  X(data, "data")                                              \
  X(value, "value")                                            \
  X(schema_json, "schema_json")                                \
  X(state, "state")                                            \
  X(module_name, "Velto.tl")                                   \
  X(TLSchemaCompiler, "TLSchemaCompiler")                      \
  X(TLParser, "TLParser")                                      \
  X(Codec, "Codec")                                            \
  X(from_tl, "from_tl")                                        \
  X(wire, "wire")                                              \
  X(strict, "strict")                                          \
  X(restore, "_restore")                                       \
  X(zlib, "zlib")                                              \
  X(decompressobj, "decompressobj")                            \
  X(compressobj, "compressobj")                                \
  X(decompress, "decompress")                                  \
  X(compress, "compress")                                      \
  X(flush, "flush")                                            \
  X(eof, "eof")                                                \
  X(unused_data, "unused_data")                                \
  X(unconsumed_tail, "unconsumed_tail")                        \
  X(layer, "layer")                                            \
  X(entry, "entry")                                            \
  X(entries, "entries")                                        \
  X(constructors_of, "constructors_of")                        \
  X(methods_returning, "methods_returning")                    \
  X(EntryView, "EntryView")

enum class Id : int {
#define VELTO_ID_ENUM(sym, text) sym,
  VELTO_IDENTIFIERS(VELTO_ID_ENUM)
#undef VELTO_ID_ENUM
      count
};

struct ModuleState {
  int64_t interpreter_id = -1;
  // The module this copy of the code serves: Velto.tl, or the module of
  // Velto.Codec, whose traceback entries say so.
  bool codec = false;
  PyObject* module = nullptr;    // strong; null until executed
  PyObject* dict = nullptr;      // strong; the module's namespace
  PyObject* builtins = nullptr;  // strong
  PyObject* empty_tuple = nullptr;
  PyObject* empty_bytes = nullptr;
  PyObject* empty_str = nullptr;
  PyObject* float_zero = nullptr;
  PyObject* int_zero = nullptr;
  PyObject* uint32_mask = nullptr;  // 0xFFFFFFFF
  // Of the module of Velto.Codec: the errors it raises (strong).
  PyObject* decode_error = nullptr;
  PyObject* incomplete_error = nullptr;
  PyObject* encode_error = nullptr;
  PyObject* ids[static_cast<int>(Id::count)] = {};
};

extern ModuleState g_state;

// Borrowed: the interned identifier.
inline PyObject* ident(Id which) noexcept { return g_state.ids[static_cast<int>(which)]; }

// Creates the constants (identifiers interned, hashes computed). False with
// an exception set.
bool create_constants() noexcept;

// Drops whatever create_constants made, so that a failed start-up can begin
// again from nothing.
void clear_constants() noexcept;

}  // namespace velto
