"""Encoding the primitives: the writer of each kind and the conversions it
takes (integers, doubles, byte strings, Bool)."""

import struct
import warnings
from fractions import Fraction

import pytest

from testing.encoding import BIG_LIMIT, H, HEAD, NOT_AN_INT, Sized, StrSub, WeirdInt, body, single
from testing.support import BoolHook, FloatHook, IndexHook, IntHook, Planted, SubBytes, plant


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


def test_every_short_length_is_copied_whole():
    # Short strings are copied in a few overlapping moves, each length range
    # its own: every byte must land once, in its place, whatever the length.
    for n in range(41):
        data = data_of(n)
        padding = b"\0" * (-(n + 1) % 4)
        assert body("bytes", data) == bytes([n]) + data + padding, n
        text = "".join(chr(33 + (i * 5) % 94) for i in range(n))
        assert body("string", text) == bytes([n]) + text.encode() + padding, n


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
