// What the start-up of both modules of this code shares: the create step
// and the execute step's frame, around the steps of each module.
//
// The state is process-wide (core/state.h), so a module refuses a second
// interpreter and never repeats a start-up that succeeded: every later
// import, and every reload, gets the module executed first.
#pragma once

#include <Python.h>

namespace velto {

// The create step: a new module object for `spec`, or the module already
// executed.
PyObject* create_module(PyObject* spec, PyModuleDef* def) noexcept;

// The execute step: records `module` in the state and runs `steps` on it
// (false with an exception set). A failed start-up is undone, so that a
// later import begins again from nothing. `name` names the module in
// messages ("tl", "Velto.tl").
int execute_module_steps(PyObject* module, const char* short_name, const char* name,
                         bool (*steps)(PyObject* module)) noexcept;

// The steps both modules begin with: their builtins, a warning when the
// interpreter is not the one the module was built for, the constants.
bool start_state(PyObject* module, const char* name) noexcept;

}  // namespace velto
