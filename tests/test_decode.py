"""Decoding TL messages with TLParser.unpack, driven by small schemas."""

import struct
import sys

import pytest
from hypothesis import given, strategies as st

from testing.support import entry, parser
from testing.tlmodel import tl_bytes, word

OBJ = 0x0BADF00D
HEAD = word(OBJ)
VEC = word(0x1CB5C415)
LEAF = 0x0000AB01


def obj(*params, extra=()):
    """A parser whose entry "obj" (id OBJ) has the given parameters."""
    return parser(entry("obj", OBJ, *params), *extra)


def h(text):
    return bytes.fromhex(text)


def parse_error(p, data):
    with pytest.raises(RuntimeError) as excinfo:
        p.unpack(data)
    return str(excinfo.value)


# --- primitives -------------------------------------------------------------


@pytest.mark.parametrize(
    "type_text, payload, expected",
    [
        ("int", "01000000", 1),
        ("int", "ffffffff", 4294967295),
        ("int", "00000080", 2**31),
        ("#", "feffffff", 4294967294),
        ("long", "0100000000000000", 1),
        ("long", "ffffffffffffffff", 2**64 - 1),
        ("long", "0000000000000080", 2**63),
        ("long", "efcdab8967452301", 0x0123456789ABCDEF),
        ("Bool", "00000000", False),
        ("Bool", "01000000", True),
        ("Bool", "02000000", True),
        ("Bool", "15c4b51c", True),
        ("bytes", "03616263", b"abc"),
        ("byte", "03616263", b"abc"),
        ("string", "03616263", "abc"),
        ("string", "02c3a900", "\u00e9"),
        ("string", "04f09f9880000000", "\U0001f600"),
        ("string", "05c3a974c3a90000", "\u00e9t\u00e9"),
        ("string", "0561f09f98800000", "a\U0001f600"),
        ("string", "00000000", ""),
        ("bytes", "00000000", b""),
    ],
)
def test_primitive_values(type_text, payload, expected):
    value = obj(("v", type_text)).unpack(HEAD + h(payload))
    assert value == {"_": "obj", "v": expected}
    # Bool must come back as a real bool, numbers as plain ints.
    assert type(value["v"]) is type(expected)


@pytest.mark.parametrize(
    "raw",
    [
        "000000000000f03f",  # 1.0
        "0000000000000080",  # -0.0
        "000000000000f07f",  # inf
        "000000000000f0ff",  # -inf
        "000000000000f87f",  # quiet NaN
        "010000000000f87f",  # NaN with a payload
        "000000000000f8ff",  # negative NaN
        "0100000000000000",  # smallest subnormal
        "ffffffffffffef7f",  # largest finite
    ],
)
def test_double_bit_patterns_pass_through(raw):
    value = obj(("v", "double")).unpack(HEAD + h(raw))["v"]
    assert type(value) is float
    assert struct.pack("<d", value) == h(raw)


def _data(n):
    return bytes(0x61 + i % 26 for i in range(n))


def _pad(n):
    return b"\xee" * (-n % 4)


# (wire bytes of the string, data); the alignment bytes are deliberately not
# zero since they carry no meaning.
BYTE_STRINGS = [
    pytest.param(b"\x00" + _pad(1), b"", id="empty"),
    pytest.param(b"\x01a" + _pad(2), b"a", id="1"),
    pytest.param(b"\x03abc", b"abc", id="3-no-padding"),
    pytest.param(b"\x04abcd" + _pad(5), b"abcd", id="4-three-padding"),
    pytest.param(b"\xfd" + _data(253) + _pad(254), _data(253), id="253-short"),
    pytest.param(b"\xff" + _data(255), _data(255), id="prefix-255-is-short"),
    pytest.param(h("fefe0000") + _data(254) + _pad(258), _data(254), id="254-long"),
    pytest.param(h("fe000100") + _data(256), _data(256), id="256-long"),
    pytest.param(h("fe701101") + _data(70000), _data(70000), id="70000-long-3rd-byte"),
    pytest.param(h("fe000000"), b"", id="long-prefix-0"),
    pytest.param(h("fe030000616263ee"), b"abc", id="long-prefix-below-254"),
]


@pytest.mark.parametrize("type_text", ["bytes", "byte", "string"])
@pytest.mark.parametrize("wire, data", BYTE_STRINGS)
def test_byte_string_layout_and_alignment(type_text, wire, data):
    # The int after the string shows where the cursor stood afterwards.
    p = obj(("v", type_text), ("n", "int"))
    value = p.unpack(HEAD + wire + word(0x77))
    expected = data.decode() if type_text == "string" else data
    assert value == {"_": "obj", "v": expected, "n": 0x77}
    assert type(value["v"]) is type(expected)


