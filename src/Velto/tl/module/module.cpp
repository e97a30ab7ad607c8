// The module Velto.tl: its definition, and the create and execute steps of
// multi-phase initialisation.
//
// The state is process-wide (core/state.h), so the module refuses a second
// interpreter and never repeats a start-up that succeeded: every later
// import, and every reload, gets the module executed first.
#include <Python.h>

#include <cstdio>

#include "core/errors.h"
#include "core/ref.h"
#include "core/state.h"
#include "module/types.h"

namespace velto {

namespace {

// Copies the attributes of the module's ModuleSpec into the new module, as the
// interpreter does for modules it makes itself.
bool copy_spec_attributes(PyObject* spec, PyObject* module) noexcept {
  struct Copy {
    const char* from;
    const char* to;
    bool none_too;
  };
  static constexpr Copy kCopies[] = {
      {"loader", "__loader__", true},
      {"origin", "__file__", true},
      {"parent", "__package__", true},
      {"submodule_search_locations", "__path__", false},
  };
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  for (const Copy& copy : kCopies) {
    Ref value;
    if (PyObject_GetOptionalAttrString(spec, copy.from, value.out()) < 0) return false;
    if (!value || (value.get() == Py_None && !copy.none_too)) continue;
    if (PyDict_SetItemString(dict, copy.to, value.get()) < 0) return false;
  }
  return true;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept {
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return nullptr;
  if (g_state.interpreter_id == -1) {
    g_state.interpreter_id = id;
  } else if (id != g_state.interpreter_id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  if (g_state.module) return Py_NewRef(g_state.module);
  Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref module = Ref::steal(PyModule_NewObject(name.get()));
  if (!module || !copy_spec_attributes(spec, module.get())) return nullptr;
  return module.release();
}

bool warn_on_version_mismatch() noexcept {
  const int major = static_cast<int>((Py_Version >> 24) & 0xFF);
  const int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
  if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return true;
  char text[200];
  std::snprintf(text, sizeof text,
                "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                PY_MAJOR_VERSION, PY_MINOR_VERSION, "Velto.tl", "does not match", major, minor);
  return PyErr_WarnEx(PyExc_RuntimeWarning, text, 1) == 0;
}

bool execute_steps(PyObject* module) noexcept {
  if (!(g_state.builtins = PyImport_ImportModule("builtins"))) return false;
  if (PyObject_SetAttrString(module, "__builtins__", g_state.builtins) < 0) return false;
  if (!warn_on_version_mismatch() || !create_constants()) return false;

  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  int present = PyDict_Contains(modules, ident(Id::module_name));
  if (present < 0) return false;
  if (!present && PyDict_SetItem(modules, ident(Id::module_name), module) < 0) return false;

  if (!add_types(module)) return false;
  Ref json = Ref::steal(PyImport_ImportModule("json"));
  return json && PyDict_SetItem(g_state.dict, ident(Id::json), json.get()) == 0;
}

int execute_module(PyObject* module) noexcept {
  if (g_state.module) {
    if (g_state.module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'tl' has already been imported. Re-initialisation is not supported.");
    return -1;
  }
  g_state.module = Py_NewRef(module);
  g_state.dict = Py_NewRef(PyModule_GetDict(module));
  if (execute_steps(module)) return 0;

  if (PyErr_Occurred()) {
    add_traceback(Op::Init);
  } else {
    PyErr_SetString(PyExc_ImportError, "init Velto.tl");
  }
  // Back to not loaded: a later import starts again from a new module.
  clear_constants();
  Py_CLEAR(g_state.builtins);
  Py_CLEAR(g_state.dict);
  Py_CLEAR(g_state.module);
  return -1;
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
