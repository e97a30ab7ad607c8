// The byte-string writers: what a bytes or str value may be, and its size.
#include "codec/writer.h"

#include "codec/output.h"
#include "core/errors.h"

namespace velto {

namespace {

bool check_byte_string_size(Py_ssize_t size) noexcept {
  if (static_cast<size_t>(size) <= kMaxByteString) return true;
  PyErr_Format(PyExc_OverflowError,
               "byte string of %zd bytes is too long for TL (at most 16777215 bytes)", size);
  return false;
}

bool write_bytes_value(Writer& w, PyObject* data) noexcept {
  if (data == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return false;
  }
  if (!PyBytes_Check(data)) {
    raise_expected("bytes", data);
    return false;
  }
  return check_byte_string_size(PyBytes_GET_SIZE(data)) &&
         append_byte_string(w, data, PyBytes_AS_STRING(data),
                            static_cast<uint32_t>(PyBytes_GET_SIZE(data)));
}

}  // namespace

bool _write_bytes(Writer& w, PyObject* data) noexcept {
  return traced(Op::WriteBytes, write_bytes_value(w, data));
}

bool write_buffer(Writer& w, PyObject* data) noexcept {
  if (PyBytes_Check(data)) return _write_bytes(w, data);
  Py_buffer view;
  if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) return traced(Op::WriteBytes, false);
  const bool ok = check_byte_string_size(view.len) &&
                  copy_byte_string(w, static_cast<const char*>(view.buf), static_cast<uint32_t>(view.len));
  PyBuffer_Release(&view);
  return traced(Op::WriteBytes, ok);
}

bool _write_string(Writer& w, PyObject* text) noexcept {
  if (text == Py_None) {
    raise_none_has_no("encode");
    return traced(Op::WriteString, false);
  }
  // The str's own UTF-8 form: ASCII text is its own UTF-8, and anything
  // else gets the same errors as a strict encode.
  Py_ssize_t size;
  const char* utf8;
  if (PyUnicode_Check(text) && PyUnicode_IS_COMPACT_ASCII(text)) {
    utf8 = static_cast<const char*>(PyUnicode_DATA(text));
    size = PyUnicode_GET_LENGTH(text);
  } else {
    utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  }
  if (!utf8) return traced(Op::WriteString, false);
  // The text's bytes are written as a byte string, and a failure shows both
  // steps.
  if (!check_byte_string_size(size) ||
      !append_byte_string(w, text, utf8, static_cast<uint32_t>(size))) {
    add_traceback(Op::WriteBytes);
    return traced(Op::WriteString, false);
  }
  return true;
}

}  // namespace velto
