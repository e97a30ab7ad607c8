// Decoding: objects, values and vectors from the wire into dicts and lists,
// each object through its record's parameters in order.
#include "codec/decoder.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "codec/kinds.h"
#include "codec/nesting.h"
#include "codec/packed.h"
#include "codec/reader.h"
#include "codec/record_plan.h"
#include "codec/framing.h"
#include "core/errors.h"
#include "core/inline.h"
#include "core/ref.h"
#include "core/state.h"
#include "schema/fields.h"

namespace velto {

namespace {

constexpr const char* kWhileDecoding = " while decoding a TL message";

// The most keys that the smallest dict table holds: 5 of its 8 slots.
constexpr Py_ssize_t kFreshKeys = 5;

// Raises `type` with "<prefix>0x" and eight lowercase hex digits of `id`.
void raise_with_id(PyObject* type, const char* prefix, uint32_t id) noexcept {
  char text[64];
  std::snprintf(text, sizeof text, "%s0x%08x", prefix, id);
  PyErr_SetString(type, text);
}

// New reference: one value of `kind`. `param` and `level` locate the element
// kinds of a vector value. A short read returns the reader's fallback value;
// the caller tests `error`.
PyObject* _read_value(Reader& r, TLTypeKind kind, const TLParam* param, uint32_t level) noexcept {
  if (const KindRow* row = row_of(kind)) return traced(Op::ReadValue, row->read(r, param, level));
  r.error = true;
  PyErr_Format(PyExc_ValueError, "Unknown type: %d", static_cast<int>(kind));
  return traced(Op::ReadValue, nullptr);
}

// The list of a vector whose elements are containers, made before them.
//
// The cycle collector goes through the containers in the order they were
// tracked, and one that it meets before anything that refers to it is
// moved aside and back again, with all it holds. A list made when its last
// element is read comes after its elements, and so would make every
// collection that meets a decoded message move nearly all of it; a list
// made first, as the vector begins, is met first. Its slots hold None until
// the elements move in, so that Python code which finds it through the
// collector meanwhile (a finaliser, should a collection ever run inside
// the call) sees a valid list; if its slots have changed by the time the
// elements are ready, they go into a new list instead.
//
// The count comes from the input, so the lists made ahead of their elements
// hold at most one slot per 8 bytes of input over all vectors in progress,
// which is never more memory than the input itself. A vector beyond that
// gets its list at the end, as any other.
class EarlyList {
 public:
  // No list when `count` is 0 or the budget is spent.
  EarlyList(Reader& r, uint32_t count) noexcept : r_(r) {
    if (!count || r.early_slots + count > r.length / 8) return;
    list_ = Ref::steal(PyList_New(count));
    if (!list_) {
      failed_ = true;
      return;
    }
    PyObject** slots = reinterpret_cast<PyListObject*>(list_.get())->ob_item;
    for (uint32_t i = 0; i < count; ++i) slots[i] = Py_None;  // immortal: no reference to take
    r.early_slots += count;
    count_ = count;
  }
  EarlyList(const EarlyList&) = delete;
  EarlyList& operator=(const EarlyList&) = delete;
  ~EarlyList() { r_.early_slots -= count_; }

  // False, with MemoryError set, when the list could not be made.
  bool ok() const noexcept { return !failed_; }
  PyObject* get() const noexcept { return list_.get(); }
  PyObject* release() noexcept { return list_.release(); }

