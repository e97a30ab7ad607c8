"""Velto.Codec's calls of a type text over generated schemas and values: a
message of any type text the schema reads round-trips, in each wire mode;
a stream of such messages reads as each alone; and a message cut anywhere
short is incomplete (IncompleteError), never corrupt, while a corrupt byte
is corrupt however much of the message follows it."""

import math
import sys
from pathlib import Path

import pytest
from hypothesis import assume, given, settings, strategies as st

from testing.strategies import PRIMITIVES, Schema, canonical, documents, replayer
from testing.support import LEAKCHECK, assert_no_leak, settled_leak
from testing.tlmodel import VECTOR_ID, word

from Velto import Codec, DecodeError, IncompleteError

# The faults of the native code that are reported and not yet fixed, kept
# in one place with the fuzz targets (fuzz/targets.py), each with an input
# in tests/test_fuzz_seeds.py that shows it.
FUZZ = Path(__file__).resolve().parent.parent / "fuzz"
sys.path.insert(0, str(FUZZ))
import targets  # noqa: E402

sys.path.remove(str(FUZZ))


def codecs(document, wire):
    return Codec(document, wire=wire), Codec(document, wire=wire, strict=False)


# --- type texts of a schema -------------------------------------------------------


def _finite(schema, candidates):
    return any(schema.rank[id(c)] < math.inf for c in candidates)


@st.composite
def type_texts(draw, schema):
    """A type text that names what the schema has: a primitive, one of its
    types, Object, a constructor (bare on the TL wire), %T of a type of
    one constructor; inside up to two levels of Vector (or, on the TL wire,
    vector)."""
    tl = schema.wire == "tl"
    names = [p for p in PRIMITIVES[schema.wire] if p != "true"]
    names += [t for t, cs in schema.types.items() if _finite(schema, cs) and t != "Object"]
    names += ["Object"] if schema.finite else []
    names += [n for n, e in schema.constructors.items() if _finite(schema, [e])]
    names += [f"%{t}" for t, cs in schema.types.items()
              if len(cs) == 1 and t != "Object" and _finite(schema, cs)]
    levels = draw(st.integers(0, 2))
    # `true` is a message of no bytes: alone, never as an element.
    text = draw(st.sampled_from(names + ["true"] * (levels == 0)))
    for _ in range(levels):
        text = f"{draw(st.sampled_from(['Vector', 'vector'] if tl else ['Vector']))}<{text}>"
    return text


@st.composite
def typed_messages(draw, wire, count=1):
    """A generated schema, a type text of it that the codecs read, and
    `count` values of that type with their messages."""
    document = draw(documents(wire))
    schema = Schema(document, wire)
    text = draw(type_texts(schema))
    strict, _ = codecs(document, wire)
    form = schema.form(text)
    values, messages = [], []
    for _ in range(count):
        value = schema.draw_value(draw, form, 1)
        try:
            message = strict.encode(value, type=text)
        except ValueError as error:
            # A text the schema reads as no type of a message alone (a
            # vector of elements that take no bytes, say): refused before
            # any of the value is read.
            assert type(error) is ValueError and str(error).startswith(f"type '{text}': "), error
            assume(False)
        values.append(value)
        messages.append(message)
    return schema, text, values, messages


# --- the properties -----------------------------------------------------------------


def check_typed_round_trip(case):
    schema, text, (value,), (message,) = case
    for codec in codecs(schema.document, schema.wire):
        assert codec.encode(value, type=text) == message
        assert canonical(codec.decode(message, type=text)) == canonical(value)
        assert codec.decode_from(b"\x00" * 3 + message, 3, type=text)[1] == 3 + len(message)


def streams(wire):
    # A message of no bytes is none in a stream.
    return typed_messages(wire, count=3).filter(lambda case: all(case[3]))


def check_stream(case):
    """The messages one after another read, through iter_decode, as each
    alone; from an offset too."""
    schema, text, values, messages = case
    stream = b"".join(messages)
    for codec in codecs(schema.document, schema.wire):
        each = [codec.decode(m, type=text) for m in messages]
        assert canonical(each) == canonical(values)
        read = codec.iter_decode(stream, type=text)
        assert canonical(list(read)) == canonical(each)
        assert read.offset == len(stream)
        skip = len(messages[0])
        assert canonical(list(codec.iter_decode(stream, skip, type=text))) == canonical(each[1:])