@pytest.mark.parametrize(
    "type_text, tail, expected",
    [
        ("bytes", "0161", b"a"),
        ("bytes", "00", b""),
        ("bytes", "056162636465", b"abcde"),
        ("string", "02c3a9", "\u00e9"),
        ("bytes", "fe0100" "0061", b"a"),
        ("Vector<bytes>", "15c4b51c 01000000 0161", [b"a"]),
    ],
)
def test_missing_alignment_at_end_is_accepted(type_text, tail, expected):
    assert obj(("v", type_text)).unpack(HEAD + h(tail)) == {"_": "obj", "v": expected}


def test_read_after_missing_alignment_reports_position_past_the_end():
    # "01 61" leaves the cursor at 8 in a 6-byte message; the int then fails.
    p = obj(("v", "bytes"), ("n", "int"))
    assert parse_error(p, HEAD + h("0161")) == "Parse error at position 8"


@pytest.mark.parametrize(
    "wire",
    ["01ff0000", "01c30000", "03eda080", "02c0af00", "04f4908080000000"],
    ids=["ff", "cut-sequence", "surrogate", "overlong", "above-max"],
)
def test_invalid_utf8_string_raises_unicode_error(wire):
    p = obj(("v", "string"))
    with pytest.raises(UnicodeDecodeError):
        p.unpack(HEAD + h(wire))
    # The same bytes are fine as bytes.
    assert obj(("v", "bytes")).unpack(HEAD + h(wire))["v"] == h(wire)[1 : 1 + h(wire)[0]]


def same_as_python(p, data):
    """A string field of `data` decodes as bytes.decode does: the same str,
    of the same width, or the same UnicodeDecodeError."""
    try:
        expected = data.decode("utf-8")
    except UnicodeDecodeError as error:
        with pytest.raises(UnicodeDecodeError) as excinfo:
            p.unpack(HEAD + tl_bytes(data))
        assert str(excinfo.value) == str(error), data
        return
    got = p.unpack(HEAD + tl_bytes(data))["v"]
    assert got == expected and sys.getsizeof(got) == sys.getsizeof(expected), data
    # CPython shares the empty str and that of each character below U+0100;
    # so does unpack.
    shared = expected == "" or (len(expected) == 1 and ord(expected) < 0x100)
    assert (got is expected) == shared, data


def edge_sequences():
    """Every lead byte, then continuation bytes at the edges of what each
    lead allows (and bytes that are no continuation at all)."""
    edges = (0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF)
    tails = (0x41, 0x80, 0xBF, 0xC0)
    for lead in range(0x80, 0x100):
        for second in edges:
            yield bytes([lead, second])
            if lead >= 0xE0:
                for third in tails:
                    yield bytes([lead, second, third])
            if lead >= 0xF0:
                for third in (0x80, 0xBF):
                    for fourth in tails:
                        yield bytes([lead, second, third, fourth])


# Thousands of messages: under the leak check it runs once, not again and
# again; the primitive and invalid-text tables above keep both of the
# decoder's paths (its own and CPython's) in the check.
@pytest.mark.no_leakcheck
@pytest.mark.parametrize(
    "prefix",
    ["", "a", "abcdefghijk", "\u00e9", "\u20ac", "\U0001f600", "\u00e9abcdefghijk"],
    ids=["alone", "ascii", "ascii-run", "latin-1", "bmp", "astral", "latin-1-then-ascii-run"],
)
def test_utf8_edges_decode_as_python_does(prefix):
    p = obj(("v", "string"))
    head = prefix.encode()
    for sequence in edge_sequences():
        same_as_python(p, head + sequence)
        same_as_python(p, head + sequence + b"xyz")


@pytest.mark.parametrize("size", [1022, 1023, 1024, 1025, 1026, 70_000])
@pytest.mark.parametrize("tail", [b"", "\U0001f600".encode(), b"\xff", "\u20ac".encode()[:2]],
                         ids=["ascii", "astral", "invalid", "cut"])
def test_long_texts_decode_as_python_does(size, tail):
    # On both sides of the size up to which the module decodes by itself.
    body = ("\u00e9" * size).encode()[: size - len(tail)]
    same_as_python(obj(("v", "string")), body + tail)


@given(st.binary(max_size=40) | st.text(max_size=40).map(lambda t: t.encode("utf-8", "surrogatepass")))
def test_any_bytes_as_a_string_decode_as_python_does(data):
    same_as_python(obj(("v", "string")), data)


# --- objects and flags --------------------------------------------------------