 private:
  Reader& r_;
  Ref list_;
  uint32_t count_ = 0;
  bool failed_ = false;
};

// New reference: the list of a vector at the cursor: its id when `boxed`,
// its count and its elements.
PyObject* read_vector_elements(Reader& r, const TLParam* param, uint32_t level, bool boxed) noexcept {
  NestingGuard guard(r.depth, kWhileDecoding);
  if (!guard.ok()) return nullptr;
  if (boxed) {
    const uint64_t at = r.pos;
    const uint32_t id = _read_int32(r);
    if (id != kVectorId) {
      // Input that ends in the id is no wrong id to a codec that names the
      // place: more bytes may complete it (Velto.tl reports the id it read).
      if (r.error && r.trail) return Py_NewRef(Py_None);
      r.error = true;
      mark_failure(r, at);
      raise_with_id(PyExc_ValueError, "Invalid vector ID: ", id);
      return nullptr;
    }
  }
  const uint32_t count = _read_int32(r);
  const TLTypeKind kind = element_kind(param, level);
  const uint64_t left = r.pos < r.length ? r.length - r.pos : 0;
  // Elements of one size on the wire that are all there go straight into
  // a list.
  const KindRow* row = row_of(kind);
  if (row && row->size && !r.error && uint64_t{count} * row->size <= left) {
    return row->read_run(r, count);
  }
  // Every element that reads successfully moves the cursor by at least 4
  // bytes, so a count above this cannot be satisfied by the input: such a
  // vector always ends in the parse error or an exception, its list is never
  // seen, and its elements are not kept.
  const bool keep = count <= (left + 3) / 4;
  EarlyList early(r, keep && is_container(kind) ? count : 0);
  if (!early.ok()) return nullptr;
  const size_t base = r.items.size();
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t before = r.pos;
    PyObject* item = _read_value(r, kind, param, level + 1);
    if (!item) {
      if (r.trail) r.trail->note_index(i);
      r.items.drop_from(base);
      return nullptr;
    }
    if (keep) {
      if (!r.items.push(item)) return nullptr;
    } else {
      Py_DECREF(item);
    }
    if (r.error) {
      // A codec that names the place of the error stops at the element
      // where the input ran out.
      if (r.trail) {
        r.trail->note_index(i);
        break;
      }
      // A read that failed without moving the cursor: every remaining
      // element would repeat it exactly, and the vector is dropped with the
      // parse error anyway. (Every element that reads moves the cursor.)
      if (r.pos == before) break;
    }
  }
  if (r.error) {
    // Nothing sees a vector that ran out of input: the object holding it
    // stops, and unpack raises the parse error.
    r.items.drop_from(base);
    return Py_NewRef(Py_None);
  }
  if (PyObject* list = early.get(); list && r.items.move_into(base, list)) return early.release();
  return r.items.take_list(base);
}


// A strict codec's refusal of an object of another type than `level` of
// `param` declares: "expected a constructor of type T, got 0x... (name)",
// or for a call (`!X`) "expected a method for '!X', got 0x... (name)".
VELTO_NOINLINE PyObject* refuse_type(Reader& r, const TLConstructor* record, const TLParam* param,
                                     uint32_t level) noexcept {
  mark_failure(r, r.pos - 4);
  const int32_t expected = expected_type(param, level);
  if (expected == kAnyMethod) {
    const TypeLevel* at = type_level(param, level);
    PyErr_Format(PyExc_ValueError, "expected a method for '%s', got 0x%08x (%s)", at->text ? at->text : "!X",
                 record->id, record->name);
  } else {
    PyErr_Format(PyExc_ValueError, "expected a constructor of type %s, got 0x%08x (%s)",
                 r.compiler->schema->type_names[expected], record->id, record->name);
  }
  return nullptr;
}

// An id that the schema has no constructor of, at `level` of `param`: for
// Velto.tl "Unknown constructor ID: 0x...", for a codec that names the
// place what the place expects and the id ("expected a User, got unknown
// constructor 0x5a1e0fff"), the id noted.
VELTO_NOINLINE PyObject* refuse_unknown_id(Reader& r, uint32_t id, const TLParam* param,
                                           uint32_t level) noexcept {
  mark_failure(r, r.pos - 4);
  if (!r.trail) {
    raise_with_id(PyExc_ValueError, "Unknown constructor ID: ", id);
    return nullptr;
  }
  r.trail->note_unknown_id(id);
  const int32_t expected = expected_type(param, level);
  if (expected >= 0) {
    PyErr_Format(PyExc_ValueError, "expected a constructor of type %s, got unknown constructor 0x%08x",
                 r.compiler->schema->type_names[expected], id);
  } else if (id == kVectorId) {
    // A vector's bytes do not say of what: the caller does.
    PyErr_Format(PyExc_ValueError,
                 "expected %s, got a vector (0x%08x), whose type the call must say: results=",
                 expected == kAnyMethod ? "a method" : "an object", id);
  } else {
    PyErr_Format(PyExc_ValueError, "expected %s, got unknown constructor 0x%08x",
                 expected == kAnyMethod ? "a method" : "an object", id);
  }
  return nullptr;
}

// Notes the field of `record` that an error passes out of: its key, and
// for text that is not UTF-8 the field itself, which may hold bytes.
VELTO_NOINLINE void note_failed_field(Reader& r, const TLConstructor* record, const TLParam* p) noexcept {
  r.trail->note_key(p->py_name);
  if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) r.trail->note_text_field(record->name, p->name);
}

