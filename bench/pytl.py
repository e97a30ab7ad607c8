"""A pure-Python TL codec, generated from a schema: the baseline Velto must beat.

This is how Python TL libraries are written when they are written for speed,
and it is meant to be the strongest such baseline, not a strawman:

- one generated function per constructor for decoding and one for encoding,
  with the field layout unrolled into straight-line code;
- neighbouring fixed-width fields (the constructor id, flag words, `int`,
  `long`, `double`, plain `Bool`) read or written by one precompiled
  `struct.Struct` call;
- vectors of numbers read and written by one `struct` call for the whole
  vector; text and byte strings framed inline, without helper calls;
- encoding appends the pieces to a list and joins them once at the end, so a
  large `bytes` value is copied exactly once, into the result;
- helpers are bound as default arguments, so the hot code reads locals only.

It speaks the same wire format as `Velto.tl` and builds the same values for
the messages that `TLParser.pack` writes, as `tests/test_bench.py` checks on
every shape of the benchmark: the same bytes from the same dicts, the same
dicts from the same bytes. It trusts its input more than Velto does (it does
not check every value's type or range), which only makes it faster.

    codec = Codec(schema_document)
    data = codec.pack(value)
    value = codec.unpack(data)
"""

import struct
import sys
from pathlib import Path

# The type texts are read by the facts the suite holds the compiler to
# (testing/tlmodel.py), at schema-compile time only: the generated code
# never calls into them.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from testing import tlmodel  # noqa: E402

VECTOR_ID = tlmodel.VECTOR_ID

_FIXED = {"int": "I", "long": "Q", "double": "d"}


class _Param:
    def __init__(self, index, name, text):
        self.var = f"v{index}"
        self.name = name
        self.kind = tlmodel.classify(text)
        # The first level's kind alone: the benchmark's schema has no vector
        # whose elements are vectors.
        self.element = tlmodel.element_kinds(text)[0] if self.kind == "vector" else None
        self.word = None  # for a conditional field: "flags" or "flags2"
        self.mask = 0
        condition = tlmodel.condition(text)
        if condition is not None:
            word, bit = condition
            self.word = tlmodel.FLAG_WORDS[word]
            self.mask = 1 << bit
        if name in tlmodel.FLAG_WORDS:
            self.kind = "word"

    @property
    def fixed(self):
        """Read and written as one fixed-width struct field."""
        return self.word is None and self.kind in ("word", "int", "long", "double", "bool")


class _Source:
    """Lines of generated code, and the constants they need."""

    def __init__(self, constants):
        self.lines = []
        self.constants = constants
        self.used = set()

    def emit(self, depth, line):
        self.lines.append("    " * depth + line)

    def struct(self, fmt, method):
        name = f"{method[0]}_{fmt}"
        if name not in self.constants:
            self.constants[name] = getattr(struct.Struct("<" + fmt), method)
        self.used.add(name)
        return name

    def helper(self, name):
        self.used.add(name)
        return name


def _fmt(param):
    return "I" if param.kind in ("word", "int", "bool") else _FIXED[param.kind]


# Decoding -----------------------------------------------------------------

def _read_framed(src, depth, target, decode):
    """Inline read of a length-prefixed byte string at `pos` into `target`."""
    tail = ".decode()" if decode else ""
    src.emit(depth, "n = data[pos]")
    src.emit(depth, "if n < 254:")
    src.emit(depth + 1, f"{target} = data[pos + 1:pos + 1 + n]{tail}")
    src.emit(depth + 1, "pos += (n + 4) & -4")
    src.emit(depth, "else:")
    u = src.struct("I", "unpack_from")
    src.emit(depth + 1, f"n = {u}(data, pos)[0] >> 8")
    src.emit(depth + 1, f"{target} = data[pos + 4:pos + 4 + n]{tail}")
    src.emit(depth + 1, "pos += (n + 7) & -4")


def _read_value(src, depth, target, kind, element=None):
    if kind in ("int", "long", "double", "bool"):
        u = src.struct(_fmt_kind(kind), "unpack_from")
        src.emit(depth, f"{target} = {u}(data, pos)[0]")
        src.emit(depth, f"pos += {8 if kind in ('long', 'double') else 4}")
        if kind == "bool":
            src.emit(depth, f"{target} = {target} != 0")
    elif kind in ("string", "bytes"):
        _read_framed(src, depth, target, kind == "string")
    elif kind == "object":
        u = src.struct("I", "unpack_from")
        dec = src.helper("DEC")
        src.emit(depth, f"{target}, pos = {dec}[{u}(data, pos)[0]](data, pos + 4)")
    else:
        _read_vector(src, depth, target, element)


