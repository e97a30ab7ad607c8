// The messages of a strict codec's refusals.
#include "codec/strict.h"

#include <cstdio>
#include <string_view>

#include "core/ref.h"
#include "schema/fields.h"
#include "schema/type_kind.h"

namespace velto {

namespace {

// The longest repr a message shows of a refused value.
constexpr Py_ssize_t kShownRepr = 60;

// New reference: "str '12'", "int 5000000000", "None", or for anything
// but a scalar its type's name alone.
PyObject* describe(PyObject* v) noexcept {
  if (v == Py_None) return PyUnicode_FromString("None");
  const char* type = Py_TYPE(v)->tp_name;
  if (!(PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v) || PyBytes_Check(v) ||
        PyByteArray_Check(v))) {
    return PyUnicode_FromString(type);
  }
  Ref repr = Ref::steal(PyObject_Repr(v));
  if (!repr) return nullptr;
  if (PyUnicode_GET_LENGTH(repr.get()) > kShownRepr) {
    Ref cut = Ref::steal(PyUnicode_Substring(repr.get(), 0, kShownRepr));
    if (!cut) return nullptr;
    return PyUnicode_FromFormat("%s %U...", type, cut.get());
  }
  return PyUnicode_FromFormat("%s %U", type, repr.get());
}

std::string_view level_text(const TLParam* p, uint32_t level) noexcept {
  if (const TypeLevel* at = type_level(p, level); at && at->text) return at->text;
  if (level == 0) return proper_type_text(p->type_name);
  return kKindNames[element_kind(p, level - 1)].shown;
}

}  // namespace

bool refuse_value(const char* expected, const TLParam* p, uint32_t level, PyObject* got) noexcept {
  Ref shown = Ref::steal(describe(got));
  if (!shown) return false;
  if (!p) {
    PyErr_Format(PyExc_ValueError, "expected %s, got %U", expected, shown.get());
    return false;
  }
  const std::string_view text = level_text(p, level);
  PyErr_Format(PyExc_ValueError, "expected %s for '%.*s', got %U", expected,
               static_cast<int>(text.size()), text.data(), shown.get());
  return false;
}

bool refuse_range(const char* range, const TLParam* p, uint32_t level, PyObject* got) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
  PyErr_Clear();
  char expected[160];
  std::snprintf(expected, sizeof expected, "an int %s", range);
  return refuse_value(expected, p, level, got);
}

}  // namespace velto
