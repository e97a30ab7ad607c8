// Packed objects: a message gzipped into a byte string of a packing
// constructor, inflated with its output bounded, and deflated.
#pragma once

#include <Python.h>

#include <cstdint>

namespace velto {

// New reference: the bytes that the gzip (or zlib) data `packed` (bytes)
// inflates to, of at most `limit` bytes; null with an exception set:
// ValueError for data that inflates past the limit, ends before its end,
// or has bytes after it. Inflating stops at the limit, so neither time nor
// memory grows with what the data would inflate to: a refused message has
// taken the limit and a block of output.
PyObject* inflate(PyObject* packed, uint64_t limit) noexcept;

// New reference: `size` bytes at `data` deflated as gzip; null with an
// exception set.
PyObject* deflate(const char* data, Py_ssize_t size) noexcept;

}  // namespace velto
