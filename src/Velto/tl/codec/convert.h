// Python values to the machine values the writers take, by the rules of
// each TL kind. Kept apart from the writers: these run Python code (an
// __int__, a __float__, a __bool__) and give the interpreter's own errors,
// while the writers only append.
#pragma once

#include <Python.h>

#include <cstdint>

#include "core/inline.h"

namespace velto {

// An int (or a subclass) that fits a C long long, read without calling
// any Python code: the small ones from the object itself, the others with
// the interpreter's cheapest conversion. Anything else takes the full path,
// which gives the exact errors.
inline bool machine_value(PyObject* value, long long* out) noexcept {
  if (!PyLong_Check(value)) return false;
  auto* number = reinterpret_cast<PyLongObject*>(value);
  if (PyUnstable_Long_IsCompact(number)) {
    *out = static_cast<long long>(PyUnstable_Long_CompactValue(number));
    return true;
  }
  int overflow;
  *out = PyLong_AsLongLongAndOverflow(value, &overflow);
  return overflow == 0;
}

// The magnitude and the sign of an exact int that fits 64 bits, read from
// its digits as cpython/longintrepr.h lays them out (the interpreter's own
// inline functions read a one-digit int the same way). Ids, dates and
// hashes are ints of two or three digits, which the interpreter's
// conversions read with a call and a loop. False for anything else, which
// then takes the full path.
VELTO_ALWAYS_INLINE bool exact_int(PyObject* value, uint64_t* magnitude, bool* negative) noexcept {
  if (!PyLong_CheckExact(value)) return false;
  const _PyLongValue& number = reinterpret_cast<PyLongObject*>(value)->long_value;
  const digit* d = number.ob_digit;
  switch (number.lv_tag >> _PyLong_NON_SIZE_BITS) {
    case 0:  // zero, whose digit is not set
      *magnitude = 0;
      break;
    case 1:
      *magnitude = d[0];
      break;
#if PyLong_SHIFT == 30
    case 2:
      *magnitude = d[0] | uint64_t{d[1]} << 30;
      break;
    case 3:
      if (d[2] >> 4) return false;  // 64 bits hold four of the third digit's
      *magnitude = d[0] | uint64_t{d[1]} << 30 | uint64_t{d[2]} << 60;
      break;
#endif
    default:
      return false;
  }
  *negative = (number.lv_tag & _PyLong_SIGN_MASK) == 2;
  return true;
}

// The slow paths of the conversions below: any int, or anything with an
// __int__. The fast paths are inlined into each integer's writer, which is
// little more than them and a store.
bool to_int32_slow(PyObject* value, uint32_t* out) noexcept;
bool to_uint64_slow(PyObject* value, uint64_t* out) noexcept;
bool to_long_either_slow(PyObject* value, uint64_t* out) noexcept;

// An exact int of one digit (or zero), |value| < 2**30, most ints a
// message holds: its value in a multiply and a load, before exact_int's
// count of digits, which compilers turn into a jump table.
VELTO_ALWAYS_INLINE bool compact_int(PyObject* value, int64_t* out) noexcept {
  if (!PyLong_CheckExact(value)) return false;
  auto* number = reinterpret_cast<PyLongObject*>(value);
  if (!PyUnstable_Long_IsCompact(number)) return false;
  *out = static_cast<int64_t>(PyUnstable_Long_CompactValue(number));
  return true;
}

// The value of a TL int: -2147483648 to 4294967295, written as its low 32
// bits, so that every word the decoder returns (unsigned) encodes again.
VELTO_ALWAYS_INLINE bool _to_int32(PyObject* value, uint32_t* out) noexcept {
  if (int64_t small; compact_int(value, &small)) {
    *out = static_cast<uint32_t>(small);
    return true;
  }
  uint64_t magnitude;
  bool negative;
  if (exact_int(value, &magnitude, &negative) && magnitude <= (negative ? uint64_t{1} << 31 : UINT32_MAX)) {
    *out = static_cast<uint32_t>(negative ? 0 - magnitude : magnitude);
    return true;
  }
  return to_int32_slow(value, out);
}

// The value of a TL long: 0 to 18446744073709551615.
VELTO_ALWAYS_INLINE bool _to_uint64(PyObject* value, uint64_t* out) noexcept {
  if (int64_t small; compact_int(value, &small) && small >= 0) {
    *out = static_cast<uint64_t>(small);
    return true;
  }
  uint64_t magnitude;
  bool negative;
  if (exact_int(value, &magnitude, &negative) && !negative) {
    *out = magnitude;
    return true;
  }
  return to_uint64_slow(value, out);
}

// The value of a long on the TL wire, which takes either convention:
// -9223372036854775808 to 18446744073709551615.
VELTO_ALWAYS_INLINE bool to_long_either(PyObject* value, uint64_t* out) noexcept {
  if (int64_t small; compact_int(value, &small)) {
    *out = static_cast<uint64_t>(small);
    return true;
  }
  uint64_t magnitude;
  bool negative;
  if (exact_int(value, &magnitude, &negative) && (!negative || magnitude <= uint64_t{1} << 63)) {
    *out = negative ? 0 - magnitude : magnitude;
    return true;
  }
  return to_long_either_slow(value, out);
}

// The `n` little-endian bytes of a TL integer of that width on the TL
// wire, which takes either convention: -2**(8n-1) to 2**(8n)-1, a negative
// value as its two's complement. OverflowError outside that range.
bool to_wide(PyObject* value, uint8_t* out, size_t n) noexcept;

// The value of a TL double: a float as it is, anything else through its
// __float__ or __index__.
VELTO_ALWAYS_INLINE bool to_double(PyObject* value, double* out) noexcept {
  if (PyFloat_CheckExact(value)) {
    *out = PyFloat_AS_DOUBLE(value);
    return true;
  }
  *out = PyFloat_AsDouble(value);
  return !(*out == -1.0 && PyErr_Occurred());
}

// The word of a TL Bool: its truth, None counting as false.
VELTO_ALWAYS_INLINE bool to_truth(PyObject* value, uint32_t* out) noexcept {
  if (value == Py_True) {
    *out = 1;
  } else if (value == Py_False || value == Py_None) {
    *out = 0;
  } else {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return false;
    *out = static_cast<uint32_t>(truth);
  }
  return true;
}

}  // namespace velto
