"""Encoding: the primitive writers, the conversions, and object/vector framing."""

import functools
import struct
import sys
import threading
import types
import warnings
from fractions import Fraction

import pytest

from Velto import Codec
from testing.support import (BoolHook, FloatHook, HasGet, IndexHook, IntHook, Planted, SubBytes,
                             entry, parser, plant, tb_names)
from testing.tlmodel import tl_bytes, word

H = bytes.fromhex

HEAD = H("0d0c0b0a")  # id 0x0a0b0c0d of the one-parameter entry "v"
VECTOR = H("15c4b51c")

# Entries the object and vector tests share.
PAIR = entry("pair", 0x11223344, ("a", "int"), ("b", "string"), type="Pair")
LEAF = entry("leaf", 0x0000AAAA, type="N")
NODE = entry("node", 0x0000BBBB, ("child", "N"), type="N")
VNODE = entry("vnode", 0x0000CCCC, ("kids", "Vector<N>"), type="N")
BOX = entry("box", 0x0000DDDD, ("items", "Vector<Pair>"), type="Box")
OBJECTS = (PAIR, LEAF, NODE, VNODE, BOX)

BIG_LIMIT = 16777215


@functools.cache
def single(type_text):
    """A parser whose entry "v" has one parameter x of the given type."""
    return parser(entry("v", 0x0A0B0C0D, ("x", type_text)), *OBJECTS)


def body(type_text, value):
    """The bytes written for x, after the entry's id."""
    out = single(type_text).pack({"_": "v", "x": value})
    assert out[:4] == HEAD
    return out[4:]


def objects():
    return parser(*OBJECTS)


class WeirdInt(int):
    # An int subclass is taken as the int it is; its __int__ is never asked.
    def __int__(self):
        return 99


class Sized:
    def __len__(self):
        return 0


class StrSub(str):
    """Its own name, not the shared SubStr: the refusal it meets names it."""


# ---------------------------------------------------------------- integers


@pytest.mark.parametrize(
    "value, expected",
    [
        (0, H("00000000")),
        (1, H("01000000")),
        (-1, H("ffffffff")),
        (0x1CB5C415, H("15c4b51c")),
        # The ints of two 30-bit digits nearest zero, on each side of it.
        (2**30, H("00000040")),
        (-(2**30) - 1, H("ffffffbf")),
        (2147483647, H("ffffff7f")),
        (-2147483648, H("00000080")),
        # Words decoded as 2**31 and above must encode again: the low 32 bits.
        (2147483648, H("00000080")),
        (4294967295, H("ffffffff")),
        (True, H("01000000")),
        (False, H("00000000")),
        (3.9, H("03000000")),
        (-3.9, H("fdffffff")),
        (-0.5, H("00000000")),
        (Fraction(-7, 2), H("fdffffff")),
        (IntHook(7), H("07000000")),
        (IntHook(-2), H("feffffff")),
        (WeirdInt(5), H("05000000")),
    ],
)
def test_int_golden(value, expected):
    assert body("int", value) == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        (0, H("0000000000000000")),
        (1, H("0100000000000000")),
        (2**32, H("0000000001000000")),
        (2**60 - 1, H("ffffffffffffff0f")),
        (2**60, H("0000000000000010")),
        (2**63, H("0000000000000080")),
        (2**64 - 1, H("ffffffffffffffff")),
        (0x0102030405060708, H("0807060504030201")),
        (True, H("0100000000000000")),
        (3.9, H("0300000000000000")),
        (IntHook(9), H("0900000000000000")),
        (WeirdInt(5), H("0500000000000000")),
    ],
)
def test_long_golden(value, expected):
    assert body("long", value) == expected


NOT_AN_INT = "an integer is required"


@pytest.mark.parametrize(
    "type_text, value, exc, message",
    [
        ("int", "5", TypeError, NOT_AN_INT),
        ("int", None, TypeError, NOT_AN_INT),
        ("int", b"5", TypeError, NOT_AN_INT),
        ("int", [1], TypeError, NOT_AN_INT),
        ("int", IndexHook(1), TypeError, NOT_AN_INT),
        ("int", IntHook("5"), TypeError, "__int__ returned non-int (type str)"),
        ("int", IntHook(1.0), TypeError, "__int__ returned non-int (type float)"),
        ("int", -2147483649, OverflowError, "Python int too large to convert to C int32_t"),
        ("int", -(2**100), OverflowError, "Python int too large to convert to C int32_t"),
        ("int", 4294967296, OverflowError, "Python int too large to convert to C uint32_t"),
        ("int", 2**100, OverflowError, "Python int too large to convert to C uint32_t"),
        ("int", 1e10, OverflowError, "Python int too large to convert to C uint32_t"),
        ("int", IntHook(2**32), OverflowError, "Python int too large to convert to C uint32_t"),
        ("long", -1, OverflowError, "can't convert negative value to uint64_t"),
        ("long", -(2**70), OverflowError, "can't convert negative value to uint64_t"),
        ("long", -1.5, OverflowError, "can't convert negative value to uint64_t"),
        ("long", 2**64, OverflowError, "Python int too large to convert to C uint64_t"),
        ("long", "5", TypeError, NOT_AN_INT),
        ("long", None, TypeError, NOT_AN_INT),
        ("long", IntHook("5"), TypeError, "__int__ returned non-int (type str)"),
    ],
)
def test_integer_refused(type_text, value, exc, message):
    with pytest.raises(exc) as excinfo:
        body(type_text, value)
    assert type(excinfo.value) is exc
    assert str(excinfo.value) == message


@pytest.mark.parametrize("type_text", ["int", "long"])
@pytest.mark.parametrize("value, exc", [(float("nan"), ValueError), (float("inf"), OverflowError)])
def test_integer_from_float_the_host_refuses(type_text, value, exc):
    with pytest.raises(exc):
        body(type_text, value)


