"""Python types of a schema's messages, for type checkers: `to_pyi`."""

from __future__ import annotations

import builtins
import keyword
import re
from typing import Any, Literal

from Velto._codec import _flag_word, _type_names

__all__ = ["to_pyi"]
# Names the generated module uses itself, which a schema's names must not
# take (its own helpers all start with "_t_").
_TAKEN = {"int", "float", "str", "bytes", "bool", "list", "dict", "object", "type", "decode_result"} \
    | set(dir(builtins))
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


def _identifiers(entry: dict[str, Any]) -> bool:
    """Whether every key of the entry's messages is a Python identifier, as
    the class form of a TypedDict needs."""
    return all(_NAME.fullmatch(str(param["name"])) and not keyword.iskeyword(str(param["name"]))
               for param in entry.get("params") or [])


def _call_param(entry: dict[str, Any]) -> str | None:
    """Of a method that answers with what a call it carries answers
    (``{X:Type} ... query:!X = X``), the name of the parameter that carries
    it; None for any other entry. The codec's rule: a parameter, conditional
    or not, of type ``!`` and the method's type."""
    wrapped = "!" + str(entry.get("type") or "")
    for param in entry.get("params") or []:
        if _proper(str(param["type"]))[0] == wrapped:
            return str(param["name"])
    return None


