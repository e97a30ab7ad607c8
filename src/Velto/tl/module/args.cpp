/*
 * Matches a call's arguments to its parameters and hands them back as borrowed pointers, or sets
 * TypeError. Calls with one parameter go through bind_keywords (argument array and name tuple) or
 * bind_one (tuple and dict), which share bind_keyword; bind_arguments handles a whole Signature by
 * itself. In all three, too many positional arguments are reported before any keyword is looked
 * at.
 */
#include "module/args.h"

namespace velto {

namespace {

// With token "f", expected 1 and given 3 the text is "f() takes exactly 1 positional argument (3
// given)"; an expected 0 gives the plural.
PyObject* raise_count(const char* token, Py_ssize_t expected, Py_ssize_t given) noexcept {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               token, "exactly", expected, expected == 1 ? "" : "s", given);
  return nullptr;
}

// Binds one keyword to the parameter. Returns false with TypeError set when
// the keyword is refused.
bool bind_keyword(const char* token, PyObject* name, PyObject* keyword, PyObject* value,
                  bool positional_given, PyObject** bound) noexcept {
  if (!PyUnicode_Check(keyword)) {
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", token);
    return false;
  }
  // Identity settles the usual case of an interned name; the text comparison catches an equal
  // string that is another object.
  int same = keyword == name ? 1 : PyUnicode_Compare(keyword, name) == 0;
  if (!same) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", token, keyword);
    return false;
  }
  if (positional_given) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", token,
                 keyword);
    return false;
  }
  *bound = value;
  return true;
}

}  // namespace

bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) noexcept {
  // Null marks a parameter as not given, and both the duplicate and the missing checks below rely
  // on it.
  for (int i = 0; i < sig.count; ++i) out[i] = nullptr;
  if (nargs > sig.positional) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %s %d positional argument%s (%zd given)", sig.token,
                 sig.required == sig.positional ? "exactly" : "at most", sig.positional,
                 sig.positional == 1 ? "" : "s", nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    int at = -1;
    // The search skips positional-only parameters, so naming one by keyword is refused as
    // unexpected.
    for (int i = sig.positional_only; i < sig.count && at < 0; ++i) {
      if (PyUnicode_CompareWithASCIIString(keyword, sig.names[i]) == 0) at = i;
    }
    if (at < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.token, keyword);
      return false;
    }
    // Filled already, either by position or by an earlier keyword.
    if (out[at]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.token, sig.names[at]);
      return false;
    }
    // Keyword values follow the positional ones in the array, in the order of kwnames: with nargs
    // 2, the first keyword's value is args[2].
    out[at] = args[nargs + k];
  }
  for (int i = 0; i < sig.required; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)", sig.token, sig.names[i],
                   i + 1);
      return false;
    }
  }
  return true;
}

PyObject* bind_keywords(const char* token, PyObject* name, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  // Without keywords only a count of exactly one will do, so zero arguments are refused here as
  // well.
  if (nkw == 0) return nargs == 1 ? args[0] : raise_count(token, 1, nargs);
  if (nargs >= 2) return raise_count(token, 1, nargs);
  PyObject* bound = nargs == 1 ? args[0] : nullptr;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    if (!bind_keyword(token, name, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], nargs == 1,
                      &bound)) {
      return nullptr;
    }
  }
  return bound ? bound : raise_count(token, 1, 0);
}

// The result is borrowed from the tuple or the dict, so it is valid only while the caller keeps
// that container.
PyObject* bind_one(const char* token, PyObject* name, PyObject* args, PyObject* kwds) noexcept {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (!kwds || PyDict_GET_SIZE(kwds) == 0) {
    return nargs == 1 ? PyTuple_GET_ITEM(args, 0) : raise_count(token, 1, nargs);
  }
  if (nargs >= 2) return raise_count(token, 1, nargs);
  // The interpreter's own check of a keyword dict comes first, as for any
  // call that takes one.
  if (!PyArg_ValidateKeywordArguments(kwds)) return nullptr;
  PyObject* bound = nargs == 1 ? PyTuple_GET_ITEM(args, 0) : nullptr;
  Py_ssize_t at = 0;
  PyObject* keyword;
  PyObject* value;
  // The dict is the interpreter's private copy of the call's keywords.
  while (PyDict_Next(kwds, &at, &keyword, &value)) {
    if (!bind_keyword(token, name, keyword, value, nargs == 1, &bound)) return nullptr;
  }
  return bound ? bound : raise_count(token, 1, 0);
}

// Each path sets a TypeError, so a caller can return failure straight after. Surplus arguments win
// over a keyword, and the refusal itself shows only for a call with neither.
void refuse_pickling(const char* token, Py_ssize_t nargs, PyObject* first_keyword) noexcept {
  if (nargs > 0) {
    raise_count(token, 0, nargs);
  } else if (first_keyword) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", token,
                 first_keyword);
  } else {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
  }
}

}  // namespace velto