@pytest.mark.parametrize(
    "name, expected",
    [("empty", "empty"), ("", ""), ("\u00e9t\u00e9", "\u00e9t\u00e9"), ("ab\x00cd", "ab")],
)
def test_entry_without_params_gives_only_its_name(name, expected):
    p = parser(entry(name, 0xABC))
    value = p.unpack(word(0xABC))
    assert value == {"_": expected}
    assert list(value) == ["_"]


FLAGGED = [
    ("flags", "#"),
    ("a", "flags.0?int"),
    ("b", "flags.1?string"),
    ("t", "flags.2?true"),
    ("B", "flags.3?Bool"),
    ("tail", "int"),
]


@pytest.mark.parametrize(
    "message, expected",
    [
        (word(0) + word(9), {"a": None, "b": None, "t": False, "B": False, "tail": 9}),
        (
            word(0b1111) + word(5) + h("026869ee") + word(9),
            {"a": 5, "b": "hi", "t": True, "B": True, "tail": 9},
        ),
        # true and Bool come from the bit alone and take no bytes.
        (word(0b1100) + word(9), {"a": None, "b": None, "t": True, "B": True, "tail": 9}),
        (word(0b0010) + h("00000000") + word(9), {"a": None, "b": "", "t": False, "B": False, "tail": 9}),
        # Bits that no parameter tests change nothing.
        (word(0xFFFFFFF0) + word(9), {"a": None, "b": None, "t": False, "B": False, "tail": 9}),
    ],
    ids=["all-clear", "all-set", "true-and-bool-only", "empty-string", "unused-bits"],
)
def test_conditional_params(message, expected):
    value = obj(*FLAGGED).unpack(HEAD + message)
    assert value == {"_": "obj", **expected}
    # Schema order, "_" first, and no key for the flag word.
    assert list(value) == ["_", "a", "b", "t", "B", "tail"]
    assert value["t"] is expected["t"] and value["B"] is expected["B"]


@pytest.mark.parametrize(
    "params, message, expected",
    [
        pytest.param(
            [("flags", "#"), ("flags2", "#"), ("x", "flags2.0?int"), ("y", "flags.0?int")],
            word(0) + word(1) + word(7),
            {"x": 7, "y": None},
            id="flags2-selects-second-word",
        ),
        pytest.param(
            [("flags", "#"), ("flags2", "#"), ("x", "flags2.0?int"), ("y", "flags.0?int")],
            word(1) + word(0) + word(7),
            {"x": None, "y": 7},
            id="flags-selects-first-word",
        ),
        pytest.param(
            [("flags", "#"), ("x", "flags2.0?int"), ("t", "flags2.1?true")],
            word(0xFFFFFFFF),
            {"x": None, "t": False},
            id="no-flags2-param-sees-0",
        ),
        pytest.param(
            [("flags", "#"), ("x", "flags3.1?int")],
            word(2) + word(7),
            {"x": 7},
            id="other-word-name-is-first-word",
        ),
        pytest.param(
            [("x", "flags.0?int"), ("t", "flags.0?true"), ("flags", "#"), ("n", "int")],
            word(1) + word(5),
            {"x": None, "t": False, "n": 5},
            id="conditional-before-its-flags-sees-0",
        ),
        pytest.param(
            [("flags", "#"), ("x", "flags.31?int")],
            word(0x80000000) + word(7),
            {"x": 7},
            id="bit-31",
        ),
        pytest.param(
            [("flags", "#"), ("x", "flags.40?int"), ("y", "flags.-1?int")],
            word(1 << 8) + word(7),
            {"x": 7, "y": None},
            id="bit-40-is-bit-8",
        ),
        pytest.param(
            [("flags", "#"), ("x", "flags.40?int"), ("y", "flags.-1?int")],
            word(1 << 31) + word(7),
            {"x": None, "y": 7},
            id="bit-minus-1-is-bit-31",
        ),
        pytest.param(
            [("flags", "#"), ("x", "x?int")],
            word(1) + word(7),
            {"x": 7},
            id="condition-without-dot-is-bit-0",
        ),
        pytest.param(
            [("flags", "flags.3?int"), ("x", "flags.0?int")],
            word(1) + word(7),
            {"x": 7},
            id="conditional-named-flags-is-still-the-word",
        ),
        pytest.param(
            [("Flags", "#"), ("flags3", "#"), ("x", "flags.0?int")],
            word(1) + word(2),
            {"Flags": 1, "flags3": 2, "x": None},
            id="near-names-are-ordinary",
        ),
        pytest.param(
            [("flags", "#"), ("v", "flags.0?Vector<long>")],
            word(1) + VEC + word(1) + h("0100000000000080"),
            {"v": [2**63 + 1]},
            id="conditional-vector-element-kind",
        ),
    ],
)
def test_flag_words(params, message, expected):
    value = obj(*params).unpack(HEAD + message)
    assert value == {"_": "obj", **expected}
    assert list(value) == ["_", *expected]


