"""Writes the seed corpora (fuzz/corpus/<target>/) and the libFuzzer
dictionaries (fuzz/<target>.dict) from the fixed schemas of targets.py.

Run it with the fuzz venv's python when the schemas or the grammar change
(`scripts/dev shell`, then `python fuzz/make_corpus.py [TARGET...]`, which
with target names writes only theirs); the files it writes are committed. Every seed must pass its own target.
"""

import base64
import json
import random
import shutil
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent)]

import targets  # noqa: E402
from testing.support import entry, method  # noqa: E402
from testing.tlmodel import BOOL_FALSE_ID, BOOL_TRUE_ID, VECTOR_ID, word  # noqa: E402

KINDS, QUIRKS = targets.parsers
TL = targets.tl_codecs[True]


def leaf(n=1, s="x"):
    return {"_": "leaf", "n": n, "s": s}


def node(depth, fan=1):
    value = {"_": "node", "value": leaf(depth, "n" * depth), "tag": f"t{depth}"}
    if depth:
        value["next"] = node(depth - 1, fan)
        value["kids"] = [node(0) for _ in range(fan)]
    return value


ALL_FULL = {
    "_": "all", "i": 4294967295, "l": 18446744073709551615, "d": -1.5, "s": "\u00e9\u2603\U0001f600",
    "b": bytes(range(256)), "ok": True, "vi": [0, 1, 2147483648], "vl": [1 << 63],
    "vd": [float("nan"), float("inf"), -0.0], "vs": ["", "a" * 254, "b" * 300],
    "vb": [b"", b"\x00" * 3], "vbool": [True, False], "vo": [leaf(), leaf(2, "")],
    "vvi": [7, 8], "o": leaf(3), "node": node(2, 2),
    "c_true": True, "c_int": 1, "c_long": 2, "c_double": 3.5, "c_string": "c",
    "c_bytes": b"c", "c_bool": False, "c_vec": [5], "c_obj": leaf(4), "c_vobj": [node(1)],
    "f2_true": True, "f2_str": "f2", "f2_vvl": [9], "f2_obj": node(0),
}
ALL_MIN = {"_": "all", "o": leaf(), "node": node(0)}

UNPACK_SEEDS = {
    "leaf": (KINDS, leaf()),
    "pair": (KINDS, {"_": "pair", "a": 1 << 40, "b": b"\x01\x02\x03"}),
    "node-chain": (KINDS, node(6)),
    "node-wide": (KINDS, node(2, 4)),
    "all-full": (KINDS, ALL_FULL),
    "all-min": (KINDS, ALL_MIN),
    "method": (KINDS, {"_": "all.get", "id": 5, "which": ["a", "bc"], "hint": node(1)}),
    "empty": (KINDS, {"_": "empty"}),
    "raw": (KINDS, {"_": "raw", "x": b"\xff" * 5, "t": True, "u": "\u0000"}),
    "early": (QUIRKS, {"_": "early", "late": "l"}),
    "shared": (QUIRKS, {"_": "shared", "a": 3, "b": "b", "t": True}),
    "selfcond": (QUIRKS, {"_": "selfcond", "x": 5, "flags3": 4, "y": 1, "z": 2, "neg": 0.5}),
    "no_word": (QUIRKS, {"_": "no_word", "s": "s"}),
    "dup": (QUIRKS, {"_": "dup_b", "v": "v"}),
    "deep": (QUIRKS, {"_": "deep", "x": {"_": "dup_b", "v": ""}, "v": [{"_": "no_word"}],
                      "vv": [[[]], []], "vt": [[]], "c": []}),
    "unicode": (QUIRKS, {"_": "ünï", "s": "ü", "é": b"\xc3"}),
    "call": (QUIRKS, {"_": "q.call", "q": {"_": "early"}, "w": [{"_": "shared", "t": True}]}),
}


