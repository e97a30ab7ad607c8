// The module Velto.tl: its definition, and the steps of its start-up.
#include <Python.h>

#include "core/ref.h"
#include "core/state.h"
#include "module/startup.h"
#include "module/types.h"

namespace velto {

namespace {

bool execute_steps(PyObject* module) noexcept {
  if (!start_state(module, "Velto.tl")) return false;

  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  int present = PyDict_Contains(modules, ident(Id::module_name));
  if (present < 0) return false;
  if (!present && PyDict_SetItem(modules, ident(Id::module_name), module) < 0) return false;

  if (!add_types(module)) return false;
  Ref json = Ref::steal(PyImport_ImportModule("json"));
  return json && PyDict_SetItem(g_state.dict, ident(Id::json), json.get()) == 0;
}

int execute_module(PyObject* module) noexcept {
  return execute_module_steps(module, "tl", "Velto.tl", execute_steps);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(execute_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tl",     // m_name
    nullptr,  // m_doc
    0,        // m_size: the state is process-wide
    nullptr,  // m_methods
    module_slots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace

}  // namespace velto

PyMODINIT_FUNC PyInit_tl(void) { return PyModuleDef_Init(&velto::module_def); }