// Stops an object at the parameter `p`, where the input ran out, noting it
// for a codec that names the place.
PyObject* stop_at(Reader& r, const TLParam* p, Ref& dict) noexcept {
  if (r.trail) r.trail->note_key(p->py_name);
  return dict.release();
}

// Reads the value of the parameter `p` into `dict`: 1 when read, 0 when the
// input ran out in it (the object stops there), -1 with an exception set.
VELTO_ALWAYS_INLINE int read_field(Reader& r, const TLConstructor* record, const TLParam* p,
                                   Ref& dict) noexcept {
  Ref value = Ref::steal(_read_value(r, p->kind, p, 0));
  if (!value) {
    if (r.trail) note_failed_field(r, record, p);
    return -1;
  }
  // An object stops at the first value that ran out of input; the dict is
  // dropped by unpack with the parse error.
  if (r.error) return 0;
  return PyDict_SetItem(dict.get(), p->py_name, value.get()) < 0 ? -1 : 1;
}

// The fields of an object whose dict is a copy of the layout, which holds
// what every absent parameter decodes to, or one that leaves them out:
// only the plain parameters and the conditional ones that the flag words
// make present are visited, in their order (see RecordPlan::present_by_bit).
PyObject* read_present_fields(Reader& r, const TLConstructor* record, Ref& dict) noexcept {
  const RecordPlan* plan = plan_of(record);
  uint64_t todo = plan->always_written;
  const uint64_t(*const present_by_bit)[32] = plan->present_by_bit;
  while (todo) {
    const int i = std::countr_zero(todo);
    todo &= todo - 1;
    const TLParam* p = &record->params[i];
    // The words read so far say which fields are visited; a field visited
    // has its bit set, so its presence needs no words of its own.
    static constexpr uint32_t kSet[2] = {~0u, ~0u};
    switch (presence(p, kSet, kOnTheWire)) {
      case Presence::word: {
        uint32_t word = _read_int32(r);
        if (r.error && r.trail) return stop_at(r, p, dict);
        const uint64_t (&by_bit)[32] = present_by_bit[flag_word_index(p)];
        for (; word; word &= word - 1) todo |= by_bit[std::countr_zero(word)];
        continue;
      }
      case Presence::bit_only:
        if (PyDict_SetItem(dict.get(), p->py_name, Py_True) < 0) return nullptr;
        continue;
      case Presence::absent:
      case Presence::refused:
        continue;
      case Presence::written:
        break;
    }
    if (const int read = read_field(r, record, p, dict); read <= 0) {
      return read < 0 ? nullptr : stop_at(r, p, dict);
    }
  }
  return dict.release();
}

