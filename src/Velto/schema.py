"""TL schemas in their text form.

Schemas are published and kept as TL text, one declaration a line::

    // LAYER 12
    user#8f1a2b3c flags:# id:long name:flags.0?string = User;
    ---functions---
    users.get#0a1b2c3d ids:Vector<long> = Vector<User>;

`from_tl` reads such a text and returns the JSON document that
`Velto.tl.TLParser` and `TLSchemaCompiler.compile` take, so that
``TLParser(from_tl(text))`` works on a schema file as it stands.

A declaration without an ``#id`` gets the id TL defines for it: the CRC32 of
the declaration written in its normal form (see `declaration_id`).
Everything that is neither a declaration, a section marker, a comment nor a
blank line is refused with `TLSyntaxError`, a `ValueError` that names the
line; nothing is dropped without a word.

Published files are read as they stand: two declarations may share an id
(a short alias of a wrapper method, declared before the full one), which
`from_tl` keeps with a `TLSchemaWarning`; and the language's built-in types
may be declared without their ``?`` (``bytes = Bytes;``), which declares
nothing a message carries.
"""

from __future__ import annotations

import re
import warnings
import zlib
from typing import Any

from Velto._codec import _flag_words
from Velto._stubs import to_pyi

__all__ = ["TLSchemaWarning", "TLSyntaxError", "declaration_id", "from_tl", "to_pyi"]


class TLSyntaxError(ValueError):
    """A line of a TL schema that cannot be read; `lineno` counts from 1."""

    def __init__(self, lineno: int, text: str, reason: str) -> None:
        super().__init__(f"line {lineno}: {reason}: {text}")
        self.lineno = lineno
        self.text = text
        self.reason = reason


class TLSchemaWarning(UserWarning):
    """A schema text that is read, but not as plainly as it could be: two
    declarations with one id, of which the compiler's id index keeps the
    later.

    `lines` are the numbers of the two lines, `names` the names they
    declare and `constructor_id` the id they share (unsigned), for a
    program that tells one pair from another.
    """

    def __init__(self, message: str, lines: tuple[int, int] = (0, 0), names: tuple[str, str] = ("", ""),
                 constructor_id: int = 0) -> None:
        super().__init__(message)
        self.lines = lines
        self.names = names
        self.constructor_id = constructor_id


# The codec keeps two flag words per object, found by these names; a
# conditional parameter on any other word would be read from the first one.
FLAG_WORDS: tuple[str, str] = _flag_words

_IDENT = r"[A-Za-z_][A-Za-z0-9_]*"
_DOTTED = re.compile(rf"{_IDENT}(?:\.{_IDENT})*")
_NAME = re.compile(rf"({_DOTTED.pattern})(?:#([0-9a-fA-F]{{1,8}}))?")
_PARAM = re.compile(rf"({_IDENT}):(.+)")
_CONDITION = re.compile(rf"({_IDENT})\.([0-9]+)\?(.+)")
_TYPE_VARIABLE = re.compile(rf"\{{\s*({_IDENT})\s*:\s*(Type|#)\s*\}}")
_SECTION = re.compile(r"---\s*(\w+)\s*---")
_LAYER = re.compile(r"\s*LAYER\s+([0-9]+)\s*", re.IGNORECASE)
# A declaration's items: a {X:Type} block, a repetition such as `4*[ int ]`,
# or a plain token.
_ITEM = re.compile(r"\{[^{}]*\}|(?:[0-9A-Za-z_]+\s*\*\s*)?\[[^\[\]]*\]|[^\s{}\[\]]+")

# Declarations of the language's own types. They describe how the codec
# itself lays out numbers, strings and vectors and declare no constructor
# that a message carries, so they are skipped. Written in the shape that
# `_shape` gives.
_BUILTINS = frozenset({
    "vector {t:Type} # [ t ] = Vector t",
    "int128 4* [ int ] = Int128",
    "int256 8* [ int ] = Int256",
})
# `int ? = Int;` and the like: the `?` marks a type the language provides.
_BUILTIN_MARKER = re.compile(rf"{_IDENT} \? = {_IDENT}")
# The language's built-in types, which published files also declare with
# neither `?` nor id nor parameters (`bytes = Bytes;`, `int128 = Int128;`):
# such a line declares no constructor either. `true` is not among them:
# `true = True;` is the constructor of the type True.
_BUILTIN_TYPES = frozenset({"int", "long", "double", "string", "bytes", "int128", "int256"})


