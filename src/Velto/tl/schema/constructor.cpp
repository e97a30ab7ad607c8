// Building one constructor record, with its parameters, its table of
// parameter names and its decoded layout, from one JSON schema entry.
#include "schema/constructor.h"

#include <bit>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/ref.h"
#include "core/state.h"
#include "schema/fields.h"

namespace velto {

namespace {

// Looks `key` up in the exact dict `dict`: `out` holds the value, or
// nothing when the key is absent. False with an exception set.
bool lookup(PyObject* dict, Id key, Ref& out) noexcept {
  return PyDict_GetItemRef(dict, ident(key), out.out()) >= 0;
}

bool is_str_or_none(PyObject* value) noexcept {
  return value == Py_None || PyUnicode_CheckExact(value);
}

// Fetches a value that must be an exact str or None: the entry's name and
// type values and both fields of a parameter.
bool require_str(PyObject* value) noexcept {
  if (is_str_or_none(value)) return true;
  raise_expected("str", value);
  return false;
}

// Sets `*slot` to an owned copy of the UTF-8 encoding of `text` (strict,
// cut at the first NUL). None fails as a call of its encode method would.
bool copy_utf8(PyObject* text, char** slot) noexcept {
  if (text == Py_None) {
    raise_none_has_no("encode");
    return false;
  }
  Py_ssize_t size;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (!utf8) return false;
  if (!(*slot = copy_text(utf8, static_cast<size_t>(size)))) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

// The constructor id: anything int() accepts, negative values taken as their
// low 32 bits in two's complement, above 0xFFFFFFFF refused.
bool convert_id(PyObject* value, uint32_t* id) noexcept {
  Ref number = Ref::borrow(value);
  if (!PyLong_CheckExact(value)) {
    number = Ref::steal(PyNumber_Long(value));
    if (!number) return false;
  }
  int negative = PyLong_IsNegative(number.get());
  if (negative < 0) return false;
  if (negative) {
    number = Ref::steal(PyNumber_And(number.get(), g_state.uint32_mask));
    if (!number) return false;
  }
  return PyLong_AsUInt32(number.get(), id) == 0;
}

// Reads the condition W.N of a conditional type text W.N?T into `param`.
bool parse_condition(PyObject* type_text, Py_ssize_t question, TLParam* param) noexcept {
  param->is_conditional = 1;
  Ref condition = Ref::steal(PyUnicode_Substring(type_text, 0, question));
  if (!condition) return false;
  Py_ssize_t dot = PyUnicode_FindChar(condition.get(), '.', 0, question, 1);
  if (dot == -2) return false;
  if (dot == -1) return true;  // no bit number: bit 0 of the first word
  Ref dot_text = Ref::steal(PyUnicode_FromStringAndSize(".", 1));
  if (!dot_text) return false;
  Ref pieces = Ref::steal(PyUnicode_Split(condition.get(), dot_text.get(), -1));
  if (!pieces) return false;
  if (PyList_GET_SIZE(pieces.get()) != 2) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    return false;
  }
  Ref bit = Ref::steal(PyNumber_Long(PyList_GET_ITEM(pieces.get(), 1)));
  if (!bit) return false;
  if (PyLong_AsInt32(bit.get(), &param->flag_bit) < 0) return false;
  int is_flags2 = PyUnicode_CompareWithASCIIString(PyList_GET_ITEM(pieces.get(), 0), "flags2");
  param->flag_word = is_flags2 == 0 ? 1 : 0;
  return true;
}

// Gives `param` its levels: `texts` (one per level, the parameter's own
// first) with their kinds. The texts are kept only when `keep_texts`.
bool set_levels(TLParam* param, const std::vector<std::string>& texts,
                const std::vector<TLTypeKind>& kinds, bool keep_texts) noexcept {
  auto* levels = static_cast<TypeLevel*>(PyMem_RawCalloc(kinds.size(), sizeof(TypeLevel)));
  if (!levels) {
    PyErr_NoMemory();
    return false;
  }
  param->levels = levels;
  param->level_count = static_cast<uint32_t>(kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    levels[i].kind = kinds[i];
    levels[i].type = -1;
    if (keep_texts && !(levels[i].text = copy_text(texts[i].data(), texts[i].size()))) {
      PyErr_NoMemory();
      return false;
    }
  }
  return true;
}

}  // namespace

// Fills the fields the codec derives from a complete parameter.
bool derive_param(TLParam* param, const SchemaOptions& options) noexcept {
  const int word = flag_word_of(param->name, param->type_name, options.mode);
  if (word == 0) {
    param->role = ParamRole::flags;
  } else if (word == 1) {
    param->role = ParamRole::flags2;
  } else if (param->is_conditional) {
    param->role = ParamRole::flagged;
  } else {
    param->role = ParamRole::plain;
  }
  param->flag_mask = uint32_t{1} << (static_cast<uint32_t>(param->flag_bit) & 31u);
  param->by_bit = kKindNames[param->kind].by_bit;
  if (param->kind != TL_VECTOR && !options.resolve_types) return true;
  try {
    // Each level strips the text again; a text that no longer changes is a
    // fixed point whose kind holds for every deeper level.
    std::vector<TLTypeKind> kinds{param->kind};
    std::vector<std::string> texts{std::string(proper_type_text(param->type_name))};
    std::string text = param->type_name;
    while (kinds.back() == TL_VECTOR) {
      std::string element = vector_element_text(text);
      const TLTypeKind kind = classify_type(element);
      kinds.push_back(kind);
      texts.emplace_back(proper_type_text(element));
      if (kind != TL_VECTOR || element == text) break;
      text.swap(element);
    }
    return set_levels(param, texts, kinds, options.resolve_types);
  } catch (...) {
    set_error_from_current_exception();
    return false;
  }
}

namespace {

bool build_param(PyObject* element, TLParam* param, const SchemaOptions& options) noexcept {
  if (element != Py_None && !PyDict_CheckExact(element)) {
    raise_expected("dict", element);
    return false;
  }
  if (element == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
    return false;
  }
  Ref name;
  if (!lookup(element, Id::name, name)) return false;
  if (!name) {
    PyErr_SetObject(PyExc_KeyError, ident(Id::name));
    return false;
  }
  if (!require_str(name.get())) return false;
  Ref type;
  if (!lookup(element, Id::type, type)) return false;
  if (!type) {
    PyErr_SetObject(PyExc_KeyError, ident(Id::type));
    return false;
  }
  if (!require_str(type.get())) return false;

  if (!copy_utf8(name.get(), &param->name)) return false;
  param->py_name = name.release();
  if (!_parse_type(type.get(), &param->kind)) return false;
  if (!copy_utf8(type.get(), &param->type_name)) return false;
  Py_ssize_t question =
      PyUnicode_FindChar(type.get(), '?', 0, PyUnicode_GET_LENGTH(type.get()), 1);
  if (question == -2) return false;
  if (question >= 0 && !parse_condition(type.get(), question, param)) return false;
  return derive_param(param, options);
}

// Marks the flagged parameters that share their bit with another one.
void mark_shared_bits(TLConstructor* record) noexcept {
  int32_t on_bit[2][32] = {};
  for (int32_t i = 0; i < record->param_count; ++i) {
    const TLParam& p = record->params[i];
    if (is_flagged(&p)) ++on_bit[p.flag_word][std::countr_zero(p.flag_mask)];
  }
  for (int32_t i = 0; i < record->param_count; ++i) {
    TLParam& p = record->params[i];
    p.shares_bit = is_flagged(&p) && on_bit[p.flag_word][std::countr_zero(p.flag_mask)] > 1;
  }
}

// Marks the parameters that an earlier one (or "_") has the name of: the
// last one decoded wins, so each stores its absent value.
bool mark_shadowed(TLConstructor* record) noexcept {
  Ref names = Ref::steal(PySet_New(nullptr));
  if (!names || PySet_Add(names.get(), ident(Id::underscore)) < 0) return false;
  for (int32_t i = 0; i < record->param_count; ++i) {
    TLParam& p = record->params[i];
    if (is_flag_word(&p)) continue;
    const int seen = PySet_Contains(names.get(), p.py_name);
    if (seen < 0 || PySet_Add(names.get(), p.py_name) < 0) return false;
    p.shadowed = seen == 1;
  }
  return true;
}

bool build_record(PyObject* entry, TLConstructor* record, const SchemaOptions& options) noexcept {
  if (entry == Py_None) {
    raise_none_has_no("get");
    return false;
  }
  // A present key wins even when it holds "" or null.
  Ref name_value;
  for (Id key : {Id::predicate, Id::method, Id::type}) {
    if (!lookup(entry, key, name_value)) return false;
    if (name_value) break;
  }
  if (!name_value) name_value = Ref::borrow(g_state.empty_str);
  if (!require_str(name_value.get())) return false;

  Ref type_value;
  if (!lookup(entry, Id::type, type_value)) return false;
  if (!type_value) type_value = Ref::borrow(g_state.empty_str);
  if (!require_str(type_value.get())) return false;

  Ref params;
  if (!lookup(entry, Id::params, params)) return false;
  if (params && params.get() != Py_None && !PyList_CheckExact(params.get())) {
    raise_expected("list", params.get());
    return false;
  }

  if (!copy_utf8(name_value.get(), &record->name)) return false;
  if (type_value.get() == Py_None || PyUnicode_GET_LENGTH(type_value.get()) == 0) {
    if (!(record->type_name = copy_text(record->name, std::strlen(record->name)))) {
      PyErr_NoMemory();
      return false;
    }
  } else if (!copy_utf8(type_value.get(), &record->type_name)) {
    return false;
  }

  Ref id_value;
  if (!lookup(entry, Id::id, id_value)) return false;
  if (!id_value) id_value = Ref::borrow(g_state.int_zero);
  if (!convert_id(id_value.get(), &record->id)) return false;

  if (params.get() == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return false;
  }
  if (params) {
    // A snapshot: converting the id above may have run Python code, and the
    // list is the caller's, so it is read once, here, and never again.
    Ref items = Ref::steal(PyList_AsTuple(params.get()));
    if (!items) return false;
    Py_ssize_t count = PyTuple_GET_SIZE(items.get());
    if (count > INT32_MAX) {
      PyErr_NoMemory();
      return false;
    }
    if (count > 0) {
      record->params =
          static_cast<TLParam*>(PyMem_RawCalloc(static_cast<size_t>(count), sizeof(TLParam)));
      if (!record->params) {
        PyErr_NoMemory();
        return false;
      }
      record->param_count = static_cast<int32_t>(count);
      for (Py_ssize_t i = 0; i < count; ++i) {
        if (!build_param(PyTuple_GET_ITEM(items.get(), i), &record->params[i], options)) return false;
      }
    }
  }
  mark_shared_bits(record);
  record->py_name =
      PyUnicode_DecodeUTF8(record->name, static_cast<Py_ssize_t>(std::strlen(record->name)), "strict");
  if (!record->py_name) return false;
  PyUnicode_InternInPlace(&record->py_name);
  return mark_shadowed(record);
}

}  // namespace

TLConstructor* _create_constructor(TLSchema* table, PyObject* entry, Py_ssize_t index,
                                   const SchemaOptions& options) noexcept {
  TLConstructor* record = &table->constructors[index];
  record->type_id = -1;
  return traced(Op::CreateConstructor, build_record(entry, record, options)) ? record : nullptr;
}

}  // namespace velto