// New reference: the layout of the dict of `record` that holds "_" and the
// parameters in `present`, kept in the plan for the next such dict; null
// with no exception where the plan keeps as many as it may (the dict is
// then built key by key), null with one where memory ran out.
PyObject* present_layout(const RecordPlan* plan, const TLConstructor* record, uint64_t present) noexcept {
  if (const PresentLayouts* kept = plan->present_layouts) {
    for (uint32_t i = 0; i < kept->used; ++i) {
      if (kept->present[i] == present) return Py_NewRef(kept->layout[i]);
    }
    if (kept->used == PresentLayouts::kSlots) return nullptr;
  }
  Ref layout = Ref::steal(PyDict_New());
  if (!layout || PyDict_SetItem(layout.get(), ident(Id::underscore), record->py_name) < 0) return nullptr;
  for (uint64_t todo = present; todo; todo &= todo - 1) {
    const TLParam* p = &record->params[std::countr_zero(todo)];
    PyObject* placeholder = is_flagged(p) && p->by_bit ? Py_True : Py_None;
    if (PyDict_SetItem(layout.get(), p->py_name, placeholder) < 0) return nullptr;
  }
  PyObject_GC_UnTrack(layout.get());
  // Making it may have run a collection, and a finaliser may have decoded
  // with this record meanwhile: the slots are looked at again, and a
  // layout that finds no room serves this one dict.
  PresentLayouts* kept = plan->present_layouts;
  if (!kept) {
    kept = static_cast<PresentLayouts*>(PyMem_RawCalloc(1, sizeof(PresentLayouts)));
    plan->present_layouts = kept;
  }
  if (kept && kept->used < PresentLayouts::kSlots) {
    kept->present[kept->used] = present;
    kept->layout[kept->used++] = Py_NewRef(layout.get());
  }
  return layout.release();
}

// The dict without its absent fields of an object of a record whose flag
// words come first (RecordPlan::leading_words), when the input holds them:
// once they are read, its keys are known, and a dict too large for the
// smallest table is copied from the layout of those keys, as a dict with
// the absent fields filled in is copied from the record's own. Not for a
// dict that a call's `results=` may be shown while it is read: the copy
// holds keys of fields not read yet, and the dict it is shown holds only
// those read so far.
PyObject* read_present_by_layout(Reader& r, const TLConstructor* record) noexcept {
  const RecordPlan* plan = plan_of(record);
  uint64_t present = plan->always_written;
  for (uint32_t i = 0; i < plan->leading_words; ++i) {
    const uint64_t (&by_bit)[32] = plan->present_by_bit[flag_word_index(&record->params[i])];
    for (uint32_t word = _read_int32(r); word; word &= word - 1) present |= by_bit[std::countr_zero(word)];
  }
  present &= ~((uint64_t{1} << plan->leading_words) - 1);  // the words are no keys
  const Py_ssize_t keys = 1 + std::popcount(present);
  Ref dict;
  bool copied = false;
  if (keys > kFreshKeys) {
    if (Ref layout = Ref::steal(present_layout(plan, record, present))) {
      dict = Ref::steal(PyDict_Copy(layout.get()));
      if (!dict) return nullptr;
      // Tracked before what it will hold, as every decoded dict is.
      if (!PyObject_GC_IsTracked(dict.get())) PyObject_GC_Track(dict.get());
      copied = true;
    } else if (PyErr_Occurred()) {
      return nullptr;
    }
  }
  if (!copied) {
    dict = Ref::steal(keys > kFreshKeys ? _PyDict_NewPresized(keys) : PyDict_New());
    if (!dict || PyDict_SetItem(dict.get(), ident(Id::underscore), record->py_name) < 0) return nullptr;
  }
  for (uint64_t todo = present; todo; todo &= todo - 1) {
    const TLParam* p = &record->params[std::countr_zero(todo)];
    if (is_flagged(p) && p->by_bit) {
      // A layout holds True for a bit already.
      if (!copied && PyDict_SetItem(dict.get(), p->py_name, Py_True) < 0) return nullptr;
      continue;
    }
    if (const int read = read_field(r, record, p, dict); read <= 0) {
      return read < 0 ? nullptr : stop_at(r, p, dict);
    }
  }
  return dict.release();
}

