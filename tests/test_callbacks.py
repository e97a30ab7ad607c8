"""Python code that compile and pack call back, and what it may do to the
containers they are reading: clear, shrink or replace them, or drop the last
reference to what is being read. Every case ends in a result or an
exception, never in a crash, and the parser keeps working."""

import gc

import pytest

import Velto.tl as tl

from testing.support import IndexHook, IntHook, SubDict, entry, parser
from testing.tlmodel import word


def _lists_holding(obj):
    return [r for r in gc.get_referrers(obj) if isinstance(r, list)]


# What hostile code does to each list that it finds holding its target.
LIST_ATTACKS = {
    "clear": lambda items: items.clear(),
    "shrink": lambda items: items.__delitem__(slice(1, None)),
    "replace": lambda items: items.__setitem__(slice(None), [None] * len(items)),
    "grow": lambda items: items.extend([None] * 100),
}


def on_holders(attack):
    """An attack on every list that holds the hook's target."""
    def run(hook):
        for items in _lists_holding(hook.target):
            attack(items)
    return run


@pytest.mark.parametrize("attack", LIST_ATTACKS.values(), ids=LIST_ATTACKS.keys())
@pytest.mark.parametrize("from_methods", [False, True])
def test_compile_entries_attacked_from_an_id(attack, from_methods):
    first = entry("first", 0, ("a", "int"))
    second = entry("second", 2, ("b", "string"))
    third = entry("third", 3, ("c", "long"))
    hostile_id = IntHook(1, on_holders(attack))
    first["id"] = hostile_id
    hostile_id.target = second
    entries = [first, second, third]
    document = {"constructors": [], "methods": entries} if from_methods else {"constructors": entries}
    p = tl.TLParser(document)
    # Every entry was compiled as it stood when compile began.
    for value in ({"_": "first", "a": 7}, {"_": "second", "b": "x"}, {"_": "third", "c": 9}):
        assert p.unpack(p.pack(value)) == value


def test_compile_params_attacked_from_an_id():
    params = [{"name": "a", "type": "int"}, {"name": "b", "type": "string"}]
    hostile_id = IntHook(1, on_holders(LIST_ATTACKS["clear"]))
    hostile_id.target = params[1]
    p = tl.TLParser({"constructors": [
        {"predicate": "p", "id": hostile_id, "type": "P", "params": params},
    ]})
    # The params are read after the id, so they are what the id left.
    assert p.pack({"_": "p"}) == b"\x01\x00\x00\x00"


def test_compile_entry_dropped_from_an_id():
    def drop(hook):
        document["constructors"].clear()
        document.clear()
        gc.collect()

    document = {"constructors": [
        {"predicate": "a", "id": IndexHook(5, drop), "type": "A", "params": [{"name": "x", "type": "int"}]},
        entry("b", 6, ("y", "string")),
    ]}
    p = tl.TLParser(document)
    assert p.unpack(p.pack({"_": "b", "y": "ok"})) == {"_": "b", "y": "ok"}
    assert p.unpack(p.pack({"_": "a", "x": 1})) == {"_": "a", "x": 1}


VECTOR = entry("v", 0x10, ("x", "Vector<int>"))
HEAD = (0x10).to_bytes(4, "little")


def words(*values):
    return b"".join(map(word, values))


@pytest.mark.parametrize("name, outcome", [
    ("clear", RuntimeError),
    ("shrink", RuntimeError),
    ("replace", TypeError),  # the next element is now None
    ("grow", HEAD + words(0x1CB5C415, 3, 1, 2, 3)),  # only the count taken first
])
def test_list_attacked_while_packed(name, outcome):
    p = parser(VECTOR)
    items = [None, 2, 3]
    items[0] = IntHook(1, lambda me: LIST_ATTACKS[name](items), once=True)
    if isinstance(outcome, bytes):
        assert p.pack({"_": "v", "x": items}) == outcome
    else:
        with pytest.raises(outcome):
            p.pack({"_": "v", "x": items})
    assert p.pack({"_": "v", "x": [4]}) == HEAD + words(0x1CB5C415, 1, 4)


