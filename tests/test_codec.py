"""Velto.Codec: the TL language's wire forms, strictness, and errors that
say where.

The golden bytes are written by hand from the language's rules: ids and
words little-endian, Bool the id of boolTrue#997275b5 or boolFalse#bc799737,
a boxed vector framed by 0x1cb5c415 and its count, a bare one by its count
alone, a bare object its fields without an id.
"""

import ast
import gc
import pickle
import subprocess
import sys
import traceback

import pytest

import Velto
import Velto.schema
import Velto.tl as tl
from Velto import Codec, DecodeError, EncodeError, IncompleteError
from testing.support import LEAKCHECK, growth

SCHEMA = """
point#10000001 x:int y:int = Point;
nums#10000002 a:int b:long c:# = Nums;
wide#10000003 a:int128 b:int256 = Wide;
flag#10000004 flags:# ok:flags.0?Bool on:flags.1?true n:flags.2?int = Flag;
bools#10000005 v:Vector<Bool> = Bools;
bare#10000006 v:vector<int> p:%Point q:point = Bare;
pts#10000007 ps:Vector<%Point> raw:vector<vector<int>> = Pts;
yes#10000008 t:true n:int = Yes;
box#10000009 {X:Type} q:!X any:Object = Box;
holder#1000000a p:Point = Holder;
named#1000000b name:string data:bytes d:double = Named;
many1#1000000c = Many;
many2#1000000d = Many;
wrap#1000000e flags:# flags2:# a:flags2.3?long b:flags.31?Vector<int> = Wrap;
---functions---
getPoint#1000000f n:int = Point;
---types---
"""


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


@pytest.fixture(scope="module")
def codec():
    return Codec.from_tl(SCHEMA)


P = {"_": "point", "x": 1, "y": 2}

# (value to encode, the message, the value it decodes to when not the same)
GOLDEN = [
    # Signed words; either convention encodes.
    ({"_": "point", "x": 1, "y": -1}, "01000010 01000000 ffffffff", None),
    ({"_": "point", "x": 4294967295, "y": 2147483647}, "01000010 ffffffff ffffff7f",
     {"_": "point", "x": -1, "y": 2147483647}),
    # `#` is a count: unsigned, as a flag word is.
    ({"_": "nums", "a": -2, "b": -3, "c": 4294967295}, "02000010 feffffff fdffffffffffffff ffffffff", None),
    ({"_": "nums", "a": 0, "b": 2**64 - 1, "c": 0}, "02000010 00000000 ffffffffffffffff 00000000",
     {"_": "nums", "a": 0, "b": -1, "c": 0}),
    ({"_": "nums", "a": -2**31, "b": -2**63, "c": 0}, "02000010 00000080 0000000000000080 00000000", None),
    ({"_": "nums", "a": -2**30, "b": -2**60 - 1, "c": 2**31}, "02000010 000000c0 ffffffffffffffef 00000080", None),
    # 128 and 256 bits, two's complement.
    ({"_": "wide", "a": -1, "b": 1}, "03000010" + "ff" * 16 + "01" + "00" * 31, None),
    ({"_": "wide", "a": 2**127 - 1, "b": -2**255}, "03000010" + "ff" * 15 + "7f" + "00" * 31 + "80", None),
    ({"_": "wide", "a": 2**128 - 1, "b": 2**256 - 1}, "03000010" + "ff" * 48,
     {"_": "wide", "a": -1, "b": -1}),
    # A conditional Bool is its bit and then a boxed Bool; `true` the bit.
    ({"_": "flag", "ok": True, "on": True, "n": None}, "04000010 03000000 b5757299", None),
    ({"_": "flag", "ok": False, "on": False, "n": 7}, "04000010 05000000 379779bc 07000000", None),
    ({"_": "flag", "ok": None, "on": False, "n": None}, "04000010 00000000", None),
    ({"_": "bools", "v": [True, False]}, "05000010 15c4b51c 02000000 b5757299 379779bc", None),
    # Bare: a vector is its count and elements, an object its fields, and
    # a type text that names a constructor is that constructor bare.
    ({"_": "bare", "v": [1, 2], "p": {"_": "point", "x": 3, "y": 4}, "q": {"_": "point", "x": 5, "y": 6}},
     "06000010 02000000 01000000 02000000 03000000 04000000 05000000 06000000", None),
    ({"_": "pts", "ps": [{"_": "point", "x": 1, "y": 2}], "raw": [[7], []]},
     "07000010 15c4b51c 01000000 01000000 02000000 02000000 01000000 07000000 00000000", None),
    # A plain `true` takes no bytes.
    ({"_": "yes", "t": True, "n": 5}, "08000010 05000000", None),
    # `!X` takes a call, of any method; Object any boxed object.
    ({"_": "box", "q": {"_": "getPoint", "n": 3}, "any": {"_": "yes", "t": True, "n": 0}},
     "09000010 0f000010 03000000 08000010 00000000", None),
    ({"_": "wrap", "a": -1, "b": [3]},
     "0e000010 00000080 08000000 ffffffffffffffff 15c4b51c 01000000 03000000", None),
]


@pytest.mark.parametrize("value, message, decoded", GOLDEN)
@pytest.mark.parametrize("strict", [True, False])
def test_golden_bytes_of_the_tl_wire(value, message, decoded, strict):
    codec = Codec.from_tl(SCHEMA, strict=strict)
    assert codec.encode(value) == h(message)
    assert codec.decode(h(message)) == (decoded or value)


def test_a_bare_object_may_leave_out_its_name(codec):
    assert codec.encode({"_": "bare", "v": [], "p": {"x": 3, "y": 4}, "q": {"x": 5, "y": 6}}) == h(
        "06000010 00000000 03000000 04000000 05000000 06000000")


