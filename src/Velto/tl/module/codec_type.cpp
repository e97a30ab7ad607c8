// Velto.Codec: a schema compiled for one wire mode, strict or lenient, with
// errors that say where.
#include "module/codec_type.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "codec/decoder.h"
#include "codec/encoder.h"
#include "codec/nesting.h"
#include "codec/parser.h"
#include "codec/record_plan.h"
#include "codec/trail.h"
#include "core/errors.h"
#include "core/inline.h"
#include "core/ref.h"
#include "core/state.h"
#include "module/args.h"
#include "module/codec_calls.h"
#include "module/entry_view.h"
#include "module/message_iterator.h"
#include "module/type_texts.h"
#include "module/types.h"
#include "schema/document.h"
#include "schema/fields.h"
#include "schema/loader.h"
#include "schema/records.h"

namespace velto {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Implements the Codec type: it compiles a schema document into records once, then decodes and
// encodes messages against them. construct_codec checks the options, allocates the codec, parses
// the document into a fresh compiler and last resolves objects= and packed= against the parsed
// records, an order that later steps depend on. Calls bind their arguments, turn type= and
// results= into CallOptions, and hand over to decode_at, encode_as or iterate_messages. Pickling
// goes the other way, turning the codec's fields back into the keywords it was built with.
// add_codec_type fills this static object and must run before a codec can be made.
PyTypeObject Codec_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

namespace {

// The inverse of parse_mode: codec_reduce puts this text in a pickle and the constructor parses it
// again, so both must keep the same two spellings.
const char* mode_name(WireMode mode) noexcept { return mode == WireMode::tl ? "tl" : "compact"; }

// Method tables store every function under one pointer type; the flags say
// which signature it really has.
PyCFunction as_method(PyCFunctionFastWithKeywords function) noexcept {
  // The step through void (*)() keeps compilers from warning about a cast between unlike function
  // types. Nothing checks the signature after this, so an entry that uses as_method must carry
  // METH_FASTCALL | METH_KEYWORDS.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// ---- Methods ---------------------------------------------------------------

// The calls add no traceback entry of their own, as Velto.tl's do: the
// caller's line names the call, and the codec's errors say the place in
// the message and in the value, which an entry at line 0 of a source file
// a reader has not got would only repeat.

// Binds a call of `sig`, whose last two parameters are type= and results=,
// and reads those two into `options` (`holder` keeps what a type text made).
// A call of one positional argument, the call of every message, has no
// options to read. False with an exception set.
template <size_t N>
VELTO_ALWAYS_INLINE bool bind_call(TLCodec* codec, const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames, PyObject* (&bound)[N], CallOptions* options,
                                   Ref& holder) noexcept {
  // One value at least, then type and results, which are found by counting back from N.
  static_assert(N >= 3);
  // With METH_FASTCALL nargs counts positional arguments alone and kwnames is null when no keyword
  // was passed, so this test is enough to know that only the first argument was given.
  if (nargs == 1 && !kwnames) {
    bound[0] = args[0];
    // The other slots must be null, not left unset: decode_from and iter_decode still read
    // bound[1], where null means offset 0. `options` keeps its defaults, no type and no results.
    for (size_t i = 1; i < N; ++i) bound[i] = nullptr;
    return true;
  }
  // For decode_from N is 4, so type is bound[2] and results is bound[3]; for decode and encode N
  // is 3 and they are bound[1] and bound[2].
  return bind_arguments(sig, args, nargs, kwnames, bound) &&
         options_of(codec, bound[N - 2], bound[N - 1], options, holder);
}

// The order of the names is the order of the slots in `bound`. bind_call needs type and results to
// stay last, so a new parameter goes before them.
const char* const kDecodeNames[] = {"data", "type", "results"};
constexpr Signature kDecode{"decode", kDecodeNames, 3, 1, 1, 1};

// Reads one message from byte 0 as a whole input, which is what makes a strict codec refuse bytes
// after it. The position that decode_at gives back is not used here.
PyObject* codec_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  TLCodec* codec = as_codec(self);
  PyObject* bound[3];
  CallOptions options;
  Ref holder;
  if (!bind_call(codec, kDecode, args, nargs, kwnames, bound, &options, holder)) return nullptr;
  // The Input stays alive until the function returns, so the bytes stay held while decode_at reads
  // them, and its destructor releases a buffer view on the error paths too.
  Input input(bound[0]);
  if (!input.ok()) return nullptr;
  uint64_t end;
  return decode_at(codec, input, 0, true, options, &end);
}

const char* const kDecodeFromNames[] = {"data", "offset", "type", "results"};
constexpr Signature kDecodeFrom{"decode_from", kDecodeFromNames, 4, 0, 2, 1};

// The offset `value` (an index, or null for 0) into `input`; false with an
// exception set: DecodeError for one outside the data, as for any other
// place the data cannot be read at, at the nearest byte of the data.
bool offset_into(const Input& input, PyObject* value, uint64_t* offset) noexcept {
  // A null `value` leaves this at 0. Null comes from the one-argument path of bind_call.
  Py_ssize_t at = 0;
  if (value) {
    // An int too large for Py_ssize_t raises OverflowError here instead of being clamped. As -1 is
    // also an ordinary result, only a pending exception shows that the conversion failed; a real
    // -1 goes on to the range check.
    at = PyNumber_AsSsize_t(value, PyExc_OverflowError);
    if (at == -1 && PyErr_Occurred()) return false;
  }
  // An offset equal to the size is accepted: it is the end of the data, where decode_from's `end`
  // stands after the last message. For 12 bytes, 12 passes, 13 raises at position 12, and -1
  // raises at position 0.
  if (at < 0 || static_cast<uint64_t>(at) > input.size()) {
    ErrorTrail trail;
    // The trail is empty, since no value has been entered yet. raise_decode_error takes over the
    // new string, and a null from a failed format passes on its own exception.
    raise_decode_error(at < 0 ? 0 : input.size(), trail,
                       PyUnicode_FromFormat("offset %zd is outside the data (%u bytes)", at, input.size()));
    return false;
  }
  *offset = static_cast<uint64_t>(at);
  return true;
}

// Passes `whole` as false, so bytes after the message are left for the next call even with a
// strict codec. A caller walks a buffer by passing each returned end as the next offset.
PyObject* codec_decode_from(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
  TLCodec* codec = as_codec(self);
  PyObject* bound[4];
  CallOptions options;
  Ref holder;
  if (!bind_call(codec, kDecodeFrom, args, nargs, kwnames, bound, &options, holder)) return nullptr;
  Input input(bound[0]);
  if (!input.ok()) return nullptr;
  uint64_t offset;
  if (!offset_into(input, bound[1], &offset)) return nullptr;
  uint64_t end;
  Ref value = Ref::steal(decode_at(codec, input, offset, false, options, &end));
  if (!value) return nullptr;
  // The O format takes a reference of its own for the tuple, and `value` drops its one on return,
  // so the tuple is left as the owner. `end` is read only here, after decode_at has succeeded.
  return Py_BuildValue("(OK)", value.get(), static_cast<unsigned long long>(end));
}

const char* const kIterDecodeNames[] = {"data", "offset", "type", "results"};
constexpr Signature kIterDecode{"iter_decode", kIterDecodeNames, 4, 0, 2, 1};

// Checks the data and the offset at the call itself, so a wrong argument raises here and not at
// the first step of the iterator. No message is decoded yet.
PyObject* codec_iter_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
  TLCodec* codec = as_codec(self);
  PyObject* bound[4];
  CallOptions options;
  Ref holder;
  if (!bind_call(codec, kIterDecode, args, nargs, kwnames, bound, &options, holder)) return nullptr;
  uint64_t offset;
  {
    // This Input serves the checks alone. The block ends its life before the iterator is made, so
    // a buffer view taken here is not held past the checks.
    Input input(bound[0]);
    if (!input.ok() || !offset_into(input, bound[1], &offset)) return nullptr;
  }
  // The iterator outlives this call, so what holds the type's parameter is moved to it rather than
  // dropped with this frame. It is given the data object itself, not the bytes that the closed
  // Input pointed at.
  return iterate_messages(self, bound[0], offset, std::move(holder), options.results);
}

const char* const kEncodeNames[] = {"value", "type", "results"};
constexpr Signature kEncode{"encode", kEncodeNames, 3, 1, 1, 1};

// No Input is needed here: the value is a Python object, borrowed from the caller's arguments for
// the length of the call.
PyObject* codec_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  TLCodec* codec = as_codec(self);
  PyObject* bound[3];
  CallOptions options;
  Ref holder;
  if (!bind_call(codec, kEncode, args, nargs, kwnames, bound, &options, holder)) return nullptr;
  return encode_as(codec, bound[0], options);
}

