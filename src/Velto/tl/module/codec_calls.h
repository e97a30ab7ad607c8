// What the calls of Velto.Codec share: the input they read, the options of
// a call, decoding one message at an offset, and the errors that say where.
#pragma once

#include <Python.h>

#include <cstdint>

#include "codec/trail.h"
#include "core/ref.h"
#include "module/codec_type.h"
#include "schema/records.h"

namespace velto {

// The bytes of any object with a contiguous buffer, held for a call: a
// bytes object as it is, anything else through the buffer protocol (which
// keeps a bytearray from being resized meanwhile).
class Input {
 public:
  // The exact bytes of nearly every call inline; anything else apart.
  explicit Input(PyObject* data) noexcept {
    if (PyBytes_CheckExact(data) && static_cast<size_t>(PyBytes_GET_SIZE(data)) <= UINT32_MAX) {
      data_ = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data));
      size_ = PyBytes_GET_SIZE(data);
      ok_ = true;
    } else {
      view(data);
    }
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() {
    if (viewed_) PyBuffer_Release(&view_);
  }
  // False with an exception set: TypeError for no buffer, or one that is
  // not contiguous; OverflowError past 4 GiB.
  bool ok() const noexcept { return ok_; }
  const uint8_t* data() const noexcept { return data_; }
  uint32_t size() const noexcept { return static_cast<uint32_t>(size_); }

 private:
  void view(PyObject* data) noexcept;

  Py_buffer view_;
  bool viewed_ = false;
  bool ok_ = false;
  const uint8_t* data_ = nullptr;
  Py_ssize_t size_ = 0;
};

// What one call is of: a type text's parameter, or none for a boxed
// object (borrowed, held by the caller); and the callable that says what
// a vector at an any-object place is (results=, borrowed), or null.
struct CallOptions {
  const TLParam* type = nullptr;
  PyObject* results = nullptr;
};

// The options of a call's keywords `type` and `results` (either may be
// null or None), the type's parameter held by `holder`. False with an
// exception set.
bool options_of(TLCodec* codec, PyObject* type, PyObject* results, CallOptions* options,
                Ref& holder) noexcept;

// New reference: the type text that the call `request` (a method's name,
// or a request dict) answers with, through wrappers to the innermost call;
// `*answering` (if not null) gets the codec whose schema declares that
// method (the codec's own, or the one of its objects=). Null with an
// exception set.
PyObject* result_type_of(TLCodec* codec, PyObject* request, TLCodec** answering) noexcept;

// New reference: the message of `value` as `options` say; null with an
// exception set (EncodeError).
PyObject* encode_as(TLCodec* codec, PyObject* value, const CallOptions& options) noexcept;

// New reference: the value of the message at `start` of `input`, with the
// position after it in `*end`; null with an exception set (DecodeError, or
// IncompleteError where the input ends inside the message). A strict codec
// that reads a whole input (`whole`) refuses bytes left after it.
PyObject* decode_at(TLCodec* self, const Input& input, uint64_t start, bool whole, const CallOptions& options,
                    uint64_t* end) noexcept;

// DecodeError "at byte N in PATH: DETAIL", for `detail` (a new reference,
// taken over; null with an exception set passes that on), with no cause.
// Returns null.
PyObject* raise_decode_error(uint64_t position, const ErrorTrail& trail, PyObject* detail) noexcept;

// Turns the pending exception of a failed encode into an EncodeError
// "PATH: DETAIL". Returns null.
PyObject* reraise_encode(const ErrorTrail& trail) noexcept;

}  // namespace velto