def test_element_dropped_while_packed():
    # The list held the only reference to the element being written.
    p = parser(VECTOR)
    items = [None, 2]
    items[0] = IntHook(1, lambda me: items.__setitem__(0, 0), once=True)
    assert p.pack({"_": "v", "x": items}) == HEAD + words(0x1CB5C415, 2, 1, 2)


@pytest.mark.parametrize("fails", [False, True], ids=["packed", "failed"])
def test_large_bytes_dropped_while_packed(fails):
    # A large byte string goes into the result only when the message is
    # done. Meanwhile a callback drops every other reference to it; its
    # finaliser then runs after the call has finished with it, and packs
    # again with the same parser.
    p = parser(entry("blob", 0x40, ("parts", "Vector<bytes>"), ("n", "int")))
    seen = []

    class Finalised(bytes):
        def __del__(self):
            seen.append(p.pack({"_": "blob", "parts": [b"z"], "n": 2}))

    value = {"_": "blob", "parts": [Finalised(b"x" * 100_000)]}
    value["n"] = IntHook(None if fails else 1, lambda me: value.pop("parts").clear(), once=True)
    if fails:
        with pytest.raises(TypeError):
            p.pack(value)
    else:
        out = p.pack(value)
        assert out == words(0x40, 0x1CB5C415, 1, 0x0186A0FE) + b"x" * 100_000 + words(1)
    assert seen == [words(0x40, 0x1CB5C415, 1) + b"\x01z\x00\x00" + words(2)]


@pytest.mark.parametrize("name", LIST_ATTACKS)
def test_iterable_copy_cannot_be_attacked(name):
    # A generator's elements are copied once before writing; the copy is
    # out of reach of the code that the elements call back.
    p = parser(VECTOR)

    def attack(me):
        for items in _lists_holding(me):
            LIST_ATTACKS[name](items)

    values = (x for x in [IntHook(1, attack, once=True), 2, 3])
    assert p.pack({"_": "v", "x": values}) == HEAD + words(0x1CB5C415, 3, 1, 2, 3)


FLAGGED = entry(
    "f", 0x20,
    ("n", "int"),
    ("flags", "#"),
    ("a", "flags.0?int"),
    ("b", "flags.1?string"),
    ("c", "flags.2?Vector<int>"),
    ("d", "flags.3?true"),
    ("e", "long"),
)
DICT_ATTACKS = {
    "clear": lambda d: d.clear(),
    "delete": lambda d: [d.pop(k) for k in ("a", "b", "c", "d", "e")],
    "to none": lambda d: d.update(a=None, b=None, c=None, e=None),
    "replace": lambda d: d.update(a=9, b="other", c=[7, 7], d=False, e=3),
}


@pytest.mark.parametrize("attack", DICT_ATTACKS.values(), ids=DICT_ATTACKS.keys())
def test_dict_attacked_while_packed(attack):
    # The values of an exact dict are taken before anything is written, so
    # the flag word always agrees with the values written after it.
    p = parser(FLAGGED)
    original = {"_": "f", "a": 1, "b": "text", "c": [1, 2], "d": True, "e": 5}
    value = dict(original)
    value["n"] = IntHook(4, lambda me: attack(value), once=True)
    out = p.pack(value)
    assert out == p.pack({**original, "n": 4})
    assert p.unpack(out) == {**original, "n": 4}


def test_dict_value_dropped_while_packed():
    # The dict held the only reference to the list about to be written.
    p = parser(FLAGGED)
    value = {"_": "f", "a": 1, "c": [IntHook(3, lambda me: value.clear(), once=True), 4]}
    out = p.pack({**value, "n": 0})
    assert p.unpack(out)["c"] == [3, 4]