def _fmt_kind(kind):
    return {"int": "I", "bool": "I", "long": "Q", "double": "d"}[kind]


def _read_vector(src, depth, target, element):
    u = src.struct("II", "unpack_from")
    src.emit(depth, f"vid, count = {u}(data, pos)")
    src.emit(depth, f"if vid != {VECTOR_ID}:")
    src.emit(depth + 1, "raise ValueError(f'Invalid vector ID: 0x{vid:08x}')")
    src.emit(depth, "pos += 8")
    if element in ("int", "long", "double", "bool"):
        size = 8 if element in ("long", "double") else 4
        fmt = _fmt_kind(element)
        unpack_from = src.helper("unpack_from")
        src.emit(depth, f"{target} = list({unpack_from}(f'<{{count}}{fmt}', data, pos))")
        if element == "bool":
            src.emit(depth, f"{target} = [x != 0 for x in {target}]")
        src.emit(depth, f"pos += {size} * count")
        return
    src.emit(depth, f"{target} = []")
    src.emit(depth, f"add = {target}.append")
    src.emit(depth, "for _ in range(count):")
    if element == "object":
        u = src.struct("I", "unpack_from")
        dec = src.helper("DEC")
        src.emit(depth + 1, f"x, pos = {dec}[{u}(data, pos)[0]](data, pos + 4)")
    else:
        _read_framed(src, depth + 1, "x", element == "string")
    src.emit(depth + 1, "add(x)")


def _decoder(constructor, params, constants):
    src = _Source(constants)
    known = set()  # flag words read so far: a test of a later word sees 0
    run = []

    def flush():
        if not run:
            return
        fmt = "".join(_fmt(p) for p in run)
        u = src.struct(fmt, "unpack_from")
        names = ", ".join(p.var if p.kind != "word" else p.name for p in run)
        src.emit(1, f"{names}{',' if len(run) == 1 else ''} = {u}(data, pos)")
        src.emit(1, f"pos += {struct.calcsize('<' + fmt)}")
        for p in run:
            if p.kind == "bool":
                src.emit(1, f"{p.var} = {p.var} != 0")
            if p.kind == "word":
                known.add(p.name)
        run.clear()

    for p in params:
        if p.fixed:
            run.append(p)
            continue
        flush()
        if p.word is None:
            _read_value(src, 1, p.var, p.kind, p.element)
        elif p.word not in known:
            src.emit(1, f"{p.var} = {'False' if p.kind == 'bool' else 'None'}")
        elif p.kind == "bool":
            src.emit(1, f"{p.var} = ({p.word} & {p.mask}) != 0")
        else:
            src.emit(1, f"if {p.word} & {p.mask}:")
            _read_value(src, 2, p.var, p.kind, p.element)
            src.emit(1, "else:")
            src.emit(2, f"{p.var} = None")
    flush()
    fields = "".join(f", {p.name!r}: {p.var}" for p in params if p.kind != "word")
    src.emit(1, f"return {{'_': {constructor['name']!r}{fields}}}, pos")
    defaults = "".join(f", {name}={name}" for name in sorted(src.used))
    head = f"def decode_{constructor['index']}(data, pos{defaults}):"
    return "\n".join([head] + src.lines)


# Encoding -----------------------------------------------------------------

def _write_framed(src, depth, value, encode):
    """Inline append of `value` as a length-prefixed byte string."""
    head, pad = src.helper("HEAD"), src.helper("PAD")
    if encode:
        src.emit(depth, f"b = {value}.encode()")
        value = "b"
    src.emit(depth, f"n = len({value})")
    src.emit(depth, "if n < 254:")
    src.emit(depth + 1, f"add({head}[n]); add({value}); add({pad}[~n & 3])")
    src.emit(depth, "else:")
    p = src.struct("I", "pack")
    src.emit(depth + 1, f"add({p}((n << 8) | 254)); add({value}); add({pad}[-n & 3])")


def _write_value(src, depth, value, kind, element=None):
    if kind in ("int", "long", "double", "bool"):
        p = src.struct(_fmt_kind(kind), "pack")
        src.emit(depth, f"add({p}({value}))")
    elif kind in ("string", "bytes"):
        _write_framed(src, depth, value, kind == "string")
    elif kind == "object":
        enc = src.helper("ENC")
        src.emit(depth, f"x = {value}")
        src.emit(depth, f"{enc}[x['_']](x, add)")
    else:
        _write_vector(src, depth, value, element)


