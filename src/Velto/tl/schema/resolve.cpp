// Resolving type texts: the schema's types numbered, each level of each
// parameter tied to the type it must hold, and in TL mode the TL
// language's own forms read from the structure of each text.
#include "schema/resolve.h"

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/errors.h"
#include "schema/constructor.h"
#include "schema/fields.h"

namespace velto {

namespace {

struct TypeInfo {
  int32_t id;
  int32_t constructors;
  const TLConstructor* first;  // borrowed
};

// The schema's types and constructors by name, as the type texts of its
// parameters name them.
struct Names {
  std::unordered_map<std::string_view, TypeInfo> types;
  std::unordered_map<std::string_view, const TLConstructor*> constructors;
};

// One level of a type text as the TL language reads it.
struct Level {
  TLTypeKind kind;
  std::string_view text;  // the whole text of this level
  std::string_view name;  // the type or constructor named, for an object
  bool variable;          // "!X": a type variable, which takes any object
};

bool is_name_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '#';
}

// The kind the TL language gives a type name of its own, or TL_OBJECT.
TLTypeKind builtin_kind(std::string_view name) noexcept {
  for (const KindNames& row : kKindNames) {
    for (std::string_view known : row.tl_names) {
      if (!known.empty() && known == name) return row.kind;
    }
  }
  return TL_OBJECT;
}

// Reads `text` into `levels`, outermost first: [%|!]Name, Vector<T> or
// vector<T>. Returns what is wrong with it, or null.
const char* read_type_text(std::string_view text, std::vector<Level>& levels) {
  for (;;) {
    std::string_view whole = text;
    char mark = 0;
    if (!text.empty() && (text[0] == '%' || text[0] == '!')) {
      mark = text[0];
      text.remove_prefix(1);
    }
    size_t n = 0;
    while (n < text.size() && is_name_char(text[n])) ++n;
    if (n == 0) return "it is not a type";
    const std::string_view name = text.substr(0, n);
    text.remove_prefix(n);
    if (text.empty()) {
      const TLTypeKind kind = mark == '%' ? TL_BARE_OBJECT : mark == '!' ? TL_OBJECT : builtin_kind(name);
      levels.push_back({kind, whole, name, mark == '!'});
      return nullptr;
    }
    if (mark || text.front() != '<' || text.back() != '>') return "it is not a type";
    if (name == "Vector") {
      levels.push_back({TL_VECTOR, whole, {}, false});
    } else if (name == "vector") {
      levels.push_back({TL_BARE_VECTOR, whole, {}, false});
    } else {
      return "no type but Vector and vector takes a parameter";
    }
    text = text.substr(1, text.size() - 2);
  }
}

class Resolver {
 public:
  Resolver(TLSchema* schema, const SchemaOptions& options) : schema_(schema), options_(options) {}

  // Resolves `p`, a parameter of no record that stands for a type text of
  // its own, in a schema resolved already: a name there must be one of the
  // schema's types or constructors (or Object), and it can be no call.
  bool resolve_alone(TLParam* p) {
    collect_names();
    alone_ = true;
    visiting_.assign(static_cast<size_t>(schema_->count), 0);
    return resolve_param(nullptr, p) && (options_.mode == WireMode::compact || check_vectors_of(nullptr, p));
  }

  bool run() {
    number_types();
    for (int32_t r = 0; r < schema_->count; ++r) {
      TLConstructor* record = &schema_->constructors[r];
      if (options_.mode == WireMode::tl && !check_conditions(record)) return false;
      find_variables(record);
      for (int32_t i = 0; i < record->param_count; ++i) {
        if (!resolve_param(record, &record->params[i])) return false;
      }
    }
    return options_.mode == WireMode::compact || check_vectors();
  }

 private:
  // The names of a schema whose types are numbered already.
  void collect_names() {
    for (int32_t r = 0; r < schema_->count; ++r) {
      TLConstructor* record = &schema_->constructors[r];
      if (record->is_method) continue;
      auto [at, added] = names_.types.try_emplace(record->type_name, TypeInfo{record->type_id, 0, record});
      ++at->second.constructors;
      names_.constructors[record->name] = record;
    }
  }

  void number_types() {
    std::vector<const char*> type_names;
    for (int32_t r = 0; r < schema_->count; ++r) {
      TLConstructor* record = &schema_->constructors[r];
      if (record->is_method) continue;
      auto [at, added] = names_.types.try_emplace(
          record->type_name, TypeInfo{static_cast<int32_t>(type_names.size()), 0, record});
      if (added) type_names.push_back(record->type_name);
      ++at->second.constructors;
      record->type_id = at->second.id;
      // A later constructor of one name replaces the earlier, as in the
      // compiler's name index.
      names_.constructors[record->name] = record;
    }
    auto* table = static_cast<const char**>(
        PyMem_RawMalloc((type_names.size() ? type_names.size() : 1) * sizeof(const char*)));
    if (!table) throw std::bad_alloc();
    // A schema of methods alone has no types (and an empty vector may have
    // no storage to copy from).
    if (!type_names.empty()) std::memcpy(table, type_names.data(), type_names.size() * sizeof(const char*));
    schema_->type_names = table;
    schema_->type_count = static_cast<int32_t>(type_names.size());
  }