def unpack_seeds():
    seeds = {}
    for name, (parser, value) in UNPACK_SEEDS.items():
        seeds[name] = parser.pack(value)
    full = seeds["all-full"]
    seeds["cut-all-full"] = full[: len(full) // 2 + 1]
    seeds["cut-id"] = full[:3]
    seeds["trailing"] = seeds["leaf"] + b"\x00" * 8
    seeds["unknown-id"] = word(0x0C0FFEE0) + b"\x00" * 8
    seeds["vector-first"] = word(VECTOR_ID) + word(1) + word(0)
    seeds["bad-utf8"] = word(0x0A000001) + word(1) + b"\x02\xc3\x28\x00"
    seeds["bad-vector-id"] = word(0x0A000004) + word(0) + word(0) + b"\x00" * 28 + word(7)
    seeds["huge-count"] = (word(0x0A000004) + word(0) + word(0) + b"\x00" * 24
                           + word(VECTOR_ID) + word(0xFFFFFFFF))
    # Vectors nested through a type that stays "Vector" at every level: at
    # the depth bound (the object is level 1) and one level past it.
    for name, levels in (("deep-vectors", 40), ("at-bound", 999), ("past-bound", 1000)):
        seeds[name] = (word(0x0B000006) + word(0x0B000004) + word(0)
                       + word(VECTOR_ID) + word(0)
                       + (word(VECTOR_ID) + word(1)) * (levels - 1)
                       + word(VECTOR_ID) + word(0) + word(VECTOR_ID) + word(0))
    return seeds


def tl_leaf(n=1, s="x"):
    return {"_": "leaf", "n": n, "s": s}


def tl_node(depth, fan=1):
    value = {"_": "node", "value": tl_leaf(-depth, "n" * depth), "tag": f"t{depth}"}
    if depth:
        value["next"] = tl_node(depth - 1, fan)
        value["kids"] = [tl_node(0) for _ in range(fan)]
    return value


def tl_wide(n):
    return {"_": "wide", "x": -(1 << 127) + n, "y": (1 << 255) - 1 - n, "h": 4294967295 - n,
            "d": -0.5 * n}


TL_ALL_FULL = {
    "_": "all", "i": -2147483648, "l": -(1 << 63), "u": 4294967295, "d": float("-inf"),
    "s": "\u00e9\u2603\U0001f600", "b": bytes(range(256)), "ok": False, "t": True,
    "i128": -1, "i256": (1 << 255) - 1,
    "vi": [0, -1, 2147483647], "vl": [-(1 << 63), (1 << 63) - 1], "vbool": [True, False, True],
    "vs": ["", "a" * 254, "b" * 300], "vb": [b"", b"\x00" * 3], "vw": [tl_wide(1), tl_wide(2)],
    "vwn": [tl_wide(3)], "vvi": [[1, -2], [], [3]], "vo": [tl_leaf(), {"_": "pair", "a": -5,
                                                                       "b": b"p"}],
    "vn": [tl_node(1)], "vf": [{"on": True, "n": -9}, {}],
    "o": {"_": "pair", "a": 1 << 40, "b": b"\x01\x02"}, "w": tl_wide(4), "w2": tl_wide(5),
    "any": {"_": "all.get", "id": 1, "which": [], "hint": tl_node(0), "w": tl_wide(8)},
    "obj": tl_leaf(3), "unk": {"_": "link", "next": {"_": "end"}},
    "c_true": True, "c_bool": True, "c_int": -1, "c_long": -2, "c_i128": 1 << 100,
    "c_str": "c", "c_vec": [5, -5], "c_bare": tl_wide(6), "c_obj": tl_leaf(4),
    "c_vobj": [tl_node(1)], "c_i256": -(1 << 255), "c_double": 3.5, "c_nat": 1, "c_bytes": b"c",
    "f2_true": True, "f2_bool": False, "f2_vvb": [[True], [False, True]], "f2_obj": tl_node(0),
}
TL_ALL_MIN = {
    "_": "all", "i": 0, "l": 0, "u": 0, "d": 0.0, "s": "", "b": b"", "ok": True, "t": True,
    "i128": 0, "i256": 0, "vi": [], "vl": [], "vbool": [], "vs": [], "vb": [], "vw": [],
    "vwn": [], "vvi": [], "vo": [], "vn": [], "vf": [], "o": tl_leaf(), "w": tl_wide(0),
    "w2": tl_wide(0), "any": {"_": "all.get", "id": 0, "which": [], "hint": tl_node(0),
                              "w": tl_wide(0)},
    "obj": {"_": "empty"}, "unk": {"_": "empty"},
}


def tl_row(full):
    value = {"_": "row"}
    for record in targets.TL_SCHEMA.records:
        if record.name == "row":
            for p in record.params:
                if p.role == "plain" or (full and p.role == "conditional"):
                    value[p.name] = targets.TL_SAMPLES.get(p.levels[0].kind, [1, 2])
    return value


TL_SEEDS = {
    "leaf": tl_leaf(-1, "\u00e9"),
    "pair": {"_": "pair", "a": -1, "b": b"\x00" * 5},
    "wide": tl_wide(0),
    "node-chain": tl_node(6),
    "node-wide": tl_node(2, 4),
    "all-full": TL_ALL_FULL,
    "all-min": TL_ALL_MIN,
    "holder": {"_": "holder", "fs": [{"on": True}, {"n": 1}], "e": {"_": "empty"},
               "q": {"_": "flagged", "on": False, "n": None}, "with space": "w",
               "q'uo\\te": -3, "\u00e9": True},
    "row-full": tl_row(True),
    "row-plain": tl_row(False),
    "method": {"_": "all.get", "id": -5, "which": ["a", "bc"], "hint": tl_node(1),
               "w": tl_wide(7)},
    "chain": {"_": "link", "next": {"_": "link", "next": {"_": "end"}}},
}


def replace_word(data, old, new):
    at = data.index(word(old))
    return data[:at] + word(new) + data[at + 4:]


def decode_seeds():
    seeds = {name: TL.encode(value) for name, value in TL_SEEDS.items()}
    full = seeds["all-full"]
    seeds["cut-all-full"] = full[: len(full) // 2 + 1]
    seeds["cut-id"] = full[:3]
    seeds["trailing"] = seeds["leaf"] + b"\x00" * 8
    seeds["unknown-id"] = word(0x0C0FFEE0) + b"\x00" * 8
    # The smallest "all" with its "ok" Bool a word that is no Bool, its
    # first vector's id another, and that vector's count past the input.
    small = seeds["all-min"]
    seeds["bad-bool"] = replace_word(small, BOOL_TRUE_ID, 1)
    seeds["bad-vector-id"] = replace_word(small, VECTOR_ID, 7)
    at = small.index(word(VECTOR_ID)) + 4
    seeds["huge-count"] = small[:at] + word(0xFFFFFFFF) + small[at + 4:]
    # A Wide where the "o" of type Leaf is: a strict codec refuses it.
    seeds["wrong-type"] = replace_word(small, 0x0C000001, 0x0C000003)
    seeds["bad-utf8"] = word(0x0C000001) + word(1) + b"\x02\xc3\x28\x00"
    seeds["self"] = word(0x0C00000B)
    # A chain of boxed objects 4 bytes a level: at the depth bound, and one
    # level past it.
    for name, links in (("at-bound", 999), ("past-bound", 1000)):
        seeds[name] = word(0x0C000009) * links + word(0x0C00000A)
    # Once a crash of the target itself: a compact message cut in a byte
    # string, which unpack reads on past to a text that is no UTF-8.
    seeds["cut-then-bad-text"] = base64.b64decode(
        "BQAACgUAAAAAAAAAFcS1HAJfX2NsYXNzX2JjAAMAAP//AAAAAAAGAAAKAAABbgAAFcS1HAAAAAAAMAACdDEA")
    # The compact codecs' messages: those of Velto.tl's own target.
    seeds.update({f"compact-{name}": data for name, data in unpack_seeds().items()})
    return seeds


COMPILE_SEEDS = {
    "kinds": targets.KINDS,
    "quirks": targets.QUIRKS,
    "empty": {},
    "methods-only": {"methods": [entry("m", 1, ("a", "int"))]},
    "ids": {"constructors": [entry("a", "-1"), entry("b", " 12 "), entry("c", 3.9),
                             entry("d", True), entry("e", 4294967295)]},
    "id-overflow": {"constructors": [entry("a", 4294967296)]},
    "id-hex": {"constructors": [entry("a", "0x1F")]},
    "bits": {"constructors": [entry("a", 1, ("flags", "#"), ("p", "flags.40?int"),
                                    ("q", "flags.-1?true"), ("r", "x?int"),
                                    ("s", "flags3.2?string"))]},
    "bad-bits": {"constructors": [entry("a", 1, ("flags", "#"), ("p", "flags.x?int"))]},
    "too-many": {"constructors": [entry("a", 1, ("p", "a.b.c?int"))]},
    "missing-name": {"constructors": [{"id": 1, "predicate": "a", "params": [{"type": "int"}]}]},
    "null-params": {"constructors": [{"id": 1, "predicate": "a", "params": None}]},
    "null-entry": {"constructors": [None]},
    "null-param": {"constructors": [{"id": 1, "predicate": "a", "params": [None]}]},
    "methods-dict": {"methods": {"a": 1}},
    "fallback-names": {"constructors": [{"id": 1, "type": "T"}, {"id": 2},
                                        {"id": 3, "method": "m", "type": "U"}]},
    "nul-names": {"constructors": [entry("a\u0000b", 1, ("x\u0000y", "int"))]},
    "dup": {"constructors": [entry("a", 1, ("x", "int")), entry("b", 1, ("x", "string"))],
            "methods": [method("a", 2, ("y", "long"))]},
    "vectors": {"constructors": [entry("v", 1, ("a", "Vector<Vector<int>>"), ("b", "Vector"),
                                       ("c", "Vector<T>"), ("d", "flags.0?Vector<long>"),
                                       ("flags", "#"), ("e", "a?b?int"))]},
}
COMPILE_TEXTS = {
    "array": "[]",
    "null": "null",
    "surrogate-name": '{"constructors": [{"id": 1, "predicate": "\\ud800"}]}',
    "not-json": '{"constructors": [',
    "nested-arrays": "[" * 50 + "]" * 50,
}


def walk(value):
    """Every value inside `value` (keys of dicts too), each once."""
    seen, pending = set(), [value]
    while pending:
        item = pending.pop()
        if id(item) in seen:
            continue
        seen.add(id(item))
        yield item
        if isinstance(item, dict):
            pending.extend(item.keys())
            pending.extend(item.values())
        elif isinstance(item, (list, tuple)):
            pending.extend(item)


def _is(cls, **attrs):
    return lambda item: type(item) is cls and all(getattr(item, k) == v for k, v in attrs.items())


PACK_FEATURES = {
    **{f"hostile-{mode}": _is(targets.Hostile, mode=mode) for mode in targets.HOSTILE_MODES},
    **{f"key-{mode}": _is(targets.EvilKey, mode=mode) for mode in targets.EvilKey.MODES},
    "fickle-dict": _is(targets.FickleDict),
    "long-text": lambda item: type(item) is str and len(item) > 1000,
    "long-list": lambda item: type(item) is list and len(item) >= 1000,
}


def pack_seeds():
    rng = random.Random(2026)
    seeds = {}
    for i in range(24):
        seeds[f"random-{i:02d}"] = bytes(rng.randrange(256) for _ in range(rng.randrange(8, 400)))
    # The first random input that builds each kind of hostile value.
    for name, wanted in PACK_FEATURES.items():
        while True:
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(8, 200)))
            grammar = targets.Grammar(data[1:], targets.RECORDS[data[0] & 1])
            if any(wanted(item) for item in walk(grammar.obj(0))):
                seeds[name] = data
                break
    # The regular schema's biggest record with every field typed.
    seeds["all-typed"] = bytes([0, 3, 0]) + bytes([120, 10]) * 80
    seeds["quirks-typed"] = bytes([1, 5, 0]) + bytes([120, 10]) * 40
    seeds["hostile"] = bytes([0, 0, 0, 250, 19, 5, 3, 250, 20, 6, 1])
    return seeds