def _write_vector(src, depth, value, element):
    src.emit(depth, f"x = {value}")
    if element in ("int", "long", "double", "bool"):
        pack = src.helper("pack")
        src.emit(depth, "count = len(x)")
        src.emit(depth, f"add({pack}(f'<II{{count}}{_fmt_kind(element)}', {VECTOR_ID}, count, *x))")
        return
    p = src.struct("II", "pack")
    src.emit(depth, f"add({p}({VECTOR_ID}, len(x)))")
    if element == "object":
        enc = src.helper("ENC")
        src.emit(depth, "for e in x:")
        src.emit(depth + 1, f"{enc}[e['_']](e, add)")
    else:
        src.emit(depth, "for e in x:")
        _write_framed(src, depth + 1, "e", element == "string")


def _encoder(constructor, params, constants):
    src = _Source(constants)
    # The flag words first: each is computed from the values present.
    words = [p.name for p in params if p.kind == "word"]
    for word in words:
        src.emit(1, f"{word} = 0")
    for p in params:
        if p.word is None or p.kind == "word":
            continue
        src.emit(1, f"{p.var} = o.get({p.name!r})")
        test = f"{p.var} is True" if p.kind == "bool" else f"{p.var} is not None"
        if p.word in words:
            src.emit(1, f"if {test}:")
            src.emit(2, f"{p.word} |= {p.mask}")
    run = [("I", str(constructor["id"]))]

    def flush():
        if not run:
            return
        fmt = "".join(f for f, _ in run)
        if all(v.isdigit() for _, v in run):
            name = f"ID_{constructor['index']}"
            src.constants[name] = struct.pack("<" + fmt, *(int(v) for _, v in run))
            src.used.add(name)
            src.emit(1, f"add({name})")
        else:
            p = src.struct(fmt, "pack")
            src.emit(1, f"add({p}({', '.join(v for _, v in run)}))")
        run.clear()

    for p in params:
        if p.kind == "word":
            run.append(("I", p.name))
        elif p.fixed:
            run.append((_fmt(p), f"o[{p.name!r}]"))
        elif p.word is None:
            flush()
            _write_value(src, 1, f"o[{p.name!r}]", p.kind, p.element)
        elif p.kind != "bool":
            flush()
            src.emit(1, f"if {p.var} is not None:")
            _write_value(src, 2, p.var, p.kind, p.element)
    flush()
    defaults = "".join(f", {name}={name}" for name in sorted(src.used))
    head = f"def encode_{constructor['index']}(o, add{defaults}):"
    return "\n".join([head] + src.lines)


class Codec:
    """The generated decoder and encoder of one schema document (JSON form)."""

    def __init__(self, document):
        entries = list(document.get("constructors", ())) + list(document.get("methods", ()))
        constants = {
            "DEC": {},
            "ENC": {},
            "HEAD": [bytes((n,)) for n in range(254)],
            "PAD": [b"", b"\0", b"\0\0", b"\0\0\0"],
            "pack": struct.pack,
            "unpack_from": struct.unpack_from,
        }
        sources = []
        plan = []
        for index, entry in enumerate(entries):
            name = entry.get("predicate") or entry.get("method") or entry.get("type", "")
            constructor = {"index": index, "name": name, "id": int(entry["id"]) & 0xFFFFFFFF}
            params = [_Param(i, p["name"], p["type"]) for i, p in enumerate(entry.get("params", ()))]
            sources.append(_decoder(constructor, params, constants))
            sources.append(_encoder(constructor, params, constants))
            plan.append(constructor)
        # The functions bind their helpers as default arguments, which are
        # evaluated when each `def` runs: every constant exists by then.
        self.source = "\n\n".join(sources) + "\n"
        namespace = dict(constants)
        exec(compile(self.source, "<pytl generated>", "exec"), namespace)
        decoders, encoders = constants["DEC"], constants["ENC"]
        for constructor in plan:
            # A later entry with the same id or name replaces the earlier one,
            # as in the compiler's indexes.
            decoders[constructor["id"]] = namespace[f"decode_{constructor['index']}"]
            encoders[constructor["name"]] = namespace[f"encode_{constructor['index']}"]
        self._decoders = decoders
        self._encoders = encoders
        self._first = struct.Struct("<I").unpack_from

    def unpack(self, data):
        return self._decoders[self._first(data, 0)[0]](data, 4)[0]

    def pack(self, value):
        out = []
        self._encoders[value["_"]](value, out.append)
        return b"".join(out)
