"""The benchmark measures what it claims: the pure-Python codec writes Velto's
bytes and reads Velto's values, and every peer round-trips every shape."""

import importlib.util
import sys
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

BENCH = Path(__file__).resolve().parent.parent / "bench"
sys.path.insert(0, str(BENCH))

import pytl  # noqa: E402
import schema  # noqa: E402
import shapes  # noqa: E402
from floor import load_floor  # noqa: E402
from peers import Peer, WrongValue, check, make_peers  # noqa: E402

import Velto.tl as tl  # noqa: E402
from Velto import Codec  # noqa: E402


PARSER = tl.TLParser(schema.json_text())
CODEC = pytl.Codec(schema.document())


def small_shapes(seed):
    g = shapes.Generator(seed)
    return {"page": g.page(6), "update": g.update(), "events": g.events(12), "chunk": g.chunk(),
            "threads": g.threads(8), "feed": g.feed(6), "burst": g.burst(8), "incoming": g.incoming()}


def test_schema_has_the_size_and_features_of_a_real_api():
    constructors, methods = schema.entries()
    assert len(constructors) >= 100 and methods
    types = [p["type"] for e in constructors for p in e["params"]]
    for feature in ("flags2.", "?true", "?Bool", "?long", "?string", "?bytes", "?Vector<", "Vector<long>",
                    "Vector<int>", "double"):
        assert any(feature in t for t in types), feature
    assert {p["name"] for e in constructors for p in e["params"]} >= {"flags", "flags2"}


def check_peers(names):
    peers = [p for p in make_peers(PARSER, CODEC, set()) if p.name in names]
    assert peers[0].name == "velto"
    for name, value in small_shapes(3).items():
        data = PARSER.pack(value)
        sizes = check(name, value, data, peers)
        assert sizes["velto"] == len(data)
    return peers


def test_the_standard_library_peers_round_trip_every_shape():
    peers = check_peers({"velto", "pytl", "marshal", "pickle"})
    assert [p.name for p in peers] == ["velto", "pytl", "marshal", "pickle"]


# Built for the release interpreter, these peers do not keep the debug
# interpreter's count of references: the leak check cannot judge them.
@pytest.mark.no_leakcheck
def test_the_installed_msgpack_peers_round_trip_every_shape():
    pytest.importorskip("msgpack")
    pytest.importorskip("msgspec")
    peers = check_peers({"velto", "msgpack", "msgspec"})
    assert [p.name for p in peers] == ["velto", "msgpack", "msgspec"]


@pytest.mark.parametrize("peer", [
    Peer("pytl", "other bytes", lambda v: PARSER.pack(v) + b"\0\0\0\0", PARSER.unpack),
    Peer("lossy", "drops a field", PARSER.pack, lambda d: dict(PARSER.unpack(d), date=0)),
])
def test_a_peer_that_gets_the_value_wrong_stops_the_benchmark(peer):
    value = shapes.Generator(1).update()
    velto = make_peers(PARSER, CODEC, {"velto"})
    with pytest.raises(WrongValue):
        check("update", value, PARSER.pack(value), velto + [peer])


@settings(max_examples=15)
@given(st.integers(0, 2**32))
def test_generated_pages_agree_byte_for_byte(seed):
    value = shapes.Generator(seed).page(4)
    data = PARSER.pack(value)
    assert CODEC.pack(value) == data
    assert CODEC.unpack(data) == value == PARSER.unpack(data)

# Every kind and every flag rule the generator meets, in one small schema: a
# conditional field placed before its word, two fields on one bit, a field on
# a word the entry lacks, vectors of every element kind, long byte strings.
KINDS = {"constructors": [
    {"id": 0x10, "predicate": "leaf", "type": "Leaf", "params": [{"name": "n", "type": "int"}]},
    {"id": 0x11, "predicate": "all", "type": "All", "params": [
        {"name": "early", "type": "flags.3?int"},
        {"name": "flags", "type": "#"},
        {"name": "a", "type": "int"}, {"name": "b", "type": "long"}, {"name": "c", "type": "double"},
        {"name": "d", "type": "Bool"}, {"name": "e", "type": "string"}, {"name": "f", "type": "bytes"},
        {"name": "on", "type": "flags.0?true"}, {"name": "yes", "type": "flags.1?Bool"},
        {"name": "same1", "type": "flags.2?string"}, {"name": "same2", "type": "flags.2?long"},
        {"name": "flags2", "type": "#"},
        {"name": "g", "type": "flags2.31?Vector<double>"}, {"name": "h", "type": "Vector<Bool>"},
        {"name": "i", "type": "Vector<string>"}, {"name": "j", "type": "Vector<bytes>"},
        {"name": "k", "type": "Vector<Leaf>"}, {"name": "m", "type": "flags2.4?Leaf"},
        {"name": "o", "type": "Vector<long>"}, {"name": "z", "type": "int"},
    ]},
    {"id": 0x12, "predicate": "noword", "type": "W", "params": [{"name": "x", "type": "flags.0?int"}]},
]}