  bool refuse(const TLConstructor* record, const TLParam* p, std::string_view text,
              const char* reason) {
    if (!record) {
      PyErr_Format(PyExc_ValueError, "type '%s': %s", p->type_name, reason);
      return false;
    }
    PyErr_Format(PyExc_ValueError, "%s: parameter '%s' of type '%.*s': %s", record->name, p->name,
                 static_cast<int>(text.size()), text.data(), reason);
    return false;
  }

  bool refuse_unknown(const TLParam* p, std::string_view name) {
    const std::string reason = "no type or constructor of the schema is named '" + std::string(name) + "'";
    return refuse(nullptr, p, {}, reason.c_str());
  }

  // Whether `name`, given for an object by a type text of its own, is one
  // of the schema's types or constructors, or Object. In a parameter any
  // other name is a type variable; no message is of one.
  bool known_name(std::string_view name) const {
    return name == "Object" || names_.types.count(name) || names_.constructors.count(name);
  }

  // The type an object named `name` must be of: one of the schema's, or
  // any object for Object and the type variables of the record being
  // resolved, whatever the schema declares of those names.
  int32_t type_of(std::string_view name) const {
    if (name == "Object" || is_variable(name)) return kAnyObject;
    auto at = names_.types.find(name);
    return at == names_.types.end() ? kAnyObject : at->second.id;
  }

  bool is_variable(std::string_view name) const {
    for (std::string_view variable : variables_) {
      if (variable == name) return true;
    }
    return false;
  }

  // The type variables of `record` (type_variable_of).
  void find_variables(const TLConstructor* record) {
    variables_.clear();
    for (int32_t i = 0; i < record->param_count; ++i) {
      const std::string_view variable = type_variable_of(&record->params[i]);
      if (!variable.empty()) variables_.push_back(variable);
    }
  }

  // On the TL wire a flagged parameter's bit is in a flag word placed
  // before it: the word is read first. An object keeps two, "flags" and
  // "flags2"; a condition on any other word, or on one that comes later,
  // would be read from a word that is not yet or never there.
  bool check_conditions(const TLConstructor* record) {
    bool seen[2] = {false, false};
    for (int32_t i = 0; i < record->param_count; ++i) {
      const TLParam* p = &record->params[i];
      if (is_flag_word(p)) {
        seen[flag_word_index(p)] = true;
        continue;
      }
      if (!is_flagged(p)) continue;
      const std::string_view text = p->type_name;
      const std::string_view condition = text.substr(0, text.find('?'));
      const std::string_view word = condition.substr(0, condition.find('.'));
      if (word != "flags" && word != "flags2") {
        return refuse(record, p, text,
                      "a condition is on a flag word 'flags' or 'flags2' (the two an object keeps)");
      }
      if (word.size() == condition.size()) {
        return refuse(record, p, text, "a condition names a bit: 'flags.N?T'");
      }
      if (!seen[p->flag_word]) {
        return refuse(record, p, text, p->flag_word ? "its flag word is no earlier 'flags2:#' parameter"
                                                    : "its flag word is no earlier 'flags:#' parameter");
      }
    }
    return true;
  }

  bool resolve_param(const TLConstructor* record, TLParam* p) {
    if (options_.mode == WireMode::compact) {
      // The kinds are Velto.tl's; only the type an object must be of is
      // added, from the level's text with a bare mark taken off.
      for (uint32_t k = 0; k < p->level_count; ++k) {
        TypeLevel& level = p->levels[k];
        if (level.kind != TL_OBJECT || !level.text) continue;
        std::string_view text = level.text;
        if (!text.empty() && text[0] == '!') {
          if (alone_) return refuse(record, p, text, "a call's place is no type of a message");
          level.type = kAnyMethod;
          continue;
        }
        if (!text.empty() && text[0] == '%') text.remove_prefix(1);
        if (alone_ && !known_name(text)) return refuse_unknown(p, text);
        level.type = type_of(text);
      }
      return true;
    }
    if (is_flag_word(p)) return true;  // a word of its own, as it was read
    const std::string_view whole = proper_type_text(p->type_name);
    std::vector<Level> levels;
    if (const char* problem = read_type_text(whole, levels)) return refuse(record, p, whole, problem);
    std::vector<TypeLevel> resolved(levels.size());
    for (size_t k = 0; k < levels.size(); ++k) {
      const Level& level = levels[k];
      TypeLevel& out = resolved[k];
      out.kind = level.kind;
      out.type = kAnyObject;
      if (level.kind == TL_BARE_OBJECT) {
        auto at = names_.types.find(level.name);
        if (at == names_.types.end()) return refuse(record, p, whole, "a bare type that no constructor has");
        if (at->second.constructors != 1) {
          return refuse(record, p, whole, "a bare type needs exactly one constructor");
        }
        out.bare = at->second.first;
      } else if (level.variable) {
        if (alone_) return refuse(record, p, whole, "a call's place is no type of a message");
        out.type = kAnyMethod;  // `!X`: a call, of any method
      } else if (level.kind == TL_OBJECT) {
        if (alone_ && !known_name(level.name)) return refuse_unknown(p, level.name);
        // A type of the schema; else a constructor, bare; else a type
        // variable (or Object), which takes any object.
        if (int32_t type = type_of(level.name); type >= 0) {
          out.type = type;
        } else if (auto at = names_.constructors.find(level.name);
                   at != names_.constructors.end() && level.name != "Object" && !is_variable(level.name)) {
          out.kind = TL_BARE_OBJECT;
          out.bare = at->second;
        }
      }
    }
    // The texts were made by the compile (one per level of a vector); the
    // TL reading may have more or fewer levels, so they are made anew.
    for (uint32_t k = 0; k < p->level_count; ++k) PyMem_RawFree(p->levels[k].text);
    PyMem_RawFree(p->levels);
    p->levels = nullptr;
    p->level_count = 0;
    auto* table = static_cast<TypeLevel*>(PyMem_RawCalloc(resolved.size(), sizeof(TypeLevel)));
    if (!table) throw std::bad_alloc();
    p->levels = table;
    p->level_count = static_cast<uint32_t>(resolved.size());
    for (size_t k = 0; k < resolved.size(); ++k) {
      table[k] = resolved[k];
      table[k].text = copy_text(levels[k].text.data(), levels[k].text.size());
      if (!table[k].text) throw std::bad_alloc();
    }
    p->kind = table[0].kind;
    p->by_bit = kKindNames[p->kind].by_bit;
    return true;
  }

