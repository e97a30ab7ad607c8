"""Python types of a schema's messages, for type checkers: `to_pyi`."""

from __future__ import annotations

import builtins
import keyword
import re
from typing import Any, Literal

from Velto._codec import _flag_word, _type_names

__all__ = ["to_pyi"]
# Names the generated module uses itself, which a schema's names must not
# take.
_TAKEN = {"int", "float", "str", "bytes", "bool", "list", "object", "type"} | set(dir(builtins))
_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def _proper(text: str) -> tuple[str, bool]:
    """The type text classification reads, and whether it is conditional."""
    if "?" in text:
        return text.split("?")[1], True
    return text, False


class _Names:
    """Python names for the schema's constructors, methods and types, each
    unique and valid (dotted names and keywords mangled)."""

    def __init__(self) -> None:
        self.used: set[str] = set()

    def make(self, name: str) -> str:
        candidate = re.sub(r"[^A-Za-z0-9_]", "_", name) or "_"
        if candidate[0].isdigit():
            candidate = "_" + candidate
        if keyword.iskeyword(candidate) or keyword.issoftkeyword(candidate) or candidate in _TAKEN \
                or candidate.startswith("_t_"):
            candidate += "_"
        base, n = candidate, 2
        while candidate in self.used:
            candidate, n = f"{base}_{n}", n + 1
        self.used.add(candidate)
        return candidate


def _entry_name(entry: dict[str, Any]) -> str:
    for key in ("predicate", "method", "type"):
        if key in entry:
            return str(entry[key] or "")
    return ""


class _Writer:
    def __init__(self, document: dict[str, Any], wire: str) -> None:
        self.wire = wire
        # The type names that are a kind of their own, and what a decoded
        # value of each is, as the codec's tables of kinds say.
        self.scalars = {name: decoded for name, (decoded, _) in _type_names(wire).items()}
        self.constructors = list(document.get("constructors") or [])
        self.methods = list(document.get("methods") or [])
        names = _Names()
        self.classes: dict[int, str] = {}
        self.types: dict[str, str] = {}
        self.members: dict[str, list[str]] = {}
        self.by_constructor: dict[str, str] = {}
        for entry in self.constructors:
            type_name = str(entry.get("type") or "") or _entry_name(entry)
            if type_name not in self.types:
                self.types[type_name] = names.make(type_name)
        for entry in self.constructors + self.methods:
            name = _entry_name(entry)
            self.classes[id(entry)] = names.make(name)
        for entry in self.constructors:
            type_name = str(entry.get("type") or "") or _entry_name(entry)
            self.members.setdefault(type_name, []).append(self.classes[id(entry)])
            self.by_constructor[_entry_name(entry)] = self.classes[id(entry)]

    def type_of(self, text: str) -> str:
        """The Python type of a value of the type text `text`."""
        if self.wire == "compact":
            if text in self.scalars:
                return self.scalars[text]
            if text.startswith("Vector"):
                # Velto.tl reads every element level by stripping the text.
                element = text.replace("Vector<", "").replace(">", "")
                return f"list[{self.type_of(element) if element != text else '_t_Any'}]"
            return self.object_type(text.removeprefix("%"), bare=False)
        for generic in ("Vector<", "vector<"):
            if text.startswith(generic) and text.endswith(">"):
                return f"list[{self.type_of(text[len(generic):-1])}]"
        if text.startswith("!"):
            return "_t_Any"
        if text.startswith("%"):
            return self.object_type(text[1:], bare=True)
        if text in self.scalars:
            return self.scalars[text]
        return self.object_type(text, bare=False)

    def object_type(self, name: str, bare: bool) -> str:
        if name in self.types:
            members = self.members[name]
            return members[0] if bare and len(members) == 1 else self.types[name]
        if name in self.by_constructor and self.wire == "tl":
            return self.by_constructor[name]
        # A type variable, Object, or a type no constructor has: any object.
        return "_t_Any"

    def fields(self, entry: dict[str, Any]) -> list[tuple[str, str]]:
        fields = [("_", f'_t_Literal[{_entry_name(entry)!r}]')]
        for param in entry.get("params") or []:
            name, text = str(param["name"]), str(param["type"])
            if _flag_word(name, text, self.wire) is not None:
                continue
            proper, conditional = _proper(text)
            python = self.type_of(proper)
            if conditional:
                python = f"_t_NotRequired[{python} | None]"
            fields.append((name, python))
        return fields

    def typed_dict(self, entry: dict[str, Any]) -> str:
        name = self.classes[id(entry)]
        fields = self.fields(entry)
        heading = f"# {_entry_name(entry)}\n" if _entry_name(entry) != name else ""
        if all(_NAME.fullmatch(f) and not keyword.iskeyword(f) for f, _ in fields):
            body = "\n".join(f"    {f}: {t}" for f, t in fields)
            return f"{heading}class {name}(_t_TypedDict):\n{body}\n"
        # Keys that are no identifiers (a keyword such as "from") need the
        # functional form, whose types are evaluated at once: later names
        # are written as strings.
        items = ",\n".join(f"    {f!r}: {t!r}" for f, t in fields)
        return f"{heading}{name} = _t_TypedDict({name!r}, {{\n{items},\n}})\n"

    def module(self, source: str) -> str:
        lines = [
            f'"""Types of the messages of {source} (wire={self.wire!r}), for type checkers.',
            "",
            "Written by `velto stubs`. A TypedDict per constructor and method, an alias per",
            "type (the union of its constructors). A decoded message is a dict: annotate or",
            "cast it with these, as in `msg = cast(message, codec.decode(data))`.",
            '"""',
            "",
            "from typing import Any as _t_Any",
            "from typing import Literal as _t_Literal",
            "from typing import NotRequired as _t_NotRequired",
            "from typing import TypedDict as _t_TypedDict",
            "",
        ]
        for entry in self.constructors + self.methods:
            lines.append("")
            lines.append(self.typed_dict(entry))
        lines.append("")
        for type_name, alias in self.types.items():
            union = " | ".join(self.members[type_name])
            if type_name != alias:
                lines.append(f"# {type_name}")
            lines.append(f"type {alias} = {union}")
        return "\n".join(lines) + "\n"


def to_pyi(document: dict[str, Any], wire: Literal["tl", "compact"] = "tl", source: str = "a TL schema") -> str:
    """The text of a Python module of types for the messages of `document`.

    A ``TypedDict`` per constructor and method, with ``"_": Literal[name]``
    and each field typed by its kind in the wire mode `wire` (``int``,
    ``float``, ``str``, ``bytes``, ``bool``, ``list[...]``, the union of a
    TL type's constructors for an object, ``Any`` for type variables and
    ``Object``), conditional fields ``NotRequired[... | None]``; and one
    alias per TL type, the union of its constructors. Names are made valid
    Python (``users.get`` becomes ``users_get``, a keyword gets a trailing
    ``_``); a constructor with a key that is no identifier is written in
    TypedDict's functional form. `source` names the schema in the module's
    docstring.
    """
    if wire not in ("tl", "compact"):
        raise ValueError(f"wire must be 'tl' or 'compact', not {wire!r}")
    return _Writer(document, wire).module(source)
