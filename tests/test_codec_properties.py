"""Velto.Codec over generated schemas and values: round trips in each wire
mode, the compact mode against Velto.tl, what a strict codec makes of fields
that share a flag bit, and the two conventions the TL wire takes integers
in."""

import copy
import struct
from pathlib import Path

import pytest
from hypothesis import assume, given, settings, strategies as st

from testing.strategies import Schema, Unmet, canonical, documents, replayer
from testing.support import LEAKCHECK, assert_no_leak, entry, settled_leak
from testing.tlmodel import (BOOL_FALSE_ID, BOOL_TRUE_ID, FLAG_WORDS, TL_INTEGER_BITS, VECTOR_ID,
                             condition, tl_bytes, word)

import Velto.tl as tl
from Velto import Codec, DecodeError, EncodeError
from Velto.schema import from_tl

WORKBENCH = from_tl((Path(__file__).parent / "data" / "workbench.tl").read_text())

# What Velto.tl's unpack raises for input it cannot read (UnicodeDecodeError
# is a ValueError); what passes out of both codecs as it is.
UNPACK_ERRORS = (RuntimeError, ValueError)
PASSED_AS_IS = (MemoryError, RecursionError)


def codecs(document, wire):
    return Codec(document, wire=wire), Codec(document, wire=wire, strict=False)


# --- round trips in each wire mode ----------------------------------------------


@st.composite
def messages(draw, wire, typed=True):
    """A generated document, its reading, and two of its objects."""
    document = draw(documents(wire))
    schema = Schema(document, wire)
    objects = schema.objects(typed=typed)
    return schema, draw(objects), draw(objects)


