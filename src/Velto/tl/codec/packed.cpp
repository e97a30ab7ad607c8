#include "codec/packed.h"

#include <algorithm>
#include <utility>

#include "core/errors.h"
#include "core/ref.h"
#include "core/state.h"

namespace velto {

namespace {

// zlib's wbits: 32 + 15 reads a gzip or a zlib header, whichever it is;
// 16 + 15 writes gzip.
constexpr int kReadEither = 47;
constexpr int kWriteGzip = 31;

// zlib's own allocations failing: zlib.error "Error -4 while ..." (its
// Z_MEM_ERROR), which is no fault of the data.
bool out_of_memory_in_zlib(PyObject* error) noexcept {
  Ref text = Ref::steal(PyObject_Str(error));
  if (!text) {
    PyErr_Clear();
    return false;
  }
  Ref prefix = Ref::steal(PyUnicode_FromString("Error -4 "));
  if (!prefix) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Tailmatch(text.get(), prefix.get(), 0, PY_SSIZE_T_MAX, -1) == 1;
}

// A zlib.error (or anything zlib raised) as the refusal of packed data;
// what passes as it is, and zlib running out of memory, as MemoryError.
void refuse_data() noexcept {
  PyObject* cause = PyErr_GetRaisedException();
  if (passes_as_is(cause)) {
    PyErr_SetRaisedException(cause);
    return;
  }
  if (out_of_memory_in_zlib(cause)) {
    Py_DECREF(cause);
    PyErr_NoMemory();
    return;
  }
  PyErr_Format(PyExc_ValueError, "the packed data is no gzip data: %S", cause);
  PyObject* error = PyErr_GetRaisedException();
  PyException_SetCause(error, cause);
  PyErr_SetRaisedException(error);
}

// New reference: `object.name(*args)`, or null with an exception set.
// Names are the interned ones: a name made for each call would leave a
// copy behind in the interpreter's attribute cache each time.
template <class... Args>
PyObject* call_method(PyObject* object, Id name, Args... args) noexcept {
  PyObject* argv[] = {object, args...};
  return PyObject_VectorcallMethod(ident(name), argv, 1 + sizeof...(args), nullptr);
}

// New reference: zlib's `maker` (decompressobj or compressobj) called with
// the ints `numbers`, or null with an exception set.
template <class... Ints>
PyObject* zlib_object(Id maker, Ints... numbers) noexcept {
  Ref zlib = Ref::steal(PyImport_Import(ident(Id::zlib)));
  if (!zlib) return nullptr;
  Ref made[] = {Ref::steal(PyLong_FromLong(numbers))...};
  for (const Ref& n : made) {
    if (!n) return nullptr;
  }
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return call_method(zlib.get(), maker, made[I].get()...);
  }(std::index_sequence_for<Ints...>());
}

// The length of the bytes-like attribute `name` of `inflater`, or -1 with
// an exception set.
Py_ssize_t length_of(PyObject* inflater, Id name) noexcept {
  Ref value = Ref::steal(PyObject_GetAttr(inflater, ident(name)));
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
  Ref inflater = Ref::steal(zlib_object(Id::decompressobj, kReadEither));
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
    Ref tail = Ref::steal(input ? PyObject_GetAttr(inflater.get(), ident(Id::unconsumed_tail)) : nullptr);
    if (input && !tail) return nullptr;
    if (tail && PyObject_Length(tail.get()) > 0) {
      input = std::move(tail);
    } else {
      const Py_ssize_t end = size - fed > kPiece ? fed + kPiece : size;
      input = Ref::steal(PySequence_GetSlice(view.get(), fed, end));
      if (!input) return nullptr;
      fed = end;
    }
    Ref room = Ref::steal(PyLong_FromUnsignedLongLong(std::min(kBlock, limit + 1 - total)));
    if (!room) return nullptr;
    Ref out = Ref::steal(call_method(inflater.get(), Id::decompress, input.get(), room.get()));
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
    Ref eof = Ref::steal(PyObject_GetAttr(inflater.get(), ident(Id::eof)));
    if (!eof) return nullptr;
    if (eof.get() == Py_True) break;
    // All fed, and nothing more came of it: the stream is cut short.
    if (fed == size && made == 0 && PyObject_Length(input.get()) == 0) {
      PyErr_SetString(PyExc_ValueError, "the packed data ends before its gzip stream does");
      return nullptr;
    }
  }
  const Py_ssize_t unused = length_of(inflater.get(), Id::unused_data);
  if (unused < 0) return nullptr;
  if (const Py_ssize_t after = unused + (size - fed); after != 0) {
    PyErr_Format(PyExc_ValueError, "%zd bytes follow the gzip stream of the packed data", after);
    return nullptr;
  }
  if (PyList_GET_SIZE(blocks.get()) == 1) return Py_NewRef(PyList_GET_ITEM(blocks.get(), 0));
  return PyBytes_Join(g_state.empty_bytes, blocks.get());
}

PyObject* deflate(const char* data, Py_ssize_t size) noexcept {
  // Level 6, deflate, gzip's header.
  Ref deflater = Ref::steal(zlib_object(Id::compressobj, 6, 8, kWriteGzip));
  if (!deflater) return nullptr;
  Ref view = Ref::steal(PyMemoryView_FromMemory(const_cast<char*>(data), size, PyBUF_READ));
  Ref head = Ref::steal(view ? call_method(deflater.get(), Id::compress, view.get()) : nullptr);
  Ref tail = Ref::steal(head ? call_method(deflater.get(), Id::flush) : nullptr);
  return tail ? PyNumber_Add(head.get(), tail.get()) : nullptr;
}

}  // namespace velto