def test_compact_wire_is_velto_tl_exactly():
    document = Velto.schema.from_tl(SCHEMA.replace("p:%Point q:point", "p:Point q:Point"))
    compact = Codec(document, wire="compact")
    parser = tl.TLParser(document)
    value = {"_": "flag", "ok": True, "on": False, "n": 4294967295}
    # The conditional Bool is its bit alone, words decode unsigned.
    assert compact.encode(value) == parser.pack(value) == h("04000010 05000000 ffffffff")
    assert compact.decode(parser.pack(value)) == parser.unpack(parser.pack(value)) == value
    plain = {"_": "bools", "v": [True, False]}
    assert compact.encode(plain) == h("05000010 15c4b51c 02000000 01000000 00000000")
    assert Codec(document, wire="compact", strict=False).encode({"_": "nums"}) == parser.pack({"_": "nums"})


# (value, path, what the message says after the path)
REFUSED_VALUES = [
    ({"_": "point", "x": "1", "y": 0}, "$.x", "expected an int for 'int', got str '1'"),
    ({"_": "point", "x": True, "y": 0}, "$.x", "expected an int for 'int', got bool True"),
    ({"_": "point", "x": 1.5, "y": 0}, "$.x", "expected an int for 'int', got float 1.5"),
    ({"_": "point", "x": 2**32, "y": 0}, "$.x",
     "expected an int from -2147483648 to 4294967295 for 'int', got int 4294967296"),
    ({"_": "nums", "a": 0, "b": -2**63 - 1, "c": 0}, "$.b",
     "expected an int from -9223372036854775808 to 18446744073709551615 for 'long'"),
    ({"_": "wide", "a": 2**128, "b": 0}, "$.a", "expected an int from -2**127 to 2**128-1 for 'int128'"),
    ({"_": "wide", "a": 0, "b": -2**255 - 1}, "$.b", "from -2**255 to 2**256-1 for 'int256'"),
    ({"_": "point", "x": 1}, "$.y",
     "missing: the parameter is not conditional, so a value of 'int' is required"),
    ({"_": "point", "x": 1, "y": None}, "$.y", "expected an int for 'int', got None"),
    ({"_": "point", "x": 1, "y": 2, "lenght": 5}, "$", "'lenght' is not a parameter of 'point'"),
    # The same, "_" where a dict built by hand may have it.
    ({"lenght": 5, "x": 1, "_": "point", "y": 2}, "$", "'lenght' is not a parameter of 'point'"),
    ({"y": 0, "x": 2**32, "_": "point"}, "$.x", "expected an int from -2147483648 to 4294967295 for 'int'"),
    ({"x": 1, "_": "point"}, "$.y", "missing: the parameter is not conditional"),
    ({"_": "flag", "flags": 1}, "$", "'flags' is a flag word of 'flag', which is computed"),
    ({"_": "flag", "ok": 1}, "$.ok", "expected a bool for 'Bool', got int 1"),
    ({"_": "flag", "on": 1}, "$.on", "expected a bool for 'true', got int 1"),
    ({"_": "yes", "t": False, "n": 1}, "$.t", "expected True (the one value of true) for 'true'"),
    ({"_": "bools", "v": [True, 1]}, "$.v[1]", "expected a bool for 'Bool', got int 1"),
    ({"_": "bools", "v": {True}}, "$.v", "expected a list or a tuple for 'Vector<Bool>', got set"),
    ({"_": "named", "name": b"x", "data": b"", "d": 0.0}, "$.name", "expected a str for 'string', got bytes b'x'"),
    ({"_": "named", "name": "", "data": "x", "d": 0.0}, "$.data", "expected a bytes-like object for 'bytes'"),
    ({"_": "named", "name": "", "data": b"", "d": True}, "$.d", "expected a float or an int for 'double'"),
    ({"_": "named", "name": "", "data": b"", "d": 10**400}, "$.d", "that a float can hold"),
    ({"_": "holder", "p": {"_": "yes", "t": True, "n": 1}}, "$.p",
     "expected a constructor of type Point, got 'yes' (of type Yes)"),
    ({"_": "holder", "p": [1]}, "$.p", "expected a dict for 'Point', got list"),
    ({"_": "bare", "v": [], "p": {"_": "yes"}, "q": P}, "$.p",
     "expected the bare constructor 'point', got '_': 'yes'"),
    ({"_": "pts", "ps": [P, {"x": 1, "y": "2"}], "raw": []}, "$.ps[1].y", "expected an int for 'int'"),
    ({"_": "pts", "ps": [], "raw": [[1], [2, "3"]]}, "$.raw[1][1]", "expected an int for 'int'"),
    ({"_": "nope"}, "$", "'nope' is not a constructor or method of the schema"),
    ({"x": 1}, "$", "Object must have '_' field"),
    ([], "$", "expected a dict, got list"),
    ({"_": "box", "q": {"_": "getPoint", "n": 1, "z": 0}, "any": P}, "$.q",
     "'z' is not a parameter of 'getPoint'"),
]


@pytest.mark.parametrize("value, path, detail", REFUSED_VALUES)
def test_strict_encoding_refuses_with_the_place(codec, value, path, detail):
    with pytest.raises(EncodeError) as error:
        codec.encode(value)
    assert isinstance(error.value, Velto.Error) and isinstance(error.value, ValueError)
    assert error.value.path == path
    assert str(error.value).startswith(f"{path}: ")
    assert detail in str(error.value)


def test_lenient_encoding_takes_what_velto_tl_takes(codec):
    lenient = Codec.from_tl(SCHEMA, strict=False)
    # A missing plain parameter is written as its kind's default, a float
    # as its integer part, an unknown key is passed over.
    assert lenient.encode({"_": "point", "x": 1.5, "lenght": 5}) == h("01000010 01000000 00000000")
    assert lenient.encode({"_": "flag", "ok": 1, "on": 1}) == h("04000010 01000000 b5757299")
    # Errors still say where, and what went wrong: the message names the
    # TypeError it was made from, which is then no cause of its own.
    with pytest.raises(EncodeError) as error:
        lenient.encode({"_": "point", "x": "1"})
    assert error.value.path == "$.x"
    assert str(error.value) == "$.x: TypeError: an integer is required"
    assert error.value.__cause__ is None