PyObject* codec_result_type(PyObject* self, PyObject* request) noexcept {
  // Null for `answering`: the type text alone is returned, and which schema declares the method
  // matters only to decode_result.
  return result_type_of(as_codec(self), request, nullptr);
}

// There is no type among the names, as the request decides it, so codec_decode_result binds with
// bind_arguments and reads results from bound[2] itself.
const char* const kDecodeResultNames[] = {"request", "data", "results"};
constexpr Signature kDecodeResult{"decode_result", kDecodeResultNames, 3, 0, 2, 2};

// Works in two steps: result_type_of finds the type text and the codec that declares the method,
// then that codec decodes the data as this type. The data is not opened until the request has been
// understood, so a bad request is reported first.
PyObject* codec_decode_result(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept {
  TLCodec* codec = as_codec(self);
  PyObject* bound[3];
  if (!bind_arguments(kDecodeResult, args, nargs, kwnames, bound)) return nullptr;
  // Starts as this codec; result_type_of replaces it when the method belongs to the schema of
  // objects=.
  TLCodec* answering = codec;
  Ref type = Ref::steal(result_type_of(codec, bound[0], &answering));
  if (!type) return nullptr;
  // The answer to a call of the other schema's is its to read.
  CallOptions options;
  Ref holder;
  // The type text is resolved by the answering codec, because its names are those of that codec's
  // schema. Resolving it with `codec` could miss the type or find another of the same name.
  if (!options_of(answering, type.get(), bound[2], &options, holder)) return nullptr;
  Input input(bound[1]);
  if (!input.ok()) return nullptr;
  uint64_t end;
  // From here on the answering codec's own settings count, such as whether it is strict and
  // refuses bytes after the answer.
  return decode_at(answering, input, 0, true, options, &end);
}

// Codec.from_tl(text, *, wire="tl", strict=True): the codec of a schema in
// TL text, which Velto.schema.from_tl reads.
PyObject* codec_from_tl(PyObject* cls, PyObject* args, PyObject* kwds) noexcept {
  // METH_VARARGS does no counting of its own, so it is done here. The text is positional only:
  // from_tl(text=...) arrives with an empty tuple and is reported as 0 given.
  if (PyTuple_GET_SIZE(args) != 1) {
    PyErr_Format(PyExc_TypeError, "from_tl() takes exactly 1 positional argument (%zd given)",
                 PyTuple_GET_SIZE(args));
    return nullptr;
  }
  // Imported at the call, so the parser of TL text is loaded only when a codec is made this way.
  Ref schema = Ref::steal(PyImport_ImportModule("Velto.schema"));
  if (!schema) return nullptr;
  Ref document =
      Ref::steal(PyObject_CallMethodOneArg(schema.get(), ident(Id::from_tl), PyTuple_GET_ITEM(args, 0)));
  if (!document) return nullptr;
  Ref call_args = Ref::steal(PyTuple_Pack(1, document.get()));
  if (!call_args) return nullptr;
  // The keywords go on as they came, null when there are none, and the constructor checks them.
  // Calling `cls` rather than Codec_Type makes from_tl on a subclass return that subclass.
  return PyObject_Call(cls, call_args.get(), kwds);
}

// New reference: the options beyond the wire and strictness that `codec`
// was built with, as keywords of Codec (objects=, binary=, packed= and its
// limits, absent=), only those given; null with an exception set.
PyObject* options_given(TLCodec* codec) noexcept {
  Ref options = Ref::steal(PyDict_New());
  if (!options) return nullptr;
  // A null value means the option was not given and counts as success, so its key stays out of the
  // dict.
  auto put = [&](const char* key, PyObject* value) {
    return !value || PyDict_SetItemString(options.get(), key, value) == 0;
  };
  // The packing field is in binary because packed= put it there.
  Ref binary;
  if (codec->binary) {
    // binary_texts puts the packing field last, so cutting one entry off the end gives back what
    // the caller passed. With binary=["a.b"] and packed=("c", "d") the stored tuple is ("a.b",
    // "c.d") and one entry is kept; with packed= alone none is, and binary is left out. Without
    // the cut the rebuilt codec would add the field a second time.
    const Py_ssize_t given = PyTuple_GET_SIZE(codec->binary) - (codec->packed ? 1 : 0);
    if (given > 0 && !(binary = Ref::steal(PyTuple_GetSlice(codec->binary, 0, given)))) return nullptr;
  }
  const AnyObjects& any = codec->any;
  // The limits go along whenever packed is set, defaults included, so an unpickled codec keeps the
  // bounds it had even where the defaults differ.
  Ref limit = Ref::steal(codec->packed ? PyLong_FromUnsignedLongLong(any.packed_limit) : nullptr);
  Ref ratio = Ref::steal(codec->packed ? PyLong_FromUnsignedLongLong(any.packed_ratio) : nullptr);
  // UINT64_MAX stands for no threshold. It must not be written out, since positive_option reads a
  // long long and would refuse it with an OverflowError.
  const bool above_given = codec->packed && any.pack_above != UINT64_MAX;
  Ref above = Ref::steal(above_given ? PyLong_FromUnsignedLongLong(any.pack_above) : nullptr);
  // A null Ref above may mean not given or failed; only the pending exception tells them apart.
  if (PyErr_Occurred()) return nullptr;
  Ref absent = Ref::steal(codec->omit_absent ? PyUnicode_FromString("omit") : nullptr);
  if (PyErr_Occurred()) return nullptr;
  if (!put("objects", codec->objects) || !put("binary", binary.get()) || !put("packed", codec->packed) ||
      !put("absent", absent.get()) ||
      !put("packed_limit", limit.get()) || !put("packed_ratio", ratio.get()) ||
      !put("pack_above", above.get())) {
    return nullptr;
  }
  return options.release();
}

// A codec pickles as its schema's document and its options, and is built
// again from them where it is unpickled (a process of a pool, say).
PyObject* codec_reduce(PyObject* self, PyObject*) noexcept {
  TLCodec* codec = as_codec(self);
  // After construction this is a real compiler: None stands here only until construct_codec has
  // made one.
  auto* compiler = reinterpret_cast<TLSchemaCompiler*>(codec->parser.compiler);
  Ref document = Ref::steal(document_of(compiler->schema));
  if (!document) return nullptr;
  // The records keep no layer; the codec does.
  if (codec->layer && PyDict_SetItem(document.get(), ident(Id::layer), codec->layer) < 0) return nullptr;
  // By the interned name: the interpreter's attribute cache keeps a
  // reference to the name it was asked for, so a str made for each call
  // would leave copies behind there, a few at a time, until the cache fills.
  Ref restore = Ref::steal(PyObject_GetAttr(g_state.module, ident(Id::restore)));
  if (!restore) return nullptr;
  Ref options = Ref::steal(options_given(codec));
  if (!options) return nullptr;
  // With no further options the tuple has four arguments, otherwise the dict is the fifth;
  // _restore takes both lengths. Py_TYPE(self) goes in rather than Codec_Type, so that a subclass
  // comes back as itself.
  if (PyDict_GET_SIZE(options.get()) == 0) {
    return Py_BuildValue("(O(OOsO))", restore.get(), Py_TYPE(self), document.get(), mode_name(codec->wire),
                         codec->strict ? Py_True : Py_False);
  }
  return Py_BuildValue("(O(OOsOO))", restore.get(), Py_TYPE(self), document.get(), mode_name(codec->wire),
                       codec->strict ? Py_True : Py_False, options.get());
}

PyObject* get_wire(PyObject* self, void*) noexcept {
  return PyUnicode_FromString(mode_name(as_codec(self)->wire));
}

PyObject* get_strict(PyObject* self, void*) noexcept { return PyBool_FromLong(as_codec(self)->strict); }

PyObject* get_absent(PyObject* self, void*) noexcept {
  return PyUnicode_FromString(as_codec(self)->omit_absent ? "omit" : "fill");
}

PyObject* get_layer(PyObject* self, void*) noexcept {
  PyObject* layer = as_codec(self)->layer;
  // A getter must return a new reference, for None as well. The field is null when the document
  // gave no layer.
  return Py_NewRef(layer ? layer : Py_None);
}

// Constructors and methods share one array, so the methods are counted by their flag and the
// constructors are the rest: 5 records with 2 methods print as "3 constructors and 2 methods".
PyObject* codec_repr(PyObject* self) noexcept {
  TLCodec* codec = as_codec(self);
  auto* compiler = reinterpret_cast<TLSchemaCompiler*>(codec->parser.compiler);
  int32_t methods = 0;
  int32_t count = 0;
  // Covers a codec whose compiler is still None or has no schema yet; both counts are then 0.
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

// The most bytes, and times its packed size, that a packed message may
// inflate to in a call, unless the codec is told otherwise.
constexpr long long kPackedLimit = 32ll << 20;
// The ratio is the tighter bound for small messages: 1000 packed bytes give 256000. At 131072
// packed bytes it reaches 33554432, the same as kPackedLimit, and beyond that the fixed limit is
// the smaller one.
constexpr long long kPackedRatio = 256;

// An integer option of 0 or more, or `fallback` for None; false with an
// exception set.
bool positive_option(const char* name, PyObject* value, long long fallback, long long* out) noexcept {
  // The fallback is not range-checked, which lets pack_above use -1 to mean not given although a
  // caller's own -1 is refused below.
  if (!value || value == Py_None) {
    *out = fallback;
    return true;
  }
  const long long n = PyLong_AsLongLong(value);
  // -1 may be the caller's number or the sign of a failure, such as a value that is no int or does
  // not fit a long long.
  if (n == -1 && PyErr_Occurred()) return false;
  if (n < 0) {
    PyErr_Format(PyExc_ValueError, "%s must be an int of 0 or more, not %lld", name, n);
    return false;
  }
  *out = n;
  return true;
}

// Readies what the codec's any-object places hold beyond its schema's
// objects: the other codec's, and packed objects. False with an exception
// set.
bool set_any_objects(TLCodec* codec, PyObject* pack_above, PyObject* packed_limit,
                     PyObject* packed_ratio) noexcept {
  AnyObjects& any = codec->any;
  // codec->objects must be set before this runs; its reference keeps the other codec alive for as
  // long as this one.
  if (codec->objects) any.other = compiler_of(as_codec(codec->objects));
  long long limit, ratio, above;
  if (!positive_option("packed_limit", packed_limit, kPackedLimit, &limit) ||
      !positive_option("packed_ratio", packed_ratio, kPackedRatio, &ratio) ||
      !positive_option("pack_above", pack_above, -1, &above)) {
    return false;
  }
  any.packed_limit = static_cast<uint64_t>(limit);
  any.packed_ratio = static_cast<uint64_t>(ratio);
  // 0 is a real threshold and is stored; the -1 of an option not given leaves pack_above as
  // AnyObjects set it. Only this option insists on packed=, while the two limits are accepted
  // without it.
  if (above >= 0) {
    if (!codec->packed) {
      PyErr_SetString(PyExc_ValueError, "pack_above needs packed=(the packing constructor, its field)");
      return false;
    }
    any.pack_above = static_cast<uint64_t>(above);
  }
  if (codec->packed) {
    // The constructor and its field, which binary= has made bytes.
    PyObject* name = PyTuple_GET_ITEM(codec->packed, 0);
    // Needs the parsed schema, which is why construct_codec calls this function after
    // _parse_json_schema.
    const TLConstructor* record = find_by_name(compiler_of(codec), name);
    const TLParam* field = nullptr;
    // A null record ends the loop before its first step, and the first parameter of the right name
    // ends it by setting `field`.
    for (int32_t i = 0; record && i < record->param_count && !field; ++i) {
      if (PyUnicode_Compare(record->params[i].py_name, PyTuple_GET_ITEM(codec->packed, 1)) == 0) {
        field = &record->params[i];
      }
    }
    // The order of the tests matters: record and field are checked for null before they are read.
    // The kind is TL_BYTES only if the parse was given the "constructor.field" text that
    // binary_texts adds.
    if (!record || record->is_method || !field || field->kind != TL_BYTES) {
      PyErr_Format(PyExc_ValueError, "packed: %R is no constructor of the schema with the field %R of bytes",
                   name, PyTuple_GET_ITEM(codec->packed, 1));
      return false;
    }
    // Both point into the records of this codec's own compiler, which the codec holds until
    // codec_dealloc.
    any.packed = record;
    any.packed_field = field;
  }
  // One flag for either source, so that a reader can test it without looking at both options.
  codec->has_any = codec->objects || codec->packed;
  return true;
}

// binary= as given (an iterable of "entry.param" texts), with the packing
// field added (packed=): a tuple, or null (with an exception set when the
// options are wrong).
PyObject* binary_texts(PyObject* binary, PyObject* packed) noexcept {
  // A new list in either case, so the append below does not change a list that the caller passed
  // in.
  Ref texts = Ref::steal(binary && binary != Py_None ? PySequence_List(binary) : PyList_New(0));
  if (!texts) return nullptr;
  if (packed) {
    // The field must be added before the parse, as set_any_objects accepts it only as bytes, and
    // added last, as options_given cuts it off the end.
    Ref field = Ref::steal(
        PyUnicode_FromFormat("%U.%U", PyTuple_GET_ITEM(packed, 0), PyTuple_GET_ITEM(packed, 1)));
    if (!field || PyList_Append(texts.get(), field.get()) < 0) return nullptr;
  }
  return PyList_AsTuple(texts.get());
}

// Everything that can be checked without the schema is checked before the object is allocated.
// After that a failure simply returns: `self` drops the codec, and codec_dealloc releases whatever
// fields were set by then.
PyObject* construct_codec(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
  // The names, the format string and the list of addresses below run in parallel, so a new option
  // has to be put at the same place in all three.
  static const char* const kNames[] = {"document",   "wire",         "strict",       "objects", "binary", "packed",
                                       "pack_above", "packed_limit", "packed_ratio", "absent",  nullptr};
  PyObject* document;
  const char* wire = "tl";
  int strict = 1;
  const char* absent = "fill";
  PyObject* objects = Py_None;
  PyObject* binary = nullptr;
  PyObject* packed = Py_None;
  PyObject* pack_above = nullptr;
  PyObject* packed_limit = nullptr;
  PyObject* packed_ratio = nullptr;
  // All that follows the $ is keyword only. The objects and texts received are borrowed from the
  // call's arguments, so what the codec keeps must get a reference of its own.
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|$spOOOOOOs:Codec", const_cast<char**>(kNames), &document,
                                   &wire, &strict, &objects, &binary, &packed, &pack_above, &packed_limit,
                                   &packed_ratio, &absent)) {
    return nullptr;
  }
  const bool omit_absent = std::strcmp(absent, "omit") == 0;
  if (!omit_absent && std::strcmp(absent, "fill") != 0) {
    PyErr_Format(PyExc_ValueError, "absent must be 'fill' or 'omit', not '%.100s'", absent);
    return nullptr;
  }
  SchemaOptions options(kRecordPlans);
  options.resolve_types = true;
  options.check_keys = true;
  if (!parse_mode(wire, &options.mode)) return nullptr;
  // This test must come before as_codec is used on the object below, as that treats it as a
  // TLCodec. Instances of subclasses pass.
  if (objects != Py_None && !PyObject_TypeCheck(objects, &Codec_Type)) {
    PyErr_Format(PyExc_TypeError, "objects must be a Codec, not %.100s", Py_TYPE(objects)->tp_name);
    return nullptr;
  }
  // The other schema's records are read by this codec's readers, whose
  // forms follow the wire: they must have been resolved for the same one.
  if (objects != Py_None && as_codec(objects)->wire != options.mode) {
    PyErr_Format(PyExc_ValueError, "objects must be a Codec of the same wire ('%s')", wire);
    return nullptr;
  }
  Ref pair;
  if (packed != Py_None) {
    // Takes any iterable of two names, and the tuple made here is what the codec keeps, so later
    // changes to the caller's list have no effect.
    pair = Ref::steal(PySequence_Tuple(packed));
    if (!pair || PyTuple_GET_SIZE(pair.get()) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(pair.get(), 0)) ||
        !PyUnicode_Check(PyTuple_GET_ITEM(pair.get(), 1))) {
      // A tuple of the wrong shape has no exception set yet, and a TypeError means that `packed`
      // could not be iterated; both get the message that says what is expected. Any other
      // exception, such as one raised by the caller's iterator, passes through unchanged.
      if (pair || PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "packed is (the packing constructor's name, its field's name)");
      }
      return nullptr;
    }
  }
  Ref texts = Ref::steal(binary_texts(binary, pair.get()));
  if (!texts) return nullptr;
  // A borrowed pointer: `texts` has to live until the schema is parsed, which it does as a local
  // of this function.
  options.binary = texts.get();
  // tp_alloc returns zeroed memory, so every pointer field starts as null and the codec can be
  // dropped at any later step.
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  TLCodec* codec = as_codec(self.get());
  // None holds the place until the compiler exists, so the field is not null if making the
  // compiler fails; codec_repr tests for it too.
  codec->parser.compiler = Py_NewRef(Py_None);
  codec->wire = options.mode;
  codec->strict = strict != 0;
  codec->omit_absent = omit_absent;
  // tp_alloc runs no C++ constructors, so this one is called in place to give `any` its initial
  // values.
  new (&codec->any) AnyObjects();
  if (objects != Py_None) codec->objects = Py_NewRef(objects);
  // An empty tuple is not stored: null is how options_given knows that there is nothing to write.
  if (PyTuple_GET_SIZE(texts.get())) codec->binary = Py_NewRef(texts.get());
  // Hands the reference over without a new one; null when packed= was not given, which later code
  // tests.
  codec->packed = pair.release();
  Ref compiler = Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&TLSchemaCompiler_Type)));
  if (!compiler) return nullptr;
  // Puts the compiler in before letting go of None, so the field never holds a released object.
  // `compiler` keeps its own reference through the parse.
  Py_SETREF(codec->parser.compiler, Py_NewRef(compiler.get()));
  // The parse writes the document's layer straight into the codec's field, which codec_dealloc
  // releases.
  options.layer = &codec->layer;
  if (!_parse_json_schema(reinterpret_cast<TLSchemaCompiler*>(compiler.get()), document, options)) {
    return nullptr;
  }
  // Must follow the parse: it looks the packing constructor up among the compiled records and
  // checks the kind its field was given.
  if (!set_any_objects(codec, pack_above, packed_limit, packed_ratio)) return nullptr;
  return self.release();
}