INNER = 0x00001111


@pytest.mark.parametrize(
    "message, expected",
    [
        (
            word(1) + word(INNER) + word(0) + word(7),
            {"inner": {"_": "inner", "y": None}, "x": 7},
        ),
        (
            word(0) + word(INNER) + word(1) + word(6),
            {"inner": {"_": "inner", "y": 6}, "x": None},
        ),
        # An inner object without a flags parameter never sees its parent's.
        (word(1) + word(LEAF) + word(7), {"inner": {"_": "bare", "y": None}, "x": 7}),
    ],
    ids=["outer-set", "inner-set", "inner-without-flags"],
)
def test_nested_object_has_its_own_flag_words(message, expected):
    p = obj(
        ("flags", "#"),
        ("inner", "Inner"),
        ("x", "flags.0?int"),
        extra=[
            entry("inner", INNER, ("flags", "#"), ("y", "flags.0?int"), type="Inner"),
            entry("bare", LEAF, ("y", "flags.0?int"), type="Bare"),
        ],
    )
    assert p.unpack(HEAD + message) == {"_": "obj", **expected}


def test_object_param_accepts_any_entry_whatever_its_declared_type():
    p = obj(("o", "Something"), extra=[entry("leaf", LEAF, type="Other")])
    assert p.unpack(HEAD + word(LEAF)) == {"_": "obj", "o": {"_": "leaf"}}
    # The outer entry itself can also be nested.
    assert p.unpack(HEAD + HEAD + word(LEAF)) == {
        "_": "obj",
        "o": {"_": "obj", "o": {"_": "leaf"}},
    }


@pytest.mark.parametrize("tail", ["00000000", "ff", "15c4b51c0100"])
def test_trailing_bytes_are_ignored(tail):
    p = obj(("n", "int"), ("s", "string"))
    message = HEAD + word(3) + h("0161eeee")
    assert p.unpack(message + h(tail)) == p.unpack(message) == {"_": "obj", "n": 3, "s": "a"}


def test_message_starting_with_a_vector_id_is_read_as_an_object():
    with pytest.raises(ValueError) as excinfo:
        obj(("n", "int")).unpack(VEC + word(1) + word(5))
    assert str(excinfo.value) == "Unknown constructor ID: 0x1cb5c415"
    # With an entry under that id, it is that object.
    p = parser(entry("v", 0x1CB5C415, ("n", "int")))
    assert p.unpack(VEC + word(1) + word(5)) == {"_": "v", "n": 1}


# Small dicts are built key by key and larger ones copied from a layout:
# `pad` parameters take a record from one side of that line to the other.
@pytest.mark.parametrize("pad", [0, 4])
@pytest.mark.parametrize("later_type, flags, expected", [
    ("flags.0?int", 0, None),  # absent: what an absent value decodes to, stored again
    ("flags.0?int", 1, 9),
    ("flags.0?true", 0, False),
    ("flags.0?true", 1, True),
    ("int", 0, 9),
])
def test_params_of_one_name_keep_the_first_place_and_the_last_value(pad, later_type, flags, expected):
    pads = [(f"p{i}", "int") for i in range(pad)]
    p = obj(("x", "int"), *pads, ("flags", "#"), ("x", later_type))
    later = word(9) if expected == 9 else b""
    decoded = p.unpack(HEAD + word(5) + word(0) * pad + word(flags) + later)
    assert decoded == {"_": "obj", "x": expected, **{name: 0 for name, _ in pads}}
    assert list(decoded) == ["_", "x", *(name for name, _ in pads)]


# --- vectors --------------------------------------------------------------------


