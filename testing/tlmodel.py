"""The facts of TL that the compiler and the codec are checked against.

Written from the rules of the schema language and the wire, never from the
native code: the suite holds the compiler to them (tests/test_schema.py),
the fuzz model decodes by them (fuzz/model.py), and the pure-Python peer of
the benchmark generates its code from them (bench/pytl.py).
"""

import struct

VECTOR_ID = 0x1CB5C415

# The parameters that hold the bits of an object's conditional ones; a
# condition on any other word reads the first.
FLAG_WORDS = ("flags", "flags2")

_KIND_OF = {"int": "int", "#": "int", "long": "long", "double": "double", "string": "string",
            "bytes": "bytes", "byte": "bytes", "Bool": "bool", "true": "bool"}


def proper(text):
    """The piece of a type text that is classified: of a conditional text
    `W.N?T`, the piece between the first "?" and the next one."""
    return text.split("?")[1] if "?" in text else text


def classify(text):
    """The value kind of a type text: "int", "long", "double", "string",
    "bytes", "bool", "vector" (any text that starts with "Vector") or
    "object"."""
    text = proper(text)
    if text in _KIND_OF:
        return _KIND_OF[text]
    return "vector" if text.startswith("Vector") else "object"


def element_text(text):
    """The element text of a vector type: every "Vector<" removed, then
    every ">" (so the elements of Vector<Vector<int>> are ints)."""
    return text.replace("Vector<", "").replace(">", "")


def element_kinds(text):
    """The kinds of a vector's elements, level by level. Each level strips
    the text again, until a text that is no vector, or that stripping no
    longer changes, decides that level and every one below it."""
    levels = []
    while True:
        element = element_text(text)
        kind = classify(element)
        levels.append(kind)
        if kind != "vector" or element == text:
            return levels
        text = element


def element_kind(levels, level):
    """The kind at `level` (0 for the vector's own elements) of the levels
    that element_kinds gives."""
    return levels[min(level, len(levels) - 1)]


def condition(text):
    """(word, bit) that a conditional type text tests, or None for a text
    without "?". The word is 1 for "flags2" and 0 for any other; the bit is
    N of `W.N` (as int() reads it) modulo 32, and 0 without a ".". Raises
    what compiling the text raises: ValueError for a condition with more
    than one "." or an N that is no number, OverflowError for an N outside
    the signed 32-bit range."""
    if "?" not in text:
        return None
    pieces = text.split("?")[0].split(".")
    if len(pieces) == 1:
        return (0, 0)
    if len(pieces) != 2:
        raise ValueError(f"more than one '.' in the condition of {text!r}")
    bit = int(pieces[1])
    if not -(2**31) <= bit < 2**31:
        raise OverflowError(f"bit number out of range: {text!r}")
    return (1 if pieces[0] == "flags2" else 0, bit & 31)


def word(value):
    """A little-endian 32-bit word, from a signed or unsigned value."""
    return struct.pack("<I", value & 0xFFFFFFFF)


def tl_bytes(data):
    """`data` as a TL byte string: length prefix, the bytes, zero padding."""
    head = bytes([len(data)]) if len(data) < 254 else b"\xfe" + len(data).to_bytes(3, "little")
    return head + data + bytes(-(len(head) + len(data)) % 4)


# --- the TL language's own forms (Velto.Codec's wire="tl") ----------------------
#
# The rest of this module is the compact wire, Velto.tl's, where every text
# is classified by its name alone. On the TL wire a type text is read by its
# structure: the words are signed, Bool is boxed, and vectors and objects may
# be bare.

BOOL_TRUE_ID = 0x997275B5
BOOL_FALSE_ID = 0xBC799737

# The widths in bits of the integers of the TL wire. Each decodes signed
# (but "#", a count or a flag word, unsigned) and encodes from either
# convention: -2**(bits-1) .. 2**bits - 1.
TL_INTEGER_BITS = {"int": 32, "#": 32, "long": 64, "int128": 128, "int256": 256}

# The names the TL wire gives a form of their own, to the kind of their values.
TL_BUILTINS = {"int": "int", "#": "int", "long": "int", "int128": "int", "int256": "int",
               "double": "double", "string": "string", "bytes": "bytes", "Bool": "bool",
               "true": "true"}

_TL_NAME_CHARS = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.#")


def tl_levels(text):
    """The levels of a type text as the TL wire reads it, outermost first:
    ("Vector", None) for a boxed vector, ("vector", None) for a bare one,
    then the innermost (mark, name), mark being "%" (bare), "!" (a type
    variable) or "". Classify the conditional piece first (`proper`).
    Raises ValueError for a text that is no type."""
    levels = []
    while True:
        mark = text[:1] if text[:1] in ("%", "!") else ""
        rest = text[len(mark):]
        n = 0
        while n < len(rest) and rest[n] in _TL_NAME_CHARS:
            n += 1
        name, rest = rest[:n], rest[n:]
        if not name:
            raise ValueError(f"{text!r} is not a type")
        if not rest:
            levels.append((mark, name))
            return levels
        if mark or name not in ("Vector", "vector") or rest[0] != "<" or rest[-1] != ">":
            raise ValueError(f"{text!r} is not a type")
        levels.append((name, None))
        text = rest[1:-1]
