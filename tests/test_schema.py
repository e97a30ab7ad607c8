"""The schema compiler: loading a document, building records, classifying types.

The compiled table has no Python face, so records are observed through a
parser built on the same document: the id word that pack writes, the "_" that
unpack gives back, and the bytes each parameter kind consumes or produces.
"""

import copy
import gc
import json
import subprocess
import sys
from collections import OrderedDict

import pytest
from hypothesis import given, settings, strategies as st

import Velto.tl as tl
from testing import tlmodel
from testing.support import (IndexHook, IntHook, Planted, SubDict, SubList, SubStr, entry, param,
                             parser, tb_names)
from testing.tlmodel import word

NONE_GET = "'NoneType' object has no attribute 'get'"
NONE_EXTEND = "'NoneType' object has no attribute 'extend'"
NONE_ENCODE = "'NoneType' object has no attribute 'encode'"
NONE_LEN = "object of type 'NoneType' has no len()"
NONE_SUBSCRIPT = "'NoneType' object is not subscriptable"
NONE_ITER = "'NoneType' object is not iterable"
TOO_MANY = "too many values to unpack (expected 2)"


LONG_NAMED = type("L" * 250, (dict,), {})


def compile_doc(document):
    tl.TLSchemaCompiler().compile(document)


def doc(*constructors, methods=None):
    d = {"constructors": list(constructors)}
    if methods is not None:
        d["methods"] = methods
    return d


def raises_exactly(exc_type, message, call, *args):
    with pytest.raises(exc_type) as excinfo:
        call(*args)
    assert type(excinfo.value) is exc_type
    if message is not None:
        assert str(excinfo.value) == message
    return excinfo


# --- observing records through the codec -----------------------------------

# Eight bytes that every kind reads differently: a 32-bit word, a 64-bit
# integer, a double, the string "abc", a vector id that is wrong, and a
# constructor id that no probe schema holds.
PROBE = bytes.fromhex("03616263 01000000")
PROBE_WORD = 0x63626103
PACK_VALUE = {
    "int": 5, "long": 5, "double": 1.0, "string": "s", "bytes": b"b",
    "bool": True, "vector": [], "object": {"_": "leaf"},
}


def probe_parser(type_text):
    """Both flag words come first, so a conditional parameter of any word
    sees the bits the message sets."""
    return parser(
        entry("probe", 1, ("flags", "#"), ("flags2", "#"), ("v", type_text)),
        entry("leaf", 2),
    )


def kind_of(type_text, p=None):
    p = p or probe_parser(type_text)
    try:
        value = p.unpack(word(1) + word(-1) + word(-1) + PROBE)["v"]
    except ValueError as exc:
        return {
            f"Invalid vector ID: 0x{PROBE_WORD:08x}": "vector",
            f"Unknown constructor ID: 0x{PROBE_WORD:08x}": "object",
        }[str(exc)]
    if value is True:
        return "bool"
    kind = {float: "double", str: "string", bytes: "bytes"}.get(type(value))
    return kind or {PROBE_WORD: "int", 0x100000000 | PROBE_WORD: "long"}[value]


def condition_of(type_text, kind, p=None):
    """(word, bit) that a present value sets when packed, or None when the
    parameter is not conditional."""
    p = p or probe_parser(type_text)
    data = p.pack({"_": "probe", "v": PACK_VALUE[kind]})
    f1 = int.from_bytes(data[4:8], "little")
    f2 = int.from_bytes(data[8:12], "little")
    if not f1 and not f2:
        return None
    assert (f1 == 0) != (f2 == 0) and (f1 | f2).bit_count() == 1
    return (0, f1.bit_length() - 1) if f1 else (1, f2.bit_length() - 1)


def present_with(p, f1, f2):
    """Whether the decoder takes the parameter as present under these words."""
    try:
        value = p.unpack(word(1) + word(f1) + word(f2) + PROBE)["v"]
    except ValueError:
        # Only a vector or an object reads the probe and fails on it.
        return True
    return value is not None and value is not False


def packed_id(p, name):
    return p.pack({"_": name})[:4]


# --- loading the document ---------------------------------------------------

class Entries:
    """An iterable that is neither a list nor a tuple, iterable again each time."""

    def __init__(self, items):
        self.items = items

    def __iter__(self):
        yield from self.items


ONE = entry("one", 0x11, ("a", "int"))
TWO = entry("two", 0x22, key="method")


