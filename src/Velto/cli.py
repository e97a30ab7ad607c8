"""The `velto` command: TL messages to readable JSON and back.

    velto decode SCHEMA [FILE] [--hex | --base64] [--all] [--wire tl|compact] [--lenient]
    velto encode SCHEMA [FILE] [--hex | --base64] [-o OUT] [--wire tl|compact] [--lenient]
    velto schema FILE.tl
    velto stubs SCHEMA [-o FILE] [--wire tl|compact]
    velto info SCHEMA [NAME_OR_ID]

SCHEMA is a schema in TL text (``.tl``) or in its JSON form (``.json``).
Messages are read and written by `Velto.Codec`: in the TL language's own
wire forms unless ``--wire compact`` asks for Velto.tl's, and strictly
unless ``--lenient``.
A message's value is written as JSON with two tagged forms for what JSON
cannot carry as it is: ``{"@bytes": "<base64>"}`` for a byte string, and
``{"@float": "inf" | "-inf" | "nan" | "0x<16 hex digits>"}`` for a double
that is not finite (the hex digits give the bits of a NaN other than the
usual one). A decoded object always has the key "_", so a one-key object
tagged this way is never an object of the schema. With these, ``decode``
then ``encode`` gives back exactly the bytes that encoding the decoded
value gives: the JSON loses nothing.

Every failure is one line on standard error, naming the file and the place,
and exit status 1 (2 for a command line that cannot be read).
"""

from __future__ import annotations

import argparse
import base64
import binascii
import json
import math
import os
import re
import struct
import sys
from collections.abc import Sequence
from typing import IO, Any, Literal, NoReturn

from Velto import Codec, DecodeError, EncodeError
from Velto import schema as tl_schema

__all__ = ["main", "value_from_json", "value_to_json"]

BYTES_TAG = "@bytes"
FLOAT_TAG = "@float"
# The NaN that float("nan") gives; every other NaN is written by its bits.
_QUIET_NAN = 0x7FF8000000000000


class CommandError(Exception):
    """Bad input: reported as one line, exit status 1."""


def _float_bits(value: float) -> int:
    return int.from_bytes(struct.pack("<d", value), "little")


def value_to_json(value: Any) -> Any:
    """A decoded value in the JSON form above (plain data for `json.dumps`)."""
    if isinstance(value, dict):
        return {key: value_to_json(item) for key, item in value.items()}
    if isinstance(value, list):
        return [value_to_json(item) for item in value]
    if isinstance(value, bytes):
        return {BYTES_TAG: base64.b64encode(value).decode("ascii")}
    if isinstance(value, float) and not math.isfinite(value):
        if math.isinf(value):
            return {FLOAT_TAG: "inf" if value > 0 else "-inf"}
        bits = _float_bits(value)
        return {FLOAT_TAG: "nan" if bits == _QUIET_NAN else f"0x{bits:016x}"}
    return value


def value_from_json(value: Any, path: str = "$") -> Any:
    """The value for `TLParser.pack` from its JSON form; `path` names the
    place in the document in error messages."""
    if isinstance(value, dict):
        if len(value) == 1:
            if BYTES_TAG in value:
                return _bytes_from_json(value[BYTES_TAG], path)
            if FLOAT_TAG in value:
                return _float_from_json(value[FLOAT_TAG], path)
        return {key: value_from_json(item, f"{path}.{key}") for key, item in value.items()}
    if isinstance(value, list):
        return [value_from_json(item, f"{path}[{index}]") for index, item in enumerate(value)]
    return value


def _bytes_from_json(text: Any, path: str) -> bytes:
    if not isinstance(text, str):
        raise CommandError(f"{path}: {BYTES_TAG} takes a base64 string, not {json.dumps(text)}")
    try:
        return base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError) as error:
        raise CommandError(f"{path}: {BYTES_TAG} is not base64: {error}") from None


def _float_from_json(text: Any, path: str) -> float:
    named = {"inf": math.inf, "-inf": -math.inf, "nan": math.nan}
    if isinstance(text, str) and text in named:
        return named[text]
    if isinstance(text, str) and re.fullmatch(r"0x[0-9a-fA-F]{16}", text):
        value: float = struct.unpack("<d", int(text, 16).to_bytes(8, "little"))[0]
        return value
    raise CommandError(
        f"{path}: {FLOAT_TAG} takes \"inf\", \"-inf\", \"nan\" or \"0x\" and 16 hex digits, "
        f"not {json.dumps(text)}")


def dumps(value: Any, indent: int | None = 2) -> str:
    """A decoded value as JSON text in the form above."""
    return json.dumps(value_to_json(value), ensure_ascii=False, indent=indent, allow_nan=False)


