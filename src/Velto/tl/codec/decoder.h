// Decoding: one TL message (a boxed object) into a dict.
#pragma once

#include <Python.h>

#include "codec/any_objects.h"
#include "codec/parser.h"

namespace velto {

struct Reader;
class ErrorTrail;

// How one message is decoded, and where it ended.
struct DecodeCall {
  // Refuse a nested object of another type than its place declares (with
  // a schema whose types are resolved).
  bool strict = false;
  // Leave the conditional fields that the flag words leave absent out of
  // the dicts, instead of holding None (False for a `true` flag).
  bool omit_absent = false;
  // Borrowed: what the message is, as a parameter of no record that stands
  // for a type text (schema/resolve.h); null for a boxed object.
  const TLParam* type = nullptr;
  // Borrowed, or null: what its any-object places may hold beyond the
  // schema's boxed objects.
  const AnyObjects* any = nullptr;
  ErrorTrail* trail = nullptr;  // borrowed: where errors note their place
  // Out: the position after the message, and whether the input ran out
  // before it ended (its object then is partial, and is no result). The
  // places a trail marks count from `start`. The end may lie up to 3
  // bytes past `length` when the input stops within the padding of the
  // message's last byte string.
  uint64_t end = 0;
  bool short_input = false;
};

// New reference: the object of the message at byte `start` (at most
// `length`) of the `length` bytes at `data`, which the caller keeps alive
// and unchanged for the call; null with an exception set.
PyObject* decode_message(TLParser* self, const uint8_t* data, uint32_t length, uint64_t start,
                         DecodeCall& call) noexcept;

// New reference: the decoded object of `data` (exact bytes, or None, which is
// refused), or null with an exception set.
PyObject* unpack(TLParser* self, PyObject* data) noexcept;

// The readers of the kinds that hold other values, in the signature of the
// table of kinds: new reference, the vector's list or the object's dict at
// the cursor (an object needs neither `param` nor `level`).
PyObject* _read_vector(Reader& r, const TLParam* param, uint32_t level) noexcept;
PyObject* _read_object(Reader& r, const TLParam* param = nullptr, uint32_t level = 0) noexcept;
// The bare forms of the TL wire: a vector's count and elements without its
// id, and the fields of the constructor that `level` of `param` names.
PyObject* _read_bare_vector(Reader& r, const TLParam* param, uint32_t level) noexcept;
PyObject* _read_bare_object(Reader& r, const TLParam* param, uint32_t level) noexcept;

}  // namespace velto