@pytest.mark.parametrize(
    "document, names",
    [
        ("{}", []),
        ({}, []),
        ('{"constructors": [], "methods": []}', []),
        (json.dumps({"constructors": [ONE]}), ["one"]),
        (SubStr(json.dumps({"constructors": [ONE]})), ["one"]),
        ({"methods": [TWO]}, ["two"]),
        ({"constructors": [ONE], "methods": (TWO,)}, ["one", "two"]),
        ({"constructors": [ONE], "methods": Entries([TWO])}, ["one", "two"]),
        ({"constructors": [], "methods": {"k": TWO}.values()}, ["two"]),
        ({"constructors": [ONE], "methods": ""}, ["one"]),
        ({"constructors": [ONE], "methods": {}}, ["one"]),
        ({"constructors": [ONE], "other": 5, "methods": [TWO]}, ["one", "two"]),
    ],
    ids=["text-empty", "dict-empty", "text-empty-lists", "text", "str-subclass-text",
         "methods-only", "tuple", "iterable", "dict-values", "empty-string", "empty-dict",
         "other-keys"],
)
def test_documents_that_compile(document, names):
    p = tl.TLParser(document)
    ids = {"one": 0x11, "two": 0x22}
    for name in names:
        assert packed_id(p, name) == word(ids[name])
        assert p.unpack(word(ids[name]) + word(0))["_"] == name
    for name in {"one", "two"} - set(names):
        raises_exactly(ValueError, f"Unknown constructor: {name}", p.pack, {"_": name})
    assert tl.TLSchemaCompiler().compile(document) is None


@pytest.mark.parametrize(
    "document, exc_type, message",
    [
        ("[]", TypeError, "Expected dict, got list"),
        ("5", TypeError, "Expected dict, got int"),
        ('"x"', TypeError, "Expected dict, got str"),
        ("NaN", TypeError, "Expected dict, got float"),
        ("null", AttributeError, NONE_GET),
        (None, AttributeError, NONE_GET),
        (b"{}", TypeError, "Expected dict, got bytes"),
        (bytearray(b"{}"), TypeError, "Expected dict, got bytearray"),
        ([], TypeError, "Expected dict, got list"),
        (5, TypeError, "Expected dict, got int"),
        (SubDict(), TypeError, "Expected dict, got SubDict"),
        (OrderedDict(), TypeError, "Expected dict, got collections.OrderedDict"),
        (LONG_NAMED(), TypeError, "Expected dict, got " + "L" * 200),
        ({"constructors": {}}, TypeError, "Expected list, got dict"),
        ('{"constructors": {}}', TypeError, "Expected list, got dict"),
        ({"constructors": (ONE,)}, TypeError, "Expected list, got tuple"),
        ({"constructors": "ab"}, TypeError, "Expected list, got str"),
        ({"constructors": SubList()}, TypeError, "Expected list, got SubList"),
        ({"constructors": None}, AttributeError, NONE_EXTEND),
        ('{"constructors": null}', AttributeError, NONE_EXTEND),
        ({"constructors": None, "methods": 5}, AttributeError, NONE_EXTEND),
        ({"constructors": 5, "methods": None}, TypeError, "Expected list, got int"),
        ({"methods": {"k": TWO}}, TypeError, "Expected dict, got str"),
        ({"methods": "ab"}, TypeError, "Expected dict, got str"),
        ({"constructors": [ONE, 5]}, TypeError, "Expected dict, got int"),
        ({"constructors": [ONE, [ONE]]}, TypeError, "Expected dict, got list"),
        ({"constructors": [SubDict(ONE)]}, TypeError, "Expected dict, got SubDict"),
        ({"constructors": [ONE], "methods": [OrderedDict(TWO)]}, TypeError,
         "Expected dict, got collections.OrderedDict"),
        ({"constructors": [ONE, None]}, AttributeError, NONE_GET),
        ({"constructors": [5], "methods": [None]}, TypeError, "Expected dict, got int"),
    ],
)
def test_documents_that_fail(document, exc_type, message):
    raises_exactly(exc_type, message, compile_doc, document)
    raises_exactly(exc_type, message, tl.TLParser, document)


@pytest.mark.parametrize("methods", [None, 5, 1.5, object()])
def test_methods_that_cannot_be_iterated(methods):
    # The wording is the list extension's own.
    with pytest.raises(TypeError):
        compile_doc({"constructors": [ONE], "methods": methods})
    # Refused before any entry is looked at.
    with pytest.raises(TypeError) as excinfo:
        compile_doc({"constructors": [None], "methods": methods})
    assert str(excinfo.value) != NONE_GET


def test_methods_iterator_error_passes_through():
    def entries():
        yield TWO
        raise Planted("from the iterator")

    with pytest.raises(Planted, match="from the iterator"):
        compile_doc({"constructors": [ONE], "methods": entries()})


def test_json_parse_error_is_unchanged():
    with pytest.raises(json.JSONDecodeError) as excinfo:
        tl.TLSchemaCompiler().compile('{"constructors": [')
    names = tb_names(excinfo)
    assert names[:2] == [
        "Velto.tl.TLSchemaCompiler.compile",
        "Velto.tl.TLSchemaCompiler._parse_json_schema",
    ]
    assert "loads" in names[2:]


# --- compile leaves the caller's data alone -------------------------------

