#include "codec/packed.h"

#include <algorithm>

#include "core/ref.h"

namespace velto {

namespace {

// zlib's wbits: 32 + 15 reads a gzip or a zlib header, whichever it is;
// 16 + 15 writes gzip.
constexpr int kReadEither = 47;
constexpr int kWriteGzip = 31;

// A zlib.error (or anything zlib raised) as the refusal of packed data.
void refuse_data() noexcept {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return;
  PyObject* cause = PyErr_GetRaisedException();
  PyErr_Format(PyExc_ValueError, "the packed data is no gzip data: %S", cause);
  PyObject* error = PyErr_GetRaisedException();
  PyException_SetCause(error, cause);
  PyErr_SetRaisedException(error);
}

// The length of the bytes-like attribute `name` of `inflater`, or -1 with
// an exception set.
Py_ssize_t length_of(PyObject* inflater, const char* name) noexcept {
  Ref value = Ref::steal(PyObject_GetAttrString(inflater, name));
  return value ? PyObject_Length(value.get()) : -1;
}

}  // namespace

PyObject* inflate(PyObject* packed, uint64_t limit) noexcept {
  // The data is fed a piece at a time and each step asks for at most a
  // block of output, so that what the data would inflate to past the limit
  // is never made: a refused message has taken the limit and a block. (One
  // call for the whole output would hold zlib's blocks and the bytes made
  // of them at once, twice the limit; and input that a capped call leaves
  // is copied whole into its tail each time.)
  constexpr Py_ssize_t kPiece = 64 << 10;
  constexpr uint64_t kBlock = 1 << 20;
  Ref zlib = Ref::steal(PyImport_ImportModule("zlib"));
  Ref inflater =
      Ref::steal(zlib ? PyObject_CallMethod(zlib.get(), "decompressobj", "i", kReadEither) : nullptr);
  Ref view = Ref::steal(inflater ? PyMemoryView_FromObject(packed) : nullptr);
  Ref blocks = Ref::steal(view ? PyList_New(0) : nullptr);
  if (!blocks) return nullptr;
  // One byte more than the limit tells a message of exactly the limit from
  // one past it. No bytes object is longer than PY_SSIZE_T_MAX anyway.
  limit = std::min(limit, static_cast<uint64_t>(PY_SSIZE_T_MAX - 1));
  const Py_ssize_t size = PyBytes_GET_SIZE(packed);
  Py_ssize_t fed = 0;
  uint64_t total = 0;
  Ref input;
  for (;;) {
    // What the last step left of its piece, else the next piece (nothing
    // once all is fed: the stream's last output, if any is pending).
    Ref tail = Ref::steal(input ? PyObject_GetAttrString(inflater.get(), "unconsumed_tail") : nullptr);
    if (input && !tail) return nullptr;
    if (tail && PyObject_Length(tail.get()) > 0) {
      input = std::move(tail);
    } else {
      const Py_ssize_t end = size - fed > kPiece ? fed + kPiece : size;
      input = Ref::steal(PySequence_GetSlice(view.get(), fed, end));
      if (!input) return nullptr;
      fed = end;
    }
    const unsigned long long room = std::min(kBlock, limit + 1 - total);
    Ref out = Ref::steal(PyObject_CallMethod(inflater.get(), "decompress", "OK", input.get(), room));
    if (!out) return refuse_data(), nullptr;
    if (!PyBytes_Check(out.get())) {
      PyErr_SetString(PyExc_TypeError, "zlib gave no bytes");
      return nullptr;
    }
    const Py_ssize_t made = PyBytes_GET_SIZE(out.get());
    total += static_cast<uint64_t>(made);
    if (total > limit) {
      PyErr_Format(PyExc_ValueError, "the packed data inflates past %llu bytes, the most this call takes",
                   static_cast<unsigned long long>(limit));
      return nullptr;
    }
    if (made && PyList_Append(blocks.get(), out.get()) < 0) return nullptr;
    Ref eof = Ref::steal(PyObject_GetAttrString(inflater.get(), "eof"));
    if (!eof) return nullptr;
    if (eof.get() == Py_True) break;
    // All fed, and nothing more came of it: the stream is cut short.
    if (fed == size && made == 0 && PyObject_Length(input.get()) == 0) {
      PyErr_SetString(PyExc_ValueError, "the packed data ends before its gzip stream does");
      return nullptr;
    }
  }
  const Py_ssize_t unused = length_of(inflater.get(), "unused_data");
  if (unused < 0) return nullptr;
  if (const Py_ssize_t after = unused + (size - fed); after != 0) {
    PyErr_Format(PyExc_ValueError, "%zd bytes follow the gzip stream of the packed data", after);
    return nullptr;
  }
  if (PyList_GET_SIZE(blocks.get()) == 1) return Py_NewRef(PyList_GET_ITEM(blocks.get(), 0));
  Ref empty = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
  return empty ? PyBytes_Join(empty.get(), blocks.get()) : nullptr;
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
