#include "codec/encoder.h"

#include <bit>
#include <cstring>

#include "codec/writer.h"
#include "core/errors.h"
#include "core/ref.h"
#include "core/state.h"

namespace velto {

namespace {

constexpr uint32_t kInitialBlock = 1024;
constexpr const char* kWhileEncoding = " while encoding a TL message";

// One object dictionary as the encoder reads it. An exact dict is read
// directly, since nothing of it can be overridden: its parameters in one
// pass over its items (fetch_by_items), or one lookup each, which serves
// for both the membership test and the fetch. A dict subclass is read as a
// Python caller would: its get for the name, the dict's own membership
// test, then its __getitem__.
struct ObjectView {
  PyObject* obj;  // borrowed
  bool exact;
  // Of an exact dict whose first item is "_": the position after it, where
  // a pass over the parameters' items starts (no parameter is named "_"
  // in a record that is read by such a pass).
  Py_ssize_t after_name = 0;

  // 1 with a new reference in `out`, 0 when absent, -1 on error.
  int fetch(PyObject* key, Ref& out) const noexcept {
    if (exact) return PyDict_GetItemRef(obj, key, out.out());
    int present = PyDict_Contains(obj, key);
    if (present <= 0) return present;
    out = Ref::steal(PyObject_GetItem(obj, key));
    return out ? 1 : -1;
  }
};

// New reference: the value under "_", None when absent.
PyObject* object_name(ObjectView& view) noexcept {
  if (view.exact) {
    // "_" usually comes first, as in every dict that unpack makes: then
    // the first item is the answer, and no lookup is needed.
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    if (PyDict_Next(view.obj, &pos, &key, &value) && key == ident(Id::underscore)) {
      view.after_name = pos;
      return Py_NewRef(value);
    }
    PyObject* name;
    if (PyDict_GetItemRef(view.obj, ident(Id::underscore), &name) < 0) return nullptr;
    return name ? name : Py_NewRef(Py_None);
  }
  return PyObject_CallMethodOneArg(view.obj, ident(Id::get), ident(Id::underscore));
}

// Borrowed: the record named under "_", or null with an exception set.
const TLConstructor* find_record(const Writer& w, ObjectView& view) noexcept {
  Ref name = Ref::steal(object_name(view));
  if (!name) return nullptr;
  if (name.get() != Py_None && !PyUnicode_CheckExact(name.get())) {
    raise_expected("str", name.get());
    return nullptr;
  }
  if (name.get() == Py_None || PyUnicode_GET_LENGTH(name.get()) == 0) {
    PyErr_SetString(PyExc_ValueError, "Object must have '_' field");
    return nullptr;
  }
  const TLConstructor* record = find_by_name(w.compiler, name.get());
  if (!record) {
    // Not a record's own name as it stands. Names are indexed up to their
    // first NUL, as the schema stored them, and a text that has no UTF-8
    // form fails as encoding it would.
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (!utf8) return nullptr;
    const void* nul = std::memchr(utf8, '\0', static_cast<size_t>(size));
    if (nul) {
      Ref cut = Ref::steal(PyUnicode_DecodeUTF8(utf8, static_cast<const char*>(nul) - utf8, "strict"));
      if (!cut) return nullptr;
      record = find_by_name(w.compiler, cut.get());
    }
  }
  if (!record) PyErr_Format(PyExc_ValueError, "Unknown constructor: %U", name.get());
  return record;
}

bool write_value_of_kind(Writer& w, PyObject* value, TLTypeKind kind, const TLParam* param,
                         uint32_t level) noexcept {
  if (const KindTraits* traits = kind_traits(kind)) return traits->write(w, value, param, level);
  PyErr_Format(PyExc_ValueError, "Unknown type: %d", static_cast<int>(kind));
  return false;
}

bool _write_value(Writer& w, PyObject* value, TLTypeKind kind, const TLParam* param,
                  uint32_t level) noexcept {
  if (write_value_of_kind(w, value, kind, param, level)) return true;
  add_traceback(Op::WriteValue);
  return false;
}

bool write_vector_elements(Writer& w, PyObject* value, const TLParam* param,
                           uint32_t level) noexcept {
  NestingGuard guard(w.depth, kWhileEncoding);
  if (!guard.ok()) return false;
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
  if (!_write_int32(w, kVectorId) || !_write_int32(w, static_cast<uint32_t>(count))) return false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    // Python code run while an element is written may change a list: its
    // current end is never passed, and each element is held while written.
    if (is_list && i >= PyList_GET_SIZE(items.get())) {
      PyErr_SetString(PyExc_RuntimeError, "list changed size during iteration");
      return false;
    }
    Ref item = Ref::borrow(is_list ? PyList_GET_ITEM(items.get(), i)
                                   : PyTuple_GET_ITEM(items.get(), i));
    if (!_write_value(w, item.get(), kind, param, level + 1)) return false;
  }
  return true;
}

// Borrowed (or held by `holder`): the value a parameter that is missing from
// its dict is written with.
PyObject* default_value(TLTypeKind kind, Ref& holder) noexcept {
  const KindTraits* traits = kind_traits(kind);
  return traits ? traits->missing(holder) : Py_None;
}

// Writes one parameter that is not a flag word, given what its dict holds:
// `value` (possibly null when absent). A conditional parameter is written
// only when its bit is set and it holds something other than None; a plain
// one that is absent is written with its kind's default.
bool write_param(Writer& w, const TLParam* p, const uint32_t words[2], PyObject* value) noexcept {
  Ref holder;
  if (p->role == ParamRole::conditional) {
    // A conditional Bool is carried by its bit alone.
    if (!(words[p->flag_word] & p->flag_mask) || p->by_bit) return true;
    if (!value || value == Py_None) return true;
  } else if (!value) {
    if (!(value = default_value(p->kind, holder))) return false;
  }
  return _write_value(w, value, p->kind, p, 0);
}

bool qualifies(const TLParam* p, PyObject* value) noexcept {
  return p->by_bit ? value == Py_True : value != Py_None;
}

// The values of one exact dict's parameters, each fetched once, before
// anything is written. Code that writing a value calls back (an __int__, a
// finaliser) may change the dict; the flag words written first then still
// agree with the values that follow, and each value is held while written.
//
// For a record of at most 64 parameters, bit i of `held` tells whether slot
// i holds a value; the other slots are never read, so they are not cleared
// first. The slots of a larger record are all cleared and read as they are.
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
  // Slot `i` takes the new reference `value`, which may be null (absent).
  void set(int32_t i, PyObject* value) noexcept {
    values_[i] = value;
    if (value && i < kMaskedParams) held |= uint64_t{1} << i;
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

 private:
  // Enough for the objects of real schemas (the largest have about forty
  // parameters) without a heap block per object.
  static constexpr int32_t kInline = 48;
  static_assert(kInline <= kMaskedParams, "unmasked slots must be cleared");
  int32_t count_;
  PyObject* inline_[kInline];
  PyObject** values_ = inline_;
};

// Fills `values` in one pass over the items of the exact dict `dict`, which
// costs less than a lookup per parameter. Runs no Python code, so the dict
// cannot change meanwhile. Returns false, with `values` untouched, when a
// key is not an exact str (only a lookup then compares such a key as the
// dict itself would) or the record has no table of its names. The pass
// starts at `pos`: 0, or the position after a first "_" item.
bool fetch_by_items(PyObject* dict, Py_ssize_t pos, const TLConstructor* record, FetchedValues& values,
                    uint32_t words[2]) noexcept {
  if (!record->param_table) return false;
  PyObject* key;
  PyObject* value;
  uint32_t found[2] = {0, 0};
  uint32_t next = 0;  // the place in the record's order that a key may take
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) {
      values.release();
      return false;
    }
    int32_t index;
    if (next < record->named_count &&
        (key == record->params[record->param_order[next]].py_name ||
         key == record->params[record->param_order[next]].interned_name)) {
      // The key that follows in a dict that unpack made, or that was
      // written in the schema's order: no lookup needed.
      index = record->param_order[next++];
    } else {
      // A key of a dict has its hash computed and kept already.
      Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(key)->hash;
      if (hash == -1) hash = PyObject_Hash(key);
      const ParamSlot* slot = find_param(record, key, hash);
      if (!slot) continue;
      index = slot->index;
      // The keys of a dict that leaves out its absent parameters skip some
      // of the order: the next key is expected after this one.
      next = slot->position + 1;
    }
    const TLParam* p = &record->params[index];
    if (p->role == ParamRole::conditional) {
      if (!qualifies(p, value)) continue;  // neither sets a bit nor is written
      found[p->flag_word] |= p->flag_mask;
      if (p->by_bit) continue;  // carried by its bit alone
    }
    values.set(index, Py_NewRef(value));
  }
  words[0] = found[0];
  words[1] = found[1];
  return true;
}

