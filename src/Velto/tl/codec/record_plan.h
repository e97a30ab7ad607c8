// What the codec keeps beside each record to read and write its objects
// quickly: the decoded dict's layout, the table that finds a parameter from
// a dict key, masks of the parameters by role, and the parameters each flag
// bit makes present.
//
// Every fact here follows from the record as the schema compiled it: made
// once the record is complete (and again once the types are resolved, which
// may change its kinds), released with the record. A change of how the
// codec goes faster is a change here, never of the schema's records.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

#include "schema/records.h"

namespace velto {

// The widest record whose parameters the masks of a plan cover, one bit
// each.
inline constexpr int32_t kMaskedParams = 64;

// One parameter name of a record, for finding the parameter of a dict key.
struct ParamSlot {
  PyObject* name;  // borrowed: the parameter's py_name; null marks a free slot
  PyObject* alias;  // borrowed: the interned str of the same text
  Py_hash_t hash;
  int32_t index;
  uint32_t position;  // in the plan's param_order
};

// One parameter name in the order of a decoded dict's keys: the key that
// follows in such a dict is recognised by identity, with no probe.
struct ParamOrder {
  PyObject* name;   // borrowed: the parameter's py_name
  // Strong: the interned str of the same text, as Python code's literals
  // are, so that their keys are recognised by identity when packing.
  PyObject* alias;
  const TLParam* param;  // borrowed: params[index]
  int32_t index;
};

// The layouts of a record's dicts decoded without their absent fields, one
// for each set of present fields met first, up to kSlots of them: real
// traffic repeats a few combinations of flags, and a dict copied from the
// layout of its keys costs less than one whose keys are entered one by one.
struct PresentLayouts {
  static constexpr uint32_t kSlots = 8;
  uint32_t used;
  uint64_t present[kSlots];  // bit i standing for params[i]
  // Strong: {"_": name, each present parameter: None, or True for a bit},
  // untracked, as the plan's own layout is.
  PyObject* layout[kSlots];
};

struct RecordPlan {
  // Strong: the decoded object's key layout, {"_": py_name, each parameter
  // that is not a flag word: its absent value}. Decoding copies it and sets
  // the values, so every decoded dict gets a table sized and keyed once.
  // Holding only str keys and atomic values, it is untracked once built,
  // so no Python code can reach it through the cycle collector.
  PyObject* dict_template;
  // Owned: the names of the parameters that are not flag words, in an
  // open-addressing table of param_mask + 1 slots, so that an object's dict
  // can be read in one pass over its items. Null when two parameters share
  // a name (the encoder then looks each one up).
  ParamSlot* param_table;
  uint32_t param_mask;
  // In the same block, after the table: those parameters in their order,
  // which is the order of a decoded dict's keys after "_", then an entry
  // of null names that no key is, so that the order's end needs no test.
  ParamOrder* param_order;
  // For a record of at most 64 parameters, bit i standing for params[i]:
  // those written whatever the dict holds (flag words and plain
  // parameters), the flagged ones, and of those the ones that share their
  // bit with another.
  uint64_t always_written;
  uint64_t flagged;
  uint64_t grouped;
  // The bits of each flag word that the grouped fields are on: where none
  // is set, no group needs a look.
  uint32_t group_bits[2];
  // A record of at most 64 parameters none of which holds an object or a
  // vector, with a table of its names. Writing such an object's values runs
  // no Python code when they are of their kinds' exact built-in types, so
  // the encoder may write it straight from a dict's items: by the rules of
  // a lenient codec (`direct`), and of a strict one when none of its fields
  // shares a bit with another, whose presence then is each field's own
  // (`direct_strict`).
  bool direct;
  bool direct_strict;
  // Owned, or null: for a record of at most 64 parameters with flagged ones
  // and flag words of its own ("flags" and "flags2" once each at most), for
  // each of the two words and each of its bits, the flagged parameters
  // placed after the word that the bit makes present. A decoder that copies
  // the layout (which holds the absent values already) then visits only the
  // parameters that are there.
  uint64_t (*present_by_bit)[32];
  // The keys that every dict of the record decoded without its absent
  // fields has: "_" and the plain parameters. Such a dict is made that
  // large, so that one past the smallest table is not resized as it fills
  // with them, and never larger than it will be.
  Py_ssize_t keys_at_least;
  // Of a record with present_by_bit whose flag words come before every
  // other parameter, how many they are (1 or 2), and 0 for any other
  // record: once they are read, a dict without the absent fields is known
  // to the key.
  uint32_t leading_words;
  // Owned, or null until a dict of the record is decoded so: filled in
  // during decoding, whatever else of the plan stays as it was made.
  mutable PresentLayouts* present_layouts;
};

// What a compile of a schema that the codec reads is made with
// (SchemaOptions::hooks): each record gets its plan.
extern const RecordHooks kRecordPlans;

// The plan of `record`, which every record that a compile built has.
inline const RecordPlan* plan_of(const TLConstructor* record) noexcept { return record->plan; }

// The slot of the parameter named by the exact str `key` (whose hash is
// `hash`), or null; `plan` has a table.
inline const ParamSlot* find_param(const RecordPlan* plan, PyObject* key, Py_hash_t hash) noexcept {
  const uint32_t mask = plan->param_mask;
  for (uint32_t i = static_cast<uint32_t>(hash) & mask;; i = (i + 1) & mask) {
    const ParamSlot& slot = plan->param_table[i];
    // Keys written as literals in Python code are the interned strs, keys
    // of decoded dicts the schema's own: both are found by identity.
    if (slot.name == key || slot.alias == key) return &slot;
    if (!slot.name) return nullptr;
    if (slot.hash == hash && PyUnicode_GET_LENGTH(slot.name) == PyUnicode_GET_LENGTH(key) &&
        PyUnicode_KIND(slot.name) == PyUnicode_KIND(key) &&
        std::memcmp(PyUnicode_DATA(slot.name), PyUnicode_DATA(key),
                    static_cast<size_t>(PyUnicode_GET_LENGTH(key)) * PyUnicode_KIND(key)) == 0) {
      return &slot;
    }
  }
}

}  // namespace velto