def loads(text: str) -> Any:
    """The value for `pack` from JSON text in the form above.

    JSON's own grammar only: NaN and Infinity are refused (they travel as
    "@float"). Raises CommandError with the position of a syntax error.
    """
    def refuse_constant(name: str) -> NoReturn:
        raise CommandError(f"{name} is not JSON; write {{\"{FLOAT_TAG}\": \"...\"}}")

    try:
        document = json.loads(text, parse_constant=refuse_constant)
    except json.JSONDecodeError as error:
        raise CommandError(
            f"line {error.lineno} column {error.colno} (char {error.pos}): {error.msg}") from None
    return value_from_json(document)


# Input and output ---------------------------------------------------------

def _read(path: str | None, stdin: IO[bytes]) -> bytes:
    if path is None or path == "-":
        return stdin.read()
    try:
        with open(path, "rb") as file:
            return file.read()
    except OSError as error:
        raise CommandError(f"cannot read {path}: {error.strerror or error}") from None


def _text(data: bytes) -> str:
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        raise CommandError(f"byte {error.start}: not UTF-8 text") from None


def _where(text: str, index: int) -> str:
    line = text.count("\n", 0, index) + 1
    column = index - (text.rfind("\n", 0, index) + 1) + 1
    return f"line {line} column {column}"


def _from_hex(text: str) -> bytes:
    bad = re.search(r"[^0-9A-Fa-f\s]", text)
    if bad is not None:
        raise CommandError(f"{_where(text, bad.start())}: {bad.group()!r} is not a hex digit")
    digits = "".join(text.split())
    if len(digits) % 2:
        raise CommandError(f"an odd number of hex digits ({len(digits)})")
    return bytes.fromhex(digits)


def _from_base64(text: str) -> bytes:
    bad = re.search(r"[^A-Za-z0-9+/=\s]", text)
    if bad is not None:
        raise CommandError(f"{_where(text, bad.start())}: {bad.group()!r} is not a base64 character")
    try:
        return base64.b64decode("".join(text.split()), validate=True)
    except (binascii.Error, ValueError) as error:
        raise CommandError(f"not base64: {error}") from None


def _name(path: str | None) -> str:
    return "<stdin>" if path is None or path == "-" else path


# Schemas ------------------------------------------------------------------

def _schema_document(path: str) -> dict[str, Any]:
    """The JSON document of a schema file, from TL text or JSON."""
    text = _text_of(path)
    is_tl = path.endswith(".tl") or (not path.endswith(".json") and not text.lstrip().startswith("{"))
    if is_tl:
        try:
            return tl_schema.from_tl(text)
        except ValueError as error:
            raise CommandError(f"{path}: {error}") from None
    try:
        document = json.loads(text)
    except json.JSONDecodeError as error:
        raise CommandError(
            f"{path}: line {error.lineno} column {error.colno} (char {error.pos}): {error.msg}"
        ) from None
    if not isinstance(document, dict):
        raise CommandError(f"{path}: a JSON schema is an object with \"constructors\" and \"methods\"")
    return document


def _text_of(path: str) -> str:
    data = _read(path, sys.stdin.buffer)
    try:
        return _text(data)
    except CommandError as error:
        raise CommandError(f"{path}: {error}") from None


def _codec(path: str, document: dict[str, Any], args: argparse.Namespace | None = None) -> Codec:
    wire: Literal["tl", "compact"] = "tl" if getattr(args, "wire", "compact") == "tl" else "compact"
    strict = not getattr(args, "lenient", False)
    try:
        return Codec(document, wire=wire, strict=strict)
    except Exception as error:
        raise CommandError(f"{path}: not a schema that compiles: {_describe(error)}") from None


def _describe(error: BaseException) -> str:
    text = str(error) if not isinstance(error, KeyError) else repr(error.args[0])
    # The codec's own reports ("at byte 12 in $.id: ...", "Unknown
    # constructor ID: 0x...") say what they are; other errors need their kind.
    if type(error) in (RuntimeError, ValueError, RecursionError, DecodeError, EncodeError) and text:
        return text
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def _entries(document: dict[str, Any]) -> list[tuple[str, dict[str, Any]]]:
    return [("constructor", entry) for entry in document.get("constructors") or []] + [
        ("method", entry) for entry in document.get("methods") or []]


def _entry_name(entry: dict[str, Any]) -> str:
    # The compiler's rule: the first of these keys that is present names it.
    for key in ("predicate", "method", "type"):
        if key in entry:
            return str(entry[key] or "")
    return ""


def _entry_id(entry: dict[str, Any]) -> int:
    return int(entry.get("id", 0)) & 0xFFFFFFFF


def _declaration(entry: dict[str, Any]) -> str:
    params = "".join(f" {param['name']}:{param['type']}" for param in entry.get("params") or [])
    return f"{_entry_name(entry)}#{_entry_id(entry):08x}{params} = {entry.get('type') or ''};"


