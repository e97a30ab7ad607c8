// The compiled schema: a flat table of constructor records with their
// parameter records, and the compiler object that owns it with its two
// indexes.
//
// Names and type texts are owned NUL-terminated UTF-8 copies, so the codec can
// test them without touching Python objects. Arrays are allocated zero-filled
// and released field by field, each pointer tested first, so a table that a
// failed compile left half built can always be released. Every block comes
// from the interpreter's raw allocator (PyMem_Raw*), so that its hooks see
// them: tracemalloc counts a schema's memory, and fault injection reaches
// each of its allocations.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include "core/inline.h"
#include "schema/indexes.h"
#include "schema/type_kind.h"

namespace velto {

struct TLConstructor;

inline constexpr int32_t kAnyObject = -1;
inline constexpr int32_t kAnyMethod = -2;

// One level of a parameter's type: the parameter itself (level 0) or the
// elements of its vector (level 1), their elements (level 2), and so on.
struct TypeLevel {
  TLTypeKind kind;
  // The declared type's number in the schema's types, which an object of
  // this level must be a constructor of; kAnyObject for any object (a type
  // variable, Object, or a type no constructor has), kAnyMethod for any
  // method (`!X`, a call). Only a schema compiled with its types resolved
  // sets it.
  int32_t type;
  const TLConstructor* bare;  // borrowed: the constructor of a bare object
  char* text;  // owned: the type text of the level, kept where types are resolved
};

// What a parameter is in its object, derived once from its name, its type
// and its condition (as the schema's wire mode reads them) so that the
// codec never compares names. Velto.tl's flag words are the parameters
// named "flags" and "flags2"; the TL language's are those of type `#`
// (of those names, the two words an object keeps).
enum class ParamRole : uint8_t {
  plain,    // always present
  flags,    // the object's first flag word
  flags2,   // the object's second flag word
  flagged,  // present when its flag bit is set (its type text is conditional)
};

struct TLParam {
  char* name;         // owned
  PyObject* py_name;  // strong: the schema's own str, reused as the dict key
  TLTypeKind kind;
  char* type_name;  // owned: the full type text, conditional prefix included
  int32_t is_conditional;
  int32_t flag_bit;
  int32_t flag_word;  // 0: "flags", 1: "flags2"

  // Derived when the parameter is complete.
  ParamRole role;
  // The bit selected by flag_bit. A bit number outside 0..31 selects bit
  // (flag_bit mod 32), in both directions, so an encoded value always reads
  // back and no shift is ever undefined.
  uint32_t flag_mask;
  // Owned: the levels of the parameter's type, the parameter's own first,
  // then for a vector the elements' at each nesting level, from the element
  // text derived level by level; the last entry holds for every deeper
  // level. Null (and level_count 0) for a parameter that is no vector in a
  // schema whose types are not resolved: its one level is its kind.
  TypeLevel* levels;
  uint32_t level_count;
  // An earlier parameter of the record (or "_") has the same name, so an
  // absent value must be stored rather than left as the layout has it.
  bool shadowed;
  // Its kind's by_bit: a flagged parameter that is its flag bit alone.
  bool by_bit;
  // Another flagged parameter of the record is on the same bit of the same
  // word: the bit says that both are present.
  bool shares_bit;
};

struct RecordPlan;

// What the codec keeps beside each record (codec/record_plan.h), made and
// released by the codec's own functions: the schema only holds it.
struct RecordHooks {
  // Gives the complete `record` its plan, or a new one once its types are
  // resolved; false with an exception set, the record keeping the plan it
  // had.
  bool (*make)(TLConstructor* record) noexcept;
  void (*release)(RecordPlan* plan) noexcept;
};

struct TLConstructor {
  uint32_t id;
  char* name;       // owned
  char* type_name;  // owned
  // The number of its type among the schema's types, when they are
  // resolved; -1 for a method, whose result type no object is of.
  int32_t type_id;
  bool is_method;
  TLParam* params;  // owned, null when param_count is 0
  int32_t param_count;
  // Strong: the name as a str, the value under "_"; interned, as a name
  // written as a literal in Python code is, so that such a "_" is found by
  // identity.
  PyObject* py_name;
  RecordPlan* plan;  // owned through the schema's hooks
};

struct TLSchema {
  TLConstructor* constructors;  // owned, count records, never resized
  int32_t count;
  // Owned array, when types are resolved: each type's name (borrowed from
  // the first constructor of it) by its number.
  const char** type_names;
  int32_t type_count;
  // Owned: the table this one replaced, kept while something that may still
  // point into it is running (see TLSchemaCompiler::users).
  TLSchema* previous;
  const RecordHooks* hooks;  // those that made the records' plans, which release them
};

struct TLSchemaCompiler {
  PyObject_HEAD
  TLSchema* schema;
  IdIndex id_index;      // borrowed pointers into the tables
  NameIndex name_index;  // keyed by the name up to its first NUL, as a str
  // Calls under way that hold pointers into the tables: compiles, and the
  // codec calls of the parser that owns this compiler. Each can run Python
  // code, which can compile again; an earlier table is released only when no
  // other such call is running, and kept in the chain otherwise.
  int32_t users;
};

// Marks a call that holds pointers into the compiler's tables.
class SchemaUse {
 public:
  explicit SchemaUse(TLSchemaCompiler* compiler) noexcept : compiler_(compiler) {
    ++compiler_->users;
  }
  SchemaUse(const SchemaUse&) = delete;
  SchemaUse& operator=(const SchemaUse&) = delete;
  ~SchemaUse() { --compiler_->users; }

 private:
  TLSchemaCompiler* compiler_;
};

// Releases what a parameter owns (its texts, name, levels); it can be
// released again.
void release_param(TLParam* param) noexcept;

// Releases the current table (with every earlier one it keeps) and empties
// both indexes. Cannot fail; harmless when nothing is compiled.
void _free_schema(TLSchemaCompiler* self) noexcept;

// Both lookups are inlined into the codec's loops, which make one for
// every object.
VELTO_ALWAYS_INLINE const TLConstructor* find_by_id(const TLSchemaCompiler* self, uint32_t id) noexcept {
  const IdSlot* slot = self->id_index.find(id, id);
  return slot ? slot->record : nullptr;
}

// `name` is an exact str without NUL; its hash cannot fail.
VELTO_ALWAYS_INLINE const TLConstructor* find_by_name(const TLSchemaCompiler* self, PyObject* name) noexcept {
  // The hash a str keeps once it has one: the names of decoded dicts are
  // the records' own, hashed when they were compiled.
  Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(name)->hash;
  if (hash == -1) hash = PyObject_Hash(name);
  const NameSlot* slot = self->name_index.find(name, static_cast<uint64_t>(hash));
  return slot ? slot->record : nullptr;
}

// Returns an owned NUL-terminated copy of the first `size` bytes of `text`,
// cut at the first NUL, or null when memory runs out (no exception set).
char* copy_text(const char* text, size_t size) noexcept;

}  // namespace velto
