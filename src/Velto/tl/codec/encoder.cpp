// Encoding: an object dict into its record's fields, written by one loop
// whatever kind of dict holds the values, and vectors element by element.
#include "codec/encoder.h"

#include <bit>
#include <cstring>

#include "codec/kinds.h"
#include "codec/nesting.h"
#include "codec/output.h"
#include "codec/strict.h"
#include "codec/wire.h"
#include "codec/writer.h"
#include "core/errors.h"
#include "core/inline.h"
#include "core/ref.h"
#include "core/state.h"
#include "schema/fields.h"

namespace velto {

namespace {

constexpr const char* kWhileEncoding = " while encoding a TL message";

// One object dictionary as the encoder finds its record. An exact dict is
// read directly, since nothing of it can be overridden; a dict subclass is
// read as a Python caller would: its get for the name.
struct ObjectView {
  PyObject* obj;  // borrowed
  bool exact;
  // Of an exact dict whose "_" was read as an item: the position after it,
  // where a pass over the parameters' items goes on (no parameter is named
  // "_" in a record that is read by such a pass).
  Py_ssize_t after_name = 0;
  // How many items before "_" (0 when it comes first) the writer's
  // `scanned_keys` and `scanned_values` hold: that pass takes them first.
  uint32_t scanned = 0;
};

// Whether `key`, an exact str, is "_": the interned one, as keys written in
// code are, or an equal str that is not it.
VELTO_ALWAYS_INLINE bool is_underscore(PyObject* key) noexcept {
  return key == ident(Id::underscore) ||
         (PyUnicode_GET_LENGTH(key) == 1 && PyUnicode_READ_CHAR(key, 0) == '_');
}

// Borrowed: the value under "_" of the exact dict of `view`, whose first
// item (`key`, `value`, before `pos`) is not "_", found by reading on
// through its items; `w` keeps those before it for the pass over the
// fields. Null (nothing kept) when a key before it is not an exact str, or
// when there are more of them than the writer keeps, or no "_": a lookup
// then finds it as the dict itself would. Where every key is an exact str
// that lookup runs no Python code, so reading the items instead is not
// seen; the keys after "_" are seen by the pass over the fields, and a dict
// with any other key is read again, "_" looked up (see `read_again`).
PyObject* scan_for_name(Writer& w, ObjectView& view, Py_ssize_t pos, PyObject* key,
                        PyObject* value) noexcept {
  uint32_t kept = 0;
  do {
    if (!PyUnicode_CheckExact(key)) return nullptr;
    if (is_underscore(key)) {
      view.after_name = pos;
      view.scanned = kept;
      return value;
    }
    if (kept == Writer::kScanned) return nullptr;
    w.scanned_keys[kept] = key;
    w.scanned_values[kept] = value;
    ++kept;
  } while (PyDict_Next(view.obj, &pos, &key, &value));
  return nullptr;
}

// The value under "_" (None when absent): borrowed from an exact dict,
// which no Python code can change while the record is found; held by
// `holder` when a dict subclass's get gives it. Null with an exception set.
// With `scan`, an exact dict whose "_" does not come first, as a dict built
// by hand may have it, is read item by item for it, and its items are kept
// in `scan` for the pass over its fields.
VELTO_ALWAYS_INLINE PyObject* object_name(ObjectView& view, Ref& holder, Writer* scan = nullptr) noexcept {
  if (view.exact) {
    // "_" usually comes first, as in every dict that unpack makes: then
    // the first item is the answer, and no lookup is needed.
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    const bool any = PyDict_Next(view.obj, &pos, &key, &value);
    if (any && key == ident(Id::underscore)) {
      view.after_name = pos;
      return value;
    }
    if (any && scan) {
      if (!scan->look_up_name) {
        if (PyObject* name = scan_for_name(*scan, view, pos, key, value)) return name;
      }
      scan->look_up_name = false;
    }
    PyObject* name = PyDict_GetItemWithError(view.obj, ident(Id::underscore));
    return name ? name : PyErr_Occurred() ? nullptr : Py_None;
  }
  holder = Ref::steal(PyObject_CallMethodOneArg(view.obj, ident(Id::get), ident(Id::underscore)));
  return holder.get();
}

// Whether every key of the exact dict of `view` after its "_" is an exact
// str, so that a lookup of "_" could not have run Python code.
bool plain_keys_after_name(const ObjectView& view) noexcept {
  Py_ssize_t pos = view.after_name;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(view.obj, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
  }
  return true;
}

// Whether the object of `view`, whose "_" may have been found by reading
// its items, must be read again with "_" looked up before anything else
// happens to it (an error, or code that makes objects): the dict has a key
// that such a lookup would have compared through Python code. Sets
// `w.again` if so.
bool read_again(Writer& w, const ObjectView& view) noexcept {
  if (view.scanned && !plain_keys_after_name(view)) w.again = true;
  return w.again;
}

// Borrowed: the record named under "_", or null with an exception set (or
// none, with `w.again` set).
const TLConstructor* find_record(Writer& w, ObjectView& view) noexcept {
  Ref holder;
  PyObject* const name = object_name(view, holder, &w);
  if (!name) return nullptr;
  if (PyUnicode_CheckExact(name) && PyUnicode_GET_LENGTH(name) != 0) {
    if (const TLConstructor* record = find_by_name(w.compiler, name)) return record;
  }
  if (read_again(w, view)) return nullptr;
  if (name != Py_None && !PyUnicode_CheckExact(name)) {
    raise_expected("str", name);
    return nullptr;
  }
  if (name == Py_None || PyUnicode_GET_LENGTH(name) == 0) {
    PyErr_SetString(PyExc_ValueError, "Object must have '_' field");
    return nullptr;
  }
  // Held from here: what follows makes objects, and a collection could run
  // code that changes the dict, so neither the items the writer may keep
  // nor the position after "_" still hold: the pass over the items starts
  // at the dict's first one, as it does for a dict whose "_" was looked up.
  holder = Ref::borrow(name);
  view.scanned = 0;
  view.after_name = 0;
  // Not a record's own name as it stands. Velto.tl indexes names up to
  // their first NUL, as the schema stored them, and finds "point\0junk" as
  // point; a strict codec takes a name only as it stands. A text that has
  // no UTF-8 form fails as encoding it would.
  const TLConstructor* record = nullptr;
  Py_ssize_t size;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
  if (!utf8) return nullptr;
  const void* nul = std::memchr(utf8, '\0', static_cast<size_t>(size));
  if (nul && !w.strict) {
    Ref cut = Ref::steal(PyUnicode_DecodeUTF8(utf8, static_cast<const char*>(nul) - utf8, "strict"));
    if (!cut) return nullptr;
    record = find_by_name(w.compiler, cut.get());
  }
  if (record) return record;
  if (nul && w.strict) {
    // The NUL would be shown as nothing at all.
    PyErr_Format(PyExc_ValueError, "Unknown constructor: %R (a name is taken as it stands)", name);
  } else {
    PyErr_Format(PyExc_ValueError, "Unknown constructor: %U", name);
  }
  return nullptr;
}

bool write_value_of_kind(Writer& w, PyObject* value, TLTypeKind kind, const TLParam* param,
                         uint32_t level) noexcept {
  if (is_kind(kind)) return w.writers[kind](w, value, param, level);
  PyErr_Format(PyExc_ValueError, "Unknown type: %d", static_cast<int>(kind));
  return false;
}

bool _write_value(Writer& w, PyObject* value, TLTypeKind kind, const TLParam* param,
                  uint32_t level) noexcept {
  return traced(Op::WriteValue, write_value_of_kind(w, value, kind, param, level));
}

// Writes the vector `value`: its id when `boxed`, its count and its
// elements.
VELTO_ALWAYS_INLINE bool write_vector_elements(Writer& w, PyObject* value, const TLParam* param,
                                               uint32_t level, bool boxed) noexcept {
  NestingGuard guard(w.depth, kWhileEncoding);
  if (!guard.ok()) return false;
  if (w.strict && !is_sequence(value)) return refuse_value("a list or a tuple", param, level, value);
  // A list is written in place, a tuple too (it cannot change); any other
  // iterable is copied once, before anything is written, into a tuple, which
  // the code that elements call back cannot change even if it reaches it.
  Ref items;
  if (PyList_Check(value) || PyTuple_CheckExact(value)) {
    items = Ref::borrow(value);
  } else if (!(items = Ref::steal(PySequence_Tuple(value)))) {
    return false;
  }
  const bool is_list = PyList_Check(items.get());
  const Py_ssize_t count = Py_SIZE(items.get());
  if (count > UINT32_MAX) {
    PyErr_Format(PyExc_OverflowError, "vector of %zd elements is too long for TL", count);
    return false;
  }
  const TLTypeKind kind = element_kind(param, level);
  if (boxed && !_write_int32(w, kVectorId)) return false;
  if (!_write_int32(w, static_cast<uint32_t>(count))) return false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    // Python code run while an element is written may change a list: its
    // current end is never passed, and each element is held while written.
    if (is_list && i >= PyList_GET_SIZE(items.get())) {
      PyErr_SetString(PyExc_RuntimeError, "list changed size during iteration");
      return false;
    }
    Ref item = Ref::borrow(is_list ? PyList_GET_ITEM(items.get(), i)
                                   : PyTuple_GET_ITEM(items.get(), i));
    if (!_write_value(w, item.get(), kind, param, level + 1)) {
      if (w.trail) w.trail->note_index(i);
      return false;
    }
  }
  return true;
}

// Borrowed (or held by `holder`): the value a plain parameter that is
// missing from its dict is written with.
PyObject* default_value(TLTypeKind kind, Ref& holder) noexcept {
  const KindWire* wire = wire_of(kind);
  return wire ? wire->missing(holder) : Py_None;
}

// The values of one exact dict's parameters, each fetched once, before
// anything is written. Code that writing a value calls back (an __int__, a
// finaliser) may change the dict; the flag words written first then still
// agree with the values that follow, and each value is held while written.
//
// A slot holds the value of a plain parameter that the dict has, or of a
// flagged one that sets its bit (holds(): a value, or True where the bit
// alone is the value); the others hold nothing.
//
// For a record of at most 64 parameters, bit i of `held` tells whether slot
// i holds a value; the other slots are never read, so they are not cleared
// first. The slots of a larger record are all cleared and read as they are.
// Of the flagged parameters, bit i of `written` tells those held that are
// more than their bit, and `refused` (strict codecs) those that presence()
// refuses: on a bit that another field of their group set, holding nothing.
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
  ~FetchedValues() {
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
  // Releases every value; the slots are then all absent.
  void release() noexcept {
    if (masked()) {
      for (; held; held &= held - 1) Py_DECREF(values_[std::countr_zero(held)]);
    } else {
      for (int32_t i = 0; i < count_; ++i) Py_CLEAR(values_[i]);
      held = 0;
    }
  }

  uint64_t held = 0;
  uint64_t written = 0;
  uint64_t refused = 0;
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

// Whether `key` is "_".
bool is_name_key(PyObject* key) noexcept { return PyUnicode_CheckExact(key) && is_underscore(key); }

// Lets go of what a pass over a dict's items took; false.
bool give_up(FetchedValues& values) noexcept {
  values.release();
  return false;
}

// Fills `values` in one pass over the items of the exact dict of `view`,
// which costs less than a lookup per parameter: the items the writer kept
// while it looked for "_", then the dict's own from `view.after_name` (0,
// or the position after "_"). Runs no Python code, so the dict
// cannot change meanwhile. Returns false, with `values` untouched, when a
// key is not an exact str (only a lookup then compares such a key as the
// dict itself would) or the record has no table of its names. The keys
// that are no parameter are counted in `values.unknown`.
template <bool Scanned>
VELTO_ALWAYS_INLINE bool fetch_by_items(const Writer& w, const ObjectView& view, const TLConstructor* record,
                                        FetchedValues& values, uint32_t words[2]) noexcept {
  if (!record->param_table) return false;
  uint32_t found[2] = {0, 0};
  const ParamOrder* const order = record->param_order;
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
      const ParamSlot* slot = find_param(record, key, hash);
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
      switch (holds(p, value)) {
        case Holds::nothing:
          return true;
        case Holds::no_bool:
          ++values.unknown;  // no bit can carry it: a strict codec refuses it
          return true;
        case Holds::value:
          set_bit(p, found);
          // Carried by its bit alone, it is held for the bit's group.
          if (!p->by_bit) values.written |= uint64_t{1} << (index & (kMaskedParams - 1));
          break;
      }
    }
    values.hold(index, Py_NewRef(value));
    return true;
  };
  if constexpr (Scanned) {
    for (uint32_t i = 0; i < view.scanned; ++i) {
      if (!take(w.scanned_keys[i], w.scanned_values[i])) return give_up(values);
    }
  }
  Py_ssize_t pos = view.after_name;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(view.obj, &pos, &key, &value)) {
    if (!take(key, value)) return give_up(values);
  }
  words[0] = found[0];
  words[1] = found[1];
  return true;
}

