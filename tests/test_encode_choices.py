"""Encoding, the implementation's choices: how deep a message nests, values
that hold themselves or change while written, reentrance, the paths that
read a dict, large messages, where the name stands."""

import sys
import threading

import pytest

from Velto import Codec
from testing.encoding import H, HEAD, WeirdInt, body, objects, single
from testing.support import IntHook, entry, parser
from testing.tlmodel import tl_bytes, word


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
