"""The small schemas and helpers that the encoding tests share
(tests/test_encode*.py): a parser of one parameter and the bytes it writes
for a value, the entries of the object and vector tests, and a few types
whose conversions the encoder meets."""

import functools

from testing.support import entry, parser


H = bytes.fromhex

HEAD = H("0d0c0b0a")  # id 0x0a0b0c0d of the one-parameter entry "v"
VECTOR = H("15c4b51c")

# Entries the object and vector tests share.
PAIR = entry("pair", 0x11223344, ("a", "int"), ("b", "string"), type="Pair")
LEAF = entry("leaf", 0x0000AAAA, type="N")
NODE = entry("node", 0x0000BBBB, ("child", "N"), type="N")
VNODE = entry("vnode", 0x0000CCCC, ("kids", "Vector<N>"), type="N")
BOX = entry("box", 0x0000DDDD, ("items", "Vector<Pair>"), type="Box")
OBJECTS = (PAIR, LEAF, NODE, VNODE, BOX)

BIG_LIMIT = 16777215


@functools.cache
def single(type_text):
    """A parser whose entry "v" has one parameter x of the given type."""
    return parser(entry("v", 0x0A0B0C0D, ("x", type_text)), *OBJECTS)


def body(type_text, value):
    """The bytes written for x, after the entry's id."""
    out = single(type_text).pack({"_": "v", "x": value})
    assert out[:4] == HEAD
    return out[4:]


def objects():
    return parser(*OBJECTS)


class WeirdInt(int):
    # An int subclass is taken as the int it is; its __int__ is never asked.
    def __int__(self):
        return 99


class Sized:
    def __len__(self):
        return 0


class StrSub(str):
    """Its own name, not the shared SubStr: the refusal it meets names it."""


NOT_AN_INT = "an integer is required"