// A strict codec's refusal of a key that is none of the record's
// parameters (a flag word is none: it is computed), and of a value that a
// parameter carried by its bit cannot hold. Reads the dict's own items, so
// that no Python code runs. True when every key and such value is right.
VELTO_NOINLINE bool refuse_bad_keys(Writer& w, PyObject* dict, const TLConstructor* record) noexcept {
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (is_name_key(key)) continue;
    const TLParam* named = nullptr;
    if (PyUnicode_Check(key)) {
      for (int32_t i = 0; i < record->param_count && !named; ++i) {
        const int same = PyUnicode_Compare(key, record->params[i].py_name);
        if (same == -1 && PyErr_Occurred()) return false;
        if (same == 0) named = &record->params[i];
      }
    }
    if (named && !is_flag_word(named)) {
      if (!is_flagged(named) || holds(named, value) != Holds::no_bool) continue;
      refuse_value("a bool", named, 0, value);
      if (w.trail) w.trail->note_key(named->py_name);
      return false;
    }
    Ref shown = Ref::steal(PyObject_Repr(key));
    if (!shown) return false;
    if (named) {
      PyErr_Format(PyExc_ValueError,
                   "%U is a flag word of '%s', which is computed from the fields present",
                   shown.get(), record->name);
    } else {
      PyErr_Format(PyExc_ValueError, "%U is not a parameter of '%s'", shown.get(), record->name);
    }
    return false;
  }
  return true;
}

