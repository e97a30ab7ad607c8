// The elements of the vectors being decoded, kept until each vector is done.
//
// A vector's count comes from the input, so room is never made from it.
// Every vector in progress pushes its elements onto this one stack, shared by
// all nesting levels, and moves them into a list of the exact size when its
// last element is read. What the stack holds are elements already decoded,
// each of which took at least 4 bytes of input, so its storage (growing by
// half) stays below 3 times the input's length whatever the counts claim.
// No list is ever seen half filled: a list gets its elements only once they
// are all decoded (one made earlier holds None until then).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstring>
#include <utility>

#include "core/inline.h"

namespace velto {

class ItemStack {
 public:
  // User-provided, so that value-initialising a stack does not zero the
  // inline slots first: only slots below size_ are ever read.
  ItemStack() noexcept {}
  ItemStack(const ItemStack&) = delete;
  ItemStack& operator=(const ItemStack&) = delete;
  ~ItemStack() {
    drop_from(0);
    if (items_ != inline_) PyMem_Free(items_);
  }

  size_t size() const noexcept { return size_; }

  // Takes over `block`, a heap block of `cap` slots kept from an earlier
  // call (or null), so that a parser decoding similar messages stops
  // allocating for its vectors.
  void adopt(PyObject** block, size_t cap) noexcept {
    if (!block) return;
    if (cap <= kInline) {
      PyMem_Free(block);
      return;
    }
    items_ = block;
    cap_ = cap;
  }

  // Gives up the heap block, if there is one, with its number of slots in
  // `*cap`; the stack is left empty and inline.
  PyObject** give_up_block(size_t* cap) noexcept {
    drop_from(0);
    if (items_ == inline_) return nullptr;
    PyObject** block = std::exchange(items_, inline_);
    *cap = std::exchange(cap_, kInline);
    return block;
  }

  // Takes over the new reference `item`. Returns false with MemoryError set
  // (and `item` released) when the stack cannot grow.
  // Inlined: every element of every vector decoded is pushed.
  VELTO_ALWAYS_INLINE bool push(PyObject* item) noexcept {
    if (size_ == cap_ && !grow()) {
      Py_DECREF(item);
      return false;
    }
    items_[size_++] = item;
    return true;
  }

  // New reference: a list of the items above `base`, which leave the stack;
  // null with MemoryError set (the items are then released).
  PyObject* take_list(size_t base) noexcept {
    const size_t n = size_ - base;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (!list) {
      drop_from(base);
      return nullptr;
    }
    if (n) {
      std::memcpy(reinterpret_cast<PyListObject*>(list)->ob_item, items_ + base,
                  n * sizeof(PyObject*));
    }
    size_ = base;
    return list;
  }

  // Moves the items above `base` into `list`, a list made for them that
  // must still have exactly one slot per item, each holding None. Returns
  // false, with nothing moved, when it has not.
  bool move_into(size_t base, PyObject* list) noexcept {
    const size_t n = size_ - base;
    if (static_cast<size_t>(PyList_GET_SIZE(list)) != n) return false;
    PyObject** slots = reinterpret_cast<PyListObject*>(list)->ob_item;
    for (size_t i = 0; i < n; ++i) {
      if (slots[i] != Py_None) return false;
    }
    // The Nones need no release: None is immortal.
    std::memcpy(slots, items_ + base, n * sizeof(PyObject*));
    size_ = base;
    return true;
  }

  // Releases the items above `base`.
  void drop_from(size_t base) noexcept {
    while (size_ > base) Py_DECREF(items_[--size_]);
  }

 private:
  static constexpr size_t kInline = 64;

  bool grow() noexcept {
    const size_t cap = cap_ + cap_ / 2;
    if (cap > PY_SSIZE_T_MAX / sizeof(PyObject*)) {
      PyErr_NoMemory();
      return false;
    }
    PyObject** items;
    if (items_ == inline_) {
      items = static_cast<PyObject**>(PyMem_Malloc(cap * sizeof(PyObject*)));
      if (items) std::memcpy(items, inline_, size_ * sizeof(PyObject*));
    } else {
      items = static_cast<PyObject**>(PyMem_Realloc(items_, cap * sizeof(PyObject*)));
    }
    if (!items) {
      PyErr_NoMemory();
      return false;
    }
    items_ = items;
    cap_ = cap;
    return true;
  }

  PyObject* inline_[kInline];
  PyObject** items_ = inline_;
  size_t size_ = 0;
  size_t cap_ = kInline;
};

}  // namespace velto
