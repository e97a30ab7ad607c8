// The module Velto._codec, which holds Velto.Codec: its definition, and the
// steps of its start-up. It is built from the same code as Velto.tl, which
// keeps exactly its own namespace.
#include <Python.h>

#include "core/ref.h"
#include "core/state.h"
#include "module/codec_type.h"
#include "module/startup.h"

namespace velto {

namespace {

// Takes the class `name` of the module Velto._errors into `*slot`.
bool take_error_class(PyObject* errors, const char* name, PyObject** slot) noexcept {
  Py_CLEAR(*slot);
  *slot = PyObject_GetAttrString(errors, name);
  return *slot != nullptr;
}

bool execute_steps(PyObject* module) noexcept {
  g_state.codec = true;
  if (!start_state(module, "Velto._codec")) return false;
  if (!add_codec_type(module)) return false;
  Ref errors = Ref::steal(PyImport_ImportModule("Velto._errors"));
  if (!errors || !take_error_class(errors.get(), "DecodeError", &g_state.decode_error) ||
      !take_error_class(errors.get(), "EncodeError", &g_state.encode_error)) {
    return false;
  }
  // A schema in JSON text is parsed by the json of the module's namespace.
  Ref json = Ref::steal(PyImport_ImportModule("json"));
  return json && PyDict_SetItem(g_state.dict, ident(Id::json), json.get()) == 0;
}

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
    nullptr,  // m_methods
    module_slots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace

}  // namespace velto

PyMODINIT_FUNC PyInit__codec(void) { return PyModuleDef_Init(&velto::module_def); }
