// The conversions of Python values to machine values for the writers.
#include "codec/convert.h"

#include "core/ref.h"

namespace velto {

namespace {

// New reference: `value` as an int, by the rules of an integer conversion:
// an int (or a subclass) as it is, otherwise the result of its __int__.
PyObject* coerce_int(PyObject* value) noexcept {
  if (PyLong_Check(value)) return Py_NewRef(value);
  PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
  if (!number || !number->nb_int) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return nullptr;
  }
  Ref result = Ref::steal(number->nb_int(value));
  if (!result) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an integer is required");
    return nullptr;
  }
  if (PyLong_CheckExact(result.get())) return result.release();
  if (!PyLong_Check(result.get())) {
    PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                 Py_TYPE(result.get())->tp_name);
    return nullptr;
  }
  if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                       "__int__ returned non-int (type %.200s).  The ability to return an "
                       "instance of a strict subclass of int is deprecated, and may be "
                       "removed in a future version of Python.",
                       Py_TYPE(result.get())->tp_name) < 0) {
    return nullptr;
  }
  return result.release();
}

}  // namespace

bool to_int32_slow(PyObject* value, uint32_t* out) noexcept {
  long long small;
  if (machine_value(value, &small) && small >= INT32_MIN && small <= static_cast<long long>(UINT32_MAX)) {
    *out = static_cast<uint32_t>(small);
    return true;
  }
  Ref number = Ref::steal(coerce_int(value));
  if (!number) return false;
  if (PyLong_IsNegative(number.get()) == 1) {
    int32_t v;
    if (PyLong_AsInt32(number.get(), &v) < 0) return false;
    *out = static_cast<uint32_t>(v);
    return true;
  }
  return PyLong_AsUInt32(number.get(), out) == 0;
}

bool to_wide(PyObject* value, uint8_t* out, size_t n) noexcept {
  Ref number = Ref::steal(coerce_int(value));
  if (!number) return false;
  // An unsigned buffer takes the positive values of the unsigned range and
  // the negative ones of the signed range: both conventions at once.
  const Py_ssize_t need = PyLong_AsNativeBytes(
      number.get(), out, static_cast<Py_ssize_t>(n),
      Py_ASNATIVEBYTES_LITTLE_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER);
  if (need < 0) return false;
  if (static_cast<size_t>(need) > n) {
    PyErr_Format(PyExc_OverflowError, "int too big for %zu bytes", n);
    return false;
  }
  return true;
}

bool to_long_either_slow(PyObject* value, uint64_t* out) noexcept {
  long long small;
  if (machine_value(value, &small)) {
    *out = static_cast<uint64_t>(small);
    return true;
  }
  uint8_t bytes[8];
  if (!to_wide(value, bytes, sizeof bytes)) return false;
  *out = 0;
  for (int i = 7; i >= 0; --i) *out = *out << 8 | bytes[i];
  return true;
}

bool to_uint64_slow(PyObject* value, uint64_t* out) noexcept {
  long long small;
  if (machine_value(value, &small) && small >= 0) {
    *out = static_cast<uint64_t>(small);
    return true;
  }
  Ref number = Ref::steal(coerce_int(value));
  if (!number) return false;
  if (PyLong_IsNegative(number.get()) == 1) {
    PyErr_SetString(PyExc_OverflowError, "can't convert negative value to uint64_t");
    return false;
  }
  return PyLong_AsUInt64(number.get(), out) == 0;
}

}  // namespace velto
