// The calls' input, decoding at an offset, and the errors that say where.
#include "module/codec_calls.h"

#include <cstring>
#include <optional>

#include "codec/decoder.h"
#include "codec/encoder.h"
#include "codec/nesting.h"
#include "core/errors.h"
#include "core/ref.h"
#include "core/state.h"
#include "module/type_texts.h"
#include "schema/fields.h"

namespace velto {

namespace {

// Raises `type` (DecodeError or EncodeError) made with `args`, for what
// went wrong, `cause` (a new reference, taken over; may be null). The
// message already says what `cause` says: it stays the error's cause only
// where it tells more (informative_cause), so that a refusal of the codec
// shows once, not after the internal exception it was made from.
PyObject* raise_codec_error(PyObject* type, PyObject* args, PyObject* cause) noexcept {
  Ref held = Ref::steal(cause);
  Ref error = Ref::steal(args ? PyObject_CallObject(type, args) : nullptr);
  if (!error) return nullptr;
  if (held) {
    if (PyObject* kept = informative_cause(held.get())) PyException_SetCause(error.get(), kept);
  }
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
    detail = Ref::steal(PyUnicode_FromFormat("%U (if it holds bytes: Codec(..., binary=['%s.%s']))",
                                             detail.get(), trail.text_entry(), trail.text_param()));
  }
  return raise_decode_error_of(g_state.decode_error, place(trail, start), trail, detail.release(), cause);
}

}  // namespace

