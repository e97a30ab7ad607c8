// Owning handle for a Python reference.
//
// Every new reference the module takes is held by a Ref, so an early return
// can never leak it. Borrowed pointers stay plain PyObject* and are commented
// as borrowed where they are kept.
#pragma once

#include <Python.h>

#include <utility>

namespace velto {

class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  // Takes over a new reference (possibly null, as returned by a failed call).
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Takes a new reference to a borrowed object.
  static Ref borrow(PyObject* p) noexcept { return Ref(Py_XNewRef(p)); }

  PyObject* get() const noexcept { return p_; }
  // Hands the reference to the caller, who then owns it.
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  // For out-parameters of calls such as PyDict_GetItemRef: drops the current
  // reference and exposes the slot for the callee to fill.
  PyObject** out() noexcept {
    Py_CLEAR(p_);
    return &p_;
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace velto