def test_compile_does_not_change_the_document():
    document = {
        "constructors": [entry(f"c{i}", i + 1, ("x", "int")) for i in range(3)],
        "methods": [entry(f"m{i}", i + 10, ("y", "long"), key="method") for i in range(2)],
    }
    before = copy.deepcopy(document)
    constructors = document["constructors"]
    first, second = tl.TLParser(document), tl.TLParser(document)
    compiler = tl.TLSchemaCompiler()
    compiler.compile(document)
    compiler.compile(document)
    assert document == before
    assert document["constructors"] is constructors and len(constructors) == 3
    for p in (first, second):
        for name, cid in [("c0", 1), ("c2", 3), ("m0", 10), ("m1", 11)]:
            assert packed_id(p, name) == word(cid)
        assert p.pack({"_": "m1", "y": 7}) == word(11) + (7).to_bytes(8, "little")


@pytest.mark.parametrize(
    "document",
    [
        {"constructors": [ONE, entry("bad", 3, ("p", None))], "methods": [TWO]},
        {"constructors": [ONE], "methods": [TWO, None]},
        {"constructors": [ONE], "methods": [TWO, 5]},
        {"constructors": [ONE, entry("bad", "0x1F")], "methods": [TWO]},
    ],
)
def test_failed_compile_does_not_change_the_document(document):
    before = copy.deepcopy(document)
    with pytest.raises((TypeError, AttributeError, ValueError)):
        tl.TLParser(document)
    assert document == before
    assert len(document["constructors"]) == len(before["constructors"])


# --- later entries win in both indexes -------------------------------------

def test_same_id_later_entry_decodes():
    p = parser(entry("first", 7, ("a", "int")), entry("second", 7, ("b", "long")))
    assert p.unpack(word(7) + (9).to_bytes(8, "little")) == {"_": "second", "b": 9}
    # Both records stay: each name still encodes with its own parameters.
    assert p.pack({"_": "first", "a": 1}) == word(7) + word(1)
    assert p.pack({"_": "second", "b": 1}) == word(7) + (1).to_bytes(8, "little")


def test_constructor_and_method_sharing_an_id_decode_as_the_method():
    p = parser(entry("ctor", 5), methods=[entry("meth", 5, key="method")])
    assert p.unpack(word(5)) == {"_": "meth"}


def test_constructor_and_method_sharing_a_name_encode_as_the_method():
    p = parser(entry("same", 1, ("a", "int")), methods=[entry("same", 2, ("b", "string"), key="method")])
    assert p.pack({"_": "same", "a": 1, "b": "x"}) == word(2) + bytes.fromhex("01780000")
    # The constructor is still found by its id.
    assert p.unpack(word(1) + word(3)) == {"_": "same", "a": 3}


ENTRY_NAMES = st.sampled_from(["a", "b", "c", "d"])
ENTRY_IDS = st.sampled_from([0, 1, 2, 0xFFFFFFFF, 0x80000000])


@st.composite
def id_spelling(draw, value):
    """The same identifier in any of the forms the compiler takes."""
    forms = [value, str(value), f" {value}\n", float(value)]
    if value:
        forms += [value - 2**32, str(value - 2**32), value - 2**64]
    if value in (0, 1):
        forms.append(bool(value))
    return draw(st.sampled_from(forms))


@settings(max_examples=200, deadline=None)
@given(data=st.data())
def test_index_assignment_follows_entry_order(data):
    pairs = data.draw(st.lists(st.tuples(ENTRY_NAMES, ENTRY_IDS), max_size=10))
    split = data.draw(st.integers(0, len(pairs)))
    entries = [
        {"predicate" if i < split else "method": name, "id": data.draw(id_spelling(cid))}
        for i, (name, cid) in enumerate(pairs)
    ]
    document = {"constructors": entries[:split], "methods": entries[split:]}
    if data.draw(st.booleans()):
        document = json.dumps(document)
    p = tl.TLParser(document)
    by_id, by_name = {}, {}
    for name, cid in pairs:
        by_id[cid] = name
        by_name[name] = cid
    for cid, name in by_id.items():
        assert p.unpack(word(cid)) == {"_": name}
    for name, cid in by_name.items():
        assert p.pack({"_": name}) == word(cid)
    for cid in {0, 1, 2, 0xFFFFFFFF, 0x80000000} - set(by_id):
        raises_exactly(ValueError, f"Unknown constructor ID: 0x{cid:08x}", p.unpack, word(cid))


# --- building one record: names, ids ---------------------------------------

@pytest.mark.parametrize(
    "fields, name",
    [
        ({"predicate": "p", "method": "m", "type": "T"}, "p"),
        ({"method": "m", "type": "T"}, "m"),
        ({"type": "T"}, "T"),
        ({}, ""),
        ({"predicate": "", "method": "m", "type": "T"}, ""),
        ({"method": "", "type": "T"}, ""),
        ({"predicate": "p", "type": None}, "p"),
        ({"predicate": "p", "type": ""}, "p"),
        ({"predicate": "ünï", "type": "T"}, "ünï"),
    ],
)
def test_entry_name_fallbacks(fields, name):
    p = parser({**fields, "id": 9})
    assert p.unpack(word(9)) == {"_": name}
    if name:
        assert packed_id(p, name) == word(9)