// New reference: the dict of an object of `record` whose fields are at the
// cursor, kept as the enclosing one while they are read where `Kept`, its
// absent fields left out where `Omit`.
template <bool Kept, bool Omit>
VELTO_ALWAYS_INLINE PyObject* read_fields_as(Reader& r, const TLConstructor* record) noexcept {
  // A dict of at most kFreshKeys keys fits the smallest table, so it is
  // built key by key, in the layout's order, more cheaply than the layout
  // is copied; a larger one is copied from the layout, which is sized once
  // and already holds what each absent conditional parameter decodes to.
  // Without the absent fields, a dict holds what the words make present:
  // built key by key, it has only those, still in the parameters' order.
  const RecordPlan* plan = plan_of(record);
  if (Omit && !Kept && plan->leading_words && r.has(4 * plan->leading_words)) {
    return read_present_by_layout(r, record);
  }
  const bool fresh = Omit || PyDict_GET_SIZE(plan->dict_template) <= kFreshKeys;
  Ref dict;
  if (fresh) {
    // Without the absent fields, a dict is made as large as the keys it
    // will have whatever the flag words say.
    const Py_ssize_t keys = Omit ? plan->keys_at_least : 0;
    dict = Ref::steal(keys > kFreshKeys ? _PyDict_NewPresized(keys) : PyDict_New());
    if (!dict || PyDict_SetItem(dict.get(), ident(Id::underscore), record->py_name) < 0) return nullptr;
  } else {
    dict = Ref::steal(PyDict_Copy(plan->dict_template));
    if (!dict) return nullptr;
    // The layout is not tracked, and so neither is its copy. A new dict
    // is, so either way the dict is tracked before what it will hold, for
    // the collector's sake (see EarlyList).
    if (!PyObject_GC_IsTracked(dict.get())) PyObject_GC_Track(dict.get());
  }

  [[maybe_unused]] Enclosing<Kept> enclosing(r.enclosing, dict.get());
  // Each object has its own pair of flag words, read by its own "flags" and
  // "flags2" parameters; a parameter placed before its word sees 0.
  uint32_t words[2] = {0, 0};
  // Visiting only the fields the words make present suits a dict that has
  // nothing for the others: a copied layout, or one that leaves them out.
  if ((!fresh || Omit) && plan->present_by_bit) return read_present_fields(r, record, dict);
  const TLParam* const end = record->params + record->param_count;
  for (const TLParam* p = record->params; p != end; ++p) {
    switch (presence(p, words, kOnTheWire)) {
      case Presence::word:
        words[flag_word_index(p)] = _read_int32(r);
        // Velto.tl reads on, through the fields the words leave absent,
        // to the next value; a codec that names the place stops here.
        if (r.error && r.trail) return stop_at(r, p, dict);
        continue;
      case Presence::absent:
      case Presence::refused:
        // A copied layout holds the absent value already, unless another
        // parameter of the same name has stored one since: the last one
        // decoded wins. Left out, an absent field stores nothing, and a
        // value that another of its name stored stays.
        if (!Omit && (fresh || p->shadowed) && PyDict_SetItem(dict.get(), p->py_name, absent_value(p)) < 0) {
          return nullptr;
        }
        continue;
      case Presence::bit_only:
        if (PyDict_SetItem(dict.get(), p->py_name, Py_True) < 0) return nullptr;
        continue;
      case Presence::written:
        break;
    }
    if (const int read = read_field(r, record, p, dict); read <= 0) {
      return read < 0 ? nullptr : stop_at(r, p, dict);
    }
  }
  return dict.release();
}

template <bool Kept>
VELTO_NOINLINE PyObject* read_fields_without_absent(Reader& r, const TLConstructor* record) noexcept {
  return read_fields_as<Kept, true>(r, record);
}

// The dict of an object of `record`, as the call makes them: most fill
// absent fields in, and pay for one test of the other kind.
template <bool Kept>
VELTO_ALWAYS_INLINE PyObject* read_fields_of(Reader& r, const TLConstructor* record) noexcept {
  if (r.omit_absent) [[unlikely]] return read_fields_without_absent<Kept>(r, record);
  return read_fields_as<Kept, false>(r, record);
}