@pytest.mark.parametrize(
    "type_text, body, expected",
    [
        ("Vector<int>", word(2) + word(1) + word(2), [1, 2]),
        ("Vector<int>", word(1) + word(-1), [4294967295]),
        ("Vector<int>", word(0), []),
        ("Vector<#>", word(1) + word(3), [3]),
        ("Vector<long>", word(1) + h("ffffffffffffffff"), [2**64 - 1]),
        ("Vector<double>", word(1) + h("000000000000f03f"), [1.0]),
        ("Vector<Bool>", word(3) + word(0) + word(1) + word(5), [False, True, True]),
        ("Vector<string>", word(2) + h("0161eeee 02c3a9ee"), ["a", "\u00e9"]),
        ("Vector<bytes>", word(2) + h("00eeeeee 03616263"), [b"", b"abc"]),
        # Every "Vector<" and ">" is stripped: the elements are plain words.
        ("Vector<Vector<int>>", word(2) + VEC + word(3), [0x1CB5C415, 3]),
        ("Vector<Leaf>", word(2) + word(LEAF) + word(LEAF), [{"_": "leaf"}, {"_": "leaf"}]),
        (
            "Vector<Any>",
            word(2) + word(LEAF) + HEAD + VEC + word(0) + word(8),
            [{"_": "leaf"}, {"_": "obj", "v": [], "n": 8}],
        ),
        # Element text that still begins with "Vector": vectors all the way down.
        ("Vector t", word(2) + VEC + word(0) + VEC + word(1) + VEC + word(0), [[], [[]]]),
    ],
)
def test_vectors(type_text, body, expected):
    p = obj(("v", type_text), ("n", "int"), extra=[entry("leaf", LEAF)])
    value = p.unpack(HEAD + VEC + body + word(0x77))
    assert value["v"] == expected
    assert value["n"] == 0x77
    assert [type(x) for x in value["v"]] == [type(x) for x in expected]


def test_lower_case_vector_is_an_object():
    p = obj(("v", "vector<int>"), extra=[entry("leaf", LEAF)])
    with pytest.raises(ValueError) as excinfo:
        p.unpack(HEAD + VEC + word(1) + word(2))
    assert str(excinfo.value) == "Unknown constructor ID: 0x1cb5c415"
    assert p.unpack(HEAD + word(LEAF)) == {"_": "obj", "v": {"_": "leaf"}}


# --- failures -------------------------------------------------------------------

SCHEMA = [
    entry("obj", OBJ, ("flags", "#"), ("x", "flags.0?int"), ("s", "flags.1?string"),
          ("v", "flags.2?Vector<int>"), ("o", "flags.3?Leaf"), ("tail", "int")),
    entry("leaf", LEAF, ("a", "int")),
]


def rich():
    return parser(*SCHEMA)


@pytest.mark.parametrize(
    "message, exc_type, text",
    [
        pytest.param(b"", RuntimeError, "Parse error at position 0", id="empty"),
        pytest.param(h("0d"), RuntimeError, "Parse error at position 0", id="1-byte"),
        pytest.param(h("0df0"), RuntimeError, "Parse error at position 0", id="2-bytes"),
        pytest.param(h("0df0ad"), RuntimeError, "Parse error at position 0", id="3-bytes"),
        pytest.param(h("bc0a00"), RuntimeError, "Parse error at position 0", id="unknown-id-cut"),
        pytest.param(word(0xABC), ValueError, "Unknown constructor ID: 0x00000abc", id="unknown-id"),
        pytest.param(word(0xDEADBEEF), ValueError, "Unknown constructor ID: 0xdeadbeef", id="unknown-id-hex"),
        pytest.param(word(0), ValueError, "Unknown constructor ID: 0x00000000", id="unknown-id-0"),
        pytest.param(
            HEAD + word(8) + word(0xFEDCBA98), ValueError,
            "Unknown constructor ID: 0xfedcba98", id="unknown-nested-id",
        ),
        pytest.param(
            HEAD + word(4) + h("78563412"), ValueError,
            "Invalid vector ID: 0x12345678", id="bad-vector-id",
        ),
        pytest.param(
            HEAD + word(4) + h("bebafeca"), ValueError,
            "Invalid vector ID: 0xcafebabe", id="bad-vector-id-hex",
        ),
        pytest.param(
            HEAD + word(4), ValueError, "Invalid vector ID: 0x00000000", id="vector-id-missing",
        ),
        pytest.param(
            HEAD + word(4) + h("15c4b5"), ValueError,
            "Invalid vector ID: 0x00000000", id="vector-id-cut",
        ),
        pytest.param(HEAD + word(2) + h("01ff0000"), UnicodeDecodeError, None, id="bad-utf8"),
    ],
)
def test_failures_and_reuse(message, exc_type, text):
    p = rich()
    with pytest.raises(exc_type) as excinfo:
        p.unpack(message)
    assert type(excinfo.value) is exc_type
    if text is not None:
        assert str(excinfo.value) == text
    # The parser starts over from its next input.
    good = HEAD + word(0b1111) + word(1) + h("0161eeee") + VEC + word(1) + word(2) + word(LEAF) + word(3) + word(4)
    assert p.unpack(good) == {
        "_": "obj", "x": 1, "s": "a", "v": [2], "o": {"_": "leaf", "a": 3}, "tail": 4,
    }