// Fills `values` with one lookup per parameter, for a dict that one pass
// over its items cannot read.
bool fetch_by_lookups(PyObject* dict, const TLConstructor* record, FetchedValues& values,
                      uint32_t words[2]) noexcept {
  for (int32_t i = 0; i < record->param_count; ++i) {
    const TLParam* p = &record->params[i];
    if (is_flag_word(p)) continue;
    PyObject* value;
    if (PyDict_GetItemRef(dict, p->py_name, &value) < 0) return false;
    if (!value) continue;
    if (is_flagged(p)) {
      if (holds(p, value) != Holds::value) {
        Py_DECREF(value);
        continue;
      }
      set_bit(p, words);
      if (!p->by_bit && i < kMaskedParams) values.written |= uint64_t{1} << i;
    }
    values.hold(i, value);
  }
  return true;
}

// Where the fields' values come from while they are written: an exact
// dict's, taken and held before anything is written, or a dict subclass's,
// read through its own methods as each one is written.
//
// `candidates` gives, for a record of at most 64 parameters, those that may
// be written (bit i for params[i]); `take` gives the value of one, null when
// the dict has none, and false with an exception set when reading it
// failed. Where `kDecided`, the candidates are exactly the fields whose
// presence() is a word, written or refused, found at once for all of them
// when the values were fetched and the flag words computed from them.
class HeldValues {
 public:
  static constexpr bool kDecided = true;
  explicit HeldValues(const FetchedValues& values) noexcept : values_(values) {}
  uint64_t candidates(const TLConstructor* record) const noexcept {
    return record->always_written | (values_.written & record->conditional) | values_.refused;
  }
  bool take(int32_t i, const TLParam*, PyObject*& value, Ref&) const noexcept {
    value = values_.get(i);
    return true;
  }
  // A flagged field's value is held when it sets its bit.
  auto setter() const noexcept {
    return [this](const TLParam*, int32_t j) noexcept -> int { return values_.get(j) != nullptr; };
  }

