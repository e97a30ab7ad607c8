"""Round trips and hostile input over generated schemas and values."""

import struct

import pytest
from hypothesis import given, settings, strategies as st

from testing.strategies import Schema, canonical, documents, replayer
from testing.support import LEAKCHECK, assert_no_leak, settled_leak
from testing.tlmodel import VECTOR_ID, tl_bytes, word

import Velto.tl as tl

DECODE_ERRORS = (RuntimeError, ValueError, UnicodeDecodeError, RecursionError)


@st.composite
def messages(draw):
    """A generated document of the compact wire (testing/strategies.py),
    Velto.tl's parser of it, and one of its objects as unpack gives it."""
    document = draw(documents("compact"))
    return tl.TLParser(document), draw(Schema(document, "compact").objects())


@st.composite
def damaged_messages(draw):
    """A message cut short and with a few bytes flipped, and its parser."""
    parser, value = draw(messages())
    message = parser.pack(value)
    damaged = bytearray(message[:draw(st.integers(0, len(message)))])
    for _ in range(draw(st.integers(0, 4))):
        if damaged:
            damaged[draw(st.integers(0, len(damaged) - 1))] ^= draw(st.integers(1, 255))
    return parser, bytes(damaged)


NODE_SCHEMA = {"constructors": [
    {"predicate": "node", "id": 0, "type": "Node", "params": [
        {"name": "flags", "type": "#"},
        {"name": "next", "type": "flags.0?Node"},
        {"name": "items", "type": "Vector<Node>"},
        {"name": "text", "type": "string"},
    ]},
]}


def check_round_trip(case):
    parser, value = case
    message = parser.pack(value)
    assert len(message) % 4 == 0
    assert canonical(parser.unpack(message)) == canonical(value)
    assert parser.pack(parser.unpack(message)) == message


def by_hand(value, rng):
    """The value as a caller builds it: the absent parameters left out, the
    items of every dict ("_" among them) in a shuffled order."""
    if isinstance(value, list):
        return [by_hand(item, rng) for item in value]
    if not isinstance(value, dict):
        return value
    items = [(k, by_hand(v, rng)) for k, v in value.items() if v is not None]
    rng.shuffle(items)
    return dict(items)


@st.composite
def hand_built_messages(draw):
    parser, value = draw(messages())
    return parser, value, by_hand(value, draw(st.randoms(use_true_random=False)))


def check_hand_built(case):
    parser, value, hand = case
    assert parser.pack(hand) == parser.pack(value)


def check_damaged(case):
    parser, damaged = case
    try:
        decoded = parser.unpack(damaged)
    except DECODE_ERRORS:
        return
    # Whatever decodes is a value the encoder takes back, and it is stable
    # from then on.
    again = parser.pack(decoded)
    assert canonical(parser.unpack(again)) == canonical(decoded)


PARTS_SCHEMA = {"constructors": [
    {"predicate": "parts", "id": 0x51, "type": "Parts", "params": [
        {"name": "head", "type": "int"},
        {"name": "items", "type": "Vector<bytes>"},
        {"name": "note", "type": "string"},
        {"name": "tail", "type": "Vector<int>"},
    ]},
]}
PARTS = tl.TLParser(PARTS_SCHEMA)


@st.composite
def byte_string_messages(draw):
    """Byte strings (and a text) of sizes around the edges of how they are
    written: the short prefix, the long one, and the size from which they
    go into the result without passing through the output block; a few or
    many, then enough small values to move the message out of the block."""
    def sized():
        size = draw(st.sampled_from([0, 1, 3, 253, 254, 255, 65_532, 65_535, 65_536, 65_537, 65_539]))
        return bytes([draw(st.integers(0, 255))]) * size

    items = [sized() for _ in range(draw(st.integers(0, 7)))]
    note = draw(st.sampled_from(["", "\u00e9", "x" * 65_537, "\U0001f600" * 16_385]))
    tail = list(range(draw(st.sampled_from([0, 3, 70_000]))))
    return {"_": "parts", "head": draw(st.integers(0, 2**32 - 1)), "items": items, "note": note, "tail": tail}


def check_byte_strings(value):
    message = PARTS.pack(value)
    assert message == (word(0x51) + word(value["head"]) + word(VECTOR_ID) + word(len(value["items"]))
                       + b"".join(map(tl_bytes, value["items"])) + tl_bytes(value["note"].encode())
                       + word(VECTOR_ID) + word(len(value["tail"])) + b"".join(map(word, value["tail"])))
    assert PARTS.unpack(message) == value


def check_arbitrary(data):
    try:
        tl.TLParser(NODE_SCHEMA).unpack(data)
    except DECODE_ERRORS:
        pass


PROPERTIES = [
    (check_round_trip, messages(), 300),
    (check_hand_built, hand_built_messages(), 300),
    (check_damaged, damaged_messages(), 300),
    (check_arbitrary, st.binary(max_size=64), 200),
    (check_byte_strings, byte_string_messages(), 100),
]


@pytest.mark.no_leakcheck  # hypothesis's own state; replayed below instead
@pytest.mark.parametrize("check, strategy, examples", PROPERTIES,
                         ids=["round trip", "built by hand", "damaged", "arbitrary bytes", "byte strings"])
def test_property(check, strategy, examples):
    settings(max_examples=examples)(given(strategy)(check))()


@pytest.mark.no_leakcheck
@pytest.mark.skipif(not LEAKCHECK, reason="needs the debug interpreter's leak check")
def test_properties_leak_nothing():
    # The properties' examples, drawn once, replayed under the leak check.
    assert_no_leak(settled_leak(replayer([(check, strategy) for check, strategy, _ in PROPERTIES], 40)))


def test_nan_payloads_survive_bit_for_bit():
    parser = tl.TLParser({"constructors": [
        {"predicate": "d", "id": 1, "params": [{"name": "x", "type": "double"}]}]})
    for bits in (0x7FF8000000000001, 0xFFF0000000000002, 0x8000000000000000):
        x = struct.unpack("<d", struct.pack("<Q", bits))[0]
        message = parser.pack({"_": "d", "x": x})
        assert message[4:] == struct.pack("<Q", bits)
        assert struct.pack("<d", parser.unpack(message)["x"]) == struct.pack("<Q", bits)
