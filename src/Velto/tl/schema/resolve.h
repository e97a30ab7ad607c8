// Resolving each parameter's type against the schema's own types, once all
// its entries are read.
#pragma once

#include <Python.h>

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

}  // namespace velto
