#include "codec/packed.h"

#include <algorithm>

#include "core/ref.h"

namespace velto {

namespace {

// zlib's wbits: 32 + 15 reads a gzip or a zlib header, whichever it is;
// 16 + 15 writes gzip.
constexpr int kReadEither = 47;
constexpr int kWriteGzip = 31;

}  // namespace

PyObject* inflate(PyObject* packed, uint64_t limit) noexcept {
  Ref zlib = Ref::steal(PyImport_ImportModule("zlib"));
  Ref inflater =
      Ref::steal(zlib ? PyObject_CallMethod(zlib.get(), "decompressobj", "i", kReadEither) : nullptr);
  if (!inflater) return nullptr;
  // One byte more than the limit tells a message of exactly the limit from
  // one past it. No bytes object is longer than PY_SSIZE_T_MAX anyway.
  limit = std::min(limit, static_cast<uint64_t>(PY_SSIZE_T_MAX - 1));
  const unsigned long long most = limit + 1;
  Ref out = Ref::steal(PyObject_CallMethod(inflater.get(), "decompress", "OK", packed, most));
  if (!out) {
    // zlib.error: no such data.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_ValueError, "the packed data is no gzip data: %S", cause);
    PyObject* error = PyErr_GetRaisedException();
    PyException_SetCause(error, cause);
    PyErr_SetRaisedException(error);
    return nullptr;
  }
  if (!PyBytes_Check(out.get())) {
    PyErr_SetString(PyExc_TypeError, "zlib gave no bytes");
    return nullptr;
  }
  if (static_cast<uint64_t>(PyBytes_GET_SIZE(out.get())) > limit) {
    PyErr_Format(PyExc_ValueError, "the packed data inflates past %llu bytes, the most this call takes",
                 static_cast<unsigned long long>(limit));
    return nullptr;
  }
  Ref eof = Ref::steal(PyObject_GetAttrString(inflater.get(), "eof"));
  if (!eof) return nullptr;
  if (eof.get() != Py_True) {
    PyErr_SetString(PyExc_ValueError, "the packed data ends before its gzip stream does");
    return nullptr;
  }
  Ref unused = Ref::steal(PyObject_GetAttrString(inflater.get(), "unused_data"));
  if (!unused) return nullptr;
  if (PyObject_Length(unused.get()) != 0) {
    PyErr_Format(PyExc_ValueError, "%zd bytes follow the gzip stream of the packed data",
                 PyObject_Length(unused.get()));
    return nullptr;
  }
  return out.release();
}

PyObject* deflate(const char* data, Py_ssize_t size) noexcept {
  Ref zlib = Ref::steal(PyImport_ImportModule("zlib"));
  Ref deflater =
      Ref::steal(zlib ? PyObject_CallMethod(zlib.get(), "compressobj", "iii", 6, 8, kWriteGzip) : nullptr);
  if (!deflater) return nullptr;
  Ref view = Ref::steal(PyMemoryView_FromMemory(const_cast<char*>(data), size, PyBUF_READ));
  Ref head = Ref::steal(view ? PyObject_CallMethod(deflater.get(), "compress", "O", view.get()) : nullptr);
  Ref tail = Ref::steal(head ? PyObject_CallMethod(deflater.get(), "flush", nullptr) : nullptr);
  return tail ? PyNumber_Add(head.get(), tail.get()) : nullptr;
}

}  // namespace velto
