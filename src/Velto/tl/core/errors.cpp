#include "core/errors.h"

#include <frameobject.h>

#include <cstring>
#include <exception>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "core/ref.h"
#include "core/state.h"

namespace velto {

namespace {

struct EntryText {
  const char* function;
  const char* codec_function;
  const char* file;
};

constexpr EntryText kEntries[] = {
#define VELTO_OP_TEXT(sym, name, codec_name, file) {name, codec_name, "Velto/tl/" file},
    VELTO_TRACEBACK_ENTRIES(VELTO_OP_TEXT)
#undef VELTO_OP_TEXT
};
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == static_cast<size_t>(Op::count));

// One code object per entry, made on first use and kept for the life of the
// process: failing paths in a loop then cost one frame each, not a code
// object each.
PyCodeObject* g_codes[static_cast<int>(Op::count)] = {};

}  // namespace

void add_traceback(Op op) noexcept {
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return;
  PyCodeObject*& code = g_codes[static_cast<int>(op)];
  if (!code) {
    const EntryText& entry = kEntries[static_cast<int>(op)];
    code = PyCode_NewEmpty(entry.file, g_state.codec ? entry.codec_function : entry.function, 0);
  }
  PyFrameObject* frame = nullptr;
  if (code && g_state.dict) frame = PyFrame_New(PyThreadState_Get(), code, g_state.dict, nullptr);
  // Whatever failed while making the entry is dropped: the original
  // exception is the one the caller must see.
  PyErr_Clear();
  PyErr_SetRaisedException(exc);
  if (frame) {
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
  }
}

void set_error_from_current_exception() noexcept {
  if (PyErr_Occurred()) return;
  // The table is tried in order; the first matching type decides.
  try {
    throw;
  } catch (const std::bad_alloc& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::bad_cast& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const std::bad_typeid& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const std::domain_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::ios_base::failure& e) {
    PyErr_SetString(PyExc_OSError, e.what());
  } catch (const std::out_of_range& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const std::overflow_error& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const std::range_error& e) {
    PyErr_SetString(PyExc_ArithmeticError, e.what());
  } catch (const std::underflow_error& e) {
    PyErr_SetString(PyExc_ArithmeticError, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
  }
}

bool passes_as_is(PyObject* error) noexcept {
  return !PyObject_TypeCheck(error, reinterpret_cast<PyTypeObject*>(PyExc_Exception)) ||
         PyErr_GivenExceptionMatches(error, PyExc_MemoryError) ||
         PyErr_GivenExceptionMatches(error, PyExc_RecursionError);
}

PyObject* describe_error(PyObject* error) noexcept {
  Ref text = Ref::steal(PyObject_Str(error));
  if (!text) return nullptr;
  if (Py_IS_TYPE(error, reinterpret_cast<PyTypeObject*>(PyExc_ValueError))) return text.release();
  const char* type = Py_TYPE(error)->tp_name;
  if (const char* dot = std::strrchr(type, '.')) type = dot + 1;
  if (PyUnicode_GET_LENGTH(text.get()) == 0) return PyUnicode_FromString(type);
  return PyUnicode_FromFormat("%s: %U", type, text.get());
}

namespace {

// Whether `code` is that of one of the entries add_traceback makes.
bool is_entry_code(PyCodeObject* code) noexcept {
  for (PyCodeObject* own : g_codes) {
    if (own && own == code) return true;
  }
  return false;
}

// Borrowed: the first entry of the traceback `tb` (or null) that is not
// one add_traceback made; null for none.
PyObject* first_python_entry(PyObject* tb) noexcept {
  for (auto* at = reinterpret_cast<PyTracebackObject*>(tb); at; at = at->tb_next) {
    PyCodeObject* code = PyFrame_GetCode(at->tb_frame);  // new reference, never null
    const bool own = is_entry_code(code);
    Py_DECREF(code);
    if (!own) return reinterpret_cast<PyObject*>(at);
  }
  return nullptr;
}

// How many causes are followed: this module chains one wrapper for each
// packed level, and a cycle of causes must end the walk too.
constexpr int kCauseSteps = 4096;

}  // namespace

PyObject* informative_cause(PyObject* error) noexcept {
  PyObject* at = error;  // borrowed, from `error` or the cause before it
  for (int step = 0; at && step < kCauseSteps; ++step) {
    Ref tb = Ref::steal(PyException_GetTraceback(at));
    PyObject* python = first_python_entry(tb.get());  // borrowed, held by tb
    if (python || PyErr_GivenExceptionMatches(at, PyExc_UnicodeError)) {
      // Setting a traceback fails only for what is no traceback.
      if (PyException_SetTraceback(at, python ? python : Py_None) < 0) PyErr_Clear();
      return Py_NewRef(at);
    }
    Ref cause = Ref::steal(PyException_GetCause(at));
    at = cause.get();  // still held by the exception before it
  }
  return nullptr;
}

PyObject* raise_expected(const char* what, PyObject* got) noexcept {
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", what, Py_TYPE(got)->tp_name);
  return nullptr;
}

PyObject* raise_none_has_no(const char* attr) noexcept {
  PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", attr);
  return nullptr;
}

}  // namespace velto