def all_value(**changes):
    value = {"_": "all", "early": None, "a": 4294967295, "b": 2**64 - 1, "c": -0.5, "d": True, "e": "é" * 200,
             "f": b"\x00" * 253, "on": False, "yes": False, "same1": None, "same2": None, "g": None,
             "h": [True, False], "i": ["", "ab", "x" * 254], "j": [b"\xff" * 1000], "k": [], "m": None,
             "o": [0, 1, 2**63], "z": 7}
    value.update(changes)
    return value


@pytest.mark.parametrize("value", [
    all_value(),
    all_value(on=True, yes=True, same1="s", same2=9, g=[1.5, -2.0], k=[{"_": "leaf", "n": 1}] * 3,
              m={"_": "leaf", "n": 2}),
    all_value(e="", f=b"", h=[], i=[], j=[], o=[]),
    {"_": "noword", "x": None},
    {"_": "noword", "x": 5},
])
def test_pure_python_codec_writes_and_reads_every_kind_as_velto_does(value):
    parser, codec = tl.TLParser(KINDS), pytl.Codec(KINDS)
    data = parser.pack(value)
    assert codec.pack(value) == data
    assert codec.unpack(data) == parser.unpack(data)


def test_a_field_before_its_flag_word_is_written_as_velto_writes_it():
    # Its bit is set, so it is written, ahead of the word: such a message
    # does not decode to the same value, but the bytes must still agree.
    value = all_value(early=5)
    assert pytl.Codec(KINDS).pack(value) == tl.TLParser(KINDS).pack(value)


# Every shape, as run.py times it: a hand-built one packs to the message of
# the shape it is built from, which decodes to that shape.
@pytest.mark.parametrize("name", list(shapes.SHAPES))
def test_every_shape_round_trips(name):
    value = shapes.build(name)
    data = PARSER.pack(value)
    decoded = shapes.build(shapes.HAND_BUILT.get(name, name))
    assert PARSER.unpack(data) == decoded == CODEC.unpack(data)
    assert CODEC.pack(decoded) == data


def test_statistics_count_absent_fields_keys_and_texts_as_documented():
    value = {"_": "all", "early": None, "a": 1, "b": 2, "c": 0.5, "d": False, "e": "abc", "f": b"", "on": False,
             "yes": False, "same1": "xy", "same2": None, "g": None, "h": [], "i": ["", "z"], "j": [],
             "k": [{"_": "leaf", "n": 1}], "m": None, "o": [], "z": 7}
    st = shapes.statistics(value, {e["predicate"]: [(p["name"], p["type"]) for p in e["params"]]
                                   for e in KINDS["constructors"]})
    # early, on, yes, same2, g, m are absent; d is a plain Bool, False but
    # set. Texts: e, same1, the two of i, and the names of both dicts.
    assert st == {"objects": 2, "absent": 6 / 20, "keys": (19 + 1) / 2, "small": 1 / 2, "texts": 6 / 2,
                  "text_length": (3 + 2 + 0 + 1 + 3 + 4) / 6}


# The shapes shaped like real traffic have its statistics (those of the
# messages of a published layer, to the precision they are given in).
REAL_TRAFFIC = {"absent": (0.735, 0.755), "keys": (10.5, 12.5), "small": (0.52, 0.72), "texts": (1.3, 1.4),
                "text_length": (14, 16)}


@pytest.mark.parametrize("name", ["feed", "burst"])
def test_the_real_traffic_shapes_have_its_statistics(name):
    st = shapes.statistics(shapes.build(name))
    assert {k: low <= st[k] <= high for k, (low, high) in REAL_TRAFFIC.items()} == dict.fromkeys(REAL_TRAFFIC, True), st


def test_the_incoming_update_has_15_keys_9_of_them_absent():
    st = shapes.statistics(shapes.build("incoming"))
    assert round(st["keys"] * st["objects"]) == 15
    assert round(st["absent"] * 15) == 9


def test_a_hand_built_shape_is_held_to_the_pack_of_its_source_in_place_of_the_read_floor():
    import goals
    import report

    figures = {"over_floor": {"velto": {"encode": 2.0, "decode": 1.1}}, "text_floor": {"velto": 1.0},
               "statistics": shapes.statistics(shapes.build("incoming"))}
    hand = dict(figures, built_from={"shape": "feed", "pack_ns": 10.0, "velto_pack_over_it": 1.2})
    rows = {row["target"]: row["met"] for row in goals.evaluate({"feed": figures, "feed_hand": hand}, [], {})}
    assert rows == {"feed: velto pack / the read floor": False,
                    "feed: velto unpack / the build floor with texts decoded": True,
                    "feed_hand: velto pack / velto pack of feed (as unpack returns it)": False,
                    "feed_hand: velto unpack / the build floor with texts decoded": True}
    table = report.statistics_table({"feed": figures, "feed_hand": hand, "old": {}})
    assert [line.split(" | ")[0] for line in table if line.startswith("| feed")] == ["| feed", "| feed_hand"]


