// The argument rule of every public call: exactly one parameter, by position
// or by its keyword name, with the interpreter's own wording for each error.
#pragma once

#include <Python.h>

#include "core/inline.h"

namespace velto {

// The same as bind_one, for a call that passes keywords or no single
// argument.
PyObject* bind_keywords(const char* token, PyObject* name, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept;

// Borrowed: the one argument of a vectorcall-style call, or null with
// TypeError set. `token` names the call in the messages. A call of one
// positional argument, as nearly all are, is answered inline: a call to
// bind it would cost a share of packing a small message.
VELTO_ALWAYS_INLINE PyObject* bind_one(const char* token, PyObject* name, PyObject* const* args,
                                       Py_ssize_t nargs, PyObject* kwnames) noexcept {
  if (nargs == 1 && !kwnames) return args[0];
  return bind_keywords(token, name, args, nargs, kwnames);
}

// The same for a call with an argument tuple and a keyword dict.
PyObject* bind_one(const char* token, PyObject* name, PyObject* args, PyObject* kwds) noexcept;

// The parameters of a call with positional and keyword-only ones, in
// order: `positional_only` of them by position alone, then up to
// `positional` (counted from the first) by position or by name, then the
// rest by name alone; `required` of the first must be given.
struct Signature {
  const char* token;  // the call's name, in the messages
  const char* const* names;
  int count;
  int positional_only;
  int positional;
  int required;
};

// Binds a vectorcall-style call's arguments to the parameters of `sig`:
// `out[i]` is borrowed, or null for a parameter not given. False with
// TypeError set, in the interpreter's own wording.
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) noexcept;

// TypeError for a pickling hook: the argument rule of a hook that takes no
// argument first, then the refusal itself.
void refuse_pickling(const char* token, Py_ssize_t nargs, PyObject* first_keyword) noexcept;

}  // namespace velto
