// Velto.Codec: a schema compiled for one wire mode, strict or lenient, with
// errors that say where.
#include "module/codec_type.h"

#include <cstdio>
#include <cstring>

#include "codec/decoder.h"
#include "codec/encoder.h"
#include "codec/parser.h"
#include "codec/record_plan.h"
#include "codec/trail.h"
#include "core/errors.h"
#include "core/ref.h"
#include "core/state.h"
#include "module/types.h"
#include "schema/document.h"
#include "schema/loader.h"
#include "schema/records.h"

namespace velto {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject Codec_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

namespace {

struct TLCodec {
  // First, so that a codec is decoded and encoded with as its parser: its
  // compiler (private to it) and the blocks it keeps between calls.
  TLParser parser;
  WireMode wire;
  bool strict;
};

TLCodec* as_codec(PyObject* self) noexcept { return reinterpret_cast<TLCodec*>(self); }

const char* mode_name(WireMode mode) noexcept { return mode == WireMode::tl ? "tl" : "compact"; }

// ---- Errors that say where -----------------------------------------------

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

// DecodeError "at byte N in PATH: DETAIL", for `detail` (a new reference,
// taken over), with `cause` (likewise; may be null).
PyObject* raise_decode_error(uint64_t position, const ErrorTrail& trail, PyObject* detail,
                             PyObject* cause) noexcept {
  Ref text = Ref::steal(detail);
  Ref path = Ref::steal(text ? trail.path() : nullptr);
  Ref message = Ref::steal(path ? PyUnicode_FromFormat("at byte %llu in %U: %U",
                                                       static_cast<unsigned long long>(position),
                                                       path.get(), text.get())
                                : nullptr);
  Ref args = Ref::steal(message ? Py_BuildValue("(OKO)", message.get(),
                                                static_cast<unsigned long long>(position), path.get())
                                : nullptr);
  return raise_codec_error(g_state.decode_error, args.get(), cause);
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
  return raise_decode_error(place(trail, start), trail, describe_error(cause), cause);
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

// ---- Input ---------------------------------------------------------------

// The bytes of any object with a contiguous buffer, held for a call: a
// bytes object as it is, anything else through the buffer protocol (which
// keeps a bytearray from being resized meanwhile).
class Input {
 public:
  explicit Input(PyObject* data) noexcept {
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
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() {
    if (viewed_) PyBuffer_Release(&view_);
  }
  bool ok() const noexcept { return ok_; }
  const uint8_t* data() const noexcept { return data_; }
  uint32_t size() const noexcept { return static_cast<uint32_t>(size_); }

 private:
  Py_buffer view_;
  bool viewed_ = false;
  bool ok_ = false;
  const uint8_t* data_ = nullptr;
  Py_ssize_t size_ = 0;
};

// New reference: the object of the message at `start` of `input`, with
// the position after it in `*end`; null with an exception set. A strict
// codec that reads a whole input (`whole`) refuses bytes left after it.
PyObject* decode_at(TLCodec* self, const Input& input, uint64_t start, bool whole,
                    uint64_t* end) noexcept {
  ErrorTrail trail;
  DecodeCall call;
  call.strict = self->strict;
  call.trail = &trail;
  Ref result = Ref::steal(decode_message(&self->parser, input.data(), input.size(), start, call));
  if (!result) return reraise_decode(trail, start);
  if (call.short_input) {
    return raise_decode_error(
        place(trail, start), trail,
        PyUnicode_FromFormat("the input ends inside this value (it has %u bytes)", input.size()),
        nullptr);
  }
  if (call.end > input.size()) {
    // The input stops within the padding of the message's last byte
    // string: Velto.tl takes such a message, a strict codec does not.
    if (self->strict) {
      return raise_decode_error(
          input.size(), trail,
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
                             input.size() - call.end == 1 ? "" : "s"),
        nullptr);
  }
  *end = call.end;
  return result.release();
}

// ---- Methods ---------------------------------------------------------------

PyObject* codec_decode(PyObject* self, PyObject* data) noexcept {
  Input input(data);
  if (!input.ok()) return nullptr;
  uint64_t end;
  return traced(Op::Unpack, decode_at(as_codec(self), input, 0, true, &end));
}

PyObject* codec_decode_from(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
  static const char* const kNames[] = {"data", "offset", nullptr};
  PyObject* data;
  Py_ssize_t offset = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|n:decode_from", const_cast<char**>(kNames), &data,
                                   &offset)) {
    return nullptr;
  }
  Input input(data);
  if (!input.ok()) return nullptr;
  if (offset < 0 || static_cast<uint64_t>(offset) > input.size()) {
    // A DecodeError like any other place the data cannot be read at: the
    // position is the nearest byte of the data.
    const uint64_t nearest = offset < 0 ? 0 : input.size();
    ErrorTrail trail;
    PyObject* detail =
        PyUnicode_FromFormat("offset %zd is outside the data (%u bytes)", offset, input.size());
    return traced(Op::Unpack, raise_decode_error(nearest, trail, detail, nullptr));
  }
  uint64_t end;
  Ref value = Ref::steal(decode_at(as_codec(self), input, static_cast<uint64_t>(offset), false, &end));
  if (!value) return traced(Op::Unpack, nullptr);
  return Py_BuildValue("(OK)", value.get(), static_cast<unsigned long long>(end));
}

PyObject* codec_encode(PyObject* self, PyObject* value) noexcept {
  TLCodec* codec = as_codec(self);
  ErrorTrail trail;
  PyObject* result = encode_message(&codec->parser, value, codec->strict, &trail);
  return traced(Op::Pack, result ? result : reraise_encode(trail));
}

// Codec.from_tl(text, *, wire="tl", strict=True): the codec of a schema in
// TL text, which Velto.schema.from_tl reads.
PyObject* codec_from_tl(PyObject* cls, PyObject* args, PyObject* kwds) noexcept {
  if (PyTuple_GET_SIZE(args) != 1) {
    PyErr_Format(PyExc_TypeError, "from_tl() takes exactly 1 positional argument (%zd given)",
                 PyTuple_GET_SIZE(args));
    return nullptr;
  }
  Ref schema = Ref::steal(PyImport_ImportModule("Velto.schema"));
  if (!schema) return nullptr;
  Ref document =
      Ref::steal(PyObject_CallMethodOneArg(schema.get(), ident(Id::from_tl), PyTuple_GET_ITEM(args, 0)));
  if (!document) return nullptr;
  Ref call_args = Ref::steal(PyTuple_Pack(1, document.get()));
  if (!call_args) return nullptr;
  return PyObject_Call(cls, call_args.get(), kwds);
}

// A codec pickles as its schema's document and its options, and is built
// again from them where it is unpickled (a process of a pool, say).
PyObject* codec_reduce(PyObject* self, PyObject*) noexcept {
  TLCodec* codec = as_codec(self);
  auto* compiler = reinterpret_cast<TLSchemaCompiler*>(codec->parser.compiler);
  Ref document = Ref::steal(document_of(compiler->schema));
  if (!document) return nullptr;
  // By the interned name: the interpreter's attribute cache keeps a
  // reference to the name it was asked for, so a str made for each call
  // would leave copies behind there, a few at a time, until the cache fills.
  Ref restore = Ref::steal(PyObject_GetAttr(g_state.module, ident(Id::restore)));
  if (!restore) return nullptr;
  return Py_BuildValue("(O(OOsO))", restore.get(), Py_TYPE(self), document.get(), mode_name(codec->wire),
                       codec->strict ? Py_True : Py_False);
}

PyObject* get_wire(PyObject* self, void*) noexcept {
  return PyUnicode_FromString(mode_name(as_codec(self)->wire));
}

PyObject* get_strict(PyObject* self, void*) noexcept { return PyBool_FromLong(as_codec(self)->strict); }

PyObject* codec_repr(PyObject* self) noexcept {
  TLCodec* codec = as_codec(self);
  auto* compiler = reinterpret_cast<TLSchemaCompiler*>(codec->parser.compiler);
  int32_t methods = 0;
  int32_t count = 0;
  if (compiler != reinterpret_cast<TLSchemaCompiler*>(Py_None) && compiler->schema) {
    count = compiler->schema->count;
    for (int32_t i = 0; i < count; ++i) methods += compiler->schema->constructors[i].is_method;
  }
  const int32_t constructors = count - methods;
  return PyUnicode_FromFormat("<Velto.Codec of %d constructor%s and %d method%s, wire='%s', strict=%s>",
                              constructors, constructors == 1 ? "" : "s", methods, methods == 1 ? "" : "s",
                              mode_name(codec->wire), codec->strict ? "True" : "False");
}

// ---- Life ------------------------------------------------------------------

PyObject* construct_codec(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
  static const char* const kNames[] = {"document", "wire", "strict", nullptr};
  PyObject* document;
  const char* wire = "tl";
  int strict = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|$sp:Codec", const_cast<char**>(kNames), &document,
                                   &wire, &strict)) {
    return nullptr;
  }
  SchemaOptions options(kRecordPlans);
  options.resolve_types = true;
  options.check_keys = true;
  if (!parse_mode(wire, &options.mode)) return nullptr;
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  TLCodec* codec = as_codec(self.get());
  codec->parser.compiler = Py_NewRef(Py_None);
  codec->wire = options.mode;
  codec->strict = strict != 0;
  Ref compiler = Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&TLSchemaCompiler_Type)));
  if (!compiler) return nullptr;
  Py_SETREF(codec->parser.compiler, Py_NewRef(compiler.get()));
  if (!_parse_json_schema(reinterpret_cast<TLSchemaCompiler*>(compiler.get()), document, options)) {
    return nullptr;
  }
  return self.release();
}

