// The ways of reading an object's dict that are off the path of most
// objects: "_" among later items, a name no record has as it stands, one
// lookup per parameter, a strict codec's look at the keys, a dict
// subclass's items.
#include "codec/object_dict.h"

#include <cstring>

#include "codec/strict.h"
#include "core/errors.h"

namespace velto {

bool has_key_a_lookup_compares(PyObject* dict, Py_ssize_t after_name) noexcept {
  Py_ssize_t pos = after_name;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return true;
  }
  return false;
}

const TLConstructor* find_named_record(const TLSchemaCompiler* compiler, PyObject* name, bool strict,
                                       bool named) noexcept {
  if (name != Py_None && !PyUnicode_CheckExact(name)) {
    raise_expected("str", name);
    return nullptr;
  }
  if (name == Py_None || PyUnicode_GET_LENGTH(name) == 0) {
    PyErr_SetString(PyExc_ValueError, "Object must have '_' field");
    return nullptr;
  }
  // Held from here: what follows makes objects, and a collection could run
  // code that changes the dict.
  Ref holder = Ref::borrow(name);
  // Not a record's own name as it stands. Velto.tl indexes names up to
  // their first NUL, as the schema stored them, and finds "point\0junk" as
  // point; a strict codec takes a name only as it stands. A text that has
  // no UTF-8 form fails as encoding it would.
  const TLConstructor* record = nullptr;
  Py_ssize_t size;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
  if (!utf8) return nullptr;
  const void* nul = std::memchr(utf8, '\0', static_cast<size_t>(size));
  if (nul && !strict) {
    Ref cut = Ref::steal(PyUnicode_DecodeUTF8(utf8, static_cast<const char*>(nul) - utf8, "strict"));
    if (!cut) return nullptr;
    record = find_by_name(compiler, cut.get());
  }
  if (record) return record;
  if (!named) {
    PyErr_Format(PyExc_ValueError, "Unknown constructor: %U", name);
  } else if (nul && strict) {
    PyErr_Format(PyExc_ValueError,
                 "%R is not a constructor or method of the schema (a name is taken as it stands)",
                 name);
  } else {
    PyErr_Format(PyExc_ValueError, "%R is not a constructor or method of the schema", name);
  }
  return nullptr;
}

bool fetch_by_lookups(PyObject* dict, const TLConstructor* record, FetchedValues& values,
                      uint32_t words[2]) noexcept {
  for (int32_t i = 0; i < record->param_count; ++i) {
    const TLParam* p = &record->params[i];
    if (is_flag_word(p)) continue;
    PyObject* value;
    if (PyDict_GetItemRef(dict, p->py_name, &value) < 0) return false;
    if (!value) continue;
    if (is_flagged(p)) {
      if (holds(p, value) != Holds::value) {
        Py_DECREF(value);
        continue;
      }
      set_bit(p, words);
      if (p->by_bit && values.masked()) {
        values.claimed |= uint64_t{1} << i;
        Py_DECREF(value);
        continue;
      }
    }
    if (i < kMaskedParams) values.written |= uint64_t{1} << i;
    values.hold(i, value);
  }
  return true;
}

bool refuse_bad_keys(Writer& w, PyObject* dict, const TLConstructor* record) noexcept {
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (is_name_key(key)) continue;
    const TLParam* named = nullptr;
    if (PyUnicode_Check(key)) {
      for (int32_t i = 0; i < record->param_count && !named; ++i) {
        const int same = PyUnicode_Compare(key, record->params[i].py_name);
        if (same == -1 && PyErr_Occurred()) return false;
        if (same == 0) named = &record->params[i];
      }
    }
    if (named && !is_flag_word(named)) {
      if (!is_flagged(named) || holds(named, value) != Holds::no_bool) continue;
      refuse_value("a bool", named, 0, value);
      return note_field(w, named);
    }
    Ref shown = Ref::steal(PyObject_Repr(key));
    if (!shown) return false;
    if (named) {
      PyErr_Format(PyExc_ValueError,
                   "%U is a flag word of '%s', which is computed from the fields present",
                   shown.get(), record->name);
    } else {
      PyErr_Format(PyExc_ValueError, "%U is not a parameter of '%s'", shown.get(), record->name);
    }
    return false;
  }
  return true;
}

bool fetch_item(PyObject* mapping, PyObject* key, Ref& out) noexcept {
  const int present = PyDict_Contains(mapping, key);
  if (present < 0) return false;
  if (!present) {
    out = Ref();
    return true;
  }
  out = Ref::steal(PyObject_GetItem(mapping, key));
  return static_cast<bool>(out);
}

}  // namespace velto