@pytest.mark.parametrize("type_text", ["int", "long", "double", "Bool"])
def test_exception_from_conversion_hook_passes_on(type_text):
    value = {"int": IntHook(attack=plant), "long": IntHook(attack=plant),
             "double": FloatHook(attack=plant), "Bool": BoolHook(attack=plant)}[type_text]
    with pytest.raises(Planted):
        body(type_text, value)


BOOL_WARNING = (
    "__int__ returned non-int (type bool).  The ability to return an instance of a "
    "strict subclass of int is deprecated, and may be removed in a future version of Python."
)


@pytest.mark.parametrize(
    "type_text, result, expected",
    [
        ("int", True, H("01000000")),
        ("int", False, H("00000000")),
        ("long", True, H("0100000000000000")),
    ],
)
def test_int_hook_returning_bool_warns_and_is_used(type_text, result, expected):
    with pytest.warns(DeprecationWarning) as record:
        assert body(type_text, IntHook(result)) == expected
    assert [str(w.message) for w in record] == [BOOL_WARNING]


@pytest.mark.parametrize("type_text", ["int", "long"])
def test_int_hook_bool_warning_as_error(type_text):
    p = single(type_text)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning) as excinfo:
            p.pack({"_": "v", "x": IntHook(True)})
    assert str(excinfo.value) == BOOL_WARNING
    assert p.pack({"_": "v", "x": 1}) == single(type_text).pack({"_": "v", "x": 1})


# ----------------------------------------------------------------- doubles


def from_bits(hex_text):
    return struct.unpack("<d", H(hex_text))[0]


@pytest.mark.parametrize(
    "value, expected",
    [
        (1.0, H("000000000000f03f")),
        (0.0, H("0000000000000000")),
        (-0.0, H("0000000000000080")),
        (-1.0, H("000000000000f0bf")),
        (float("inf"), H("000000000000f07f")),
        (float("-inf"), H("000000000000f0ff")),
        (5e-324, H("0100000000000000")),
        # NaNs keep their sign and payload bit for bit.
        (from_bits("000000000000f87f"), H("000000000000f87f")),
        (from_bits("010000000000f87f"), H("010000000000f87f")),
        (from_bits("000000000000f8ff"), H("000000000000f8ff")),
        (from_bits("010000000000f07f"), H("010000000000f07f")),
        (1, H("000000000000f03f")),
        # -1.0 with no exception pending is a value, not a failure.
        (-1, H("000000000000f0bf")),
        (True, H("000000000000f03f")),
        (2**53 + 1, H("0000000000004043")),
        (FloatHook(2.5), H("0000000000000440")),
    ],
)
def test_double_golden(value, expected):
    assert body("double", value) == expected


@pytest.mark.parametrize(
    "value, exc",
    [(None, TypeError), ("1.5", TypeError), (b"1", TypeError), ([1.0], TypeError),
     (2**1024, OverflowError)],
)
def test_double_refused(value, exc):
    with pytest.raises(exc):
        body("double", value)


# ---------------------------------------------------------- byte strings


def data_of(n):
    return bytes((i * 7 + 1) % 256 for i in range(n))


@pytest.mark.parametrize(
    "n, prefix, padding",
    [
        (0, "00", "000000"),
        (1, "01", "0000"),
        (3, "03", ""),
        (4, "04", "000000"),
        (5, "05", "0000"),
        (253, "fd", "0000"),
        (254, "fefe0000", "0000"),
        (255, "feff0000", "00"),
        (256, "fe000100", ""),
        (257, "fe010100", "000000"),
        (70000, "fe701101", ""),
        (70001, "fe711101", "000000"),
    ],
)
def test_bytes_golden(n, prefix, padding):
    data = data_of(n)
    expected = H(prefix) + data + H(padding)
    assert body("bytes", data) == expected
    assert body("bytes", SubBytes(data)) == expected
    # A text is written as its UTF-8 bytes, with the same framing.
    assert body("string", "a" * n) == H(prefix) + b"a" * n + H(padding)


def test_bytes_golden_short_examples():
    assert body("bytes", b"abc") == H("03616263")
    assert body("bytes", b"") == H("00000000")
    assert body("bytes", b"abcd") == H("0461626364000000")


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", H("00000000")),
        ("ab", H("02616200")),
        ("\u00e9", H("02c3a900")),
        ("\u20ac", H("03e282ac")),
        ("\U0001f600", H("04f09f98 80000000")),
        ("a\x00b", H("03610062")),
        (StrSub("xyz"), H("0378797a")),
        # 127 two-byte characters: 254 bytes, so the long prefix.
        ("\u00e9" * 127, H("fefe0000") + "\u00e9".encode() * 127 + H("0000")),
    ],
)
def test_string_golden(text, expected):
    assert body("string", text) == expected


@pytest.mark.parametrize(
    "type_text, value, exc, message",
    [
        ("string", None, AttributeError, "'NoneType' object has no attribute 'encode'"),
        ("bytes", None, TypeError, "object of type 'NoneType' has no len()"),
        ("bytes", bytearray(b"ab"), TypeError, "Expected bytes, got bytearray"),
        ("bytes", "ab", TypeError, "Expected bytes, got str"),
        ("bytes", memoryview(b"ab"), TypeError, "Expected bytes, got memoryview"),
        ("bytes", 5, TypeError, "Expected bytes, got int"),
        ("bytes", [1, 2], TypeError, "Expected bytes, got list"),
    ],
)
def test_byte_string_refused(type_text, value, exc, message):
    with pytest.raises(exc) as excinfo:
        body(type_text, value)
    assert type(excinfo.value) is exc
    assert str(excinfo.value) == message


@pytest.mark.parametrize(
    "value, exc", [(b"ab", TypeError), (5, TypeError), ("\ud800", UnicodeEncodeError)]
)
def test_string_refused_by_host(value, exc):
    with pytest.raises(exc):
        body("string", value)


def test_longest_byte_string():
    data = b"\x5a" * BIG_LIMIT
    out = body("bytes", data)
    assert len(out) == 4 + BIG_LIMIT + 1
    assert out[:4] == H("feffffff") and out[-1:] == H("00") and out[4:-1] == data


