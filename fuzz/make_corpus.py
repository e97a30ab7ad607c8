"""Writes the seed corpora (fuzz/corpus/<target>/) and the libFuzzer
dictionaries (fuzz/<target>.dict) from the fixed schemas of targets.py.

Run it with the fuzz venv's python when the schemas or the grammar change
(`scripts/dev shell`, then `python fuzz/make_corpus.py`); the files it
writes are committed. Every seed must pass its own target.
"""

import json
import random
import shutil
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent)]

import targets  # noqa: E402
from testing.support import entry, method  # noqa: E402
from testing.tlmodel import VECTOR_ID, word  # noqa: E402

KINDS, QUIRKS = targets.parsers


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


def dictionary(words):
    return "".join(f'"{w}"\n' for w in words)


def hex_word(value):
    return "".join(f"\\x{b:02x}" for b in word(value))


def main():
    corpus = HERE / "corpus"
    texts = {name: json.dumps(doc) for name, doc in COMPILE_SEEDS.items()} | COMPILE_TEXTS
    sets = {
        "unpack": unpack_seeds(),
        "compile": {name: text.encode("utf-8", "surrogatepass") for name, text in texts.items()},
        "pack": pack_seeds(),
    }
    for target, seeds in sets.items():
        folder = corpus / target
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        run = getattr(targets, target)
        for name, data in seeds.items():
            run(data)  # a seed that fails its own target is a bug here first
            (folder / name).write_bytes(data)

    ids = [e["id"] for s in targets.SCHEMAS for e in s["constructors"] + s["methods"]]
    words = [hex_word(int(i)) for i in ids] + [hex_word(VECTOR_ID), "\\xfe", "\\xff"]
    (HERE / "unpack.dict").write_text(dictionary(words))
    tokens = ['{\\"constructors\\": [', '{\\"methods\\": [', '\\"params\\": [', '\\"predicate\\": ',
              '\\"method\\": ', '\\"type\\": ', '\\"id\\": ', '\\"name\\": ', '{\\"name\\": \\"flags\\", \\"type\\": \\"#\\"}',
              '\\"flags2\\"', '\\"flags.0?true\\"', '\\"flags2.1?Vector<int>\\"', '\\"Vector<',
              '\\"int\\"', '\\"long\\"', '\\"double\\"', '\\"string\\"', '\\"bytes\\"', '\\"Bool\\"',
              '\\"-1\\"', '4294967296', 'null', '\\\\u0000', '\\\\ud800', '?', '.', '>']
    (HERE / "compile.dict").write_text(dictionary(tokens))


if __name__ == "__main__":
    main()
