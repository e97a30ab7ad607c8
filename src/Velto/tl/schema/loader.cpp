// Loading a whole JSON schema: the document's entries gathered once, the
// table of records built in place, and both indexes filled.
#include "schema/loader.h"

#include <cstring>

#include "core/errors.h"
#include "core/ref.h"
#include "core/state.h"
#include "schema/constructor.h"
#include "schema/resolve.h"

namespace velto {

namespace {

// New reference: the parsed document, as json.loads of the module's own
// namespace gives it (looked up at each call, as a Python caller would).
PyObject* load_json_text(PyObject* text) noexcept {
  Ref json;
  int found = PyDict_GetItemRef(g_state.dict, ident(Id::json), json.out());
  if (found < 0) return nullptr;
  if (!found) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", ident(Id::json));
    return nullptr;
  }
  return PyObject_CallMethodOneArg(json.get(), ident(Id::loads), text);
}

// Whether the keys of `document` are those of a schema: "constructors" and
// "methods" (one of them at least) and "layer". A misspelt key would
// otherwise make a codec of no entries, and a document that is no schema
// (a message, say) would be read as an empty one. False with ValueError
// set, naming the key.
bool check_keys(PyObject* document) noexcept {
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  bool entries = false;
  while (PyDict_Next(document, &pos, &key, &value)) {
    if (PyUnicode_Check(key)) {
      if (PyUnicode_CompareWithASCIIString(key, "constructors") == 0 ||
          PyUnicode_CompareWithASCIIString(key, "methods") == 0) {
        entries = true;
        continue;
      }
      if (PyUnicode_CompareWithASCIIString(key, "layer") == 0) continue;
    }
    Ref shown = Ref::steal(PyObject_Repr(key));
    if (!shown) return false;
    PyErr_Format(PyExc_ValueError,
                 "%U is not a key of a schema document, whose keys are \"constructors\", \"methods\" "
                 "and \"layer\"", shown.get());
    return false;
  }
  if (entries) return true;
  PyErr_SetString(PyExc_ValueError,
                  "a schema document has \"constructors\" or \"methods\", and this one has neither");
  return false;
}

// Puts the layer of `document` (whose keys are checked) in `*layer`: a new
// reference to it as an int, or null for a document that has none. False
// with ValueError set for a layer that is no int of 0 or more (a bool
// included, and None: a document without a layer has no "layer").
bool take_layer(PyObject* document, PyObject** layer) noexcept {
  Ref value;
  const int found = PyDict_GetItemRef(document, ident(Id::layer), value.out());
  if (found <= 0) return found == 0;
  if (!PyLong_Check(value.get()) || PyBool_Check(value.get()) || PyLong_IsNegative(value.get())) {
    PyErr_Format(PyExc_ValueError, "the \"layer\" of a schema document is an int of 0 or more, not %.200R",
                 value.get());
    return false;
  }
  // An int's subclass is kept as the int it is.
  *layer = PyNumber_Index(value.get());
  return *layer != nullptr;
}

// New reference: the combined entries, "constructors" followed by the
// "methods" entries, as a tuple; `*constructor_count` gets the number of
// the first. Compiling never changes the caller's
// document, and Python code that compile runs later (an id's __index__) may
// reach what compile iterates, for example through gc.get_referrers: a
// tuple is the one container such code cannot change.
PyObject* gather_entries(PyObject* document, Py_ssize_t* constructor_count,
                         const SchemaOptions& options) noexcept {
  if (document != Py_None && !PyDict_CheckExact(document)) return raise_expected("dict", document);
  if (document == Py_None) return raise_none_has_no("get");
  if (options.check_keys && !check_keys(document)) return nullptr;
  if (options.check_keys && options.layer && !take_layer(document, options.layer)) return nullptr;

  Ref constructors;
  int found = PyDict_GetItemRef(document, ident(Id::constructors), constructors.out());
  if (found < 0) return nullptr;
  if (found) {
    if (constructors.get() != Py_None && !PyList_CheckExact(constructors.get())) {
      return raise_expected("list", constructors.get());
    }
    if (constructors.get() == Py_None) return raise_none_has_no("extend");
  }
  Ref entries = Ref::steal(found ? PyList_GetSlice(constructors.get(), 0, PY_SSIZE_T_MAX)
                                 : PyList_New(0));
  if (!entries) return nullptr;
  *constructor_count = PyList_GET_SIZE(entries.get());

  Ref methods;
  found = PyDict_GetItemRef(document, ident(Id::methods), methods.out());
  if (found < 0) return nullptr;
  if (found && PyList_Extend(entries.get(), methods.get()) < 0) return nullptr;
  return PyList_AsTuple(entries.get());
}

bool index_record(TLSchemaCompiler* self, TLConstructor* record) noexcept {
  try {
    self->id_index.insert({record->id, record});
    self->name_index.insert(
        {record->py_name, PyObject_Hash(record->py_name), record});
  } catch (...) {
    set_error_from_current_exception();
    return false;
  }
  return true;
}

// Makes the parameters that `binary` names ("entry.param", the entry's
// name being everything before the last dot) hold bytes where their type
// says string. False with ValueError set for a text that names no such
// parameter.
bool mark_binary(TLSchemaCompiler* self, PyObject* binary) noexcept {
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(binary); ++i) {
    PyObject* spec = PyTuple_GET_ITEM(binary, i);
    if (!PyUnicode_Check(spec)) {
      PyErr_Format(PyExc_TypeError, "binary takes 'entry.param' texts, not %.100s", Py_TYPE(spec)->tp_name);
      return false;
    }
    const Py_ssize_t dot = PyUnicode_FindChar(spec, '.', 0, PyUnicode_GET_LENGTH(spec), -1);
    if (dot == -2) return false;
    Ref entry = Ref::steal(dot > 0 ? PyUnicode_Substring(spec, 0, dot) : nullptr);
    Ref param = Ref::steal(entry ? PyUnicode_Substring(spec, dot + 1, PyUnicode_GET_LENGTH(spec)) : nullptr);
    if (dot > 0 && !param) return false;
    TLConstructor* record = nullptr;
    if (entry && PyUnicode_CheckExact(entry.get())) {
      const auto hash = static_cast<uint64_t>(PyObject_Hash(entry.get()));
      if (const NameSlot* slot = self->name_index.find(entry.get(), hash)) record = slot->record;
    }
    TLParam* found = nullptr;
    for (int32_t j = 0; record && j < record->param_count && !found; ++j) {
      if (PyUnicode_Compare(record->params[j].py_name, param.get()) == 0) found = &record->params[j];
    }
    bool marked = false;
    for (uint32_t k = 0; found && k < found->level_count; ++k) {
      if (found->levels[k].kind == TL_STRING) found->levels[k].kind = TL_BYTES;
      marked = marked || found->levels[k].kind == TL_BYTES;
    }
    if (!marked) {
      PyErr_Format(PyExc_ValueError, "binary: %R names no parameter of type string (as 'entry.param')", spec);
      return false;
    }
    found->kind = found->levels[0].kind;
  }
  return true;
}

