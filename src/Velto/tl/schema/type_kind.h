// Kinds of TL values, how the schema names them, and the classification of
// type texts into them.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velto {

// The numbers are stored in the parameter records and index both tables of
// kinds, this one and the codec's, so they are fixed.
enum TLTypeKind : int32_t {
  TL_INT = 0,
  TL_LONG = 1,
  TL_DOUBLE = 2,
  TL_STRING = 3,
  TL_BYTES = 4,
  TL_BOOL = 5,
  TL_VECTOR = 6,
  TL_OBJECT = 7,
  // The forms the TL language itself gives its types, which only a schema
  // compiled for its wire (WireMode::tl) classifies texts into.
  TL_INT_SIGNED = 8,    // "int": a word, signed
  TL_LONG_SIGNED = 9,   // "long": 8 bytes, signed
  TL_INT128 = 10,       // 16 bytes, signed
  TL_INT256 = 11,       // 32 bytes, signed
  TL_BOOL_BOXED = 12,   // "Bool": the id of boolTrue or of boolFalse
  TL_TRUE = 13,         // "true": no bytes at all
  TL_BARE_VECTOR = 14,  // "vector<T>": the count and the elements, no id
  TL_BARE_OBJECT = 15,  // "%T", or a constructor's own name: its fields, no id
};

constexpr int kKindCount = 16;

// Which forms a compiled schema's values take on the wire: those of
// Velto.tl (words unsigned, Bool one word, every other type text an object
// or a vector), or those the TL language defines.
enum class WireMode : uint8_t { compact, tl };

// How a schema is compiled. Velto.tl's compiler takes the defaults; a
// codec that checks the types of nested objects, or speaks the TL wire,
// has each type text resolved against the schema's own types once all
// its entries are read.
struct RecordHooks;

struct SchemaOptions {
  explicit SchemaOptions(const RecordHooks& record_hooks) noexcept : hooks(&record_hooks) {}

  // What each record gets beside it, for the codec that reads the schema.
  const RecordHooks* hooks;
  WireMode mode = WireMode::compact;
  bool resolve_types = false;
  // Refuse a document with a key no schema has, or with no entries at all
  // (Velto.tl's compiler ignores keys it does not know).
  bool check_keys = false;
  // Borrowed, or null: a tuple of "entry.param" texts, the parameters of
  // type string that hold bytes, read and written as such.
  PyObject* binary = nullptr;
  // Null, or where the "layer" of a document whose keys are checked goes:
  // a new reference to it as an int, left null when it has none.
  PyObject** layer = nullptr;
};

// The exact built-in type that a value of a kind most often is (an int for
// every integer kind, ...), whose writing calls no Python code: none for
// the kinds that hold other values.
enum class PlainType : uint8_t { none, integer, real, text, bytes, boolean };

// What the schema knows of a kind, one row per kind: the type texts that
// name it in each wire mode, whether a conditional parameter of it is its
// flag bit alone, the fewest bytes a value of it takes, and the Python type
// its values most often are. How values of a kind travel is the codec's
// own table (codec/kinds.h).
struct KindNames {
  TLTypeKind kind;  // the row's own number, checked against its place
  // Compact mode: the type texts that are this kind exactly (an empty entry
  // is unused); or, when `prefix` is set, every text that begins with it.
  // The row with neither takes every other text.
  std::string_view names[2];
  std::string_view prefix;
  // TL mode: the type names that are this kind. Vectors, bare types and
  // the names of the schema's own types and constructors are read from the
  // structure of the text instead (schema/type_text.h).
  std::string_view tl_names[2];
  // A conditional parameter of this kind is its flag bit alone: absent it
  // decodes to False, present to True, and no value of it is written.
  bool by_bit;
  // The fewest bytes a value of the kind takes on the wire; for a bare
  // object, those of its constructor's fields (found from them).
  uint32_t least_size;
  PlainType plain;
  // The name error messages give the kind.
  std::string_view shown;
};