# The values are made inside the test: 16 MiB parameters would be rendered
# into test ids at collection.
@pytest.mark.parametrize(
    "type_text, make, size",
    [
        ("bytes", lambda: bytes(BIG_LIMIT + 1), BIG_LIMIT + 1),
        ("string", lambda: "a" * (BIG_LIMIT + 1), BIG_LIMIT + 1),
        # The limit is on the encoded size, not on the count of characters.
        ("string", lambda: "\u00e9" * ((BIG_LIMIT + 1) // 2), BIG_LIMIT + 1),
    ],
    ids=["bytes", "ascii", "two-byte-utf8"],
)
def test_too_long_byte_string(type_text, make, size):
    p = single(type_text)
    value = make()
    with pytest.raises(OverflowError) as excinfo:
        p.pack({"_": "v", "x": value})
    assert str(excinfo.value) == (
        f"byte string of {size} bytes is too long for TL (at most 16777215 bytes)"
    )
    assert p.pack({"_": "v", "x": b"ab" if type_text == "bytes" else "ab"}) == HEAD + H("02616200")


def test_string_of_the_longest_length():
    out = body("string", "b" * BIG_LIMIT)
    assert out[:4] == H("feffffff") and len(out) == 4 + BIG_LIMIT + 1


# -------------------------------------------------------------------- Bool


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, H("01000000")),
        ("x", H("01000000")),
        (1, H("01000000")),
        (2, H("01000000")),
        ([0], H("01000000")),
        (BoolHook(True), H("01000000")),
        (False, H("00000000")),
        (None, H("00000000")),
        (0, H("00000000")),
        ("", H("00000000")),
        (0.0, H("00000000")),
        ([], H("00000000")),
        (BoolHook(False), H("00000000")),
        (Sized(), H("00000000")),
    ],
)
def test_bool_golden(value, expected):
    assert body("Bool", value) == expected


# ------------------------------------------------------------------ framing


def test_fields_in_schema_order():
    p = objects()
    assert p.pack({"_": "pair", "a": 5, "b": "ab"}) == H("44332211 05000000 02616200")
    assert p.unpack(H("44332211 05000000 02616200")) == {"_": "pair", "a": 5, "b": "ab"}
    assert p.pack({"b": "ab", "a": 5, "_": "pair", "zzz": object()}) == H(
        "44332211 05000000 02616200"
    )
    assert p.pack({"_": "pair"}) == H("44332211 00000000 00000000")


def test_method_entries_pack_like_constructors():
    p = parser(PAIR, methods=[entry("ping", 0x7ABE77EC, ("ping_id", "long"), key="method")])
    assert p.pack({"_": "ping", "ping_id": 2}) == H("ec77be7a 0200000000000000")


def test_name_is_looked_up_up_to_its_first_nul():
    assert objects().pack({"_": "pair\x00junk", "a": 1}) == H("44332211 01000000 00000000")


FLAGGED = entry(
    "flagged", 0x01020304, ("flags", "#"), ("p", "flags.0?true"), ("q", "flags.1?int"),
    ("r", "flags.3?string"),
)


@pytest.mark.parametrize(
    "value, expected",
    [
        ({"p": True, "q": 7}, H("04030201 03000000 07000000")),
        ({"p": 1, "q": None}, H("04030201 00000000")),
        ({"p": False, "r": ""}, H("04030201 08000000 00000000")),
        ({"p": "yes"}, H("04030201 00000000")),
        ({"q": 0, "r": "ab"}, H("04030201 0a000000 00000000 02616200")),
        # The word is always computed; whatever the dict holds under it is ignored.
        ({"flags": 0xFFFF, "p": True}, H("04030201 01000000")),
        ({"flags": None, "q": 1}, H("04030201 02000000 01000000")),
        ({"flags": "junk"}, H("04030201 00000000")),
    ],
)
def test_flag_word(value, expected):
    assert parser(FLAGGED).pack({"_": "flagged", **value}) == expected


def test_flags2_word():
    p = parser(entry("two", 0x0F, ("flags", "#"), ("flags2", "#"), ("a", "flags2.2?long"),
                     ("b", "flags.1?int")))
    assert p.pack({"_": "two", "a": 1}) == H(
        "0f000000 00000000 04000000 0100000000000000"
    )
    assert p.pack({"_": "two", "a": 1, "b": 3, "flags2": 0}) == H(
        "0f000000 02000000 04000000 0100000000000000 03000000"
    )


def test_flag_bit_above_31_selects_bit_mod_32():
    p = parser(entry("hi", 0x0F, ("flags", "#"), ("a", "flags.40?int")))
    assert p.pack({"_": "hi", "a": 5}) == H("0f000000 00010000 05000000")


def test_conditional_before_its_flags_param():
    p = parser(entry("early", 0x0F, ("q", "flags.0?int"), ("flags", "#")))
    assert p.pack({"_": "early", "q": 7}) == H("0f000000 07000000 01000000")
    assert p.pack({"_": "early"}) == H("0f000000 00000000")


def test_flag_word_param_that_is_itself_conditional_is_always_written():
    p = parser(entry("odd", 0x0F, ("flags", "#"), ("flags2", "flags.0?#"), ("a", "flags2.1?int")))
    assert p.pack({"_": "odd", "a": 3}) == H("0f000000 00000000 02000000 03000000")


@pytest.mark.parametrize(
    "value, expected",
    [
        ({"a": 1}, H("0f000000 01000000 01000000")),
        ({"a": 1, "b": None}, H("0f000000 01000000 01000000")),
        ({"a": None, "b": "x"}, H("0f000000 01000000 01780000")),
        ({"a": 1, "b": "x"}, H("0f000000 01000000 01000000 01780000")),
        ({"a": None, "b": None}, H("0f000000 00000000")),
    ],
)
def test_two_params_on_one_bit(value, expected):
    p = parser(entry("same", 0x0F, ("flags", "#"), ("a", "flags.0?int"), ("b", "flags.0?string")))
    assert p.pack({"_": "same", **value}) == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, H("0f000000 01000000")),
        (False, H("0f000000 00000000")),
        (1, H("0f000000 00000000")),
        ("x", H("0f000000 00000000")),
        (None, H("0f000000 00000000")),
    ],
)
def test_conditional_bool_is_its_bit_alone(value, expected):
    p = parser(entry("cb", 0x0F, ("flags", "#"), ("c", "flags.0?Bool")))
    assert p.pack({"_": "cb", "c": value}) == expected