def test_count_objects_counts_dicts_at_every_depth():
    assert shapes.count_objects({"_": "a", "v": [{"_": "b", "c": {"_": "c"}}, 1], "w": None}) == 3


@pytest.fixture(scope="module")
def floor():
    module = load_floor()
    if module is None:
        pytest.skip("no C compiler for the floor")
    return module


# The floor's build must make exactly the tree it was planned from, at every
# size of dict (made empty below six keys, copied from a layout above) and
# with every kind a decoded message holds; its read must take all of them.
@pytest.mark.parametrize("tree", [
    PARSER.unpack(PARSER.pack(small_shapes(3)["page"])),
    PARSER.unpack(PARSER.pack(small_shapes(3)["chunk"])),
    tl.TLParser(KINDS).unpack(tl.TLParser(KINDS).pack(all_value(on=True, yes=True, k=[{"_": "leaf", "n": 1}]))),
    {"_": "a", "b": None, "c": True, "d": False, "e": 2**64 - 1},
    # Texts made at run time are held by the tree alone, as decoded ones
    # are, and so are made anew rather than shared.
    {"_": "a", "b": None, "c": True, "d": False, "e": 0, "f": [[], [1.5, chr(0x1F44D) + "!"], {}]},
    # Ints below zero, as Codec reads signed words, beside one above 2**63.
    {"_": "a", "b": -1, "c": -(2**63), "d": 2**64 - 1, "e": [-7, 7]},
    [],
], ids=["page", "chunk", "every kind", "five keys", "six keys", "signed ints", "empty list"])
@pytest.mark.parametrize("plan", ["plan", "text_plan"])
def test_the_floor_makes_and_reads_the_tree_it_is_given(floor, tree, plan):
    made = floor.build(getattr(floor, plan)(tree))
    assert made == tree
    assert type(made) is type(tree)
    floor.read(tree)
    floor.write(tree)


# The write floor frames what it writes as the wire does, and writes no more
# than pack does for the same tree: it stands for the least that an encoder
# must write, so a shape where it wrote more would flatter pack.
def test_the_write_floor_writes_the_least_of_the_message(floor):
    assert floor.write({"_": "a", "n": 7, "big": 2**40, "t": "xyz", "none": None, "on": True, "v": [1.0]}) == (
        bytes.fromhex("07000000 07000000 0000000000010000 0378797a 15c4b51c 01000000 000000000000f03f"))
    assert floor.write({"t": "é" * 200})[4:8] == bytes.fromhex("fe900100")
    for name, value in small_shapes(5).items():
        assert len(floor.write(value)) <= len(PARSER.pack(value)), name


def test_the_absent_benchmark_times_values_that_differ_only_by_absent_keys():
    import absent

    rows, _ = absent.jobs(["update", "wide"])
    assert [row[:2] for row in rows] == [("tl", "update"), ("tl", "wide"), ("compact", "update"), ("compact", "wide")]
    assert all(0 < row[3] < 1 for row in rows)  # some keys absent, not all


# The profile of a codec that leaves absent fields out holds its decode
# against the floor's build of the smaller dicts it returns, and by default
# against that of the full tree.
@pytest.fixture(scope="module")
def profile():
    # Loaded by path: the standard library has a module of this name.
    spec = importlib.util.spec_from_file_location("bench_profile", BENCH / "profile.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_profile_floors_build_the_tree_the_counted_decode_returns(floor, profile):
    full = PARSER.unpack(PARSER.pack(shapes.build("incoming")))
    for wire in ("tl", "compact"):
        decode, data, _ = profile.subject("unpack", "incoming", wire, "omit", floor)
        omitted = decode(data)
        for mode in ("floor-build", "floor-text"):
            build, plan, _ = profile.subject(mode, "incoming", wire, "omit", floor)
            assert build(plan) == omitted != Codec(schema.document(), wire=wire).decode(data)
            build, plan, _ = profile.subject(mode, "incoming", wire, None, floor)
            assert build(plan) == full


def test_the_calls_benchmark_times_jobs_that_give_the_same_users():
    # The jobs, which check themselves as they are made; main's argument
    # parsing is left out, as argparse's own caches grow under the leak check.
    import calls

    for wire in ("tl", "compact"):
        assert len(calls.jobs(Codec.from_tl(calls.SCHEMA, wire=wire), 7)) == 4