// Columns: kind, compact names, compact prefix, TL names, by bit, least
// size, plain, shown.
inline constexpr KindNames kKindNames[] = {
    {TL_INT, {"int", "#"}, {}, {"#", {}}, false, 4, PlainType::integer, "#"},
    {TL_LONG, {"long", {}}, {}, {}, false, 8, PlainType::integer, "long"},
    {TL_DOUBLE, {"double", {}}, {}, {"double", {}}, false, 8, PlainType::real, "double"},
    {TL_STRING, {"string", {}}, {}, {"string", {}}, false, 4, PlainType::text, "string"},
    {TL_BYTES, {"bytes", "byte"}, {}, {"bytes", {}}, false, 4, PlainType::bytes, "bytes"},
    {TL_BOOL, {"Bool", "true"}, {}, {}, true, 4, PlainType::boolean, "Bool"},
    {TL_VECTOR, {}, "Vector", {}, false, 8, PlainType::none, "Vector"},
    {TL_OBJECT, {}, {}, {}, false, 4, PlainType::none, "object"},
    {TL_INT_SIGNED, {}, {}, {"int", {}}, false, 4, PlainType::integer, "int"},
    {TL_LONG_SIGNED, {}, {}, {"long", {}}, false, 8, PlainType::integer, "long"},
    {TL_INT128, {}, {}, {"int128", {}}, false, 16, PlainType::integer, "int128"},
    {TL_INT256, {}, {}, {"int256", {}}, false, 32, PlainType::integer, "int256"},
    {TL_BOOL_BOXED, {}, {}, {"Bool", {}}, false, 4, PlainType::boolean, "Bool"},
    {TL_TRUE, {}, {}, {"true", {}}, true, 0, PlainType::boolean, "true"},
    {TL_BARE_VECTOR, {}, {}, {}, false, 4, PlainType::none, "vector"},
    {TL_BARE_OBJECT, {}, {}, {}, false, 0, PlainType::none, "bare object"},
};
static_assert(sizeof(kKindNames) / sizeof(kKindNames[0]) == kKindCount, "one row per kind");

namespace detail {
constexpr bool name_rows_in_place() noexcept {
  for (int i = 0; i < kKindCount; ++i) {
    if (kKindNames[i].kind != i) return false;
  }
  // Classification falls back on the object row, which must name nothing.
  return kKindNames[TL_OBJECT].names[0].empty() && kKindNames[TL_OBJECT].prefix.empty() &&
         kKindNames[TL_OBJECT].tl_names[0].empty();
}
}  // namespace detail
static_assert(detail::name_rows_in_place(), "each kind's row sits at its number");

// The `plain` column of the table by kind, as a compact array to index on
// the paths that ask it of every field.
inline constexpr auto kPlainTypes = [] {
  std::array<PlainType, kKindCount> column{};
  for (const KindNames& row : kKindNames) column[row.kind] = row.plain;
  return column;
}();

// The flag words an object keeps, by their index (ParamRole::flags and
// flags2): the names that Velto.tl reads as flag words whatever their
// type, and that the TL wire reads as flag words when their type is `#`.
inline constexpr std::string_view kFlagWords[2] = {"flags", "flags2"};

// Which flag word a parameter named `name` of the type text `type_text` is
// in `mode`: 0, 1, or -1 for none.
int flag_word_of(std::string_view name, std::string_view type_text, WireMode mode) noexcept;

// Whether `kind` is one of the numbers above.
inline bool is_kind(TLTypeKind kind) noexcept { return static_cast<uint32_t>(kind) < kKindCount; }

// Whether values of `kind` are objects or vectors: they decode to
// containers (lists, dicts), which the cycle collector tracks, and writing
// one can run Python code (a nested dict subclass, an iterable's methods).
inline bool is_container(TLTypeKind kind) noexcept {
  return kind == TL_VECTOR || kind == TL_OBJECT || kind == TL_BARE_VECTOR || kind == TL_BARE_OBJECT;
}

// Classifies a type text given as a Python str into `*kind`. A conditional
// text W.N?T is classified by T (the piece between the first "?" and the
// next one). False, with TypeError set, for None.
bool _parse_type(PyObject* type_text, TLTypeKind* kind) noexcept;

// The same classification on UTF-8 text (the schema's owned copies).
TLTypeKind classify_type(std::string_view type_text) noexcept;

// The element type text of a vector type text: every "Vector<" removed, then
// every ">", as a left-to-right replacement does it. Throws std::bad_alloc.
std::string vector_element_text(std::string_view type_text);

// The part of a type text that classification reads: between the first
// "?" and the next one, or the whole text.
std::string_view proper_type_text(std::string_view type_text) noexcept;

}  // namespace velto
