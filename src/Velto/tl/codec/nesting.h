// The bound on nesting, the same in both directions.
#pragma once

#include <Python.h>

namespace velto {

// Nesting of objects and vectors is bounded, in both directions alike, so
// that neither hostile input (4 bytes a level) nor a value that contains
// itself can exhaust the native stack.
inline constexpr int kMaxNesting = 1000;

// Counts one level of nesting for the life of the guard. The interpreter's
// own stack check runs as well, for threads with small stacks.
class NestingGuard {
 public:
  NestingGuard(int& depth, const char* where) noexcept : depth_(depth) {
    if (++depth_ > kMaxNesting) {
      PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    } else if (Py_EnterRecursiveCall(where) == 0) {
      entered_ = true;
    }
  }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  ~NestingGuard() {
    --depth_;
    if (entered_) Py_LeaveRecursiveCall();
  }
  bool ok() const noexcept { return entered_; }

 private:
  int& depth_;
  bool entered_ = false;
};

}  // namespace velto
