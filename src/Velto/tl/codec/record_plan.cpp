// Making a record's plan from the record, and releasing it.
#include "codec/record_plan.h"

#include <algorithm>
#include <bit>

#include "core/ref.h"
#include "core/state.h"
#include "schema/fields.h"
#include "schema/type_kind.h"

namespace velto {

namespace {

void release_plan(RecordPlan* plan) noexcept {
  if (!plan) return;
  Py_CLEAR(plan->dict_template);
  if (plan->param_order) {
    for (ParamOrder* at = plan->param_order; at->name; ++at) Py_CLEAR(at->alias);
  }
  PyMem_RawFree(plan->param_table);
  PyMem_RawFree(plan->present_by_bit);
  if (PresentLayouts* layouts = plan->present_layouts) {
    for (uint32_t i = 0; i < layouts->used; ++i) Py_CLEAR(layouts->layout[i]);
    PyMem_RawFree(layouts);
  }
  PyMem_RawFree(plan);
}

// Owns a plan being made, so that one that fails halfway is released.
class PlanHolder {
 public:
  PlanHolder() noexcept : plan_(static_cast<RecordPlan*>(PyMem_RawCalloc(1, sizeof(RecordPlan)))) {
    if (!plan_) PyErr_NoMemory();
  }
  PlanHolder(const PlanHolder&) = delete;
  PlanHolder& operator=(const PlanHolder&) = delete;
  ~PlanHolder() { release_plan(plan_); }
  RecordPlan* get() const noexcept { return plan_; }
  RecordPlan* release() noexcept {
    RecordPlan* plan = plan_;
    plan_ = nullptr;
    return plan;
  }

