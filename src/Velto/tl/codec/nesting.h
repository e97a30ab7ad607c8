// The bound on nesting, the same in both directions.
#pragma once

#include <Python.h>

namespace velto {

// Nesting of objects and vectors is bounded, in both directions alike, so
// that neither hostile input (4 bytes a level) nor a value that contains
// itself can exhaust the native stack.
inline constexpr int kMaxNesting = 1000;

// The interpreter's own stack check, for threads with small stacks, runs
// at the first level and at every kStackCheckEvery-th after it: a call per
// object cost more than the rest of a small object's bookkeeping, and the
// few levels between two checks (about 1 KiB of stack each when encoding,
// less when decoding) pass the interpreter's limit by far less than the
// room it keeps below that limit (tens of KiB) for the code that handles
// the error.
inline constexpr int kStackCheckEvery = 4;

// Counts one level of nesting for the life of the guard.
class NestingGuard {
 public:
  NestingGuard(int& depth, const char* where) noexcept : depth_(depth) {
    if (++depth_ > kMaxNesting) {
      PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
      ok_ = false;
    } else if (depth_ % kStackCheckEvery == 1) {
      entered_ = Py_EnterRecursiveCall(where) == 0;
      ok_ = entered_;
    }
  }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  ~NestingGuard() {
    --depth_;
    if (entered_) Py_LeaveRecursiveCall();
  }
  bool ok() const noexcept { return ok_; }

 private:
  int& depth_;
  bool entered_ = false;
  bool ok_ = true;
};

}  // namespace velto
