"""What each native fuzzer does with one input.

The harness (fuzz/harness.cpp) imports this module once and calls one of
`unpack`, `compile`, `pack` (Velto.tl), `decode`, `encode`, `resolve`,
`typed`, `services` or `packed` (Velto.Codec) with every input as `bytes`. A target returns
normally when Velto behaved: it produced a value that passes the checks, or
it raised one of the exceptions its callers are told to expect. Anything
else (an unexpected exception, a failed check) propagates to the harness,
which prints it and aborts, so libFuzzer keeps the input as a crash.

Only the public API of `Velto.tl` and `Velto.Codec` is used.
"""

import functools
import gc
import json
import math
import re
import struct
import sys
import warnings
import zlib
from pathlib import Path

import Velto.tl as tl
from Velto import Codec, DecodeError, EncodeError, IncompleteError

# The harness puts only fuzz/ (and the venv) on sys.path: the model and
# helpers shared with the suite are in the checkout's testing/.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from testing import support, tlmodel  # noqa: E402
from testing.support import (FickleDict, GetDict, HasGet, Planted, SubBytes, SubFloat,  # noqa: E402
                             SubInt, SubStr, entry, method)

import model  # noqa: E402


# ---------------------------------------------------------------------------
# Fixed schemas. KINDS uses every kind of value, both flag words, conditional
# fields of every kind, nested vectors and objects, and nothing irregular: a
# value packed against it decodes to the same value. QUIRKS holds the corner
# cases of the schema language (a condition before its flag word, two fields
# on one bit, a field named "flags" that is itself conditional, a condition
# on a word the record does not have, two records with one id, vector types
# that keep nesting, a method with a negative id).

KINDS = {
    "constructors": [
        entry("leaf", 0x0A000001, ("n", "int"), ("s", "string"), type="Leaf"),
        entry("pair", 0x0A000002, ("a", "long"), ("b", "bytes"), type="Leaf"),
        entry("node", 0x0A000003,
              ("flags", "#"), ("value", "Leaf"), ("kids", "flags.0?Vector<Node>"),
              ("next", "flags.1?Node"), ("tag", "flags.2?string"), type="Node"),
        entry("all", 0x0A000004,
              ("flags", "#"), ("flags2", "#"),
              ("i", "int"), ("l", "long"), ("d", "double"), ("s", "string"),
              ("b", "bytes"), ("ok", "Bool"), ("vi", "Vector<int>"), ("vl", "Vector<long>"),
              ("vd", "Vector<double>"), ("vs", "Vector<string>"), ("vb", "Vector<bytes>"),
              ("vbool", "Vector<Bool>"), ("vo", "Vector<Leaf>"), ("vvi", "Vector<Vector<int>>"),
              ("o", "Leaf"), ("node", "Node"),
              ("c_true", "flags.0?true"), ("c_int", "flags.1?int"), ("c_long", "flags.2?long"),
              ("c_double", "flags.3?double"), ("c_string", "flags.4?string"),
              ("c_bytes", "flags.5?bytes"), ("c_bool", "flags.6?Bool"),
              ("c_vec", "flags.7?Vector<int>"), ("c_obj", "flags.8?Leaf"),
              ("c_vobj", "flags.9?Vector<Node>"),
              ("f2_true", "flags2.0?true"), ("f2_str", "flags2.1?string"),
              ("f2_vvl", "flags2.2?Vector<Vector<long>>"), ("f2_obj", "flags2.31?Node"),
              type="All"),
        entry("empty", 0x0A000006, type="Empty"),
        entry("raw", 0x0A000007, ("x", "byte"), ("t", "true"), ("u", "string"), type="Raw"),
    ],
    "methods": [
        method("all.get", 0x0A000005, ("id", "long"), ("which", "Vector<string>"),
               ("hint", "Node"), type="All"),
    ],
}

QUIRKS = {
    "constructors": [
        entry("early", 0x0B000001, ("early", "flags.3?int"), ("flags", "#"),
              ("late", "flags.4?string"), type="Q"),
        entry("shared", 0x0B000002, ("flags", "#"), ("a", "flags.40?int"),
              ("b", "flags.8?string"), ("t", "flags.8?true"), type="Q"),
        entry("selfcond", 0x0B000003, ("flags", "flags.1?int"), ("x", "flags.1?long"),
              ("flags3", "int"), ("y", "flags3.2?int"), ("z", "x?int"),
              ("neg", "flags.-1?double"), type="Q"),
        entry("no_word", 0x0B000004, ("a", "flags2.0?int"), ("s", "string"), type="Q"),
        entry("dup_a", 0x0B000005, ("v", "int"), type="Q"),
        entry("dup_b", 0x0B000005, ("v", "string"), type="Q"),
        entry("deep", 0x0B000006, ("x", "Whatever"), ("v", "Vector<Whatever>"),
              ("vv", "Vector"), ("vt", "Vector t"), ("c", "flags.0?Vector<flags.1?int>"), type="Q"),
        entry("ünï", 0x0B000007, ("s", "string"), ("é", "bytes"), type="Q\u2603"),
    ],
    "methods": [
        method("q.call", "-1", ("flags2", "#"), ("q", "flags2.3?Q"), ("w", "Vector<Q>"), type="Q"),
    ],
}

SCHEMAS = (KINDS, QUIRKS)


def _records(schema):
    """(name, [(param name, type text)]) of every entry, constructors first."""
    entries = schema["constructors"] + schema["methods"]
    return [(e.get("predicate", e.get("method")), [(p["name"], p["type"]) for p in e["params"]])
            for e in entries]


RECORDS = [_records(s) for s in SCHEMAS]
MODELS = [model.records(s) for s in SCHEMAS]
SCHEMA_TEXT = [json.dumps(s) for s in SCHEMAS]
parsers = [tl.TLParser(text) for text in SCHEMA_TEXT]
_dirty = False  # a hostile hook compiled something else into a parser


def _restore_parsers():
    global _dirty
    if _dirty:
        parsers[:] = [tl.TLParser(text) for text in SCHEMA_TEXT]
        _dirty = False


# ---------------------------------------------------------------------------
# Checks shared by the targets.

def same(a, b):
    """Equal values of equal types; floats compared by their bits (NaN too).
    Iterative: decoded values nest as deep as the codec allows, deeper than
    Python's own recursion limit."""
    pending = [(a, b)]
    while pending:
        a, b = pending.pop()
        if type(a) is not type(b):
            return False
        if type(a) is float:
            if struct.pack("<d", a) != struct.pack("<d", b):
                return False
        elif type(a) is list:
            if len(a) != len(b):
                return False
            pending.extend(zip(a, b))
        elif type(a) is dict:
            if list(a) != list(b):
                return False
            pending.extend((a[k], b[k]) for k in a)
        elif a != b:
            return False
    return True


def check_decode_error(error, data):
    """The exceptions unpack may raise, with the messages it gives them."""
    text = str(error)
    if type(error) is RuntimeError:
        assert text.startswith("Parse error at position "), text
        # Missing alignment bytes after the last byte string leave the
        # cursor up to 3 past the end.
        assert int(text.rsplit(" ", 1)[1]) <= len(data) + 3, text
    elif type(error) is UnicodeDecodeError:
        pass
    elif type(error) is ValueError:
        assert text.startswith(("Unknown constructor ID: 0x", "Invalid vector ID: 0x")), text
        assert len(text.rsplit("0x", 1)[1]) == 8, text
    elif type(error) is RecursionError:
        assert "maximum recursion depth exceeded" in text, text
    else:
        raise AssertionError(f"unpack raised {type(error).__name__}: {text}") from error


def check_decoded(parser, value):
    """A decoded value encodes to bytes that decode to the same value, and
    encoding that gives the same bytes again."""
    assert type(value) is dict and type(value.get("_")) is str, value
    packed = parser.pack(value)
    assert type(packed) is bytes and len(packed) % 4 == 0, packed
    again = parser.unpack(packed)
    assert same(value, again), (value, again)
    assert parser.pack(again) == packed


def decode_checked(parser, data, by_id, round_trip=True):
    """Decodes as the model does, value or exception alike; then, unless
    told not to, checks the round trip of what decoded."""
    try:
        want, want_error = model.decode(by_id, data), None
    except (RuntimeError, ValueError, RecursionError) as error:
        want, want_error = None, error
    try:
        value = parser.unpack(data)
    except (RuntimeError, ValueError, RecursionError) as error:
        check_decode_error(error, data)
        assert type(error) is type(want_error) and str(error) == str(want_error), (
            error, want_error if want_error else want)
        return None
    assert want_error is None, (want_error, value)
    assert same(value, want), (value, want)
    if round_trip:
        check_decoded(parser, value)
    return value


# ---------------------------------------------------------------------------
# unpack: every input is a message for each fixed schema.

def unpack(data):
    for parser, by_id in zip(parsers, MODELS):
        decode_checked(parser, data, by_id)


# ---------------------------------------------------------------------------
# compile: the input is JSON text; it is compiled as text and as the dict
# json.loads gives, and a few of its entries are packed and unpacked.

COMPILE_ERRORS = (TypeError, ValueError, AttributeError, KeyError, OverflowError,
                  UnicodeEncodeError, RecursionError, MemoryError)
PROBE_ERRORS = (TypeError, ValueError, AttributeError, OverflowError, RuntimeError,
                UnicodeError, RecursionError)


def _outcome(make):
    try:
        return make(), None
    except COMPILE_ERRORS as error:
        return None, error


_record_id = model.entry_id


def _record_name(entry):
    for key in ("predicate", "method", "type"):
        if key in entry:
            return entry[key]
    return ""


def _regular(entries, wire="compact"):
    """Whether every value packed against these entries decodes to itself:
    unique ids and names, unique field names (none named "_"), and every
    condition on its own bit of a flag word read before it. On the TL wire
    a "flags2" of any type but "#" is an ordinary field, whose condition
    takes a bit like any other's."""
    ids, names = set(), set()
    for entry in entries:
        name = _record_name(entry)
        if type(name) is not str:
            return False
        key = name.encode("utf-8", "surrogatepass").split(b"\0")[0]
        if not key or key in names or _record_id(entry) in ids:
            return False
        names.add(key)
        ids.add(_record_id(entry))
        seen, words, bits = set(), set(), set()
        for param in entry.get("params") or ():
            pname, ptype = param["name"], param["type"]
            if pname in seen or pname == "_":
                return False
            seen.add(pname)
            if tlmodel.is_flag_word(pname, ptype, wire):
                words.add(pname)
            elif "?" in ptype:
                word, bit = tlmodel.condition(ptype)
                if tlmodel.FLAG_WORDS[word] not in words or (word, bit) in bits:
                    return False
                bits.add((word, bit))
    return True