def test_entry_without_params_key_or_with_empty_params():
    p = parser({"predicate": "a", "id": 1}, {"predicate": "b", "id": 2, "params": []})
    assert p.unpack(word(1) + word(99)) == {"_": "a"}
    assert p.pack({"_": "b", "x": 1}) == word(2)


@pytest.mark.parametrize(
    "id_value, expected",
    [
        (0x11223344, 0x11223344),
        ("123", 123),
        ("-1", 0xFFFFFFFF),
        (" +42 \t", 42),
        ("1_000", 1000),
        (-1, 0xFFFFFFFF),
        (-2, 0xFFFFFFFE),
        (-(2**31), 0x80000000),
        (-(2**40) - 5, (-(2**40) - 5) & 0xFFFFFFFF),
        (-(2**100), 0),
        (4294967295, 4294967295),
        ("4294967295", 4294967295),
        (3.9, 3),
        (-0.5, 0),
        (-1.5, 0xFFFFFFFF),
        (True, 1),
        (False, 0),
        (IntHook(77), 77),
        (IndexHook(-3), 0xFFFFFFFD),
    ],
)
def test_id_conversion(id_value, expected):
    p = parser({"predicate": "e", "id": id_value})
    assert packed_id(p, "e") == word(expected)
    assert p.unpack(word(expected)) == {"_": "e"}


def test_absent_id_is_zero():
    p = parser({"predicate": "e"})
    assert packed_id(p, "e") == word(0)


@pytest.mark.parametrize(
    "id_value, exc_type",
    [
        (4294967296, OverflowError),
        ("4294967296", OverflowError),
        (2**64, OverflowError),
        (4294967296.0, OverflowError),
        (float("inf"), OverflowError),
        (float("nan"), ValueError),
        ("0x1F", ValueError),
        ("", ValueError),
        ("1.5", ValueError),
        (None, TypeError),
        ([1], TypeError),
        (b"x", ValueError),
    ],
)
def test_id_conversion_failures(id_value, exc_type):
    # The wording is int()'s own.
    with pytest.raises(exc_type):
        compile_doc(doc({"predicate": "e", "id": id_value}))


# --- building one record: failures -----------------------------------------

LONG_STR = type("S" * 250, (str,), {})


@pytest.mark.parametrize(
    "bad_entry, exc_type, message",
    [
        # the entry's name and type values
        ({"predicate": 5}, TypeError, "Expected str, got int"),
        ({"method": b"m"}, TypeError, "Expected str, got bytes"),
        ({"type": ["T"]}, TypeError, "Expected str, got list"),
        ({"predicate": SubStr("p")}, TypeError, "Expected str, got SubStr"),
        ({"predicate": LONG_STR("p")}, TypeError, "Expected str, got " + "S" * 200),
        ({"predicate": "p", "type": 5}, TypeError, "Expected str, got int"),
        ({"predicate": "p", "type": SubStr("T")}, TypeError, "Expected str, got SubStr"),
        ({"predicate": None}, AttributeError, NONE_ENCODE),
        ({"predicate": None, "method": "m"}, AttributeError, NONE_ENCODE),
        ({"method": None, "type": "T"}, AttributeError, NONE_ENCODE),
        ({"type": None}, AttributeError, NONE_ENCODE),
        # the parameter list
        ({"predicate": "p", "params": (param("a", "int"),)}, TypeError, "Expected list, got tuple"),
        ({"predicate": "p", "params": {}}, TypeError, "Expected list, got dict"),
        ({"predicate": "p", "params": "ab"}, TypeError, "Expected list, got str"),
        ({"predicate": "p", "params": SubList()}, TypeError, "Expected list, got SubList"),
        ({"predicate": "p", "params": None}, TypeError, NONE_LEN),
        # steps run in a fixed order: the first problem met decides
        ({"predicate": 5, "type": None, "params": 5}, TypeError, "Expected str, got int"),
        ({"predicate": None, "type": 5}, TypeError, "Expected str, got int"),
        ({"predicate": None, "params": 5}, TypeError, "Expected list, got int"),
        ({"predicate": None, "id": "x", "params": None}, AttributeError, NONE_ENCODE),
        ({"predicate": "p", "id": "x", "params": None}, ValueError, None),
        ({"predicate": "p", "id": 1, "params": None, "x": 5}, TypeError, NONE_LEN),
    ],
)
def test_entry_failures(bad_entry, exc_type, message):
    document = doc(ONE, bad_entry)
    raises_exactly(exc_type, message, compile_doc, document)
    raises_exactly(exc_type, message, tl.TLParser, document)