PyObject* codec_new(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
  return traced(Op::ParserCinit, construct_codec(type, args, kwds));
}

// Also runs for a codec whose construction failed part of the way, so each field may still be
// null, which Py_CLEAR allows.
void codec_dealloc(PyObject* self) noexcept {
  TLCodec* codec = as_codec(self);
  release_blocks(&codec->parser);
  Py_CLEAR(codec->types);
  Py_CLEAR(codec->objects);
  Py_CLEAR(codec->binary);
  Py_CLEAR(codec->packed);
  Py_CLEAR(codec->layer);
  Py_CLEAR(codec->entries);
  Py_CLEAR(codec->parser.compiler);
  Py_TYPE(self)->tp_free(self);
}

// The flags of each entry must match the function's true signature, as the casts hide a mismatch.
// CPython takes the text before the "--" line as the method's signature for help() and inspect, so
// it has to be changed along with the name arrays above. The null entry ends the table.
PyMethodDef codec_methods[] = {
    {"decode", as_method(codec_decode), METH_FASTCALL | METH_KEYWORDS,
     "decode($self, data, /, *, type=None, results=None)\n--\n\n"
     "The value of the message that `data` holds: a boxed object, as a dict,\n"
     "or what the type text `type` gives (\"Vector<User>\": a list of dicts).\n\n"
     "`data` is bytes or any object with a contiguous buffer (bytearray,\n"
     "memoryview, ...). A strict codec refuses bytes left after the message;\n"
     "decode_from reads one message of a stream. Raises DecodeError, whose\n"
     "`position` is the byte and `path` the place in the value, and\n"
     "IncompleteError where the input ends inside the message."},
    {"decode_from", as_method(codec_decode_from), METH_FASTCALL | METH_KEYWORDS,
     "decode_from($self, data, offset=0, *, type=None, results=None)\n--\n\n"
     "The message that starts at byte `offset` of `data`, as (value, end):\n"
     "the value and the offset after it, where the next message starts."},
    {"encode", as_method(codec_encode), METH_FASTCALL | METH_KEYWORDS,
     "encode($self, value, /, *, type=None, results=None)\n--\n\n"
     "The message of `value` as bytes: a dict whose \"_\" names a constructor\n"
     "or a method, or a value of the type text `type`. Raises EncodeError,\n"
     "whose `path` is the place in the value."},
    {"iter_decode", as_method(codec_iter_decode), METH_FASTCALL | METH_KEYWORDS,
     "iter_decode($self, data, offset=0, *, type=None, results=None)\n--\n\n"
     "The messages of `data`, a buffer of concatenated messages, one at each\n"
     "step from byte `offset`, to its end. Where the input ends inside a\n"
     "message the step raises IncompleteError, and the iterator's `offset`\n"
     "is where that message starts: a reader of a stream keeps the rest and\n"
     "reads on once more bytes are there."},
    {"result_type", codec_result_type, METH_O,
     "result_type($self, request, /)\n--\n\n"
     "The type text that a call answers with, for a method's name or a\n"
     "request dict; through wrappers ({X:Type} ... query:!X = X), that of the\n"
     "innermost call."},
    {"decode_result", as_method(codec_decode_result), METH_FASTCALL | METH_KEYWORDS,
     "decode_result($self, request, data, *, results=None)\n--\n\n"
     "The answer to `request` that `data` holds, decoded as the type of its\n"
     "result (result_type)."},
    {"entry", codec_entry, METH_O,
     "entry($self, key, /)\n--\n\n"
     "The constructor or method that `key` names (a str) or numbers (an int,\n"
     "its id, signed or not), as the codec finds it: a read-only Entry with\n"
     "its name, id, kind, params, type or result, and type variables. Raises\n"
     "KeyError for a name or id that the schema does not have."},
    {"entries", codec_entries, METH_NOARGS,
     "entries($self, /)\n--\n\n"
     "Every constructor and method of the schema, as Entry, in the order of\n"
     "its document: the constructors, then the methods."},
    {"constructors_of", codec_constructors_of, METH_O,
     "constructors_of($self, type, /)\n--\n\n"
     "The constructors of the type named `type`, as a tuple of Entry. Raises\n"
     "KeyError for a name that is no type of the schema (a type variable of a\n"
     "method, {X:Type}, is none)."},
    {"methods_returning", codec_methods_returning, METH_O,
     "methods_returning($self, type, /)\n--\n\n"
     "The methods whose result is the type named `type`, alone or in a\n"
     "vector, as a tuple of Entry. Raises KeyError as constructors_of does."},
    {"__reduce__", codec_reduce, METH_NOARGS, nullptr},
    {"from_tl", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(codec_from_tl)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "from_tl($type, text, /, *, wire='tl', strict=True, objects=None, binary=None, packed=None,\n"
     "        pack_above=None, packed_limit=None, packed_ratio=None,\n"
     "        absent='fill')\n--\n\n"
     "The codec of a schema in TL text, read by Velto.schema.from_tl."},
    {nullptr, nullptr, 0, nullptr},
};