# (message, position, path, what the message says after the place)
REFUSED_MESSAGES = [
    ("04000010 01000000 01020304", 8, "$.ok",
     "expected a Bool (boolTrue#997275b5 or boolFalse#bc799737), got 0x04030201"),
    ("05000010 15c4b51c 02000000 b5757299 00000000", 16, "$.v[1]", "got 0x00000000"),
    ("0a000010 08000010 01000000", 4, "$.p", "expected a constructor of type Point, got 0x10000008 (yes)"),
    ("01000010 01000000 02000000 00", 12, "$", "1 byte left after the message"),
    ("03000010" + "00" * 16 + "00" * 31, 20, "$.b", "the input ends inside this value (it has 51 bytes)"),
    ("05000010 15c4b51c 03000000 b5757299 379779bc", 20, "$.v[2]", "the input ends inside this value"),
    ("04030201", 0, "$", "expected an object, got unknown constructor 0x01020304"),
    ("", 0, "$", "the input ends inside this value (it has 0 bytes)"),
    ("05000010 01020304 00000000", 4, "$.v", "Invalid vector ID: 0x04030201"),
    ("0b000010 02c328 00 00 00000000 0000000000000000", 4, "$.name",
     "UnicodeDecodeError: 'utf-8' codec can't decode"),
    ("07000010 15c4b51c 01000000 01000000", 16, "$.ps[0].y", "the input ends"),
    ("07000010 15c4b51c 00000000 02000000 01000000 07000000 01000000", 28, "$.raw[1][0]", "the input ends"),
    ("04000010 01000000", 8, "$.ok", "the input ends"),
    # The value after a byte string whose alignment bytes are cut off would
    # start past the input: the error names the input's end.
    ("0b000010 01 41", 6, "$.data", "the input ends inside this value (it has 6 bytes)"),
    ("0e000010 00000000", 8, "$.flags2", "the input ends"),
]


@pytest.mark.parametrize("message, position, path, detail", REFUSED_MESSAGES)
def test_decoding_refuses_with_the_byte_and_the_place(codec, message, position, path, detail):
    with pytest.raises(DecodeError) as error:
        codec.decode(h(message))
    assert isinstance(error.value, Velto.Error) and isinstance(error.value, ValueError)
    assert (error.value.position, error.value.path) == (position, path)
    assert str(error.value).startswith(f"at byte {position} in {path}: ")
    assert detail in str(error.value)


def test_lenient_decoding_ignores_what_follows_and_types():
    lenient = Codec.from_tl(SCHEMA, strict=False)
    assert lenient.decode(h("01000010 01000000 02000000 00")) == P
    assert lenient.decode(h("0a000010 08000010 01000000")) == {"_": "holder", "p": {"_": "yes", "t": True, "n": 1}}
    # Cut alignment bytes pass only at the message's end.
    with pytest.raises(DecodeError) as error:
        lenient.decode(h("0b000010 01 41"))
    assert (error.value.position, error.value.path) == (6, "$.data")
    # A word that is no Bool cannot be read as one, strict or not.
    with pytest.raises(DecodeError, match="got 0x04030201"):
        lenient.decode(h("04000010 01000000 01020304"))


# Python classes pickled by Python code, with no native code on the way:
# the interpreter's own caches move the total reference count by a few
# either way from run to run, which the leak check would take for a leak.
@pytest.mark.no_leakcheck
def test_errors_pickle_with_their_place():
    error = DecodeError("at byte 4 in $.x: no", 4, "$.x")
    again = pickle.loads(pickle.dumps(error))
    assert (type(again), str(again), again.position, again.path) == (DecodeError, str(error), 4, "$.x")
    error = EncodeError("$.y: no", "$.y")
    again = pickle.loads(pickle.dumps(error))
    assert (type(again), str(again), again.path) == (EncodeError, str(error), "$.y")


# --- errors as users see them ------------------------------------------------

ANY = "holder#1000000a p:Object = Holder;\nnamed#1000000b name:string = Named;"
HOLDING = {"_": "holder", "p": [1, 2]}


def lookup(obj):
    # A callback of the caller's that fails in the caller's own code.
    return {}[obj["_"]]


def unreadable(obj):
    return int("twelve")


# (call, the error, the kind of its cause or None, the function of the
# cause's first traceback entry); `any` has a vector at a place of any object.
RAISED = [
    (lambda c, any: c.encode({"_": "point", "x": "1", "y": 2}), EncodeError, None, None),
    (lambda c, any: Codec.from_tl(SCHEMA, strict=False).encode({"_": "point", "x": "1"}), EncodeError, None, None),
    (lambda c, any: c.encode({"_": "nope"}), EncodeError, None, None),
    (lambda c, any: c.decode(h("04030201")), DecodeError, None, None),
    (lambda c, any: c.decode(h("01000010 0100")), IncompleteError, None, None),
    (lambda c, any: c.decode(h("01000010 01000000 02000000 00")), DecodeError, None, None),
    (lambda c, any: c.decode_from(b"", 5), DecodeError, None, None),
    (lambda c, any: list(c.iter_decode(h("04030201"))), DecodeError, None, None),
    # The kept causes: their object and place, or the caller's own code.
    (lambda c, any: c.decode(h("0b000010 02c328 00 00 00000000 0000000000000000")), DecodeError,
     UnicodeDecodeError, None),
    (lambda c, any: c.encode({"_": "named", "name": "\udc80", "data": b"", "d": 0.0}), EncodeError,
     UnicodeEncodeError, None),
    (lambda c, any: any.decode(any.encode(HOLDING, results=lambda obj: "Vector<int>"), results=lookup),
     DecodeError, KeyError, "lookup"),
    (lambda c, any: any.encode(HOLDING, results=lookup), EncodeError, KeyError, "lookup"),
    # A ValueError of the caller's is theirs, not one of the codec's.
    (lambda c, any: any.encode(HOLDING, results=unreadable), EncodeError, ValueError, "unreadable"),
]