class _Writer:
    def __init__(self, document: dict[str, Any], wire: str) -> None:
        self.wire = wire
        # The type names that are a kind of their own, and what a decoded
        # value of each is, as the codec's tables of kinds say.
        self.scalars = {name: decoded for name, (decoded, _) in _type_names(wire).items()}
        self.constructors = list(document.get("constructors") or [])
        self.methods = list(document.get("methods") or [])
        # What a call's place (`!X`) holds: a request of any method.
        self.request = "_t_Request" if self.methods else "_t_Any"
        # The wrappers whose TypedDict is generic in the request in their
        # query: the class form, not the functional one, can be.
        self.wrappers = {id(entry) for entry in self.methods
                         if _call_param(entry) is not None and _identifiers(entry)}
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
        if text.startswith("!"):
            return self.request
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
        call = _call_param(entry) if id(entry) in self.wrappers else None
        for param in entry.get("params") or []:
            name, text = str(param["name"]), str(param["type"])
            if _flag_word(name, text, self.wire) is not None:
                continue
            proper, conditional = _proper(text)
            if name == call:
                # Read-only, so that a wrapper of a users_get request is
                # also one of any request, as a field of another wrapper
                # takes it.
                python = "_t_ReadOnly[_t_Q | None]" if conditional else "_t_ReadOnly[_t_Q]"
            else:
                python = self.type_of(proper)
                if conditional:
                    python = f"{python} | None"
            if conditional:
                python = f"_t_NotRequired[{python}]"
            fields.append((name, python))
        return fields

    def typed_dict(self, entry: dict[str, Any]) -> str:
        name = self.classes[id(entry)]
        fields = self.fields(entry)
        heading = f"# {_entry_name(entry)}\n" if _entry_name(entry) != name else ""
        if _identifiers(entry):
            body = "\n".join(f"    {f}: {t}" for f, t in fields)
            # A wrapper is generic in the request it carries, any by default.
            generic = f"[_t_Q = {self.request}]" if id(entry) in self.wrappers else ""
            return f"{heading}class {name}{generic}(_t_TypedDict):\n{body}\n"
        # Keys that are no identifiers (a keyword such as "from") need the
        # functional form, whose types are evaluated at once: later names
        # are written as strings.
        items = ",\n".join(f"    {f!r}: {t!r}" for f, t in fields)
        return f"{heading}{name} = _t_TypedDict({name!r}, {{\n{items},\n}})\n"

    def module(self, source: str) -> str:
        lines = [
            # The module's own check is mostly mypy comparing every two
            # overloads of decode_result, two requests' TypedDicts key by
            # key in an order that changes from run to run: from seconds to
            # minutes for a schema of hundreds of methods, in every run
            # without a cache, and for nothing, as the requests' "_" tell
            # any two apart. It also takes every two to overlap once they
            # take requests in wrappers, whose alias names itself: mypy
            # assumes that types it is still comparing overlap. Code that
            # uses the module is checked as ever; the tests check the module
            # itself without this line, all but the overlaps.
            "# mypy: ignore-errors",
            "# (mypy checks what uses these types, not the overloads of decode_result",
            "# among themselves: that takes minutes for a schema of hundreds of methods.)",
            f'"""Types of the messages of {source} (wire={self.wire!r}), for type checkers.',
            "",
            "Written by `velto stubs`. A TypedDict per constructor and method, an alias per",
            "type (the union of its constructors). A decoded message is a dict: annotate or",
            "cast it with these, as in `msg = cast(message, codec.decode(data))`. The answer",
            "to a call is typed by its method: `decode_result(codec, request, data)`, also",
            "through wrappers typed by the request they carry (`withLayer[users_get]`).",
            '"""',
            "",
            "from collections.abc import Buffer as _t_Buffer",
            "from collections.abc import Callable as _t_Callable",
            "from collections.abc import Mapping as _t_Mapping",
            "from typing import Any as _t_Any",
            "from typing import Literal as _t_Literal",
            "from typing import NotRequired as _t_NotRequired",
            "from typing import ReadOnly as _t_ReadOnly",
            "from typing import TypedDict as _t_TypedDict",
            "from typing import overload as _t_overload",
            "",
            "from Velto import Codec as _t_Codec",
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
        if self.methods:
            methods = [self.classes[id(entry)] for entry in self.methods]
            lines += ["", "# A request of any method.",
                      "type _t_Request = (", *_filled(methods, "    ", union=True), ")"]
        if self.wrappers:
            wrapped = [f"{self.classes[id(entry)]}[_t_Call[_t_Q]]" for entry in self.methods
                       if id(entry) in self.wrappers]
            lines += ["", "# A request of a method, or one in wrappers around it at any depth.",
                      "type _t_Call[_t_Q] = (", *_filled(["_t_Q", *wrapped], "    ", union=True), ")"]
        lines += [
            "# What a call's results= says of a vector at a place that takes any object.",
            "type _t_Results = _t_Callable[[dict[str, _t_Any] | None], str | _t_Mapping[str, object]]",
            "",
            "",
            *self.decode_result(),
        ]
        return "\n".join(lines) + "\n"

    def decode_result(self) -> list[str]:
        """`decode_result`, with an overload per method that answers with a
        type of its own, taking its request or its name."""
        # By name the codec finds the last method declared with it.
        by_name: dict[str, dict[str, Any]] = {}
        for entry in self.methods:
            by_name.pop(_entry_name(entry), None)
            by_name[_entry_name(entry)] = entry
        lines: list[str] = []

        def signature(request: str, result: str) -> None:
            lines.extend(["def decode_result(", "    codec: _t_Codec,", f"    request: {request},",
                          "    data: _t_Buffer,", "    results: _t_Results | None = None,", f") -> {result}"])

        # A wrapper answers with what its query answers: a method's overload
        # takes its request also in wrappers typed by it (`withTrace[users_get]`).
        # A wrapper of any request, a wrapper's name, and a request that fits
        # no method's TypedDict take the last overload, of any request.
        overloads = 0
        for name, entry in by_name.items():
            if _call_param(entry) is None:
                result = self.type_of(str(entry.get("type") or ""))
                request = self.classes[id(entry)]
                if self.wrappers:
                    request = f"_t_Call[{request}]"
                lines.append("@_t_overload")
                signature(f"{request} | _t_Literal[{name!r}]", f"{result}: ...")
                overloads += 1
        anything = "str | _t_Mapping[str, object]"
        if overloads:
            lines.append("@_t_overload")
            signature(anything, "_t_Any: ...")
        signature(anything, "_t_Any:")
        lines += [
            '    """The answer to the call `request` (a method\'s name, or its request:',
            "    through wrappers, the innermost call's) that `data` holds, as",
            "    `codec.decode_result` reads it.\"\"\"",
            "    return codec.decode_result(request, data, results=results)",
        ]
        return lines


def _filled(words: list[str], indent: str, union: bool) -> list[str]:
    """`words` in rows of at most about 100 characters, each row after the
    first led by "| " (a union) or each row but the last ended by ","."""
    rows = [indent + words[0]]
    for word in words[1:]:
        if len(rows[-1]) + len(word) + 3 > 100:
            rows.append(indent + ("| " if union else "") + word)
            if not union:
                rows[-2] += ","
        else:
            rows[-1] += (" | " if union else ", ") + word
    return rows


def to_pyi(document: dict[str, Any], wire: Literal["tl", "compact"] = "tl", source: str = "a TL schema") -> str:
    """The text of a Python module of types for the messages of `document`.

    A ``TypedDict`` per constructor and method, with ``"_": Literal[name]``
    and each field typed by its kind in the wire mode `wire` (``int``,
    ``float``, ``str``, ``bytes``, ``bool``, ``list[...]``, the union of a
    TL type's constructors for an object, the union of the methods'
    requests for a call (``!X``), ``Any`` for type variables and
    ``Object``), conditional fields ``NotRequired[... | None]``; one alias
    per TL type, the union of its constructors; and
    ``decode_result(codec, request, data, results=None)``, which is
    ``codec.decode_result`` with an overload per method that answers with
    a type of its own: given its request, in wrappers or not, or its name,
    its result type. A wrapper's TypedDict is generic in the request it
    carries (``withLayer[users_get]``, read-only), any request by default,
    whose answer is ``Any``. Names are made valid
    Python (``users.get`` becomes ``users_get``, a keyword gets a trailing
    ``_``); a constructor with a key that is no identifier is written in
    TypedDict's functional form. `source` names the schema in the module's
    docstring.
    """
    if wire not in ("tl", "compact"):
        raise ValueError(f"wire must be 'tl' or 'compact', not {wire!r}")
    return _Writer(document, wire).module(source)