// The setters are null, so assigning to one of these raises AttributeError: a codec's settings
// stay as they were when it was built.
PyGetSetDef codec_getset[] = {
    {"wire", get_wire, nullptr, "The wire mode: 'tl' or 'compact'.", nullptr},
    {"strict", get_strict, nullptr, "Whether the codec refuses what does not fit the schema.", nullptr},
    {"absent", get_absent, nullptr,
     "'omit' when decoded dicts leave out the conditional fields that are absent, else 'fill'.", nullptr},
    {"layer", get_layer, nullptr, "The document's \"layer\" (// LAYER N in TL text), or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The part before "--" becomes the signature that inspect shows. It repeats the names and defaults
// of construct_codec, and the text repeats kPackedLimit (32 << 20 bytes is 32 MiB) and
// kPackedRatio, so a change there has to be made here as well.
constexpr const char kCodecDoc[] =
    "Codec(document, *, wire='tl', strict=True, objects=None, binary=None, packed=None,\n"
    "      pack_above=None, packed_limit=None, packed_ratio=None, absent='fill')\n--\n\n"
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
    "objects: the Codec of another schema (the service layer beside an API\n"
    "layer), which reads and writes what this schema does not declare at the\n"
    "places typed Object, a type variable or a call.\n\n"
    "binary: the string parameters that hold bytes, as 'entry.param': they\n"
    "decode to bytes, not str.\n\n"
    "packed: (constructor, field), the constructor that holds a gzip-packed\n"
    "object and its bytes field; such objects are unpacked where they\n"
    "stand. pack_above packs a nested object whose encoding is longer (in\n"
    "bytes); packed_limit (32 MiB) and packed_ratio (256) bound what one\n"
    "unpacks to.\n\n"
    "absent: 'fill' (the default) gives every key of an object, a conditional\n"
    "field that is absent as None (False for a `true` flag), as Velto.tl\n"
    "does; 'omit' leaves those fields out of the dict. encode takes either.\n\n"
    "Errors are DecodeError and EncodeError (both Velto.Error and\n"
    "ValueError), whose message names the place: \"$.users[0].id: expected\n"
    "an int for 'long', got str '12'\".";

// No tp_init is set: tp_new does the whole construction, so calling __init__ again does not parse
// another schema into a live codec. Subclassing is allowed, which is why codec_reduce and
// codec_from_tl work with the actual class, while the type's own attributes cannot be changed from
// Python.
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

// The match is exact, case included. On failure `*mode` is left as it was, so callers must return
// without reading it. The message prints at most 100 bytes of the text given.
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
  // The compiler type has to be ready first, since construct_codec makes an instance of it for
  // each codec.
  if (!ready_compiler_type() || !add_message_iterator(module)) return false;
  // The type object is static and shared by the process, so a second run of the module's start-up
  // must not fill it again: that would overwrite tp_flags, the ready bit included, on a type that
  // may already have instances.
  if (!(Codec_Type.tp_flags & Py_TPFLAGS_READY)) {
    fill_codec_type(Codec_Type);
    if (PyType_Ready(&Codec_Type) < 0) return false;
  }
  // The module gets a reference of its own to the type; the static object itself is never freed.
  return PyObject_SetAttr(module, ident(Id::Codec), reinterpret_cast<PyObject*>(&Codec_Type)) == 0;
}

}  // namespace velto
