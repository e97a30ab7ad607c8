// Resolving each parameter's type against the schema's own types, once all
// its entries are read.
#pragma once

#include <Python.h>

#include <string_view>

#include "schema/records.h"

namespace velto {

// Numbers the schema's types (those its constructors are of) and gives
// every level of every parameter the type an object there must be of. In
// TL mode it also reads each type text as the TL language does: the kinds
// of its own forms (signed words, boxed Bool, 128- and 256-bit integers,
// bare vectors and bare objects), and for a bare object its constructor.
// False, with ValueError set, for a type that cannot be read that way: a
// bare type without exactly one constructor, a text that is no type, or
// a vector whose elements could take no bytes (a hostile count of them
// would cost memory and time without end).
bool resolve_types(TLSchema* schema, const SchemaOptions& options) noexcept;

// Fills `out`, a zero-filled parameter of no record, as the type text `text`
// of a message of its own (`decode(data, type="Vector<User>")`) reads in
// `schema`, whose types `resolve_types` resolved with `options`. False with
// ValueError set for a text the schema cannot read that way: one that is no
// type, names what the schema has no type or constructor of, or is a call's
// place (`!X`). `out` is released with release_param either way.
bool resolve_type_text(TLSchema* schema, std::string_view text, const SchemaOptions& options,
                       TLParam* out) noexcept;

}  // namespace velto
