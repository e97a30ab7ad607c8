"""The grammar of Python values, hostile ones among them, and the targets
it drives: `pack` (Velto.tl), `encode` and `typed` (Velto.Codec); see
targets.py. The attacks' state (the parser in use, what a reentry calls,
the collections left) lives here with every function that sets it."""

import functools
import gc
import math
import struct
import warnings

import Velto.tl as tl
from Velto import EncodeError

# targets_tl puts the checkout's testing/ and fuzz/model.py on the path.
from targets_tl import KINDS, MODELS, RECORDS, SCHEMA_TEXT, decode_checked, parsers, same
from targets_codec import (COMPACT_BY_NAME, PADDING, TL_GROUPS_SCHEMA, TL_SCHEMA, TRAILING,
                           _decoded, _incomplete_alike, _round_trip, _stream_agrees,
                           _tl_decode_checked, compact_codecs, compact_parsers, decode_compact,
                           tl_codecs, tl_group_codecs)
from testing import support, tlmodel
from testing.support import (FickleDict, GetDict, HasGet, Planted, SubBytes, SubFloat, SubInt,
                             SubStr, entry)
import model


_dirty = False  # a hostile hook compiled something else into a parser


def _restore_parsers():
    global _dirty
    if _dirty:
        parsers[:] = [tl.TLParser(text) for text in SCHEMA_TEXT]
        _dirty = False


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
    cause = error.__cause__  # None where the message says all of it
    assert cause is None or isinstance(cause, ENCODE_CAUSES) and not isinstance(cause, RecursionError), repr(cause)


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
        if cause is None:
            # An error of Velto.tl's own is told by the message alone.
            kind = "" if type(want_error) is ValueError else f"{type(want_error).__name__}: "
            assert str(error) == f"{error.path}: {kind}{codec_wording(want_error)}", (error, want_error)
        else:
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
