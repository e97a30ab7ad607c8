// The compiler's lookups: constructor id to record, and name to record.
//
// Both are flat open-addressing tables: one probe sequence in one array, no
// node per entry, so a lookup on the hot path of every object is a multiply,
// a mask and one or two cache lines. A later entry under the same key
// replaces the earlier one, as a schema that repeats an id or a name means.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/inline.h"

namespace velto {

struct TLConstructor;

// Grows to keep the table at most half full; `insert` may throw
// std::bad_alloc, which the caller translates.
template <class Slot, class Traits>
class FlatTable {
 public:
  FlatTable() noexcept = default;

  void clear() noexcept {
    std::vector<Slot>().swap(slots_);
    used_ = 0;
  }

  size_t size() const noexcept { return used_; }

  // Inlined: every object's record is looked up here, by its id or its
  // name, and a call would cost as much as the probe itself.
  template <class Key>
  VELTO_ALWAYS_INLINE const Slot* find(const Key& key, uint64_t hash) const noexcept {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = spread(hash) & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (!slot.record) return nullptr;
      if (Traits::matches(slot, key, hash)) return &slot;
    }
  }

  // Enters `slot`, replacing the record of an equal key.
  void insert(const Slot& slot) {
    if (2 * (used_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
    place(slot);
  }

 private:
  static size_t spread(uint64_t hash) noexcept {
    return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ull) >> 32);
  }

  void place(const Slot& slot) noexcept {
    const size_t mask = slots_.size() - 1;
    for (size_t i = spread(Traits::hash_of(slot)) & mask;; i = (i + 1) & mask) {
      Slot& here = slots_[i];
      if (!here.record) {
        here = slot;
        ++used_;
        return;
      }
      if (Traits::same(here, slot)) {
        here.record = slot.record;
        return;
      }
    }
  }

  void rehash(size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    used_ = 0;
    for (const Slot& slot : old) {
      if (slot.record) place(slot);
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

struct IdSlot {
  uint32_t id;
  TLConstructor* record;  // borrowed; null marks a free slot
};

struct IdTraits {
  static uint64_t hash_of(const IdSlot& s) noexcept { return s.id; }
  static bool same(const IdSlot& a, const IdSlot& b) noexcept { return a.id == b.id; }
  static bool matches(const IdSlot& s, uint32_t id, uint64_t) noexcept { return s.id == id; }
};

// Names are the records' own str objects, hashed by the interpreter (the
// hash is cached in the str). A lookup with that very str, as when a
// decoded dict is packed again or a literal (interned, as the records'
// names are) names the record, is decided by identity.
struct NameSlot {
  PyObject* name;  // borrowed: the record's py_name, an exact str
  Py_hash_t hash;
  TLConstructor* record;  // borrowed; null marks a free slot
};

struct NameTraits {
  static uint64_t hash_of(const NameSlot& s) noexcept { return static_cast<uint64_t>(s.hash); }
  static bool equal(PyObject* a, PyObject* b) noexcept {
    if (a == b) return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    return n == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
  }
  static bool same(const NameSlot& a, const NameSlot& b) noexcept {
    return a.hash == b.hash && equal(a.name, b.name);
  }
  static bool matches(const NameSlot& s, PyObject* name, uint64_t hash) noexcept {
    return s.name == name || (static_cast<uint64_t>(s.hash) == hash && equal(s.name, name));
  }
};

using IdIndex = FlatTable<IdSlot, IdTraits>;
using NameIndex = FlatTable<NameSlot, NameTraits>;

}  // namespace velto