@pytest.mark.parametrize(
    "params, exc_type, message",
    [
        (["name"], TypeError, "Expected dict, got str"),
        ([[1]], TypeError, "Expected dict, got list"),
        ([SubDict(param("a", "int"))], TypeError, "Expected dict, got SubDict"),
        ([None], TypeError, NONE_SUBSCRIPT),
        ([{"type": "int"}], KeyError, "'name'"),
        ([{"name": "a"}], KeyError, "'type'"),
        ([{}], KeyError, "'name'"),
        ([{"name": 5}], TypeError, "Expected str, got int"),
        ([{"name": SubStr("a"), "type": "int"}], TypeError, "Expected str, got SubStr"),
        ([{"name": None}], KeyError, "'type'"),
        ([{"name": "a", "type": 5}], TypeError, "Expected str, got int"),
        ([{"name": "a", "type": SubStr("int")}], TypeError, "Expected str, got SubStr"),
        ([param(None, "int")], AttributeError, NONE_ENCODE),
        ([param(None, None)], AttributeError, NONE_ENCODE),
        ([param("a", None)], TypeError, NONE_ITER),
        ([param("a", "a.b.c?int")], ValueError, TOO_MANY),
        ([param("a", "..?int")], ValueError, TOO_MANY),
        ([param("a", "flags.1.?int")], ValueError, TOO_MANY),
        # earlier parameters of the same entry build first
        ([param("a", "int"), param("b", "long"), {"type": "int"}], KeyError, "'name'"),
        ([param("a", "int"), None], TypeError, NONE_SUBSCRIPT),
        ([param("a", "flags.0?true"), param("b", "x.y.z?int")], ValueError, TOO_MANY),
    ],
)
def test_param_failures(params, exc_type, message):
    document = doc(ONE, {"predicate": "p", "id": 2, "params": params})
    excinfo = raises_exactly(exc_type, message, compile_doc, document)
    if exc_type is KeyError:
        assert excinfo.value.args == (message.strip("'"),)
    raises_exactly(exc_type, message, tl.TLParser, document)


@pytest.mark.parametrize("type_text", ["flags.x?int", "flags.?int", "flags.0x1?int", "flags.1e3?true"])
def test_bit_text_that_is_not_a_number(type_text):
    # int()'s own wording.
    with pytest.raises(ValueError) as excinfo:
        compile_doc(doc(entry("p", 1, ("a", type_text))))
    assert str(excinfo.value) != TOO_MANY


@pytest.mark.parametrize("type_text", ["flags.2147483648?int", "flags.-2147483649?int", "flags.99999999999999999999?true"])
def test_bit_number_outside_signed_32_bits(type_text):
    with pytest.raises(OverflowError):
        compile_doc(doc(entry("p", 1, ("a", type_text))))


@pytest.mark.parametrize(
    "bad_entry",
    [
        {"predicate": "\ud800"},
        {"predicate": "p", "type": "T\udfff"},
        {"predicate": "p", "params": [param("\udc80", "int")]},
        {"predicate": "p", "params": [param("a", "int\ud800")]},
    ],
)
def test_text_that_cannot_be_utf8(bad_entry):
    with pytest.raises(UnicodeEncodeError):
        compile_doc(doc(bad_entry))


# --- traceback entries -----------------------------------------------------

COMPILER = "Velto.tl.TLSchemaCompiler."


@pytest.mark.parametrize(
    "document, tail",
    [
        (doc(entry("p", 1, ("a", None))), ["_parse_json_schema", "_create_constructor", "_parse_type"]),
        (doc(entry("p", 1, ("a", "a.b.c?int"))), ["_parse_json_schema", "_create_constructor"]),
        (doc(None), ["_parse_json_schema", "_create_constructor"]),
        (doc(5), ["_parse_json_schema"]),
        ("[]", ["_parse_json_schema"]),
    ],
)
def test_traceback_entries(document, tail):
    chain = [COMPILER + n for n in ["compile"] + tail]
    with pytest.raises(Exception) as excinfo:
        tl.TLSchemaCompiler().compile(document)
    assert tb_names(excinfo) == chain
    with pytest.raises(Exception) as excinfo:
        tl.TLParser(document)
    assert tb_names(excinfo) == ["Velto.tl.TLParser.__cinit__"] + chain


# --- type classification ---------------------------------------------------

@pytest.mark.parametrize(
    "type_text, kind",
    [
        ("int", "int"), ("#", "int"), ("long", "long"), ("double", "double"),
        ("string", "string"), ("bytes", "bytes"), ("byte", "bytes"),
        ("Bool", "bool"), ("true", "bool"),
        ("bool", "object"), ("Int", "object"), ("True", "object"), ("Bytes", "object"),
        ("int128", "object"), ("int256", "object"), ("longs", "object"),
        ("Vector<int>", "vector"), ("Vector t", "vector"), ("Vector", "vector"),
        ("Vectors", "vector"), ("Vector<Vector<User>>", "vector"),
        ("vector<int>", "object"), (" Vector<int>", "object"),
        ("User", "object"), ("%User", "object"), ("", "object"),
        ("string ", "object"), (" int", "object"), ("int\x00", "object"),
        ("flags.0?true", "bool"), ("flags.0?Bool", "bool"), ("flags.3?string", "string"),
        ("flags2.5?Vector<long>", "vector"), ("flags.1?#", "int"), ("x?double", "double"),
        ("?bytes", "bytes"), ("a?b?int", "object"), ("a?int?", "int"), ("int?", "object"),
        ("flags.1?", "object"), ("flags.1?int ", "object"),
    ],
)
def test_type_classification(type_text, kind):
    assert kind_of(type_text) == kind
    assert tlmodel.classify(type_text) == kind