 private:
  const FetchedValues& values_;
};

// Reads `key` of the dict subclass `mapping` as a Python caller would: the
// dict's own membership test, then its __getitem__. `out` holds the value,
// or nothing when the key is absent; false with an exception set.
bool fetch_item(PyObject* mapping, PyObject* key, Ref& out) noexcept {
  const int present = PyDict_Contains(mapping, key);
  if (present < 0) return false;
  if (!present) {
    out = Ref();
    return true;
  }
  out = Ref::steal(PyObject_GetItem(mapping, key));
  return static_cast<bool>(out);
}

class MappingValues {
 public:
  static constexpr bool kDecided = false;
  explicit MappingValues(PyObject* mapping) noexcept : mapping_(mapping) {}
  uint64_t candidates(const TLConstructor* record) const noexcept {
    return record->always_written | record->conditional;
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
      return holds(q, value.get()) == Holds::value;
    };
  }

 private:
  PyObject* mapping_;  // borrowed
};

// Notes the field an error passes out of. Returns false.
bool note_field(Writer& w, const TLParam* p) noexcept {
  if (w.trail) w.trail->note_key(p->py_name);
  return false;
}

// A strict codec's refusal of a plain parameter that the dict leaves out.
VELTO_NOINLINE bool refuse_missing(Writer& w, const TLParam* p) noexcept {
  const std::string_view text = proper_type_text(p->type_name);
  PyErr_Format(PyExc_ValueError,
               "missing: the parameter is not conditional, so a value of '%.*s' is required",
               static_cast<int>(text.size()), text.data());
  return note_field(w, p);
}