def test_dict_subclass_attacked_while_packed():
    # A subclass is read through its own methods, as often as the encoder
    # reads; changing it midway gives a result or an error, never a crash.
    p = parser(FLAGGED)
    for attack in DICT_ATTACKS.values():
        value = SubDict({"_": "f", "a": 1, "b": "text", "c": [1, 2], "d": True, "e": 5})
        value["n"] = IntHook(4, lambda me: attack(value), once=True)
        try:
            p.pack(value)
        except (TypeError, ValueError):
            pass
    assert p.unpack(p.pack({"_": "f", "n": 1})) == {
        "_": "f", "n": 1, "a": None, "b": None, "c": None, "d": False, "e": 0}


def test_unpack_from_a_finaliser_during_unpack():
    # Decoding allocates enough to bring a collection due. The interpreter
    # runs it once the decoder has handed control back, around the call,
    # and its finalisers may decode with the same parser: each call has its
    # own state, and both give the right value.
    import gc

    node = entry("node", 0x0A, ("n", "int"), ("kids", "Vector<node>"), type="Node")
    p = parser(node)
    inner = {"_": "node", "n": 1, "kids": [{"_": "node", "n": k, "kids": []} for k in range(100)]}
    outer = {"_": "node", "n": 2, "kids": [inner] * 30}
    inner_message, outer_message = p.pack(inner), p.pack(outer)
    seen, inside = [], [False]

    class Finaliser:
        def __del__(self):
            seen.append((inside[0], p.unpack(inner_message)))

    threshold = gc.get_threshold()
    try:
        gc.set_threshold(1)
        for _ in range(20):
            ring = Finaliser()
            ring.me = ring
            del ring
            inside[0] = True
            value = p.unpack(outer_message)
            inside[0] = False
            assert value == outer
    finally:
        gc.set_threshold(*threshold)
        gc.collect()
    assert any(during for during, _ in seen)
    assert all(value == inner for _, value in seen)


# --- the cycle collector and decoding --------------------------------------

NODE = entry("node", 0x0A, ("n", "int"), ("kids", "Vector<node>"), type="Node")


def node_tree():
    """A node of 30 kids, each of 100 kids of their own."""
    inner = {"_": "node", "n": 1, "kids": [{"_": "node", "n": k, "kids": []} for k in range(100)]}
    return {"_": "node", "n": 2, "kids": [dict(inner, kids=list(inner["kids"])) for _ in range(30)]}


def test_decoded_containers_are_tracked_before_what_they_hold():
    # The collector goes through containers in the order they were tracked,
    # and one that it meets before what refers to it is moved aside and back
    # with all it holds: a list tracked after its elements made the first
    # collection after a decode 2.5 times as long as marshal's.
    p = parser(NODE)
    value = node_tree()
    message = p.pack(value)
    enabled = gc.isenabled()
    gc.disable()
    try:
        gc.collect()
        decoded = p.unpack(message)
        place = {id(o): i for i, o in enumerate(gc.get_objects(generation=0))}
    finally:
        if enabled:
            gc.enable()
    assert decoded == value
    pending = [decoded]
    while pending:
        node = pending.pop()
        kids = node["kids"]
        assert place[id(node)] < place[id(kids)]
        for kid in kids:
            assert place[id(kids)] < place[id(kid)]
        pending.extend(kids)


def test_decoding_layouts_are_out_of_reach_of_the_collector():
    # Code that goes through the collector's objects finds none of the
    # layouts that decoded dicts are copied from, so it cannot change what
    # later decodes give. (The name is this test's own: every dict of that
    # name in the process is cleared.)
    p = parser(entry("layout_probe", 0x0B, ("flags", "#"), ("n", "int"), ("s", "flags.0?string")))
    value = {"_": "layout_probe", "n": 1, "s": None}
    message = p.pack(value)
    p.unpack(message)
    for found in gc.get_objects():
        if type(found) is dict and found.get("_") == "layout_probe":
            found.clear()
    assert p.unpack(message) == {"_": "layout_probe", "n": 1, "s": None}