def encode_seeds():
    """Inputs of the encode target: the first byte picks the codec (bit 0:
    lenient, bit 1: compact, bit 2: the compact schema, bit 3: TLGROUPS for
    the TL wire), the rest drives the grammar."""
    rng = random.Random(2027)
    seeds = {}
    for mode in range(8):
        for i in range(4):
            body = bytes(rng.randrange(256) for _ in range(rng.randrange(8, 400)))
            seeds[f"random-{mode}-{i}"] = bytes([mode]) + body
    # For each record of TLFORMS, the first input (of bytes that mostly make
    # fields present and values in range) whose value a strict codec takes.
    records = targets.TL_SCHEMA.records
    for index, record in enumerate(records):
        for _ in range(3000):
            body = bytes([index] + [rng.randrange(100, 200) for _ in range(rng.randrange(40, 900))])
            grammar = targets.TLGrammar(body)
            value = grammar.obj(0)
            if grammar.steady and type(value) is dict and value.get("_") == record.name:
                try:
                    targets.tl_codecs[True].encode(value)
                except (targets.EncodeError, RecursionError):
                    continue
                seeds[f"strict-{record.name}"] = bytes([0]) + body
                break
    # Once a crash of the target itself: a "recompile" attack while the codec
    # encoded left the module's parser recompiled when the twin value was
    # packed, whose "reenter" attack then failed on it.
    seeds["recompile-then-reenter"] = base64.b64decode(
        "A8f6RVEBAAD+XLVSrgCck+vOALRQUFBQUFBQUFBQUFBQUFBQUFBQUFBJUFBQUFBQUFBQUFBQUFBQUFBTtf76rpPr"
        "zgC0UFBQUFBQ41BQUFBQUFBQUFBQUFD69WUvrlBQUFhQUFBQUFBQUFBQUFBQ+vVlL66yAM1KUFD69WUvrlBQUFhQ"
        "UFBQUFBQUFBQUFBQ+vVlL66yAM1K1p7Yt2Kw9iYRblgCfw==")
    # And one whose strict compact codec took a bytearray for bytes, which
    # pack refuses.
    seeds["strict-takes-bytearray"] = base64.b64decode("dmFsdWVDbiwu4EMAAA==")
    # And one whose message, cut short, unpack read on past to an id no
    # record has.
    seeds["cut-then-unknown-id"] = base64.b64decode(
        "d2n5nQALfbt9fa6is7V/qXCdkrCjZ7S8jwLHxW6MBGCG+q+AljYs/FKcXK61/5PrAAScuLrCwZynhYealGtlbcGno79wp4+g"
        "i5SLlHa/v2ehr5qelbqOvI+fZ31woaLDt3uxjcGafG0=")
    # A list that repeats one "collect" object 3000 times: 15 seconds of
    # full collections, once.
    seeds["collect-3000"] = base64.b64decode(
        "BXn29vb29vZ2dPb29vb29vb29vb2A8f6Rbu7u7u7u7u7u7u7+7u7u7uSxJLsu7u7u7u7u7u7AP5ctVKuAJyT684A"
        "tFBQUFBQUFBQUFBQ9vb2UQAAfphyBOQl9vb29vb29vb29vb29lBQUPrYt/a3sAAmAGIRAAAAAAAIAAAAAAAmAG6b"
        "l4BYAn+N+EY=")
    # The first random input that builds each kind of hostile value, for the
    # TL grammar and then for the compact one.
    for name, wanted in PACK_FEATURES.items():
        for mode, make in ((0, targets.TLGrammar), (2, None)):
            while True:
                body = bytes(rng.randrange(256) for _ in range(rng.randrange(8, 200)))
                grammar = make(body) if make else targets.Grammar(body, targets.RECORDS[0])
                if any(wanted(item) for item in walk(grammar.obj(0))):
                    seeds[f"{name}-{'tl' if make else 'compact'}"] = bytes([mode]) + body
                    break
    seeds.update(group_seeds())
    return seeds


