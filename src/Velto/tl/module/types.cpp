// The two static types, TLSchemaCompiler and TLParser: their slots, methods,
// pickling refusal and release.
#include "module/types.h"

#include <new>
#include <type_traits>

#include "codec/decoder.h"
#include "codec/encoder.h"
#include "codec/parser.h"
#include "codec/record_plan.h"
#include "core/errors.h"
#include "core/ref.h"
#include "core/state.h"
#include "module/args.h"
#include "schema/loader.h"
#include "schema/records.h"

namespace velto {

// Static types: the header is set here, every slot at start-up.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject TLSchemaCompiler_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject TLParser_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

namespace {

// Borrowed from `kwnames`, which is null or an empty tuple when the call passes no keywords; null
// in both cases.
PyObject* first_keyword(PyObject* kwnames) noexcept {
  return kwnames && PyTuple_GET_SIZE(kwnames) > 0 ? PyTuple_GET_ITEM(kwnames, 0) : nullptr;
}

// Both classes refuse pickling and copying: a compiled schema and a buffer
// are not state that could be rebuilt from a reduction.
PyObject* reduce_hook(const char* token, Op op, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  // Every path ends in null with an exception set, so no reduction ever reaches pickle or copy.
  refuse_pickling(token, nargs, first_keyword(kwnames));
  add_traceback(op);
  return nullptr;
}

PyObject* setstate_hook(const char* token, Op op, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
  // A call with the wrong arguments keeps the exception `bind_one` set. Only a well-formed call
  // goes on to the refusal, which then has no arguments left to report: hence 0 and null.
  if (bind_one(token, ident(Id::state), args, nargs, kwnames)) refuse_pickling(token, 0, nullptr);
  add_traceback(op);
  return nullptr;
}

// ---- TLSchemaCompiler ----------------------------------------------------

TLSchemaCompiler* as_compiler(PyObject* self) noexcept {
  return reinterpret_cast<TLSchemaCompiler*>(self);
}

// Empty maps allocate nothing, so making them cannot fail, and the object
// never exists with indexes its release could not destroy.
static_assert(std::is_nothrow_default_constructible_v<IdIndex>);
static_assert(std::is_nothrow_default_constructible_v<NameIndex>);

// Constructor arguments are ignored: a compiler starts without a schema, and `compile` gives it
// one.
PyObject* compiler_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  TLSchemaCompiler* compiler = as_compiler(self);
  // `tp_alloc` hands out zeroed memory, not C++ objects. Placement new starts the lifetime of the
  // two maps, and `compiler_dealloc` must end it by hand.
  new (&compiler->id_index) IdIndex();
  new (&compiler->name_index) NameIndex();
  return self;
}

void compiler_dealloc(PyObject* self) noexcept {
  TLSchemaCompiler* compiler = as_compiler(self);
  // Releasing the tables runs no Python code and cannot fail, so an
  // exception pending here is left untouched.
  _free_schema(compiler);
  // The maps outlive `_free_schema`, which is given the whole compiler, and are destroyed before
  // the memory goes: `tp_free` runs no C++ destructors.
  compiler->id_index.~IdIndex();
  compiler->name_index.~NameIndex();
  // Taken from the object's own type, since a Python subclass may be allocated with a collector
  // header that this type lacks.
  Py_TYPE(self)->tp_free(self);
}

PyObject* compiler_compile(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept {
  PyObject* json_data = bind_one("compile", ident(Id::json_data), args, nargs, kwnames);
  // A failed binding skips the parse, and both kinds of failure leave through the one `traced`
  // call below.
  const bool done =
      json_data && _parse_json_schema(as_compiler(self), json_data, SchemaOptions(kRecordPlans));
  if (!traced(Op::Compile, done)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* compiler_reduce(PyObject*, PyObject* const*, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
  return reduce_hook("__reduce__", Op::CompilerReduce, nargs, kwnames);
}

PyObject* compiler_setstate(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
  return setstate_hook("__setstate__", Op::CompilerSetstate, args, nargs, kwnames);
}

constexpr int kCallFlags = METH_FASTCALL | METH_KEYWORDS;

// Method tables store every function under one pointer type; the flags say
// which signature it really has.
PyCFunction as_method(PyCFunctionFastWithKeywords function) noexcept {
  // The step through `void (*)()` keeps the compiler from warning about mismatched function types.
  // The interpreter casts back to the real signature by `kCallFlags`, so a function stored this
  // way must be listed with those flags.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// A doc of the form "name($self, ...)\n--\n\n" is read by CPython as the text signature, which
// leaves the docstring itself empty. `__reduce__` is enough to cover copying too, because object's
// `__reduce_ex__` defers to an override of it.
PyMethodDef compiler_methods[] = {
    {"compile", as_method(compiler_compile), kCallFlags, "compile($self, json_data)\n--\n\n"},
    {"__reduce__", as_method(compiler_reduce), kCallFlags, nullptr},
    {"__setstate__", as_method(compiler_setstate), kCallFlags, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- TLParser ------------------------------------------------------------

TLParser* as_parser(PyObject* self) noexcept { return reinterpret_cast<TLParser*>(self); }

// Construction binds the one argument, then creates the parser's own
// compiler and compiles the schema with it through its public method.
PyObject* construct_parser(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
  // Owned by a Ref until the end, so each early return releases the unfinished parser through
  // `parser_dealloc`.
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  TLParser* parser = as_parser(self.get());
  // None stands for "no compiler yet". Readers such as `view_of` compare with None, not with null,
  // before they follow the pointer.
  parser->compiler = Py_NewRef(Py_None);
  PyObject* schema_json = bind_one("__cinit__", ident(Id::schema_json), args, kwds);
  if (!schema_json) return nullptr;
  Ref compiler = Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&TLSchemaCompiler_Type)));
  if (!compiler) return nullptr;
  // The parser takes a reference of its own; the local one keeps the compiler alive through the
  // `compile` call whatever happens to the field.
  Py_SETREF(parser->compiler, Py_NewRef(compiler.get()));
  Ref done = Ref::steal(PyObject_CallMethodOneArg(compiler.get(), ident(Id::compile), schema_json));
  if (!done) return nullptr;
  return self.release();
}

// The schema is compiled in `tp_new`, not in an `__init__`, so a subclass that overrides
// `__init__` without calling the base still gets a compiled parser.
PyObject* parser_new(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
  return traced(Op::ParserCinit, construct_parser(type, args, kwds));
}

void parser_dealloc(PyObject* self) noexcept {
  TLParser* parser = as_parser(self);
  // Comes before any release, so that the collector cannot visit a parser that is half torn down.
  PyObject_GC_UnTrack(self);
  release_blocks(parser);
  Py_CLEAR(parser->compiler);
  Py_TYPE(self)->tp_free(self);
}

int parser_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  // A Python subclass's instance dict is not visited here: the interpreter's traverse for such a
  // class does that and calls this one as well.
  Py_VISIT(as_parser(self)->compiler);
  return 0;
}

int parser_clear(PyObject* self) noexcept {
  // None rather than null, since a cleared parser can still be reached by Python code until it is
  // deallocated. Py_SETREF stores None before it drops the old compiler.
  Py_SETREF(as_parser(self)->compiler, Py_NewRef(Py_None));
  return 0;
}

PyObject* parser_unpack(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
  PyObject* data = bind_one("unpack", ident(Id::data), args, nargs, kwnames);
  PyObject* result = nullptr;
  // The check is exact, so subclasses of bytes are refused as well: a bytearray gives "Argument
  // 'data' has incorrect type (expected bytes, got bytearray)". None passes and is left to
  // `unpack`.
  if (data && data != Py_None && !PyBytes_CheckExact(data)) {
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "data",
                 "bytes", Py_TYPE(data)->tp_name);
  } else if (data) {
    result = unpack(as_parser(self), data);
  }
  return traced(Op::Unpack, result);
}

PyObject* parser_pack(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
  PyObject* value = bind_one("pack", ident(Id::value), args, nargs, kwnames);
  // Unlike `parser_unpack`, this checks no type: whatever was bound, None included, goes to the
  // encoder.
  return traced(Op::Pack, value ? pack(as_parser(self), value) : nullptr);
}

PyObject* parser_reduce(PyObject*, PyObject* const*, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
  return reduce_hook("__reduce__", Op::ParserReduce, nargs, kwnames);
}

PyObject* parser_setstate(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
  return setstate_hook("__setstate__", Op::ParserSetstate, args, nargs, kwnames);
}

PyMethodDef parser_methods[] = {
    {"unpack", as_method(parser_unpack), kCallFlags, "unpack($self, data)\n--\n\n"},
    {"pack", as_method(parser_pack), kCallFlags, "pack($self, value)\n--\n\n"},
    {"__reduce__", as_method(parser_reduce), kCallFlags, nullptr},
    {"__setstate__", as_method(parser_setstate), kCallFlags, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void fill_compiler_type(PyTypeObject& t) noexcept {
  t.tp_name = "Velto.tl.TLSchemaCompiler";
  t.tp_basicsize = sizeof(TLSchemaCompiler);
  t.tp_dealloc = compiler_dealloc;
  // Without the GC flag there is no traverse or clear, and `compiler_dealloc` has nothing to
  // untrack.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE;
  t.tp_methods = compiler_methods;
  // Has to be set: a static type directly under object does not inherit `tp_new` and could not be
  // called without it.
  t.tp_new = compiler_new;
}

void fill_parser_type(PyTypeObject& t) noexcept {
  t.tp_name = "Velto.tl.TLParser";
  t.tp_basicsize = sizeof(TLParser);
  t.tp_dealloc = parser_dealloc;
  // The GC flag obliges the type to have `tp_traverse`, and `parser_dealloc` to untrack.
  t.tp_flags =
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC;
  t.tp_traverse = parser_traverse;
  t.tp_clear = parser_clear;
  t.tp_methods = parser_methods;
  t.tp_new = parser_new;
}

// A start-up that failed may run again: a type that is ready stays as it is.
bool ready_type(PyTypeObject& type, void (*fill)(PyTypeObject&)) noexcept {
  // Filling a ready type again would overwrite `tp_flags` and lose the bits PyType_Ready added,
  // the ready bit among them.
  if (type.tp_flags & Py_TPFLAGS_READY) return true;
  fill(type);
  return PyType_Ready(&type) == 0;
}

bool add_type(PyObject* module, PyTypeObject& type, void (*fill)(PyTypeObject&), Id name) noexcept {
  return ready_type(type, fill) &&
         PyObject_SetAttr(module, ident(name), reinterpret_cast<PyObject*>(&type)) == 0;
}

}  // namespace

// Readies the type without binding a name, for a caller that compiles with it but does not expose
// it.
bool ready_compiler_type() noexcept { return ready_type(TLSchemaCompiler_Type, fill_compiler_type); }

// The compiler type comes first because constructing a parser calls it. If the second step fails,
// the first name stays bound in `module`; a repeated run simply binds it again.
bool add_types(PyObject* module) noexcept {
  return add_type(module, TLSchemaCompiler_Type, fill_compiler_type, Id::TLSchemaCompiler) &&
         add_type(module, TLParser_Type, fill_parser_type, Id::TLParser);
}

}  // namespace velto