def test_conditional_bool_consumes_nothing():
    p = parser(entry("e", 1, ("flags", "#"), ("t", "flags.3?true"), ("b", "flags.4?Bool"), ("n", "int")))
    assert p.unpack(word(1) + word(1 << 3) + word(7)) == {"_": "e", "t": True, "b": False, "n": 7}
    assert p.unpack(word(1) + word(1 << 4) + word(7)) == {"_": "e", "t": False, "b": True, "n": 7}
    assert p.pack({"_": "e", "t": True, "b": True, "n": 7}) == word(1) + word(0x18) + word(7)
    # Not conditional, a Bool is one word of its own.
    q = parser(entry("e", 1, ("b", "Bool"), ("n", "int")))
    assert q.unpack(word(1) + word(0) + word(7)) == {"_": "e", "b": False, "n": 7}


@pytest.mark.parametrize(
    "type_text, value, encoded",
    [
        ("int", 5, word(5)),
        ("#", 4294967295, word(-1)),
        ("long", 5, (5).to_bytes(8, "little")),
        ("double", 1, bytes.fromhex("000000000000f03f")),
        ("string", "ab", bytes.fromhex("02616200")),
        ("byte", b"ab", bytes.fromhex("02616200")),
        ("Bool", "x", word(1)),
        ("true", 0, word(0)),
        ("Vector<long>", (1,), word(0x1CB5C415) + word(1) + (1).to_bytes(8, "little")),
        # the element text of these is the text itself: a vector again
        ("Vectorx", [[]], word(0x1CB5C415) + word(1) + word(0x1CB5C415) + word(0)),
        ("User", {"_": "leaf"}, word(2)),
        ("vector<int>", {"_": "leaf"}, word(2)),
    ],
)
def test_kinds_encode_their_own_way(type_text, value, encoded):
    p = parser(entry("e", 1, ("v", type_text)), entry("leaf", 2))
    assert p.pack({"_": "e", "v": value}) == word(1) + encoded


def test_object_kind_needs_an_object():
    p = parser(entry("e", 1, ("v", "int128")), entry("leaf", 2))
    with pytest.raises(AttributeError):
        p.pack({"_": "e", "v": 5})
    raises_exactly(ValueError, "Object must have '_' field", p.pack, {"_": "e"})


# --- the conditional grammar -----------------------------------------------

@pytest.mark.parametrize(
    "type_text, kind, condition",
    [
        ("#", "int", None),
        ("flags.0?true", "bool", (0, 0)),
        ("flags.31?int", "int", (0, 31)),
        ("flags2.7?Vector<int>", "vector", (1, 7)),
        ("flags2.0?string", "string", (1, 0)),
        ("flags3.1?int", "int", (0, 1)),
        ("Flags2.1?int", "int", (0, 1)),
        ("flags2 .1?int", "int", (0, 1)),
        (".2?long", "long", (0, 2)),
        ("x?int", "int", (0, 0)),
        ("flags2?int", "int", (0, 0)),
        ("?true", "bool", (0, 0)),
        ("flags. 5 ?double", "double", (0, 5)),
        ("flags.+6?bytes", "bytes", (0, 6)),
        ("flags.1_0?int", "int", (0, 10)),
        ("flags.05?int", "int", (0, 5)),
        ("flags.1?x.y?int", "object", (0, 1)),
        # outside 0..31 the bit number is taken modulo 32
        ("flags.40?int", "int", (0, 8)),
        ("flags.-1?int", "int", (0, 31)),
        ("flags2.2147483647?true", "bool", (1, 31)),
        ("flags.-2147483648?int", "int", (0, 0)),
    ],
)
def test_conditional_grammar(type_text, kind, condition):
    p = probe_parser(type_text)
    assert kind_of(type_text, p) == kind
    assert condition_of(type_text, kind, p) == condition
    assert (tlmodel.classify(type_text), tlmodel.condition(type_text)) == (kind, condition)
    if condition is not None:
        w, bit = condition
        mask = 1 << bit
        only = (mask, 0) if w == 0 else (0, mask)
        others = (0xFFFFFFFF ^ only[0], 0xFFFFFFFF ^ only[1])
        assert present_with(p, *only)
        assert not present_with(p, *others)


def test_flag_word_parameter_is_an_ordinary_int():
    p = parser(entry("e", 1, ("flags", "#"), ("n", "#")))
    assert p.unpack(word(1) + word(5) + word(6)) == {"_": "e", "n": 6}
    assert p.pack({"_": "e", "flags": 9, "n": 6}) == word(1) + word(0) + word(6)


def condition_model(text):
    """(word, bit) of a conditional text, None when not conditional, or the
    exception type that compiling it raises."""
    try:
        return tlmodel.condition(text)
    except (ValueError, OverflowError) as error:
        return type(error)