  // The fewest bytes a value of `kind` takes on the wire; for a bare
  // object, those of its constructor's fields.
  uint32_t least_size(TLTypeKind kind, const TLConstructor* bare) {
    if (kind != TL_BARE_OBJECT) return kKindNames[kind].least_size;
    int8_t& state = visiting_[static_cast<size_t>(bare - schema_->constructors)];
    // A bare type that holds itself takes no bytes of its own at that
    // point: its decoding ends at the depth bound.
    if (state) return 0;
    state = 1;
    uint32_t size = 0;
    for (int32_t i = 0; i < bare->param_count && size == 0; ++i) {
      const TLParam* p = &bare->params[i];
      if (is_flag_word(p)) {
        size = kKindNames[TL_INT].least_size;
      } else if (!is_flagged(p)) {
        const TypeLevel* own = type_level(p, 0);
        size = least_size(p->kind, own ? own->bare : nullptr);
      }
    }
    state = 0;
    return size;
  }

  // A vector whose elements could take no bytes would let a count of
  // billions be read from a few bytes.
  bool check_vectors() {
    visiting_.assign(static_cast<size_t>(schema_->count), 0);
    for (int32_t r = 0; r < schema_->count; ++r) {
      const TLConstructor* record = &schema_->constructors[r];
      for (int32_t i = 0; i < record->param_count; ++i) {
        if (!check_vectors_of(record, &record->params[i])) return false;
      }
    }
    return true;
  }

  bool check_vectors_of(const TLConstructor* record, const TLParam* p) {
    for (uint32_t k = 0; k + 1 < p->level_count; ++k) {
      const TLTypeKind kind = p->levels[k].kind;
      if (kind != TL_VECTOR && kind != TL_BARE_VECTOR) continue;
      const TypeLevel& element = p->levels[k + 1];
      if (least_size(element.kind, element.bare) == 0) {
        return refuse(record, p, p->levels[0].text,
                      "a vector of elements that can take no bytes cannot be read safely");
      }
    }
    return true;
  }

  TLSchema* schema_;
  const SchemaOptions& options_;
  Names names_;
  std::vector<int8_t> visiting_;  // per record: its least size is being found
  std::vector<std::string_view> variables_;  // of the record being resolved
  bool alone_ = false;  // resolving a type text of its own (resolve_alone)
};

}  // namespace

bool resolve_type_text(TLSchema* schema, std::string_view text, const SchemaOptions& options,
                       TLParam* out) noexcept {
  try {
    out->type_name = copy_text(text.data(), text.size());
    out->name = copy_text("", 0);
    if (!out->type_name || !out->name) throw std::bad_alloc();
    if (text.find('?') != std::string_view::npos || std::strlen(out->type_name) != text.size()) {
      PyErr_Format(PyExc_ValueError, "type '%.*s': a type of a message has no condition and no NUL",
                   static_cast<int>(text.size()), text.data());
      return false;
    }
    out->kind = classify_type(text);
    if (!derive_param(out, options)) return false;
    Resolver resolver(schema, options);
    return resolver.resolve_alone(out);
  } catch (...) {
    set_error_from_current_exception();
    return false;
  }
}

bool resolve_types(TLSchema* schema, const SchemaOptions& options) noexcept {
  try {
    Resolver resolver(schema, options);
    return resolver.run();
  } catch (...) {
    set_error_from_current_exception();
    return false;
  }
}

}  // namespace velto