def _strict_outcome(codec, value):
    try:
        codec.encode(value)
    except targets.EncodeError as error:
        return str(error)
    except RecursionError:
        return "RecursionError"
    return None


def group_seeds():
    """Encode inputs for fields that share a flag bit, from a random stream
    of their own: for each record of TLGROUPS the first input whose value a
    strict codec takes (every group whole), the first whose value it
    refuses for a group left partial (for a lenient codec too, which
    writes it), and the first that makes QUIRKS's "shared" whole for a
    strict compact codec."""
    rng = random.Random(2028)
    seeds = {}
    strict = targets.tl_group_codecs[True]
    wanted = {f"groups-strict-{r.name}": r.name for r in targets.TL_GROUPS_SCHEMA.records}
    wanted["groups-partial"] = None
    while wanted:
        body = bytes(rng.randrange(100, 200) for _ in range(rng.randrange(40, 600)))
        grammar = targets.TLGrammar(body, targets.TL_GROUPS_SCHEMA)
        value = grammar.obj(0)
        if not grammar.steady or type(value) is not dict:
            continue
        refused = _strict_outcome(strict, value)
        name = f"groups-strict-{value.get('_')}"
        if refused is None and name in wanted:
            del wanted[name]
            seeds[name] = bytes([8]) + body
        elif refused and " is set by " in refused and "groups-partial" in wanted:
            del wanted["groups-partial"]
            seeds["groups-partial"] = bytes([8]) + body
            seeds["groups-partial-lenient"] = bytes([9]) + body
    compact = targets.compact_codecs[1][True]
    while True:
        body = bytes(rng.randrange(256) for _ in range(rng.randrange(8, 100)))
        grammar = targets.Grammar(body, targets.RECORDS[1])
        value = grammar.obj(0)
        if (grammar.steady and type(value) is dict and value.get("_") == "shared"
                and value.get("t") is True and _strict_outcome(compact, value) is None):
            seeds["compact-shared-strict"] = bytes([6]) + body
            return seeds