def check_round_trip(case):
    schema, value, other = case
    strict, lenient = codecs(schema.document, schema.wire)
    message = strict.encode(value)
    assert len(message) % 4 == 0
    assert lenient.encode(value) == message
    if schema.wire == "tl":
        # A bare object's "_" says nothing the place does not: left out, the
        # same bytes.
        stripped = schema.without_bare_names(value)
        assert strict.encode(stripped) == message
        assert lenient.encode(stripped) == message
    for codec in (strict, lenient):
        for data in (message, bytearray(message), memoryview(message)):
            assert canonical(codec.decode(data)) == canonical(value)
        assert codec.encode(codec.decode(message)) == message

    # A stream of two messages: each ends where the next one starts.
    stream = message + strict.encode(other)
    for codec in (strict, lenient):
        first, end = codec.decode_from(stream)
        assert end == len(message)
        assert canonical(first) == canonical(value)
        second, end = codec.decode_from(stream, end)
        assert end == len(stream)
        assert canonical(second) == canonical(other)
    # Read as one message, the second is bytes after the first.
    assert canonical(lenient.decode(stream)) == canonical(value)
    with pytest.raises(DecodeError) as refused:
        strict.decode(stream)
    assert refused.value.position == len(message)
    # Cut short by a word or more, a message is refused by both: no byte
    # string's padding is that long.
    for cut in {0, len(message) // 2, len(message) - 4}:
        for codec in (strict, lenient):
            with pytest.raises(DecodeError):
                codec.decode(message[:cut])


# --- the compact mode against Velto.tl ------------------------------------------


def check_compact_like_tl(case):
    """Well-typed values: both strictnesses write and read what Velto.tl does."""
    schema, value, _ = case
    parser = tl.TLParser(schema.document)
    message = parser.pack(value)
    for codec in codecs(schema.document, "compact"):
        assert codec.encode(value) == message
        assert canonical(codec.decode(message)) == canonical(parser.unpack(message))


def check_loose_compact_like_tl(case):
    """Objects of any type wherever one is declared: a lenient codec takes
    them as Velto.tl does, a strict one refuses them or agrees."""
    schema, value, _ = case
    parser = tl.TLParser(schema.document)
    strict, lenient = codecs(schema.document, "compact")
    message = parser.pack(value)
    assert lenient.encode(value) == message
    assert canonical(lenient.decode(message)) == canonical(parser.unpack(message))
    try:
        assert strict.encode(value) == message
    except EncodeError:
        pass
    try:
        assert canonical(strict.decode(message)) == canonical(parser.unpack(message))
    except DecodeError:
        pass


def outcome(decode, data, normal=canonical):
    """("value", the value) or ("raised", the exception), with the two
    errors that pass out of both codecs as they are told apart."""
    try:
        return "value", normal(decode(data))
    except PASSED_AS_IS as error:
        return type(error), None
    except Exception as error:  # checked by the caller
        return "raised", error


def check_same_outcome(document, data, normal=canonical):
    """A lenient compact codec and unpack agree on any input: the same value,
    or each its own error, or the same error passed as it is. What a strict
    codec reads, the lenient one reads alike."""
    parser = tl.TLParser(document)
    strict, lenient = codecs(document, "compact")
    expected = outcome(parser.unpack, data, normal)
    got = outcome(lenient.decode, data, normal)
    assert got[0] == expected[0], (expected, got)
    if expected[0] == "value":
        assert got[1] == expected[1]
    elif expected[0] == "raised":
        assert isinstance(expected[1], UNPACK_ERRORS), expected[1]
        check_decode_error(got[1])
    strictly = outcome(strict.decode, data, normal)
    if strictly[0] == "raised":
        check_decode_error(strictly[1])
    else:
        assert strictly == got


def check_decode_error(error):
    assert isinstance(error, DecodeError), error
    assert isinstance(error, ValueError)
    assert isinstance(error.position, int) and error.position >= 0
    assert error.path.startswith("$")


@st.composite
def damaged_inputs(draw, wire):
    """A generated document and bytes to decode with it: arbitrary bytes,
    bytes after one of its ids, or one of its messages cut short, with bytes
    flipped, or with a run of bytes replaced. The compact messages hold
    objects of any type where one is declared, as Velto.tl writes them."""
    schema, value, _ = draw(messages(wire, typed=wire == "tl"))
    message = Codec(schema.document, wire=wire, strict=False).encode(value)
    how = draw(st.sampled_from(["arbitrary", "after an id", "cut", "flipped", "spliced"]))
    if how == "arbitrary":
        data = draw(st.binary(max_size=64))
    elif how == "after an id":
        some = draw(st.sampled_from(schema.entries))
        data = word(int(some["id"])) + draw(st.binary(max_size=64))
    elif how == "cut":
        data = message[:draw(st.integers(0, len(message)))]
    elif how == "flipped":
        damaged = bytearray(message)
        for _ in range(draw(st.integers(1, 4))):
            damaged[draw(st.integers(0, len(damaged) - 1))] ^= draw(st.integers(1, 255))
        data = bytes(damaged)
    else:
        start = draw(st.integers(0, len(message)))
        stop = draw(st.integers(start, len(message)))
        data = message[:start] + draw(st.binary(max_size=16)) + message[stop:]
    return schema, data


def check_arbitrary_compact(case):
    schema, data = case
    check_same_outcome(schema.document, data)


def check_decoded_encodes_back(case):
    """Whatever a codec decodes, it encodes again, to a message that decodes
    to the same value and is stable from then on."""
    schema, data = case
    for codec in codecs(schema.document, schema.wire):
        kind, decoded = outcome(codec.decode, data, normal=lambda value: value)
        if kind == "raised":
            check_decode_error(decoded)
            continue
        if kind != "value":
            continue
        message = codec.encode(decoded)
        assert canonical(codec.decode(message)) == canonical(decoded)
        assert codec.encode(codec.decode(message)) == message


def left_out(filled, omitted):
    """Whether `omitted` is `filled` without some keys whose values are None
    or False, at every level, in the same order."""
    if isinstance(filled, dict):
        if not isinstance(omitted, dict) or not omitted.keys() <= filled.keys():
            return False
        kept = [key for key in filled if key in omitted]
        return (kept == list(omitted)
                and all(filled[key] is None or filled[key] is False for key in filled.keys() - kept)
                and all(left_out(filled[key], omitted[key]) for key in kept))
    if isinstance(filled, list):
        return (isinstance(omitted, list) and len(filled) == len(omitted)
                and all(left_out(f, o) for f, o in zip(filled, omitted)))
    return canonical(filled) == canonical(omitted)


def encoded(cases):
    """Of (schema, value, other) cases, the schema and the value's message."""
    return cases.map(lambda case: (case[0], Codec(case[0].document, wire=case[0].wire).encode(case[1])))


def check_absent_left_out(case):
    """A codec that leaves absent fields out reads what one that fills them
    in reads, less those keys, or fails alike; either value encodes to the
    same message, with either codec."""
    schema, data = case
    for strict in (True, False):
        filled = Codec(schema.document, wire=schema.wire, strict=strict)
        omitting = Codec(schema.document, wire=schema.wire, strict=strict, absent="omit")
        full = outcome(filled.decode, data, normal=lambda value: value)
        less = outcome(omitting.decode, data, normal=lambda value: value)
        if full[0] != "value":
            assert less[0] == full[0]
            if full[0] == "raised":
                assert (type(less[1]), str(less[1])) == (type(full[1]), str(full[1]))
            continue
        assert less[0] == "value" and left_out(full[1], less[1]), (full, less)
        message = filled.encode(full[1])
        for codec in (filled, omitting):
            assert codec.encode(less[1]) == message
            assert codec.encode(full[1]) == message


# Objects that hold themselves, so that input can nest as deep as it likes:
# around the bound on nesting both codecs must stop alike.
CHAIN = {"constructors": [
    entry("link", 0x10, ("flags", "#"), ("next", "flags.0?Chain"), ("items", "Vector<Chain>"),
          type="Chain"),
    entry("stop", 0x11, type="Chain"),
]}


@st.composite
def deep_inputs(draw):
    depth = draw(st.sampled_from([1, 998, 999, 1000, 1001, 1500]))
    if draw(st.booleans()):
        head = (word(0x10) + word(1)) * depth  # through "next"
        tail = word(0x11) + (word(VECTOR_ID) + word(0)) * depth
    else:
        head = (word(0x10) + word(0) + word(VECTOR_ID) + word(1)) * depth  # through "items"
        tail = word(0x11)
    return head + draw(st.sampled_from([tail, tail[:-4], b""])) + draw(st.binary(max_size=8))


def check_deep(data):
    # The values are too deep for canonical's recursion, and hold no floats.
    check_same_outcome(CHAIN, data, normal=lambda value: value)


# --- what a strict codec refuses, and where ---------------------------------------

# Values of a Python kind that a strict codec refuses for each form (a
# lenient one may convert some of them).
WRONG_KINDS = {
    "int": ["1", True, 1.0, None],
    "double": ["1.0", True, b"1", None],
    "string": [b"x", 1, None],
    "bytes": ["x", 1, None],
    "bool": [1, "True", None],
    "true": [False, 1, None],
    "vector": [{}, "ab", {1, 2}, None],
    "object": [[], "x", 1, None],
}
# What a lenient codec writes for a plain parameter left out.
DEFAULTS = {"int": 0, "double": 0.0, "string": "", "bytes": b"", "bool": False, "true": True,
            "vector": []}
UNKNOWN_KEY = "zz_unknown"


def json_path(steps):
    return "$" + "".join(f"[{s}]" if isinstance(s, int) else f".{s}" for s in steps)


def at(value, steps):
    for step in steps:
        value = value[step]
    return value


def typed_place(schema, form):
    """The type an object's place declares, or None where any object goes
    (a call takes any method, but no constructor: see `others`)."""
    if form is None or form[2] or form[3]:
        return None
    candidates = form[1]
    kinds = {e.get("type") for e in candidates if "predicate" in e}
    if len(kinds) == 1 and candidates == tuple(schema.types[next(iter(kinds))]):
        return next(iter(kinds))
    return None


@st.composite
def mutations(draw, cases):
    """A value and one change at one of its objects that a strict codec must
    refuse: a key that is no parameter, a flag word given, a plain
    parameter left out or of the wrong kind, a bare object named as
    another constructor, or an object of another type than its place
    declares (a constructor where a call is)."""
    schema, value, _ = draw(cases)

    def plain(entry):
        return [p for p in schema.fields(entry) if "?" not in p["type"]]

    def words(entry):
        return [p["name"] for p in entry["params"] if schema.is_word(p)]

    def others(form):
        if form is not None and form[3]:
            return [e for e in schema.finite if "predicate" in e]
        declared = typed_place(schema, form)
        if declared is None:
            return []
        return [e for e in schema.finite if "predicate" not in e or e["type"] != declared]

    fits = {
        "unknown key": lambda entry, form: True,
        "flag word": lambda entry, form: words(entry),
        "missing": lambda entry, form: plain(entry),
        "wrong kind": lambda entry, form: plain(entry),
        "bare name": lambda entry, form: form is not None and form[2],
        "other type": lambda entry, form: others(form),
    }
    # The change first, among those that fit somewhere, then a place it
    # fits: few objects sit at a bare or a typed place.
    where = {how: [place for place in schema.places(value) if fit(place[1], place[2])]
             for how, fit in fits.items()}
    how = draw(st.sampled_from([how for how in sorted(where) if where[how]]))
    steps, entry, form = draw(st.sampled_from(where[how]))
    if how == "flag word":
        detail = draw(st.sampled_from(words(entry)))
    elif how in ("missing", "wrong kind"):
        p = draw(st.sampled_from(plain(entry)))
        detail = (p["name"], schema.form(p["type"], entry)[0])
        if how == "wrong kind":
            detail += (draw(st.sampled_from(WRONG_KINDS[detail[1]])),)
    elif how == "bare name":
        detail = draw(st.sampled_from([n for n in schema.constructors if n != entry["predicate"]]
                                      or ["zz_nothing"]))
    elif how == "other type":
        # The smallest object of another entry: drawn past the depth bound.
        detail = schema.draw_object(draw, draw(st.sampled_from(others(form))), 99)
    else:
        detail = UNKNOWN_KEY
    return schema, value, steps, how, detail


def check_strictness(case):
    schema, value, steps, how, detail = case
    strict, lenient = codecs(schema.document, schema.wire)
    message = strict.encode(value)
    changed = copy.deepcopy(value)
    place = json_path(steps)
    target = at(changed, steps)
    if how in ("unknown key", "flag word"):
        target[detail] = 0
    elif how == "bare name":
        target["_"] = detail
    elif how == "missing":
        del target[detail[0]]
        place += f".{detail[0]}"
    elif how == "wrong kind":
        target[detail[0]] = detail[2]
        place += f".{detail[0]}"
    else:
        at(changed, steps[:-1])[steps[-1]] = detail
    with pytest.raises(EncodeError) as refused:
        strict.encode(changed)
    assert refused.value.path == place, (how, str(refused.value))

    if how in ("unknown key", "flag word", "bare name"):
        # A lenient codec reads only the parameters, by their names.
        assert lenient.encode(changed) == message
    elif how == "missing" and detail[1] in DEFAULTS:
        filled = copy.deepcopy(value)
        at(filled, steps)[detail[0]] = DEFAULTS[detail[1]]
        assert canonical(lenient.decode(lenient.encode(changed))) == canonical(filled)
    elif how == "other type":
        # What a lenient codec writes, only a lenient one reads back.
        written = lenient.encode(changed)
        assert canonical(lenient.decode(written)) == canonical(changed)
        with pytest.raises(DecodeError) as refused:
            strict.decode(written)
        assert refused.value.path == place, str(refused.value)


# --- flag bits that fields share -------------------------------------------------


@st.composite
def flag_changes(draw, wire):
    """A value and one change to one of its objects: a flagged field
    (mostly of a bit it shares) left out (None, False for one that is its
    bit alone, or its key gone), filled while the rest of its group is as it
    was, or of a wrong kind where its bit is set or its own; or a plain
    parameter named as a flag word, which is none on the TL wire, left out
    or of a wrong kind. Gives the steps to the field, what it holds now
    ("no key" for none), and whether a strict codec must refuse the change
    there whatever its group (else the model says)."""
    schema, value, _ = draw(messages(wire))
    shared, single, named = [], [], []
    for steps, entry, _ in schema.places(value):
        fields = schema.fields(entry)
        bits = [condition(p["type"]) for p in fields if "?" in p["type"]]
        for p in fields:
            if "?" in p["type"]:
                is_shared = bits.count(condition(p["type"])) > 1
                (shared if is_shared else single).append((steps, entry, p, is_shared))
            elif p["name"] in FLAG_WORDS:
                named.append((steps, entry, p, False))
    assume(shared or single or named)
    pool = draw(st.sampled_from([group for group in (shared, shared, single, named) if group]))
    steps, entry, p, is_shared = draw(st.sampled_from(pool))
    form = schema.form(p["type"], entry)
    flagged = "?" in p["type"]
    alone = flagged and schema.by_bit(p["type"])
    held = at(value, steps)[p["name"]]
    ways = ["left out", "filled"] if flagged else ["left out"]
    if not is_shared or (held is True if alone else held is not None):
        ways.append("wrong kind")
    how = draw(st.sampled_from(ways))
    if how == "left out":
        given_as = draw(st.sampled_from(["no key", None] + [False] * alone))
    elif how == "filled":
        given_as = True if alone else schema.draw_value(draw, form, 3)
    elif alone:
        given_as = draw(st.sampled_from([1, 0, "x"]))
    else:
        given_as = draw(st.sampled_from([v for v in WRONG_KINDS[form[0]] if v is not None]))
    return schema, value, steps + (p["name"],), given_as, how == "wrong kind" or not flagged


def check_flag_change(case):
    """A strict encode refuses the changed value where it must, and where a
    group is left partial at the field and with the message the model
    gives; or its message decodes, strictly and leniently, to the model's
    value: every field left out None (False for one that is its bit
    alone)."""
    schema, value, steps, given_as, refused_there = case
    changed = copy.deepcopy(value)
    target = at(changed, steps[:-1])
    if given_as == "no key":
        del target[steps[-1]]
    else:
        target[steps[-1]] = given_as
    expected, refusal = None, (steps, None) if refused_there else None
    if not refused_there:
        try:
            expected = schema.encoded(changed)
        except Unmet as unmet:
            refusal = (unmet.steps, unmet.detail)
    strict, lenient = codecs(schema.document, schema.wire)
    try:
        message = strict.encode(changed)
    except EncodeError as error:
        assert refusal is not None, str(error)
        path, detail = json_path(refusal[0]), refusal[1]
        assert error.path == path, (str(error), path)
        assert detail is None or str(error) == f"{path}: {detail}"
        return
    assert refusal is None, (refusal, message.hex())
    assert lenient.encode(changed) == message
    for codec in (strict, lenient):
        assert canonical(codec.decode(message)) == canonical(expected)


GROUPS = {"constructors": [
    entry("u", 1, ("flags", "#"), ("bot", "flags.14?true"), ("name", "flags.1?string"),
          ("version", "flags.14?int"), ("since", "flags.14?long"), type="U"),
    entry("c", 2, ("flags", "#"), ("on", "flags.3?Bool"), ("n", "flags.35?int"), type="U"),
    entry("h", 3, ("inner", "U"), ("flags", "#"), ("u", "flags.0?U"), ("k", "flags.0?true"),
          type="H"),
]}
U_FULL = {"_": "u", "bot": True, "version": 1, "since": 2}


@pytest.mark.parametrize("wire, value, path, detail", [
    ("tl", {"_": "u", "bot": True, "version": 1}, "$.since",
     "flags.14 is set by 'bot', so 'since' must be present"),
    ("tl", {"_": "u", "since": 7}, "$.bot", "flags.14 is set by 'since', so 'bot' must be True"),
    ("tl", {"_": "u", "bot": False, "version": 1, "since": 2}, "$.bot",
     "flags.14 is set by 'version', so 'bot' must be True"),
    # On the TL wire a Bool is a value, False as much as True.
    ("tl", {"_": "c", "on": False}, "$.n", "flags.35 is set by 'on', so 'n' must be present"),
    ("tl", {"_": "c", "n": 5}, "$.on", "flags.3 is set by 'n', so 'on' must be present"),
    ("compact", {"_": "c", "on": False, "n": 5}, "$.on",
     "flags.3 is set by 'n', so 'on' must be True"),
    ("compact", {"_": "u", "bot": True}, "$.version",
     "flags.14 is set by 'bot', so 'version' must be present"),
    # Fields are written in order: an object inside one comes first.
    ("tl", {"_": "h", "inner": {"_": "u", "since": 1}, "k": True}, "$.inner.bot",
     "flags.14 is set by 'since', so 'bot' must be True"),
    ("compact", {"_": "h", "inner": U_FULL, "k": True}, "$.u",
     "flags.0 is set by 'k', so 'u' must be present"),
])
def test_a_partial_group(wire, value, path, detail):
    # The model and a strict codec alike; a lenient one writes the value.
    with pytest.raises(Unmet) as unmet:
        Schema(GROUPS, wire).encoded(value)
    assert (json_path(unmet.value.steps), unmet.value.detail) == (path, detail)
    with pytest.raises(EncodeError) as refused:
        Codec(GROUPS, wire=wire).encode(value)
    assert (refused.value.path, str(refused.value)) == (path, f"{path}: {detail}")
    Codec(GROUPS, wire=wire, strict=False).encode(value)


# --- the fixture schema ---------------------------------------------------------

WORKBENCH_SCHEMAS = {wire: Schema(WORKBENCH, wire) for wire in ("tl", "compact")}


def workbench_objects(wire):
    schema = WORKBENCH_SCHEMAS[wire]
    return schema.objects(max_depth=4).map(lambda value: (schema, value, value))


def check_workbench_compact(case):
    check_compact_like_tl(case)
    schema, value, _ = case
    message = tl.TLParser(WORKBENCH).pack(value)
    # Its messages, damaged, read alike too.
    check_same_outcome(WORKBENCH, message[: len(message) // 2])
    check_same_outcome(WORKBENCH, message[:4] + message[8:])


# --- the two integer conventions of the TL wire ---------------------------------

WIDE = {"constructors": [
    entry("wide", 0x5E, ("i", "int"), ("l", "long"), ("n", "#"), ("h", "int128"), ("q", "int256"),
          ("flags", "#"), ("c", "flags.3?int128"), ("vi", "Vector<int>"), ("vl", "vector<long>"),
          ("vq", "Vector<vector<int256>>"), type="Wide"),
]}
WIDE_TYPES = {"i": "int", "l": "long", "n": "#", "h": "int128", "q": "int256", "c": "int128"}


def signed(value, bits):
    value %= 2**bits
    return value - 2**bits if value >= 2 ** (bits - 1) else value


def decoded_as(text, value):
    """What the TL wire decodes an integer of `text` to: signed, but "#"
    unsigned."""
    bits = TL_INTEGER_BITS[text]
    return value % 2**bits if text == "#" else signed(value, bits)


def either(text):
    """Any integer the TL wire encodes for `text`: from the signed minimum to
    the unsigned maximum."""
    bits = TL_INTEGER_BITS[text]
    return st.integers(-(2 ** (bits - 1)), 2**bits - 1)


@st.composite
def wide_values(draw):
    value = {"_": "wide"}
    for name, text in WIDE_TYPES.items():
        value[name] = draw(either(text))
    value["vi"] = draw(st.lists(either("int"), max_size=3))
    value["vl"] = draw(st.lists(either("long"), max_size=3))
    value["vq"] = draw(st.lists(st.lists(either("int256"), max_size=2), max_size=2))
    return value


def convert(value, how):
    """`value` with every integer made `how(text, integer)`."""
    out = {"_": value["_"]}
    for name, text in WIDE_TYPES.items():
        out[name] = how(text, value[name])
    out["vi"] = [how("int", x) for x in value["vi"]]
    out["vl"] = [how("long", x) for x in value["vl"]]
    out["vq"] = [[how("int256", x) for x in row] for row in value["vq"]]
    return out


def wide_message(value):
    """The message of a `wide` value, as the TL wire lays it out."""
    def raw(text, x):
        size = TL_INTEGER_BITS[text] // 8
        return (x % 2 ** (8 * size)).to_bytes(size, "little")

    return b"".join([
        word(0x5E), raw("int", value["i"]), raw("long", value["l"]), raw("#", value["n"]),
        raw("int128", value["h"]), raw("int256", value["q"]), word(1 << 3), raw("int128", value["c"]),
        word(VECTOR_ID), word(len(value["vi"])), *(raw("int", x) for x in value["vi"]),
        word(len(value["vl"])), *(raw("long", x) for x in value["vl"]),
        word(VECTOR_ID), word(len(value["vq"])),
        *(word(len(row)) + b"".join(raw("int256", x) for x in row) for row in value["vq"]),
    ])


def check_conventions(value):
    expected = wide_message(value)
    as_signed = convert(value, lambda text, x: signed(x, TL_INTEGER_BITS[text]))
    as_unsigned = convert(value, lambda text, x: x % 2 ** TL_INTEGER_BITS[text])
    for codec in codecs(WIDE, "tl"):
        for given_as in (value, as_signed, as_unsigned):
            assert codec.encode(given_as) == expected
        assert codec.decode(expected) == convert(value, decoded_as)


BOOL_PLACES = {"constructors": [
    entry("b", 0xB0, ("x", "Bool"), type="B"),
    entry("v", 0xB1, ("x", "Vector<Bool>"), type="B"),
    entry("f", 0xB2, ("flags", "#"), ("x", "flags.0?Bool"), type="B"),
]}
BOOL_HEADS = {"b": word(0xB0), "v": word(0xB1) + word(VECTOR_ID) + word(1), "f": word(0xB2) + word(1)}


def check_bool_word(case):
    """A boxed Bool is one of its two ids, wherever it is; any other word is
    refused at the byte where it starts."""
    name, bool_word = case
    head = BOOL_HEADS[name]
    value = {BOOL_TRUE_ID: True, BOOL_FALSE_ID: False}.get(bool_word)
    for codec in codecs(BOOL_PLACES, "tl"):
        message = head + word(bool_word)
        if value is None:
            with pytest.raises(DecodeError) as refused:
                codec.decode(message)
            assert refused.value.position == len(head)
        else:
            decoded = codec.decode(message)["x"]
            assert decoded == ([value] if name == "v" else value)
            assert codec.encode(codec.decode(message)) == message


bool_words = st.tuples(st.sampled_from(sorted(BOOL_HEADS)),
                       st.one_of(st.sampled_from([BOOL_TRUE_ID, BOOL_FALSE_ID, 0, 1]),
                                 st.integers(0, 2**32 - 1)))


# --- the properties ---------------------------------------------------------------

PROPERTIES = [
    ("tl round trip", check_round_trip, messages("tl"), 120),
    ("compact round trip", check_round_trip, messages("compact"), 100),
    ("compact like Velto.tl", check_compact_like_tl, messages("compact"), 100),
    ("loose compact like Velto.tl", check_loose_compact_like_tl, messages("compact", typed=False), 80),
    ("arbitrary compact input", check_arbitrary_compact, damaged_inputs("compact"), 120),
    ("damaged tl input encodes back", check_decoded_encodes_back, damaged_inputs("tl"), 100),
    ("damaged compact input encodes back", check_decoded_encodes_back, damaged_inputs("compact"), 80),
    ("deep input", check_deep, deep_inputs(), 30),
    ("tl absent left out", check_absent_left_out, encoded(messages("tl")), 100),
    ("compact absent left out", check_absent_left_out, encoded(messages("compact")), 80),
    ("damaged tl absent left out", check_absent_left_out, damaged_inputs("tl"), 60),
    ("workbench tl round trip", check_round_trip, workbench_objects("tl"), 80),
    ("workbench compact like Velto.tl", check_workbench_compact, workbench_objects("compact"), 80),
    ("tl strictness", check_strictness, mutations(messages("tl")), 120),
    ("tl flag changes", check_flag_change, flag_changes("tl"), 120),
    ("compact flag changes", check_flag_change, flag_changes("compact"), 100),
    ("compact strictness", check_strictness, mutations(messages("compact")), 80),
    ("workbench tl strictness", check_strictness, mutations(workbench_objects("tl")), 60),
    ("integer conventions", check_conventions, wide_values(), 150),
    ("boxed Bool words", check_bool_word, bool_words, 100),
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
    assert_no_leak(settled_leak(replayer([(check, strategy) for _, check, strategy, _ in PROPERTIES], 15)))


# --- the edges of the integer ranges ----------------------------------------------

# (type, a value given, the bytes it encodes to, what they decode to).
INTEGER_EDGES = [
    ("int", 4294967295, "ffffffff", -1),
    ("int", -1, "ffffffff", -1),
    ("int", 2**31, "00000080", -(2**31)),
    ("int", -(2**31), "00000080", -(2**31)),
    ("int", 2**31 - 1, "ffffff7f", 2**31 - 1),
    ("long", 2**64 - 1, "ff" * 8, -1),
    ("long", -1, "ff" * 8, -1),
    ("long", 2**63, "00" * 7 + "80", -(2**63)),
    ("#", -1, "ffffffff", 2**32 - 1),
    ("#", 2**32 - 1, "ffffffff", 2**32 - 1),
    ("int128", 2**128 - 1, "ff" * 16, -1),
    ("int128", -1, "ff" * 16, -1),
    ("int128", 2**127, "00" * 15 + "80", -(2**127)),
    ("int128", 1, "01" + "00" * 15, 1),
    ("int256", 2**256 - 1, "ff" * 32, -1),
    ("int256", -(2**255), "00" * 31 + "80", -(2**255)),
    ("int256", 2**255 - 1, "ff" * 31 + "7f", 2**255 - 1),
]
OUT_OF_RANGE = [(text, value) for text, bits in TL_INTEGER_BITS.items()
                for value in (-(2 ** (bits - 1)) - 1, 2**bits)]


def one_field(text):
    return {"constructors": [entry("one", 0x0E, ("x", text), type="One")]}


@pytest.mark.parametrize("strict", [True, False])
@pytest.mark.parametrize("text, given_as, wire_hex, decoded", INTEGER_EDGES)
def test_integer_edges(text, given_as, wire_hex, decoded, strict):
    codec = Codec(one_field(text), strict=strict)
    message = codec.encode({"_": "one", "x": given_as})
    assert message == word(0x0E) + bytes.fromhex(wire_hex)
    assert codec.decode(message) == {"_": "one", "x": decoded}


@pytest.mark.parametrize("strict", [True, False])
@pytest.mark.parametrize("text, value", OUT_OF_RANGE)
def test_integers_out_of_range_are_refused(text, value, strict):
    with pytest.raises(EncodeError) as refused:
        Codec(one_field(text), strict=strict).encode({"_": "one", "x": value})
    assert refused.value.path == "$.x"


@pytest.mark.parametrize("strict", [True, False])
def test_compact_words_decode_unsigned(strict):
    # The compact wire takes a negative int too, but reads every word back
    # unsigned, as Velto.tl does; a negative long it refuses.
    codec = Codec(one_field("int"), wire="compact", strict=strict)
    message = codec.encode({"_": "one", "x": -1})
    assert message == word(0x0E) + b"\xff" * 4
    assert codec.decode(message)["x"] == 2**32 - 1 == tl.TLParser(one_field("int")).unpack(message)["x"]
    with pytest.raises(EncodeError):
        Codec(one_field("long"), wire="compact", strict=strict).encode({"_": "one", "x": -1})


# --- where messages do not start or end on a word --------------------------------

STRING_THEN_INT = {"constructors": [entry("m", 0x07, ("s", "string"), ("n", "int"), type="M")]}
STRING_LAST = {"constructors": [entry("m", 0x07, ("s", "string"), type="M")]}


@pytest.mark.parametrize("wire", ["tl", "compact"])
@pytest.mark.parametrize("offset", [1, 2, 3])
def test_decode_from_an_unaligned_offset(offset, wire):
    # A stream whose framing puts its messages at any byte: a message reads
    # as it does at 0, or is refused, but never reads as another value.
    codec = Codec(STRING_THEN_INT, wire=wire)
    value = {"_": "m", "s": "a", "n": 5}
    message = codec.encode(value)
    assert message == word(0x07) + tl_bytes(b"a") + word(5)
    stream = b"\xee" * offset + message + message
    assert codec.decode_from(stream, offset) == (value, offset + len(message))
    assert codec.decode_from(stream, offset + len(message)) == (value, len(stream))


@pytest.mark.parametrize("strict", [True, False])
@pytest.mark.parametrize("wire", ["tl", "compact"])
@pytest.mark.parametrize("missing", [1, 2])
def test_a_string_without_its_padding_at_the_end(missing, wire, strict):
    codec = Codec(STRING_LAST, wire=wire, strict=strict)
    message = codec.encode({"_": "m", "s": "a"})
    short = message[:-missing]
    if strict:
        with pytest.raises(DecodeError) as refused:
            codec.decode(short)
        assert "left after the message" not in str(refused.value)
        assert refused.value.position <= len(short)
    try:
        _, end = codec.decode_from(short)
    except DecodeError as error:
        assert error.position <= len(short)
    else:
        assert end <= len(short)
    # A value after such a string: the place of the error is in the input.
    with pytest.raises(DecodeError) as refused:
        Codec(STRING_THEN_INT, wire=wire, strict=strict).decode(short)
    assert refused.value.position <= len(short)


def test_nan_payloads_and_signed_zero_survive():
    codec = Codec(one_field("double"))
    for bits in (0x7FF8000000000001, 0xFFF0000000000002, 0x8000000000000000, 0x7FF0000000000000):
        x = struct.unpack("<d", struct.pack("<Q", bits))[0]
        message = codec.encode({"_": "one", "x": x})
        assert message[4:] == struct.pack("<Q", bits)
        assert struct.pack("<d", codec.decode(message)["x"]) == struct.pack("<Q", bits)