// Writes the parameters of a record of at most 64 parameters, visiting only
// those that are written: the flag words, the plain parameters, and the
// conditional ones that are present, not None and have their bit set.
bool write_masked_fields(Writer& w, const TLConstructor* record, const FetchedValues& values,
                         const uint32_t words[2]) noexcept {
  uint64_t todo = record->always_written;
  for (uint64_t rest = values.held & record->conditional; rest; rest &= rest - 1) {
    const int i = std::countr_zero(rest);
    const TLParam* p = &record->params[i];
    if (!p->by_bit && values.get(i) != Py_None && (words[p->flag_word] & p->flag_mask)) {
      todo |= uint64_t{1} << i;
    }
  }
  for (; todo; todo &= todo - 1) {
    const int i = std::countr_zero(todo);
    const TLParam* p = &record->params[i];
    if (p->role == ParamRole::flags || p->role == ParamRole::flags2) {
      if (!_write_int32(w, words[p->role == ParamRole::flags2])) return false;
      continue;
    }
    PyObject* value = values.get(i);
    Ref holder;
    if (!value && !(value = default_value(p->kind, holder))) return false;
    if (!_write_value(w, value, p->kind, p, 0)) return false;
  }
  return true;
}

bool write_exact_fields(Writer& w, const ObjectView& view, const TLConstructor* record) noexcept {
  PyObject* const dict = view.obj;
  const int32_t count = record->param_count;
  FetchedValues values(count);
  if (!values.ok()) return false;
  // The flag words are computed before anything is written, so the output
  // is only ever appended to.
  uint32_t words[2] = {0, 0};
  if (!fetch_by_items(dict, view.after_name, record, values, words)) {
    for (int32_t i = 0; i < count; ++i) {
      const TLParam* p = &record->params[i];
      if (p->role == ParamRole::flags || p->role == ParamRole::flags2) continue;
      PyObject* value;
      if (PyDict_GetItemRef(dict, p->py_name, &value) < 0) return false;
      values.set(i, value);
      if (value && p->role == ParamRole::conditional && qualifies(p, value)) {
        words[p->flag_word] |= p->flag_mask;
      }
    }
  }
  if (!_write_int32(w, record->id)) return false;
  if (values.masked()) return write_masked_fields(w, record, values, words);
  for (int32_t i = 0; i < count; ++i) {
    const TLParam* p = &record->params[i];
    if (p->role == ParamRole::flags || p->role == ParamRole::flags2) {
      if (!_write_int32(w, words[p->role == ParamRole::flags2])) return false;
    } else if (!write_param(w, p, words, values.get(i))) {
      return false;
    }
  }
  return true;
}

