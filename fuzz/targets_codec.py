"""Velto.Codec's schemas of the TL language's own wire forms, the known
faults the targets step over, the checks of a decode, and the target
`decode` (see targets.py)."""

import functools
import json

import Velto.tl as tl
from Velto import Codec, DecodeError, IncompleteError

# targets_tl puts the checkout's testing/ and fuzz/model.py on the path.
from targets_tl import KINDS, QUIRKS, check_decode_error, same
from testing.support import entry, method
import model


# ---------------------------------------------------------------------------
# Velto.Codec. TLFORMS uses every form of the TL language's own wire: signed
# int and long, "#", int128 and int256, boxed Bool (plain, conditional and in
# vectors), `true` plain and conditional, boxed and bare vectors of every
# kind, bare objects by %Type and by a constructor's name (alone and in
# vectors), a call (`!X`, which takes a method), Object and a type no
# constructor has, both flag words, field names that are no identifiers, a
# record of more than 64 parameters, a type of two constructors (for the
# strict type checks), and types that nest without end, boxed and bare. It
# is regular: every value that a codec encodes against it decodes to the
# same value.

def _wide_row():
    """The parameters of a record of more than 64: every kind in turn, each
    conditional one on a bit of its own."""
    kinds = ("int", "flags.?true", "Bool", "long", "flags.?int128", "true", "#", "int256",
             "flags.?Bool", "vector<int>", "flags2.?string")
    params = [("flags", "#"), ("flags2", "#")]
    bits = {"flags": 0, "flags2": 0}
    for i in range(66):
        text = kinds[i % len(kinds)]
        if "?" in text:
            word = text.split(".")[0]
            text = text.replace(".?", f".{bits[word]}?")
            bits[word] += 1
        params.append((f"p{i}", text))
    return params


TLFORMS = {
    "constructors": [
        entry("leaf", 0x0C000001, ("n", "int"), ("s", "string"), type="Leaf"),
        entry("pair", 0x0C000002, ("a", "long"), ("b", "bytes"), type="Leaf"),
        entry("wide", 0x0C000003, ("x", "int128"), ("y", "int256"), ("h", "#"), ("d", "double"),
              type="Wide"),
        entry("node", 0x0C000004,
              ("flags", "#"), ("value", "Leaf"), ("kids", "flags.0?Vector<Node>"),
              ("next", "flags.1?Node"), ("tag", "flags.2?string"), type="Node"),
        entry("all", 0x0C000005,
              ("flags", "#"), ("flags2", "#"),
              ("i", "int"), ("l", "long"), ("u", "#"), ("d", "double"), ("s", "string"),
              ("b", "bytes"), ("ok", "Bool"), ("t", "true"), ("i128", "int128"),
              ("i256", "int256"),
              ("vi", "Vector<int>"), ("vl", "vector<long>"), ("vbool", "Vector<Bool>"),
              ("vs", "vector<string>"), ("vb", "Vector<bytes>"), ("vw", "vector<%Wide>"),
              ("vwn", "Vector<wide>"), ("vvi", "Vector<vector<int>>"), ("vo", "Vector<Leaf>"),
              ("vn", "vector<Node>"), ("vf", "Vector<flagged>"),
              ("o", "Leaf"), ("w", "%Wide"), ("w2", "wide"), ("any", "!X"), ("obj", "Object"),
              ("unk", "Whatever"),
              ("c_true", "flags.0?true"), ("c_bool", "flags.1?Bool"), ("c_int", "flags.2?int"),
              ("c_long", "flags.3?long"), ("c_i128", "flags.4?int128"),
              ("c_str", "flags.5?string"), ("c_vec", "flags.6?vector<int>"),
              ("c_bare", "flags.7?%Wide"), ("c_obj", "flags.8?Leaf"),
              ("c_vobj", "flags.9?Vector<Node>"), ("c_i256", "flags.10?int256"),
              ("c_double", "flags.11?double"), ("c_nat", "flags.12?#"),
              ("c_bytes", "flags.13?bytes"),
              ("f2_true", "flags2.0?true"), ("f2_bool", "flags2.1?Bool"),
              ("f2_vvb", "flags2.2?Vector<Vector<Bool>>"), ("f2_obj", "flags2.31?Node"),
              type="All"),
        entry("empty", 0x0C000006, type="Empty"),
        entry("flagged", 0x0C000007, ("flags", "#"), ("on", "flags.0?true"),
              ("n", "flags.1?int"), type="Flagged"),
        entry("holder", 0x0C000008, ("fs", "vector<%Flagged>"), ("e", "Empty"),
              ("q", "%Flagged"), ("with space", "string"), ("q'uo\\te", "int"), ("é", "true"),
              type="Holder"),
        entry("link", 0x0C000009, ("next", "Chain"), type="Chain"),
        entry("end", 0x0C00000A, type="Chain"),
        entry("self", 0x0C00000B, ("me", "%Self"), type="Self"),
        entry("row", 0x0C00000C, *_wide_row(), type="Row"),
    ],
    "methods": [
        method("all.get", 0x0C000010, ("id", "long"), ("which", "vector<string>"),
               ("hint", "Node"), ("w", "%Wide"), type="All"),
    ],
}
TLFORMS_TEXT = json.dumps(TLFORMS)
TL_SCHEMA = model.tl_schema(TLFORMS)
# By strictness; each codec of its own, so that calls on one never meet
# the blocks another keeps.
tl_codecs = {strict: Codec(TLFORMS_TEXT, wire="tl", strict=strict) for strict in (True, False)}