def test_nested_objects_have_their_own_flag_words():
    p = parser(
        entry("outer", 0x0A, ("flags", "#"), ("inner", "flags.0?In"), ("z", "flags.2?int")),
        entry("in", 0x0B, ("flags", "#"), ("x", "flags.1?int")),
    )
    value = {"_": "outer", "inner": {"_": "in", "x": 9}}
    assert p.pack(value) == H("0a000000 01000000 0b000000 02000000 09000000")
    assert p.pack({"_": "outer", "inner": {"_": "in"}, "z": 1}) == H(
        "0a000000 05000000 0b000000 00000000 01000000"
    )


@pytest.mark.parametrize(
    "type_text, expected",
    [
        ("int", H("00000000")),
        ("#", H("00000000")),
        ("long", H("0000000000000000")),
        ("double", H("0000000000000000")),
        ("string", H("00000000")),
        ("bytes", H("00000000")),
        ("Bool", H("00000000")),
        ("Vector<int>", H("15c4b51c 00000000")),
        ("Vector<Pair>", H("15c4b51c 00000000")),
    ],
)
def test_default_when_missing(type_text, expected):
    assert single(type_text).pack({"_": "v"}) == HEAD + expected


def test_missing_object_param_has_no_default():
    with pytest.raises(ValueError) as excinfo:
        objects().pack({"_": "node"})
    assert str(excinfo.value) == "Object must have '_' field"


@pytest.mark.parametrize(
    "type_text, exc, message",
    [
        ("int", TypeError, NOT_AN_INT),
        ("long", TypeError, NOT_AN_INT),
        ("double", TypeError, None),
        ("string", AttributeError, "'NoneType' object has no attribute 'encode'"),
        ("bytes", TypeError, "object of type 'NoneType' has no len()"),
        ("Vector<int>", TypeError, None),
        ("Pair", AttributeError, None),
    ],
)
def test_none_is_not_replaced_by_the_default(type_text, exc, message):
    with pytest.raises(exc) as excinfo:
        body(type_text, None)
    if message is not None:
        assert str(excinfo.value) == message


def gen(*items):
    yield from items


@pytest.mark.parametrize(
    "type_text, value, expected",
    [
        ("Vector<long>", (1, 2), "15c4b51c 02000000 0100000000000000 0200000000000000"),
        ("Vector<long>", [1, 2], "15c4b51c 02000000 0100000000000000 0200000000000000"),
        # A generator is made afresh for every run of the test.
        ("Vector<long>", lambda: gen(1, 2), "15c4b51c 02000000 0100000000000000 0200000000000000"),
        ("Vector<int>", {5}, "15c4b51c 01000000 05000000"),
        ("Vector<int>", frozenset(), "15c4b51c 00000000"),
        ("Vector<int>", range(3), "15c4b51c 03000000 00000000 01000000 02000000"),
        ("Vector<int>", [], "15c4b51c 00000000"),
        ("Vector<int>", (), "15c4b51c 00000000"),
        ("Vector<int>", [-1, 3.9], "15c4b51c 02000000 ffffffff 03000000"),
        ("Vector<string>", ["a", "", "bcd"], "15c4b51c 03000000 01610000 00000000 03626364"),
        ("Vector<bytes>", [b"\x01\x02"], "15c4b51c 01000000 02010200"),
        ("Vector<Bool>", [True, 0, "x", None], "15c4b51c 04000000 01000000 00000000 "
                                               "01000000 00000000"),
        ("Vector<double>", [1], "15c4b51c 01000000 000000000000f03f"),
        # Every "Vector<" is stripped, so the elements of nested vectors are ints.
        ("Vector<Vector<int>>", [1, 2], "15c4b51c 02000000 01000000 02000000"),
        ("Vector<Pair>", [{"_": "pair", "a": 1}, {"_": "leaf"}],
         "15c4b51c 02000000 44332211 01000000 00000000 aaaa0000"),
    ],
)
def test_vector_golden(type_text, value, expected):
    if callable(value):
        value = value()
    assert body(type_text, value) == H(expected)


def test_vector_of_vectors_takes_elements_as_ints():
    with pytest.raises(TypeError) as excinfo:
        body("Vector<Vector<int>>", [[1]])
    assert str(excinfo.value) == NOT_AN_INT


def test_vector_of_objects_in_a_box():
    value = {"_": "box", "items": [{"_": "pair", "a": 7, "b": "x"}, {"_": "pair"}]}
    assert objects().pack(value) == H(
        "dddd0000 15c4b51c 02000000 44332211 07000000 01780000 44332211 00000000 00000000"
    )


def test_vector_iterator_exception_passes_on():
    def failing():
        yield 1
        raise Planted("from the iterator")

    with pytest.raises(Planted):
        body("Vector<int>", failing())


@pytest.mark.parametrize("value", [5, None, 1.5])
def test_vector_of_something_not_iterable(value):
    with pytest.raises(TypeError):
        body("Vector<int>", value)


NO_NAME = "Object must have '_' field"