@pytest.mark.parametrize(
    "params, body, position",
    [
        pytest.param([], b"", None, id="no-params-complete"),
        pytest.param([("v", "int")], b"", 4, id="int-missing"),
        pytest.param([("v", "int")], h("010000"), 4, id="int-3-bytes"),
        pytest.param([("v", "#")], h("01"), 4, id="hash-1-byte"),
        pytest.param([("v", "Bool")], h("0100"), 4, id="bool-2-bytes"),
        pytest.param([("v", "long")], h("01000000000000"), 4, id="long-7-bytes"),
        pytest.param([("v", "double")], h("000000000000f0"), 4, id="double-7-bytes"),
        pytest.param([("v", "string")], b"", 4, id="string-no-prefix"),
        pytest.param([("v", "string")], h("0561"), 5, id="string-cut-data"),
        pytest.param([("v", "bytes")], h("056162"), 5, id="bytes-cut-data"),
        pytest.param([("v", "bytes")], h("ff") + _data(254), 5, id="prefix-255-cut"),
        pytest.param([("v", "bytes")], h("fe"), 5, id="long-prefix-no-length"),
        pytest.param([("v", "bytes")], h("fe10"), 5, id="long-prefix-1-length-byte"),
        pytest.param([("v", "bytes")], h("fe0300"), 5, id="long-prefix-2-length-bytes"),
        pytest.param([("v", "bytes")], h("fe050000616263"), 8, id="long-prefix-cut-data"),
        pytest.param([("v", "int"), ("w", "int")], word(1), 8, id="second-param-missing"),
        # The flag word is read, then the value it announces is missing.
        pytest.param([("flags", "#"), ("x", "flags.0?int")], word(1), 8, id="flag-set-value-missing"),
        pytest.param([("flags", "#"), ("x", "flags.0?int")], word(0), None, id="flag-clear-nothing-needed"),
        # A short flag word sets the error but the object goes on with 0.
        pytest.param([("flags", "#"), ("x", "flags.0?int")], h("0100"), 4, id="flag-word-cut"),
        # An object stops after its first short value: the second string
        # would move the cursor on by one more byte.
        pytest.param([("s", "string"), ("t", "string")], h("05610000"), 5, id="object-stops"),
        # Nested objects: cut inside the inner one, and the inner id cut.
        pytest.param([("o", "Leaf"), ("n", "int")], word(LEAF) + h("0102"), 8, id="nested-cut"),
        pytest.param([("n", "int"), ("o", "Leaf")], word(1) + h("01ab00"), 8, id="nested-id-cut"),
        # A vector reads all its elements after a short read.
        pytest.param([("v", "Vector<int>")], VEC, 8, id="vector-count-missing"),
        pytest.param([("v", "Vector<int>")], VEC + h("0100"), 8, id="vector-count-cut"),
        pytest.param([("v", "Vector<int>")], VEC + word(3) + word(1) + h("0200"), 16, id="vector-ints-cut"),
        pytest.param([("v", "Vector<long>")], VEC + word(2) + word(1) + word(0) + word(5), 20, id="vector-long-half"),
        pytest.param([("v", "Vector<string>")], VEC + word(1) + h("0561"), 13, id="vector-1-string"),
        pytest.param([("v", "Vector<string>")], VEC + word(3) + h("0561"), 14, id="vector-strings-go-on"),
        # The second element starts inside the first one's data and succeeds.
        pytest.param([("v", "Vector<string>")], VEC + word(2) + h("05000000"), 16, id="vector-later-element-reads"),
        pytest.param([("v", "Vector<Leaf>")], VEC + word(2) + word(LEAF) + h("0102"), 16, id="vector-objects-cut"),
        pytest.param([("v", "Vector<int>"), ("n", "int")], VEC + word(1) + word(1), 16, id="after-vector"),
    ],
)
def test_short_input_positions(params, body, position):
    p = obj(*params, extra=[entry("leaf", LEAF, ("a", "int"), type="Leaf")])
    message = HEAD + body
    if position is None:
        assert isinstance(p.unpack(message), dict)
    else:
        assert parse_error(p, message) == f"Parse error at position {position}"


@pytest.mark.parametrize(
    "params, body, exc_type, text",
    [
        # The first element's string is cut off; the next element begins
        # inside its data and its "id" is not in the schema.
        pytest.param(
            [("v", "Vector<Str>")],
            VEC + word(2) + word(0xA1) + h("08") + h("efbeadde454647"),
            ValueError, "Unknown constructor ID: 0xdeadbeef", id="object-element-in-cut-string",
        ),
        pytest.param(
            [("v", "Vector<string>")],
            VEC + word(2) + h("0801ff"),
            UnicodeDecodeError, None, id="string-element-in-cut-string",
        ),
        pytest.param(
            [("s", "string"), ("v", "Vector<int>")],
            h("0561"), RuntimeError, "Parse error at position 5", id="object-stops-before-vector",
        ),
        pytest.param(
            [("flags", "#"), ("v", "Vector<int>")],
            h("01"), ValueError, "Invalid vector ID: 0x00000000", id="vector-after-short-flags",
        ),
    ],
)
def test_exception_wins_over_short_input(params, body, exc_type, text):
    p = obj(*params, extra=[entry("str", 0xA1, ("t", "string"), type="Str")])
    with pytest.raises(exc_type) as excinfo:
        p.unpack(HEAD + body)
    assert type(excinfo.value) is exc_type
    if text is not None:
        assert str(excinfo.value) == text