VELTO_NOINLINE PyObject* read_enclosed_fields(Reader& r, const TLConstructor* record) noexcept {
  return read_fields_of<true>(r, record);
}

// New reference: the dict of an object of `record` whose fields are at the
// cursor.
VELTO_ALWAYS_INLINE PyObject* read_fields(Reader& r, const TLConstructor* record) noexcept {
  if (r.any) [[unlikely]] return read_enclosed_fields(r, record);
  return read_fields_of<false>(r, record);
}

// An id that the schema has no constructor of, at `level` of `param`, in a
// call that reads more at places that take any object: a vector there,
// whose type the caller says, or an object of the other schema. Anything
// else, and any such id at a place of a type, is refused as unknown.
VELTO_NOINLINE PyObject* read_unknown_at(Reader& r, uint32_t id, const TLParam* param,
                                         uint32_t level) noexcept {
  const AnyObjects* any = r.any;
  const int32_t expected = expected_type(param, level);
  if (expected >= 0) return refuse_unknown_id(r, id, param, level);
  if (id == kVectorId && any->ask) {
    const TLSchemaCompiler* compiler = r.compiler;
    Ref holder;
    const TLParam* type = any->ask(any->context, r.enclosing, &compiler, holder);
    if (!type) {
      mark_failure(r, r.pos - 4);
      return nullptr;
    }
    r.pos -= 4;  // the id is the vector's own
    ScopedSet other(r.compiler, compiler);
    return _read_value(r, type->kind, type, 0);
  }
  const TLConstructor* record = any->other ? find_by_id(any->other, id) : nullptr;
  if (!record) return refuse_unknown_id(r, id, param, level);
  if (r.strict && expected == kAnyMethod && !record->is_method) {
    ScopedSet other(r.compiler, any->other);
    return refuse_type(r, record, param, level);
  }
  ScopedSet other(r.compiler, any->other);
  return read_fields(r, record);
}

