"""Encoding objects and vectors: framing, flag words, defaults, vectors,
the names of objects, the dicts and their subclasses read, alignment and
reuse."""

import types

import pytest

from testing.encoding import H, HEAD, NOT_AN_INT, PAIR, StrSub, body, objects, single
from testing.support import HasGet, IntHook, Planted, entry, parser, plant, tb_names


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