// A dict subclass is read as a Python caller would read it: its get, its
// membership test and its __getitem__ may be its own, and each conditional
// parameter is read once for the flag words and again to be written.
bool write_mapping_fields(Writer& w, const ObjectView& view, const TLConstructor* record) noexcept {
  const TLParam* const begin = record->params;
  const TLParam* const end = begin + record->param_count;
  uint32_t words[2] = {0, 0};
  for (const TLParam* p = begin; p != end; ++p) {
    if (p->role != ParamRole::conditional) continue;
    Ref value;
    int present = view.fetch(p->py_name, value);
    if (present < 0) return false;
    if (present && qualifies(p, value.get())) words[p->flag_word] |= p->flag_mask;
  }
  if (!_write_int32(w, record->id)) return false;
  for (const TLParam* p = begin; p != end; ++p) {
    if (p->role == ParamRole::flags || p->role == ParamRole::flags2) {
      if (!_write_int32(w, words[p->role == ParamRole::flags2])) return false;
      continue;
    }
    if (p->role == ParamRole::conditional &&
        (!(words[p->flag_word] & p->flag_mask) || p->by_bit)) {
      continue;
    }
    Ref value;
    if (view.fetch(p->py_name, value) < 0) return false;
    if (!write_param(w, p, words, value.get())) return false;
  }
  return true;
}

