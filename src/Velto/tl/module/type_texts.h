// The type texts a codec's calls name (`decode(data, type="Vector<User>")`),
// each read once against the codec's schema into a parameter of no record,
// and kept by the codec.
#pragma once

#include <Python.h>

#include "core/ref.h"
#include "module/codec_type.h"
#include "schema/records.h"

namespace velto {

// Borrowed, and held by `holder` for as long as the caller uses it: the
// parameter that stands for the type text `text` (an exact str, or anything
// else, refused) in `codec`'s schema, made at its first call and kept;
// null with an exception set: ValueError naming the text for one the
// schema cannot read that way (schema/resolve.h).
const TLParam* type_param(TLCodec* codec, PyObject* text, Ref& holder) noexcept;

// Borrowed: the parameter that the capsule `holder` (from type_param) holds.
const TLParam* param_of(PyObject* holder) noexcept;

}  // namespace velto