# TLGROUPS: fields that share a flag bit, two of a value, a `true` or a
# Bool with one of a value, in objects nested in others; parameters named
# "flags" and "flags2" that are no flag words (plain, and one conditional on
# "flags" beside others on its bit); a call `!User` whose entry names User,
# which is then any object; and a constructor of type Object beside places
# of that type. A strict codec takes a value only with every group whole;
# what it takes decodes to itself.
TLGROUPS = {
    "constructors": [
        entry("user", 0x0D000001, ("flags", "#"), ("bot", "flags.14?true"),
              ("name", "flags.1?string"), ("bot_version", "flags.14?int"), ("flags2", "#"),
              ("away", "flags2.1?true"), ("staff", "flags2.1?true"), ("id", "long"),
              ("notes", "flags.14?Vector<string>"), ("shown", "flags2.3?Bool"),
              ("seen", "flags2.3?long"), type="User"),
        entry("plain", 0x0D000002, ("flags", "int"), ("flags2", "string"), ("n", "long"),
              type="Plain"),
        entry("half", 0x0D000003, ("flags", "#"), ("flags2", "flags.2?int"), ("k", "flags.2?true"),
              ("p", "flags.34?plain"), ("alone", "flags.5?int"), type="Half"),
        entry("holder", 0x0D000004, ("users", "Vector<User>"), ("flags", "#"),
              ("one", "flags.0?User"), ("why", "flags.0?string"), ("half", "%Half"),
              ("any", "Object"), type="Holder"),
        entry("call", 0x0D000005, ("q", "!User"), ("u", "User"), ("us", "vector<User>"),
              type="Holder"),
        entry("packed", 0x0D000006, ("data", "bytes"), type="Object"),
    ],
    "methods": [
        method("user.get", 0x0D000010, ("flags", "#"), ("full", "flags.0?true"),
               ("id", "flags.0?long"), type="User"),
    ],
}
TL_GROUPS_SCHEMA = model.tl_schema(TLGROUPS)
tl_group_codecs = {strict: Codec(json.dumps(TLGROUPS), wire="tl", strict=strict)
                   for strict in (True, False)}

# The compact wire is Velto.tl's, value for value: each schema's codecs, by
# strictness, beside its parser.
COMPACT_SCHEMAS = (KINDS, QUIRKS, TLFORMS)
COMPACT_TEXT = [json.dumps(s) for s in COMPACT_SCHEMAS]
compact_parsers = [tl.TLParser(text) for text in COMPACT_TEXT]
compact_codecs = [{strict: Codec(text, wire="compact", strict=strict) for strict in (True, False)}
                  for text in COMPACT_TEXT]
# Those whose values decode to themselves once encoded (QUIRKS is not).
COMPACT_REGULAR = (True, False, True)
# Each schema's records by name, as a strict compact codec finds them.
COMPACT_BY_NAME = [model.records_by_name(s) for s in COMPACT_SCHEMAS]

# Faults of the native code that are reported and not yet fixed. The
# targets step over an input that shows one of these (and only these), so
# that fuzzing goes on past them; tests/test_fuzz_seeds.py keeps an input
# for each that must fail its target, with the fault no longer stepped
# over, until the fault is fixed and its name taken out of here.
KNOWN_FAULTS: set[str] = set()