# Commands -----------------------------------------------------------------

def _decode(args: argparse.Namespace) -> None:
    document = _schema_document(args.schema)
    codec = _codec(args.schema, document, args)
    source = _name(args.file)
    data = _read(args.file, sys.stdin.buffer)
    try:
        if args.hex:
            data = _from_hex(_text(data))
        elif args.base64:
            data = _from_base64(_text(data))
    except CommandError as error:
        raise CommandError(f"{source}: {error}") from None
    if not args.all:
        _print_value(_decoded(source, data, lambda: codec.decode(data)), source, args.compact)
        return
    # Concatenated messages, each printed as it is read: one JSON value a
    # line.
    offset = 0
    while offset < len(data):
        start = offset
        value, offset = _decoded(source, data, lambda: codec.decode_from(data, start))
        _print_value(value, source, True)


def _decoded(source: str, data: bytes, decode: Any) -> Any:
    try:
        return decode()
    except DecodeError as error:
        raise CommandError(f"{source}: {error}") from None
    except Exception as error:
        raise CommandError(f"{source}: {_describe(error)} (in a message of {len(data)} bytes)") from None


def _print_value(value: Any, source: str, compact: bool) -> None:
    try:
        text = dumps(value, indent=None if compact else 2)
    except RecursionError:
        raise CommandError(f"{source}: the value nests too deeply for JSON") from None
    sys.stdout.buffer.write(text.encode("utf-8") + b"\n")


def _encode(args: argparse.Namespace) -> None:
    document = _schema_document(args.schema)
    codec = _codec(args.schema, document, args)
    source = _name(args.file)
    try:
        value = loads(_text(_read(args.file, sys.stdin.buffer)))
    except CommandError as error:
        raise CommandError(f"{source}: {error}") from None
    except RecursionError:
        raise CommandError(f"{source}: the JSON nests too deeply") from None
    if not isinstance(value, dict):
        raise CommandError(f"{source}: a message is a JSON object with \"_\" naming its constructor")
    try:
        data = codec.encode(value)
    except EncodeError as error:
        raise CommandError(f"{source}: cannot encode {error}") from None
    except Exception as error:
        raise CommandError(f"{source}: cannot encode: {_describe(error)}") from None
    if args.hex:
        output = data.hex().encode("ascii") + b"\n"
    elif args.base64:
        output = base64.b64encode(data) + b"\n"
    else:
        output = data
    if args.output is not None:
        try:
            with open(args.output, "wb") as file:
                file.write(output)
        except OSError as error:
            raise CommandError(f"cannot write {args.output}: {error.strerror or error}") from None
        return
    if output is data and sys.stdout.isatty():
        raise CommandError("will not write binary to a terminal: use --hex, --base64, -o FILE or a pipe")
    sys.stdout.buffer.write(output)


def _schema(args: argparse.Namespace) -> None:
    document = _schema_document(args.file)
    _codec(args.file, document)
    text = json.dumps(document, ensure_ascii=False, indent=None if args.compact else 2)
    sys.stdout.buffer.write(text.encode("utf-8") + b"\n")


def _stubs(args: argparse.Namespace) -> None:
    document = _schema_document(args.schema)
    _codec(args.schema, document, args)
    text = tl_schema.to_pyi(document, wire=args.wire, source=os.path.basename(args.schema)).encode("utf-8")
    if args.output is None:
        sys.stdout.buffer.write(text)
        return
    try:
        with open(args.output, "wb") as file:
            file.write(text)
    except OSError as error:
        raise CommandError(f"cannot write {args.output}: {error.strerror or error}") from None


def _info(args: argparse.Namespace) -> None:
    document = _schema_document(args.schema)
    _codec(args.schema, document)
    entries = _entries(document)
    out: list[str] = []
    if args.entry is None:
        constructors = [entry for kind, entry in entries if kind == "constructor"]
        types = {str(entry.get("type") or "") for entry in constructors}
        if "layer" in document:
            out.append(f"layer         {document['layer']}")
        out.append(f"constructors  {len(constructors)} (of {len(types)} types)")
        out.append(f"methods       {len(entries) - len(constructors)}")
    else:
        kind, entry = _find(entries, args.entry, args.schema)
        value = _entry_id(entry)
        signed = value - (1 << 32) if value >= 1 << 31 else value
        out.append(f"{kind} {_entry_name(entry)}")
        out.append(f"  id      0x{value:08x} ({signed})")
        out.append(f"  type    {entry.get('type') or ''}")
        for param in entry.get("params") or []:
            out.append(f"  param   {param['name']}: {param['type']}")
        out.append(f"  tl      {_declaration(entry)}")
    sys.stdout.buffer.write(("\n".join(out) + "\n").encode("utf-8"))


