"""Round trips and hostile input over generated schemas and values."""

import struct

import pytest
from hypothesis import given, settings, strategies as st

from testing.strategies import replayer
from testing.support import LEAKCHECK, assert_no_leak, settled_leak
from testing.tlmodel import FLAG_WORDS, VECTOR_ID, classify, element_text, proper, tl_bytes, word

import Velto.tl as tl

PRIMITIVES = ["int", "long", "double", "string", "bytes", "Bool"]
DECODE_ERRORS = (RuntimeError, ValueError, UnicodeDecodeError, RecursionError)


@st.composite
def schemas(draw):
    """A list of entries. Object parameters only name earlier entries, so
    every value is finite; conditional parameters follow their flag word and
    never share a bit, as in any schema whose messages round-trip."""
    count = draw(st.integers(1, 5))
    ids = draw(st.lists(st.integers(0, 2**32 - 1), min_size=count, max_size=count, unique=True))
    entries = []
    for index, cid in enumerate(ids):
        params = []
        words = draw(st.sampled_from([(), ("flags",), ("flags", "flags2")]))
        params += [{"name": w, "type": "#"} for w in words]
        element_types = PRIMITIVES + [f"T{j}" for j in range(index)] + ["Vector<int>"]
        for n in range(draw(st.integers(0, 5))):
            base = draw(st.sampled_from(PRIMITIVES + ["Vector"] + [f"T{j}" for j in range(index)]))
            if base == "Vector":
                base = f"Vector<{draw(st.sampled_from(element_types))}>"
            params.append({"name": f"p{n}", "type": base})
        for word in words:
            bits = draw(st.lists(st.integers(0, 31), max_size=3, unique=True))
            for bit in bits:
                base = draw(st.sampled_from(PRIMITIVES + ["true", "Vector<long>"]))
                params.append({"name": f"{word}_{bit}", "type": f"{word}.{bit}?{base}"})
        entries.append({"predicate": f"c{index}", "id": cid, "type": f"T{index}", "params": params})
    return entries


def values_of(entries, type_text, draw):
    kind = classify(type_text)
    if kind == "int":
        return draw(st.integers(0, 2**32 - 1))
    if kind == "long":
        return draw(st.integers(0, 2**64 - 1))
    if kind == "double":
        return draw(st.floats(allow_nan=True, allow_infinity=True))
    if kind == "string":
        return draw(st.text(max_size=300))
    if kind == "bytes":
        return draw(st.binary(max_size=300))
    if kind == "bool":
        return draw(st.booleans())
    if kind == "vector":
        return [values_of(entries, element_text(proper(type_text)), draw)
                for _ in range(draw(st.integers(0, 3)))]
    index = int(proper(type_text)[1:])
    return object_value(entries, draw(st.integers(0, index)), draw)


def object_value(entries, index, draw):
    """An object as unpack gives it: every parameter but the flag words, the
    absent conditional ones as None (False for a Bool)."""
    value = {"_": entries[index]["predicate"]}
    for p in entries[index]["params"]:
        if p["name"] in FLAG_WORDS:
            continue
        if "?" in p["type"] and draw(st.booleans()):
            value[p["name"]] = False if classify(p["type"]) == "bool" else None
        else:
            value[p["name"]] = values_of(entries, p["type"], draw)
    return value


def canonical(value):
    """Floats by bit pattern, so NaNs compare, and key order kept."""
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    if isinstance(value, dict):
        return [(k, canonical(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [canonical(v) for v in value]
    return value


@st.composite
def messages(draw):
    entries = draw(schemas())
    parser = tl.TLParser({"constructors": entries})
    value = object_value(entries, draw(st.integers(0, len(entries) - 1)), draw)
    return parser, value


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