@pytest.mark.parametrize(
    "value, exc, message",
    [
        ({}, ValueError, NO_NAME),
        ({"_": ""}, ValueError, NO_NAME),
        ({"_": None}, ValueError, NO_NAME),
        ({"a": 1}, ValueError, NO_NAME),
        ({"_": 5}, TypeError, "Expected str, got int"),
        ({"_": b"pair"}, TypeError, "Expected str, got bytes"),
        ({"_": StrSub("pair")}, TypeError, "Expected str, got StrSub"),
        ({"_": "foo"}, ValueError, "Unknown constructor: foo"),
        ({"_": "Pair"}, ValueError, "Unknown constructor: Pair"),
        ({"_": "\u00e9t\u00e9"}, ValueError, "Unknown constructor: \u00e9t\u00e9"),
        ({"_": "box", "items": [{"_": "nope"}]}, ValueError, "Unknown constructor: nope"),
        ({"_": "node", "child": {}}, ValueError, NO_NAME),
        ({"_": "node", "child": {"_": 1.5}}, TypeError, "Expected str, got float"),
    ],
)
def test_object_name_refused(value, exc, message):
    with pytest.raises(exc) as excinfo:
        objects().pack(value)
    assert type(excinfo.value) is exc
    assert str(excinfo.value) == message


def test_name_that_is_not_utf8():
    with pytest.raises(UnicodeEncodeError):
        objects().pack({"_": "\ud800"})


class GetAttribute:
    get = 5


@pytest.mark.parametrize(
    "value, message",
    [
        (HasGet(), "Expected dict, got HasGet"),
        (GetAttribute(), "Expected dict, got GetAttribute"),
        (types.MappingProxyType({"_": "pair"}), "Expected dict, got mappingproxy"),
    ],
)
def test_non_dict_with_get_refused(value, message):
    p = objects()
    for wrapped in (value, {"_": "node", "child": value}):
        with pytest.raises(TypeError) as excinfo:
            p.pack(wrapped)
        assert str(excinfo.value) == message


@pytest.mark.parametrize("value", [None, 5, [("_", "pair")], "pair", ("pair",)])
def test_non_dict_without_get_refused(value):
    p = objects()
    for wrapped in (value, {"_": "node", "child": value}):
        with pytest.raises(AttributeError):
            p.pack(wrapped)


class NameFromGet(dict):
    def get(self, key, default=None):
        return "pair" if key == "_" else default


class NeverContains(dict):
    def __contains__(self, key):
        return False


class AlwaysContains(dict):
    def __contains__(self, key):
        return True


class DoublingGetitem(dict):
    def __getitem__(self, key):
        value = super().__getitem__(key)
        return value * 2 if key in ("a", "b") else value


class RaisingGetitem(dict):
    def __getitem__(self, key):
        raise Planted(key)


class RaisingGet(dict):
    def get(self, key, default=None):
        raise Planted(key)


@pytest.mark.parametrize(
    "value, expected",
    [
        (NameFromGet(a=3), "44332211 03000000 00000000"),
        # Presence is the dict's own: an overridden __contains__ is not asked,
        # neither to hide a key nor to invent one.
        (NeverContains({"_": "pair", "a": 3, "b": "x"}), "44332211 03000000 01780000"),
        (AlwaysContains({"_": "pair"}), "44332211 00000000 00000000"),
        (DoublingGetitem({"_": "pair", "a": 3, "b": "x"}), "44332211 06000000 02787800"),
        (DoublingGetitem({"_": "pair"}), "44332211 00000000 00000000"),
        (RaisingGetitem({"_": "pair"}), "44332211 00000000 00000000"),
    ],
)
def test_dict_subclass_reading(value, expected):
    assert objects().pack(value) == H(expected)
    assert objects().pack({"_": "box", "items": [value]}) == H("dddd0000 15c4b51c 01000000" + expected)


class HideQ(dict):
    def __getitem__(self, key):
        return None if key == "q" else super().__getitem__(key)


def test_dict_subclass_getitem_override_decides_flags():
    assert parser(FLAGGED).pack(HideQ({"_": "flagged", "q": 7})) == H("04030201 00000000")


@pytest.mark.parametrize("value", [RaisingGetitem({"_": "pair", "a": 1}), RaisingGet({"_": "pair"})])
def test_dict_subclass_exception_passes_on(value):
    with pytest.raises(Planted):
        objects().pack(value)


def test_traceback_of_a_failure_inside_a_vector_element():
    with pytest.raises(TypeError) as excinfo:
        objects().pack({"_": "box", "items": [{"_": "pair", "a": "x"}]})
    assert tb_names(excinfo) == [
        "Velto.tl.TLParser.pack",
        "Velto.tl.TLParser._write_object",
        "Velto.tl.TLParser._write_value",
        "Velto.tl.TLParser._write_vector",
        "Velto.tl.TLParser._write_value",
        "Velto.tl.TLParser._write_object",
        "Velto.tl.TLParser._write_value",
    ]


# ------------------------------------------------ alignment and reuse


@pytest.mark.parametrize("n1", range(6))
@pytest.mark.parametrize("n2", [0, 1, 2, 3, 253, 254, 255])
def test_every_message_is_whole_words(n1, n2):
    p = parser(entry("s3", 0x0F, ("s1", "string"), ("b", "bytes"), ("n", "int")))
    value = {"_": "s3", "s1": "x" * n1, "b": b"\xff" * n2, "n": -1}
    out = p.pack(value)
    assert len(out) % 4 == 0
    assert out.endswith(H("ffffffff"))
    assert p.unpack(out) == {**value, "n": 4294967295}


REUSE = entry("reuse", 0x0F, ("s", "string"), ("n", "int"), ("v", "Vector<int>"), ("o", "Pair"))
GOOD = {"_": "reuse", "s": "ok", "n": 1, "v": [1, 2], "o": {"_": "pair", "a": 2, "b": "z"}}

FAILING = [
    {},
    {"_": "foo"},
    {"_": "reuse", "s": "x" * 5000, "n": "bad"},
    {"_": "reuse", "s": "x" * 3000, "v": [1, 2, "bad"]},
    {"_": "reuse", "s": "x" * 100, "v": list(range(2000)) + [None]},
    {"_": "reuse", "o": {"_": "pair", "a": 2**40}},
    {"_": "reuse", "o": {"_": "pair", "b": None}},
    {"_": "reuse", "s": None},
    {"_": "reuse", "s": "\ud800"},
    {"_": "reuse", "n": IntHook(attack=plant)},
]