// An object of the packing constructor at `level` of `param`, its id read:
// read as what it packs, as the place would read it. The message is
// complete where it is packed: one that ends early is corrupt, not cut.
VELTO_NOINLINE PyObject* read_packed(Reader& r, const TLConstructor* record, const TLParam* param,
                                     uint32_t level) noexcept {
  const AnyObjects* any = r.any;
  const uint64_t at = r.pos - 4;
  Ref fields = Ref::steal(read_fields(r, record));
  if (!fields || r.error || !any) return fields.release();
  PyObject* packed = PyDict_GetItemWithError(fields.get(), any->packed_field->py_name);  // borrowed
  if (!packed || !PyBytes_Check(packed)) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "the packing object holds no bytes");
    mark_failure(r, at);
    return nullptr;
  }
  // Bounded by the call's limit, less what earlier packed messages took,
  // and by a ratio to the packed size (with room for small ones).
  constexpr uint64_t kSmallRoom = uint64_t{1} << 20;
  const uint64_t packed_size = static_cast<uint64_t>(PyBytes_GET_SIZE(packed));
  const uint64_t left = any->packed_limit > *r.inflated ? any->packed_limit - *r.inflated : 0;
  const uint64_t ratio = any->packed_ratio;
  const uint64_t by_ratio = packed_size && ratio > UINT64_MAX / packed_size
                                ? UINT64_MAX
                                : std::max(packed_size * ratio, kSmallRoom);
  // A message is at most 4 GiB, as the reader counts.
  const uint64_t limit = std::min({left, by_ratio, uint64_t{UINT32_MAX}});
  Ref message = Ref::steal(inflate(packed, limit));
  if (!message) {
    mark_failure(r, at);
    return nullptr;
  }
  *r.inflated += static_cast<uint64_t>(PyBytes_GET_SIZE(message.get()));
  // The packed message, read on a reader of its own: the same schema,
  // checks and nesting, its own positions. Its trail holds a step for each
  // level of nesting, kilobytes: packing nests as deep as objects do, and
  // a trail a level would outgrow the stack between two of its checks.
  std::unique_ptr<ErrorTrail> trail;
  if (r.trail) {
    trail.reset(new (std::nothrow) ErrorTrail);
    if (!trail) {
      PyErr_NoMemory();
      mark_failure(r, at);
      return nullptr;
    }
  }
  Reader inner;
  inner.data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(message.get()));
  inner.length = static_cast<uint32_t>(PyBytes_GET_SIZE(message.get()));
  inner.pos = 0;
  inner.error = false;
  inner.depth = r.depth;
  inner.early_slots = 0;
  inner.compiler = r.compiler;
  inner.strict = r.strict;
  inner.omit_absent = r.omit_absent;
  inner.trail = trail.get();
  inner.any = r.any;
  inner.enclosing = r.enclosing;
  inner.inflated = r.inflated;
  Ref value = Ref::steal(_read_object(inner, param, level));
  if (value && inner.error) {
    value = Ref();
    PyErr_Format(PyExc_ValueError, "the packed message ends inside a value (it has %u bytes)", inner.length);
  } else if (value && r.strict && inner.pos > inner.length) {
    // As a strict codec refuses a message whose last byte string's padding
    // is cut off.
    value = Ref();
    PyErr_Format(PyExc_ValueError, "the packed message ends inside the padding of its last byte string "
                 "(it has %u bytes)", inner.length);
  } else if (value && r.strict && inner.pos < inner.length) {
    value = Ref();
    PyErr_Format(PyExc_ValueError, "%llu bytes left after the packed message",
                 static_cast<unsigned long long>(inner.length - inner.pos));
  }
  if (!value) {
    // The place is the packing object; what went wrong, where in what it
    // packs.
    if (r.trail) {
      r.trail->adopt_steps(*trail);
      r.trail->mark(at);
    }
    // (A cursor past the end, in a cut padding, stands at the end.)
    const uint64_t where =
        trail && trail->marked() ? trail->position() : std::min<uint64_t>(inner.pos, inner.length);
    PyObject* cause = PyErr_GetRaisedException();
    if (passes_as_is(cause)) {
      PyErr_SetRaisedException(cause);
      return nullptr;
    }
    Ref text = Ref::steal(describe_error(cause));
    if (text) {
      PyErr_Format(PyExc_ValueError, "in the packed message, at byte %llu: %U",
                   static_cast<unsigned long long>(where), text.get());
      PyObject* error = PyErr_GetRaisedException();
      PyException_SetCause(error, cause);
      PyErr_SetRaisedException(error);
    } else {
      Py_DECREF(cause);
    }
    return nullptr;
  }
  return value.release();
}

// New reference: the dict of the object at the cursor, or None with `error`
// set when not even its id is there. A strict reader refuses an object
// that is not of the type that `level` of `param` declares.
// The object at `level` of `param`, in a call whose places of any object
// hold more than the schema's own objects where `Any`.
template <bool Any>
VELTO_ALWAYS_INLINE PyObject* read_object_as(Reader& r, const TLParam* param, uint32_t level) noexcept {
  NestingGuard guard(r.depth, kWhileDecoding);
  if (!guard.ok()) return nullptr;
  if (!r.has(4)) {
    fail_short(r, r.pos);
    return Py_NewRef(Py_None);
  }
  const uint32_t id = _read_int32(r);
  const TLConstructor* record = find_by_id(r.compiler, id);
  if (!record) return Any ? read_unknown_at(r, id, param, level) : refuse_unknown_id(r, id, param, level);
  if constexpr (Any) {
    // The packing constructor of this call's codec (not one of the other
    // schema's, whose codec's packing this call does not use).
    if (record == r.any->packed) return read_packed(r, record, param, level);
  }
  if (r.strict) {
    if (!fits_place(record, param, level)) return refuse_type(r, record, param, level);
  }
  return read_fields_of<Any>(r, record);
}

