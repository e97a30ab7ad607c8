#include "module/type_texts.h"

#include "codec/record_plan.h"
#include "core/ref.h"
#include "schema/resolve.h"

namespace velto {

namespace {

// The most type texts a codec keeps: a program names a few, over and over;
// one that makes a text per call is served without filling memory.
constexpr Py_ssize_t kKeptTypes = 256;

constexpr const char* kCapsuleName = "Velto.type";

void release_type(PyObject* capsule) noexcept {
  auto* param = static_cast<TLParam*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (!param) {
    PyErr_Clear();
    return;
  }
  release_param(param);
  PyMem_RawFree(param);
}

// New reference: a capsule owning the parameter of `text`; null with an
// exception set.
PyObject* make_type(TLCodec* codec, PyObject* text) noexcept {
  Py_ssize_t size;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (!utf8) return nullptr;
  auto* param = static_cast<TLParam*>(PyMem_RawCalloc(1, sizeof(TLParam)));
  if (!param) return PyErr_NoMemory();
  SchemaOptions options(kRecordPlans);
  options.mode = codec->wire;
  options.resolve_types = true;
  if (!resolve_type_text(compiler_of(codec)->schema, std::string_view(utf8, static_cast<size_t>(size)),
                         options, param)) {
    release_param(param);
    PyMem_RawFree(param);
    return nullptr;
  }
  PyObject* capsule = PyCapsule_New(param, kCapsuleName, release_type);
  if (!capsule) {
    release_param(param);
    PyMem_RawFree(param);
  }
  return capsule;
}

}  // namespace

const TLParam* type_param(TLCodec* codec, PyObject* text, Ref& holder) noexcept {
  if (!PyUnicode_CheckExact(text)) {
    PyErr_Format(PyExc_TypeError, "type must be a str, not %.100s", Py_TYPE(text)->tp_name);
    return nullptr;
  }
  if (!codec->types && !(codec->types = PyDict_New())) return nullptr;
  PyObject* capsule = PyDict_GetItemWithError(codec->types, text);  // borrowed
  if (capsule) {
    holder = Ref::borrow(capsule);
  } else {
    if (PyErr_Occurred()) return nullptr;
    holder = Ref::steal(make_type(codec, text));
    if (!holder) return nullptr;
    if (PyDict_GET_SIZE(codec->types) >= kKeptTypes) PyDict_Clear(codec->types);
    if (PyDict_SetItem(codec->types, text, holder.get()) < 0) return nullptr;
  }
  return param_of(holder.get());
}

const TLParam* param_of(PyObject* holder) noexcept {
  return static_cast<const TLParam*>(PyCapsule_GetPointer(holder, kCapsuleName));
}

}  // namespace velto