def _shape(body: str) -> str:
    """A declaration with single spaces between its items and no id."""
    body = re.sub(r"\{[^{}]*\}", lambda block: re.sub(r"\s+", "", block.group()), body)
    for mark, spaced in (("=", " = "), ("[", " [ "), ("]", " ] ")):
        body = body.replace(mark, spaced)
    words = body.split()
    if words:
        words[0] = words[0].split("#", 1)[0]
    return " ".join(words)


def declaration_id(declaration: str) -> int:
    """The 32-bit id TL defines for a declaration: the CRC32 of its normal form.

    The normal form is the declaration without its ``#id`` and the closing
    ``;``; with ``{X:Type}`` written ``X:Type``, ``Vector<T>`` written
    ``Vector T``; with parameters typed ``bytes`` counted as ``string``
    (the two share one layout) and flag-only parameters (``flags.N?true``,
    which take no room on the wire) left out; and with single spaces between
    items. ``vector {t:Type} # [ t ] = Vector t;`` gives 0x1cb5c415, the
    vector id.
    """
    return zlib.crc32(_normal_form(declaration).encode("utf-8"))


def _normal_form(declaration: str) -> str:
    words: list[str] = []
    for word in _shape(declaration.strip().removesuffix(";")).split(" "):
        if word.startswith("{") and word.endswith("}"):
            word = word[1:-1]
        elif words:
            name, colon, type_text = word.partition(":")
            condition = _CONDITION.fullmatch(type_text)
            proper = condition.group(3) if condition else type_text
            if colon and condition and proper == "true":
                continue
            if colon and proper == "bytes":
                word = f"{name}:{type_text.removesuffix('bytes')}string"
        words.append(word)
    return " ".join(" ".join(words).replace("<", " ").replace(">", "").split())


def _signed(value: int) -> str:
    """An id as the signed decimal text of JSON schema documents."""
    return str(value - (1 << 32) if value >= 1 << 31 else value)


class _TypeText:
    """Reads one type expression: ``[!|%]Name[<T, ...>]``."""

    def __init__(self, text: str, variables: set[str]) -> None:
        self.text = text
        self.variables = variables
        self.pos = 0

    def check(self) -> str | None:
        """None when the whole text is a type, else what is wrong with it."""
        problem = self._expression()
        if problem is None and self.pos != len(self.text):
            problem = f"unexpected {self.text[self.pos:]!r} in type {self.text!r}"
        return problem

    def _expression(self) -> str | None:
        bang = self.text.startswith("!", self.pos)
        if bang or self.text.startswith("%", self.pos):
            self.pos += 1
        match = _DOTTED.match(self.text, self.pos)
        if match is None:
            return f"{self.text!r} is not a type"
        self.pos = match.end()
        if bang and match.group() not in self.variables:
            return f"'!{match.group()}' names no type variable declared as {{{match.group()}:Type}}"
        if self.text.startswith("<", self.pos):
            self.pos += 1
            while True:
                problem = self._expression()
                if problem is not None:
                    return problem
                if self.text.startswith(",", self.pos):
                    self.pos += 1
                    continue
                if self.text.startswith(">", self.pos):
                    self.pos += 1
                    return None
                return f"unclosed '<' in type {self.text!r}"
        return None