def test_every_prefix_of_a_message():
    p = parser(
        entry("obj", OBJ, ("flags", "#"), ("flags2", "#"), ("x", "flags.0?long"),
              ("s", "flags.1?string"), ("t", "flags2.4?true"), ("d", "double"),
              ("v", "Vector<Leaf>"), ("b", "bytes"), ("w", "flags2.0?Vector<string>"),
              ("o", "Leaf"), ("n", "int")),
        entry("leaf", LEAF, ("flags", "#"), ("a", "flags.0?int"), ("s", "string")),
    )
    message = (
        HEAD + word(0b11) + word(0b10001)
        + h("0100000000000080") + h("03616263")
        + h("000000000000f83f")
        + VEC + word(2) + word(LEAF) + word(1) + word(5) + h("00000000")
        + word(LEAF) + word(0) + h("02c3a900")
        + h("fe0001 00") + _data(256)
        + VEC + word(2) + h("0161eeee") + h("00eeeeee")
        + word(LEAF) + word(0) + h("0178eeee")
        + word(0xFFFFFFFF)
    )
    expected = {
        "_": "obj", "x": 2**63 + 1, "s": "abc", "t": True, "d": 1.5,
        "v": [{"_": "leaf", "a": 5, "s": ""}, {"_": "leaf", "a": None, "s": "\u00e9"}],
        "b": _data(256), "w": ["a", ""], "o": {"_": "leaf", "a": None, "s": "x"},
        "n": 4294967295,
    }
    assert p.unpack(message) == expected
    for cut in range(len(message)):
        with pytest.raises((RuntimeError, ValueError)) as excinfo:
            p.unpack(message[:cut])
        if type(excinfo.value) is RuntimeError:
            prefix = "Parse error at position "
            text = str(excinfo.value)
            assert text.startswith(prefix)
            assert 0 <= int(text[len(prefix):]) <= cut + 3
        # And the same parser still decodes the whole message.
        assert p.unpack(message) == expected


# --- hostile input ----------------------------------------------------------------

NODE = 0x0000AB02
VNODE = 0x0000AB03


def nesting_parser():
    return parser(
        entry("node", NODE, ("next", "Node"), type="Node"),
        entry("vnode", VNODE, ("next", "Vector<Node>"), type="Node"),
        entry("leaf", LEAF, type="Node"),
        entry("vec", OBJ, ("v", "Vector t")),
    )


def vectors(levels):
    """The "vec" object holding `levels` vectors, each the single element of
    the one around it."""
    return HEAD + (VEC + word(1)) * (levels - 1) + VEC + word(0)


def depth(value):
    """The levels of a chain of objects and vectors, each holding at most
    one of the next: the objects and the vectors alike count one each."""
    levels = 1
    while True:
        inner = value if isinstance(value, list) else [v for k, v in value.items() if k != "_"]
        if not inner:
            return levels
        (value,) = inner
        levels += 1


# Objects and vectors share one bound on how deep a message nests: 1000
# levels decode, the 1001st raises, whether it is an object or a vector,
# whatever follows it, and the count starts over on the next call.
AT_THE_BOUND = {
    "objects": word(NODE) * 999 + word(LEAF),
    "vectors": vectors(999),
    # vnode, vector, vnode, vector, ...: 500 of each, the last vector empty.
    "objects-and-vectors": (word(VNODE) + VEC + word(1)) * 499 + word(VNODE) + VEC + word(0),
}


@pytest.mark.parametrize("kind", AT_THE_BOUND)
def test_nesting_at_the_bound(kind):
    assert depth(nesting_parser().unpack(AT_THE_BOUND[kind])) == 1000


@pytest.mark.parametrize(
    "kind, message",
    [
        pytest.param("objects", word(NODE) * 1000 + word(LEAF), id="leaf-at-1001"),
        pytest.param("objects", word(NODE) * 1000, id="cut-at-1001"),
        pytest.param("objects", word(NODE) * 5000, id="far-deeper"),
        pytest.param("vectors", vectors(1000), id="vector-at-1001"),
        pytest.param("objects-and-vectors", (word(VNODE) + VEC + word(1)) * 500 + word(LEAF),
                     id="leaf-at-1001-in-vectors"),
    ],
)
def test_nesting_past_the_bound(kind, message):
    p = nesting_parser()
    with pytest.raises(RecursionError) as excinfo:
        p.unpack(message)
    assert str(excinfo.value) == "maximum recursion depth exceeded while decoding a TL message"
    assert depth(p.unpack(AT_THE_BOUND[kind])) == 1000