SAMPLES = {"int": 7, "long": 1 << 40, "double": -2.5, "string": "s\u00e9", "bytes": b"\x00b",
           "bool": True}


def _sample(type_text, made):
    kind = tlmodel.classify(type_text)
    if kind in SAMPLES:
        return SAMPLES[kind]
    if kind == "vector":
        inner_kind = tlmodel.classify(tlmodel.element_text(type_text))
        if inner_kind in SAMPLES:
            return [SAMPLES[inner_kind], SAMPLES[inner_kind]]
        return [made[-1]] if inner_kind == "object" and made else []
    return made[-1] if made else None


def _probe(parser, document, entries, data):
    """Packs a value for each of the first entries (object fields take the
    last value that packed) and decodes what packs; on a regular schema the
    round trip must hold. Each entry's id is also decoded with the input as
    the rest of the message, as the model decodes it."""
    regular = _regular(entries)
    by_id = model.records(document)
    made = []
    for entry in entries[:8]:
        name = _record_name(entry)
        value = {"_": name}
        for param in entry.get("params") or ():
            sample = _sample(param["type"], made)
            if sample is not None:
                value[param["name"]] = sample
        try:
            packed = parser.pack(value)
        except PROBE_ERRORS:
            packed = None
        if packed is not None:
            assert len(packed) % 4 == 0
            decode_checked(parser, packed, by_id, round_trip=regular)
            made.append(value)
        decode_checked(parser, struct.pack("<I", _record_id(entry)) + data, by_id,
                       round_trip=regular)


def compile(data):
    text = data.decode("utf-8", "surrogateescape")
    from_text, text_error = _outcome(lambda: tl.TLParser(text))
    try:
        document = json.loads(text)
    except (ValueError, RecursionError):
        assert text_error is not None
        return
    if type(document) is not dict:
        assert text_error is not None
        return
    # The dict form must fare exactly as the text did, and be left as given.
    before = json.dumps(document)
    from_dict, dict_error = _outcome(lambda: tl.TLParser(document))
    assert json.dumps(document) == before
    if not isinstance(text_error, RecursionError) and not isinstance(dict_error, RecursionError):
        assert type(text_error) is type(dict_error), (text_error, dict_error)
        assert str(text_error) == str(dict_error), (text_error, dict_error)
    if from_text is None:
        return
    entries = list(document.get("constructors") or []) + list(document.get("methods") or [])
    _probe(from_text, document, entries, data)
    if entries:
        _reenter_compile(from_text, document, text, entries, data)
    if dict_error is None:
        # A second compile on one compiler replaces the first table.
        compiler = tl.TLSchemaCompiler()
        compiler.compile(document)
        compiler.compile(text)


def _compiler_of(parser):
    for referent in gc.get_referents(parser):
        if isinstance(referent, tl.TLSchemaCompiler):
            return referent
    raise AssertionError("a parser that holds no compiler")


class IdHook:
    """Python code run in the middle of a compile: it compiles into the same
    compiler again, or uses the parser that owns that compiler, or raises.
    It runs as an entry's "id" conversion, or as the __eq__ of a key in an
    entry or a parameter that collides with a key the compiler looks up."""

    def __init__(self, action, parser, document, original):
        self.action = action
        self.parser = parser
        self.document = document
        self.original = original
        self.armed = False

    def run(self):
        compiler = _compiler_of(self.parser)
        action = self.action
        if action == 0:
            compiler.compile(self.document)
        elif action == 1:
            compiler.compile(SCHEMA_TEXT[0])
        elif action == 2:
            compiler.compile("{}")
        elif action == 3:
            raise Planted("compile")
        else:
            for entry in self.document.get("constructors") or ():
                try:
                    self.parser.unpack(self.parser.pack({"_": _record_name(entry)}))
                except PROBE_ERRORS:
                    pass

    def __int__(self):
        self.run()
        value = self.original
        return value if type(value) is int else int(value)

    __index__ = __int__


class LookupKey(support.CollidingKey):
    """Looking `name` up runs the hook."""

    def __init__(self, name, hook):
        super().__init__(name)
        self.hook = hook

    def compare(self, other):
        if self.hook.armed and other == self.name:
            self.hook.armed = False  # once: every nested compile would fire it again
            self.hook.run()
        return self is other


def _reenter_compile(parser, document, text, entries, data):
    """Compiles the document again into the parser's own compiler, with an
    IdHook in one entry; then the text once more, after which the parser
    must work as it did."""
    choice = zlib.crc32(data)
    index = (choice >> 3) % len(entries)
    hooked = dict(document)
    constructors = list(document.get("constructors") or [])
    methods = list(document.get("methods") or [])
    target = constructors if index < len(constructors) else methods
    at = index if index < len(constructors) else index - len(constructors)
    entry = dict(target[at])
    hook = IdHook(choice % 5, parser, document, entry.get("id", 0))
    where = (choice >> 13) & 3
    params = entry.get("params")
    if where == 3 and type(params) is list and params and type(params[0]) is dict:
        params = entry["params"] = list(params)
        params[0] = dict(params[0])
        params[0][LookupKey(("name", "type")[(choice >> 15) & 1], hook)] = None
    elif where >= 2:
        keys = ("predicate", "method", "type", "params", "id")
        entry[LookupKey(keys[(choice >> 15) % 5], hook)] = None
    else:
        entry["id"] = hook
    target[at] = entry
    hooked["constructors"], hooked["methods"] = constructors, methods
    compiler = _compiler_of(parser)
    hook.armed = True
    try:
        compiler.compile(hooked)
    except COMPILE_ERRORS + (Planted,):
        pass
    hook.armed = False
    compiler.compile(text)
    _probe(parser, document, entries, data)


# ---------------------------------------------------------------------------
# pack: the input drives a small grammar of Python values.