def _strip_comments(text: str) -> tuple[list[tuple[int, str, str]], list[tuple[int, str]]]:
    """Each line's code without comments, and the text of each comment.

    Returns (line number, code, original line) triples and (line number,
    comment text) pairs. A block comment may span lines; its text belongs
    to the line where it starts.
    """
    # Lines as an editor numbers them: form feeds and the like break none.
    lines = re.split(r"\r\n|\r|\n", text)
    code_lines: list[tuple[int, str, str]] = []
    comments: list[tuple[int, str]] = []
    open_at: int | None = None
    for lineno, line in enumerate(lines, 1):
        code = []
        pos = 0
        while pos < len(line):
            if open_at is not None:
                end = line.find("*/", pos)
                if end < 0:
                    pos = len(line)
                    break
                pos = end + 2
                open_at = None
                continue
            line_comment = line.find("//", pos)
            block = line.find("/*", pos)
            if line_comment >= 0 and (block < 0 or line_comment < block):
                code.append(line[pos:line_comment])
                comments.append((lineno, line[line_comment + 2:]))
                break
            if block >= 0:
                code.append(line[pos:block])
                code.append(" ")
                open_at = lineno
                pos = block + 2
                continue
            code.append(line[pos:])
            break
        code_lines.append((lineno, "".join(code), line))
    if open_at is not None:
        raise TLSyntaxError(open_at, lines[open_at - 1].strip(), "comment '/*' is never closed")
    return code_lines, comments


def _layer(comments: list[tuple[int, str]]) -> int | None:
    layer: int | None = None
    for lineno, comment in comments:
        match = _LAYER.fullmatch(comment)
        if match is None:
            continue
        value = int(match.group(1))
        if layer is not None and value != layer:
            raise TLSyntaxError(lineno, f"//{comment}", f"a second layer comment, after LAYER {layer}")
        layer = value
    return layer


def _declaration(lineno: int, code: str, line: str) -> tuple[str, str, list[dict[str, str]], str] | None:
    """One declaration as (name, id, params, result type), the id as signed
    decimal text; None for a built-in one."""
    shown = line.strip()

    def refuse(reason: str) -> TLSyntaxError:
        return TLSyntaxError(lineno, shown, reason)

    body = code.strip()
    if not body.endswith(";"):
        raise refuse("a declaration ends with ';'")
    body = body[:-1]
    if ";" in body:
        raise refuse("one declaration a line")
    shape = _shape(body)
    if shape in _BUILTINS or _BUILTIN_MARKER.fullmatch(shape):
        return None
    bare = re.fullmatch(rf"\s*({_IDENT})\s*=\s*{_IDENT}\s*", body)
    if bare is not None and bare.group(1) in _BUILTIN_TYPES:
        return None
    left, equals, result = body.partition("=")
    if not equals:
        raise refuse("no '=' before the result type")
    if "=" in result:
        raise refuse("more than one '='")
    items = _ITEM.findall(left)
    leftover = _ITEM.sub("", left).strip()
    if leftover:
        raise refuse(f"unexpected {leftover!r}")
    if not items:
        raise refuse("no name before '='")
    head = _NAME.fullmatch(items[0])
    if head is None:
        raise refuse(f"{items[0]!r} is not a name, optionally with '#' and up to 8 hex digits")
    name, hex_id = head.groups()

    variables: set[str] = set()
    flag_words: set[str] = set()
    params: list[dict[str, str]] = []
    seen: set[str] = set()
    for item in items[1:]:
        if item.startswith("{"):
            variable = _TYPE_VARIABLE.fullmatch(item)
            if variable is None:
                raise refuse(f"{item!r} is not a type variable such as {{X:Type}}")
            if params:
                raise refuse(f"type variable {item!r} after the parameters")
            variables.add(variable.group(1))
            continue
        if item.endswith("]"):
            raise refuse(f"repetition {item!r} is not supported")
        if item == "?":
            raise refuse("'?' marks a built-in type, which has no other parameters")
        param = _PARAM.fullmatch(item)
        if param is None:
            raise refuse(f"{item!r} is not a parameter 'name:Type'")
        param_name, type_text = param.groups()
        if param_name in seen:
            raise refuse(f"parameter {param_name!r} appears twice")
        seen.add(param_name)
        condition = _CONDITION.fullmatch(type_text)
        proper = type_text
        if condition is not None:
            word, bit, proper = condition.groups()
            if word not in flag_words:
                raise refuse(f"{item!r} depends on {word!r}, which is no earlier '{word}:#' parameter")
            if word not in FLAG_WORDS:
                raise refuse(f"{item!r} depends on {word!r}: flag words are 'flags' and 'flags2'")
            if not 0 <= int(bit) <= 31:
                raise refuse(f"bit {bit} of {item!r} is outside 0..31")
        elif "?" in type_text:
            raise refuse(f"{item!r} is not a condition such as 'name:flags.N?Type'")
        if proper == "#":
            if condition is not None:
                raise refuse(f"{item!r}: a flag word cannot be conditional")
            flag_words.add(param_name)
        else:
            problem = _TypeText(proper, variables).check()
            if problem is not None:
                raise refuse(problem)
        params.append({"name": param_name, "type": type_text})

    result_type = " ".join(result.split())
    words = result_type.split(" ")
    for word in words:
        problem = _TypeText(word, variables).check()
        if problem is not None or word.startswith(("!", "%")):
            raise refuse(f"{result_type!r} is not a result type")
    if hex_id is not None:
        value = int(hex_id, 16)
    else:
        value = declaration_id(code)
    return name, _signed(value), params, result_type