@pytest.mark.parametrize("call, kind, cause, raiser", RAISED)
def test_an_error_shows_once_with_only_what_tells_more(codec, call, kind, cause, raiser):
    with pytest.raises(ValueError) as raised:
        call(codec, Codec.from_tl(ANY))
    error = raised.value
    assert type(error) is kind and type(error).__module__ == "Velto"
    shown = "".join(traceback.format_exception(error))
    assert shown.count(f"Velto.{kind.__name__}: ") == 1 and "line 0" not in shown
    # No entry of the native code's, on the error or on its cause: the
    # message says the place.
    entries = traceback.extract_tb(error.__traceback__)
    if error.__cause__ is not None:
        entries += traceback.extract_tb(error.__cause__.__traceback__)
    assert [entry.filename for entry in entries if not entry.filename.endswith(".py")] == []
    if cause is None:
        assert error.__cause__ is None and "direct cause" not in shown
    else:
        assert type(error.__cause__) is cause
        assert [entry.name for entry in traceback.extract_tb(error.__cause__.__traceback__)][:1] == (
            [raiser] if raiser else [])


# Pickled by Python code, as above.
@pytest.mark.no_leakcheck
def test_the_errors_raised_pickle_with_their_place(codec):
    for call, kind, _, _ in RAISED:
        with pytest.raises(kind) as raised:
            call(codec, Codec.from_tl(ANY))
        error = raised.value
        again = pickle.loads(pickle.dumps(error))
        assert (type(again), str(again), again.path) == (kind, str(error), error.path)
        assert getattr(again, "position", None) == getattr(error, "position", None)
    assert b"Velto._errors" not in pickle.dumps(error)


def test_a_unicode_error_keeps_its_object_and_place(codec):
    with pytest.raises(DecodeError) as error:
        codec.decode(h("0b000010 02c328 00 00 00000000 0000000000000000"))
    cause = error.value.__cause__
    assert (cause.object, cause.start, cause.reason) == (b"\xc3(", 0, "invalid continuation byte")


@pytest.mark.no_leakcheck
def test_the_package_lists_what_it_loads_on_first_use():
    # In a fresh interpreter: dir() lists the names before they are loaded,
    # and loads nothing itself.
    script = ("import sys, Velto; names = dir(Velto); "
              "loaded = [m for m in ('Velto._codec', 'Velto._errors') if m in sys.modules]; "
              "print(repr((names, loaded, all(hasattr(Velto, n) for n in names), "
              "[getattr(Velto, n).__module__ for n in Velto.__all__ if n != '__version__'])))")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                         timeout=60).stdout
    names, loaded, all_there, modules = ast.literal_eval(out)
    assert set(Velto.__all__) <= set(names) and loaded == []
    assert all_there and modules == ["Velto"] * (len(Velto.__all__) - 1)


def test_a_path_quotes_names_that_are_no_identifiers():
    codec = Codec({"constructors": [
        {"predicate": "odd", "id": 1, "params": [{"name": "a b", "type": "Vector<int>"}], "type": "T"},
        {"predicate": "quote", "id": 2, "params": [{"name": "it's", "type": "int"}], "type": "T"}]})
    with pytest.raises(EncodeError) as error:
        codec.encode({"_": "odd", "a b": [1, "x"]})
    assert error.value.path == "$['a b'][1]"
    with pytest.raises(EncodeError) as error:
        codec.encode({"_": "quote", "it's": "x"})
    assert error.value.path == "$['it\\'s']"


def test_decode_from_reads_a_stream(codec):
    first, second = codec.encode(P), codec.encode({"_": "yes", "t": True, "n": 9})
    stream = first + second
    value, end = codec.decode_from(stream)
    assert (value, end) == (P, len(first))
    assert codec.decode_from(stream, end) == ({"_": "yes", "t": True, "n": 9}, len(stream))
    assert codec.decode_from(data=stream, offset=end)[1] == len(stream)
    # At offsets into a bytearray and a memoryview, positions count from
    # the start of the buffer.
    for buffer in (bytearray(b"\0" * 8 + stream), memoryview(b"\0" * 8 + stream)):
        assert codec.decode_from(buffer, 8) == (P, 8 + len(first))
        with pytest.raises(DecodeError) as error:
            codec.decode_from(buffer, 8 + len(first) + 4)
        assert error.value.position == 8 + len(first) + 4
    assert codec.decode(bytearray(first)) == codec.decode(memoryview(first)) == P
    for offset in (-1, len(stream) + 1):
        with pytest.raises(DecodeError, match="outside the data") as error:
            codec.decode_from(stream, offset)
        assert (error.value.position, error.value.path) == (max(0, min(offset, len(stream))), "$")
    with pytest.raises(DecodeError) as error:
        codec.decode_from(stream, len(stream))
    assert error.value.position == len(stream)
    with pytest.raises(TypeError):
        codec.decode("text")


def test_a_bytearray_is_held_while_it_is_decoded():
    lenient = Codec.from_tl(SCHEMA, strict=False)
    value = {"_": "named", "name": "x" * 100, "data": b"y" * 300, "d": 0.0}
    data = bytearray(lenient.encode(value))
    resized = []

    class Grow:
        # Run by a collection, which may come in the middle of a decode:
        # the buffer must not move under the codec meanwhile.
        def __del__(self):
            try:
                data.extend(b"0" * 4096)
                resized.append(True)
            except BufferError:
                resized.append(False)

    before = gc.get_threshold()
    gc.set_threshold(1)
    try:
        for _ in range(50):
            garbage = Grow()
            garbage.cycle = garbage
            del garbage
            assert lenient.decode(data) == value
    finally:
        gc.set_threshold(*before)
        gc.collect()
    # The collector ran the finalisers both inside and between decodes.
    assert resized


@pytest.mark.parametrize("line, reason", [
    ("x#1 v:%Many = X;", "a bare type needs exactly one constructor"),
    ("x#1 v:%Nothing = X;", "a bare type that no constructor has"),
    ("x#1 v:vector<true> = X;", "a vector of elements that can take no bytes"),
    ("x#1 v:Vector<%Empty> = X;\nempty#2 = Empty;", "a vector of elements that can take no bytes"),
    ("x#1 v:Maybe<int> = X;", "no type but Vector and vector takes a parameter"),
])
def test_schemas_the_tl_wire_cannot_read_are_refused(line, reason):
    with pytest.raises(ValueError, match=reason) as error:
        Codec.from_tl(SCHEMA + line)
    assert str(error.value).startswith("x: parameter 'v' of type ")
    # Velto.tl reads each as an object or a vector of its own design.
    tl.TLParser(Velto.schema.from_tl(SCHEMA + line))