@pytest.mark.parametrize("bad", FAILING, ids=range(len(FAILING)))
def test_parser_reusable_after_failure(bad):
    p = parser(REUSE, PAIR)
    expected = parser(REUSE, PAIR).pack(GOOD)
    with pytest.raises(Exception):
        p.pack(bad)
    assert p.pack(GOOD) == expected
    assert p.pack({"_": "pair"}) == H("44332211 00000000 00000000")


def test_pack_after_unpack():
    p = parser(REUSE, PAIR)
    expected = parser(REUSE, PAIR).pack(GOOD)
    long_message = parser(REUSE, PAIR).pack({**GOOD, "s": "q" * 4000})
    for message in (expected, long_message, H("44332211 05000000 02616200")):
        p.unpack(message)
        assert p.pack(GOOD) == expected


# --------------------------------------------------- implementation choices


def test_words_decoded_above_int32_encode_again():
    p = parser(entry("w", 0x0F, ("a", "int"), ("b", "int"), ("c", "Vector<int>"), ("d", "#")))
    message = H("0f000000 ffffffff 00000080 15c4b51c 02000000 ffffffff 00000080 feffffff")
    value = p.unpack(message)
    assert value["a"] == 4294967295 and value["b"] == 2147483648
    assert p.pack(value) == message


def chain(nodes):
    """`nodes` objects each holding the next, ending in a leaf."""
    value = {"_": "leaf"}
    for _ in range(nodes):
        value = {"_": "node", "child": value}
    return value


def vchain(vnodes, leaf):
    """Objects and one-element vectors alternating; an empty vector, or one
    holding a leaf, at the bottom."""
    value = {"_": "vnode", "kids": [{"_": "leaf"}] if leaf else []}
    for _ in range(vnodes - 1):
        value = {"_": "vnode", "kids": [value]}
    return value


DEPTH_MESSAGE = "maximum recursion depth exceeded while encoding a TL message"


@pytest.mark.parametrize(
    "value",
    [chain(999), vchain(500, leaf=False), vchain(499, leaf=True)],
    ids=["objects-1000", "vectors-1000", "vectors-999"],
)
def test_nesting_at_the_bound(value):
    p = objects()
    out = p.pack(value)
    assert p.unpack(out) == value


@pytest.mark.parametrize(
    "value", [chain(1000), vchain(500, leaf=True), chain(5000)],
    ids=["objects-1001", "vectors-1001", "objects-5001"],
)
def test_nesting_past_the_bound(value):
    p = objects()
    with pytest.raises(RecursionError) as excinfo:
        p.pack(value)
    assert str(excinfo.value) == DEPTH_MESSAGE
    # The count starts over: the deepest message it allows, to the byte.
    assert p.pack(chain(999)) == H("bbbb0000") * 999 + H("aaaa0000")


# Under the leak check, a thread that ends on an exception moves the
# interpreter's total reference count by thousands even when it runs only
# Python code, so the check cannot tell anything here.
@pytest.mark.no_leakcheck
@pytest.mark.parametrize("direction", ["pack", "unpack"])
def test_nesting_on_a_small_stack(direction):
    # The interpreter's stack limit comes first on a thread with a small
    # stack: a RecursionError, never a crash, and the parser goes on.
    p = objects()
    value = chain(999)
    data = p.pack(value)
    outcome = {}

    def work():
        try:
            p.pack(value) if direction == "pack" else p.unpack(data)
        except RecursionError as error:
            outcome["error"] = str(error)

    old = threading.stack_size(128 << 10)
    try:
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(old)
    assert outcome["error"].startswith("Stack overflow (used ")
    doing = {"pack": "encoding", "unpack": "decoding"}[direction]
    assert outcome["error"].endswith(f" kB) while {doing} a TL message")
    assert p.unpack(data) == value


def test_dict_holding_itself():
    p = objects()
    value = {"_": "node"}
    value["child"] = value
    try:
        with pytest.raises(RecursionError) as excinfo:
            p.pack(value)
        assert str(excinfo.value) == DEPTH_MESSAGE
    finally:
        value.clear()
    assert p.pack(chain(1)) == H("bbbb0000 aaaa0000")


def test_list_holding_itself():
    p = objects()
    kids = []
    kids.append({"_": "vnode", "kids": kids})
    try:
        with pytest.raises(RecursionError) as excinfo:
            p.pack({"_": "vnode", "kids": kids})
        assert str(excinfo.value) == DEPTH_MESSAGE
    finally:
        kids.clear()
    assert p.pack({"_": "vnode", "kids": []}) == H("cccc0000 15c4b51c 00000000")


def test_list_that_shrinks_while_written():
    p = single("Vector<int>")
    items = [0, 0, 0]
    items[0] = IntHook(1, lambda me: items.clear())
    with pytest.raises(RuntimeError) as excinfo:
        p.pack({"_": "v", "x": items})
    assert str(excinfo.value) == "list changed size during iteration"
    assert p.pack({"_": "v", "x": [1]}) == HEAD + H("15c4b51c 01000000 01000000")


def test_list_that_grows_while_written():
    items = [0, 2]
    items[0] = IntHook(1, lambda me: items.append(9))
    assert body("Vector<int>", items) == H("15c4b51c 02000000 01000000 02000000")
    assert len(items) == 3


def test_reentrant_pack_and_unpack():
    big = entry("big", 0x0F, ("s", "string"), ("n", "int"), ("t", "string"))
    p = parser(big)
    fresh = parser(big)
    inner_value = {"_": "big", "s": "q" * 6000, "n": 2, "t": ""}
    inner_expected = fresh.pack(inner_value)
    other = {"_": "big", "s": "y" * 3000, "n": 1, "t": "z"}
    other_message = fresh.pack(other)
    results = []

    class Reenter:
        def __int__(self):
            results.append(p.pack(inner_value))
            results.append(p.unpack(other_message))
            with pytest.raises(ValueError):
                p.pack({"_": "nope"})
            return 7

    outer = {"_": "big", "s": "x" * 2000, "n": Reenter(), "t": "tail" * 300}
    out = p.pack(outer)
    assert out == fresh.pack({**outer, "n": 7})
    assert results == [inner_expected, other]
    assert p.pack(inner_value) == inner_expected