// A strict codec's refusal of the flagged parameter `p`, which presence()
// refuses: "flags.14 is set by 'bot', so 'bot_version' must be present".
// `setter(q, j)` tells whether the dict's value for `q` (params[j]) sets
// its bit: 1, 0, or -1 with an exception set.
template <class Setter>
VELTO_NOINLINE bool refuse_absent_in_group(Writer& w, const TLConstructor* record, const TLParam* p,
                                           const Setter& setter) noexcept {
  const TLParam* set_by = nullptr;
  for (int32_t j = 0; j < record->param_count && !set_by; ++j) {
    const TLParam* q = &record->params[j];
    if (q == p || !is_flagged(q) || q->flag_word != p->flag_word || q->flag_mask != p->flag_mask) continue;
    const int sets = setter(q, j);
    if (sets < 0) return false;
    if (sets) set_by = q;
  }
  const std::string_view text = p->type_name;
  const std::string_view condition = text.substr(0, text.find('?'));
  PyErr_Format(PyExc_ValueError, "%.*s is set by '%s', so '%s' must be %s", static_cast<int>(condition.size()),
               condition.data(), set_by ? set_by->name : "another field", p->name,
               p->by_bit ? "True" : "present");
  return note_field(w, p);
}

// Writes field `i` of `record` from `values`, given the flag words computed
// from them: what presence() answers for it, unless the field is one of
// candidates that are `Decided` already. Inlined into both loops of
// write_fields: a call per field would cost more than what it writes for
// the small fields of most objects.
template <bool Decided, class Values>
VELTO_ALWAYS_INLINE bool write_field(Writer& w, const TLConstructor* record, const Values& values,
                                     const uint32_t words[2], int32_t i) noexcept {
  const TLParam* p = &record->params[i];
  Ref holder;
  PyObject* value;
  if constexpr (Decided) {
    // A word, a value held, or a field presence() refuses, which holds none.
    if (is_flag_word(p)) return _write_int32(w, words[flag_word_index(p)]);
    values.take(i, p, value, holder);
    if (!value && is_flagged(p)) return refuse_absent_in_group(w, record, p, values.setter());
  } else {
    // What the words say first: the value of a field they leave out is not
    // read (for a dict subclass, reading runs its code), nor, but by a
    // strict codec for its group's sake, that of a field of its bit alone.
    switch (presence(p, words, kOnTheWire)) {
      case Presence::word:
        return _write_int32(w, words[flag_word_index(p)]);
      case Presence::absent:
      case Presence::refused:
        return true;
      case Presence::bit_only:
        if (!w.strict) return true;
        break;
      case Presence::written:
        break;
    }
    if (!values.take(i, p, value, holder)) return note_field(w, p);
    switch (presence(p, words, holds(p, value))) {
      case Presence::word:
      case Presence::absent:
      case Presence::bit_only:
        return true;
      case Presence::refused:
        return !w.strict || refuse_absent_in_group(w, record, p, values.setter());
      case Presence::written:
        break;
    }
  }
  if (!value) {
    if (w.strict) return refuse_missing(w, p);
    if (!(value = default_value(p->kind, holder))) return false;
  }
  return _write_value(w, value, p->kind, p, 0) || note_field(w, p);
}

// Writes the record's id (unless the object is bare) and its fields from
// `values`. A record of at most 64 parameters visits only its candidates.
template <bool Bare, class Values>
bool write_fields(Writer& w, const TLConstructor* record, const Values& values,
                  const uint32_t words[2]) noexcept {
  if (!Bare && !_write_int32(w, record->id)) return false;
  if (record->param_count <= kMaskedParams) {
    for (uint64_t todo = values.candidates(record); todo; todo &= todo - 1) {
      if (!write_field<Values::kDecided>(w, record, values, words, std::countr_zero(todo))) return false;
    }
    return true;
  }
  for (int32_t i = 0; i < record->param_count; ++i) {
    if (!write_field<false>(w, record, values, words, i)) return false;
  }
  return true;
}

