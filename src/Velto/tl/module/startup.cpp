// The create and execute steps both modules share.
#include "module/startup.h"

#include <cstdio>

#include "core/errors.h"
#include "core/ref.h"
#include "core/state.h"

namespace velto {

namespace {

// Copies the attributes of the module's ModuleSpec into the new module, as the
// interpreter does for modules it makes itself.
bool copy_spec_attributes(PyObject* spec, PyObject* module) noexcept {
  struct Copy {
    const char* from;
    const char* to;
    // False leaves the target unset when the spec holds None: a plain module has None as its
    // submodule_search_locations and must not get a __path__, since having one marks a package.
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
    // Returns 0 with an empty value when the spec lacks the attribute, so only a real failure of
    // the lookup stops the copy.
    if (PyObject_GetOptionalAttrString(spec, copy.from, value.out()) < 0) return false;
    if (!value || (value.get() == Py_None && !copy.none_too)) continue;
    if (PyDict_SetItemString(dict, copy.to, value.get()) < 0) return false;
  }
  return true;
}

bool warn_on_version_mismatch(const char* name) noexcept {
  // Py_Version packs the running interpreter's version with major in the top byte and minor in the
  // next: 0x030D01F0 gives 3 and 13. The PY_ macros below are fixed when this code is built.
  const int major = static_cast<int>((Py_Version >> 24) & 0xFF);
  const int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
  if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return true;
  char text[200];
  std::snprintf(text, sizeof text,
                "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                PY_MAJOR_VERSION, PY_MINOR_VERSION, name, "does not match", major, minor);
  // A warning filter set to "error" turns the warning into an exception; the call then returns -1
  // and the start-up fails with it.
  return PyErr_WarnEx(PyExc_RuntimeWarning, text, 1) == 0;
}

}  // namespace

PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept {
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return nullptr;
  // The first interpreter to get here claims the process. The id stays recorded even when the
  // start-up fails later.
  if (g_state.interpreter_id == -1) {
    g_state.interpreter_id = id;
  } else if (id != g_state.interpreter_id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  // The import machinery still runs the execute step on this object, where execute_module_steps
  // recognises it and returns 0 at once.
  if (g_state.module) return Py_NewRef(g_state.module);
  Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref module = Ref::steal(PyModule_NewObject(name.get()));
  if (!module || !copy_spec_attributes(spec, module.get())) return nullptr;
  return module.release();
}

bool start_state(PyObject* module, const char* name) noexcept {
  // The reference lives in g_state, so a failure further on needs no release here:
  // execute_module_steps clears it.
  if (!(g_state.builtins = PyImport_ImportModule("builtins"))) return false;
  if (PyObject_SetAttrString(module, "__builtins__", g_state.builtins) < 0) return false;
  return warn_on_version_mismatch(name) && create_constants();
}

int execute_module_steps(PyObject* module, const char* short_name, const char* name,
                         bool (*steps)(PyObject* module)) noexcept {
  if (g_state.module) {
    if (g_state.module == module) return 0;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 short_name);
    return -1;
  }
  // Both are set before the steps run, because steps may write to the module through g_state.dict,
  // as the json import of Velto.tl does.
  g_state.module = Py_NewRef(module);
  g_state.dict = Py_NewRef(PyModule_GetDict(module));
  if (steps(module)) return 0;

  if (PyErr_Occurred()) {
    add_traceback(Op::Init);
  } else {
    PyErr_Format(PyExc_ImportError, "init %s", name);
  }
  // Back to not loaded: a later import starts again from a new module.
  clear_constants();
  // Py_CLEAR accepts null, so this also holds when the steps failed before builtins was set.
  Py_CLEAR(g_state.builtins);
  Py_CLEAR(g_state.dict);
  Py_CLEAR(g_state.module);
  return -1;
}

}  // namespace velto
