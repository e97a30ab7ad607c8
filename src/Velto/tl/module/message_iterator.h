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
// null for boxed objects) stands for; null with an exception set.
PyObject* iterate_messages(PyObject* codec, PyObject* data, uint64_t offset, Ref type) noexcept;

// Readies the iterator's type. False with an exception set.
bool ready_message_iterator() noexcept;

}  // namespace velto