// The longest str written straight from a dict's items: its UTF-8 form (at
// most 4 bytes a code point) is copied into the block, never left out of it
// as a piece, so what was written can be taken back by moving the end.
constexpr Py_ssize_t kDirectText = (kLaterString - 1) / 4;

// Whether `value` is of the exact built-in type that a value of `kind`
// most often is, whose writing calls no Python code and leaves no piece
// out of the block.
VELTO_ALWAYS_INLINE bool is_plain_scalar(TLTypeKind kind, PyObject* value) noexcept {
  switch (kind) {
    case TL_INT:
    case TL_LONG:
    case TL_INT_SIGNED:
    case TL_LONG_SIGNED:
    case TL_INT128:
    case TL_INT256:
      return PyLong_CheckExact(value);
    case TL_DOUBLE:
      return PyFloat_CheckExact(value);
    case TL_STRING:
      return PyUnicode_CheckExact(value) && PyUnicode_GET_LENGTH(value) <= kDirectText;
    case TL_BYTES:
      return PyBytes_CheckExact(value) && PyBytes_GET_SIZE(value) < kLaterString;
    case TL_BOOL:
    case TL_BOOL_BOXED:
    case TL_TRUE:
      return PyBool_Check(value);
    default:
      return false;
  }
}

enum class Direct { written, failed, not_taken };

// Writes the object of the exact dict of `view`, whose "_" came first,
// straight from its items, when they are the record's parameters in its
// order (as unpack makes them), each value a plain scalar: the same bytes
// that holding the values and writing them would give, without holding
// them. No Python code runs, so the dict cannot change meanwhile. The flag
// words are written as 0 and filled in at the end. Any other dict, or a
// value that fails to be written for any reason but a lack of memory (where
// the block may be gone), is `not_taken`: what was written is taken back,
// no exception is left, and the object is written the general way, which
// gives its own errors.
template <bool Bare>
Direct write_direct(Writer& w, const ObjectView& view, const TLConstructor* record) noexcept {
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
  const ParamOrder* order = record->param_order;
  Py_ssize_t pos = view.after_name;
  PyObject* key;
  PyObject* value;
  uint64_t set_bits = 0;  // the flagged fields that set their bit
  for (int32_t i = 0; i < record->param_count; ++i) {
    const TLParam* p = &record->params[i];
    if (is_flag_word(p)) {
      if (places == kWordPlaces) return take_back();
      word_at[places] = message_size(w);
      word_of[places++] = flag_word_index(p);
      if (!_write_int32(w, 0)) return Direct::failed;
      continue;
    }
    if (!PyDict_Next(view.obj, &pos, &key, &value) || (key != order->name && key != order->alias)) {
      return take_back();
    }
    ++order;
    if (is_flagged(p)) {
      // A field that sets its bit is written as it comes: presence() says
      // written (or its bit alone) for it once the words are complete.
      switch (holds(p, value)) {
        case Holds::nothing:
          continue;
        case Holds::no_bool:
          return take_back();
        case Holds::value:
          set_bit(p, words);
          set_bits |= uint64_t{1} << i;
          if (p->by_bit) continue;
          break;
      }
    }
    if (!is_plain_scalar(p->kind, value)) return take_back();
    if (!_write_value(w, value, p->kind, p, 0)) {
      if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
        note_field(w, p);
        return Direct::failed;
      }
      PyErr_Clear();
      return take_back();
    }
  }
  // A key beyond the parameters is the general way's to judge.
  if (PyDict_Next(view.obj, &pos, &key, &value)) return take_back();
  // A field that held nothing on a bit its group set is the general way's
  // to refuse.
  if (w.strict) {
    for (uint64_t todo = record->grouped & ~set_bits; todo; todo &= todo - 1) {
      if (presence(&record->params[std::countr_zero(todo)], words, Holds::nothing) == Presence::refused) {
        return take_back();
      }
    }
  }
  for (uint32_t k = 0; k < places; ++k) store_u32(message_at(w, word_at[k]), words[word_of[k]]);
  return Direct::written;
}

