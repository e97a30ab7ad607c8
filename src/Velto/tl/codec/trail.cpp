// The path of an error's place, written only once an error is reported.
#include "codec/trail.h"

#include <cstdio>

namespace velto {

namespace {

// Appends ['key'], with the quote and the backslash escaped.
bool write_quoted(PyUnicodeWriter* out, PyObject* key) noexcept {
  if (PyUnicodeWriter_WriteUTF8(out, "['", 2) < 0) return false;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(key);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(key, i);
    // The backslash goes out before the character it escapes, so the key a'b becomes ['a\'b'].
    if ((c == '\'' || c == '\\') && PyUnicodeWriter_WriteChar(out, '\\') < 0) return false;
    if (PyUnicodeWriter_WriteChar(out, c) < 0) return false;
  }
  return PyUnicodeWriter_WriteUTF8(out, "']", 2) == 0;
}

}  // namespace

PyObject* ErrorTrail::path() const noexcept {
  PyUnicodeWriter* out = PyUnicodeWriter_Create(0);
  if (!out) return nullptr;
  bool ok = PyUnicodeWriter_WriteChar(out, '$') == 0;
  // Steps were noted innermost first, so counting down writes the outermost first: id, 0, users
  // comes out as $.users[0].id. With no steps the path is $ alone.
  for (uint32_t i = count_; ok && i-- > 0;) {
    const Step& step = steps_[i];
    if (!step.key) {
      // A 64-bit index takes at most 20 characters, so with brackets and terminator it fits and n
      // is never a truncated length.
      char text[32];
      const int n = std::snprintf(text, sizeof text, "[%zd]", step.index);
      ok = PyUnicodeWriter_WriteUTF8(out, text, n) == 0;
    } else if (PyUnicode_IsIdentifier(step.key) == 1) {
      ok = PyUnicodeWriter_WriteChar(out, '.') == 0 && PyUnicodeWriter_WriteStr(out, step.key) == 0;
    } else {
      ok = write_quoted(out, step.key);
    }
  }
  // Discard and Finish each end the writer, so just one of them may run.
  if (!ok) {
    PyUnicodeWriter_Discard(out);
    return nullptr;
  }
  return PyUnicodeWriter_Finish(out);
}

}  // namespace velto
