// The calls' input, decoding at an offset, and the errors that say where.
#include "module/codec_calls.h"

#include <cstring>

#include "codec/decoder.h"
#include "core/errors.h"
#include "core/ref.h"
#include "core/state.h"

namespace velto {

namespace {

// An error that passes out as it is: the depth bound, running out of
// memory, and what is no Exception (KeyboardInterrupt and the like).
bool passes_as_is(PyObject* error) noexcept {
  return !PyObject_TypeCheck(error, reinterpret_cast<PyTypeObject*>(PyExc_Exception)) ||
         PyErr_GivenExceptionMatches(error, PyExc_MemoryError) ||
         PyErr_GivenExceptionMatches(error, PyExc_RecursionError);
}

// New reference: what went wrong, for the message: a ValueError's own
// text (the codec's refusals and reports are ValueErrors), any other
// exception's type and text.
PyObject* describe_error(PyObject* error) noexcept {
  Ref text = Ref::steal(PyObject_Str(error));
  if (!text) return nullptr;
  if (Py_IS_TYPE(error, reinterpret_cast<PyTypeObject*>(PyExc_ValueError))) return text.release();
  const char* type = Py_TYPE(error)->tp_name;
  if (const char* dot = std::strrchr(type, '.')) type = dot + 1;
  if (PyUnicode_GET_LENGTH(text.get()) == 0) return PyUnicode_FromString(type);
  return PyUnicode_FromFormat("%s: %U", type, text.get());
}

// Raises `type` (DecodeError or EncodeError) made with `args`, caused by
// `cause` (a new reference, taken over; may be null).
PyObject* raise_codec_error(PyObject* type, PyObject* args, PyObject* cause) noexcept {
  Ref error = Ref::steal(args ? PyObject_CallObject(type, args) : nullptr);
  if (!error) {
    Py_XDECREF(cause);
    return nullptr;
  }
  if (cause) PyException_SetCause(error.get(), cause);
  PyErr_SetRaisedException(error.release());
  return nullptr;
}

// `type` (DecodeError or IncompleteError) "at byte N in PATH: DETAIL", for
// `detail` (a new reference, taken over), with `cause` (likewise; may be
// null), and the id the schema has no constructor of, if the trail noted
// one.
PyObject* raise_decode_error_of(PyObject* type, uint64_t position, const ErrorTrail& trail, PyObject* detail,
                                PyObject* cause) noexcept {
  Ref text = Ref::steal(detail);
  Ref path = Ref::steal(text ? trail.path() : nullptr);
  Ref message = Ref::steal(path ? PyUnicode_FromFormat("at byte %llu in %U: %U",
                                                       static_cast<unsigned long long>(position),
                                                       path.get(), text.get())
                                : nullptr);
  Ref id = Ref::steal(trail.has_unknown_id() ? PyLong_FromUInt32(trail.unknown_id()) : Py_NewRef(Py_None));
  Ref args = Ref::steal(message && id ? Py_BuildValue("(OKOO)", message.get(),
                                                      static_cast<unsigned long long>(position), path.get(),
                                                      id.get())
                                      : nullptr);
  return raise_codec_error(type, args.get(), cause);
}

// Where in the input the error the trail marks is: its marks count from
// the message's first byte, `start`.
uint64_t place(const ErrorTrail& trail, uint64_t start) noexcept {
  return start + (trail.marked() ? trail.position() : 0);
}

// Turns the pending exception of a failed decode into a DecodeError.
PyObject* reraise_decode(const ErrorTrail& trail, uint64_t start) noexcept {
  PyObject* cause = PyErr_GetRaisedException();
  if (passes_as_is(cause)) {
    PyErr_SetRaisedException(cause);
    return nullptr;
  }
  Ref detail = Ref::steal(describe_error(cause));
  if (detail && trail.text_entry()) {
    // A string on the wire is a byte string, and some hold bytes.
    detail = Ref::steal(PyUnicode_FromFormat("%U (if it holds bytes: Codec(..., binary=['%s.%s']))", detail.get(),
                                             trail.text_entry(), trail.text_param()));
  }
  return raise_decode_error_of(g_state.decode_error, place(trail, start), trail, detail.release(), cause);
}

}  // namespace

Input::Input(PyObject* data) noexcept {
  if (PyBytes_CheckExact(data)) {
    data_ = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data));
    size_ = PyBytes_GET_SIZE(data);
    ok_ = true;
  } else if (PyObject_GetBuffer(data, &view_, PyBUF_SIMPLE) == 0) {
    viewed_ = true;
    data_ = static_cast<const uint8_t*>(view_.buf);
    size_ = view_.len;
    ok_ = true;
  } else if (PyErr_ExceptionMatches(PyExc_BufferError)) {
    // A buffer there is, but not in one piece (a strided memoryview): a
    // wrong argument, as one with no buffer at all is.
    PyObject* context = PyErr_GetRaisedException();
    PyErr_Format(PyExc_TypeError, "a contiguous buffer is needed, not a %.100s whose bytes are not in one "
                 "piece (bytes(data) makes one)", Py_TYPE(data)->tp_name);
    PyObject* error = PyErr_GetRaisedException();
    PyException_SetContext(error, context);
    PyErr_SetRaisedException(error);
  }
  if (ok_ && static_cast<size_t>(size_) > UINT32_MAX) {
    PyErr_Format(PyExc_OverflowError,
                 "cannot decode %zd bytes: a TL message is at most 4294967295 bytes", size_);
    ok_ = false;
  }
}