// The fields of a record of at most 64 parameters that presence() refuses,
// given the values held and the flag words computed from them: those of a
// group whose bit another field set, holding nothing themselves.
uint64_t refused_in_groups(const TLConstructor* record, const FetchedValues& values,
                           const uint32_t words[2]) noexcept {
  uint64_t refused = 0;
  for (uint64_t todo = record->grouped & ~values.held; todo; todo &= todo - 1) {
    const int i = std::countr_zero(todo);
    if (presence(&record->params[i], words, Holds::nothing) == Presence::refused) refused |= uint64_t{1} << i;
  }
  return refused;
}

template <bool Bare>
VELTO_ALWAYS_INLINE bool write_exact_fields(Writer& w, const ObjectView& view,
                                            const TLConstructor* record) noexcept {
  // A dict as unpack makes them, of a record of scalars: written as its
  // items come.
  if (record->scalar_fields && record->param_table && view.after_name && !view.scanned) {
    const Direct direct = write_direct<Bare>(w, view, record);
    if (direct != Direct::not_taken) return direct == Direct::written;
  }
  FetchedValues values(record->param_count);
  if (!values.ok()) {
    if (read_again(w, view)) PyErr_Clear();
    return false;
  }
  // The flag words are computed before anything is written, so the output
  // is only ever appended to.
  uint32_t words[2] = {0, 0};
  // One pass over the items, or a lookup per parameter where that pass
  // cannot read the dict. A dict whose "_" came first, as unpack makes
  // them, has a loop of its own, which asks nothing about kept items.
  const bool by_items = view.scanned ? fetch_by_items<true>(w, view, record, values, words)
                                     : fetch_by_items<false>(w, view, record, values, words);
  if (!by_items && (read_again(w, view) || !fetch_by_lookups(view.obj, record, values, words))) return false;
  if (w.strict && (values.unknown || !by_items) && !refuse_bad_keys(w, view.obj, record)) return false;
  if (w.strict && record->grouped) values.refused = refused_in_groups(record, values, words);
  return write_fields<Bare>(w, record, HeldValues(values), words);
}

// A dict subclass is read as a Python caller would read it: its get, its
// membership test and its __getitem__ may be its own, and each conditional
// parameter is read once for the flag words and again to be written.
template <bool Bare>
bool write_mapping_fields(Writer& w, const ObjectView& view, const TLConstructor* record) noexcept {
  if (w.strict && !refuse_bad_keys(w, view.obj, record)) return false;
  uint32_t words[2] = {0, 0};
  for (int32_t i = 0; i < record->param_count; ++i) {
    const TLParam* p = &record->params[i];
    if (!is_flagged(p)) continue;
    Ref value;
    if (!fetch_item(view.obj, p->py_name, value)) return false;
    if (holds(p, value.get()) == Holds::value) set_bit(p, words);
  }
  return write_fields<Bare>(w, record, MappingValues(view.obj), words);
}

// A strict codec's refusal of an object of another type than `level` of
// `param` declares: a constructor of its type, or a method for a call.
VELTO_NOINLINE bool refuse_type(const Writer& w, const TLConstructor* record, const TLParam* param,
                                uint32_t level) noexcept {
  const int32_t expected = expected_type(param, level);
  const char* of_type = record->is_method ? " (a method)" : " (of type ";
  const char* type_name = record->is_method ? "" : record->type_name;
  const char* closing = record->is_method ? "" : ")";
  if (expected == kAnyMethod) {
    const TypeLevel* at = type_level(param, level);
    PyErr_Format(PyExc_ValueError, "expected a method for '%s', got '%s'%s%s%s", at->text ? at->text : "!X",
                 record->name, of_type, type_name, closing);
  } else {
    PyErr_Format(PyExc_ValueError, "expected a constructor of type %s, got '%s'%s%s%s",
                 w.compiler->schema->type_names[expected], record->name, of_type, type_name, closing);
  }
  return false;
}

// Checks the "_" of a bare object's dict, which may leave it out: present,
// it names the constructor the place declares.
bool check_bare_name(ObjectView& view, const TLConstructor* record) noexcept {
  Ref holder;
  // Held for the comparison and the repr, which may run Python code.
  Ref name = Ref::borrow(object_name(view, holder));
  if (!name) return false;
  if (name.get() == Py_None || name.get() == record->py_name) return true;
  const int same = PyUnicode_Check(name.get()) ? PyUnicode_Compare(name.get(), record->py_name) : 1;
  if (same == -1 && PyErr_Occurred()) return false;
  if (same == 0) return true;
  Ref shown = Ref::steal(PyObject_Repr(name.get()));
  if (!shown) return false;
  PyErr_Format(PyExc_ValueError, "expected the bare constructor '%s', got '_': %U", record->name,
               shown.get());
  return false;
}