def test_hostile_counts_and_depths(codec):
    # A count of 2**32 - 1 elements in a few bytes: refused, not allocated.
    for message in ("06000010 ffffffff 01000000", "07000010 15c4b51c ffffffff 01000000",
                    "07000010 15c4b51c 00000000 ffffffff ffffffff"):
        with pytest.raises(DecodeError, match="the input ends"):
            codec.decode(h(message))
    nest = Codec.from_tl("node#1 next:Node = Node;\nleaf#2 = Node;\nloop#3 x:%Loop = Loop;")
    for depth, ok in ((999, True), (1000, False)):
        message = h("01000000") * depth + h("02000000")
        if ok:
            value = nest.decode(message)
            assert nest.encode(value) == message
        else:
            with pytest.raises(RecursionError):
                nest.decode(message)
    deep = {"_": "leaf"}
    for _ in range(1000):
        deep = {"_": "node", "next": deep}
    with pytest.raises(RecursionError):
        nest.encode(deep)
    # A bare type that holds itself takes no bytes: its reading ends at the
    # depth bound.
    with pytest.raises(RecursionError):
        nest.decode(h("03000000"))


def test_building_a_codec():
    document = Velto.schema.from_tl(SCHEMA)
    import json

    for source in (document, json.dumps(document)):
        assert Codec(source).decode(h("01000010 01000000 02000000")) == P
    assert (Codec(document).wire, Codec(document).strict) == ("tl", True)
    compact = Codec(document, wire="compact", strict=False)
    assert (compact.wire, compact.strict) == ("compact", False)
    assert repr(compact) == "<Velto.Codec of 14 constructors and 1 method, wire='compact', strict=False>"
    with pytest.raises(ValueError, match="wire must be 'tl' or 'compact', not 'x'"):
        Codec(document, wire="x")
    with pytest.raises(TypeError):
        Codec(document, "tl")
    with pytest.raises(TypeError):
        Codec.from_tl(SCHEMA, SCHEMA)
    assert "wire" in Codec.__doc__ and "strict" in Codec.__doc__


def _decode_in_a_worker(codec, data):
    return codec.decode(data)


@pytest.mark.no_leakcheck
def test_a_codec_pickles_as_its_schema_and_options_and_goes_to_a_pool():
    import concurrent.futures
    import multiprocessing

    for wire, strict in (("tl", True), ("compact", False)):
        codec = Codec.from_tl(SCHEMA, wire=wire, strict=strict)
        again = pickle.loads(pickle.dumps(codec))
        assert (type(again), again.wire, again.strict) == (Codec, wire, strict)
        for value, message, _ in GOLDEN:
            try:
                expected = codec.encode(value)
            except EncodeError as error:
                expected = str(error)
            try:
                assert again.encode(value) == expected
            except EncodeError as error:
                assert str(error) == expected
    codec = Codec.from_tl(SCHEMA)
    messages = [h(message) for _, message, _ in GOLDEN]
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
        decoded = list(pool.map(_decode_in_a_worker, [codec] * len(messages), messages))
    assert decoded == [codec.decode(m) for m in messages]
    # Velto.tl's parser refuses, by its design.
    with pytest.raises(TypeError):
        pickle.dumps(tl.TLParser(Velto.schema.from_tl(SCHEMA)))


def test_the_pickled_document_is_the_schema_as_compiled():
    document = Velto.schema.from_tl(SCHEMA)
    codec = Codec(document)
    document["constructors"].clear()  # what the caller changes later is not carried
    reduced = codec.__reduce__()
    assert reduced[1][2:] == ("tl", True)
    again = reduced[0](*reduced[1])
    assert again.decode(h("01000010 01000000 02000000")) == P
    assert [e["predicate"] for e in reduced[1][1]["constructors"]][:2] == ["point", "nums"]


@pytest.mark.no_leakcheck
@pytest.mark.skipif(not LEAKCHECK, reason="counts references: the debug interpreter's leak check")
def test_pickling_many_codecs_leaves_nothing_behind():
    # Each new codec's reduction once left a copy of a looked-up name in the
    # interpreter's attribute cache, a few references every hundred calls
    # until the cache filled: too slow for the repeated runs to see.
    document = Velto.schema.from_tl(SCHEMA)
    for _ in range(3):
        Codec(document).__reduce__()
    assert growth(lambda: Codec(document).__reduce__(), 400) < 10


def test_keys_in_any_order(codec):
    # As values built by hand have them: "_" last, the fields shuffled.
    for value in ({"y": 2, "x": 1, "_": "point"}, {"n": 7, "_": "flag", "on": True, "ok": False}):
        assert codec.encode(value) == codec.encode(dict(sorted(value.items(), key=lambda kv: kv[0] != "_")))


def test_a_schema_of_methods_alone():
    codec = Codec({"constructors": [], "methods": [
        {"method": "ping", "id": 3, "type": "Pong", "params": [{"name": "n", "type": "long"}]}]})
    assert codec.decode(codec.encode({"_": "ping", "n": -1})) == {"_": "ping", "n": -1}
    assert repr(codec) == "<Velto.Codec of 0 constructors and 1 method, wire='tl', strict=True>"


# --- the entries of published schemas ------------------------------------------
#
# Shapes that published layers have, with made-up names and ids: fields that
# share one flag bit (the bit says that all of them are present), a plain
# parameter named flags, a packed object declared as a constructor of
# Object, and a call wrapped in a generic method.
PUBLISHED = """
user#5a1e0f01 flags:# id:long bot:flags.14?true bot_version:flags.14?int m:flags.3?int = User;
pair#5a1e0f06 flags:# a:flags.0?int b:flags.0?string = Pair;
notice#5a1e0f02 id:int flags:int = Notice;
packed#5a1e0f03 data:string = Object;
result#5a1e0f04 req_id:long result:Object = Result;
error#5a1e0f05 code:int text:string = Error;
---functions---
withLayer#5a1e1002 {X:Type} layer:int query:!X = X;
ping#5a1e1003 n:int = Error;
"""