void Input::view(PyObject* data) noexcept {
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

namespace {

// What a call's `results` says of a vector at an any-object place: asked
// of it with the enclosing dict.
struct Asking {
  TLCodec* codec;
  PyObject* results;  // borrowed
};

// The codec whose schema declares the method `name` (an exact str): the
// codec's own, or that of its objects=; null for neither.
TLCodec* declaring(TLCodec* codec, PyObject* name, const TLConstructor** method) noexcept {
  for (TLCodec* at = codec; at; at = at->objects ? as_codec(at->objects) : nullptr) {
    if (const TLConstructor* record = find_by_name(compiler_of(at), name)) {
      *method = record;
      return at;
    }
    if (at != codec) break;  // one step: the other's own objects= are its
  }
  return nullptr;
}

// Borrowed, held by `holder`: the parameter of the type that `answer` (a
// type text, or a request whose result it is) says, with the compiler that
// reads it; null with an exception set.
const TLParam* type_of_answer(TLCodec* codec, PyObject* answer, const TLSchemaCompiler** compiler,
                              Ref& holder) noexcept {
  const TLConstructor* method = nullptr;
  const bool names_method =
      PyUnicode_CheckExact(answer) && declaring(codec, answer, &method) && method->is_method;
  if (PyDict_Check(answer) || names_method) {
    TLCodec* answering = codec;
    Ref text = Ref::steal(result_type_of(codec, answer, &answering));
    if (!text) return nullptr;
    *compiler = compiler_of(answering);
    return type_param(answering, text.get(), holder);
  }
  if (!PyUnicode_Check(answer)) {
    PyErr_Format(PyExc_TypeError, "results= gives a type text or a request, not %.100s",
                 Py_TYPE(answer)->tp_name);
    return nullptr;
  }
  // A type text: of the codec's own schema, else of its objects='.
  const TLParam* type = type_param(codec, answer, holder);
  if (type || !codec->objects || !PyErr_ExceptionMatches(PyExc_ValueError)) {
    *compiler = compiler_of(codec);
    return type;
  }
  PyObject* refusal = PyErr_GetRaisedException();
  TLCodec* other = as_codec(codec->objects);
  type = type_param(other, answer, holder);
  if (!type) {
    PyErr_Clear();
    PyErr_SetRaisedException(refusal);
    return nullptr;
  }
  Py_DECREF(refusal);
  *compiler = compiler_of(other);
  return type;
}

const TLParam* ask_results(void* context, PyObject* enclosing, const TLSchemaCompiler** compiler,
                           Ref& holder) noexcept {
  const Asking* asking = static_cast<const Asking*>(context);
  Ref answer = Ref::steal(PyObject_CallOneArg(asking->results, enclosing));
  if (!answer) return nullptr;
  return type_of_answer(asking->codec, answer.get(), compiler, holder);
}

// What `call` needs of the codec's any-object places for the call with
// `options`: into `any`, which `call.any` then points at, unless the call
// reads nothing more there.
// What a call that says the types of vectors (results=) reads at its
// any-object places: the codec's own, and the asking.
struct AskingAny {
  AskingAny(TLCodec* codec, PyObject* results) noexcept : any(codec->any), asking{codec, results} {
    any.ask = ask_results;
    any.context = &asking;
  }
  AskingAny(const AskingAny&) = delete;
  AskingAny& operator=(const AskingAny&) = delete;

  AnyObjects any;
  Asking asking;
};

// A call reads the codec's own any-object places as they are, with no
// copy made for the calls that have no results=.
template <class Call>
void prepare_any(TLCodec* codec, const CallOptions& options, std::optional<AskingAny>& asking,
                 Call& call) noexcept {
  if (options.results) {
    call.any = &asking.emplace(codec, options.results).any;
  } else if (codec->has_any) {
    call.any = &codec->any;
  }
}

}  // namespace

bool options_of(TLCodec* codec, PyObject* type, PyObject* results, CallOptions* options,
                Ref& holder) noexcept {
  if (results && results != Py_None) {
    if (!PyCallable_Check(results)) {
      PyErr_Format(PyExc_TypeError, "results must be callable, not %.100s", Py_TYPE(results)->tp_name);
      return false;
    }
    options->results = results;
  }
  if (!type || type == Py_None) return true;
  options->type = type_param(codec, type, holder);
  return options->type != nullptr;
}

PyObject* result_type_of(TLCodec* codec, PyObject* request, TLCodec** answering) noexcept {
  Ref held = Ref::borrow(request);
  // A wrapper answers with what its query answers: `{X:Type} ... query:!X
  // = X` is followed down to the innermost call, at most as deep as a
  // message may nest.
  for (int depth = 0; depth < kMaxNesting; ++depth) {
    PyObject* current = held.get();
    Ref name;
    if (PyUnicode_Check(current)) {
      name = Ref::borrow(current);
    } else if (PyDict_Check(current)) {
      if (PyDict_GetItemRef(current, ident(Id::underscore), name.out()) < 0) return nullptr;
      if (!name || !PyUnicode_CheckExact(name.get())) {
        PyErr_SetString(PyExc_ValueError, "a request is a dict whose \"_\" names a method");
        return nullptr;
      }
    } else {
      PyErr_Format(PyExc_TypeError, "a request is a method's name or a dict, not %.100s",
                   Py_TYPE(current)->tp_name);
      return nullptr;
    }
    const TLConstructor* method = nullptr;
    TLCodec* at = PyUnicode_CheckExact(name.get()) ? declaring(codec, name.get(), &method) : nullptr;
    if (!at || !method->is_method) {
      PyErr_Format(PyExc_ValueError, at ? "%R is a constructor, not a method: it answers nothing"
                                        : "%R is not a method of the schema", name.get());
      return nullptr;
    }
    const TLParam* query = call_of(method);
    if (!query) {
      if (answering) *answering = at;
      return PyUnicode_FromString(method->type_name);
    }
    if (!PyDict_Check(current)) {
      PyErr_Format(PyExc_ValueError, "%R answers with what its '%s' answers: give the request, not its name",
                   name.get(), query->name);
      return nullptr;
    }
    Ref inner;
    if (PyDict_GetItemRef(current, query->py_name, inner.out()) < 0) return nullptr;
    if (!inner) {
      PyErr_Format(PyExc_ValueError, "%R answers with what its '%s' answers, and the request has none",
                   name.get(), query->name);
      return nullptr;
    }
    held = std::move(inner);
  }
  PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while finding a call's result");
  return nullptr;
}

PyObject* encode_as(TLCodec* codec, PyObject* value, const CallOptions& options) noexcept {
  ErrorTrail trail;
  EncodeCall call;
  call.strict = codec->strict;
  call.trail = &trail;
  call.type = options.type;
  std::optional<AskingAny> asking;
  prepare_any(codec, options, asking, call);
  PyObject* result = encode_message(&codec->parser, value, call);
  return result ? result : reraise_encode(trail);
}

PyObject* decode_at(TLCodec* self, const Input& input, uint64_t start, bool whole, const CallOptions& options,
                    uint64_t* end) noexcept {
  ErrorTrail trail;
  DecodeCall call;
  call.strict = self->strict;
  call.omit_absent = self->omit_absent;
  call.trail = &trail;
  call.type = options.type;
  std::optional<AskingAny> asking;
  prepare_any(self, options, asking, call);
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
