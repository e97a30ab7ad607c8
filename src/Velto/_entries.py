"""What a codec tells of its schema: `Codec.entry` and its kin.

A codec makes one `EntryView` from its compiled records at the first
question and keeps it. The view holds its own copies of the names and
texts and nothing of the codec, so nothing done with an answer changes
what the codec reads and writes; its answers are immutable values that
pickle by themselves.
"""

from __future__ import annotations

import difflib
import re
from collections.abc import Iterable
from dataclasses import dataclass
from typing import Literal, NamedTuple

__all__ = ["Entry", "EntryView", "Param"]

# The levels of a vector around the type it holds.
_VECTOR = re.compile(r"[Vv]ector<(.*)>")


class Param(NamedTuple):
    """One parameter of an entry: its name, its type text without the
    condition ("string", "Vector<long>", "#" for a flag word, "!X" for the
    call of a type variable) and its condition ("flags.0"), or None."""

    name: str
    type: str
    condition: str | None = None

    @property
    def text(self) -> str:
        """The type text as the schema document writes it: "flags.0?string"."""
        return self.type if self.condition is None else f"{self.condition}?{self.type}"

    def __str__(self) -> str:
        return f"{self.name}:{self.text}"


@dataclass(frozen=True, slots=True, repr=False)
class Entry:
    """A constructor or a method of a codec's schema, as the codec reads it.

    `type` is the type a constructor's objects are of and `result` what a
    method answers with; the other is None. `type_vars` are the entry's
    type variables, the ``X`` of ``{X:Type} ... query:!X = X``: no type of
    the schema, and written in `declaration`.
    """

    name: str
    id: int
    kind: Literal["constructor", "method"]
    params: tuple[Param, ...]
    type: str | None
    result: str | None
    type_vars: tuple[str, ...] = ()

    @property
    def is_method(self) -> bool:
        return self.kind == "method"

    @property
    def declaration(self) -> str:
        """The entry's line in TL text, with its id and type variables:
        ``withLayer#5a1e1002 {X:Type} layer:int query:!X = X;``."""
        head = [f"{self.name}#{self.id:08x}", *(f"{{{name}:Type}}" for name in self.type_vars)]
        return " ".join(head + [str(param) for param in self.params]) + f" = {self.type or self.result or ''};"

    def __str__(self) -> str:
        return self.declaration

    def __repr__(self) -> str:
        # The id in hex, as schemas write it.
        return (f"Entry(name={self.name!r}, id=0x{self.id:08x}, kind={self.kind!r}, params={self.params!r}, "
                f"type={self.type!r}, result={self.result!r}, type_vars={self.type_vars!r})")


# Both are Velto's own names (Velto.Entry, Velto.Param), where pickles
# find them.
Param.__module__ = Entry.__module__ = "Velto"


def _param(name: str, text: str) -> Param:
    # The condition is what stands before the first "?", as the compiler
    # reads it; the rest is kept as it is, so that the text is the document's.
    condition, question, proper = text.partition("?")
    return Param(name, proper, condition) if question else Param(name, text)


def _inner(text: str) -> str:
    """The type a result of vectors holds: "User" for "Vector<User>"."""
    while (match := _VECTOR.fullmatch(text)) is not None:
        text = match.group(1)
    return text


class EntryView:
    """The entries of one codec's schema, with its two lookups (by name and
    by id, the later entry of a name or an id winning, as in the codec) and
    its types. Made from the records the codec gives (records_of)."""

    __slots__ = ("_by_id", "_by_name", "_constructors", "_entries", "_methods", "_variables")

    def __init__(self, records: tuple[tuple[bool, str, int, str, tuple[tuple[str, str], ...], tuple[str, ...]], ...]
                 ) -> None:
        entries: list[Entry] = []
        constructors: dict[str, list[Entry]] = {}
        methods: dict[str, list[Entry]] = {}
        variables: dict[str, list[str]] = {}
        for is_method, name, value, type_text, params, type_vars in records:
            entry = Entry(name, value, "method" if is_method else "constructor",
                          tuple(_param(*param) for param in params),
                          None if is_method else type_text, type_text if is_method else None, type_vars)
            entries.append(entry)
            for variable in type_vars:
                variables.setdefault(variable, []).append(name)
            if not is_method:
                constructors.setdefault(type_text, []).append(entry)
            elif (returned := _inner(type_text)) not in type_vars:
                methods.setdefault(returned, []).append(entry)
        self._entries = tuple(entries)
        self._by_name = {entry.name: entry for entry in entries}
        self._by_id = {entry.id: entry for entry in entries}
        self._constructors = {name: tuple(found) for name, found in constructors.items()}
        self._methods = {name: tuple(found) for name, found in methods.items()}
        self._variables = variables

    def entries(self) -> tuple[Entry, ...]:
        return self._entries

    def entry(self, key: str | int) -> Entry:
        if isinstance(key, str):
            found = self._by_name.get(key)
            if found is None:
                raise KeyError(self._no_entry_named(key))
            return found
        if isinstance(key, bool) or not isinstance(key, int):
            raise TypeError(f"entry() takes a name (str) or an id (int), not {type(key).__name__}")
        if not -(1 << 31) <= key < 1 << 32:
            raise ValueError(f"an id is a 32-bit number, signed or not, and {key} is none")
        found = self._by_id.get(key & 0xFFFFFFFF)
        if found is None:
            raise KeyError(f"no constructor or method of the schema has the id 0x{key & 0xFFFFFFFF:08x}")
        return found

    def constructors_of(self, type: str) -> tuple[Entry, ...]:
        self._check_type(type)
        return self._constructors.get(type, ())

    def methods_returning(self, type: str) -> tuple[Entry, ...]:
        self._check_type(type)
        return self._methods.get(type, ())

    def _check_type(self, name: str) -> None:
        if not isinstance(name, str):
            raise TypeError(f"a type is named by a str, not {type(name).__name__}")
        if name in self._constructors or name in self._methods:
            return
        if name in self._variables:
            raise KeyError(f"{name!r} is no type of the schema but a type variable of "
                           f"{', '.join(repr(method) for method in self._variables[name])} ({{{name}:Type}})")
        if name in self._by_name:
            raise KeyError(f"{name!r} is no type of the schema but a {self._by_name[name].kind}: entry({name!r})")
        raise KeyError(f"no type of the schema is named {name!r}{self._close(name, self._types())}")

    def _no_entry_named(self, name: str) -> str:
        if name in self._constructors or name in self._methods:
            return f"{name!r} is a type of the schema, not a constructor or method: constructors_of({name!r})"
        return f"no constructor or method of the schema is named {name!r}{self._close(name, self._by_name)}"

    def _types(self) -> list[str]:
        return [*self._constructors, *self._methods]

    @staticmethod
    def _close(name: str, names: Iterable[str]) -> str:
        # Asked only when a name is not found: nothing is kept for it.
        match = difflib.get_close_matches(name, list(names), n=1)
        return f" (did you mean {match[0]!r}?)" if match else ""