class Source:
    """Reads choices from the input; past its end every choice is 0."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def byte(self):
        if self.pos >= len(self.data):
            return 0
        self.pos += 1
        return self.data[self.pos - 1]

    def take(self, n):
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def int_of(self, n, signed):
        return int.from_bytes(self.take(n).ljust(n, b"\0"), "little", signed=signed)

    def left(self):
        return self.pos < len(self.data)


def _mutate(hostile):
    """Changes the container that holds the object."""
    t = hostile.target
    if isinstance(t, list):
        if hostile.value & 1:
            t.clear()
        else:
            t.extend([0, 0])
    elif isinstance(t, dict):
        if hostile.value & 1:
            t.clear()
        else:
            t.update({"zz": 1, "s": "changed", "_": "empty"})


def _drop(hostile):
    """Takes the object out of its container, which held the only reference."""
    t = hostile.target
    if isinstance(t, list) and hostile in t:
        t.remove(hostile)
    elif isinstance(t, dict):
        for key in [k for k, v in t.items() if v is hostile]:
            del t[key]


# Full collections an input may run: a list that repeats one "collect"
# object thousands of times would otherwise spend seconds in them.
FULL_COLLECTIONS = 8
collections_left = FULL_COLLECTIONS


def collect():
    global collections_left
    if collections_left > 0:
        collections_left -= 1
        gc.collect()
    else:
        gc.collect(0)


ATTACKS = {
    "raise": support.plant,
    "mutate": _mutate,
    "drop": _drop,
    "reenter": lambda hostile: (reentry or reenter)(),
    "recompile": lambda hostile: recompile(hostile.value),
    "collect": lambda hostile: collect(),
}
ANSWERS = {
    "wrong": {"int": "x", "index": 1.5, "float": "y", "bool": 2},
    "subclass": {"int": True, "index": True, "float": SubFloat(1.5), "bool": True},
}


class Hostile(support.Hostile):
    """Number and truth hooks that attack or answer as `mode` says; `target`
    is the container the object was placed in, once that exists."""

    def __init__(self, mode, value=1):
        super().__init__(value, ATTACKS.get(mode), answers=ANSWERS.get(mode))
        self.mode = mode


class EvilKey(support.CollidingKey):
    """A key that collides with a field name, whose __eq__ does as `mode` says."""

    MODES = ("unequal", "equal", "raise", "mutate")

    def __init__(self, name, mode):
        super().__init__(name)
        self.mode = mode

    # Inert while values are built and checked; live while pack runs.
    armed = False

    def compare(self, other):
        if not EvilKey.armed:
            return self is other
        if self.mode == "raise":
            raise Planted("eq")
        if self.mode == "mutate" and isinstance(self.target, dict):
            self.target.pop(self.name, None)
            self.target["zz" + str(len(self.target))] = 0
        return self.mode == "equal" and other == self.name


HOSTILE_MODES = ("raise", "wrong", "subclass", "mutate", "drop", "reenter", "recompile",
                 "collect")
# Modes after which the packed message must still be what a plain value gives.
STEADY_MODES = {"reenter", "recompile", "collect"}

# What a nested call on the parser in use must return, worked out once on
# parsers of their own.
_INNER_VALUE = {"_": "leaf", "n": 3, "s": "inner" * 300}
_own = [tl.TLParser(text) for text in SCHEMA_TEXT]
_INNER_BYTES = [p.pack(_INNER_VALUE) if i == 0 else p.pack({"_": "no_word", "s": "q" * 2000})
                for i, p in enumerate(_own)]
_INNER_DECODED = [p.unpack(b) for p, b in zip(_own, _INNER_BYTES)]
del _own

current = 0  # index of the parser the pack target is using
reentry = None  # what the "reenter" attack calls in place of reenter(), when set


def reenter():
    parser = parsers[current]
    assert parser.unpack(_INNER_BYTES[current]) == _INNER_DECODED[current]
    assert parser.pack(_INNER_DECODED[current]) == _INNER_BYTES[current]


def recompile(value):
    """Compiles into the compiler of the parser in use while it packs: the
    same schema, or (for odd values) another one."""
    global _dirty
    parser = parsers[current]
    for compiler in gc.get_referents(parser):
        if isinstance(compiler, tl.TLSchemaCompiler):
            if value & 1:
                _dirty = True
                compiler.compile(SCHEMA_TEXT[1 - current])
            else:
                compiler.compile(SCHEMA_TEXT[current])


# Names under "_" that name no record, or one only once cut at the NUL.
BAD_NAMES = (None, "", 5, "nope", "leaf\0tail", "\ud800", SubStr("leaf"), b"leaf")


class Grammar:
    MAX_DEPTH = 12

    def __init__(self, data, records):
        self.src = Source(data)
        self.records = records
        self.steady = True  # no hook changes what the value packs to
        self.pending = []   # hostile objects still waiting for a container
        self.repeats = 0

    def record(self):
        b = self.src.byte()
        if b < 232:
            return self.records[b % len(self.records)]
        self.steady = False
        return BAD_NAMES[b & 7], []

    def obj(self, depth):
        src = self.src
        name, params = self.record()
        shape = src.byte() % 16
        fields = {"_": name}
        for pname, ptype in params:
            b = src.byte()
            if b < 40:
                continue
            fields[pname] = self.typed(ptype, depth + 1) if b < 216 else self.value(depth + 1)
        return self.dress(fields, [pname for pname, _ in params], shape, depth)

    def dress(self, fields, names, shape, depth):
        """The object of `fields`, maybe with a key that is no field or one
        that collides with a field's name, or with its "_" moved after some
        of its fields, as a dict of the kind `shape` (0 to 15) says: mostly
        an exact dict."""
        src = self.src
        extra = src.byte()
        if extra >= 240:
            fields[("flags", "zz", "_", 7)[extra & 3]] = self.value(depth + 1)
        elif extra >= 224:
            # A key that collides with a field name: looking that field up
            # runs its __eq__, even in an exact dict.
            names = names + ["_"]
            mode = EvilKey.MODES[extra & 3]
            key = EvilKey(names[src.byte() % len(names)], mode)
            if mode != "unequal":
                self.steady = False
            self.pending.append(key)
            fields[key] = self.value(depth + 1)
        elif extra >= 200 and "_" in fields and len(fields) > 1:
            # "_" after some of the fields, where a dict built by hand may
            # have it: the message is the same.
            name = fields.pop("_")
            items = list(fields.items())
            items.insert(1 + (extra - 200) % len(items), ("_", name))
            fields = dict(items)
        if shape < 11:
            result = fields
        elif shape < 13:
            result = GetDict(fields)
        elif shape == 13:
            self.steady = False
            result = FickleDict(fields, seed=src.byte())
        else:
            self.steady = False
            result = (HasGet(), [fields], None)[src.byte() % 3]
        self.adopt(result)
        return result

    def typed(self, type_text, depth):
        """Mostly a value of the kind the type asks for."""
        src = self.src
        if depth > self.MAX_DEPTH or src.byte() >= 224:
            return self.value(depth)
        kind = tlmodel.classify(type_text)
        b = src.byte()
        if kind == "int":
            return src.int_of(4, signed=bool(b & 1)) if b < 192 else self.value(depth)
        if kind == "long":
            return src.int_of(8, signed=False) if b < 192 else self.value(depth)
        if kind == "double":
            return struct.unpack("<d", src.take(8).ljust(8, b"\0"))[0]
        if kind == "string":
            return self.text(b) if b < 240 else self.long_text(b)
        if kind == "bytes":
            return src.take(b % 24) if b < 240 else self.long_text(b).encode()
        if kind == "bool":
            return (True, False, 0, 1, None, "", "x", 2)[b & 7]
        if kind == "vector":
            inner = tlmodel.element_text(type_text)
            items = [self.typed(inner, depth + 1) for _ in range(b % 5)]
            if b >= 248 and self.take_repeat():
                items *= 150  # a message past the first block
            return self.sequence(items, src.byte())
        return self.obj(depth)

    # Around the one-byte length limit and the first block of the buffer.
    LONG_SIZES = (253, 254, 255, 256, 1019, 1020, 4093, 70001)

    def long_text(self, b):
        size = self.LONG_SIZES[b & 7] if self.take_repeat() else 254
        return ("x" if b & 8 else "\u00e9") * size

    def text(self, b):
        n = b % 16
        if b & 0x80:
            return self.src.take(n).decode("latin-1")
        units = [self.src.int_of(2, signed=False) for _ in range(n // 2)]
        return "".join(map(chr, units))

    def sequence(self, items, how):
        how %= 8
        if how < 4:
            result = items
        elif how == 4:
            result = tuple(items)
        elif how == 5:
            result = (item for item in items)
        elif how == 6:
            self.steady = False
            result = _failing(items)
        else:
            result = items
            items.append(items)
        self.adopt(result)
        return result

    def self_holding(self):
        """An object that holds itself: the depth bound must stop it."""
        d = {"_": "node", "value": None} if self.records is RECORDS[0] else {"_": "deep"}
        d["value" if "value" in d else "x"] = d
        return d

    def take_repeat(self):
        """One long text or list per value at most: they must not multiply."""
        self.repeats += 1
        return self.repeats == 1

    def adopt(self, container):
        for hostile in self.pending:
            hostile.target = container
        self.pending.clear()

    def value(self, depth):
        """Any value at all."""
        src = self.src
        op = src.byte() % 28
        if depth > self.MAX_DEPTH:
            op %= 12
        if op == 0:
            return None
        if op == 1:
            return True
        if op == 2:
            return False
        if op == 3:
            return src.int_of(1, signed=True)
        if op == 4:
            return src.int_of(4, signed=True)
        if op == 5:
            return src.int_of(8, signed=False)
        if op == 6:
            n = src.byte() % 20 + 1
            return src.int_of(n, signed=True) << (src.byte() % 70)
        if op == 7:
            return struct.unpack("<d", src.take(8).ljust(8, b"\0"))[0]
        if op == 8:
            return (math.nan, math.inf, -math.inf, -0.0, 1e308, 5e-324, 3.9, -1.0)[src.byte() & 7]
        if op == 9:
            return self.text(src.byte())
        if op == 10:
            return src.take(src.byte() % 12)
        if op == 11:
            return bytearray(src.take(src.byte() % 6))
        if op == 12:
            return (SubInt(src.int_of(2, signed=True)), SubFloat(0.5), SubStr("sub"),
                    SubBytes(b"sub"))[src.byte() & 3]
        if op in (13, 14):
            return self.sequence([self.value(depth + 1) for _ in range(src.byte() % 4)],
                                 src.byte())
        if op in (15, 16, 17):
            return self.obj(depth)
        if op == 18:
            return self.self_holding()
        if op == 19:
            return self.long_text(src.byte())
        if op == 20 and self.take_repeat():
            b = src.byte()
            return [self.value(depth + 1)] * (0, 1, 63, 64, 255, 256, 1000, 3000)[b & 7]
        mode = HOSTILE_MODES[src.byte() % len(HOSTILE_MODES)]
        if mode not in STEADY_MODES:
            self.steady = False
        hostile = Hostile(mode, src.byte())
        if mode == "recompile" and hostile.value & 1:
            self.steady = False
        self.pending.append(hostile)
        return hostile


def _failing(items):
    yield from items
    raise Planted("iterator")


PACK_ERRORS = (TypeError, ValueError, OverflowError, RuntimeError, UnicodeEncodeError,
               RecursionError, MemoryError, AttributeError, KeyError, DeprecationWarning,
               Planted)


def pack(data):
    global current, collections_left
    if not data:
        return
    collections_left = FULL_COLLECTIONS
    current = data[0] & 1
    grammar = Grammar(data[1:], RECORDS[current])
    value = grammar.obj(0)
    steady = grammar.steady
    parser = parsers[current]
    try:
        try:
            # The encoder's own warnings (an __int__ that returns a bool)
            # are errors, so the paths that give up after one are fuzzed too.
            with warnings.catch_warnings():
                warnings.simplefilter("error", DeprecationWarning)
                EvilKey.armed = True
                packed = parser.pack(value)
        except PACK_ERRORS:
            return
        finally:
            EvilKey.armed = False
        assert type(packed) is bytes and len(packed) % 4 == 0
        if _dirty:
            return  # the parser no longer holds the schema the model reads
        decoded = decode_checked(parser, packed, MODELS[current], round_trip=False)
        if decoded is None:
            # Only a value against the regular schema must decode.
            assert current != 0 or not steady, (value, packed)
            return
        if current == 0 and steady:
            assert parser.pack(decoded) == packed, (value, packed, decoded)
    finally:
        _restore_parsers()


# ---------------------------------------------------------------------------
# Velto.Codec. TLFORMS uses every form of the TL language's own wire: signed
# int and long, "#", int128 and int256, boxed Bool (plain, conditional and in
# vectors), `true` plain and conditional, boxed and bare vectors of every
# kind, bare objects by %Type and by a constructor's name (alone and in
# vectors), a call (`!X`, which takes a method), Object and a type no
# constructor has, both flag words, field names that are no identifiers, a
# record of more than 64 parameters, a type of two constructors (for the
# strict type checks), and types that nest without end, boxed and bare. It
# is regular: every value that a codec encodes against it decodes to the
# same value.

def _wide_row():
    """The parameters of a record of more than 64: every kind in turn, each
    conditional one on a bit of its own."""
    kinds = ("int", "flags.?true", "Bool", "long", "flags.?int128", "true", "#", "int256",
             "flags.?Bool", "vector<int>", "flags2.?string")
    params = [("flags", "#"), ("flags2", "#")]
    bits = {"flags": 0, "flags2": 0}
    for i in range(66):
        text = kinds[i % len(kinds)]
        if "?" in text:
            word = text.split(".")[0]
            text = text.replace(".?", f".{bits[word]}?")
            bits[word] += 1
        params.append((f"p{i}", text))
    return params


TLFORMS = {
    "constructors": [
        entry("leaf", 0x0C000001, ("n", "int"), ("s", "string"), type="Leaf"),
        entry("pair", 0x0C000002, ("a", "long"), ("b", "bytes"), type="Leaf"),
        entry("wide", 0x0C000003, ("x", "int128"), ("y", "int256"), ("h", "#"), ("d", "double"),
              type="Wide"),
        entry("node", 0x0C000004,
              ("flags", "#"), ("value", "Leaf"), ("kids", "flags.0?Vector<Node>"),
              ("next", "flags.1?Node"), ("tag", "flags.2?string"), type="Node"),
        entry("all", 0x0C000005,
              ("flags", "#"), ("flags2", "#"),
              ("i", "int"), ("l", "long"), ("u", "#"), ("d", "double"), ("s", "string"),
              ("b", "bytes"), ("ok", "Bool"), ("t", "true"), ("i128", "int128"),
              ("i256", "int256"),
              ("vi", "Vector<int>"), ("vl", "vector<long>"), ("vbool", "Vector<Bool>"),
              ("vs", "vector<string>"), ("vb", "Vector<bytes>"), ("vw", "vector<%Wide>"),
              ("vwn", "Vector<wide>"), ("vvi", "Vector<vector<int>>"), ("vo", "Vector<Leaf>"),
              ("vn", "vector<Node>"), ("vf", "Vector<flagged>"),
              ("o", "Leaf"), ("w", "%Wide"), ("w2", "wide"), ("any", "!X"), ("obj", "Object"),
              ("unk", "Whatever"),
              ("c_true", "flags.0?true"), ("c_bool", "flags.1?Bool"), ("c_int", "flags.2?int"),
              ("c_long", "flags.3?long"), ("c_i128", "flags.4?int128"),
              ("c_str", "flags.5?string"), ("c_vec", "flags.6?vector<int>"),
              ("c_bare", "flags.7?%Wide"), ("c_obj", "flags.8?Leaf"),
              ("c_vobj", "flags.9?Vector<Node>"), ("c_i256", "flags.10?int256"),
              ("c_double", "flags.11?double"), ("c_nat", "flags.12?#"),
              ("c_bytes", "flags.13?bytes"),
              ("f2_true", "flags2.0?true"), ("f2_bool", "flags2.1?Bool"),
              ("f2_vvb", "flags2.2?Vector<Vector<Bool>>"), ("f2_obj", "flags2.31?Node"),
              type="All"),
        entry("empty", 0x0C000006, type="Empty"),
        entry("flagged", 0x0C000007, ("flags", "#"), ("on", "flags.0?true"),
              ("n", "flags.1?int"), type="Flagged"),
        entry("holder", 0x0C000008, ("fs", "vector<%Flagged>"), ("e", "Empty"),
              ("q", "%Flagged"), ("with space", "string"), ("q'uo\\te", "int"), ("é", "true"),
              type="Holder"),
        entry("link", 0x0C000009, ("next", "Chain"), type="Chain"),
        entry("end", 0x0C00000A, type="Chain"),
        entry("self", 0x0C00000B, ("me", "%Self"), type="Self"),
        entry("row", 0x0C00000C, *_wide_row(), type="Row"),
    ],
    "methods": [
        method("all.get", 0x0C000010, ("id", "long"), ("which", "vector<string>"),
               ("hint", "Node"), ("w", "%Wide"), type="All"),
    ],
}
TLFORMS_TEXT = json.dumps(TLFORMS)
TL_SCHEMA = model.tl_schema(TLFORMS)
# By strictness; each codec of its own, so that calls on one never meet
# the blocks another keeps.
tl_codecs = {strict: Codec(TLFORMS_TEXT, wire="tl", strict=strict) for strict in (True, False)}

# TLGROUPS: fields that share a flag bit, two of a value, a `true` or a
# Bool with one of a value, in objects nested in others; parameters named
# "flags" and "flags2" that are no flag words (plain, and one conditional on
# "flags" beside others on its bit); a call `!User` whose entry names User,
# which is then any object; and a constructor of type Object beside places
# of that type. A strict codec takes a value only with every group whole;
# what it takes decodes to itself.
TLGROUPS = {
    "constructors": [
        entry("user", 0x0D000001, ("flags", "#"), ("bot", "flags.14?true"),
              ("name", "flags.1?string"), ("bot_version", "flags.14?int"), ("flags2", "#"),
              ("away", "flags2.1?true"), ("staff", "flags2.1?true"), ("id", "long"),
              ("notes", "flags.14?Vector<string>"), ("shown", "flags2.3?Bool"),
              ("seen", "flags2.3?long"), type="User"),
        entry("plain", 0x0D000002, ("flags", "int"), ("flags2", "string"), ("n", "long"),
              type="Plain"),
        entry("half", 0x0D000003, ("flags", "#"), ("flags2", "flags.2?int"), ("k", "flags.2?true"),
              ("p", "flags.34?plain"), ("alone", "flags.5?int"), type="Half"),
        entry("holder", 0x0D000004, ("users", "Vector<User>"), ("flags", "#"),
              ("one", "flags.0?User"), ("why", "flags.0?string"), ("half", "%Half"),
              ("any", "Object"), type="Holder"),
        entry("call", 0x0D000005, ("q", "!User"), ("u", "User"), ("us", "vector<User>"),
              type="Holder"),
        entry("packed", 0x0D000006, ("data", "bytes"), type="Object"),
    ],
    "methods": [
        method("user.get", 0x0D000010, ("flags", "#"), ("full", "flags.0?true"),
               ("id", "flags.0?long"), type="User"),
    ],
}
TL_GROUPS_SCHEMA = model.tl_schema(TLGROUPS)
tl_group_codecs = {strict: Codec(json.dumps(TLGROUPS), wire="tl", strict=strict)
                   for strict in (True, False)}

# The compact wire is Velto.tl's, value for value: each schema's codecs, by
# strictness, beside its parser.
COMPACT_SCHEMAS = (KINDS, QUIRKS, TLFORMS)
COMPACT_TEXT = [json.dumps(s) for s in COMPACT_SCHEMAS]
compact_parsers = [tl.TLParser(text) for text in COMPACT_TEXT]
compact_codecs = [{strict: Codec(text, wire="compact", strict=strict) for strict in (True, False)}
                  for text in COMPACT_TEXT]
# Those whose values decode to themselves once encoded (QUIRKS is not).
COMPACT_REGULAR = (True, False, True)
# Each schema's records by name, as a strict compact codec finds them.
COMPACT_BY_NAME = [model.records_by_name(s) for s in COMPACT_SCHEMAS]

# Faults of the native code that are reported and not yet fixed. The
# targets step over an input that shows one of these (and only these), so
# that fuzzing goes on past them; tests/test_fuzz_seeds.py keeps an input
# for each that must fail its target, with the fault no longer stepped
# over, until the fault is fixed and its name taken out of here.
KNOWN_FAULTS: set[str] = set()


def fault(name):
    """Steps over an input that shows the known fault `name` (seen where
    the target looks for it); any other fails the target."""
    assert name in KNOWN_FAULTS, f"fault: {name}"


DECODE_PASSES = (RecursionError, MemoryError)


DECODE_ERRORS = (DecodeError, IncompleteError)


def check_decode_error_form(error, buffer):
    assert type(error) in DECODE_ERRORS and isinstance(error, ValueError), repr(error)
    position, path = error.position, error.path
    assert type(position) is int and 0 <= position <= len(buffer) + 3, (position, len(buffer))
    assert type(path) is str and path.startswith("$"), path
    assert str(error).startswith(f"at byte {position} in {path}: "), str(error)
    detail = str(error)[len(f"at byte {position} in {path}: "):]
    # Only input that ends inside the message is incomplete.
    assert (type(error) is IncompleteError) == detail.startswith("the input ends inside "), str(error)
    # The id the schema has no constructor of, where that is the error.
    cid = error.constructor_id
    assert cid is None or (type(cid) is int and f"0x{cid:08x}" in detail), (cid, str(error))


def _decoded(call, *args):
    """(result, None) or (None, error) of a decode call, which may raise
    DecodeError (in its documented form) and what passes as it is."""
    try:
        return call(*args), None
    except DecodeError as error:
        check_decode_error_form(error, args[0])
        return None, error
    except DECODE_PASSES as error:
        return None, error


def _same_error(got, want):
    """The same error: the model's (or the reference's) type, and for a
    DecodeError its byte, path and message, whether it is incomplete, and
    the unknown id it names."""
    if isinstance(want, model.TLDecodeError):
        assert type(got) is (IncompleteError if want.incomplete else DecodeError), (got, want)
        assert (got.position, got.path, str(got)) == (want.position, want.path, str(want)), (
            str(got), str(want))
        assert got.constructor_id == want.constructor_id, (got.constructor_id, str(want))
    else:
        assert type(got) is type(want), (got, want)


def _stream_layout(data):
    """Where decode_from finds the message, and in what kind of buffer: the
    input behind a few bytes of another message, as bytes, a bytearray or a
    memoryview, by the input's length."""
    if "unaligned-offset" in KNOWN_FAULTS:
        offset = 4 * (len(data) % 3)
    else:
        offset = len(data) % 7
    buffer = b"\xa5" * offset + data
    kind = len(data) % 3
    return offset, (buffer, bytearray(buffer), memoryview(buffer))[kind]