def fault(name):
    """Steps over an input that shows the known fault `name` (seen where
    the target looks for it); any other fails the target."""
    assert name in KNOWN_FAULTS, f"fault: {name}"


DECODE_PASSES = (RecursionError, MemoryError)


DECODE_ERRORS = (DecodeError, IncompleteError)


def check_decode_error_form(error, buffer):
    assert type(error) in DECODE_ERRORS and isinstance(error, ValueError), repr(error)
    position, path = error.position, error.path
    assert type(position) is int and 0 <= position <= len(buffer) + 3, (position, len(buffer))
    assert type(path) is str and path.startswith("$"), path
    assert str(error).startswith(f"at byte {position} in {path}: "), str(error)
    detail = str(error)[len(f"at byte {position} in {path}: "):]
    # Only input that ends inside the message is incomplete.
    assert (type(error) is IncompleteError) == detail.startswith("the input ends inside "), str(error)
    # The id the schema has no constructor of, where that is the error.
    cid = error.constructor_id
    assert cid is None or (type(cid) is int and f"0x{cid:08x}" in detail), (cid, str(error))


def _decoded(call, *args):
    """(result, None) or (None, error) of a decode call, which may raise
    DecodeError (in its documented form) and what passes as it is."""
    try:
        return call(*args), None
    except DecodeError as error:
        check_decode_error_form(error, args[0])
        return None, error
    except DECODE_PASSES as error:
        return None, error


def _same_error(got, want):
    """The same error: the model's (or the reference's) type, and for a
    DecodeError its byte, path and message, whether it is incomplete, and
    the unknown id it names."""
    if isinstance(want, model.TLDecodeError):
        assert type(got) is (IncompleteError if want.incomplete else DecodeError), (got, want)
        assert (got.position, got.path, str(got)) == (want.position, want.path, str(want)), (
            str(got), str(want))
        assert got.constructor_id == want.constructor_id, (got.constructor_id, str(want))
    else:
        assert type(got) is type(want), (got, want)


def _stream_layout(data):
    """Where decode_from finds the message, and in what kind of buffer: the
    input behind a few bytes of another message, as bytes, a bytearray or a
    memoryview, by the input's length."""
    if "unaligned-offset" in KNOWN_FAULTS:
        offset = 4 * (len(data) % 3)
    else:
        offset = len(data) % 7
    buffer = b"\xa5" * offset + data
    kind = len(data) % 3
    return offset, (buffer, bytearray(buffer), memoryview(buffer))[kind]


def _tl_expected(outcome, data, strict, whole):
    """The model's `outcome` of a TL-mode decode of `data` (see
    model.tl_decode_both) as ((value, end), None) or (None, error); None
    for an input that shows a known fault."""
    if isinstance(outcome, BaseException):
        return None, outcome
    value, end = outcome
    if end > len(data):
        # The message's last byte string lacks its alignment bytes: a
        # strict codec refuses it at the input's end, a lenient one ends
        # there.
        if strict:
            return None, model.TLDecodeError(len(data), "$", f"{PADDING} (it has {len(data)} bytes)",
                                             incomplete=True)
        end = len(data)
    if whole and strict and end != len(data):
        left = len(data) - end
        return None, model.TLDecodeError(end, "$", f"{left} byte{'' if left == 1 else 's'} left "
                                                   "after the message (decode_from reads a stream)")
    return (value, end), None


def _tl_decode_checked(codec, data, strict, outcomes, **options):
    """decode of `data` (with the call's `options`: type=, results=)
    against the model's `outcomes`, and decode_from against decode;
    returns the decoded value or None."""
    expected = _tl_expected(outcomes[strict], data, strict, True)
    value, error = _decoded(functools.partial(codec.decode, **options), data)
    if expected is not None:
        want, want_error = expected
        if want_error is not None:
            assert error is not None, (value, want_error)
            _same_error(error, want_error)
        else:
            assert error is None, (error, want)
            assert same(value, want[0]), (value, want[0])
    _stream_agrees(codec, data, value, error, **options)
    return value


def _round_trip(codec, value, decoder=None, **options):
    """`value`, decoded, encodes to bytes that decode (by `decoder`, the
    codec itself unless given) to the same value, and encoding that gives
    the same bytes again; with the call's `options` (type=, results=)."""
    decoder = decoder or codec
    packed = codec.encode(value, **options)
    assert type(packed) is bytes and len(packed) % 4 == 0, packed
    again = decoder.decode(packed, **options)
    assert same(value, again), (value, again)
    assert codec.encode(again, **options) == packed
    return packed


