// Texts from the wire into str, without CPython's general UTF-8 decoder for
// the short ones.
#pragma once

#include <Python.h>

#include <cstdint>

namespace velto {

// New reference: the str of `n` bytes of UTF-8 (n > 0); null with an
// exception set for invalid UTF-8 or when memory runs out.
PyObject* decode_utf8(const uint8_t* data, uint32_t n) noexcept;

}  // namespace velto