def _find(entries: list[tuple[str, dict[str, Any]]], key: str,
          path: str) -> tuple[str, dict[str, Any]]:
    # The last one wins, as in the compiler's indexes.
    for kind, entry in reversed(entries):
        if _entry_name(entry) == key:
            return kind, entry
    wanted: int | None = None
    text = key.removeprefix("#").removeprefix("0x").removeprefix("0X")
    try:
        wanted = int(text, 16) if text != key else int(key, 10) & 0xFFFFFFFF
    except ValueError:
        pass
    for kind, entry in reversed(entries):
        if wanted is not None and _entry_id(entry) == wanted:
            return kind, entry
    raise CommandError(f"{path}: no entry named or numbered {key!r}")


# The command line ---------------------------------------------------------

class _ArgumentParser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # One line, as for every other failure.
        self.exit(2, f"{self.prog}: {message} (see {self.prog} --help)\n")


def _codec_options(command: argparse.ArgumentParser) -> None:
    command.add_argument("--wire", choices=("tl", "compact"), default="tl",
                         help="the wire forms: the TL language's (tl, the default) or Velto.tl's (compact)")
    command.add_argument("--lenient", action="store_true",
                         help="take what does not fit the schema as Velto.tl's pack does; ignore bytes "
                         "after a message")


def _arguments() -> argparse.ArgumentParser:
    parser = _ArgumentParser(
        prog="velto", description="Decode and encode TL messages with a schema.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                     parser_class=_ArgumentParser)

    decode = commands.add_parser("decode", help="print a binary message as JSON")
    decode.add_argument("schema", metavar="SCHEMA", help="the schema, a .tl or .json file")
    decode.add_argument("file", metavar="FILE", nargs="?",
                        help="the message (standard input when absent or -)")
    form = decode.add_mutually_exclusive_group()
    form.add_argument("--hex", action="store_true", help="the input is hex text")
    form.add_argument("--base64", action="store_true", help="the input is base64 text")
    decode.add_argument("--compact", action="store_true", help="JSON on one line")
    decode.add_argument("--all", action="store_true",
                        help="read concatenated messages; print one JSON value a line")
    _codec_options(decode)
    decode.set_defaults(run=_decode)

    encode = commands.add_parser("encode", help="write the message for a JSON value")
    encode.add_argument("schema", metavar="SCHEMA", help="the schema, a .tl or .json file")
    encode.add_argument("file", metavar="FILE", nargs="?",
                        help="the JSON value (standard input when absent or -)")
    form = encode.add_mutually_exclusive_group()
    form.add_argument("--hex", action="store_true", help="write hex text")
    form.add_argument("--base64", action="store_true", help="write base64 text")
    encode.add_argument("-o", "--output", metavar="OUT", help="write to OUT, not standard output")
    _codec_options(encode)
    encode.set_defaults(run=_encode)

    schema = commands.add_parser("schema", help="print a TL schema in its JSON form")
    schema.add_argument("file", metavar="FILE", help="the schema in TL text")
    schema.add_argument("--compact", action="store_true", help="JSON on one line")
    schema.set_defaults(run=_schema)

    stubs = commands.add_parser("stubs", help="write a Python module of types for the schema's messages")
    stubs.add_argument("schema", metavar="SCHEMA", help="the schema, a .tl or .json file")
    stubs.add_argument("-o", "--output", metavar="FILE", help="write to FILE, not standard output")
    stubs.add_argument("--wire", choices=("tl", "compact"), default="tl",
                       help="the wire forms the values take: tl (the default) or compact")
    stubs.set_defaults(run=_stubs)

    info = commands.add_parser("info", help="count a schema's entries, or show one")
    info.add_argument("schema", metavar="SCHEMA", help="the schema, a .tl or .json file")
    info.add_argument("entry", metavar="NAME_OR_ID", nargs="?",
                      help="an entry's name, or its id (0x1a2b3c4d, #1a2b3c4d or decimal)")
    info.set_defaults(run=_info)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Runs one command; returns the exit status."""
    args = _arguments().parse_args(argv)
    # Values nest as deep as the codec allows (1000 levels); converting
    # them walks one Python frame a level, several for JSON's own encoder.
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 20000))
    try:
        args.run(args)
        sys.stdout.flush()
    except CommandError as error:
        print(f"velto {args.command}: {error}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader went away (`velto decode m | head`): nothing to report.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        return 130
    except Exception as error:  # a fault of this program, still one line
        print(f"velto {args.command}: internal error: {_describe(error)}", file=sys.stderr)
        return 70
    return 0


if __name__ == "__main__":
    sys.exit(main())