def decode_tl(data, schema=TL_SCHEMA, codecs=tl_codecs):
    outcomes = model.tl_decode_both(schema, data)
    for strict in (True, False):
        value = _tl_decode_checked(codecs[strict], data, strict, outcomes)
        if value is not None:
            _round_trip(codecs[strict], value)


def _shifted(error, offset, size):
    """A DecodeError of a whole input as decode_from at `offset` of a buffer
    of `size` bytes gives it."""
    detail = str(error)[len(f"at byte {error.position} in {error.path}: "):]
    # The input's own length, which a packed message's, told likewise, is not.
    if detail.startswith("the input ends inside "):
        detail = detail.replace(f"(it has {size - offset} bytes)", f"(it has {size} bytes)")
    return f"at byte {error.position + offset} in {error.path}: {detail}"


TRAILING = " left after the message (decode_from reads a stream)"
PADDING = "the input ends inside the padding of the last byte string"


def _stream_agrees(codec, data, value, error, **options):
    """decode_from of the input behind a prefix agrees with decode's
    `value` or `error` (each with the call's `options`)."""
    offset, buffer = _stream_layout(data)
    got, got_error = _decoded(functools.partial(codec.decode_from, **options), buffer, offset)
    if got_error is not None and type(got_error) not in DECODE_ERRORS:
        assert type(error) is type(got_error), (error, got_error)
        return
    if error is None or (type(error) is DecodeError and str(error).endswith(TRAILING)):
        assert got_error is None, (got_error, value, error)
        assert got[1] <= len(buffer), (got, len(buffer))
        if error is None:
            assert same(got[0], value), (got, value)
            if codec.strict:
                assert got[1] == len(buffer), (got[1], len(buffer))
        else:
            assert error.position + offset == got[1], (error, got)
        return
    assert type(error) in DECODE_ERRORS, (error, got_error)
    assert got_error is not None, (got, error)
    assert type(got_error) is type(error), (got_error, error)
    assert str(got_error) == _shifted(error, offset, len(buffer)), (str(got_error), str(error))
    assert got_error.constructor_id == error.constructor_id, (got_error, error)


def decode_compact(index, data):
    """Both compact codecs of one schema against its parser: the lenient
    one's value is unpack's, or both fail; the strict one's is too, unless
    it refuses a nested object's type or bytes after the message. A codec
    stops at the first thing wrong, where unpack reads on to the end of the
    input (and may nest deeper meanwhile); up to that point they read
    alike, so a codec that reaches the depth bound finds unpack there too."""
    parser = compact_parsers[index]
    try:
        want, want_error = parser.unpack(data), None
    except (RuntimeError, ValueError, RecursionError) as error:
        check_decode_error(error, data)
        want, want_error = None, error
    for strict, codec in compact_codecs[index].items():
        value, error = _decoded(codec.decode, data)
        _stream_agrees(codec, data, value, error)
        if isinstance(error, RecursionError):
            assert isinstance(want_error, RecursionError), (error, want_error)
        elif error is None:
            assert want_error is None, (value, want_error)
            assert same(value, want), (value, want)
            if COMPACT_REGULAR[index]:
                _round_trip(codec, value)
        elif want_error is None:
            assert strict, (error, want)
            assert any(refusal in str(error) for refusal in (
                "expected a constructor of type", "expected a method for ")) or str(error).endswith(
                TRAILING) or PADDING in str(error), str(error)
        elif not strict:
            _incomplete_alike(error, want_error)


def _incomplete_alike(error, want_error):
    """A lenient compact codec's `error` against unpack's: both read alike
    up to the codec's first error, so unless the input ran out there
    (IncompleteError, where unpack reads on and may fail otherwise),
    unpack raised an error there too, and not its parse error."""
    assert type(error) is IncompleteError or type(want_error) is not RuntimeError, (error, want_error)


# decode: every input is a message for the TL-mode codecs of TLFORMS and
# TLGROUPS and for the compact codecs of each schema.

def decode(data):
    decode_tl(data)
    decode_tl(data, TL_GROUPS_SCHEMA, tl_group_codecs)
    for index in range(len(COMPACT_SCHEMAS)):
        decode_compact(index, data)