PyObject* codec_new(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
  return traced(Op::ParserCinit, construct_codec(type, args, kwds));
}

void codec_dealloc(PyObject* self) noexcept {
  TLCodec* codec = as_codec(self);
  release_blocks(&codec->parser);
  Py_CLEAR(codec->parser.compiler);
  Py_TYPE(self)->tp_free(self);
}

PyMethodDef codec_methods[] = {
    {"decode", codec_decode, METH_O,
     "decode($self, data, /)\n--\n\n"
     "The object of the message that `data` holds, as a dict.\n\n"
     "`data` is bytes or any object with a contiguous buffer (bytearray,\n"
     "memoryview, ...). A strict codec refuses bytes left after the message;\n"
     "decode_from reads one message of a stream. Raises DecodeError, whose\n"
     "`position` is the byte and `path` the place in the value."},
    {"decode_from", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(codec_decode_from)),
     METH_VARARGS | METH_KEYWORDS,
     "decode_from($self, data, offset=0)\n--\n\n"
     "The message that starts at byte `offset` of `data`, as (dict, end):\n"
     "the object and the offset after it, where the next message starts."},
    {"encode", codec_encode, METH_O,
     "encode($self, value, /)\n--\n\n"
     "The message of `value`, a dict whose \"_\" names a constructor or a\n"
     "method, as bytes. Raises EncodeError, whose `path` is the place in the\n"
     "value."},
    {"__reduce__", codec_reduce, METH_NOARGS, nullptr},
    {"from_tl", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(codec_from_tl)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "from_tl($type, text, /, *, wire='tl', strict=True)\n--\n\n"
     "The codec of a schema in TL text, read by Velto.schema.from_tl."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef codec_getset[] = {
    {"wire", get_wire, nullptr, "The wire mode: 'tl' or 'compact'.", nullptr},
    {"strict", get_strict, nullptr, "Whether the codec refuses what does not fit the schema.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kCodecDoc[] =
    "Codec(document, *, wire='tl', strict=True)\n--\n\n"
    "A TL codec for one schema: decode turns messages into dicts and lists,\n"
    "encode turns them back into messages.\n\n"
    "document: the schema, as its JSON document (a dict, or JSON text) with\n"
    "\"constructors\" and \"methods\"; Codec.from_tl takes TL text.\n\n"
    "wire: 'tl' (the default) reads and writes the forms the TL language\n"
    "defines: int and long signed, int128 and int256, Bool boxed (boolTrue,\n"
    "boolFalse), bare vectors (vector<T>) and bare objects (%T, or the name\n"
    "of a constructor). 'compact' gives Velto.tl's forms exactly: words\n"
    "unsigned, a Bool one word, every other type an object or a vector.\n\n"
    "strict: True (the default) refuses what does not fit the schema: a key\n"
    "that is no parameter, a plain parameter left out, a value of the wrong\n"
    "kind or out of range, a nested object of another type, bytes after the\n"
    "message. False takes what Velto.tl's pack takes, with its conversions\n"
    "and defaults, and ignores bytes after the message.\n\n"
    "Errors are DecodeError and EncodeError (both Velto.Error and\n"
    "ValueError), whose message names the place: \"$.users[0].id: expected\n"
    "an int for 'long', got str '12'\".";

void fill_codec_type(PyTypeObject& t) noexcept {
  t.tp_name = "Velto.Codec";
  t.tp_basicsize = sizeof(TLCodec);
  t.tp_dealloc = codec_dealloc;
  t.tp_repr = codec_repr;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE;
  t.tp_doc = kCodecDoc;
  t.tp_methods = codec_methods;
  t.tp_getset = codec_getset;
  t.tp_new = codec_new;
}

}  // namespace

bool parse_mode(const char* wire, WireMode* mode) noexcept {
  if (std::strcmp(wire, "tl") == 0) {
    *mode = WireMode::tl;
  } else if (std::strcmp(wire, "compact") == 0) {
    *mode = WireMode::compact;
  } else {
    PyErr_Format(PyExc_ValueError, "wire must be 'tl' or 'compact', not '%.100s'", wire);
    return false;
  }
  return true;
}

bool add_codec_type(PyObject* module) noexcept {
  if (!ready_compiler_type()) return false;
  if (!(Codec_Type.tp_flags & Py_TPFLAGS_READY)) {
    fill_codec_type(Codec_Type);
    if (PyType_Ready(&Codec_Type) < 0) return false;
  }
  return PyObject_SetAttr(module, ident(Id::Codec), reinterpret_cast<PyObject*>(&Codec_Type)) == 0;
}

}  // namespace velto
