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


def is_flag_word(name, text, wire="compact"):
    """Whether a parameter is a flag word: on the compact wire (and for
    Velto.tl) by its name alone; on the TL wire only a "flags" or "flags2"
    of type "#" exactly, any other parameter of those names being an
    ordinary field."""
    return name in FLAG_WORDS and (wire != "tl" or text == "#")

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


def unmet_bits(fields):
    """The flagged fields of one object that a strict encoder refuses for a
    bit they share. `fields` are (name, conditional type text, whether the
    field is its bit alone, whether it holds a value) in schema order; a
    bit is set when any field on it holds a value (a field that is its bit
    alone holds one when it is True), and every field on a set bit must
    then hold one. Gives (name, detail) for each field that does not, in
    schema order, the detail naming the first field that set the bit."""
    setters = {}
    for name, text, _, holds in fields:
        if holds:
            setters.setdefault(condition(text), name)
    unmet = []
    for name, text, alone, holds in fields:
        setter = setters.get(condition(text))
        if setter is not None and not holds:
            need = "be True" if alone else "be present"
            word_bit = text.split("?")[0]
            unmet.append((name, f"{word_bit} is set by {setter!r}, so {name!r} must {need}"))
    return unmet


def word(value):
    """A little-endian 32-bit word, from a signed or unsigned value."""
    return struct.pack("<I", value & 0xFFFFFFFF)


def tl_bytes(data):
    """`data` as a TL byte string: length prefix, the bytes, zero padding."""
    head = bytes([len(data)]) if len(data) < 254 else b"\xfe" + len(data).to_bytes(3, "little")
    return head + data + bytes(-(len(head) + len(data)) % 4)


# --- the TL language's own reading of a type text (Codec, wire="tl") -------------

BOOL_TRUE_ID = 0x997275B5
BOOL_FALSE_ID = 0xBC799737

# The type names the language itself defines, and the kind each one is.
# "#" is the unsigned word of flags and counts; "int" and "long" are signed.
TL_BUILTINS = {"#": "nat", "int": "int", "long": "long", "int128": "int128", "int256": "int256",
               "double": "double", "string": "string", "bytes": "bytes", "Bool": "Bool",
               "true": "true"}

# The bytes each fixed-size kind takes on the wire.
TL_SIZES = {"nat": 4, "int": 4, "long": 8, "int128": 16, "int256": 32, "double": 8, "Bool": 4}

# The widths in bits of the integers of the TL wire. Each decodes signed
# (but "#", a count or a flag word, unsigned) and encodes from either
# convention: -2**(bits-1) .. 2**bits - 1.
TL_INTEGER_BITS = {"int": 32, "#": 32, "long": 64, "int128": 128, "int256": 256}


def _tl_name_char(c):
    return c.isascii() and (c.isalnum() or c in "_.#")


class TypeTextError(ValueError):
    """A text the TL language reads as no type; the message says why."""


def tl_levels(text):
    """The levels of a type text as the TL language reads it, outermost
    first: (kind, the level's whole text, the name it names, whether it is a
    type variable). Kinds: those of TL_BUILTINS, "Vector" (boxed), "vector"
    (bare), "bare" (%Name) and "object" (any other name, and !Name). A
    conditional's prefix must be taken off first (`proper`). Raises
    TypeTextError for anything else: only Vector and vector take a
    parameter, in angle brackets that close the text."""
    levels = []
    while True:
        whole, mark = text, ""
        if text[:1] in ("%", "!"):
            mark, text = text[0], text[1:]
        n = 0
        while n < len(text) and _tl_name_char(text[n]):
            n += 1
        if n == 0:
            raise TypeTextError("it is not a type")
        name, text = text[:n], text[n:]
        if not text:
            kind = {"%": "bare", "!": "object"}.get(mark) or TL_BUILTINS.get(name, "object")
            levels.append((kind, whole, name, mark == "!"))
            return levels
        if mark or text[0] != "<" or text[-1] != ">":
            raise TypeTextError("it is not a type")
        if name not in ("Vector", "vector"):
            raise TypeTextError("no type but Vector and vector takes a parameter")
        levels.append((name, whole, "", False))
        text = text[1:-1]


def type_variables(texts, wire):
    """The type variables of a record whose parameters have these type
    texts (conditions taken off): the X of each parameter that is a call
    `!X` as a whole. A level of that record that names one of them
    (without "!") takes any boxed object, as Object does."""
    names = set()
    for text in texts:
        if wire != "tl":
            if text.startswith("!"):
                names.add(text[1:])
            continue
        try:
            levels = tl_levels(text)
        except TypeTextError:
            continue
        if len(levels) == 1 and levels[0][3]:
            names.add(levels[0][2])
    return frozenset(names)
