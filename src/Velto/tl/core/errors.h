// The error policy shared by every part of the module.
//
// Failures are Python exceptions. As an exception passes out of one of the
// operations below, a traceback entry naming it is added, so that a Python
// traceback shows the path through the native code. (Velto.Codec's errors
// say their place in their message instead: its calls add no entry, and an
// error it makes from another keeps none of that one's, informative_cause
// below.) C++ exceptions never reach the interpreter: the few statements
// that can throw are wrapped and the exception is translated by one fixed
// table.
//
// Inside the module a function that can fail returns false, or a null
// pointer when it returns an object, with the exception set; only the
// interpreter's own slots (the module's execute step, traverse, clear) keep
// its 0/-1. A decoder that runs out of input is not a failure of this kind:
// it sets the reader's quiet flag and returns a value (codec/reader.h).
#pragma once

#include <Python.h>

namespace velto {

// Operations that add a traceback entry, with the function name each shows
// in Velto.tl and in the module of Velto.Codec.
#define VELTO_TRACEBACK_ENTRIES(X)                                                               \
  X(Compile, "Velto.tl.TLSchemaCompiler.compile", "Velto.Codec._compile", "schema/loader.cpp")   \
  X(ParseJsonSchema, "Velto.tl.TLSchemaCompiler._parse_json_schema",                             \
    "Velto.Codec._parse_json_schema", "schema/loader.cpp")                                       \
  X(CreateConstructor, "Velto.tl.TLSchemaCompiler._create_constructor",                          \
    "Velto.Codec._create_constructor", "schema/constructor.cpp")                                 \
  X(ParseType, "Velto.tl.TLSchemaCompiler._parse_type", "Velto.Codec._parse_type",               \
    "schema/type_kind.cpp")                                                                      \
  X(CompilerReduce, "Velto.tl.TLSchemaCompiler.__reduce__", "Velto.Codec.__reduce__",            \
    "module/types.cpp")                                                                          \
  X(CompilerSetstate, "Velto.tl.TLSchemaCompiler.__setstate__", "Velto.Codec.__setstate__",      \
    "module/types.cpp")                                                                          \
  X(ParserCinit, "Velto.tl.TLParser.__cinit__", "Velto.Codec.__new__", "module/types.cpp")       \
  X(ParserReduce, "Velto.tl.TLParser.__reduce__", "Velto.Codec.__reduce__", "module/types.cpp")  \
  X(ParserSetstate, "Velto.tl.TLParser.__setstate__", "Velto.Codec.__setstate__",                \
    "module/types.cpp")                                                                          \
  X(Unpack, "Velto.tl.TLParser.unpack", "Velto.Codec.decode", "codec/decoder.cpp")               \
  X(ReadObject, "Velto.tl.TLParser._read_object", "Velto.Codec._read_object", "codec/decoder.cpp") \
  X(ReadValue, "Velto.tl.TLParser._read_value", "Velto.Codec._read_value", "codec/decoder.cpp")  \
  X(ReadVector, "Velto.tl.TLParser._read_vector", "Velto.Codec._read_vector", "codec/decoder.cpp") \
  X(ReadBytes, "Velto.tl.TLParser._read_bytes", "Velto.Codec._read_bytes", "codec/reader.h")     \
  X(ReadString, "Velto.tl.TLParser._read_string", "Velto.Codec._read_string", "codec/reader.h")  \
  X(Pack, "Velto.tl.TLParser.pack", "Velto.Codec.encode", "codec/encoder.cpp")                   \
  X(WriteObject, "Velto.tl.TLParser._write_object", "Velto.Codec._write_object",                 \
    "codec/encoder.cpp")                                                                         \
  X(WriteValue, "Velto.tl.TLParser._write_value", "Velto.Codec._write_value", "codec/encoder.cpp") \
  X(WriteVector, "Velto.tl.TLParser._write_vector", "Velto.Codec._write_vector",                 \
    "codec/encoder.cpp")                                                                         \
  X(WriteInt32, "Velto.tl.TLParser._write_int32", "Velto.Codec._write_int32", "codec/writer.h")  \
  X(WriteInt64, "Velto.tl.TLParser._write_int64", "Velto.Codec._write_int64", "codec/writer.h")  \
  X(WriteDouble, "Velto.tl.TLParser._write_double", "Velto.Codec._write_double", "codec/writer.h") \
  X(WriteBytes, "Velto.tl.TLParser._write_bytes", "Velto.Codec._write_bytes", "codec/writer.h")  \
  X(WriteString, "Velto.tl.TLParser._write_string", "Velto.Codec._write_string", "codec/writer.h") \
  X(EnsureBuffer, "Velto.tl.TLParser._ensure_buffer", "Velto.Codec._ensure_buffer",              \
    "codec/output.h")                                                                            \
  X(Init, "init Velto.tl", "init Velto._codec", "module/module.cpp")

enum class Op : int {
#define VELTO_OP_ENUM(sym, name, codec_name, file) sym,
  VELTO_TRACEBACK_ENTRIES(VELTO_OP_ENUM)
#undef VELTO_OP_ENUM
      count
};

// Adds the traceback entry of `op` to the pending exception. Must be called
// with an exception set; never fails (an entry that cannot be made is left
// out and the exception stays as it was).
void add_traceback(Op op) noexcept;

// Passes on what a worker returned, adding the traceback entry of `op` when
// it failed: one line for each operation that shows in tracebacks, instead
// of a wrapper around every worker.
inline PyObject* traced(Op op, PyObject* result) noexcept {
  if (!result) add_traceback(op);
  return result;
}
inline bool traced(Op op, bool ok) noexcept {
  if (!ok) add_traceback(op);
  return ok;
}

// Turns the C++ exception being handled into a Python exception, unless one is
// already pending. Call only from inside a catch block.
void set_error_from_current_exception() noexcept;

// Whether `error` passes out of a codec's call as it is: the depth bound,
// running out of memory, and what is no Exception (KeyboardInterrupt and
// the like). Every other error becomes the codec's own, with its place.
bool passes_as_is(PyObject* error) noexcept;

// New reference: what went wrong, for a codec's message: a ValueError's
// own text (the codec's refusals and reports are ValueErrors), any other
// exception's type and text; null with an exception set.
PyObject* describe_error(PyObject* error) noexcept;

// New reference, or null with no exception set: of `error` and the
// exceptions that caused it, the first that tells more than the text a
// codec's message quotes of it, to be that message's cause. Such are an
// exception raised in Python code (a caller's callback, a method of a
// value), whose traceback shows that code, and a UnicodeError, whose
// object and place are attributes. Everything this module raises itself
// is said in full by its text. The traceback of the one returned is cut to
// start at its first entry of Python code: the entries add_traceback made
// name a function and a source file at line 0 that no reader can open.
PyObject* informative_cause(PyObject* error) noexcept;

// TypeError "Expected <what>, got <type name>". Returns null.
PyObject* raise_expected(const char* what, PyObject* got) noexcept;

// AttributeError "'NoneType' object has no attribute '<attr>'": the message
// a method call on None would give. Returns null.
PyObject* raise_none_has_no(const char* attr) noexcept;

}  // namespace velto
