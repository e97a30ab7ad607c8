// How the encoder reads an object's dict: its "_", and the values of its
// fields, in one of six ways by what the dict is.
//
//  1. An exact dict as unpack makes them ("_" first, then the record's
//     parameters in order), of a record of scalars: written straight from
//     its items (write_direct).
//  2. An exact dict whose "_" comes first: the values fetched in one pass
//     over its items (fetch_by_items).
//  3. An exact dict whose "_" comes later, as one built by hand may have
//     it: the items before it, kept while it was looked for, then the rest
//     (fetch_by_items with kept items).
//  4. An exact dict with a key that such a pass cannot compare (no exact
//     str), or of a record whose parameters share a name: one lookup per
//     parameter (fetch_by_lookups).
//  5. A dict subclass: through its own get, membership test and
//     __getitem__, as a Python caller reads it (MappingValues).
//  6. An exact dict whose "_" was found among its items while it has a key
//     that a lookup of "_" would have compared through Python code: read
//     again from its start, "_" looked up (ObjectDict::read_again).
//
// Ways 1 to 4 run no Python code, so the dict cannot change while they
// read it; what they fetch is held until it is written.
#pragma once

#include <Python.h>

#include <bit>
#include <cstdint>

#include "codec/kinds.h"
#include "codec/output.h"
#include "codec/record_plan.h"
#include "codec/writer.h"
#include "core/inline.h"
#include "core/ref.h"
#include "core/state.h"
#include "schema/fields.h"
#include "schema/records.h"

namespace velto {

// One object's dict as the encoder reads it, and the state of that reading.
//
// The items before an exact dict's "_", read while it was looked for, go
// into the call's one KeptItems (Writer::kept): `kept` of them, used up by
// the fetch of this object's fields, which comes before anything of the
// object is written and so before any other object is read. Where such a dict has a
// key that a lookup of "_" would have compared through Python code, the
// reading is given up before anything else happens to the object (an error,
// or code that makes objects) and `read_again` is set: nothing of it was
// written and no Python code ran, so it is read again from its start with
// `look_up_name` set, which finds "_" as the dict itself would.
struct ObjectDict {
  ObjectDict(PyObject* dict, bool look_up) noexcept
      : obj(dict), exact(PyDict_CheckExact(dict) != 0), look_up_name(look_up) {}