def from_tl(text: str, strict: bool = False) -> dict[str, Any]:
    """The JSON schema document for a schema in TL text.

    The result has "constructors" (the declarations of the types sections,
    which come first) and "methods" (those after ``---functions---``), each
    entry with "id" (signed decimal text), "predicate" or "method", "params"
    ("name" and "type" each, in wire order) and "type". When the text has a
    ``// LAYER N`` comment the document also carries "layer": N, a key
    the compiler ignores.

    Two declarations with one id are both kept, in the order of the text
    (the compiler's id index then finds the later one), with one
    TLSchemaWarning per pair naming both lines; with ``strict=True`` they
    are refused instead.

    Raises TLSyntaxError (a ValueError) naming the first line that cannot
    be read, a repeated name, a repeated id when strict, or a second,
    different layer.
    """
    if not isinstance(text, str):
        raise TypeError(f"from_tl() takes the schema's text, not {type(text).__name__}")
    code_lines, comments = _strip_comments(text)
    document: dict[str, Any] = {"constructors": [], "methods": []}
    layer = _layer(comments)
    if layer is not None:
        document["layer"] = layer
    section = "constructors"
    names: dict[str, int] = {}
    ids: dict[str, int] = {}
    texts: dict[str, tuple[str, str, str]] = {}
    for lineno, code, line in code_lines:
        body = code.strip()
        if not body:
            continue
        marker = _SECTION.fullmatch(body)
        if marker is not None:
            kind = marker.group(1)
            if kind not in ("types", "functions"):
                raise TLSyntaxError(lineno, line.strip(), f"unknown section {kind!r}")
            section = "constructors" if kind == "types" else "methods"
            continue
        declared = _declaration(lineno, code, line)
        if declared is None:
            continue
        name, value, params, result_type = declared
        if name in names:
            raise TLSyntaxError(lineno, line.strip(), f"{name!r} is declared on line {names[name]} already")
        if value in ids:
            hex_id = f"0x{int(value) & 0xFFFFFFFF:08x}"
            if strict:
                raise TLSyntaxError(lineno, line.strip(), f"id {hex_id} is taken by line {ids[value]}")
            earlier_text, earlier_name, earlier_section = texts[value]
            # The document lists the constructors before the methods, and
            # the compiler's id index keeps the last entry of an id.
            found = earlier_name if (earlier_section, section) == ("methods", "constructors") else name
            warnings.warn(TLSchemaWarning(
                f"lines {ids[value]} and {lineno} both declare id {hex_id}, which finds "
                f"{found!r}: {earlier_text} / {line.strip()}", (ids[value], lineno), (earlier_name, name),
                int(value) & 0xFFFFFFFF), stacklevel=2)
        names[name] = ids[value] = lineno
        texts[value] = (line.strip(), name, section)
        key = "predicate" if section == "constructors" else "method"
        document[section].append({"id": value, key: name, "params": params, "type": result_type})
    return document