def test_cut_nesting_below_the_bound_is_a_parse_error():
    p = nesting_parser()
    assert parse_error(p, word(NODE) * 999) == "Parse error at position 3996"


@pytest.mark.parametrize(
    "type_text, body, position",
    [
        ("Vector<int>", word(0xFFFFFFFF), 12),
        ("Vector<int>", word(0x80000000), 12),
        ("Vector<int>", word(0x80000000) + word(1) + word(2), 20),
        ("Vector<int>", word(0xFFFFFFFF) + word(1) + word(2) + h("03"), 20),
        ("Vector<int>", word(5) + word(1) + word(2), 20),
        ("Vector<long>", word(0xFFFFFFFF) + h("0100000000000000") + word(2), 20),
        ("Vector<string>", word(0xFFFFFFFF) + h("0561"), 14),
        # After the cut string every remaining byte is taken as one more prefix.
        ("Vector<string>", word(0x80000000) + h("0161eeee") + h("05616263"), 20),
        ("Vector<bytes>", word(0xFFFFFFFF) + h("00eeeeee") * 3, 24),
        ("Vector<Leaf>", word(0xFFFFFFFF) + word(LEAF) * 2, 20),
        ("Vector<Vector<int>>", word(0xFFFFFFFF), 12),
        ("Vector<Vector<int>>", word(0xFFFFFFFF) + VEC + word(2), 20),
    ],
)
def test_huge_vector_counts_end_in_the_parse_error(type_text, body, position):
    p = obj(("v", type_text), extra=[entry("leaf", LEAF, type="Leaf")])
    assert parse_error(p, HEAD + VEC + body) == f"Parse error at position {position}"


@pytest.mark.parametrize(
    "type_text, body, exc_type, text",
    [
        # Each element is itself a vector; the one after the last whole
        # element finds no vector id.
        ("Vector t", word(0xFFFFFFFF), ValueError, "Invalid vector ID: 0x00000000"),
        ("Vector t", word(0x80000000) + (VEC + word(0)) * 3, ValueError, "Invalid vector ID: 0x00000000"),
        ("Vector t", word(0xFFFFFFFF) + VEC + word(0) + h("15c4"), ValueError, "Invalid vector ID: 0x00000000"),
        ("Vector t", word(0xFFFFFFFF) + word(7), ValueError, "Invalid vector ID: 0x00000007"),
        ("Vector<Leaf>", word(0xFFFFFFFF) + word(LEAF) + word(0xABC), ValueError, "Unknown constructor ID: 0x00000abc"),
        ("Vector<string>", word(0xFFFFFFFF) + h("0161eeee") + h("01ff"), UnicodeDecodeError, None),
    ],
)
def test_huge_vector_counts_raise_what_an_element_raises(type_text, body, exc_type, text):
    p = obj(("v", type_text), extra=[entry("leaf", LEAF, type="Leaf")])
    with pytest.raises(exc_type) as excinfo:
        p.unpack(HEAD + VEC + body)
    assert type(excinfo.value) is exc_type
    if text is not None:
        assert str(excinfo.value) == text


def test_count_that_exactly_fits_still_decodes():
    # Three one-byte strings whose last alignment bytes are missing: the
    # count is a little more than the remaining bytes / 4 would suggest.
    p = obj(("v", "Vector<bytes>"))
    body = word(3) + h("0161eeee 0162eeee 0163")
    assert p.unpack(HEAD + VEC + body) == {"_": "obj", "v": [b"a", b"b", b"c"]}


def test_vector_room_is_bounded_by_the_input():
    # Hundreds of nested vectors whose counts each claim the whole rest of a
    # 1 MiB message: what is reserved for the lists still being filled, over
    # all levels together, stays within a small multiple of the input.
    import tracemalloc

    p = parser(entry("node", 0x0A, ("kids", "Vector<node>"), type="Node"))
    size, depth = 1 << 20, 490
    message = bytearray()
    message += word(0x0A)
    for _ in range(depth):
        left = size - len(message) - 8
        message += word(0x1CB5C415) + word(left // 4) + word(0x0A)
    message += bytes(size - len(message))
    message = bytes(message)
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        with pytest.raises(ValueError, match="Invalid vector ID: 0x00000000"):
            p.unpack(message)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 4 * size + (1 << 20)