USER = "010f1e5a 00400000 6400000000000000"
ERROR = "050f1e5a 01000000 01780000"

# (case, wire, value, strict: the message or (path, detail), lenient: the
# message or None when as strict). Every message given decodes back to the
# value, absent fields filled in, unless the row says otherwise below.
PUBLISHED_GOLDEN = [
    ("group complete", "tl", {"_": "user", "id": 100, "bot": True, "bot_version": 3}, USER + " 03000000", None),
    ("group complete", "compact", {"_": "user", "id": 100, "bot": True, "bot_version": 3},
     USER + " 03000000", None),
    # One field of a group sets the bit; the bit says that every one of them
    # is there. Velto.tl's rule (and a lenient codec's) sets the bit and
    # writes what it has: a message that cannot be read back.
    ("group without its value", "tl", {"_": "user", "id": 100, "bot": True},
     ("$.bot_version", "flags.14 is set by 'bot', so 'bot_version' must be present"), USER),
    ("group without its value", "compact", {"_": "user", "id": 100, "bot": True},
     ("$.bot_version", "flags.14 is set by 'bot', so 'bot_version' must be present"), USER),
    ("group without its true", "tl", {"_": "user", "id": 100, "bot_version": 3},
     ("$.bot", "flags.14 is set by 'bot_version', so 'bot' must be True"), USER + " 03000000"),
    ("group with its true False", "tl", {"_": "user", "id": 100, "bot": False, "bot_version": 3},
     ("$.bot", "flags.14 is set by 'bot_version', so 'bot' must be True"), USER + " 03000000"),
    ("two values on a bit", "tl", {"_": "pair", "a": 1, "b": "x"}, "060f1e5a 01000000 01000000 01780000", None),
    ("two values on a bit, one None", "tl", {"_": "pair", "a": 1, "b": None},
     ("$.b", "flags.0 is set by 'a', so 'b' must be present"), "060f1e5a 01000000 01000000"),
    ("two values on a bit, one left out", "compact", {"_": "pair", "b": "x"},
     ("$.a", "flags.0 is set by 'b', so 'a' must be present"), "060f1e5a 01000000 01780000"),
    # A flag word is a parameter of type #; a flags of another type is a
    # field. Velto.tl's forms go by the name alone.
    ("plain flags", "tl", {"_": "notice", "id": 1, "flags": 7}, "020f1e5a 01000000 07000000", None),
    ("plain flags", "compact", {"_": "notice", "id": 1, "flags": 7},
     ("$", "'flags' is a flag word of 'notice', which is computed from the fields present"),
     "020f1e5a 01000000 00000000"),
    # Object is any object, whatever the schema declares of type Object.
    ("Object", "tl", {"_": "result", "req_id": 1, "result": {"_": "error", "code": 1, "text": "x"}},
     "040f1e5a 0100000000000000 " + ERROR, None),
    ("Object holding its own", "tl", {"_": "result", "req_id": 1, "result": {"_": "packed", "data": ""}},
     "040f1e5a 0100000000000000 030f1e5a 00000000", None),
    # !X is a call: a method.
    ("call", "tl", {"_": "withLayer", "layer": 1, "query": {"_": "ping", "n": 1}},
     "02101e5a 01000000 03101e5a 01000000", None),
    ("call of a constructor", "tl", {"_": "withLayer", "layer": 1, "query": {"_": "error", "code": 1, "text": "x"}},
     ("$.query", "expected a method for '!X', got 'error' (of type Error)"), "02101e5a 01000000 " + ERROR),
    ("call of a constructor", "compact",
     {"_": "withLayer", "layer": 1, "query": {"_": "error", "code": 1, "text": "x"}},
     ("$.query", "expected a method for '!X', got 'error' (of type Error)"), "02101e5a 01000000 " + ERROR),
    # A name is the name as it stands; Velto.tl cuts it at a NUL.
    ("name with a NUL", "tl", {"_": "error\x00junk", "code": 1, "text": "x"},
     ("$", "'error\\x00junk' is not a constructor or method of the schema (a name is taken as it stands)"), ERROR),
    ("nested name with a NUL", "tl",
     {"_": "result", "req_id": 1, "result": {"_": "error\x00", "code": 1, "text": "x"}},
     ("$.result", "'error\\x00' is not a constructor or method of the schema (a name is taken as it stands)"),
     "040f1e5a 0100000000000000 " + ERROR),
]

# The lenient messages that do not read back as their value.
UNREADABLE = {"group without its value"}


@pytest.mark.parametrize("case, wire, value, strict, lenient", PUBLISHED_GOLDEN,
                         ids=[f"{row[0]}-{row[1]}" for row in PUBLISHED_GOLDEN])
def test_published_entries_on_the_wire(case, wire, value, strict, lenient):
    strict_codec = Codec.from_tl(PUBLISHED, wire=wire)
    lenient_codec = Codec.from_tl(PUBLISHED, wire=wire, strict=False)
    if isinstance(strict, tuple):
        path, detail = strict
        with pytest.raises(EncodeError) as error:
            strict_codec.encode(value)
        assert error.value.path == path
        assert str(error.value) == f"{path}: {detail}"
    else:
        assert strict_codec.encode(value) == h(strict)
        decoded = strict_codec.decode(h(strict))
        assert {k: v for k, v in decoded.items() if v is not None and v is not False} == \
            {k: v for k, v in value.items() if v is not None and v is not False}
    message = h(lenient or strict)
    assert lenient_codec.encode(value) == message
    if case in UNREADABLE:
        # Bit 14 is set, and the int it promises is missing: the stream
        # reads on into whatever follows.
        for codec in (strict_codec, lenient_codec):
            with pytest.raises(DecodeError) as error:
                codec.decode(message)
            assert (error.value.position, error.value.path) == (16, "$.bot_version")
        after = strict_codec.encode({"_": "user", "id": 5, "m": 9})
        misread, end = lenient_codec.decode_from(message + after)
        assert (misread["bot_version"], end) == (0x5A1E0F01, 20)