def _tl_expected(outcome, data, strict, whole):
    """The model's `outcome` of a TL-mode decode of `data` (see
    model.tl_decode_both) as ((value, end), None) or (None, error); None
    for an input that shows a known fault."""
    if isinstance(outcome, BaseException):
        return None, outcome
    value, end = outcome
    if end > len(data):
        # The message's last byte string lacks its alignment bytes: a
        # strict codec refuses it at the input's end, a lenient one ends
        # there.
        if strict:
            return None, model.TLDecodeError(len(data), "$", f"{PADDING} (it has {len(data)} bytes)",
                                             incomplete=True)
        end = len(data)
    if whole and strict and end != len(data):
        left = len(data) - end
        return None, model.TLDecodeError(end, "$", f"{left} byte{'' if left == 1 else 's'} left "
                                                   "after the message (decode_from reads a stream)")
    return (value, end), None


def _tl_decode_checked(codec, data, strict, outcomes, **options):
    """decode of `data` (with the call's `options`: type=, results=)
    against the model's `outcomes`, and decode_from against decode;
    returns the decoded value or None."""
    expected = _tl_expected(outcomes[strict], data, strict, True)
    value, error = _decoded(functools.partial(codec.decode, **options), data)
    if expected is not None:
        want, want_error = expected
        if want_error is not None:
            assert error is not None, (value, want_error)
            _same_error(error, want_error)
        else:
            assert error is None, (error, want)
            assert same(value, want[0]), (value, want[0])
    _stream_agrees(codec, data, value, error, **options)
    return value