template <bool Bare>
bool write_object_fields(Writer& w, PyObject* obj, const TLParam* param, uint32_t level) noexcept;

// Writes the object of the exact dict `obj` again from the start, "_"
// looked up, when reading its items for "_" met a key that such a lookup
// would have compared through Python code. Nothing of it was written, and
// no Python code ran.
template <bool Bare>
VELTO_NOINLINE bool write_looked_up(Writer& w, PyObject* obj, const TLParam* param, uint32_t level) noexcept {
  w.again = false;
  w.look_up_name = true;
  // The same level again, which the guard of the call that gave up holds.
  --w.depth;
  const bool ok = write_object_fields<Bare>(w, obj, param, level);
  ++w.depth;
  return ok;
}

// Writes the object `obj` at `level` of `param` (the top-level object when
// `param` is null): boxed, of the record its "_" names, or bare, of the
// constructor the level names.
template <bool Bare>
bool write_object_fields(Writer& w, PyObject* obj, const TLParam* param, uint32_t level) noexcept {
  NestingGuard guard(w.depth, kWhileEncoding);
  if (!guard.ok()) return false;
  ObjectView view{obj, PyDict_CheckExact(obj) != 0};
  if (!view.exact && !PyDict_Check(obj)) {
    if (w.strict) return refuse_value("a dict", param, level, obj);
    // Anything but a dict is refused before any of it is read; one without
    // a get method fails on that lookup, as a mapping-reading caller would.
    Ref get = Ref::steal(PyObject_GetAttr(obj, ident(Id::get)));
    if (get) raise_expected("dict", obj);
    return false;
  }
  const TLConstructor* record;
  if constexpr (Bare) {
    record = type_level(param, level)->bare;
    if (w.strict && !check_bare_name(view, record)) return false;
  } else {
    if (!(record = find_record(w, view))) return w.again && write_looked_up<Bare>(w, obj, param, level);
    if (w.strict) {
      const int32_t expected = expected_type(param, level);
      if ((expected >= 0 && record->type_id != expected) || (expected == kAnyMethod && !record->is_method)) {
        return read_again(w, view) ? write_looked_up<Bare>(w, obj, param, level)
                                   : refuse_type(w, record, param, level);
      }
    }
  }
  if (!view.exact) return write_mapping_fields<Bare>(w, view, record);
  if (write_exact_fields<Bare>(w, view, record)) return true;
  return w.again && write_looked_up<Bare>(w, obj, param, level);
}

}  // namespace

bool _write_vector(Writer& w, PyObject* value, const TLParam* param, uint32_t level) noexcept {
  return traced(Op::WriteVector, write_vector_elements(w, value, param, level, true));
}

bool _write_bare_vector(Writer& w, PyObject* value, const TLParam* param, uint32_t level) noexcept {
  return traced(Op::WriteVector, write_vector_elements(w, value, param, level, false));
}

bool _write_object(Writer& w, PyObject* value, const TLParam* param, uint32_t level) noexcept {
  return traced(Op::WriteObject, write_object_fields<false>(w, value, param, level));
}

bool _write_bare_object(Writer& w, PyObject* value, const TLParam* param, uint32_t level) noexcept {
  return traced(Op::WriteObject, write_object_fields<true>(w, value, param, level));
}

PyObject* encode_message(TLParser* self, PyObject* value, bool strict, ErrorTrail* trail) noexcept {
  HeldCompiler compiler(self);
  if (!compiler.get()) return nullptr;
  Writer w;
  w.depth = 0;
  w.compiler = compiler.get();
  w.strict = strict;
  w.writers = (strict ? kStrictWriters : kLenientWriters).data();
  w.trail = trail;
  if (!take_block(self, w)) return nullptr;
  PyObject* result = _write_object(w, value) ? finish_message(w) : nullptr;
  return_block(self, w);
  return result;
}

PyObject* pack(TLParser* self, PyObject* value) noexcept {
  return encode_message(self, value, false, nullptr);
}

}  // namespace velto