def check_every_cut_is_incomplete(case):
    """Every prefix of a message is incomplete: an IncompleteError at a
    byte within the prefix; a lenient codec alone may end a message
    inside its last byte string's padding, with the value whole."""
    schema, text, (value,), (message,) = case
    for codec in codecs(schema.document, schema.wire):
        for cut in range(len(message)):
            try:
                got = codec.decode(message[:cut], type=text)
            except IncompleteError as error:
                assert error.position <= cut, (cut, str(error))
                assert error.constructor_id is None
                continue
            assert not codec.strict and len(message) - cut <= 3, (cut, message.hex())
            assert canonical(got) == canonical(value)


@st.composite
def corrupted(draw, wire):
    """A message whose first word is corrupt: an object's id that no
    record of the schema has, or a vector's id that is another word."""
    schema, text, values, messages = draw(typed_messages(wire))
    message = messages[0]
    assume(len(message) >= 4)
    ids = {int(e["id"]) & 0xFFFFFFFF for e in schema.entries}
    form = schema.form(text)
    # A boxed vector, or a boxed object: a bare one has no id.
    is_vector = form[0] == "vector" and form[1]
    assume(is_vector or (form[0] == "object" and not form[2]))
    bad = draw(st.integers(0, 2**32 - 1).filter(lambda w: w not in ids and w != VECTOR_ID))
    return schema, text, is_vector, word(bad) + message[4:], bad


def check_corrupt_byte(case):
    """A corrupt first word is a DecodeError that is not IncompleteError
    at byte 0, with the whole of the message after it or any part of it:
    no more bytes mend it."""
    schema, text, is_vector, data, bad = case
    for codec in codecs(schema.document, schema.wire):
        for cut in range(4, len(data) + 1):
            with pytest.raises(DecodeError) as refused:
                codec.decode(data[:cut], type=text)
            error = refused.value
            assert type(error) is DecodeError, (cut, str(error))
            assert error.position == 0, str(error)
            if is_vector:
                assert str(error).endswith(f"Invalid vector ID: 0x{bad:08x}"), str(error)
            else:
                assert error.constructor_id == bad, str(error)
                assert f"got unknown constructor 0x{bad:08x}" in str(error), str(error)


@st.composite
def boxed_messages(draw, wire):
    """A generated schema and one of its objects, as the message of a
    boxed object (no type text)."""
    document = draw(documents(wire))
    schema = Schema(document, wire)
    value = draw(schema.objects())
    return schema, Codec(document, wire=wire).encode(value), value


def check_boxed_cuts(case):
    schema, message, value = case
    text = None
    for codec in codecs(schema.document, schema.wire):
        for cut in range(len(message)):
            try:
                got = codec.decode(message[:cut], type=text)
            except IncompleteError as error:
                assert error.position <= cut
                continue
            assert not codec.strict and len(message) - cut <= 3, (cut, message.hex())
            assert canonical(got) == canonical(value)


PROPERTIES = [
    ("tl typed round trip", check_typed_round_trip, typed_messages("tl"), 150),
    ("compact typed round trip", check_typed_round_trip, typed_messages("compact"), 120),
    ("tl stream", check_stream, streams("tl"), 100),
    ("compact stream", check_stream, streams("compact"), 80),
    ("tl typed cuts", check_every_cut_is_incomplete, typed_messages("tl"), 100),
    ("compact typed cuts", check_every_cut_is_incomplete, typed_messages("compact"), 80),
    ("tl boxed cuts", check_boxed_cuts, boxed_messages("tl"), 80),
    ("compact boxed cuts", check_boxed_cuts, boxed_messages("compact"), 60),
    ("tl corrupt first word", check_corrupt_byte, corrupted("tl"), 80),
    ("compact corrupt first word", check_corrupt_byte, corrupted("compact"), 60),
]


@pytest.mark.no_leakcheck  # hypothesis's own state; replayed below instead
@pytest.mark.parametrize("check, strategy, examples", [p[1:] for p in PROPERTIES],
                         ids=[p[0] for p in PROPERTIES])
def test_property(check, strategy, examples):
    settings(max_examples=examples)(given(strategy)(check))()


@pytest.mark.no_leakcheck
@pytest.mark.skipif(not LEAKCHECK, reason="needs the debug interpreter's leak check")
def test_properties_leak_nothing():
    # The properties' examples, drawn once, replayed under the leak check.
    assert_no_leak(settled_leak(replayer([(check, strategy) for _, check, strategy, _ in PROPERTIES], 10)))
