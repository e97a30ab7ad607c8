// The view of a codec's entries, made from its compiled records.
#include "module/entry_view.h"

#include <string_view>

#include "core/ref.h"
#include "core/state.h"
#include "module/codec_type.h"
#include "schema/document.h"
#include "schema/fields.h"

namespace velto {

namespace {

// New reference: the type variables of `record`, each once, in the order
// its parameters name them.
PyObject* variables_of(const TLConstructor& record) noexcept {
  Ref names = Ref::steal(PyList_New(0));
  if (!names) return nullptr;
  for (int32_t i = 0; i < record.param_count; ++i) {
    const std::string_view variable = type_variable_of(&record.params[i]);
    if (variable.empty()) continue;
    Ref name = Ref::steal(text_of(variable));
    if (!name) return nullptr;
    const int seen = PySequence_Contains(names.get(), name.get());
    if (seen < 0 || (!seen && PyList_Append(names.get(), name.get()) < 0)) return nullptr;
  }
  return PyList_AsTuple(names.get());
}

// New reference: the record as records_of gives it.
PyObject* record_of(const TLConstructor& record) noexcept {
  Ref params = Ref::steal(PyTuple_New(record.param_count));
  if (!params) return nullptr;
  for (int32_t i = 0; i < record.param_count; ++i) {
    const TLParam& p = record.params[i];
    Ref type = Ref::steal(text_of(p.type_name));
    Ref pair = Ref::steal(type ? PyTuple_Pack(2, p.py_name, type.get()) : nullptr);
    if (!pair) return nullptr;
    PyTuple_SET_ITEM(params.get(), i, pair.release());
  }
  Ref variables = Ref::steal(variables_of(record));
  Ref id = Ref::steal(variables ? PyLong_FromUInt32(record.id) : nullptr);
  Ref type = Ref::steal(id ? text_of(record.type_name) : nullptr);
  if (!type) return nullptr;
  return PyTuple_Pack(6, record.is_method ? Py_True : Py_False, record.py_name, id.get(), type.get(),
                      params.get(), variables.get());
}

// Borrowed: the view of `codec`'s entries, made at the first call and kept
// by the codec; null with an exception set.
PyObject* view_of(TLCodec* codec) noexcept {
  if (codec->entries) return codec->entries;
  auto* compiler = reinterpret_cast<PyObject*>(compiler_of(codec));
  const TLSchema* schema = compiler != Py_None ? compiler_of(codec)->schema : nullptr;
  Ref records = Ref::steal(records_of(schema));
  if (!records) return nullptr;
  Ref module = Ref::steal(PyImport_ImportModule("Velto._entries"));
  Ref view = Ref::steal(module ? PyObject_CallMethodOneArg(module.get(), ident(Id::EntryView), records.get())
                               : nullptr);
  if (!view) return nullptr;
  // The import ran Python code, which may have asked this codec already:
  // the first view made is the one every answer comes from.
  if (!codec->entries) codec->entries = view.release();
  return codec->entries;
}

// New reference: what the view's method `name` answers for `arg` (null: no
// argument); null with an exception set.
PyObject* ask(PyObject* self, Id name, PyObject* arg) noexcept {
  PyObject* view = view_of(as_codec(self));
  if (!view) return nullptr;
  // The view is held for the call: nothing replaces it, but an answer is
  // Python code.
  Ref held = Ref::borrow(view);
  if (!arg) return PyObject_CallMethodNoArgs(view, ident(name));
  return PyObject_CallMethodOneArg(view, ident(name), arg);
}

}  // namespace

PyObject* records_of(const TLSchema* schema) noexcept {
  const int32_t count = schema ? schema->count : 0;
  Ref records = Ref::steal(PyTuple_New(count));
  if (!records) return nullptr;
  for (int32_t i = 0; i < count; ++i) {
    PyObject* record = record_of(schema->constructors[i]);
    if (!record) return nullptr;
    PyTuple_SET_ITEM(records.get(), i, record);
  }
  return records.release();
}

PyObject* codec_entry(PyObject* self, PyObject* key) noexcept { return ask(self, Id::entry, key); }

PyObject* codec_entries(PyObject* self, PyObject*) noexcept { return ask(self, Id::entries, nullptr); }

PyObject* codec_constructors_of(PyObject* self, PyObject* type) noexcept {
  return ask(self, Id::constructors_of, type);
}

PyObject* codec_methods_returning(PyObject* self, PyObject* type) noexcept {
  return ask(self, Id::methods_returning, type);
}

}  // namespace velto
