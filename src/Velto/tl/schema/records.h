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
#include <string>
#include <string_view>
#include <unordered_map>

#include "schema/type_kind.h"

namespace velto {

// What a parameter is on the wire, derived once from its name and condition
// so that the codec never compares names.
enum class ParamRole : uint8_t {
  plain,        // always present
  flags,        // the object's first flag word
  flags2,       // the object's second flag word
  conditional,  // present when its flag bit is set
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
  // For a vector: the element kind at each nesting level, from the element
  // text derived level by level; the last entry holds for every deeper level.
  TLTypeKind* element_kinds;  // owned, null unless kind is TL_VECTOR
  uint32_t element_levels;
};

struct TLConstructor {
  uint32_t id;
  char* name;       // owned
  char* type_name;  // owned
  TLParam* params;  // owned, null when param_count is 0
  int32_t param_count;
  PyObject* py_name;  // strong: the name as a str, the value under "_"
};

struct TLSchema {
  TLConstructor* constructors;  // owned, count records, never resized
  int32_t count;
  // Owned: the table this one replaced, kept while something that may still
  // point into it is running (see TLSchemaCompiler::users).
  TLSchema* previous;
};

// Hashes heterogeneously, so lookups by a borrowed view need no std::string.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using IdIndex = std::unordered_map<uint32_t, TLConstructor*>;
using NameIndex = std::unordered_map<std::string, TLConstructor*, NameHash, std::equal_to<>>;

struct TLSchemaCompiler {
  PyObject_HEAD
  TLSchema* schema;
  IdIndex id_index;      // borrowed pointers into the tables
  NameIndex name_index;  // keyed by the name up to its first NUL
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

// Releases the current table (with every earlier one it keeps) and empties
// both indexes. Cannot fail; harmless when nothing is compiled.
void _free_schema(TLSchemaCompiler* self) noexcept;

inline const TLConstructor* find_by_id(const TLSchemaCompiler* self, uint32_t id) noexcept {
  auto it = self->id_index.find(id);
  return it == self->id_index.end() ? nullptr : it->second;
}

inline const TLConstructor* find_by_name(const TLSchemaCompiler* self,
                                         std::string_view name) noexcept {
  auto it = self->name_index.find(name);
  return it == self->name_index.end() ? nullptr : it->second;
}

// Returns an owned NUL-terminated copy of the first `size` bytes of `text`,
// cut at the first NUL, or null when memory runs out (no exception set).
char* copy_text(const char* text, size_t size) noexcept;

}  // namespace velto