def tl_doc(*constructors, methods=()):
    return {"constructors": list(constructors), "methods": list(methods)}


RESOLVE_SEEDS = {
    "tlforms": targets.TLFORMS,
    "bool-type": tl_doc(entry("boolTrue", 0x997275B5, type="Bool"),
                        entry("boolFalse", 0xBC799737, type="Bool"),
                        entry("a", 1, ("b", "Bool"), ("v", "Vector<Bool>"), type="A")),
    "shadowed-builtin": tl_doc(entry("int", 1, ("x", "int"), type="int"),
                               entry("a", 2, ("y", "%int"), ("z", "Vector<int>"), type="A")),
    "bare-by-name": tl_doc(entry("p", 1, ("x", "int"), type="P"),
                           entry("q", 2, ("y", "long"), type="P"),
                           entry("a", 3, ("b", "p"), ("c", "vector<q>"), ("d", "Vector<p>"),
                                 type="A")),
    "bare-ambiguous": tl_doc(entry("p", 1, type="P"), entry("q", 2, type="P"),
                             entry("a", 3, ("b", "%P"), type="A")),
    "bare-unknown": tl_doc(entry("a", 1, ("b", "%Nope"), type="A")),
    "bare-method": tl_doc(entry("a", 1, ("b", "%M"), type="A"),
                          methods=[method("m", 2, ("x", "int"), type="M")]),
    "empty-elements": tl_doc(entry("e", 1, type="E"), entry("a", 2, ("v", "vector<%E>"), type="A")),
    "true-elements": tl_doc(entry("a", 1, ("v", "Vector<true>"), type="A")),
    "cond-elements": tl_doc(entry("c", 1, ("o", "flags.0?int"), type="C"),
                            entry("a", 2, ("v", "vector<%C>"), type="A")),
    "flag-elements": tl_doc(entry("c", 1, ("flags", "#"), ("o", "flags.0?int"), type="C"),
                            entry("a", 2, ("v", "vector<%C>"), ("w", "Vector<c>"), type="A")),
    "self-bare": tl_doc(entry("s", 1, ("me", "%S"), type="S")),
    "self-vector": tl_doc(entry("s", 1, ("v", "vector<%S>"), type="S")),
    "mutual-bare": tl_doc(entry("a", 1, ("b", "%B"), ("n", "int"), type="A"),
                          entry("b", 2, ("a", "%A"), type="B"),
                          entry("c", 3, ("v", "vector<%A>"), ("w", "vector<%B>"), type="C")),
    "not-types": tl_doc(*(entry(f"a{i}", i, ("x", text), type="A")
                          for i, text in enumerate(["Vector<int", "foo<int>", "", "!Vector<int>",
                                                    "%Vector<int>", "<int>", "Vector<>", "int>",
                                                    "a b", "Vector<vector<int>>>"]))),
    "variables": tl_doc(entry("a", 1, ("x", "!X"), ("y", "Object"), ("z", "Whatever"),
                              ("v", "Vector<!X>"), ("w", "vector<Object>"), type="A")),
    "wide-kinds": tl_doc(entry("a", 1, ("flags", "#"), ("x", "int128"), ("y", "int256"),
                               ("t", "true"), ("c", "flags.0?int128"), ("b", "flags.1?Bool"),
                               ("u", "flags.2?true"), ("v", "vector<int256>"), type="A")),
    "conditional-bare": tl_doc(entry("w", 1, ("x", "int"), type="W"),
                               entry("a", 2, ("flags", "#"), ("b", "flags.3?%W"),
                                     ("c", "flags.4?w"), ("d", "flags.5?vector<%W>"), type="A")),
    "nul-types": tl_doc(entry("a\u0000x", 1, ("p\u0000q", "int\u0000long"),
                              ("r", "flags.0?%B\u0000"), type="A\u0000"),
                        entry("b", 2, type="B")),
    "namespaced": tl_doc(entry("ns.a", 1, ("x", "ns.B"), type="ns.A"),
                         entry("ns.b", 2, ("y", "%ns.A"), type="ns.B")),
    "methods-typed": tl_doc(entry("a", 1, ("x", "A"), type="A"),
                            methods=[method("m", 2, ("y", "A"), ("z", "%A"), type="A")]),
    # Parameters named as flag words that are none on the TL wire: plain,
    # and conditional on "flags" beside a `true` on their bit.
    "plain-flags": tl_doc(entry("notice", 1, ("id", "int"), ("flags", "int"), type="Notice"),
                          entry("n", 2, ("flags", "#"), ("flags2", "flags.0?string"),
                                ("k", "flags.0?true"), ("flags3", "long"), type="N")),
    "late-word": tl_doc(entry("a", 1, ("x", "flags2.0?int"), ("flags2", "#"), type="A")),
    "object-type": tl_doc(entry("packed", 1, ("data", "string"), type="Object"),
                          entry("point", 2, ("x", "int"), type="Point"),
                          entry("box", 3, ("o", "Object"), ("v", "Vector<Object>"), ("q", "!Point"),
                                ("p", "Point"), ("w", "vector<point>"), type="Box"),
                          methods=[method("get", 4, ("n", "int"), type="Point")]),
    "document-keys": {"constructors": [entry("a", 1)], "constructor": []},
}


