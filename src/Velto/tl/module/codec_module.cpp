// The module Velto._codec, which holds Velto.Codec: its definition, and the
// steps of its start-up. It is built from the same code as Velto.tl, which
// keeps exactly its own namespace.
#include <Python.h>

#include <string_view>

#include "cli/json_out.h"
#include "codec/kinds.h"
#include "core/ref.h"
#include "core/state.h"
#include "module/codec_type.h"
#include "module/startup.h"
#include "schema/type_kind.h"

namespace velto {

namespace {

// Takes the class `name` of the module Velto._errors into `*slot`.
bool take_error_class(PyObject* errors, const char* name, PyObject** slot) noexcept {
  Py_CLEAR(*slot);
  *slot = PyObject_GetAttrString(errors, name);
  return *slot != nullptr;
}

// _type_names(wire): {type name: (decoded Python type, by bit)} for the
// names that are a kind of their own in the wire mode: what the tables of
// kinds say, for the Python code that types and prints values.
PyObject* type_names(PyObject*, PyObject* arg) noexcept {
  const char* wire = PyUnicode_Check(arg) ? PyUnicode_AsUTF8(arg) : nullptr;
  if (!wire) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "_type_names() takes the wire mode as a str");
    return nullptr;
  }
  WireMode mode;
  if (!parse_mode(wire, &mode)) return nullptr;
  Ref names = Ref::steal(PyDict_New());
  if (!names) return nullptr;
  for (const KindNames& row : kKindNames) {
    for (std::string_view name : mode == WireMode::tl ? row.tl_names : row.names) {
      if (name.empty()) continue;
      Ref facts = Ref::steal(
          Py_BuildValue("(sO)", kKindRows[row.kind].decoded, row.by_bit ? Py_True : Py_False));
      Ref key = Ref::steal(
          facts ? PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())) : nullptr);
      if (!key || PyDict_SetItem(names.get(), key.get(), facts.get()) < 0) return nullptr;
    }
  }
  return names.release();
}

// _flag_word(name, type, wire): which of an object's two flag words the
// parameter is (0 or 1), or None.
PyObject* flag_word(PyObject*, PyObject* args) noexcept {
  const char* name;
  const char* type_text;
  const char* wire;
  if (!PyArg_ParseTuple(args, "sss:_flag_word", &name, &type_text, &wire)) return nullptr;
  WireMode mode;
  if (!parse_mode(wire, &mode)) return nullptr;
  const int word = flag_word_of(name, type_text, mode);
  if (word < 0) Py_RETURN_NONE;
  return PyLong_FromLong(word);
}

// The names of the two flag words an object keeps, as a tuple.
bool add_flag_words(PyObject* module) noexcept {
  Ref words = Ref::steal(Py_BuildValue("(s#s#)", kFlagWords[0].data(),
                                       static_cast<Py_ssize_t>(kFlagWords[0].size()), kFlagWords[1].data(),
                                       static_cast<Py_ssize_t>(kFlagWords[1].size())));
  return words && PyModule_AddObjectRef(module, "_flag_words", words.get()) == 0;
}

bool execute_steps(PyObject* module) noexcept {
  g_state.codec = true;
  if (!start_state(module, "Velto._codec")) return false;
  if (!add_codec_type(module) || !add_flag_words(module)) return false;
  Ref errors = Ref::steal(PyImport_ImportModule("Velto._errors"));
  if (!errors || !take_error_class(errors.get(), "DecodeError", &g_state.decode_error) ||
      !take_error_class(errors.get(), "IncompleteError", &g_state.incomplete_error) ||
      !take_error_class(errors.get(), "EncodeError", &g_state.encode_error)) {
    return false;
  }
  // A schema in JSON text is parsed by the json of the module's namespace.
  Ref json = Ref::steal(PyImport_ImportModule("json"));
  return json && PyDict_SetItem(g_state.dict, ident(Id::json), json.get()) == 0;
}

// _restore(cls, document, wire, strict[, options]): a pickled codec built
// again, with the options beyond the wire and strictness it was built with.
PyObject* restore(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  if (nargs != 4 && nargs != 5) {
    PyErr_Format(PyExc_TypeError, "_restore() takes 4 or 5 arguments (%zd given)", nargs);
    return nullptr;
  }
  Ref call_args = Ref::steal(PyTuple_Pack(1, args[1]));
  Ref kwargs = Ref::steal(call_args ? Py_BuildValue("{sOsO}", "wire", args[2], "strict", args[3]) : nullptr);
  if (!kwargs) return nullptr;
  if (nargs == 5 && args[4] != Py_None && PyDict_Update(kwargs.get(), args[4]) < 0) return nullptr;
  return PyObject_Call(args[0], call_args.get(), kwargs.get());
}

// _write_json(value, write, indent): see cli/json_out.h.
PyObject* write_json_function(PyObject*, PyObject* args) noexcept {
  PyObject* value;
  PyObject* write;
  int indent;
  if (!PyArg_ParseTuple(args, "OOi:_write_json", &value, &write, &indent)) return nullptr;
  return write_json(value, write, indent);
}

PyMethodDef module_methods[] = {
    {"_write_json", write_json_function, METH_VARARGS,
     "_write_json(value, write, indent, /)\n--\n\n"
     "Writes the JSON form of a decoded value in blocks, by calling write."},
    {"_restore", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(restore)), METH_FASTCALL,
     "_restore(cls, document, wire, strict, options=None, /)\n--\n\nA pickled codec, built again."},
    {"_type_names", type_names, METH_O,
     "_type_names(wire, /)\n--\n\n"
     "{type name: (decoded Python type, by bit)} for the type names that are a\n"
     "kind of their own in the wire mode."},
    {"_flag_word", flag_word, METH_VARARGS,
     "_flag_word(name, type, wire, /)\n--\n\n"
     "Which flag word (0 or 1) a parameter of that name and type is, or None."},
    {nullptr, nullptr, 0, nullptr},
};

int execute_module(PyObject* module) noexcept {
  return execute_module_steps(module, "_codec", "Velto._codec", execute_steps);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(execute_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_codec",  // m_name
    "The native module of Velto.Codec.",
    0,        // m_size: the state is process-wide
    module_methods,
    module_slots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace

}  // namespace velto

PyMODINIT_FUNC PyInit__codec(void) { return PyModuleDef_Init(&velto::module_def); }