def _round_trip(codec, value, decoder=None, **options):
    """`value`, decoded, encodes to bytes that decode (by `decoder`, the
    codec itself unless given) to the same value, and encoding that gives
    the same bytes again; with the call's `options` (type=, results=)."""
    decoder = decoder or codec
    packed = codec.encode(value, **options)
    assert type(packed) is bytes and len(packed) % 4 == 0, packed
    again = decoder.decode(packed, **options)
    assert same(value, again), (value, again)
    assert codec.encode(again, **options) == packed
    return packed


def decode_tl(data, schema=TL_SCHEMA, codecs=tl_codecs):
    outcomes = model.tl_decode_both(schema, data)
    for strict in (True, False):
        value = _tl_decode_checked(codecs[strict], data, strict, outcomes)
        if value is not None:
            _round_trip(codecs[strict], value)


def _shifted(error, offset, size):
    """A DecodeError of a whole input as decode_from at `offset` of a buffer
    of `size` bytes gives it."""
    detail = str(error)[len(f"at byte {error.position} in {error.path}: "):]
    # The input's own length, which a packed message's, told likewise, is not.
    if detail.startswith("the input ends inside "):
        detail = detail.replace(f"(it has {size - offset} bytes)", f"(it has {size} bytes)")
    return f"at byte {error.position + offset} in {error.path}: {detail}"


TRAILING = " left after the message (decode_from reads a stream)"
PADDING = "the input ends inside the padding of the last byte string"


def _stream_agrees(codec, data, value, error, **options):
    """decode_from of the input behind a prefix agrees with decode's
    `value` or `error` (each with the call's `options`)."""
    offset, buffer = _stream_layout(data)
    got, got_error = _decoded(functools.partial(codec.decode_from, **options), buffer, offset)
    if got_error is not None and type(got_error) not in DECODE_ERRORS:
        assert type(error) is type(got_error), (error, got_error)
        return
    if error is None or (type(error) is DecodeError and str(error).endswith(TRAILING)):
        assert got_error is None, (got_error, value, error)
        assert got[1] <= len(buffer), (got, len(buffer))
        if error is None:
            assert same(got[0], value), (got, value)
            if codec.strict:
                assert got[1] == len(buffer), (got[1], len(buffer))
        else:
            assert error.position + offset == got[1], (error, got)
        return
    assert type(error) in DECODE_ERRORS, (error, got_error)
    assert got_error is not None, (got, error)
    assert type(got_error) is type(error), (got_error, error)
    assert str(got_error) == _shifted(error, offset, len(buffer)), (str(got_error), str(error))
    assert got_error.constructor_id == error.constructor_id, (got_error, error)


def decode_compact(index, data):
    """Both compact codecs of one schema against its parser: the lenient
    one's value is unpack's, or both fail; the strict one's is too, unless
    it refuses a nested object's type or bytes after the message. A codec
    stops at the first thing wrong, where unpack reads on to the end of the
    input (and may nest deeper meanwhile); up to that point they read
    alike, so a codec that reaches the depth bound finds unpack there too."""
    parser = compact_parsers[index]
    try:
        want, want_error = parser.unpack(data), None
    except (RuntimeError, ValueError, RecursionError) as error:
        check_decode_error(error, data)
        want, want_error = None, error
    for strict, codec in compact_codecs[index].items():
        value, error = _decoded(codec.decode, data)
        _stream_agrees(codec, data, value, error)
        if isinstance(error, RecursionError):
            assert isinstance(want_error, RecursionError), (error, want_error)
        elif error is None:
            assert want_error is None, (value, want_error)
            assert same(value, want), (value, want)
            if COMPACT_REGULAR[index]:
                _round_trip(codec, value)
        elif want_error is None:
            assert strict, (error, want)
            assert any(refusal in str(error) for refusal in (
                "expected a constructor of type", "expected a method for ")) or str(error).endswith(
                TRAILING) or PADDING in str(error), str(error)
        elif not strict:
            _incomplete_alike(error, want_error)


def _incomplete_alike(error, want_error):
    """A lenient compact codec's `error` against unpack's: both read alike
    up to the codec's first error, so unless the input ran out there
    (IncompleteError, where unpack reads on and may fail otherwise),
    unpack raised an error there too, and not its parse error."""
    assert type(error) is IncompleteError or type(want_error) is not RuntimeError, (error, want_error)


# decode: every input is a message for the TL-mode codecs of TLFORMS and
# TLGROUPS and for the compact codecs of each schema.

def decode(data):
    decode_tl(data)
    decode_tl(data, TL_GROUPS_SCHEMA, tl_group_codecs)
    for index in range(len(COMPACT_SCHEMAS)):
        decode_compact(index, data)


# ---------------------------------------------------------------------------
# encode: the input drives the grammar of values, for a codec of each wire
# mode and strictness.

# What EncodeError's cause may be: the codec's own refusals (ValueError),
# the conversions' errors, and what hostile code raises. Not
# AssertionError, which a check inside a hook raises, nor SystemError.
ENCODE_CAUSES = (TypeError, ValueError, OverflowError, RuntimeError, AttributeError, KeyError,
                 DeprecationWarning, Planted)
ENCODE_PASSES = (RecursionError, MemoryError, Planted)


def check_encode_error(error):
    assert type(error) is EncodeError and isinstance(error, ValueError), repr(error)
    path = error.path
    assert type(path) is str and path.startswith("$"), path
    assert str(error).startswith(path + ": "), (str(error), path)
    cause = error.__cause__
    assert isinstance(cause, ENCODE_CAUSES) and not isinstance(cause, RecursionError), repr(cause)


def check_path_in(value, path):
    """The path of an EncodeError leads into `value`: through dicts by keys
    they hold (the last may be a missing one) and lists and tuples by
    indexes they have."""
    steps = model.path_steps(path)
    for n, step in enumerate(steps):
        if type(step) is int:
            if not isinstance(value, (list, tuple)):
                return  # a vector given as an iterator: its elements are gone
            assert step < len(value), (path, n)
            value = value[step]
        else:
            assert isinstance(value, dict), (path, n, type(value))
            if step not in value:
                assert n == len(steps) - 1, (path, n)
                return
            value = value[step]


