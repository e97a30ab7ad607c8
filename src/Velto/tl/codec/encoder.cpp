// Encoding: an object dict into its record's fields, written by one loop
// whatever kind of dict holds the values, and vectors element by element.
#include "codec/encoder.h"

#include <bit>
#include <cstring>
#include <utility>

#include "codec/kinds.h"
#include "codec/nesting.h"
#include "codec/object_dict.h"
#include "codec/output.h"
#include "codec/packed.h"
#include "codec/strict.h"
#include "codec/writer.h"
#include "core/errors.h"
#include "core/inline.h"
#include "core/ref.h"
#include "core/state.h"
#include "schema/fields.h"

namespace velto {

namespace {

constexpr const char* kWhileEncoding = " while encoding a TL message";

VELTO_NOINLINE bool refuse_kind(TLTypeKind kind) noexcept {
  PyErr_Format(PyExc_ValueError, "Unknown type: %d", static_cast<int>(kind));
  return false;
}

// The writer of `kind` called on `value`. Inlined into the loops over a
// record's fields and a vector's elements: one call fewer for each value
// written, which is about the cost of writing a small one.
VELTO_ALWAYS_INLINE bool write_value(Writer& w, PyObject* value, TLTypeKind kind, const TLParam* param,
                                     uint32_t level) noexcept {
  return traced(Op::WriteValue, is_kind(kind) ? w.writers[kind](w, value, param, level) : refuse_kind(kind));
}

bool _write_value(Writer& w, PyObject* value, TLTypeKind kind, const TLParam* param,
                  uint32_t level) noexcept {
  return write_value(w, value, kind, param, level);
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
    if (!write_value(w, item.get(), kind, param, level + 1)) {
      if (w.trail) w.trail->note_index(i);
      return false;
    }
  }
  return true;
}

// Borrowed (or held by `holder`): the value a plain parameter that is
// missing from its dict is written with.
PyObject* default_value(TLTypeKind kind, Ref& holder) noexcept {
  const KindRow* row = row_of(kind);
  return row ? row->missing(holder) : Py_None;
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
    if (q == p || !on_one_bit(p, q)) continue;
    const int sets = setter(q, j);
    if (sets < 0) return false;
    if (sets) set_by = q;
  }
  const std::string_view text = p->type_name;
  const std::string_view condition = text.substr(0, text.find('?'));
  PyErr_Format(PyExc_ValueError, "%.*s is set by '%s', so '%s' must be %s",
               static_cast<int>(condition.size()), condition.data(), set_by ? set_by->name : "another field",
               p->name, p->by_bit ? "True" : "present");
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
    switch (presence(p, words, holds_if_any(p, value))) {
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
  return write_value(w, value, p->kind, p, 0) || note_field(w, p);
}

// Writes the record's id (unless the object is bare) and its fields from
// `values`. A record of at most 64 parameters visits only its candidates.
template <bool Bare, class Values>
VELTO_ALWAYS_INLINE bool write_fields(Writer& w, const TLConstructor* record, const Values& values,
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

// The fields of a record of at most 64 parameters that presence() refuses,
// given the values held and the flag words computed from them: those of a
// group whose bit another field set, holding nothing themselves.
uint64_t refused_in_groups(const TLConstructor* record, const FetchedValues& values,
                           const uint32_t words[2]) noexcept {
  const RecordPlan* plan = plan_of(record);
  if (!(words[0] & plan->group_bits[0]) && !(words[1] & plan->group_bits[1])) return 0;  // no group is set
  uint64_t refused = 0;
  for (uint64_t todo = plan->grouped & ~(values.held | values.claimed); todo; todo &= todo - 1) {
    const int i = std::countr_zero(todo);
    if (presence(&record->params[i], words, Holds::nothing) == Presence::refused) refused |= uint64_t{1} << i;
  }
  return refused;
}

// Writes the object of the exact dict of `d` in the first of ways 1 to 4
// (codec/object_dict.h) that can read it; false with an exception set, or
// with none and `d.read_again` set.
template <bool Bare>
VELTO_ALWAYS_INLINE bool write_exact_fields(Writer& w, ObjectDict& d, const TLConstructor* record) noexcept {
  // A dict as unpack makes them, of a record of scalars: written as its
  // items come.
  const RecordPlan* plan = plan_of(record);
  if ((w.strict ? plan->direct_strict : plan->direct) && d.after_name && !d.kept) {
    const Direct direct = write_direct<Bare>(w, d, record);
    if (direct != Direct::not_taken) return direct == Direct::written;
  }
  FetchedValues values(record->param_count);
  if (!values.ok()) {
    if (must_read_again(d)) PyErr_Clear();
    return false;
  }
  // The flag words are computed before anything is written, so the output
  // is only ever appended to.
  uint32_t words[2] = {0, 0};
  // One pass over the items, or a lookup per parameter where that pass
  // cannot read the dict. A dict whose "_" came first, as unpack makes
  // them, has a loop of its own, which asks nothing about kept items.
  const bool by_items = d.kept ? fetch_by_items<true>(d, w.kept, record, values, words)
                               : fetch_by_items<false>(d, w.kept, record, values, words);
  if (!by_items && (must_read_again(d) || !fetch_by_lookups(d.obj, record, values, words))) return false;
  if (w.strict && (values.unknown || !by_items) && !refuse_bad_keys(w, d.obj, record)) return false;
  if (w.strict && plan->grouped) values.written |= refused_in_groups(record, values, words);
  return write_fields<Bare>(w, record, HeldValues(values, plan), words);
}

// A dict subclass is read as a Python caller would read it: its get, its
// membership test and its __getitem__ may be its own, and each flagged
// parameter is read once for the flag words and again to be written.
template <bool Bare>
bool write_mapping_fields(Writer& w, PyObject* mapping, const TLConstructor* record) noexcept {
  if (w.strict && !refuse_bad_keys(w, mapping, record)) return false;
  uint32_t words[2] = {0, 0};
  for (int32_t i = 0; i < record->param_count; ++i) {
    const TLParam* p = &record->params[i];
    if (!is_flagged(p)) continue;
    Ref value;
    if (!fetch_item(mapping, p->py_name, value)) return false;
    if (holds_if_any(p, value.get()) == Holds::value) set_bit(p, words);
  }
  return write_fields<Bare>(w, record, MappingValues(mapping), words);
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
bool check_bare_name(ObjectDict& d, const TLConstructor* record) noexcept {
  Ref holder;
  // Held for the comparison and the repr, which may run Python code.
  Ref name = Ref::borrow(object_name(d, holder, nullptr));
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

// Writes the object `obj` at `level` of `param`; in a call whose places of
// any object hold more than the schema's own objects where `Any`.
template <bool Bare, bool LookUpName, bool Any>
bool write_object_of(Writer& w, PyObject* obj, const TLParam* param, uint32_t level) noexcept;

// New reference: the message that `write` writes (a value at an
// any-object place), written apart from the one under way, with its
// schema, checks and nesting, to be packed; null with an exception set.
template <class Write>
PyObject* encode_apart(Writer& w, const Write& write) noexcept {
  Writer apart;
  apart.depth = w.depth;
  apart.compiler = w.compiler;
  apart.strict = w.strict;
  apart.writers = w.writers;
  apart.trail = w.trail;
  apart.any = w.any;
  apart.enclosing = w.enclosing;
  apart.parser = w.parser;
  if (!take_block(w.parser, apart)) return nullptr;
  // Not packed again: what is packed is the object itself.
  AnyObjects unpacking = *w.any;
  unpacking.pack_above = UINT64_MAX;
  apart.any = &unpacking;
  PyObject* result = write(apart) ? finish_message(apart) : nullptr;
  return_block(w.parser, apart);
  return result;
}

// Writes what `write` writes at the any-object place `level` of `param`, of
// a call that packs the values whose message is longer than pack_above: as
// the packing object that holds its gzipped message, or as it is.
template <class Write>
bool write_maybe_packed(Writer& w, const TLParam* param, uint32_t level, const Write& write) noexcept {
  Ref message = Ref::steal(encode_apart(w, write));
  if (!message) return false;
  const char* bytes = PyBytes_AS_STRING(message.get());
  const Py_ssize_t size = PyBytes_GET_SIZE(message.get());
  if (static_cast<uint64_t>(size) <= w.any->pack_above) {
    return write_words(w, reinterpret_cast<const uint8_t*>(bytes), static_cast<uint32_t>(size));
  }
  Ref packed = Ref::steal(deflate(bytes, size));
  Ref dict = Ref::steal(packed ? PyDict_New() : nullptr);
  if (!dict || PyDict_SetItem(dict.get(), ident(Id::underscore), w.any->packed->py_name) < 0 ||
      PyDict_SetItem(dict.get(), w.any->packed_field->py_name, packed.get()) < 0) {
    return false;
  }
  // The packing object itself, which is not packed again.
  AnyObjects unpacking = *w.any;
  unpacking.pack_above = UINT64_MAX;
  const AnyObjects* packing = std::exchange(w.any, &unpacking);
  const bool ok = write_object_of<false, false, true>(w, dict.get(), param, level);
  w.any = packing;
  return ok;
}

// Writes `value`, which is no dict, at the any-object place `level` of
// `param`: a list or a tuple as the vector whose type the caller says.
// False with an exception set (TypeError for anything else, as any
// non-dict object is refused).
VELTO_NOINLINE bool write_vector_at(Writer& w, PyObject* value, const TLParam* param,
                                    uint32_t level) noexcept {
  if (!w.any->ask || expected_type(param, level) >= 0 || !(PyList_Check(value) || PyTuple_Check(value))) {
    if (w.strict) return refuse_value("a dict", param, level, value);
    return raise_expected("dict", value), false;
  }
  const TLSchemaCompiler* compiler = w.compiler;
  Ref holder;
  const TLParam* type = w.any->ask(w.any->context, w.enclosing, &compiler, holder);
  if (!type) return false;
  ScopedSet other(w.compiler, compiler);
  return _write_value(w, value, type->kind, type, 0);
}

// The value `value` at the any-object place `level` of `param` of a
// packing call: an object or a vector, packed if its message is long.
VELTO_NOINLINE bool write_packing(Writer& w, PyObject* value, const TLParam* param, uint32_t level) noexcept {
  return write_maybe_packed(w, param, level, [&](Writer& apart) {
    // As the place writes it, its packing left out.
    if (PyDict_Check(value)) return write_object_of<false, false, true>(apart, value, param, level);
    return write_vector_at(apart, value, param, level);
  });
}
bool write_other(Writer& w, PyObject* obj, const TLParam* param, uint32_t level) noexcept;

// Writes the object of the exact dict `obj` again from the start, "_"
// looked up, when reading its items for "_" met a key that such a lookup
// would have compared through Python code (way 6). Nothing of it was
// written, and no Python code ran.
template <bool Bare, bool Any>
VELTO_NOINLINE bool write_looked_up(Writer& w, PyObject* obj, const TLParam* param, uint32_t level) noexcept {
  // The same level again, which the guard of the call that gave up holds.
  --w.depth;
  const bool ok = write_object_of<Bare, true, Any>(w, obj, param, level);
  ++w.depth;
  return ok;
}

// Writes the object `obj` at `level` of `param` (the top-level object when
// `param` is null): boxed, of the record its "_" names, or bare, of the
// constructor the level names; in a call whose places of any object hold
// more than the schema's own objects where `Any`.
template <bool Bare, bool LookUpName, bool Any>
VELTO_ALWAYS_INLINE bool write_object_as(Writer& w, PyObject* obj, const TLParam* param,
                                         uint32_t level) noexcept {
  NestingGuard guard(w.depth, kWhileEncoding);
  if (!guard.ok()) return false;
  if constexpr (Any && !Bare) {
    // A packing call writes the values of any-object places apart first:
    // those of its own schema's records. The other schema's objects hold
    // its own objects at such places, never this codec's packing object,
    // which is how they are read.
    if (w.any->pack_above != UINT64_MAX && param && expected_type(param, level) < 0 &&
        w.compiler != w.any->other) {
      return write_packing(w, obj, param, level);
    }
  }
  ObjectDict d(obj, LookUpName);
  if (!d.exact && !PyDict_Check(obj)) {
    if constexpr (Any && !Bare) return write_vector_at(w, obj, param, level);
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
    if (w.strict && !check_bare_name(d, record)) return false;
  } else {
    if (!(record = find_record(w, d))) {
      if (d.read_again) return write_looked_up<Bare, Any>(w, obj, param, level);
      if constexpr (Any) {
        if (w.any->other) return write_other(w, obj, param, level);
      }
      return false;
    }
    if (w.strict) {
      if (!fits_place(record, param, level)) {
        return must_read_again(d) ? write_looked_up<Bare, Any>(w, obj, param, level)
                                  : refuse_type(w, record, param, level);
      }
    }
  }
  // With more at the places of any object, the dict is the enclosing one
  // while its fields are written.
  [[maybe_unused]] Enclosing<Any> in(w.enclosing, obj);
  if (!d.exact) return write_mapping_fields<Bare>(w, obj, record);
  if (write_exact_fields<Bare>(w, d, record)) return true;
  return d.read_again && write_looked_up<Bare, Any>(w, obj, param, level);
}

// A call picks the writers of its objects once (Writer::writers), so most
// calls, which write the schema's objects alone, test for nothing more.
template <bool Bare, bool LookUpName, bool Any>
bool write_object_of(Writer& w, PyObject* obj, const TLParam* param, uint32_t level) noexcept {
  return write_object_as<Bare, LookUpName, Any>(w, obj, param, level);
}

// The object `obj`, whose "_" the schema does not declare, at `level` of
// `param`: at an any-object place, an object of the other schema, whose
// refusal the schema's own stands otherwise.
VELTO_NOINLINE bool write_other(Writer& w, PyObject* obj, const TLParam* param, uint32_t level) noexcept {
  if (expected_type(param, level) >= 0 || !PyErr_ExceptionMatches(PyExc_ValueError)) return false;
  PyObject* refusal = PyErr_GetRaisedException();
  Ref holder;
  ObjectDict d(obj, true);
  PyObject* name = object_name(d, holder, nullptr);
  if (!name || !PyUnicode_CheckExact(name) || !find_by_name(w.any->other, name)) {
    // Not the other's either: the schema's own refusal stands.
    if (name) {
      PyErr_SetRaisedException(refusal);
    } else {
      Py_DECREF(refusal);
    }
    return false;
  }
  Py_DECREF(refusal);
  ScopedSet other(w.compiler, w.any->other);
  // One level of its own, as a call of write_object_of is.
  --w.depth;
  const bool ok = write_object_of<false, true, true>(w, obj, param, level);
  ++w.depth;
  return ok;
}

}  // namespace

bool _write_vector(Writer& w, PyObject* value, const TLParam* param, uint32_t level) noexcept {
  return traced(Op::WriteVector, write_vector_elements(w, value, param, level, true));
}

bool _write_bare_vector(Writer& w, PyObject* value, const TLParam* param, uint32_t level) noexcept {
  return traced(Op::WriteVector, write_vector_elements(w, value, param, level, false));
}

bool _write_object(Writer& w, PyObject* value, const TLParam* param, uint32_t level) noexcept {
  return traced(Op::WriteObject, write_object_of<false, false, false>(w, value, param, level));
}

bool _write_bare_object(Writer& w, PyObject* value, const TLParam* param, uint32_t level) noexcept {
  return traced(Op::WriteObject, write_object_of<true, false, false>(w, value, param, level));
}

bool _write_object_any(Writer& w, PyObject* value, const TLParam* param, uint32_t level) noexcept {
  return traced(Op::WriteObject, write_object_of<false, false, true>(w, value, param, level));
}

bool _write_bare_object_any(Writer& w, PyObject* value, const TLParam* param, uint32_t level) noexcept {
  return traced(Op::WriteObject, write_object_of<true, false, true>(w, value, param, level));
}

PyObject* encode_message(TLParser* self, PyObject* value, const EncodeCall& call) noexcept {
  HeldCompiler compiler(self);
  if (!compiler.get()) return nullptr;
  Writer w;
  w.depth = 0;
  w.compiler = compiler.get();
  w.strict = call.strict;
  w.writers = call.any ? (call.strict ? kStrictAnyWriters : kLenientAnyWriters).data()
                       : (call.strict ? kStrictWriters : kLenientWriters).data();
  w.trail = call.trail;
  w.any = call.any;
  w.enclosing = Py_None;
  w.parser = self;
  if (!take_block(self, w)) return nullptr;
  const bool written =
      call.type ? _write_value(w, value, call.type->kind, call.type, 0)
      : call.any ? _write_object_any(w, value, nullptr, 0)
                 : _write_object(w, value);
  PyObject* result = written ? finish_message(w) : nullptr;
  return_block(self, w);
  return result;
}

PyObject* pack(TLParser* self, PyObject* value) noexcept { return encode_message(self, value, EncodeCall{}); }

}  // namespace velto