  PyObject* obj;  // borrowed
  // Read directly, since nothing of it can be overridden; a dict subclass
  // is read as a Python caller would.
  bool exact;
  bool look_up_name;
  bool read_again = false;
  // Of an exact dict whose "_" was read as an item: the position after it,
  // where a pass over the parameters' items goes on (no parameter is named
  // "_" in a record that is read by such a pass).
  Py_ssize_t after_name = 0;
  uint32_t kept = 0;  // items before "_" (0 when it comes first)
};

// Whether `key`, an exact str, is "_": the interned one, as keys written in
// code are, or an equal str that is not it.
VELTO_ALWAYS_INLINE bool is_underscore(PyObject* key) noexcept {
  return key == ident(Id::underscore) ||
         (PyUnicode_GET_LENGTH(key) == 1 && PyUnicode_READ_CHAR(key, 0) == '_');
}

// Whether `key` is "_". Asked of every key that names no parameter, in the
// loop that reads a dict's items: a call there costs more than the test.
VELTO_ALWAYS_INLINE bool is_name_key(PyObject* key) noexcept {
  return PyUnicode_CheckExact(key) && is_underscore(key);
}

// Borrowed: the value under "_" of the exact dict of `d`, whose first item
// (`key`, `value`, before `pos`) is not "_", found by reading on through
// its items and keeping those before it in `items`. Null (nothing kept) when a key
// before it is not an exact str, or when there are more of them than can
// be kept, or no "_": a lookup then finds it as the dict itself would.
// Where every key is an exact str that lookup runs no Python code, so
// reading the items instead is not seen; the keys after "_" are seen by the
// pass over the fields, and a dict with any other key is read again.
inline PyObject* scan_for_name(ObjectDict& d, KeptItems& items, Py_ssize_t pos, PyObject* key,
                               PyObject* value) noexcept {
  uint32_t kept = 0;
  do {
    if (!PyUnicode_CheckExact(key)) return nullptr;
    if (is_underscore(key)) {
      d.after_name = pos;
      d.kept = kept;
      return value;
    }
    if (kept == KeptItems::kMax) return nullptr;
    items.keys[kept] = key;
    items.values[kept] = value;
    ++kept;
  } while (PyDict_Next(d.obj, &pos, &key, &value));
  return nullptr;
}

// The value under "_" (None when absent): borrowed from an exact dict,
// which no Python code can change while the record is found; held by
// `holder` when a dict subclass's get gives it. Null with an exception set.
// With `scan`, an exact dict whose "_" does not come first is read item by
// item for it (unless it is to be looked up), its items kept in `scan` for
// the pass over its fields.
VELTO_ALWAYS_INLINE PyObject* object_name(ObjectDict& d, Ref& holder, KeptItems* scan) noexcept {
  if (d.exact) {
    // "_" usually comes first, as in every dict that unpack makes: then
    // the first item is the answer, and no lookup is needed.
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    const bool any = PyDict_Next(d.obj, &pos, &key, &value);
    if (any && key == ident(Id::underscore)) {
      d.after_name = pos;
      return value;
    }
    if (any && scan && !d.look_up_name) {
      if (PyObject* name = scan_for_name(d, *scan, pos, key, value)) return name;
    }
    PyObject* name = PyDict_GetItemWithError(d.obj, ident(Id::underscore));
    return name ? name : PyErr_Occurred() ? nullptr : Py_None;
  }
  holder = Ref::steal(PyObject_CallMethodOneArg(d.obj, ident(Id::get), ident(Id::underscore)));
  return holder.get();
}

// Whether the exact dict `dict` has a key after position `after_name`
// that is not an exact str: one that a lookup of "_" would have compared
// through Python code.
bool has_key_a_lookup_compares(PyObject* dict, Py_ssize_t after_name) noexcept;

// Whether the object of `d`, whose "_" may have been found by reading its
// items, is to be read again before anything else happens to it; sets
// `d.read_again` if so. (The keys before "_" are exact strs, or its items
// would not have been kept.)
inline bool must_read_again(ObjectDict& d) noexcept {
  if (!d.read_again && d.kept && has_key_a_lookup_compares(d.obj, d.after_name)) d.read_again = true;
  return d.read_again;
}

// Borrowed: the record named `name` (the value under "_"), which is not a
// record's name as it stands, or null with an exception set. A lenient
// codec finds a name cut at its first NUL, as Velto.tl does; a codec that
// names the place (`named`) says what the name is not as it says what a
// key is not ("'usr' is not a constructor or method of the schema").
const TLConstructor* find_named_record(const TLSchemaCompiler* compiler, PyObject* name, bool strict,
                                       bool named) noexcept;

// Borrowed: the record named under "_", or null with an exception set (or
// none, with `d.read_again` set).
VELTO_ALWAYS_INLINE const TLConstructor* find_record(Writer& w, ObjectDict& d) noexcept {
  Ref holder;
  PyObject* const name = object_name(d, holder, &w.kept);
  if (!name) return nullptr;
  if (PyUnicode_CheckExact(name) && PyUnicode_GET_LENGTH(name) != 0) {
    if (const TLConstructor* record = find_by_name(w.compiler, name)) return record;
  }
  if (must_read_again(d)) return nullptr;
  // What follows makes objects, and a collection could run code that
  // changes the dict, so neither the items kept nor the position after "_"
  // still hold: the pass over the items starts at the dict's first one, as
  // it does for a dict whose "_" was looked up.
  d.kept = 0;
  d.after_name = 0;
  return find_named_record(w.compiler, name, w.strict, w.trail != nullptr);
}

// The values of one exact dict's parameters, each fetched once, before
// anything is written. Code that writing a value calls back (an __int__, a
// finaliser) may change the dict; the flag words written first then still
// agree with the values that follow, and each value is held while written.
//
// A slot holds the value of a plain parameter that the dict has, or of a
// flagged one that sets its bit (holds(): a value, or True where the bit
// alone is the value); the others hold nothing. For a record of at most 64
// parameters, bit i of `held` tells whether slot i holds a value; the other
// slots are never read, so they are not cleared first, and a field that is
// its bit alone is not held: bit i of `claimed` says that it set its bit.
// The slots of a larger record are all cleared and read as they are.
//
// Bit i of `written` tells the flagged fields held that are written, and
// (strict codecs) those that presence() refuses: on a bit that another
// field of their group set, holding nothing.
class FetchedValues {
 public:
  explicit FetchedValues(int32_t count) noexcept : count_(count) {
    if (count_ > kInline) {
      values_ = static_cast<PyObject**>(PyMem_Calloc(static_cast<size_t>(count_), sizeof(PyObject*)));
      if (!values_) PyErr_NoMemory();
    }
  }
  FetchedValues(const FetchedValues&) = delete;
  FetchedValues& operator=(const FetchedValues&) = delete;
  VELTO_ALWAYS_INLINE ~FetchedValues() {
    if (!values_) return;
    release();
    if (values_ != inline_) PyMem_Free(values_);
  }
  bool ok() const noexcept { return values_ != nullptr; }
  bool masked() const noexcept { return count_ <= kMaskedParams; }
  // Slot `i` takes the new reference `value`. The bit is only ever read for
  // a record the mask covers, so it is set without asking.
  void hold(int32_t i, PyObject* value) noexcept {
    values_[i] = value;
    held |= uint64_t{1} << (i & (kMaskedParams - 1));
  }
  // Borrowed: the value of parameter `i`, or null when absent.
  PyObject* get(int32_t i) const noexcept {
    if (masked() && !(held >> i & 1)) return nullptr;
    return values_[i];
  }
  // Releases every value; the slots are then all absent. Inlined, as the
  // end of every object written runs it.
  VELTO_ALWAYS_INLINE void release() noexcept {
    if (masked()) {
      for (; held; held &= held - 1) Py_DECREF(values_[std::countr_zero(held)]);
    } else {
      for (int32_t i = 0; i < count_; ++i) Py_CLEAR(values_[i]);
      held = 0;
    }
  }