TYPE_WORDS = ["int", "#", "long", "double", "string", "bytes", "byte", "Bool", "true",
              "Vector", "Vector<int>", "Vector<Vector<long>>", "vector<int>", "User",
              "bool", "int128", "", " int"]
TYPE_ALPHABET = "intlogdubesBrVc#<>?. x1"
FLAG_WORDS = ["flags", "flags2", "flags3", "x", "", "a.b", "flags2 "]
BIT_TEXTS = st.one_of(
    st.integers(-70, 70).map(str),
    st.sampled_from(["", "x", " 3", "1_0", "0x1", "2147483647", "2147483648", "-2147483648"]),
)


@st.composite
def type_texts(draw):
    proper = draw(st.one_of(st.sampled_from(TYPE_WORDS), st.text(TYPE_ALPHABET, max_size=8)))
    form = draw(st.sampled_from(["plain", "dotted", "bare"]))
    if form == "plain":
        return proper
    w = draw(st.sampled_from(FLAG_WORDS))
    if form == "bare":
        return f"{w}?{proper}"
    return f"{w}.{draw(BIT_TEXTS)}?{proper}"


@settings(max_examples=300, deadline=None)
@given(type_texts())
def test_any_type_text_classifies_as_modelled(type_text):
    condition = condition_model(type_text)
    if isinstance(condition, type):
        with pytest.raises(condition):
            probe_parser(type_text)
        return
    p = probe_parser(type_text)
    kind = tlmodel.classify(type_text)
    assert kind_of(type_text, p) == kind
    assert condition_of(type_text, kind, p) == condition


# One element of each kind, as written and as read.
ELEMENT = {
    "int": (word(7), 7), "long": ((7).to_bytes(8, "little"), 7),
    "double": (bytes.fromhex("000000000000f83f"), 1.5), "string": (bytes.fromhex("02616200"), "ab"),
    "bytes": (bytes.fromhex("02616200"), b"ab"), "bool": (word(1), True),
    "object": (word(2), {"_": "leaf"}),
}
NESTING = 4


@st.composite
def vector_texts(draw):
    """Vector texts that nest, repeat or garble their brackets."""
    inner = draw(st.one_of(st.sampled_from(TYPE_WORDS), st.text(TYPE_ALPHABET.replace("?", ""), max_size=8)))
    for _ in range(draw(st.integers(0, 3))):
        inner = draw(st.sampled_from(["Vector<{}>", "Vector<{}", "Vector{}>", "Vector {}", "{}>"])).format(inner)
    return "Vector" + inner if not inner.startswith("Vector") else inner


@settings(max_examples=300, deadline=None)
@given(vector_texts())
def test_vector_elements_are_read_level_by_level_as_modelled(type_text):
    # A vector of one element at every level the model calls a vector (of
    # none at the last level tried), ending in an element of the kind it
    # names for that level.
    levels = tlmodel.element_kinds(type_text)
    message, value = ELEMENT["object"]
    for level in reversed(range(NESTING)):
        kind = tlmodel.element_kind(levels, level)
        if kind != "vector":
            message, value = ELEMENT[kind]
        elif level == NESTING - 1:
            message, value = word(tlmodel.VECTOR_ID) + word(0), []
        else:
            message, value = word(tlmodel.VECTOR_ID) + word(1) + message, [value]
    message, value = word(tlmodel.VECTOR_ID) + word(1) + message, [value]
    p = parser(entry("e", 1, ("v", type_text)), entry("leaf", 2))
    assert p.unpack(word(1) + message) == {"_": "e", "v": value}
    assert p.pack({"_": "e", "v": value}) == word(1) + message


# --- NUL characters in names -----------------------------------------------

def test_entry_name_is_cut_at_nul():
    p = parser(entry("ab\x00cd", 3, ("x", "int")))
    assert p.unpack(word(3) + word(1)) == {"_": "ab", "x": 1}
    assert p.pack({"_": "ab", "x": 1}) == word(3) + word(1)
    assert p.pack({"_": "ab\x00zz", "x": 1}) == word(3) + word(1)
    raises_exactly(ValueError, "Unknown constructor: abc", p.pack, {"_": "abc"})


def test_names_equal_up_to_nul_share_an_index_key():
    p = parser(entry("a\x00x", 1), entry("a\x00y", 2))
    assert p.pack({"_": "a\x00x"}) == word(2)
    assert p.unpack(word(1)) == {"_": "a"}


def test_parameter_name_with_nul():
    # The dictionary key is the whole name; only the copy the codec tests is cut.
    p = parser(entry("e", 1, ("x\x00y", "int"), ("flags\x00z", "#"), ("c", "flags.0?true")))
    assert p.unpack(word(1) + word(5) + word(1)) == {"_": "e", "x\x00y": 5, "c": True}
    assert p.pack({"_": "e", "x\x00y": 5, "c": True}) == word(1) + word(5) + word(1)


# --- state after a failed compile ------------------------------------------

