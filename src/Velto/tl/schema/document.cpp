// Writing a compiled schema back as its JSON document.
#include "schema/document.h"

#include "core/ref.h"
#include "core/state.h"

namespace velto {

namespace {

// New reference: the entry of `record`.
PyObject* entry_of(const TLConstructor& record) noexcept {
  // The list starts with null slots, one per parameter, and the loop fills each by index; an early
  // return drops the partly filled list, which list deallocation copes with.
  Ref params = Ref::steal(PyList_New(record.param_count));
  if (!params) return nullptr;
  for (int32_t i = 0; i < record.param_count; ++i) {
    const TLParam& p = record.params[i];
    Ref type = Ref::steal(text_of(p.type_name));
    // A failed step leaves this null too, so one test covers both and no dict is made while an
    // exception is set.
    Ref param = Ref::steal(type ? PyDict_New() : nullptr);
    if (!param || PyDict_SetItem(param.get(), ident(Id::name), p.py_name) < 0 ||
        PyDict_SetItem(param.get(), ident(Id::type), type.get()) < 0) {
      return nullptr;
    }
    // Steals the reference, hence `release`.
    PyList_SET_ITEM(params.get(), i, param.release());
  }
  // Written unsigned: an id given as -1 is held as 0xFFFFFFFF and comes out as 4294967295, which
  // `convert_id` turns into the same record id.
  Ref id = Ref::steal(PyLong_FromUInt32(record.id));
  Ref type = Ref::steal(id ? text_of(record.type_name) : nullptr);
  Ref entry = Ref::steal(type ? PyDict_New() : nullptr);
  if (!entry || PyDict_SetItem(entry.get(), ident(Id::id), id.get()) < 0 ||
      PyDict_SetItem(entry.get(), ident(record.is_method ? Id::method : Id::predicate), record.py_name) < 0 ||
      PyDict_SetItem(entry.get(), ident(Id::type), type.get()) < 0 ||
      PyDict_SetItem(entry.get(), ident(Id::params), params.get()) < 0) {
    return nullptr;
  }
  return entry.release();
}

}  // namespace

PyObject* document_of(const TLSchema* schema) noexcept {
  Ref constructors = Ref::steal(PyList_New(0));
  Ref methods = Ref::steal(constructors ? PyList_New(0) : nullptr);
  if (!methods) return nullptr;
  // A null schema gives a document with two empty lists.
  for (int32_t i = 0; schema && i < schema->count; ++i) {
    const TLConstructor& record = schema->constructors[i];
    Ref entry = Ref::steal(entry_of(record));
    // Unlike PyList_SET_ITEM, the append takes its own reference, so `entry` still drops its one.
    if (!entry || PyList_Append((record.is_method ? methods : constructors).get(), entry.get()) < 0) {
      return nullptr;
    }
  }
  Ref document = Ref::steal(PyDict_New());
  if (!document || PyDict_SetItem(document.get(), ident(Id::constructors), constructors.get()) < 0 ||
      PyDict_SetItem(document.get(), ident(Id::methods), methods.get()) < 0) {
    return nullptr;
  }
  return document.release();
}

}  // namespace velto
