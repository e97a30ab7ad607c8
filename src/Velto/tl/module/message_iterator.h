// The iterator of Velto.Codec.iter_decode: the messages of a buffer of
// concatenated messages, one at each step.
#pragma once

#include <Python.h>

#include <cstdint>

#include "core/ref.h"
#include "module/codec_type.h"

namespace velto {

// New reference: an iterator over the messages of `data` from byte
// `offset`, each of the type that `type` (a capsule from type_texts.h, or
// null for boxed objects) stands for, with the vectors of any-object
// places as `results` (borrowed, or null) says; null with an exception set.
PyObject* iterate_messages(PyObject* codec, PyObject* data, uint64_t offset, Ref type,
                           PyObject* results) noexcept;

// Readies the iterator's type and binds it in `module`. False with an
// exception set.
bool add_message_iterator(PyObject* module) noexcept;

}  // namespace velto
