// The rules of an object's fields, for both directions: which parameters
// are flag words, when a conditional one is present, what an absent one
// decodes to, when one is written, and the element kind of a vector at each
// level. Every path that needs one of these calls it here, so that a rule
// about fields lives in one function.
#pragma once

#include <Python.h>

#include <cstdint>

#include "schema/records.h"

namespace velto {

// A word of the object's flags ("flags" or "flags2"): computed when
// encoding, never a key of the decoded dict.
inline bool is_flag_word(const TLParam* p) noexcept {
  return p->role == ParamRole::flags || p->role == ParamRole::flags2;
}

// Which of the object's two flag words a flag-word parameter is.
inline uint32_t flag_word_index(const TLParam* p) noexcept { return p->role == ParamRole::flags2; }

inline bool is_conditional(const TLParam* p) noexcept { return p->role == ParamRole::conditional; }

// Whether the bit of the conditional parameter `p` is set in `words`.
inline bool bit_set(const TLParam* p, const uint32_t words[2]) noexcept {
  return (words[p->flag_word] & p->flag_mask) != 0;
}

inline void set_bit(const TLParam* p, uint32_t words[2]) noexcept {
  words[p->flag_word] |= p->flag_mask;
}

// What a conditional parameter whose bit is clear decodes to.
inline PyObject* absent_value(const TLParam* p) noexcept { return p->by_bit ? Py_False : Py_None; }

// Whether the value a dict holds for the conditional parameter `p` sets its
// bit: True for one that is its bit alone, anything but None otherwise.
inline bool qualifies(const TLParam* p, PyObject* value) noexcept {
  return p->by_bit ? value == Py_True : value != Py_None;
}

// Whether `value` is one a parameter carried by its bit alone can hold:
// True sets the bit, False and None leave it clear.
inline bool is_bit_value(PyObject* value) noexcept {
  return value == Py_True || value == Py_False || value == Py_None;
}

// Whether `p` (not a flag word) has a value of its own on the wire in an
// object with these flag words: a plain parameter always, a conditional
// one when its bit is set and it is more than its bit. Decided before its
// value is looked at, which for a mapping may run Python code.
inline bool takes_value(const TLParam* p, const uint32_t words[2]) noexcept {
  return !is_conditional(p) || (bit_set(p, words) && !p->by_bit);
}

// Whether `p`, which takes a value in its object, is written, given what
// its dict holds (`value`, null when absent): a plain parameter always (an
// absent one with its kind's default), a conditional one when it holds
// something other than None.
inline bool written(const TLParam* p, PyObject* value) noexcept {
  return !is_conditional(p) || (value && value != Py_None);
}

// The level of `p`'s type at nesting `level`: 0 the parameter itself, 1
// the elements of its vector, and so on; the last one kept holds for every
// deeper level. Null for a parameter that keeps no levels (its one level
// is its kind, of any type).
inline const TypeLevel* type_level(const TLParam* p, uint32_t level) noexcept {
  if (!p || !p->level_count) return nullptr;
  const uint32_t last = p->level_count - 1;
  return &p->levels[level < last ? level : last];
}

// The value kind of a vector's elements at nesting `level` below `p` (0:
// the vector's own elements).
inline TLTypeKind element_kind(const TLParam* p, uint32_t level) noexcept {
  const uint32_t last = p->level_count - 1;
  return p->levels[level + 1 < last ? level + 1 : last].kind;
}

// The type an object at `level` of `p` must be of, or -1 for any.
inline int32_t expected_type(const TLParam* p, uint32_t level) noexcept {
  const TypeLevel* at = type_level(p, level);
  return at ? at->type : -1;
}

}  // namespace velto
