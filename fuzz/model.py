"""A plain-Python decoder of TL messages, written from the decoding rules
rather than from the native code, for the fuzz targets to compare against.

`records(document)` reads a schema document (one that compiles) the way the
compiler does, and `decode(records, data)` returns what `unpack` must return
for `data`, or raises the exception `unpack` must raise, with its message.
Slow and simple on purpose. The facts of the schema language it reads by
(how a type text is classified, the element kinds of vectors, the flag word
and bit of a condition) are the ones the suite holds the compiler to, in
testing/tlmodel.py; targets.py puts the checkout on sys.path for it.
"""

import struct
import sys

from testing import tlmodel
from testing.tlmodel import VECTOR_ID

MAX_NESTING = 1000


def _cut(text):
    """A name or type text as the compiler stores it: up to its first NUL."""
    return text.split("\0")[0]


class Param:
    def __init__(self, name, type_text):
        self.name = name
        cut = _cut(name)
        self.kind = tlmodel.classify(type_text)
        condition = tlmodel.condition(type_text)
        self.role = (cut if cut in tlmodel.FLAG_WORDS
                     else "plain" if condition is None else "conditional")
        self.word, bit = condition or (0, 0)
        self.mask = 1 << bit
        # The element kinds are read from the text as it is stored.
        self.levels = tlmodel.element_kinds(_cut(type_text)) if self.kind == "vector" else []

    def element_kind(self, level):
        return tlmodel.element_kind(self.levels, level)


class Record:
    def __init__(self, entry):
        for key in ("predicate", "method", "type"):
            if key in entry:
                name = entry[key]
                break
        else:
            name = ""
        self.name = _cut(name)
        self.params = [Param(p["name"], p["type"]) for p in entry.get("params") or ()]


def entry_id(entry):
    value = entry.get("id", 0)
    value = value if type(value) is int else int(value)
    return value & 0xFFFFFFFF if value < 0 else value


def records(document):
    """The records by id, a later entry replacing an earlier one."""
    entries = list(document.get("constructors") or []) + list(document.get("methods") or [])
    return {entry_id(entry): Record(entry) for entry in entries}


class _Reader:
    def __init__(self, by_id, data):
        self.by_id = by_id
        self.data = data
        self.pos = 0
        self.error = False
        self.depth = 0

    def fixed(self, size, fmt):
        # A short read leaves the cursor and gives 0.
        if self.pos + size > len(self.data):
            self.error = True
            return 0
        value = struct.unpack_from(fmt, self.data, self.pos)[0]
        self.pos += size
        return value

    def byte_string(self):
        data = self.data
        if self.pos >= len(data):
            self.error = True
            return b""
        size = data[self.pos]
        self.pos += 1
        if size == 254:
            if self.pos + 3 > len(data):
                self.error = True
                return b""
            size = int.from_bytes(data[self.pos:self.pos + 3], "little")
            self.pos += 3
        if self.pos + size > len(data):
            self.error = True
            return b""
        value = data[self.pos:self.pos + size]
        self.pos = (self.pos + size + 3) & ~3
        return value

    def enter(self):
        self.depth += 1
        if self.depth > MAX_NESTING:
            raise RecursionError("maximum recursion depth exceeded while decoding a TL message")

    def value(self, kind, param, level):
        if kind == "int":
            return self.fixed(4, "<I")
        if kind == "long":
            return self.fixed(8, "<Q")
        if kind == "double":
            value = self.fixed(8, "<d")
            return float(value)
        if kind == "string":
            raw = self.byte_string()
            return raw.decode("utf-8") if raw else ""
        if kind == "bytes":
            return self.byte_string()
        if kind == "bool":
            return self.fixed(4, "<I") != 0
        if kind == "vector":
            return self.vector(param, level)
        return self.object()

    def vector(self, param, level):
        self.enter()
        try:
            vector_id = self.fixed(4, "<I")
            if vector_id != VECTOR_ID:
                self.error = True
                raise ValueError(f"Invalid vector ID: 0x{vector_id:08x}")
            count = self.fixed(4, "<I")
            kind = param.element_kind(level)
            items = []
            for _ in range(count):
                before = self.pos
                items.append(self.value(kind, param, level + 1))
                # Every further element would fail at the same place.
                if self.pos == before:
                    break
            return items
        finally:
            self.depth -= 1

    def object(self):
        self.enter()
        try:
            if self.pos + 4 > len(self.data):
                self.error = True
                return None
            record_id = self.fixed(4, "<I")
            record = self.by_id.get(record_id)
            if record is None:
                raise ValueError(f"Unknown constructor ID: 0x{record_id:08x}")
            result = {"_": record.name}
            words = [0, 0]
            for param in record.params:
                if param.role == "flags":
                    words[0] = self.fixed(4, "<I")
                    continue
                if param.role == "flags2":
                    words[1] = self.fixed(4, "<I")
                    continue
                if param.role == "conditional":
                    present = bool(words[param.word] & param.mask)
                    if param.kind == "bool":
                        result[param.name] = present
                        continue
                    if not present:
                        result[param.name] = None
                        continue
                value = self.value(param.kind, param, 0)
                if self.error:
                    break
                result[param.name] = value
            return result
        finally:
            self.depth -= 1


def decode(by_id, data):
    # A few Python frames per level of nesting: the native bound of 1000
    # levels needs more than the default recursion limit.
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 20 * MAX_NESTING))
    try:
        reader = _Reader(by_id, data)
        value = reader.object()
    finally:
        sys.setrecursionlimit(limit)
    if reader.error:
        raise RuntimeError(f"Parse error at position {reader.pos}")
    return value