class Key(str):
    """A str subclass: a dict finds it under the equal str."""


WIDE = entry("wide", 0x77, ("flags", "#"), ("flags2", "#"),
             *[(f"p{i}", f"{'flags2' if i >= 32 else 'flags'}.{i % 32}?int") for i in range(64)],
             *[(f"q{i}", "long") for i in range(6)], ("tail", "string"))


@pytest.mark.parametrize("schema_entry, value", [
    # One pass over the items: str keys, in any order, extra keys ignored.
    (FLAGGED_ENTRY := entry("f", 0x31, ("n", "int"), ("flags", "#"), ("a", "flags.0?int"),
                            ("b", "flags.1?string"), ("c", "flags.3?long"), ("d", "flags.2?true")),
     {"d": True, "c": 5, "_": "f", "a": 1, "extra": "x", "n": 3}),
    # The schema's order with the absent parameters left out, and reversed.
    (FLAGGED_ENTRY, {"_": "f", "n": 3, "b": "two", "d": True}),
    (FLAGGED_ENTRY, {"d": True, "c": 5, "b": "x", "a": 1, "n": 3, "_": "f"}),
    # A key that is not an exact str: every parameter is looked up instead.
    (FLAGGED_ENTRY, {"_": "f", "n": 3, 7: "seven", "a": 1, "b": None}),
    (FLAGGED_ENTRY, {"_": "f", Key("n"): 3, Key("a"): 1, "b": "two"}),
    # Two parameters of one name: looked up, both get the same value.
    (entry("twice", 0x32, ("x", "int"), ("flags", "#"), ("x", "flags.0?int")), {"_": "twice", "x": 4}),
    # More parameters than the fast path covers.
    (WIDE, {"_": "wide", "p3": 3, "p40": 40, "q5": 5, "tail": "end"}),
])
def test_dict_read_paths_agree(schema_entry, value):
    # Whatever path reads the dict, the message is the one its plain-str
    # copy gives, and decoding gives back every parameter it names.
    p = parser(schema_entry)
    plain = {str(k): v for k, v in value.items() if isinstance(k, str)}
    out = p.pack(value)
    assert out == p.pack(plain)
    decoded = p.unpack(out)
    for name, item in plain.items():
        if name in decoded and item is not None:
            assert decoded[name] == item


BLOB = entry("blob", 0x40, ("head", "int"), ("parts", "Vector<bytes>"), ("tail", "string"))


@pytest.mark.parametrize("pieces", [[b"x" * 131_072], [b"y" * 70_001, b"z" * 10, b"w" * 65_536]])
def test_large_byte_strings_are_copied_once_into_a_result_of_the_final_size(pieces):
    # The result is allocated once, as a copy of a bytes value of its size
    # would be: an allocation that is resized afterwards can make the C heap
    # shrink and grow back on every call.
    import gc
    import tracemalloc

    p = parser(BLOB)
    value = {"_": "blob", "head": 7, "parts": pieces, "tail": "end"}
    p.pack(value)  # the block the parser keeps is made before the count
    enabled = gc.isenabled()
    gc.disable()
    tracemalloc.start()
    try:
        out = p.pack(value)
        kept, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
        if enabled:
            gc.enable()
    assert kept == peak == sys.getsizeof(out)


@pytest.mark.parametrize("pieces, tail", [
    pytest.param([b"x" * 70_000], "end", id="one-large"),
    pytest.param([b"a" * 100] * 3000, "end", id="many-small-past-the-block"),
    pytest.param([b"b" * 65_536, b"c" * 10, b"d" * 200_000, b"e" * 70_000, b"f" * 3], "end", id="mixed"),
    # Each padding; more large ones than the writer keeps track of inline.
    pytest.param([b"p" * (70_000 + k) for k in range(7)], "", id="paddings"),
    # Large ones, then small ones enough to move the message out of the block.
    pytest.param([b"L" * 100_000, b"M" * 65_537] + [b"s" * 250] * 1500, "end", id="large-then-past-the-block"),
    # A large text (its UTF-8 form), after large and small pieces.
    pytest.param([b"q" * 65_535, b"r" * 65_536, b"t"], "\u00e9t\u00e9 \U0001f600 " * 20_000, id="large-text"),
])
def test_large_messages_are_whole(pieces, tail):
    p = parser(BLOB)
    value = {"_": "blob", "head": 7, "parts": pieces, "tail": tail}
    out = p.pack(value)
    assert out == (word(0x40) + word(7) + word(0x1CB5C415) + word(len(pieces))
                   + b"".join(map(tl_bytes, pieces)) + tl_bytes(tail.encode()))
    assert p.unpack(out) == value
    # The same bytes from a parser that has kept a block, and from a new one.
    assert p.pack(value) == out == parser(BLOB).pack(value)
    assert p.pack({"_": "blob", "head": 1, "parts": [], "tail": ""}) == H("40000000 01000000 15c4b51c 00000000 00000000")


NESTED = entry("box", 0x33, ("inner", "T"), ("tag", "string"))