GOOD = doc(entry("a", 1, ("x", "int")), entry("b", 2, ("y", "Vector<long>")), methods=[TWO])
FAILING = [
    doc(ONE, TWO, entry("bad", 3, ("a", "int"), ("b", None))),
    doc(ONE, TWO, {"predicate": "bad", "params": [param("a", "int"), None]}),
    doc(ONE, TWO, {"predicate": "bad", "id": "zz"}),
    doc(ONE, methods=[TWO, None]),
    doc(ONE, TWO, entry("bad", 3, ("a", "int"), ("b", "a.b.c?int"))),
    {"constructors": 5},
]


@pytest.mark.parametrize("bad", FAILING)
def test_compile_after_a_failed_compile(bad):
    compiler = tl.TLSchemaCompiler()
    with pytest.raises(Exception):
        compiler.compile(bad)
    assert compiler.compile(GOOD) is None
    with pytest.raises(Exception):
        compiler.compile(bad)
    with pytest.raises(Exception):
        compiler.compile(bad)
    del compiler
    gc.collect()
    # A parser on the good document is unaffected by all of it.
    p = tl.TLParser(GOOD)
    assert p.pack({"_": "b", "y": [1]}) == word(2) + word(0x1CB5C415) + word(1) + (1).to_bytes(8, "little")


@pytest.mark.parametrize("bad", FAILING)
def test_release_of_a_partly_compiled_compiler(bad):
    for _ in range(3):
        compiler = tl.TLSchemaCompiler()
        with pytest.raises(Exception):
            compiler.compile(bad)
        del compiler
    with pytest.raises(Exception):
        tl.TLParser(bad)
    gc.collect()


def test_compile_many_times_on_one_compiler():
    compiler = tl.TLSchemaCompiler()
    for document in ["{}", GOOD, GOOD, json.dumps(GOOD), {}, GOOD]:
        assert compiler.compile(document) is None


# --- Python code running during compile ------------------------------------

# An id whose conversion runs Python code first.
@pytest.mark.parametrize("hook", [IndexHook, IntHook])
def test_id_conversion_that_changes_params(hook):
    params = [param("a", "int")]
    e = {"predicate": "e", "id": hook(4, lambda me: params.append(param("b", "long"))), "params": params}
    p = parser(e)
    # The parameter list is read after the id, so the added parameter counts.
    assert p.pack({"_": "e", "a": 1, "b": 2}) == word(4) + word(1) + (2).to_bytes(8, "little")


AS_BUILT = word(4) + word(0) + word(0)


@pytest.mark.parametrize(
    "change, outcome",
    [
        # The parameter list object is read after the id ...
        (lambda e, params, document: params.clear(), word(4)),
        (lambda e, params, document: params.extend([param("z", "int")] * 50),
         AS_BUILT + word(0) * 50),
        (lambda e, params, document: params.__setitem__(slice(None), [None]),
         (TypeError, NONE_SUBSCRIPT)),
        (lambda e, params, document: [p.clear() for p in params], (KeyError, "'name'")),
        # ... but the entry's own keys were read before it.
        (lambda e, params, document: e.clear(), AS_BUILT),
        (lambda e, params, document: e.__setitem__("params", None), AS_BUILT),
        # The combined entry list is the compiler's own.
        (lambda e, params, document: document["constructors"].clear(), AS_BUILT),
        (lambda e, params, document: document.clear(), AS_BUILT),
    ],
    ids=["clear-params", "extend-params", "null-param", "clear-param-dicts", "clear-entry",
         "replace-params", "clear-constructors", "clear-document"],
)
def test_python_code_during_compile(change, outcome):
    params = [param("a", "int"), param("b", "string")]
    e = {"predicate": "e", "params": params}
    document = {"constructors": [ONE, e, entry("after", 3, ("c", "long"))], "methods": [TWO]}
    e["id"] = IndexHook(4, lambda me: change(e, params, document))
    if isinstance(outcome, tuple):
        raises_exactly(*outcome, tl.TLParser, document)
        return
    p = tl.TLParser(document)
    assert p.pack({"_": "e"}) == outcome
    # The entries after the changed one are all there.
    assert p.unpack(word(3) + (5).to_bytes(8, "little")) == {"_": "after", "c": 5}
    assert packed_id(p, "two") == word(0x22)


@pytest.mark.no_leakcheck  # its work happens in a subprocess
def test_compile_reentered_from_an_id_conversion():
    # Run apart: a fault here would take the whole test run down.
    code = """
import Velto.tl as tl

compiler = tl.TLSchemaCompiler()

class Reenter:
    def __index__(self):
        compiler.compile({"constructors": [{"predicate": "inner", "id": 9}]})
        return 5

entries = [{"predicate": "c%d" % i, "id": i, "params": [{"name": "p", "type": "int"}] * 8}
           for i in range(4)]
entries[1]["id"] = Reenter()
for _ in range(50):
    for document in ({"constructors": entries}, {"constructors": entries * 3}):
        try:
            compiler.compile(document)
        except Exception:
            pass
del compiler
print("done")
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "done"