bool build_table(TLSchemaCompiler* self, PyObject* entries, Py_ssize_t constructor_count,
                 const SchemaOptions& options) noexcept {
  // The earlier table goes now, with every index entry pointing into it,
  // unless another call still holds pointers into it: a compile or a codec
  // call whose Python code is what runs this compile. It is then kept,
  // chained to the new table, until the compiler is released.
  if (self->users == 1) _free_schema(self);
  auto* schema = static_cast<TLSchema*>(PyMem_RawCalloc(1, sizeof(TLSchema)));
  if (!schema) {
    PyErr_SetString(PyExc_MemoryError, "Cannot allocate memory for schema");
    return false;
  }
  schema->previous = self->schema;
  schema->hooks = options.hooks;
  self->schema = schema;

  const Py_ssize_t count = PyTuple_GET_SIZE(entries);
  // One zero-filled block, never resized, so that index entries can point
  // into it and a half-built table can be released field by field.
  TLConstructor* records = nullptr;
  if (count <= INT32_MAX) {
    records = static_cast<TLConstructor*>(
        PyMem_RawCalloc(count > 0 ? static_cast<size_t>(count) : 1, sizeof(TLConstructor)));
  }
  if (!records) {
    self->schema = schema->previous;
    PyMem_RawFree(schema);
    PyErr_SetString(PyExc_MemoryError, "Cannot allocate memory for constructors");
    return false;
  }
  schema->constructors = records;
  schema->count = static_cast<int32_t>(count);

  // `entries` is a tuple: the Python code an id conversion runs cannot
  // change it, and it holds every entry until the loop is done.
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* entry = PyTuple_GET_ITEM(entries, i);  // borrowed
    if (entry != Py_None && !PyDict_CheckExact(entry)) {
      raise_expected("dict", entry);
      return false;
    }
    TLConstructor* record = _create_constructor(schema, entry, i, options);
    // A record is indexed, and so found by the codec, with its plan.
    if (!record || !options.hooks->make(record) || !index_record(self, record)) return false;
    record->is_method = i >= constructor_count;
  }
  if (!options.resolve_types) return true;
  if (!resolve_types(schema, options)) return false;
  if (options.binary && !mark_binary(self, options.binary)) return false;
  // The plans again, for the kinds as they are resolved (what an absent
  // field decodes to follows its kind: a flagged Bool is None, not False,
  // on the TL wire).
  for (int32_t i = 0; i < schema->count; ++i) {
    if (!options.hooks->make(&schema->constructors[i])) return false;
  }
  return true;
}

}  // namespace

bool _parse_json_schema(TLSchemaCompiler* self, PyObject* json_data,
                        const SchemaOptions& options) noexcept {
  SchemaUse use(self);
  Ref document;
  if (PyUnicode_Check(json_data)) {
    document = Ref::steal(load_json_text(json_data));
  } else {
    document = Ref::borrow(json_data);
  }
  Ref entries;
  Py_ssize_t constructor_count = 0;
  if (document) entries = Ref::steal(gather_entries(document.get(), &constructor_count, options));
  return traced(Op::ParseJsonSchema,
                entries && build_table(self, entries.get(), constructor_count, options));
}

}  // namespace velto