VELTO_NOINLINE PyObject* read_object_with_any(Reader& r, const TLParam* param, uint32_t level) noexcept {
  return read_object_as<true>(r, param, level);
}

// Most calls read the schema's objects alone: they pay for one test of the
// other kind.
PyObject* read_object_fields(Reader& r, const TLParam* param, uint32_t level) noexcept {
  if (r.any) [[unlikely]] return read_object_with_any(r, param, level);
  return read_object_as<false>(r, param, level);
}

// The most element slots a parser keeps between calls: enough for the
// vectors of ordinary messages, not for whatever the largest one needed.
constexpr size_t kKeptItems = 1 << 16;

void keep_item_block(TLParser* self, ItemStack& items) noexcept {
  size_t cap = 0;
  PyObject** block = items.give_up_block(&cap);
  if (!block) return;
  if (self->items || cap > kKeptItems) {
    PyMem_Free(block);
    return;
  }
  self->items = block;
  self->items_cap = cap;
}

}  // namespace

PyObject* _read_vector(Reader& r, const TLParam* param, uint32_t level) noexcept {
  return traced(Op::ReadVector, read_vector_elements(r, param, level, true));
}

PyObject* _read_bare_vector(Reader& r, const TLParam* param, uint32_t level) noexcept {
  return traced(Op::ReadVector, read_vector_elements(r, param, level, false));
}

PyObject* _read_object(Reader& r, const TLParam* param, uint32_t level) noexcept {
  return traced(Op::ReadObject, read_object_fields(r, param, level));
}

PyObject* _read_bare_object(Reader& r, const TLParam* param, uint32_t level) noexcept {
  NestingGuard guard(r.depth, kWhileDecoding);
  if (!guard.ok()) return traced(Op::ReadObject, nullptr);
  return traced(Op::ReadObject, read_fields(r, type_level(param, level)->bare));
}

PyObject* decode_message(TLParser* self, const uint8_t* data, uint32_t length, uint64_t start,
                         DecodeCall& call) noexcept {
  HeldCompiler compiler(self);
  if (!compiler.get()) return nullptr;
  // Field by field: a braced initialiser zeroes the whole reader first,
  // the element stack's inline slots included, on every call.
  Reader r;
  r.data = data + start;
  r.length = static_cast<uint32_t>(length - start);
  r.pos = 0;
  r.error = false;
  r.depth = 0;
  r.early_slots = 0;
  r.compiler = compiler.get();
  r.strict = call.strict;
  r.omit_absent = call.omit_absent;
  r.trail = call.trail;
  r.any = call.any;
  r.enclosing = Py_None;
  uint64_t inflated = 0;
  r.inflated = &inflated;
  // The parser's block is taken for the call, so that a call that runs
  // meanwhile on the same parser (from a finaliser the collector runs)
  // finds none and makes its own.
  r.items.adopt(std::exchange(self->items, nullptr), std::exchange(self->items_cap, 0));
  PyObject* result = call.type ? _read_value(r, call.type->kind, call.type, 0) : _read_object(r);
  keep_item_block(self, r.items);
  call.end = start + r.pos;
  call.short_input = r.error;
  return result;
}

PyObject* unpack(TLParser* self, PyObject* data) noexcept {
  if (data == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return nullptr;
  }
  const Py_ssize_t size = PyBytes_GET_SIZE(data);
  if (static_cast<size_t>(size) > UINT32_MAX) {
    PyErr_Format(PyExc_OverflowError,
                 "cannot unpack %zd bytes: a TL message is at most 4294967295 bytes", size);
    return nullptr;
  }
  DecodeCall call;
  Ref result = Ref::steal(decode_message(self, reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data)),
                                         static_cast<uint32_t>(size), 0, call));
  if (!result) return nullptr;
  if (call.short_input) {
    PyErr_Format(PyExc_RuntimeError, "Parse error at position %llu",
                 static_cast<unsigned long long>(call.end));
    return nullptr;
  }
  return result.release();
}

}  // namespace velto