  uint64_t held = 0;
  uint64_t claimed = 0;
  uint64_t written = 0;
  // Keys of the dict that are no parameter, and values that no bit can
  // carry: what a strict codec refuses.
  uint32_t unknown = 0;

 private:
  // Enough for the objects of real schemas (their widest records have 40
  // to 60 parameters) without a heap block per object: every record the
  // mask covers.
  static constexpr int32_t kInline = kMaskedParams;
  static_assert(kInline <= kMaskedParams, "unmasked slots must be cleared");
  int32_t count_;
  PyObject* inline_[kInline];
  PyObject** values_ = inline_;
};

// Lets go of what a pass over a dict's items took; false.
inline bool give_up(FetchedValues& values) noexcept {
  values.release();
  return false;
}

// Fills `values` in one pass over the items of the exact dict of `d`, which
// costs less than a lookup per parameter: the items kept in `items` while
// "_" was looked for (`Kept`), then the dict's own from `d.after_name` (0, or the
// position after "_"), computing the flag words from what each flagged
// field holds. Runs no Python code, so the dict cannot change meanwhile.
// Returns false, with `values` untouched, when a key is not an exact str
// (only a lookup then compares such a key as the dict itself would) or the
// record has no table of its names. The keys that are no parameter are
// counted in `values.unknown`.
template <bool Kept>
VELTO_ALWAYS_INLINE bool fetch_by_items(const ObjectDict& d, const KeptItems& items,
                                        const TLConstructor* record, FetchedValues& values,
                                        uint32_t words[2]) noexcept {
  const RecordPlan* plan = plan_of(record);
  if (!plan->param_table) return false;
  uint32_t found[2] = {0, 0};
  const ParamOrder* const order = plan->param_order;
  uint32_t next = 0;  // the place in the record's order that a key may take
  // Takes one item; false for a key that only a lookup can compare.
  auto take = [&](PyObject* key, PyObject* value) __attribute__((always_inline)) -> bool {
    int32_t index;
    const TLParam* p;
    if (key == order[next].name || key == order[next].alias) {
      // The key that follows in a dict that unpack made, or that was
      // written in the schema's order: no lookup needed, and the key is
      // one of the record's own strs.
      const ParamOrder& at = order[next++];
      index = at.index;
      p = at.param;
    } else {
      if (!PyUnicode_CheckExact(key)) return false;
      // A key of a dict has its hash computed and kept already.
      Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(key)->hash;
      if (hash == -1) hash = PyObject_Hash(key);
      const ParamSlot* slot = find_param(plan, key, hash);
      if (!slot) {
        // "_", where a dict built by hand has put it, names the record.
        if (!is_name_key(key)) ++values.unknown;
        return true;
      }
      index = slot->index;
      p = &record->params[index];
      // The keys of a dict that leaves out its absent parameters skip some
      // of the order: the next key is expected after this one.
      next = slot->position + 1;
    }
    if (is_flagged(p)) {
      if (const Holds held = holds(p, value); held != Holds::value) {
        // No bit can carry a value that is no bool: a strict codec refuses it.
        if (held == Holds::no_bool) ++values.unknown;
        return true;
      }
      set_bit(p, found);
      // Carried by its bit alone, it is no value to write; a larger record
      // keeps it for its group's sake.
      if (p->by_bit) {
        values.claimed |= uint64_t{1} << (index & (kMaskedParams - 1));
        if (values.masked()) return true;
      }
    }
    values.hold(index, Py_NewRef(value));
    return true;
  };
  if constexpr (Kept) {
    for (uint32_t i = 0; i < d.kept; ++i) {
      if (!take(items.keys[i], items.values[i])) return give_up(values);
    }
  }
  Py_ssize_t pos = d.after_name;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(d.obj, &pos, &key, &value)) {
    if (!take(key, value)) return give_up(values);
  }
  // Only plain parameters and the flagged ones that are written are held.
  values.written = values.held;
  words[0] = found[0];
  words[1] = found[1];
  return true;
}