 private:
  RecordPlan* plan_;
};

// The decoded object's key layout: its keys in the order decoding stores
// them, each holding what an absent value decodes to, so that only present
// values need storing.
bool build_layout(const TLConstructor* record, RecordPlan* plan) noexcept {
  Ref layout = Ref::steal(PyDict_New());
  if (!layout || PyDict_SetItem(layout.get(), ident(Id::underscore), record->py_name) < 0) {
    return false;
  }
  for (int32_t i = 0; i < record->param_count; ++i) {
    const TLParam& p = record->params[i];
    if (is_flag_word(&p)) continue;
    // A plain parameter is never absent from a complete object; None
    // holds its place until its value is stored.
    PyObject* absent = is_flagged(&p) ? absent_value(&p) : Py_None;
    if (PyDict_SetItem(layout.get(), p.py_name, absent) < 0) return false;
  }
  // Holding only str keys and atomic values, the layout can be in no cycle:
  // untracked, it is out of the collector's sight, and so out of reach of
  // Python code that looks for objects through the collector.
  PyObject_GC_UnTrack(layout.get());
  plan->dict_template = layout.release();
  return true;
}

// For a record of at most 64 parameters, each flag word at most once and
// no parameter sharing another's name: the flagged parameters each bit of
// each word makes present (see RecordPlan::present_by_bit).
bool build_present_by_bit(const TLConstructor* record, RecordPlan* plan) noexcept {
  if (record->param_count > kMaskedParams || !plan->flagged) return true;
  int32_t word_at[2] = {-1, -1};
  for (int32_t i = 0; i < record->param_count; ++i) {
    const TLParam& p = record->params[i];
    if (p.shadowed) return true;
    if (!is_flag_word(&p)) continue;
    if (word_at[flag_word_index(&p)] >= 0) return true;  // a word read twice: visit every parameter
    word_at[flag_word_index(&p)] = i;
  }
  auto* table = static_cast<uint64_t(*)[32]>(PyMem_RawCalloc(2, sizeof(uint64_t[32])));
  if (!table) {
    PyErr_NoMemory();
    return false;
  }
  for (int32_t i = 0; i < record->param_count; ++i) {
    const TLParam& p = record->params[i];
    // A parameter placed before its word sees the word as 0: never present.
    if (!is_flagged(&p) || word_at[p.flag_word] < 0 || i < word_at[p.flag_word]) continue;
    table[p.flag_word][std::countr_zero(p.flag_mask)] |= uint64_t{1} << i;
  }
  plan->present_by_bit = table;
  const int32_t last_word = std::max(word_at[0], word_at[1]);
  bool words_lead = last_word >= 0;
  for (int32_t i = 0; i <= last_word; ++i) words_lead = words_lead && is_flag_word(&record->params[i]);
  plan->leading_words = words_lead ? static_cast<uint32_t>(last_word + 1) : 0;
  return true;
}

// New reference: a str of the same text as `text` (which may hold a NUL),
// interned; the schema's own str is left as it is. Null with an exception
// set.
PyObject* interned_copy(PyObject* text) noexcept {
  PyObject* copy = PyUnicode_FromKindAndData(PyUnicode_KIND(text), PyUnicode_DATA(text),
                                             PyUnicode_GET_LENGTH(text));
  if (copy) PyUnicode_InternInPlace(&copy);
  return copy;
}

// The table that finds a parameter from a dict key. A record whose
// parameters share a name gets none.
bool build_param_table(const TLConstructor* record, RecordPlan* plan) noexcept {
  uint32_t named = 0;
  for (int32_t i = 0; i < record->param_count; ++i) {
    const TLParam& p = record->params[i];
    if (p.shadowed) return true;
    if (!is_flag_word(&p)) ++named;
  }
  uint32_t size = 4;
  while (size < 2 * named) size *= 2;
  auto* table = static_cast<ParamSlot*>(
      PyMem_RawCalloc(1, size * sizeof(ParamSlot) + (named + 1) * sizeof(ParamOrder)));
  if (!table) {
    PyErr_NoMemory();
    return false;
  }
  static_assert(sizeof(ParamSlot) % alignof(ParamOrder) == 0);
  // Owned by the plan from here, with the names placed so far: the order's
  // first free entry ends it.
  plan->param_table = table;
  plan->param_order = reinterpret_cast<ParamOrder*>(table + size);
  uint32_t placed = 0;
  for (int32_t i = 0; i < record->param_count; ++i) {
    const TLParam& p = record->params[i];
    if (is_flag_word(&p)) continue;
    PyObject* alias = interned_copy(p.py_name);
    if (!alias) {
      plan->param_table = nullptr;
      for (uint32_t k = 0; k < placed; ++k) Py_DECREF(plan->param_order[k].alias);
      plan->param_order = nullptr;
      PyMem_RawFree(table);
      return false;
    }
    const uint32_t position = placed++;
    const Py_hash_t hash = PyObject_Hash(p.py_name);
    uint32_t slot = static_cast<uint32_t>(hash) & (size - 1);
    while (table[slot].name) slot = (slot + 1) & (size - 1);
    table[slot] = {p.py_name, alias, hash, i, position};
    plan->param_order[position] = {p.py_name, alias, &p, i};
  }
  plan->param_mask = size - 1;
  return true;
}

// New, owned: the plan of the complete `record`, or null with an exception
// set.
RecordPlan* make_plan(const TLConstructor* record) noexcept {
  PlanHolder holder;
  RecordPlan* plan = holder.get();
  if (!plan) return nullptr;
  bool scalar_fields = false;
  if (record->param_count <= kMaskedParams) {
    scalar_fields = true;
    for (int32_t i = 0; i < record->param_count; ++i) {
      const TLParam& p = record->params[i];
      const uint64_t bit = uint64_t{1} << i;
      (is_flagged(&p) ? plan->flagged : plan->always_written) |= bit;
      if (p.shares_bit) {
        plan->grouped |= bit;
        plan->group_bits[p.flag_word] |= p.flag_mask;
      }
      if (is_container(p.kind)) scalar_fields = false;
    }
  }
  if (!build_layout(record, plan) || !build_param_table(record, plan) ||
      !build_present_by_bit(record, plan)) {
    return nullptr;
  }
  // "_" and the plain parameters; a name that two parameters share is one
  // key, so such a record counts only "_".
  plan->keys_at_least = 1;
  for (int32_t i = 0; i < record->param_count; ++i) {
    const TLParam& p = record->params[i];
    if (p.shadowed) {
      plan->keys_at_least = 1;
      break;
    }
    if (p.role == ParamRole::plain) ++plan->keys_at_least;
  }
  plan->direct = scalar_fields && plan->param_table;
  plan->direct_strict = plan->direct && !plan->grouped;
  return holder.release();
}

// Gives `record` its plan, or a new one for its kinds as they are now: the
// old one stays until the new one is complete, so that a record always has
// a whole plan.
bool give_plan(TLConstructor* record) noexcept {
  RecordPlan* plan = make_plan(record);
  if (!plan) return false;
  release_plan(record->plan);
  record->plan = plan;
  return true;
}

}  // namespace

const RecordHooks kRecordPlans = {give_plan, release_plan};

}  // namespace velto
