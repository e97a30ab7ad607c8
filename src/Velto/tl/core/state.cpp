/*
 * Fills and empties the process-wide record of shared Python constants. The text table and the Id
 * enum expand from one list, so an Id's number is also its index into the texts and into ids. A
 * failed create_constants leaves what it had already made in the record, for clear_constants to
 * drop.
 */
#include "core/state.h"

namespace velto {

ModuleState g_state;

namespace {

constexpr const char* kIdentifierTexts[] = {
#define VELTO_ID_TEXT(sym, text) text,
    VELTO_IDENTIFIERS(VELTO_ID_TEXT)
#undef VELTO_ID_TEXT
};
static_assert(sizeof(kIdentifierTexts) / sizeof(kIdentifierTexts[0]) ==
              static_cast<size_t>(Id::count));

}  // namespace

bool create_constants() noexcept {
  ModuleState& s = g_state;
  if (!(s.empty_tuple = PyTuple_New(0))) return false;
  if (!(s.empty_bytes = PyBytes_FromStringAndSize(nullptr, 0))) return false;
  if (!(s.empty_str = PyUnicode_FromStringAndSize(nullptr, 0))) return false;
  for (int i = 0; i < static_cast<int>(Id::count); ++i) {
    PyObject* text = PyUnicode_InternFromString(kIdentifierTexts[i]);
    if (!text) return false;
    // Stored before it is hashed, so that clear_constants can release it if hashing fails.
    s.ids[i] = text;
    if (PyObject_Hash(text) == -1) return false;
  }
  if (!(s.float_zero = PyFloat_FromDouble(0.0))) return false;
  if (!(s.int_zero = PyLong_FromLong(0))) return false;
  if (!(s.uint32_mask = PyLong_FromUnsignedLong(0xFFFFFFFFul))) return false;
  return true;
}

void clear_constants() noexcept {
  ModuleState& s = g_state;
  Py_CLEAR(s.empty_tuple);
  Py_CLEAR(s.empty_bytes);
  Py_CLEAR(s.empty_str);
  for (PyObject*& text : s.ids) Py_CLEAR(text);
  Py_CLEAR(s.float_zero);
  Py_CLEAR(s.int_zero);
  Py_CLEAR(s.uint32_mask);
  // create_constants does not make the error types, but they are dropped here too.
  Py_CLEAR(s.decode_error);
  Py_CLEAR(s.incomplete_error);
  Py_CLEAR(s.encode_error);
}

}  // namespace velto