bool write_object_fields(Writer& w, PyObject* obj) noexcept {
  NestingGuard guard(w.depth, kWhileEncoding);
  if (!guard.ok()) return false;
  ObjectView view{obj, PyDict_CheckExact(obj) != 0};
  if (!view.exact && !PyDict_Check(obj)) {
    // Anything but a dict is refused before any of it is read; one without
    // a get method fails on that lookup, as a mapping-reading caller would.
    Ref get = Ref::steal(PyObject_GetAttr(obj, ident(Id::get)));
    if (get) raise_expected("dict", obj);
    return false;
  }
  const TLConstructor* record = find_record(w, view);
  if (!record) return false;
  return view.exact ? write_exact_fields(w, view, record) : write_mapping_fields(w, view, record);
}

bool _write_object(Writer& w, PyObject* obj) noexcept {
  if (write_object_fields(w, obj)) return true;
  add_traceback(Op::WriteObject);
  return false;
}

// Gives the block back to the parser, unless a nested call on the same
// parser has put one there meanwhile: the larger of the two is kept. Then
// lets the large byte strings go, which may run a finaliser.
void return_block(TLParser* self, Writer& w) noexcept {
  Py_CLEAR(w.result);
  if (self->buffer && self->buffer_size >= w.block_cap) {
    PyMem_RawFree(w.block);
  } else {
    PyMem_RawFree(self->buffer);
    self->buffer = w.block;
    self->buffer_size = w.block_cap;
  }
  release_pieces(w);
}

}  // namespace

bool _write_vector(Writer& w, PyObject* value, const TLParam* param, uint32_t level) noexcept {
  if (write_vector_elements(w, value, param, level)) return true;
  add_traceback(Op::WriteVector);
  return false;
}

bool write_object_value(Writer& w, PyObject* value, const TLParam*, uint32_t) noexcept {
  return _write_object(w, value);
}

PyObject* pack(TLParser* self, PyObject* value) noexcept {
  HeldCompiler compiler(self);
  if (!compiler.get()) return nullptr;
  Writer w{self->buffer, self->buffer_size, 0, 0, compiler.get(),
           self->buffer, self->buffer_size, nullptr};
  if (w.cap < kInitialBlock) {
    void* block = PyMem_RawRealloc(w.block, kInitialBlock);
    if (!block) return PyErr_NoMemory();
    w.block = w.buf = static_cast<uint8_t*>(block);
    w.block_cap = w.cap = kInitialBlock;
  }
  self->buffer = nullptr;
  self->buffer_size = 0;
  PyObject* result = _write_object(w, value) ? finish_message(w) : nullptr;
  return_block(self, w);
  return result;
}

}  // namespace velto