// Fills `values` with one lookup per parameter, for a dict that one pass
// over its items cannot read, computing the flag words as fetch_by_items
// does. False with an exception set.
bool fetch_by_lookups(PyObject* dict, const TLConstructor* record, FetchedValues& values,
                      uint32_t words[2]) noexcept;

// A strict codec's refusal of a key that is none of the record's
// parameters (a flag word is none: it is computed), and of a value that a
// parameter carried by its bit cannot hold. Reads the dict's own items, so
// that no Python code runs. True when every key and such value is right.
bool refuse_bad_keys(Writer& w, PyObject* dict, const TLConstructor* record) noexcept;

// Reads `key` of the dict subclass `mapping` as a Python caller would: the
// dict's own membership test, then its __getitem__. `out` holds the value,
// or nothing when the key is absent; false with an exception set.
bool fetch_item(PyObject* mapping, PyObject* key, Ref& out) noexcept;

// Where the fields' values come from while they are written: an exact
// dict's, taken and held before anything is written, or a dict subclass's,
// read through its own methods as each one is written.
//
// `candidates` gives, for a record of at most 64 parameters, those that may
// be written (bit i for params[i]); `take` gives the value of one, null when
// the dict has none, and false with an exception set when reading it
// failed; `setter()` tells, for a field of a group, whether the dict's
// value for it sets their bit (1, 0, or -1 with an exception set). Where
// `kDecided`, the candidates are exactly the fields whose presence() is a
// word, written or refused, found at once for all of them when the values
// were fetched and the flag words computed from them.
class HeldValues {
 public:
  static constexpr bool kDecided = true;
  HeldValues(const FetchedValues& values, const RecordPlan* plan) noexcept : values_(values), plan_(plan) {}
  uint64_t candidates(const TLConstructor*) const noexcept {
    return plan_->always_written | (values_.written & plan_->flagged);
  }
  bool take(int32_t i, const TLParam*, PyObject*& value, Ref&) const noexcept {
    value = values_.get(i);
    return true;
  }
  // A flagged field's value is held, or claimed, when it sets its bit.
  auto setter() const noexcept {
    return [this](const TLParam*, int32_t j) noexcept -> int {
      return values_.get(j) != nullptr || (j < kMaskedParams && (values_.claimed >> j & 1));
    };
  }

 private:
  const FetchedValues& values_;
  const RecordPlan* plan_;  // borrowed: the record's
};

class MappingValues {
 public:
  static constexpr bool kDecided = false;
  explicit MappingValues(PyObject* mapping) noexcept : mapping_(mapping) {}
  uint64_t candidates(const TLConstructor* record) const noexcept {
    return plan_of(record)->always_written | plan_of(record)->flagged;
  }
  bool take(int32_t, const TLParam* p, PyObject*& value, Ref& holder) const noexcept {
    if (!fetch_item(mapping_, p->py_name, holder)) return false;
    value = holder.get();
    return true;
  }
  auto setter() const noexcept {
    return [this](const TLParam* q, int32_t) noexcept -> int {
      Ref value;
      if (!fetch_item(mapping_, q->py_name, value)) return -1;
      return holds_if_any(q, value.get()) == Holds::value;
    };
  }

 private:
  PyObject* mapping_;  // borrowed
};

// The longest str written straight from a dict's items: its UTF-8 form (at
// most 4 bytes a code point) is copied into the block, never left out of it
// as a piece, so what was written can be taken back by moving the end.
constexpr Py_ssize_t kDirectText = (kLaterString - 1) / 4;