def test_published_entries_decode_by_the_same_rules():
    codec = Codec.from_tl(PUBLISHED)
    # A set bit reads every field on it.
    assert codec.decode(h(USER + " 03000000")) == {"_": "user", "id": 100, "bot": True, "bot_version": 3, "m": None}
    assert codec.decode(h("020f1e5a 01000000 07000000")) == {"_": "notice", "id": 1, "flags": 7}
    # Velto.tl's forms read a flags of any type as a flag word.
    assert Codec.from_tl(PUBLISHED, wire="compact").decode(h("020f1e5a 01000000 07000000")) == \
        {"_": "notice", "id": 1}
    # A call that holds a constructor is refused by a strict codec only.
    message = h("02101e5a 01000000 " + ERROR)
    with pytest.raises(DecodeError) as error:
        codec.decode(message)
    assert (error.value.position, error.value.path) == (8, "$.query")
    assert str(error.value).endswith("expected a method for '!X', got 0x5a1e0f05 (error)")
    lenient = Codec.from_tl(PUBLISHED, strict=False)
    assert lenient.decode(message)["query"] == {"_": "error", "code": 1, "text": "x"}


@pytest.mark.parametrize("document, detail", [
    ({"constructor": []}, "'constructor' is not a key of a schema document"),
    ({"constructors": [], "types": []}, "'types' is not a key of a schema document"),
    ({1: []}, "1 is not a key of a schema document"),
    ({}, 'a schema document has "constructors" or "methods", and this one has neither'),
    ({"layer": 7}, 'a schema document has "constructors" or "methods", and this one has neither'),
    ('{"_": "user", "id": 1}', "'_' is not a key of a schema document"),
])
def test_a_document_that_is_no_schema_is_refused(document, detail):
    with pytest.raises(ValueError, match=detail.replace("(", r"\(").replace(")", r"\)")):
        Codec(document)
    # Velto.tl's compile ignores keys it does not know.
    if isinstance(document, dict) and all(isinstance(k, str) for k in document):
        tl.TLParser(document)
    assert Codec({"constructors": [], "methods": [], "layer": 7})


@pytest.mark.parametrize("line, reason", [
    ("x#1 flags:# v:flags2.0?int = X;", "its flag word is no earlier 'flags2:#' parameter"),
    ("x#1 v:flags.0?int flags:# = X;", "its flag word is no earlier 'flags:#' parameter"),
    ("x#1 flags:int v:flags.0?int = X;", "its flag word is no earlier 'flags:#' parameter"),
])
def test_a_condition_needs_its_flag_word_before_it(line, reason):
    # The TL text reader refuses these itself; a document may still hold them.
    document = {"constructors": [{"predicate": "x", "id": 1, "type": "X", "params": [
        {"name": n, "type": t} for n, t in (item.split(":", 1) for item in line.split()[1:-2])]}]}
    with pytest.raises(ValueError, match=reason) as error:
        Codec(document)
    assert str(error.value).startswith("x: parameter 'v' of type 'flags")
    # Velto.tl's forms read the first word for any condition, and so does a
    # codec in them.
    Codec(document, wire="compact")


def test_a_strided_buffer_is_a_wrong_argument(codec):
    data = bytes(h("01000010 01000000 02000000")) * 2
    for call in (codec.decode, codec.decode_from):
        with pytest.raises(TypeError, match="a contiguous buffer is needed, not a memoryview"):
            call(memoryview(data)[::2])


@pytest.mark.parametrize("wire", ["tl", "compact"])
def test_the_facts_of_kinds_that_python_asks_are_the_codecs_own(wire):
    from Velto._codec import _flag_word, _flag_words, _type_names

    samples = {"int": 0, "float": 0.0, "str": "", "bytes": b"", "bool": True}
    names = _type_names(wire)
    assert {"int", "long", "double", "string", "bytes", "Bool", "true", "#"} <= set(names)
    for name, (decoded, by_bit) in names.items():
        codec = Codec({"constructors": [{"predicate": "x", "id": 1, "type": "X", "params": [
            {"name": "flags", "type": "#"}, {"name": "v", "type": name}, {"name": "c", "type": f"flags.0?{name}"}]}]},
            wire=wire)
        value = codec.decode(codec.encode({"_": "x", "v": samples[decoded]}))
        assert type(value["v"]).__name__ == decoded, name
        # Absent, a field of its bit alone decodes to False, any other to None.
        assert value["c"] is (False if by_bit else None), name
    assert _flag_words == ("flags", "flags2")
    assert [_flag_word(n, t, wire) for n, t in (("flags", "#"), ("flags2", "#"), ("flags", "int"), ("m", "#"))] == \
        ([0, 1, None, None] if wire == "tl" else [0, 1, 0, None])


# --- values without absent keys ---------------------------------------------------

# A small record (its dict built key by key), a wide one (copied from its
# layout, and visited by bit), one of more parameters than the bit masks
# hold, and a name two parameters share.
SPARSE = """
user#20000001 flags:# id:long bot:flags.14?true bot_version:flags.14?int name:flags.0?string = User;
wide#20000002 flags:# a:flags.0?int b:flags.1?int c:flags.2?Bool d:flags.3?User e:flags.4?true n:int = Wide;
page#20000004 users:Vector<User> = Page;
huge#20000005 flags:# """ + " ".join([f"p{i}:flags.{i}?int" for i in range(32)] + [f"q{i}:int" for i in range(40)]) + """ = Huge;
"""
PLAIN = {f"q{i}": i for i in range(40)}