def shows_no_types(text):
    """Whether the document is one of no constructors, while that is a known
    fault: the seed waits for the fix (tests/test_fuzz_seeds.py has one)."""
    try:
        document = json.loads(text)
    except ValueError:
        return False
    return ("no-types" in targets.KNOWN_FAULTS and type(document) is dict
            and not document.get("constructors"))


def typed_seeds():
    """Inputs of the typed target: for each type text of the grammar's that
    reads (and a few it refuses), the first byte a mode and the text's own
    bytes, then a message of that type (a value the grammar builds, as the
    codec writes it) or the bytes that build one."""
    seeds = {}
    rng = random.Random(2029)
    for wire, names, schema_codec in (("tl", targets.TL_TYPE_NAMES, targets.tl_codecs[True]),
                                      ("compact", targets.COMPACT_TYPE_NAMES,
                                       targets.compact_codecs[0][True])):
        compact = wire == "compact"
        for index, name in enumerate(names):
            for levels in (0, 1, 2):
                # type_text's bytes: levels, the name, one per level.
                text_bytes = bytes([levels, index] + [levels & 1] * levels)
                text = targets.type_text(targets.Source(text_bytes), wire)
                for _ in range(200):
                    body = bytes(rng.randrange(100, 200) for _ in range(rng.randrange(20, 300)))
                    mode = 2 * compact
                    try:
                        if compact:
                            value = targets.Grammar(body, targets.RECORDS[0]).typed(text, 1)
                        else:
                            param = targets.model.tl_type(targets.TL_SCHEMA, text)
                            value = targets.TLGrammar(body).typed((param, 0), 1)
                        message = schema_codec.encode(value, type=text)
                    except (ValueError, RecursionError, TypeError):
                        continue
                    seeds[f"{wire}-{name.replace('%', 'bare-')}-{levels}"] = (
                        bytes([mode]) + text_bytes + message)
                    seeds[f"{wire}-{name.replace('%', 'bare-')}-{levels}-encode"] = (
                        bytes([mode | 4]) + text_bytes + body)
                    break
    for i, text in enumerate(targets.REFUSED_TYPES):
        seeds[f"refused-{i:02d}"] = bytes([0, 240, i])
        seeds[f"refused-{i:02d}-compact"] = bytes([2, 240, i])
    # The longest message of the TL wire cut short, and with a word more.
    whole = max((data for name, data in seeds.items() if name.startswith("tl-")
                 and not name.endswith("-encode")), key=len)
    seeds["tl-longest-cut"] = whole[:len(whole) // 2]
    seeds["tl-longest-trailing"] = whole + b"\x00" * 4
    return seeds


def _service_message(value, top=0, codec=None):
    codec = codec or targets.service_codecs[True, True]
    return codec.encode(value, results=targets.Results(top))


def services_seeds():
    """Inputs of the services target: mode, the answer at the top, and a
    message of the service schema: results of each kind of answer, a
    container of envelopes holding objects of both schemas, packed ones,
    and messages a codec refuses."""
    api = targets.api_codec
    users = [{"_": "user", "id": 5, "name": "ann", "bot": False},
             {"_": "user", "id": -1, "name": None, "bot": True}]
    group = {"_": "group", "id": 7, "title": "g", "members": users}
    seeds = {}
    answers = targets.RESULT_ANSWERS
    results = {0: users, 1: users, 2: [1, -2, 3], 3: [], 4: [7, 8], 5: [1 << 40], 7: [
        users[0], {"_": "svc.pong", "id": 3}, group], 8: [
        {"id": 1, "seq": 2, "size": 3, "body": users[1]}], 9: users}
    for req, result in results.items():
        message = _service_message({"_": "svc.result", "req": req, "result": result})
        seeds[f"result-{req:02d}"] = bytes([0, 0]) + message
        seeds[f"result-{req:02d}-lenient"] = bytes([1, 0]) + message
    seeds["top-vector"] = bytes([0, 2]) + _service_message([4, 5, 6], top=2)
    seeds["top-user"] = bytes([0, 0]) + api.encode(users[0])
    seeds["top-group-lenient"] = bytes([1, 0]) + api.encode(group)
    container = {"_": "svc.container", "messages": [
        {"id": 2, "seq": 1, "size": 0, "body": [1, -1]},
        {"id": 0, "seq": 3, "size": 0, "body": {"_": "svc.result", "req": 9, "result": users}},
        {"id": 5, "seq": 5, "size": 0, "body": group},
        {"id": 6, "seq": 7, "size": 0, "body": {"_": "svc.ack", "ids": [2, 3]}},
        {"id": 7, "seq": 9, "size": 0, "body": {"_": "api.note", "text": "t",
                                                 "about": [users[0]]}},
        {"id": 8, "seq": 11, "size": 0, "body": {"_": "svc.error", "code": 4, "text": "e"}}]}
    seeds["container"] = bytes([0, 0]) + _service_message(container)
    seeds["container-lenient"] = bytes([1, 0]) + _service_message(container)
    seeds["container-no-results"] = bytes([2, 0]) + _service_message(container)
    packed_group = {"_": "packed", "data": targets.gzip_bytes(api.encode(group))}
    seeds["packed-group"] = bytes([0, 0]) + _service_message(
        {"_": "svc.result", "req": 9, "result": packed_group})
    seeds["packed-unpacking-codec"] = bytes([4, 0]) + _service_message(
        {"_": "svc.result", "req": 9, "result": packed_group})
    inner = _service_message({"_": "svc.result", "req": 0, "result": users})
    seeds["packed-vector-result"] = bytes([0, 0]) + _service_message(
        {"_": "packed", "data": targets.gzip_bytes(inner)})
    seeds["text-binary"] = bytes([0, 0]) + _service_message(
        {"_": "svc.text", "raw": b"\xff\x00", "note": "n"})
    bad = bytearray(_service_message({"_": "svc.text", "raw": b"", "note": "\u00e9"}))
    bad[-3] = 0x28  # the é's second byte: no UTF-8
    seeds["text-bad-utf8"] = bytes([0, 0]) + bytes(bad)
    blob = bytearray(_service_message({"_": "svc.result", "req": 7, "result": [
        {"_": "api.blob", "data": b"\xc3\x28"}, {"_": "api.note", "text": "\u00e9", "about": users[0]}]}))
    seeds["api-binary"] = bytes([0, 0]) + bytes(blob)
    at = blob.index("\u00e9".encode())
    blob[at + 1] = 0x28
    seeds["api-bad-utf8"] = bytes([0, 0]) + bytes(blob)
    vector = word(VECTOR_ID) + word(1) + word(9)
    for req in range(len(answers)):
        seeds[f"answer-{req:02d}"] = bytes([0, 0]) + (
            word(0x5E000001) + req.to_bytes(8, "little") + vector)
    seeds["vector-no-results"] = bytes([2, 0]) + word(0x5E000001) + bytes(8) + vector
    seeds["unknown-id"] = bytes([0, 0]) + word(0x5E000001) + bytes(8) + word(0x0DDBA11)
    seeds["call-place-constructor"] = bytes([0, 0]) + word(0x6A000015) + word(0) + word(0x6A000001)
    return seeds


def packed_seeds():
    """Inputs of the packed target: each mode and damage over a few inner
    messages (of the API schema and of the service one, a vector result,
    one of another type than its place, one cut short)."""
    api = targets.api_codec
    users = [{"_": "user", "id": 5, "name": "ann", "bot": False}]
    inners = {
        "group": api.encode({"_": "group", "id": 7, "title": "g", "members": users}),
        "ack": _service_message({"_": "svc.ack", "ids": [1, 2]}),
        "vector": _service_message([1, 2], top=2),
        "note": api.encode({"_": "api.note", "text": "x" * 300, "about": users[0]}),
    }
    seeds = {}
    for name, inner in inners.items():
        for mode in (0, 1, 2, 6, 8, 16, 32, 33, 48):
            for depth in (0, 1, 3):
                seeds[f"{name}-m{mode}-d{depth}"] = bytes([mode, depth, 1]) + inner
        for how in range(1, 8):
            for outermost in (0, 32):
                seeds[f"{name}-damage{how}-{outermost}"] = bytes([0, 1 | how << 2 | outermost, 5]) + inner
    for i in range(len(targets.BOMBS)):
        for limits in range(4):
            seeds[f"bomb-{i}-limits{limits}"] = bytes([limits << 1, 4 << 2, i]) + b"\0"
    cut = inners["group"][:-4]
    seeds["cut-inner"] = bytes([0, 0, 0]) + cut
    seeds["trailing-inner"] = bytes([0, 0, 0]) + inners["ack"] + bytes(4)
    seeds["trailing-inner-lenient"] = bytes([1, 0, 0]) + inners["ack"] + bytes(4)
    return seeds


def dictionary(words):
    return "".join(f'"{w}"\n' for w in words)


def hex_word(value):
    return "".join(f"\\x{b:02x}" for b in word(value))


def main(only=()):
    corpus = HERE / "corpus"
    texts = {name: json.dumps(doc) for name, doc in COMPILE_SEEDS.items()} | COMPILE_TEXTS
    sets = {
        "unpack": unpack_seeds(),
        "compile": {name: text.encode("utf-8", "surrogatepass") for name, text in texts.items()},
        "pack": pack_seeds(),
        "decode": decode_seeds(),
        "encode": encode_seeds(),
        "resolve": {name: text.encode("utf-8", "surrogatepass") for name, text in
                    ({name: json.dumps(doc) for name, doc in RESOLVE_SEEDS.items()} | texts).items()
                    if not shows_no_types(text)},
        "typed": typed_seeds(),
        "services": services_seeds(),
        "packed": packed_seeds(),
    }
    for target, seeds in sets.items():
        if only and target not in only:
            continue
        folder = corpus / target
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        run = getattr(targets, target)
        for name, data in seeds.items():
            run(data)  # a seed that fails its own target is a bug here first
            (folder / name).write_bytes(data)
    write_dictionaries()


def write_dictionaries():
    ids = [e["id"] for s in targets.SCHEMAS for e in s["constructors"] + s["methods"]]
    words = [hex_word(int(i)) for i in ids] + [hex_word(VECTOR_ID), "\\xfe", "\\xff"]
    (HERE / "unpack.dict").write_text(dictionary(words))
    tokens = ['{\\"constructors\\": [', '{\\"methods\\": [', '\\"params\\": [', '\\"predicate\\": ',
              '\\"method\\": ', '\\"type\\": ', '\\"id\\": ', '\\"name\\": ', '{\\"name\\": \\"flags\\", \\"type\\": \\"#\\"}',
              '\\"flags2\\"', '\\"flags.0?true\\"', '\\"flags2.1?Vector<int>\\"', '\\"Vector<',
              '\\"int\\"', '\\"long\\"', '\\"double\\"', '\\"string\\"', '\\"bytes\\"', '\\"Bool\\"',
              '\\"-1\\"', '4294967296', 'null', '\\\\u0000', '\\\\ud800', '?', '.', '>']
    (HERE / "compile.dict").write_text(dictionary(tokens))

    schemas = targets.COMPACT_SCHEMAS + (targets.TLGROUPS,)
    ids = [e["id"] for s in schemas for e in s["constructors"] + s["methods"]]
    words = [hex_word(int(i)) for i in ids] + [hex_word(w) for w in (VECTOR_ID, BOOL_TRUE_ID,
                                                                     BOOL_FALSE_ID)]
    (HERE / "decode.dict").write_text(dictionary(words + ["\\xfe", "\\xff"]))
    tl_tokens = ['\\"vector<', '\\"Vector<', '%', '!', '<', '>', '\\"int128\\"',
                 '\\"int256\\"', '\\"true\\"', '\\"Bool\\"', '\\"#\\"', '\\"Object\\"',
                 '\\"flags.0?true\\"', '\\"flags.1?Bool\\"', '\\"flags2.0?%',
                 '{\\"name\\": \\"flags\\", \\"type\\": \\"int\\"}', '\\"!X\\"', '\\"X\\"',
                 '\\"layer\\": ']
    (HERE / "resolve.dict").write_text(dictionary(tokens + tl_tokens))
    ids = [e["id"] for s in (targets.SERVICE, targets.API) for e in s["constructors"] + s["methods"]]
    words = [hex_word(int(i)) for i in ids] + [hex_word(VECTOR_ID), "\\x1f\\x8b\\x08", "\\x78\\x9c"]
    for target in ("services", "packed"):
        (HERE / f"{target}.dict").write_text(dictionary(words + ["\\xfe", "\\xff"]))


if __name__ == "__main__":
    # With target names, only their corpora are written anew.
    main(sys.argv[1:])
