// The rules of an object's fields, for both directions: which parameters
// are flag words, which fields of an object are present (`presence`), what
// an absent one decodes to, and the type of each level of a parameter.
// Every path that reads or writes an object's fields asks these, so that a
// rule about fields lives in one function.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>

#include "core/inline.h"
#include "schema/records.h"

namespace velto {

// A word of the object's flags ("flags" or "flags2"): computed when
// encoding, never a key of the decoded dict.
inline bool is_flag_word(const TLParam* p) noexcept {
  return p->role == ParamRole::flags || p->role == ParamRole::flags2;
}

// Which of the object's two flag words a flag-word parameter is.
inline uint32_t flag_word_index(const TLParam* p) noexcept { return p->role == ParamRole::flags2; }

// Whether `p` is present only when its flag bit is set.
inline bool is_flagged(const TLParam* p) noexcept { return p->role == ParamRole::flagged; }

// Whether the bit of the flagged parameter `p` is set in `words`.
inline bool bit_set(const TLParam* p, const uint32_t words[2]) noexcept {
  return (words[p->flag_word] & p->flag_mask) != 0;
}

inline void set_bit(const TLParam* p, uint32_t words[2]) noexcept {
  words[p->flag_word] |= p->flag_mask;
}

// Whether `p` and `q` are flagged parameters on one bit of one word: the
// bit says that both are present.
inline bool on_one_bit(const TLParam* p, const TLParam* q) noexcept {
  return is_flagged(p) && is_flagged(q) && p->flag_word == q->flag_word && p->flag_mask == q->flag_mask;
}

// What a flagged parameter whose bit is clear decodes to.
inline PyObject* absent_value(const TLParam* p) noexcept { return p->by_bit ? Py_False : Py_None; }

// What an object's dict holds for a parameter, as far as its presence goes.
enum class Holds : uint8_t {
  nothing,  // no key, None, or False where the bit alone is the value: sets no bit
  value,    // sets its bit: any other value, or True where the bit alone is the value
  no_bool,  // where the bit alone is the value, something that is no bool
};

// What the dict's `value` (not null) for `p` holds.
inline Holds holds(const TLParam* p, PyObject* value) noexcept {
  if (!p->by_bit) return value != Py_None ? Holds::value : Holds::nothing;
  if (value == Py_True) return Holds::value;
  return value == Py_False || value == Py_None ? Holds::nothing : Holds::no_bool;
}

// The same for a value that may be missing (null).
inline Holds holds_if_any(const TLParam* p, PyObject* value) noexcept {
  return value ? holds(p, value) : Holds::nothing;
}

// Decoding holds what the wire has: whatever the flag words say.
inline constexpr Holds kOnTheWire = Holds::value;

// What a parameter is in one object: the one answer every path that reads
// or writes an object's fields switches on.
enum class Presence : uint8_t {
  word,      // a flag word: 4 bytes, computed when encoding, never a key
  absent,    // nothing on the wire; decodes to its absent value
  bit_only,  // its flag bit alone: no bytes; decodes to True
  written,   // its value on the wire
  refused,   // nothing can be written for what its dict holds: a bit that
             // is no bool, or a bit set by another field of its group
             // (the fields on one bit) while this one holds nothing. A
             // strict codec refuses the object; a lenient one writes
             // nothing for the field, as Velto.tl does.
};

// The presence of `p` in an object whose flag words are `words` (read from
// the wire, or computed from what the dict holds) and whose dict holds
// `held` for it. A bit is set when any field of its group holds a value;
// every field of the group is then on the wire, so each must hold one.
VELTO_ALWAYS_INLINE Presence presence(const TLParam* p, const uint32_t words[2], Holds held) noexcept {
  switch (p->role) {
    case ParamRole::flags:
    case ParamRole::flags2:
      return Presence::word;
    case ParamRole::plain:
      return Presence::written;
    case ParamRole::flagged:
      break;
  }
  if (held == Holds::no_bool) return Presence::refused;
  if (!bit_set(p, words)) return Presence::absent;
  if (held == Holds::nothing) return Presence::refused;
  return p->by_bit ? Presence::bit_only : Presence::written;
}

// The type variable that the parameter `p` stands for, or an empty view:
// a record's type variables are the names its parameters take as `!X`, a
// call of any method (the document keeps no `{X:Type}`; a variable that no
// `!X` names is read as the name it is).
inline std::string_view type_variable_of(const TLParam* p) noexcept {
  const std::string_view text = proper_type_text(p->type_name);
  return text.size() > 1 && text[0] == '!' ? text.substr(1) : std::string_view();
}

// Of the method `record`, the parameter whose call it answers for: a
// wrapper's (`{X:Type} ... query:!X = X`) `query`; null for a method that
// answers with a type of its own.
inline const TLParam* call_of(const TLConstructor* record) noexcept {
  const std::string_view result = record->type_name;
  for (int32_t i = 0; i < record->param_count; ++i) {
    const std::string_view text = proper_type_text(record->params[i].type_name);
    if (text.size() == result.size() + 1 && text[0] == '!' && text.substr(1) == result) {
      return &record->params[i];
    }
  }
  return nullptr;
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

// Whether an object of `record` may stand at `level` of `param`: a
// constructor of the type it declares, a method where a call goes, or
// anything. Strict codecs ask it of every object, under a branch that the
// paths of lenient ones never take.
inline bool fits_place(const TLConstructor* record, const TLParam* param, uint32_t level) noexcept {
  const int32_t expected = expected_type(param, level);
  if (expected == kAnyMethod) return record->is_method;
  return expected < 0 || record->type_id == expected;
}

}  // namespace velto
