"""Round trips and hostile input over generated schemas and values."""

import math
import struct

import pytest
from hypothesis import Phase, given, settings, strategies as st

from helpers import LEAKCHECK, MEASURED_RUNS, WARMUP_RUNS, growth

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


def element_text(type_text):
    return type_text.replace("Vector<", "").replace(">", "")


def values_of(entries, type_text, draw):
    base = type_text.split("?")[-1] if "?" in type_text else type_text
    if base in ("int", "#"):
        return draw(st.integers(0, 2**32 - 1))
    if base == "long":
        return draw(st.integers(0, 2**64 - 1))
    if base == "double":
        return draw(st.floats(allow_nan=True, allow_infinity=True))
    if base == "string":
        return draw(st.text(max_size=300))
    if base == "bytes":
        return draw(st.binary(max_size=300))
    if base in ("Bool", "true"):
        return draw(st.booleans())
    if base.startswith("Vector"):
        return [values_of(entries, element_text(base), draw)
                for _ in range(draw(st.integers(0, 3)))]
    index = int(base[1:])
    return object_value(entries, draw(st.integers(0, index)), draw)


def object_value(entries, index, draw):
    """An object as unpack gives it: every parameter but the flag words, the
    absent conditional ones as None (False for a Bool)."""
    value = {"_": entries[index]["predicate"]}
    for p in entries[index]["params"]:
        if p["name"] in ("flags", "flags2"):
            continue
        if "?" in p["type"] and draw(st.booleans()):
            absent_bool = p["type"].split("?")[1] in ("true", "Bool")
            value[p["name"]] = False if absent_bool else None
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


def check_arbitrary(data):
    try:
        tl.TLParser(NODE_SCHEMA).unpack(data)
    except DECODE_ERRORS:
        pass


PROPERTIES = [
    (check_round_trip, messages(), 300),
    (check_damaged, damaged_messages(), 300),
    (check_arbitrary, st.binary(max_size=64), 200),
]


@pytest.mark.no_leakcheck  # hypothesis's own state; replayed below instead
@pytest.mark.parametrize("check, strategy, examples", PROPERTIES,
                         ids=["round trip", "damaged", "arbitrary bytes"])
def test_property(check, strategy, examples):
    settings(max_examples=examples)(given(strategy)(check))()


def drawn(strategy, count):
    """`count` examples of `strategy`, the same on every run."""
    found = []

    @settings(max_examples=count, derandomize=True, database=None, phases=[Phase.generate])
    @given(strategy)
    def collect(example):
        found.append(example)

    collect()
    return found


@pytest.mark.no_leakcheck
@pytest.mark.skipif(not LEAKCHECK, reason="needs the debug interpreter's leak check")
def test_properties_leak_nothing():
    # Hypothesis keeps state of its own that moves the reference count, so
    # its examples are drawn once and then replayed under the same check as
    # every other test.
    cases = [(check, drawn(strategy, 40)) for check, strategy, _ in PROPERTIES]

    def replay():
        for check, examples in cases:
            for example in examples:
                check(example)

    for _ in range(WARMUP_RUNS):
        replay()
    leaked = growth(replay, 2 * MEASURED_RUNS) - growth(replay, MEASURED_RUNS)
    assert leaked < MEASURED_RUNS, f"{leaked} references leaked over {MEASURED_RUNS} runs"


def test_nan_payloads_survive_bit_for_bit():
    parser = tl.TLParser({"constructors": [
        {"predicate": "d", "id": 1, "params": [{"name": "x", "type": "double"}]}]})
    for bits in (0x7FF8000000000001, 0xFFF0000000000002, 0x8000000000000000):
        x = struct.unpack("<d", struct.pack("<Q", bits))[0]
        message = parser.pack({"_": "d", "x": x})
        assert message[4:] == struct.pack("<Q", bits)
        assert struct.pack("<d", parser.unpack(message)["x"]) == struct.pack("<Q", bits)
        assert math.isnan(x) or x == 0.0