def _encode_outcome(call, value, errors=ENCODE_PASSES):
    """(bytes, None) or (None, error) of an encode call (or, with the errors
    it may raise, a pack); any exception other than the documented ones
    fails the target."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error", DeprecationWarning)
            EvilKey.armed = True
            packed = call(value)
    except EncodeError as error:
        check_encode_error(error)
        return None, error
    except errors as error:
        return None, error
    finally:
        EvilKey.armed = False
    assert type(packed) is bytes and len(packed) % 4 == 0, packed
    return packed, None


def _codec_reentry(codec, data, value):
    """A "reenter" attack on a codec: the same codec decodes and encodes a
    message of its own in the middle of its call."""
    def run():
        assert same(codec.decode(data), value)
        assert codec.encode(value) == data
    return run


def _parser_reentry(parser, data, value):
    """The same for a parser."""
    def run():
        assert parser.unpack(data) == value
        assert parser.pack(value) == data
    return run


_REENTRY_VALUE = {"_": "all.get", "id": -(1 << 60), "which": ["a", "\u00e9" * 300],
                  "hint": {"_": "node", "value": {"_": "leaf", "n": -1, "s": "x"}},
                  "w": {"x": -2, "y": 1 << 250, "h": 7, "d": 0.5}}
_REENTRY_BYTES = tl_codecs[True].encode(_REENTRY_VALUE)
_REENTRY_DECODED = tl_codecs[True].decode(_REENTRY_BYTES)
_GROUPS_REENTRY_BYTES = tl_group_codecs[True].encode(
    {"_": "call", "q": {"_": "user.get", "full": True, "id": 5}, "u": {"_": "packed", "data": b"p"},
     "us": [{"_": "user", "id": -1, "bot": True, "bot_version": 2, "notes": ["n" * 300]}]})
_GROUPS_REENTRY_DECODED = tl_group_codecs[True].decode(_GROUPS_REENTRY_BYTES)


class TLGrammar(Grammar):
    """Values for a TL-mode schema (TLFORMS unless told): mostly of the kind
    and range each place declares, with the fields a strict codec requires
    and the fields on one bit mostly present or absent together, so that
    strict encoding goes through about as often as it refuses."""

    def __init__(self, data, schema=None):
        super().__init__(data, ())
        self.schema = schema or TL_SCHEMA
        self.constructors = [r for r in self.schema.records if not r.is_method]
        self.methods = [r for r in self.schema.records if r.is_method]
        self.by_type = {}
        for record in self.constructors:
            self.by_type.setdefault(record.type_id, []).append(record)

    def obj(self, depth, expected=-1, bare=None, call=False):
        src = self.src
        if bare is None:
            b = src.byte()
            if b >= 232:
                self.steady = False
                return self.dress({"_": BAD_NAMES[b & 7]}, [], src.byte() % 16, depth)
            if b < 200 and expected >= 0:
                choices = self.by_type[expected]
            elif b < 200 and call:
                choices = self.methods
            else:
                choices = self.schema.records
            record = choices[b % len(choices)]
        else:
            record = bare
        # Mostly an exact dict or one that reads faithfully.
        shape = src.byte()
        shape = shape % 13 if shape < 224 else shape % 16
        fields = {}
        if bare is None:
            fields["_"] = record.name
        else:
            # A bare object may leave out its name, give it, or give another.
            b = src.byte()
            if b >= 128:
                fields["_"] = record.name if b < 250 else ("leaf", None, 5, "")[b & 3]
        present = {}  # (word, bit): whether the first field on it was given
        for p in record.params:
            b = src.byte()
            if p.role in tlmodel.FLAG_WORDS:
                if b >= 250:
                    fields[p.name] = self.value(depth + 1)
                continue
            if p.role == "conditional" and (p.word, p.mask) in present and b < 224:
                # The next field on a bit: mostly as the first one went.
                if not present[p.word, p.mask]:
                    if b % 3:
                        fields[p.name] = None if b % 3 == 1 or not p.by_bit else False
                    continue
            elif p.role == "conditional":
                present.setdefault((p.word, p.mask), b >= 120)
                if b < 110:
                    continue
                if b < 120:
                    fields[p.name] = None
                    continue
            elif b < 3:
                continue
            fields[p.name] = self.typed((p, 0), depth + 1) if b < 248 else self.value(depth + 1)
        return self.dress(fields, [p.name for p in record.params], shape, depth)

    def typed(self, place, depth):
        param, k = place
        src = self.src
        if depth > self.MAX_DEPTH or src.byte() >= 244:
            return self.value(depth)
        level = param.level(k)
        kind = level.kind
        b = src.byte()
        if kind in tlmodel.TL_SIZES and kind not in ("double", "Bool"):
            size = tlmodel.TL_SIZES[kind]
            if b < 200:
                return src.int_of(size, signed=bool(b & 1))
            if b < 216:
                # Just past either end of the range.
                bits = 8 * size
                return (1 << bits) + src.byte() if b & 1 else -(1 << (bits - 1)) - 1 - src.byte()
            if b < 224:
                return SubInt(src.int_of(size, signed=True))
            return (True, False, 2.5, -1.0, "7", None, b"1", 3)[b & 7]
        if kind == "double":
            if b < 200:
                return struct.unpack("<d", src.take(8).ljust(8, b"\0"))[0]
            if b < 216:
                return src.int_of(8, signed=True)
            if b < 224:
                return SubFloat(-0.25)
            return (10**400, True, "1.5", None)[b & 3]
        if kind == "string":
            if b < 232:
                return self.text(b)
            return SubStr("sub") if b < 240 else self.long_text(b)
        if kind == "bytes":
            if b < 200:
                return src.take(b % 24)
            chunk = src.take(b % 8)
            return (bytearray(chunk), memoryview(chunk), SubBytes(chunk), "text",
                    self.long_text(b).encode(), None, chunk, 5)[b & 7]
        if kind == "Bool":
            return bool(b & 1) if b < 192 else (0, 1, None, "x", 2, "", b"", 0.0)[b & 7]
        if kind == "true":
            return True if b < 192 else (False, None, 1, "x", True, 0)[b % 6]
        if kind in ("Vector", "vector"):
            items = [self.typed((param, k + 1), depth + 1) for _ in range(b % 5)]
            if b >= 248 and self.take_repeat():
                items *= 150  # a message past the first block
            how = src.byte()
            if how < 192:
                result = items if how & 1 else tuple(items)
                self.adopt(result)
                return result
            return self.sequence(items, how)
        if kind == "bare":
            return self.obj(depth, bare=level.bare)
        return self.obj(depth, expected=level.type_id, call=level.call)

    def self_holding(self):
        d = {"_": "link", "next": None}
        d["next"] = d
        return d


def _encode_tl(strict, data, groups=False):
    """A TL-mode codec of TLFORMS, or of TLGROUPS, on a value the TL
    grammar builds for it."""
    schema, codecs = (TL_GROUPS_SCHEMA, tl_group_codecs) if groups else (TL_SCHEMA, tl_codecs)
    codec = codecs[strict]
    grammar = TLGrammar(data, schema)
    value = grammar.obj(0)
    global reentry
    if groups:
        reentry = _codec_reentry(codec, _GROUPS_REENTRY_BYTES, _GROUPS_REENTRY_DECODED)
    else:
        reentry = _codec_reentry(codec, _REENTRY_BYTES, _REENTRY_DECODED)
    try:
        packed, error = _encode_outcome(codec.encode, value)
    finally:
        reentry = None
    if not grammar.steady:
        if packed is not None:
            _decoded(codecs[False].decode, packed)
        return
    if error is not None:
        if type(error) is EncodeError:
            check_path_in(value, error.path)
            detail = str(error)[len(error.path) + 2:]
            if " is set by " in detail:
                # A field its group requires: one the model finds so.
                unmet = model.tl_unmet(schema, value)
                assert unmet is None or (error.path, detail) in unmet, (str(error), unmet)
        return
    if groups and not strict and not model.tl_groups_even(schema, value):
        # A lenient codec sets the bit of a group left partial and writes
        # what it holds: the message need not decode.
        _decoded(codecs[False].decode, packed)
        return
    # What a steady value encodes to decodes, strictly too when the
    # encoding was strict, to what the model reads from it.
    decoded, decode_error = _decoded(codecs[False].decode, packed)
    assert decode_error is None, (decode_error, value, packed)
    assert same(decoded, model.tl_decode(schema, packed, 0, False)[0]), decoded
    assert codec.encode(decoded) == packed, (value, decoded)
    if strict:
        assert same(codecs[True].decode(packed), decoded)
        want = model.tl_encoded(schema, value)
        assert same(decoded, want), (decoded, want)


def _bytes_made(value, seen=None):
    """`value` with every bytearray and memoryview in its dicts, lists and
    tuples made bytes (dicts and lists changed in place)."""
    seen = set() if seen is None else seen
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    if id(value) in seen:
        return value
    seen.add(id(value))
    if isinstance(value, dict):
        for key in list(dict.keys(value)):
            dict.__setitem__(value, key, _bytes_made(dict.__getitem__(value, key), seen))
    elif isinstance(value, list):
        value[:] = [_bytes_made(item, seen) for item in value]
    elif type(value) is tuple:
        return tuple(_bytes_made(item, seen) for item in value)
    return value


UNKNOWN_NAME = "Unknown constructor: "


def codec_wording(error):
    """What a codec says where pack raised `error`: the same, but for a
    name that no record has, which a codec quotes."""
    text = str(error)
    if type(error) is ValueError and text.startswith(UNKNOWN_NAME):
        return f"{text[len(UNKNOWN_NAME):]!r} is not a constructor or method of the schema"
    return text


def _encode_compact(index, strict, data):
    """A compact codec against its schema's parser on two equal values,
    built alike from the input."""
    global current, reentry, collections_left
    current = index
    codec = compact_codecs[index][strict]
    grammar = Grammar(data, RECORDS[index])
    value = grammar.obj(0)
    reentry = _codec_reentry(codec, _INNER_BYTES[index], _INNER_DECODED[index])
    try:
        packed, error = _encode_outcome(codec.encode, value)
    finally:
        reentry = None
    # A "recompile" attack compiles into the module's parsers, which neither
    # of the two uses (and which the "reenter" attack leaves alone here):
    # both run on the same schema.
    _restore_parsers()
    parser = compact_parsers[index]
    twin = Grammar(data, RECORDS[index]).obj(0)
    if strict and packed is not None:
        # A strict codec takes any bytes-like object for bytes, as bytes.
        twin = _bytes_made(twin)
    reentry = _parser_reentry(parser, _INNER_BYTES[index], _INNER_DECODED[index])
    collections_left = FULL_COLLECTIONS
    try:
        want, want_error = _encode_outcome(parser.pack, twin, PACK_ERRORS)
    finally:
        reentry = None
    if packed is not None:
        assert want == packed, (value, packed, want)
    elif not strict:
        assert want_error is not None, (error, want)
        cause = error.__cause__ if type(error) is EncodeError else error
        assert type(cause) is type(want_error), (error, want_error)
        if not isinstance(cause, RecursionError):
            assert str(cause) == codec_wording(want_error), (error, want_error)
    if packed is not None:
        if strict and grammar.steady:
            model.check_compact_strict(COMPACT_BY_NAME[index], value)
        decode_compact(index, packed)


def encode(data):
    global collections_left
    if not data:
        return
    collections_left = FULL_COLLECTIONS
    strict = not data[0] & 1
    try:
        if data[0] & 2:
            _encode_compact((data[0] >> 2) & 1, strict, data[1:])
        else:
            _encode_tl(strict, data[1:], groups=bool(data[0] & 8))
    finally:
        _restore_parsers()


# ---------------------------------------------------------------------------
# resolve: the input is JSON text, as for compile. A document that Velto.tl
# compiles must compile for the compact wire alike, and for the TL wire
# unless a type text is one the language refuses (as the model reads them);
# then a value for each of the first entries is encoded and each entry's id
# followed by the input is decoded, against the model of that schema.

def _fare_alike(error, want):
    """Both built, or both failed with the same error. How deep the JSON
    nests before recursion stops depends on the stack in use: a
    RecursionError matches any outcome."""
    if isinstance(error, RecursionError) or isinstance(want, RecursionError):
        return
    assert type(error) is type(want) and str(error) == str(want), (error, want)


TL_SAMPLES = {"nat": 7, "int": -7, "long": -(1 << 40), "int128": -3, "int256": 1 << 200,
              "double": -2.5, "string": "s\u00e9", "bytes": b"\x00b", "Bool": True, "true": True}


def _tl_sample(param, k, made, depth):
    """A value for level `k` of `param`: an object is the last value made
    of its type (of any, for a place that takes any), or a bare one's
    fields; None where there is none."""
    level = param.level(k)
    kind = level.kind
    if kind in TL_SAMPLES:
        return TL_SAMPLES[kind]
    if kind in ("Vector", "vector"):
        item = _tl_sample(param, k + 1, made, depth + 1)
        return [] if item is None else [item, item]
    if depth > 4:
        return None
    if kind == "bare":
        return _tl_fields(level.bare, made, depth + 1)
    for value, record in reversed(made):
        if (level.type_id < 0 or record.type_id == level.type_id) and (
                record.is_method or not level.call):
            return value
    return None


def _tl_fields(record, made, depth=0):
    value = {"_": record.name}
    for p in record.params:
        if p.role not in tlmodel.FLAG_WORDS:
            sample = _tl_sample(p, 0, made, depth)
            if sample is not None:
                value[p.name] = sample
    return value


def _tl_probe(codecs, schema, entries, data):
    regular = _regular(entries, "tl")
    made = []
    for record in schema.records[:8]:
        value = _tl_fields(record, made)
        for strict, codec in codecs.items():
            packed, error = _encode_outcome(codec.encode, value)
            if packed is None:
                continue
            decoded = _tl_decode_checked(codecs[False], packed, False,
                                         model.tl_decode_both(schema, packed))
            if regular:
                assert decoded is not None, (value, packed)
                _round_trip(codec, decoded)
                if strict:
                    assert same(decoded, model.tl_encoded(schema, value)), (decoded, value)
                    made.append((value, record))
        message = struct.pack("<I", record.id) + data
        outcomes = model.tl_decode_both(schema, message)
        for strict, codec in codecs.items():
            value = _tl_decode_checked(codec, message, strict, outcomes)
            if value is not None and regular:
                _round_trip(codec, value)


def resolve(data):
    text = data.decode("utf-8", "surrogateescape")
    _, base_error = _outcome(lambda: tl.TLParser(text))
    if "no-types" in KNOWN_FAULTS and base_error is None and not json.loads(text).get(
            "constructors"):
        return
    try:
        document = json.loads(text)
    except (ValueError, RecursionError):
        document = None
    # A document of keys no document has is refused before it is compiled;
    # then the compile fails first, as Velto.tl's does.
    first_error = model.document_error(document) or base_error
    _, compact_error = _outcome(lambda: Codec(text, wire="compact"))
    _fare_alike(compact_error, first_error)
    codec, codec_error = _outcome(lambda: Codec(text, wire="tl"))
    if first_error is not None:
        _fare_alike(codec_error, first_error)
        return
    if isinstance(codec_error, RecursionError):
        return
    try:
        schema, want_error = model.tl_schema(document), None
    except ValueError as error:
        schema, want_error = None, error
    _fare_alike(codec_error, want_error)
    # The dict form fares as the text did, and is left as it was given.
    before = json.dumps(document)
    lenient, lenient_error = _outcome(lambda: Codec(document, wire="tl", strict=False))
    assert json.dumps(document) == before
    _fare_alike(lenient_error, codec_error)
    if schema is None or lenient is None:
        return
    entries = list(document.get("constructors") or []) + list(document.get("methods") or [])
    _tl_probe({True: codec, False: lenient}, schema, entries, data)


# ---------------------------------------------------------------------------
# typed: a message of a type text (decode(data, type=...), encode(value,
# type=...)). The first byte picks the codec (bit 0: lenient, bit 1: the
# compact wire, bit 2: encode), the next ones draw a type text of the
# schema (TLFORMS, or KINDS on the compact wire), mostly one that it reads,
# at times one it refuses; the rest is the message, or drives the grammar
# of values. A refused text is the ValueError the model gives, raised when
# the call starts; a TL-mode message reads as the model reads it, and a
# compact one as Velto.tl reads a field of that type.

TL_TYPE_NAMES = ("int", "long", "#", "int128", "int256", "double", "string", "bytes", "Bool",
                 "true", "Leaf", "Node", "All", "Wide", "Empty", "Flagged", "Holder", "Chain",
                 "Self", "Row", "Object", "leaf", "wide", "flagged", "%Wide", "%Flagged", "%Self",
                 "empty", "link")
COMPACT_TYPE_NAMES = ("int", "long", "#", "double", "string", "bytes", "byte", "Bool", "true",
                      "Leaf", "Node", "All", "Empty", "Raw", "Object", "leaf", "%Leaf", "node",
                      "%All")
# Texts no message is of: unknown names, calls, conditions, NULs, types
# that take no parameter given one, and what is no type at all.
REFUSED_TYPES = ("Usr", "!X", "!Leaf", "flags.0?int", "int\0", "Vector<int", "Vector<>", "a b",
                 "", "%Leaf", "%Nope", "Leaf<int>", "vector<true>", "Vector<%Empty>", "<int>",
                 "Vector<Usr>", "all.get", "Vector<!X>", "Vector", "vector")


def type_text(src, wire):
    """A type text drawn from `src`: up to three levels of Vector and
    vector around a name of the schema, or (rarely) a text it refuses."""
    b = src.byte()
    if b >= 236:
        return REFUSED_TYPES[src.byte() % len(REFUSED_TYPES)]
    names = TL_TYPE_NAMES if wire == "tl" else COMPACT_TYPE_NAMES
    text = names[src.byte() % len(names)]
    for _ in range(b % 4 if b < 160 else 0):
        outer = ("Vector", "vector")[src.byte() & 1] if wire == "tl" else "Vector"
        text = f"{outer}<{text}>"
    return text


def _refused_alike(call, text, want):
    """A call with a type text the schema cannot read raises the model's
    ValueError, as a ValueError that is no DecodeError or EncodeError."""
    try:
        call()
    except ValueError as error:
        assert type(error) is ValueError, repr(error)
        assert str(error) == str(want), (str(error), str(want))
        return
    raise AssertionError(f"type {text!r} was taken; the model refuses it: {want}")


def _typed_tl(strict, encoding, text, data):
    codec = tl_codecs[strict]
    try:
        param, refusal = model.tl_type(TL_SCHEMA, text), None
    except ValueError as error:
        param, refusal = None, error
    if refusal is not None:
        what = (lambda: codec.encode(None, type=text)) if encoding else (
            lambda: codec.decode(data, type=text))
        _refused_alike(what, text, refusal)
        return
    if encoding:
        grammar = TLGrammar(data)
        value = grammar.typed((param, 0), 1)
        packed, error = _encode_outcome(functools.partial(codec.encode, type=text), value)
        if not grammar.steady:
            return
        if type(error) is EncodeError:
            check_path_in(value, error.path)
        if packed is None:
            return
        decoded, decode_error = _decoded(functools.partial(tl_codecs[False].decode, type=text),
                                         packed)
        assert decode_error is None, (decode_error, value, packed)
        want = model.tl_decode(TL_SCHEMA, packed, 0, False, param)[0]
        assert same(decoded, want), (decoded, want)
        if strict:
            assert same(decoded, model.tl_encoded_value(TL_SCHEMA, value, param)), (decoded, value)
        return
    outcomes = model.tl_decode_both(TL_SCHEMA, data, 0, param)
    value = _tl_decode_checked(codec, data, strict, outcomes, type=text)
    if value is None:
        return
    _round_trip(codec, value, type=text)
    # Two of the message, as a stream: each as it was. (A message of no
    # bytes, `true` or a bare object of no fields, is none in a stream.)
    message = codec.encode(value, type=text)
    if not message:
        return
    stream = codec.iter_decode(message + message, type=text)
    assert same(list(stream), [value, value]), value
    assert stream.offset == 2 * len(message), (stream.offset, len(message))


def _wrapper(text):
    """KINDS with a record whose one field is of `text`, for Velto.tl: what
    a compact message of that type must read as."""
    document = {"constructors": KINDS["constructors"] + [entry("wrap", WRAP_ID, ("v", text))],
                "methods": KINDS["methods"]}
    return tl.TLParser(document)


WRAP_ID = 0x0AFFFFF0


def _typed_compact(strict, encoding, text, data):
    codec = compact_codecs[0][strict]
    try:
        model.compact_type(KINDS, text)
        refusal = None
    except ValueError as error:
        refusal = error
    if refusal is not None:
        what = (lambda: codec.encode(None, type=text)) if encoding else (
            lambda: codec.decode(data, type=text))
        _refused_alike(what, text, refusal)
        return
    parser = _wrapper(text)
    if encoding:
        grammar = Grammar(data, RECORDS[0])
        value = grammar.typed(text, 1)
        packed, error = _encode_outcome(functools.partial(codec.encode, type=text), value)
        if packed is None or not grammar.steady:
            return
        twin = Grammar(data, RECORDS[0]).typed(text, 1)
        if strict:
            twin = _bytes_made(twin)
        assert parser.pack({"_": "wrap", "v": twin}) == tlmodel.word(WRAP_ID) + packed, (value, packed)
        data = packed
    try:
        want, want_error = parser.unpack(tlmodel.word(WRAP_ID) + data), None
    except (RuntimeError, ValueError, RecursionError) as error:
        want, want_error = None, error
    value, error = _decoded(functools.partial(codec.decode, type=text), data)
    _stream_agrees(codec, data, value, error, type=text)
    if isinstance(error, RecursionError):
        assert isinstance(want_error, RecursionError), (error, want_error)
    elif error is None:
        assert want_error is None, (value, want_error)
        assert same(value, want["v"]), (value, want)
        _round_trip(codec, value, type=text)
    elif want_error is None:
        assert strict, (error, want)
        assert "expected a constructor of type" in str(error) or str(error).endswith(TRAILING) or (
            PADDING in str(error)), str(error)
    elif not strict:
        _incomplete_alike(error, want_error)


def typed(data):
    if len(data) < 2:
        return
    global collections_left
    collections_left = FULL_COLLECTIONS
    strict, compact, encoding = not data[0] & 1, bool(data[0] & 2), bool(data[0] & 4)
    src = Source(data[1:])
    text = type_text(src, "compact" if compact else "tl")
    rest = data[1 + src.pos:]
    (_typed_compact if compact else _typed_tl)(strict, encoding, text, rest)


# ---------------------------------------------------------------------------
# services: a message of a service schema (results of calls, containers of
# envelopes, errors, packed objects), whose places of any object hold the
# objects of an API schema beside it (objects=), and vectors whose type a
# results= callback says from the enclosing object (a request, a method's
# name or a type text). The first byte picks the codec (bit 0: lenient,
# bit 1: no results=, bit 2: no packed=), the second the answer at the top
# (the requests by "req" elsewhere); the rest is the message, read against
# the model with the same callback, which sees the same objects so far.

SERVICE = {
    "constructors": [
        entry("svc.result", 0x5E000001, ("req", "long"), ("result", "Object"), type="Result"),
        entry("svc.error", 0x5E000002, ("code", "int"), ("text", "string"), type="Error"),
        entry("svc.container", 0x5E000003, ("messages", "vector<%Envelope>"), type="Container"),
        entry("envelope", 0x5E000004, ("id", "long"), ("seq", "int"), ("size", "int"),
              ("body", "Object"), type="Envelope"),
        entry("packed", 0x5E000005, ("data", "bytes"), type="Object"),
        entry("svc.ack", 0x5E000006, ("ids", "Vector<long>"), type="Ack"),
        entry("svc.pong", 0x5E000007, ("id", "long"), type="Pong"),
        entry("svc.text", 0x5E000008, ("raw", "string"), ("note", "string"), type="Text"),
    ],
    "methods": [
        method("svc.ping", 0x5E000010, ("id", "long"), type="Pong"),
    ],
}
API = {
    "constructors": [
        entry("user", 0x6A000001, ("flags", "#"), ("id", "long"), ("name", "flags.0?string"),
              ("bot", "flags.1?true"), type="User"),
        entry("group", 0x6A000002, ("id", "long"), ("title", "string"), ("members", "Vector<User>"),
              type="Group"),
        entry("api.note", 0x6A000003, ("text", "string"), ("about", "Object"), type="Note"),
        entry("api.blob", 0x6A000004, ("data", "string"), type="Blob"),
    ],
    "methods": [
        method("users.get", 0x6A000010, ("ids", "Vector<long>"), type="Vector<User>"),
        method("user.get", 0x6A000011, ("id", "long"), type="User"),
        method("group.get", 0x6A000012, ("id", "long"), type="Group"),
        method("counts.get", 0x6A000013, type="Vector<int>"),
        method("help.ping", 0x6A000014, type="Bool"),
        method("wrap.call", 0x6A000015, ("flags", "#"), ("query", "!X"), type="X"),
        method("wrap.twice", 0x6A000016, ("query", "!X"), type="X"),
    ],
}
PACKING = ("packed", "data")
SERVICE_BINARY = ("svc.text.raw",)
API_BINARY = ("api.blob.data",)
api_codec = Codec(API, binary=API_BINARY)
API_SCHEMA = model.tl_schema(API, API_BINARY)
SERVICE_SCHEMAS = {packing: model.tl_schema(SERVICE, SERVICE_BINARY + (("packed.data",) if packing else ()))
                   for packing in (True, False)}
# By (strict, packing): each codec of its own.
service_codecs = {(strict, packing): Codec(SERVICE, objects=api_codec, binary=SERVICE_BINARY,
                                           packed=PACKING if packing else None, strict=strict)
                  for strict in (True, False) for packing in (True, False)}


class Planted2(LookupError):
    """What a results= callback raises for a request it does not know."""


# What results= answers: requests, methods' names, type texts, and answers
# a codec refuses (a wrapper by its name or without its query, a name of
# nothing, a constructor of nothing, no text at all, a raising callback).
RESULT_ANSWERS = (
    {"_": "users.get", "ids": [1, 2]}, "users.get", "counts.get",
    {"_": "wrap.call", "query": {"_": "users.get", "ids": []}},
    {"_": "wrap.twice", "query": {"_": "wrap.call", "query": "counts.get"}},
    "Vector<long>", "vector<int>", "Vector<Object>", "Vector<%Envelope>", "Vector<User>",
    "Vector<vector<long>>", "user", "svc.result", {"_": "user.get", "id": 1}, "help.ping",
    "wrap.call", {"_": "wrap.call"}, "Usr", 5, None, {"_": 5}, {"_": "nope"}, {"_": "user"},
    "svc.ping", "Vector<Usr>", "raise", "Vector<Blob>", "Vector<Text>",
)


class Results:
    """A results= callback: the answer for the top (None) is `top`'s, and
    for an object the one its "req" (else its "id", else 0) picks. Keeps
    what each call was given, as it was then."""

    def __init__(self, top):
        self.top = top
        self.seen = []

    def __call__(self, enclosing):
        self.seen.append(None if enclosing is None else dict(enclosing))
        if enclosing is None:
            pick = self.top
        else:
            pick = enclosing.get("req", enclosing.get("id", 0))
            pick = pick if type(pick) is int else 0
        answer = RESULT_ANSWERS[pick % len(RESULT_ANSWERS)]
        if answer == "raise":
            raise Planted2("no such request")
        return answer


def services(data):
    if len(data) < 2:
        return
    strict, asking, packing = not data[0] & 1, not data[0] & 2, not data[0] & 4
    message = data[2:]
    schema = SERVICE_SCHEMAS[packing]
    codec = service_codecs[strict, packing]
    lenient = service_codecs[False, packing]
    want_asked = Results(data[1]) if asking else None
    call = model.TLCall(API_SCHEMA, want_asked, PACKING if packing else None)
    outcomes = model.tl_decode_both(schema, message, 0, None, call)
    asked = Results(data[1]) if asking else None
    options = {"results": asked} if asking else {}
    value = _tl_decode_checked(codec, message, strict, outcomes, **options)
    if asking and not strict:
        # The callback saw what the model's did, in the same order, on the
        # first decode (decode_from follows it).
        seen = asked.seen[:len(want_asked.seen)]
        assert same(seen, want_asked.seen), (seen, want_asked.seen)
    if value is None:
        return
    # What decodes encodes back, an object of either schema by its name
    # and each vector as results= says, to a message that decodes alike.
    again = Results(data[1]) if asking else None
    _round_trip(codec, value, lenient, **({"results": again} if asking else {}))


# ---------------------------------------------------------------------------
# packed: objects of the packing constructor, nested, whole or damaged. The
# first byte picks the codec (bit 0: lenient, bits 1-2: the limits, bit 3:
# zlib's header rather than gzip's, bit 4: results= too), the second how
# deep the packing nests (bits 0-1) and what is done to it (bits 2-4: left
# whole, cut short, a byte flipped, bytes after it, a bomb in place of the
# innermost, no gzip data at all, nothing, half of it; bit 5: the damage at
# the outermost rather than the innermost), the third where; the rest is
# the innermost message. What decodes is the model's value, what fails the
# model's DecodeError; a bomb never takes more memory than the limit says,
# and what decodes encodes back, packed again above a size.

PACKED_ID = 0x5E000005
# (packed_limit, packed_ratio) by the two bits: the codec's own, a small
# limit over the whole call, a ratio that a bomb passes by far, both.
LIMITS = ((None, None), (4096, None), (None, 2), (1 << 16, 8))
packed_codecs = {}


def packed_codec(strict, limits, above=None):
    key = (strict, limits, above)
    if key not in packed_codecs:
        limit, ratio = LIMITS[limits]
        packed_codecs[key] = Codec(SERVICE, objects=api_codec, binary=SERVICE_BINARY, packed=PACKING,
                                   packed_limit=limit, packed_ratio=ratio, pack_above=above,
                                   strict=strict)
    return packed_codecs[key]


# Zeros that inflate past 1 MiB (the room of any packed message), past the
# ratio of a codec that keeps the default, and past its limit.
BOMB_SIZES = ((1 << 20) + 1, 9 << 20, 33 << 20)
BOMBS = [zlib.compress(bytes(size), 9) for size in BOMB_SIZES]


def _compress(data, zlib_header):
    if zlib_header:
        return zlib.compress(data)
    return gzip_bytes(data)


def gzip_bytes(data):
    # A gzip stream of no name and no time, so that equal data packs alike.
    deflater = zlib.compressobj(6, zlib.DEFLATED, 31)
    return deflater.compress(data) + deflater.flush()


def _damage(packed, how, at, src):
    if how == 1:
        return packed[:at % (len(packed) + 1)]
    if how == 2 and packed:
        i = at % len(packed)
        return packed[:i] + bytes([packed[i] ^ (src.byte() | 1)]) + packed[i + 1:]
    if how == 3:
        return packed + src.take(1 + at % 8)
    if how == 5:
        return src.take(at % 16) or b"\x00"
    if how == 6:
        return b""
    if how == 7:
        return packed[:len(packed) // 2]
    return packed


def packed(data):
    if len(data) < 3:
        return
    strict, limits = not data[0] & 1, (data[0] >> 1) & 3
    zlib_header, asking, through = bool(data[0] & 8), bool(data[0] & 16), bool(data[0] & 32)
    depth, how, outermost = data[1] & 3, (data[1] >> 2) & 7, bool(data[1] & 32)
    at = data[2]
    src = Source(bytes(reversed(data[3:])))  # the damage's own choices
    message = data[3:]
    bomb = None
    for level in range(depth + 1):
        if how == 4 and level == 0:
            bomb = BOMBS[at % len(BOMBS)]
            payload = bomb
        else:
            payload = _compress(message, zlib_header)
        if how not in (0, 4) and level == (depth if outermost else 0):
            payload = _damage(payload, how, at, src)
        message = tlmodel.word(PACKED_ID) + tlmodel.tl_bytes(payload)
    # At the top, or as a call's result.
    if at & 1:
        message = tlmodel.word(0x5E000001) + (at).to_bytes(8, "little") + message
    if through:
        _through_api(strict, limits, message, asking, at)
        return
    codec = packed_codec(strict, limits)
    limit, ratio = LIMITS[limits]
    want_asked = Results(at) if asking else None
    call = model.TLCall(API_SCHEMA, want_asked, PACKING, limit or model.PACKED_LIMIT,
                        ratio or model.PACKED_RATIO)
    outcomes = model.tl_decode_both(SERVICE_SCHEMAS[True], message, 0, None, call)
    options = {"results": Results(at)} if asking else {}
    if bomb is not None:
        value, peak = _bounded(codec, message, strict, outcomes, options)
        _check_bounded(peak, bomb, limits)
    else:
        value = _tl_decode_checked(codec, message, strict, outcomes, **options)
    if value is None:
        return
    # Written again with every nested object above a size packed: the
    # same value.
    above = (0, 16, 64, 1024)[at % 4]
    packer = packed_codec(strict, limits, above)
    options = {"results": Results(at)} if asking else {}
    written, error = _encode_outcome(functools.partial(packer.encode, **options), value)
    assert error is None, (error, value)
    again, error = _decoded(functools.partial(codec.decode, **options), written)
    assert error is None and same(again, value), (error, again, value)


def _bounded(codec, message, strict, outcomes, options):
    """The decode of a message that holds a bomb, as the model says, and
    the most memory it took meanwhile."""
    import tracemalloc
    tracemalloc.start()
    try:
        value = _tl_decode_checked(codec, message, strict, outcomes, **options)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return value, peak


def _check_bounded(peak, bomb, limits):
    # Inflating stops one byte past the most a packed message may take.
    limit, ratio = LIMITS[limits]
    most = min(limit or model.PACKED_LIMIT,
               max(len(bomb) * (ratio or model.PACKED_RATIO), model.PACKED_ROOM))
    assert peak < 3 * most + (4 << 20), (peak, most)


# The API's codecs whose objects= is a packing service codec: by (strict,
# limits).
through_codecs = {}


def _through_api(strict, limits, message, asking, at):
    """The service message as what an API note holds at its place of any
    object: read by the service codec's schema, the packing constructor a
    plain object there (the API codec packs nothing)."""
    key = (strict, limits)
    if key not in through_codecs:
        through_codecs[key] = Codec(API, binary=API_BINARY, objects=packed_codec(strict, limits),
                                    strict=strict)
    codec = through_codecs[key]
    message = tlmodel.word(0x6A000003) + tlmodel.tl_bytes(b"n") + message
    want_asked = Results(at) if asking else None
    call = model.TLCall(SERVICE_SCHEMAS[True], want_asked, None, other_packed=PACKING[0])
    outcomes = model.tl_decode_both(API_SCHEMA, message, 0, None, call)
    options = {"results": Results(at)} if asking else {}
    _tl_decode_checked(codec, message, strict, outcomes, **options)