# (the message as a strict codec writes it from this value, what a codec
# that leaves absent fields out decodes; the other fills them all in)
ABSENT_CASES = [
    ({"_": "user", "id": 7}, {"_": "user", "id": 7}),
    ({"_": "user", "id": 7, "bot": True, "bot_version": 3},
     {"_": "user", "id": 7, "bot": True, "bot_version": 3}),
    # A present Bool that is False stays: only the words say what is absent.
    # On the compact wire a conditional Bool is its bit alone, as a `true`.
    ({"_": "wide", "c": False, "n": 1},
     {"tl": {"_": "wide", "c": False, "n": 1}, "compact": {"_": "wide", "n": 1}}),
    ({"_": "wide", "b": 2, "d": {"_": "user", "id": 1, "name": "x"}, "e": True, "n": 1},
     {"_": "wide", "b": 2, "d": {"_": "user", "id": 1, "name": "x"}, "e": True, "n": 1}),
    ({"_": "page", "users": [{"_": "user", "id": 1}, {"_": "user", "id": 2, "name": "y"}]},
     {"_": "page", "users": [{"_": "user", "id": 1}, {"_": "user", "id": 2, "name": "y"}]}),
    ({"_": "huge", "p3": 3, "p31": 31, **PLAIN}, {"_": "huge", "p3": 3, "p31": 31, **PLAIN}),
]


@pytest.fixture(scope="module")
def omitting_unpickled():
    # Pickled once: pickle's own caches settle over its first few dozen
    # calls, which the leak check would count against the test.
    return pickle.loads(pickle.dumps(Codec.from_tl(SPARSE, absent="omit")))


@pytest.mark.parametrize("wire", ["tl", "compact"])
def test_absent_fields_left_out(wire, omitting_unpickled):
    filled = Codec.from_tl(SPARSE, wire=wire)
    omitting = Codec.from_tl(SPARSE, wire=wire, absent="omit")
    lenient = Codec.from_tl(SPARSE, wire=wire, strict=False, absent="omit")
    assert (filled.absent, omitting.absent) == ("fill", "omit")
    for value, omitted in ABSENT_CASES:
        omitted = omitted.get(wire, omitted)
        message = filled.encode(value)
        full = filled.decode(message)
        for codec in (omitting, lenient):
            got = codec.decode(message)
            assert got == omitted and list(got) == list(omitted), (value, got)
            # Either form encodes to the same message, with either codec.
            for form in (got, full):
                assert codec.encode(form) == filled.encode(form) == message
        assert omitting.decode(message, type="User" if value["_"] == "user" else None) == omitted
    again = omitting_unpickled
    assert again.absent == "omit" and again.decode(filled.encode({"_": "user", "id": 1})) == {"_": "user", "id": 1}
    with pytest.raises(ValueError, match="absent must be 'fill' or 'omit', not 'none'"):
        Codec.from_tl(SPARSE, absent="none")


MANY_SETS = ("many#20000006 flags:# flags2:# a:flags.0?int b:flags.1?string t:flags.2?true n:int"
             " c:flags.3?long d:flags2.0?int e:flags2.1?true m:flags.4?string = Many;")
MANY_ORDER = ["a", "b", "t", "n", "c", "d", "e", "m"]


@pytest.mark.parametrize("wire", ["tl", "compact"])
def test_every_set_of_present_fields_decodes_to_its_keys(wire):
    # One codec decodes every combination of the flags, each twice: far more
    # sets of keys than it keeps layouts of, met again once they are kept.
    filled = Codec.from_tl(MANY_SETS, wire=wire)
    omitting = Codec.from_tl(MANY_SETS, wire=wire, absent="omit")
    values = {"a": 1, "b": "bee", "t": True, "n": 7, "c": 2**40, "d": 4, "e": True, "m": "em"}
    conditional = [key for key in MANY_ORDER if key != "n"]
    for _ in range(2):
        for present in range(2 ** len(conditional)):
            keys = {key for i, key in enumerate(conditional) if present >> i & 1} | {"n"}
            expected = {"_": "many", **{key: values[key] for key in MANY_ORDER if key in keys}}
            message = filled.encode(expected)
            got = omitting.decode(message)
            assert got == expected and list(got) == list(expected), (keys, got)
            assert omitting.encode(got) == message
    # Input that ends in the flag words stops where it ends, as without them.
    for cut in (2, 6):
        with pytest.raises(DecodeError) as stopped:
            omitting.decode(message[:cut + 4])
        with pytest.raises(DecodeError) as filling:
            filled.decode(message[:cut + 4])
        assert str(stopped.value) == str(filling.value)


def test_results_is_shown_the_fields_read_so_far():
    # The dict a vector's type is asked with holds what is read, as far as
    # it is read, whether absent fields are filled in or left out.
    text = ("reply#5a1e2101 flags:# req_id:flags.0?long note:flags.1?string result:Object"
            " tail:flags.2?int after:flags.3?true = Reply;\n"
            "item#5a1e2102 n:int = Item;")
    value = {"_": "reply", "req_id": 5, "result": [{"_": "item", "n": 1}], "tail": 9, "after": True}
    for absent, seen in (("fill", {"_": "reply", "req_id": 5, "note": None, "result": None, "tail": None,
                                   "after": False}),
                         ("omit", {"_": "reply", "req_id": 5})):
        codec = Codec.from_tl(text, absent=absent)
        shown = []
        results = lambda obj: shown.append(dict(obj)) or "Vector<Item>"
        message = codec.encode(value, results=results)
        shown.clear()
        got = codec.decode(message, results=results)
        assert shown == [seen] and got == {**seen, **value}, (absent, shown, got)


def test_of_two_fields_of_one_name_the_present_one_stays():
    # A JSON document may name two parameters alike: the last one decoded
    # wins, and one that is absent, left out, decodes to nothing.
    document = {"constructors": [{"id": "32", "predicate": "twice", "type": "Twice", "params": [
        {"name": "flags", "type": "#"}, {"name": "x", "type": "flags.0?int"}, {"name": "x", "type": "flags.1?int"}]}]}
    message = h("20000000 01000000 05000000")
    assert Codec(document, strict=False).decode(message) == {"_": "twice", "x": None}
    assert Codec(document, strict=False, absent="omit").decode(message) == {"_": "twice", "x": 5}