@pytest.mark.parametrize("value", [
    # "_" after the fields, or among them.
    {"n": 3, "a": 1, "_": "f"},
    {"n": 3, "_": "f", "d": True, "b": "x", "c": None},
    # Keys that are no parameter before it, more of them than fit the items
    # the encoder keeps while it looks for "_", and its name cut at a NUL.
    {"extra": 1, "n": 3, "_": "f"},
    {**{f"k{i}": i for i in range(70)}, "n": 3, "_": "f", "a": 1},
    {"n": 3, "b": "y", "_": "f\0junk"},
    # A key that is not an exact str, before "_" and after it.
    {7: "seven", "n": 3, "_": "f", "a": 1},
    {"n": 3, "_": "f", 7: "seven", "a": 1},
    {Key("n"): 3, "_": "f", "a": 1},
    # Nested, each object with its "_" elsewhere.
    {"tag": "t", "inner": {"a": 2, "n": 1, "_": "f"}, "_": "box"},
])
def test_the_name_anywhere_in_the_dict(value):
    # Wherever "_" is, the message is the one of the same dict with "_" first.
    p = parser(FLAGGED_ENTRY, NESTED)

    def name_first(v):
        if not isinstance(v, dict):
            return v
        return {"_": v["_"], **{k: name_first(item) for k, item in v.items() if k != "_"}}

    assert p.pack(value) == p.pack(name_first(value))


class NameTwin:
    """A key with the hash of "_" that counts how often a dict compares it."""

    def __init__(self, calls):
        self.calls = calls

    def __hash__(self):
        return hash("_")

    def __eq__(self, other):
        self.calls.append(other)
        return False


def test_a_key_that_looking_up_the_name_compares():
    # A lookup of "_" meets such a key before "_" where it took the place of
    # a deleted one: the key's __eq__ runs, and packing runs it as often. The
    # probe can come back to that slot before it finds "_", so how often
    # depends on the hash seed; never less than once.
    calls = []
    value = {NameTwin(calls): 0, "n": 3, "_": "f"}
    del value[next(iter(value))]
    value[NameTwin(calls)] = 1
    value["a"] = 1
    calls.clear()
    value["_"]
    looked_up = len(calls)
    assert looked_up >= 1
    calls.clear()
    p = parser(FLAGGED_ENTRY)
    assert p.pack(value) == p.pack({"_": "f", "n": 3, "a": 1})
    assert len(calls) == looked_up


# A record of scalars only, as most small objects are: the encoder writes
# such a dict as its items come when they are the record's keys in order,
# and takes that back for anything else.
SCALARS = entry("scal", 0x5C, ("n", "int"), ("flags", "#"), ("on", "flags.0?true"),
                ("big", "flags.1?long"), ("ok", "Bool"), ("name", "string"), ("flags2", "#"),
                ("x", "flags2.3?double"), ("data", "flags2.4?bytes"), ("flags", "#"))
HOLDER = entry("holder", 0x5D, ("blob", "bytes"), ("items", "Vector<Scal>"), ("end", "int"))
SCALARS_VALUE = {"_": "scal", "n": 5, "on": True, "big": 2**63, "ok": False, "name": "caf\u00e9",
                 "x": None, "data": b"\x01\x02\x03"}
MISSING, LAST = object(), object()


def name_last(value):
    """`value` with every "_" moved after the other keys, which the encoder
    reads the general way."""
    if isinstance(value, list):
        return [name_last(item) for item in value]
    if not isinstance(value, dict):
        return value
    return {**{k: name_last(v) for k, v in value.items() if k != "_"}, "_": value["_"]}


def outcome(write, value):
    try:
        return write(value)
    except Exception as error:
        return type(error), str(error), getattr(error, "path", None)


@pytest.mark.parametrize("change", [
    {},
    {"on": False, "big": None, "data": None, "x": 1.5},
    # Values of other types than a scalar's own, which convert as they do
    # anywhere, after fields already written.
    {"n": WeirdInt(7)}, {"n": 7.0}, {"ok": 1}, {"ok": None}, {"on": 1}, {"name": Key("k")},
    {"data": bytearray(b"ab")}, {"x": 3},
    # Errors, after fields already written.
    {"n": 2**40}, {"big": -1}, {"name": "\ud800"}, {"name": None}, {"data": "text"}, {"x": "1.0"},
    # A text and bytes large enough to leave the block's pieces.
    {"name": "t" * 20_000}, {"name": "\U0001f600" * 16_384}, {"data": b"d" * 70_000},
    {"name": "\U0001f600" * 16_384, "data": "text"}, {"name": "\U0001f600" * 16_384, "more": 1},
    # A key beyond the parameters, a missing one, one moved to the end.
    {"more": 1}, {"n": MISSING}, {"n": LAST},
])
def test_an_object_written_as_its_items_come_is_the_one_written_from_them(change):
    value = dict(SCALARS_VALUE)
    for key, item in change.items():
        if item is LAST:
            value[key] = value.pop(key)
        elif item is MISSING:
            del value[key]
        else:
            value[key] = item
    p = parser(SCALARS, HOLDER)
    assert outcome(p.pack, value) == outcome(p.pack, name_last(value))
    wrapped = {"_": "holder", "blob": b"", "items": [SCALARS_VALUE, value, SCALARS_VALUE], "end": 9}
    assert outcome(p.pack, wrapped) == outcome(p.pack, name_last(wrapped))
    codec = Codec({"constructors": [SCALARS, HOLDER]}, wire="compact")
    assert outcome(codec.encode, wrapped) == outcome(codec.encode, name_last(wrapped))


@pytest.mark.parametrize("extra", [{}, {"more": 1}], ids=["as-they-come", "taken-back"])
@pytest.mark.parametrize("blob", [b"", b"b" * 70_000], ids=["no-piece", "after-a-piece"])
def test_objects_written_as_their_items_come_while_the_message_leaves_the_block(extra, blob):
    # Enough objects to pass the block the parser keeps, each with its flag
    # words filled in at its end, or written and taken back before it is
    # written again: the place of each word and of each object's start must
    # hold before and after the message moves, with a large piece before.
    items = [{**SCALARS_VALUE, "n": i, "big": None if i % 3 else i, **extra} for i in range(12_000)]
    value = {"_": "holder", "blob": blob, "items": items, "end": 9}
    p = parser(SCALARS, HOLDER)
    out = p.pack(value)
    assert out == p.pack(name_last(value))
    assert p.unpack(out)["items"][-1] == {**SCALARS_VALUE, "n": 11_999, "big": None}
