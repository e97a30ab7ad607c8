/*
 * Frees compiled tables, owned blocks before the arrays that hold them, and makes NUL-terminated
 * text copies from the same raw allocator, so that PyMem_RawFree can release them.
 */
#include "schema/records.h"

#include <cstring>

namespace velto {

namespace {

void free_table(TLSchema* schema) noexcept {
  if (TLConstructor* records = schema->constructors) {
    const int32_t count = schema->count;
    for (int32_t i = 0; i < count; ++i) {
      TLConstructor& record = records[i];
      if (TLParam* params = record.params) {
        const int32_t param_count = record.param_count;
        for (int32_t j = 0; j < param_count; ++j) release_param(&params[j]);
        PyMem_RawFree(params);
      }
      PyMem_RawFree(record.name);
      PyMem_RawFree(record.type_name);
      Py_CLEAR(record.py_name);
      if (record.plan) schema->hooks->release(record.plan);
    }
    PyMem_RawFree(records);
  }
  // Only the array goes: the names in it are borrowed from the records, whose own copies were
  // freed above.
  PyMem_RawFree(schema->type_names);
  PyMem_RawFree(schema);
}

}  // namespace

void release_param(TLParam* param) noexcept {
  PyMem_RawFree(param->name);
  PyMem_RawFree(param->type_name);
  Py_CLEAR(param->py_name);
  for (uint32_t k = 0; k < param->level_count; ++k) PyMem_RawFree(param->levels[k].text);
  PyMem_RawFree(param->levels);
  // Nulled pointers and a zero count turn a second release into a no-op.
  param->name = param->type_name = nullptr;
  param->levels = nullptr;
  param->level_count = 0;
}

void _free_schema(TLSchemaCompiler* self) noexcept {
  for (TLSchema* schema = self->schema; schema;) {
    // Read first, since free_table frees the struct that holds the link.
    TLSchema* previous = schema->previous;
    free_table(schema);
    schema = previous;
  }
  self->schema = nullptr;
  // The slots borrow records that are now freed.
  self->id_index.clear();
  self->name_index.clear();
}

char* copy_text(const char* text, size_t size) noexcept {
  const void* nul = std::memchr(text, '\0', size);
  // For "ab\0cd" with size 5, size becomes 2 and 3 bytes are allocated.
  if (nul) size = static_cast<size_t>(static_cast<const char*>(nul) - text);
  char* copy = static_cast<char*>(PyMem_RawMalloc(size + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text, size);
  copy[size] = '\0';
  return copy;
}

}  // namespace velto