// Whether `value` is of the exact built-in type that a value of `kind`
// most often is (its row's `plain` in the table of kinds), whose writing calls no Python code
// and, short enough, leaves no piece out of the block.
VELTO_ALWAYS_INLINE bool is_plain_scalar(TLTypeKind kind, PyObject* value) noexcept {
  switch (kPlainTypes[kind]) {
    case PlainType::integer:
      return PyLong_CheckExact(value);
    case PlainType::real:
      return PyFloat_CheckExact(value);
    case PlainType::text:
      return PyUnicode_CheckExact(value) && PyUnicode_GET_LENGTH(value) <= kDirectText;
    case PlainType::bytes:
      return PyBytes_CheckExact(value) && PyBytes_GET_SIZE(value) < kLaterString;
    case PlainType::boolean:
      return PyBool_Check(value);
    case PlainType::none:
      return false;
  }
  return false;
}

// Notes the field an error passes out of. Returns false.
inline bool note_field(Writer& w, const TLParam* p) noexcept {
  if (w.trail) w.trail->note_key(p->py_name);
  return false;
}

enum class Direct { written, failed, not_taken };

// Writes the object of the exact dict of `d`, whose "_" came first,
// straight from its items, when they are the record's parameters in its
// order (as unpack makes them), each value a plain scalar: the same bytes
// that holding the values and writing them would give, without holding
// them. For a strict codec the record's fields each have a bit of their
// own (its plan's `direct_strict`), so the presence of one never depends on
// another's; a lenient one writes, as Velto.tl does, what each field holds.
// No Python code runs, so the dict cannot change meanwhile. The flag words are
// written as 0 and filled in at the end. Any other dict, or a
// value that fails to be written for any reason but a lack of memory (where
// the block may be gone), is `not_taken`: what was written is taken back,
// no exception is left, and the object is written the general way, which
// gives its own errors.
template <bool Bare>
VELTO_ALWAYS_INLINE Direct write_direct(Writer& w, const ObjectDict& d,
                                        const TLConstructor* record) noexcept {
  const uint64_t start = message_size(w);
  auto take_back = [&]() {
    cut_message(w, start);
    return Direct::not_taken;
  };
  if (!Bare && !_write_int32(w, record->id)) return Direct::failed;
  // Where each flag word goes, and which one: a record names each at most
  // twice in practice.
  constexpr uint32_t kWordPlaces = 4;
  uint64_t word_at[kWordPlaces];
  uint32_t word_of[kWordPlaces];
  uint32_t places = 0;
  uint32_t words[2] = {0, 0};
  const ParamOrder* order = plan_of(record)->param_order;
  Py_ssize_t pos = d.after_name;
  PyObject* key;
  PyObject* value;
  for (int32_t i = 0; i < record->param_count; ++i) {
    const TLParam* p = &record->params[i];
    if (is_flag_word(p)) {
      if (places == kWordPlaces) return take_back();
      word_at[places] = message_size(w);
      word_of[places++] = flag_word_index(p);
      if (!_write_int32(w, 0)) return Direct::failed;
      continue;
    }
    if (!PyDict_Next(d.obj, &pos, &key, &value) || (key != order->name && key != order->alias)) {
      return take_back();
    }
    ++order;
    if (is_flagged(p)) {
      // A field that sets its bit is written as it comes: presence() says
      // written (or its bit alone) for it once the words are complete, as
      // a strict codec comes here only for a record whose fields each have
      // a bit of their own, and a lenient one writes what each holds.
      if (const Holds held = holds(p, value); held != Holds::value) {
        if (held == Holds::no_bool) return take_back();
        continue;
      }
      set_bit(p, words);
      if (p->by_bit) continue;
    }
    if (!is_plain_scalar(p->kind, value)) return take_back();
    // The writer of its kind, as _write_value calls it for a plain scalar.
    if (!w.writers[p->kind](w, value, p, 0)) {
      if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
        add_traceback(Op::WriteValue);
        note_field(w, p);
        return Direct::failed;
      }
      PyErr_Clear();
      return take_back();
    }
  }
  // A key beyond the parameters is the general way's to judge.
  if (PyDict_Next(d.obj, &pos, &key, &value)) return take_back();
  for (uint32_t k = 0; k < places; ++k) store_u32(message_at(w, word_at[k]), words[word_of[k]]);
  return Direct::written;
}

}  // namespace velto