PyObject* decode_at(TLCodec* self, const Input& input, uint64_t start, bool whole, const CallOptions& options,
                    uint64_t* end) noexcept {
  ErrorTrail trail;
  DecodeCall call;
  call.strict = self->strict;
  call.trail = &trail;
  call.type = options.type;
  Ref result = Ref::steal(decode_message(&self->parser, input.data(), input.size(), start, call));
  if (!result) return reraise_decode(trail, start);
  // Input that ends inside the message is what more bytes may complete: a
  // reader of a stream waits for them.
  if (call.short_input) {
    return raise_decode_error_of(
        g_state.incomplete_error, place(trail, start), trail,
        PyUnicode_FromFormat("the input ends inside this value (it has %u bytes)", input.size()), nullptr);
  }
  if (call.end > input.size()) {
    // The input stops within the padding of the message's last byte
    // string: Velto.tl takes such a message, a strict codec does not.
    if (self->strict) {
      return raise_decode_error_of(
          g_state.incomplete_error, input.size(), trail,
          PyUnicode_FromFormat("the input ends inside the padding of the last byte string (it has "
                               "%u bytes)", input.size()),
          nullptr);
    }
    call.end = input.size();
  }
  if (whole && self->strict && call.end != input.size()) {
    // The message itself was read without an error, so the trail is empty:
    // the place is the message as a whole.
    return raise_decode_error(
        call.end, trail,
        PyUnicode_FromFormat("%llu byte%s left after the message (decode_from reads a stream)",
                             static_cast<unsigned long long>(input.size() - call.end),
                             input.size() - call.end == 1 ? "" : "s"));
  }
  *end = call.end;
  return result.release();
}

PyObject* raise_decode_error(uint64_t position, const ErrorTrail& trail, PyObject* detail) noexcept {
  return raise_decode_error_of(g_state.decode_error, position, trail, detail, nullptr);
}

// Turns the pending exception of a failed encode into an EncodeError
// "PATH: DETAIL".
PyObject* reraise_encode(const ErrorTrail& trail) noexcept {
  PyObject* cause = PyErr_GetRaisedException();
  if (passes_as_is(cause)) {
    PyErr_SetRaisedException(cause);
    return nullptr;
  }
  Ref detail = Ref::steal(describe_error(cause));
  Ref path = Ref::steal(detail ? trail.path() : nullptr);
  Ref message = Ref::steal(path ? PyUnicode_FromFormat("%U: %U", path.get(), detail.get()) : nullptr);
  Ref args = Ref::steal(message ? PyTuple_Pack(2, message.get(), path.get()) : nullptr);
  return raise_codec_error(g_state.encode_error, args.get(), cause);
}

}  // namespace velto
