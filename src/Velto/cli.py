"""The `velto` command: TL messages to readable JSON and back.

    velto decode SCHEMA [FILE] [--hex | --base64] [--all] [--type T | --result-of METHOD]
                 [--wire tl|compact] [--lenient]
    velto encode SCHEMA [FILE] [--hex | --base64] [-o OUT] [--wire tl|compact] [--lenient]
    velto schema FILE.tl
    velto stubs SCHEMA [-o FILE] [--wire tl|compact]
    velto info SCHEMA [NAME_OR_ID_OR_TYPE]
    velto diff OLD NEW [--json]
    velto --version

Every command takes -q/--quiet (no warnings) and -v/--verbose (each
warning on a line of its own).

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
and exit status 1 (2 for a command line that cannot be read). A warning is
one line too, ``velto: warning: FILE: ...``, and the status stays 0.
"""

from __future__ import annotations

import argparse
import base64
import binascii
import difflib
import json
import math
import os
import re
import signal
import struct
import sys
import time
import warnings
from collections.abc import Sequence
from typing import IO, Any, Literal, NoReturn

from Velto import Codec, DecodeError, EncodeError, Entry, Param, __version__
from Velto import schema as tl_schema
from Velto._codec import _write_json
from Velto._stubs import _call_param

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
    blocks: list[bytes] = []
    _write_json(value, blocks.append, -1 if indent is None else indent)
    return b"".join(blocks).decode("utf-8")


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
        with warnings.catch_warnings(record=True) as caught:
            try:
                document = tl_schema.from_tl(text)
            except ValueError as error:
                raise CommandError(f"{path}: {error}") from None
            except Warning as warning:
                # Made an error by the interpreter's filters (-W error).
                raise CommandError(f"{path}: {warning}") from None
        _shown_warnings.of_schema(path, document, [found.message for found in caught])
        return document
    try:
        document = json.loads(text)
    except json.JSONDecodeError as error:
        raise CommandError(
            f"{path}: line {error.lineno} column {error.colno} (char {error.pos}): {error.msg}"
        ) from None
    if not isinstance(document, dict):
        raise CommandError(f"{path}: a JSON schema is an object with \"constructors\" and \"methods\"")
    return document


def _is_alias_pair(params: dict[str, list[tuple[str, str]]], names: tuple[str, str]) -> bool:
    """Whether two declarations of one id, by their parameters (`params`,
    by entry name), are a short alias and the wrapper method it stands for,
    as published layers declare them: the parameters of the one are the
    first of the other's, which go on to the query (`!X`) the wrapper passes
    on. A message of either starts with what the alias declares."""
    if not all(name in params for name in names):
        return False
    short, full = sorted((params[name] for name in names), key=len)
    rest = full[len(short):]
    return full[:len(short)] == short and any(kind.startswith("!") for _, kind in rest)


class _Warnings:
    """The warnings of a command, one line each on standard error
    (``velto: warning: FILE: ...``), not the interpreter's report of each
    with its source line. A file's short aliases of wrapper methods, which
    published layers declare on purpose, are one line together unless
    `verbose`; `quiet` shows none (main sets both)."""

    def __init__(self) -> None:
        self.start(False, False)

    def start(self, quiet: bool, verbose: bool) -> None:
        self.quiet = quiet
        self.verbose = verbose
        # A schema read twice (`velto diff A A`) warns once.
        self.shown: set[str] = set()

    def show(self, line: str) -> None:
        if not self.quiet and line not in self.shown:
            self.shown.add(line)
            print(f"velto: warning: {line}", file=sys.stderr)

    def of_schema(self, path: str, document: dict[str, Any], caught: list[Warning | str]) -> None:
        aliases = 0
        # Verbose, no pair is an alias: each has a line of its own.
        params: dict[str, list[tuple[str, str]]] = {} if self.verbose or not caught else {
            _entry_name(entry): [(str(p.get("name")), str(p.get("type"))) for p in entry.get("params") or []]
            for _, entry in _entries(document)}
        for message in caught:
            if isinstance(message, tl_schema.TLSchemaWarning) and _is_alias_pair(params, message.names):
                aliases += 1
            else:
                self.show(f"{path}: {message}")
        if aliases:
            self.show(f"{path}: {aliases} {'id is' if aliases == 1 else 'ids are'} declared twice, by a short "
                      "alias and the wrapper method it stands for (both are kept; --verbose lists them)")

    def hook(self, message: Warning | str, category: type[Warning], filename: str, lineno: int,
             file: IO[str] | None = None, line: str | None = None) -> None:
        """`warnings.showwarning` while a command runs: any other warning,
        as one line."""
        self.show(str(message))


_shown_warnings = _Warnings()


def _text_of(path: str) -> str:
    data = _read(path, sys.stdin.buffer)
    try:
        return _text(data)
    except CommandError as error:
        raise CommandError(f"{path}: {error}") from None


def _codec(path: str, document: dict[str, Any], args: argparse.Namespace | None = None) -> Codec:
    wire: Literal["tl", "compact"] = "tl" if getattr(args, "wire", "compact") == "tl" else "compact"
    strict = not getattr(args, "lenient", False)
    absent: Literal["fill", "omit"] = "omit" if getattr(args, "omit_absent", False) else "fill"
    try:
        return Codec(document, wire=wire, strict=strict, absent=absent)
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


# Commands -----------------------------------------------------------------

class _Output:
    """Standard output, in blocks, with a line of progress on standard error
    for work that takes more than a second, when that is a terminal."""

    def __init__(self, command: str) -> None:
        self.command = command
        self.started = time.monotonic()
        self.shown = self.started
        self.written = 0
        self.messages = 0
        self.progress = sys.stderr.isatty()
        self.showing = False

    def write(self, block: bytes) -> None:
        sys.stdout.buffer.write(block)
        self.written += len(block)
        if self.progress:
            now = time.monotonic()
            if now - self.started > 1.0 and now - self.shown > 0.25:
                self.shown = now
                self.showing = True
                count = f"{self.messages:,} messages, " if self.messages else ""
                sys.stderr.write(f"\r{self.command}: {count}{self.written / 1e6:,.1f} MB of JSON")
                sys.stderr.flush()

    def done(self) -> None:
        if self.showing:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


def _message_type(path: str, document: dict[str, Any], codec: Codec, args: argparse.Namespace) -> str | None:
    """The type text the message is read as: --type's, the result type of
    --result-of's method, or None for an object of any type."""
    text: str | None = args.type
    if args.result_of is not None:
        # The last method of the name, as the codec finds it.
        named = [entry for entry in document.get("methods") or [] if _entry_name(entry) == args.result_of]
        query = _call_param(named[-1]) if named else None
        if query is not None:
            # Its answer is the answer to the call in its query, which a
            # name alone does not tell.
            raise CommandError(f"{path}: {args.result_of!r} answers with what the call in its {query!r} answers: "
                               "give --result-of that call's method, or --type")
        try:
            text = codec.result_type(args.result_of)
        except ValueError as error:
            raise CommandError(f"{path}: {_describe(error)}") from None
    if text is not None:
        try:
            # The type text is read when the iterator is made, before any
            # input is.
            codec.iter_decode(b"", type=text)
        except ValueError as error:
            raise CommandError(f"{path}: {_describe(error)}") from None
    return text


def _decode(args: argparse.Namespace) -> None:
    document = _schema_document(args.schema)
    codec = _codec(args.schema, document, args)
    type_text = _message_type(args.schema, document, codec, args)
    source = _name(args.file)
    data = _read(args.file, sys.stdin.buffer)
    try:
        if args.hex:
            data = _from_hex(_text(data))
        elif args.base64:
            data = _from_base64(_text(data))
    except CommandError as error:
        raise CommandError(f"{source}: {error}") from None
    output = _Output("velto decode")
    try:
        if not args.all:
            value = _decoded(source, data, lambda: codec.decode(data, type=type_text))
            _print_value(value, source, -1 if args.compact else 2, output)
        elif (args.jobs or 1) > 1 and len(data) >= _PARALLEL_INPUT:
            _decode_all_in_a_pool(codec, type_text, data, source, args.jobs, output)
        else:
            # Concatenated messages, each printed as it is read: one JSON
            # value a line.
            offset = 0
            while offset < len(data):
                start = offset
                value, offset = _decoded(source, data, lambda: codec.decode_from(data, start, type=type_text))
                output.messages += 1
                _print_value(value, source, -1, output)
    finally:
        output.done()


# The input from which `decode --all --jobs N` hands its messages to a
# pool: below it, starting the processes costs more than they save.
_PARALLEL_INPUT = 1 << 20
# Messages go to a worker in batches of about this many bytes.
_BATCH_BYTES = 1 << 18

_worker: tuple[Codec, str | None] | None = None


def _start_worker(codec: Codec, type_text: str | None) -> None:
    global _worker
    _worker = (codec, type_text)


def _decode_batch(batch: bytes) -> bytes:
    """The JSON lines of the messages that fill `batch` (in a worker)."""
    assert _worker is not None
    codec, type_text = _worker
    blocks: list[bytes] = []
    offset = 0
    while offset < len(batch):
        value, offset = codec.decode_from(batch, offset, type=type_text)
        _write_json(value, blocks.append, -1)
        blocks.append(b"\n")
    return b"".join(blocks)


def _decode_all_in_a_pool(codec: Codec, type_text: str | None, data: bytes, source: str, jobs: int,
                          output: _Output) -> None:
    # Where each message ends is only known by reading it: the messages are
    # read here once to cut the input into batches, and the workers read
    # them again and write their JSON, which is most of the work.
    batches: list[bytes] = []
    offset = start = 0
    while offset < len(data):
        at = offset
        _, offset = _decoded(source, data, lambda: codec.decode_from(data, at, type=type_text))
        output.messages += 1
        if offset - start >= _BATCH_BYTES or offset == len(data):
            batches.append(data[start:offset])
            start = offset
    import concurrent.futures
    import multiprocessing

    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(jobs, mp_context=context, initializer=_start_worker,
                                                initargs=(codec, type_text)) as pool:
        for text in pool.map(_decode_batch, batches):
            output.write(text)


def _decoded(source: str, data: bytes, decode: Any) -> Any:
    try:
        return decode()
    except DecodeError as error:
        raise CommandError(f"{source}: {error}") from None
    except Exception as error:
        raise CommandError(f"{source}: {_describe(error)} (in a message of {len(data)} bytes)") from None


def _print_value(value: Any, source: str, indent: int, output: _Output) -> None:
    try:
        _write_json(value, output.write, indent)
    except RecursionError:
        raise CommandError(f"{source}: the value nests too deeply for JSON") from None
    output.write(b"\n")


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
    codec = _codec(args.schema, _schema_document(args.schema))
    entries = codec.entries()
    out: list[str] = []
    if args.entry is None:
        constructors = [entry for entry in entries if not entry.is_method]
        types = {entry.type for entry in constructors}
        if codec.layer is not None:
            out.append(f"layer         {codec.layer}")
        out.append(f"constructors  {len(constructors)} (of {len(types)} types)")
        out.append(f"methods       {len(entries) - len(constructors)}")
    elif (entry := _find(codec, args.entry)) is None:
        out = _type_info(codec, args.entry, args.schema)
    else:
        signed = entry.id - (1 << 32) if entry.id >= 1 << 31 else entry.id
        out.append(f"{entry.kind} {entry.name}")
        out.append(f"  id      0x{entry.id:08x} ({signed})")
        out.append(f"  result  {entry.result}" if entry.is_method else f"  type    {entry.type}")
        for param in entry.params:
            out.append(f"  param   {param.name}: {param.text}")
        out.append(f"  tl      {entry.declaration}")
    sys.stdout.buffer.write(("\n".join(out) + "\n").encode("utf-8"))


def _type_info(codec: Codec, name: str, path: str) -> list[str]:
    """A type's constructors, and the methods that return it (alone or in a
    vector)."""
    try:
        constructors, methods = codec.constructors_of(name), codec.methods_returning(name)
    except KeyError:
        # A method's {X:Type} is no type, though its result is written X.
        having = [entry.name for entry in codec.entries() if name in entry.type_vars]
        if having:
            raise CommandError(f"{path}: {name!r} is no entry or type but a type variable ({{{name}:Type}}) of "
                               + ", ".join(having)) from None
        raise CommandError(f"{path}: no entry or type named or numbered {name!r}") from None
    out = [f"type {name}", f"  constructors  {len(constructors)}"]
    out += [f"    {entry.declaration}" for entry in constructors]
    out.append(f"  methods that return it  {len(methods)}")
    out += [f"    {entry.declaration}" for entry in methods]
    return out


def _find(codec: Codec, key: str) -> Entry | None:
    """The entry that `key` names, or numbers (0x1a2b3c4d, #1a2b3c4d, or
    decimal, signed or not); None for neither."""
    try:
        return codec.entry(key)
    except KeyError:
        pass
    text = key.removeprefix("#").removeprefix("0x").removeprefix("0X")
    try:
        return codec.entry(int(text, 16) if text != key else int(key, 10))
    except (KeyError, ValueError):
        return None


def _diff(args: argparse.Namespace) -> None:
    old = _codec(args.old, _schema_document(args.old))
    new = _codec(args.new, _schema_document(args.new))
    report = {"old": {"file": args.old, "layer": old.layer}, "new": {"file": args.new, "layer": new.layer},
              **_compare(old, new)}
    if args.json:
        text = json.dumps(report, ensure_ascii=False, indent=2)
    else:
        lines = [f"--- {_layer_named(report['old'])}", f"+++ {_layer_named(report['new'])}"]
        for section in ("constructors", "methods"):
            part = report[section]
            kept = sum(change["id_kept"] for change in part["changed"])
            ids = [f"{count} {what}" for count, what in ((kept, "with the same id"),
                                                          (len(part["changed"]) - kept, "with a new id")) if count]
            lines.append(f"{section}: {len(part['added'])} added, {len(part['removed'])} removed, "
                         f"{len(part['changed'])} changed" + (f" ({', '.join(ids)})" if ids else ""))
            kind = section[:-1]
            lines += [f"+ {kind} {entry['tl']}" for entry in part["added"]]
            lines += [f"- {kind} {entry['tl']}" for entry in part["removed"]]
            for change in part["changed"]:
                lines += _change_lines(kind, change)
        text = "\n".join(lines)
    sys.stdout.buffer.write(text.encode("utf-8") + b"\n")


def _layer_named(side: dict[str, Any]) -> str:
    return side["file"] if side["layer"] is None else f"{side['file']} (layer {side['layer']})"


def _change_lines(kind: str, change: dict[str, Any]) -> list[str]:
    """A changed entry: its name and id, whether it keeps the id (a peer of
    the old layer still reads it, by its own declaration) or not, then only
    what changed in it."""
    old, new = change["old"], change["new"]
    name = new["name"] if old["name"] == new["name"] else f"{old['name']} -> {new['name']}"
    if change["id_kept"]:
        head = f"~ {kind} {name}#{new['id'][2:]}, same id"
    else:
        head = f"~ {kind} {name}#{old['id'][2:]} -> #{new['id'][2:]}, new id"
    lines = [head]
    for param in change["params"]:
        if param["change"] == "added":
            place = f"after {param['after']}" if param["after"] is not None else "first"
            lines.append(f"    + {param['name']}:{param['type']}, {place}")
        elif param["change"] == "removed":
            lines.append(f"    - {param['name']}:{param['type']}")
        elif param["change"] == "moved":
            place = f"after {param['after']}" if param["after"] is not None else "first"
            was = f"after {param['was_after']}" if param["was_after"] is not None else "first"
            lines.append(f"    ~ {param['name']} moved: now {place}, was {was}")
        else:
            lines.append(f"    ~ {param['name']}: {param['old']} -> {param['new']}")
    if "type" in change["what"]:
        lines.append(f"    ~ {'result' if kind == 'method' else 'type'}: {old['type']} -> {new['type']}")
    return lines


def _described(entry: Entry) -> dict[str, Any]:
    """An entry in the JSON report: its parameters as the schema document
    writes them, a list of {"name", "type"}."""
    return {"name": entry.name, "id": f"0x{entry.id:08x}",
            "params": [{"name": param.name, "type": param.text} for param in entry.params],
            "type": entry.result if entry.is_method else entry.type, "tl": entry.declaration}


def _param_changes(old: tuple[Param, ...], new: tuple[Param, ...]) -> list[dict[str, Any]]:
    """What changed from one parameter list to the next, by name: each
    parameter removed, then in the new order each one added, moved (out of
    the order the two lists share most of) or retyped."""
    before = {param.name: param for param in old}
    after = {param.name: param for param in new}
    shared_old = [param.name for param in old if param.name in after]
    shared_new = [param.name for param in new if param.name in before]
    blocks = difflib.SequenceMatcher(a=shared_old, b=shared_new, autojunk=False).get_matching_blocks()
    in_order = {name for block in blocks for name in shared_old[block.a:block.a + block.size]}
    changes: list[dict[str, Any]] = [{"change": "removed", "name": param.name, "type": param.text}
                                     for param in old if param.name not in after]
    old_place = {param.name: old[index - 1].name if index else None for index, param in enumerate(old)}
    for index, param in enumerate(new):
        place = new[index - 1].name if index else None
        was = before.get(param.name)
        if was is None:
            changes.append({"change": "added", "name": param.name, "type": param.text, "after": place})
            continue
        if param.name not in in_order:
            changes.append({"change": "moved", "name": param.name, "after": place,
                            "was_after": old_place[param.name]})
        if was.text != param.text:
            changes.append({"change": "type", "name": param.name, "old": was.text, "new": param.text})
    return changes


def _change(old: Entry, new: Entry) -> dict[str, Any] | None:
    """How `new` differs from `old`, or None for no change."""
    what = [key for key, differs in (("name", old.name != new.name), ("id", old.id != new.id),
                                     ("params", old.params != new.params),
                                     ("type", (old.type, old.result) != (new.type, new.result))) if differs]
    if not what:
        return None
    return {"name": new.name, "what": what, "id_kept": old.id == new.id, "old": _described(old),
            "new": _described(new), "params": _param_changes(old.params, new.params)}


def _compare(old: Codec, new: Codec) -> dict[str, Any]:
    """What changed from one schema to the next, by name: the entries added,
    removed, and changed in id, parameters or result type. An entry removed
    under one name and added under another with the same id is renamed: on
    the wire, where names are not, it is the same."""
    report: dict[str, Any] = {}
    for section, methods in (("constructors", False), ("methods", True)):
        # The later of two entries of one name, as the codec finds it.
        before = {entry.name: entry for entry in old.entries() if entry.is_method == methods}
        after = {entry.name: entry for entry in new.entries() if entry.is_method == methods}
        pairs = [(before[name], after[name]) for name in before.keys() & after.keys()]
        gone: dict[int, list[Entry]] = {}
        for name, entry in before.items():
            if name not in after:
                gone.setdefault(entry.id, []).append(entry)
        added: list[Entry] = []
        renamed: set[str] = set()
        for name, entry in after.items():
            if name in before:
                continue
            if gone.get(entry.id):
                was = gone[entry.id].pop(0)
                renamed.add(was.name)
                pairs.append((was, entry))
            else:
                added.append(entry)
        changed = [change for was, now in pairs if (change := _change(was, now)) is not None]
        report[section] = {
            "added": [_described(entry) for entry in added],
            "removed": [_described(entry) for name, entry in before.items()
                        if name not in after and name not in renamed],
            "changed": sorted(changed, key=lambda change: str(change["name"])),
        }
    return report


# The command line ---------------------------------------------------------

def _refuse_usage(prog: str, message: str) -> NoReturn:
    # One line, as for every other failure.
    sys.stderr.write(f"{prog}: {message} (see {prog} --help)\n")
    sys.exit(2)


class _ArgumentParser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        _refuse_usage(self.prog, message)


def _warning_options(parser: argparse.ArgumentParser, default: Any) -> None:
    parser.add_argument("-q", "--quiet", action="store_true", default=default, help="print no warnings")
    parser.add_argument("-v", "--verbose", action="store_true", default=default,
                        help="list each warning, the short aliases of wrapper methods too")


class _CommandParser(_ArgumentParser):
    """A command's parser: it takes -q and -v too, after the command's name
    as before it (their default is left to the main parser's)."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        _warning_options(self, argparse.SUPPRESS)


def _process_count(text: str) -> int:
    try:
        count = int(text)
    except ValueError:
        count = 0
    if count < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of processes (1 or more)")
    return count


def _codec_options(command: argparse.ArgumentParser) -> None:
    command.add_argument("--wire", choices=("tl", "compact"), default="tl",
                         help="the wire forms: the TL language's (tl, the default) or Velto.tl's (compact)")
    command.add_argument("--lenient", action="store_true",
                         help="take what does not fit the schema as Velto.tl's pack does; ignore bytes "
                         "after a message")


def _arguments() -> argparse.ArgumentParser:
    parser = _ArgumentParser(
        prog="velto", description="Decode and encode TL messages with a schema.")
    parser.add_argument("--version", action="version", version=f"velto {__version__}",
                        help="print the version and exit")
    _warning_options(parser, False)
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                     parser_class=_CommandParser)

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
    decode.add_argument("--omit-absent", action="store_true",
                        help="leave out the conditional fields that are absent")
    decode.add_argument("--jobs", type=_process_count, metavar="N",
                        help="with --all, decode a large input in N processes")
    reading = decode.add_mutually_exclusive_group()
    reading.add_argument("--type", metavar="T",
                         help="read the message as a value of the type text T (Vector<User>, Bool, %%Message), "
                         "not as an object of any type")
    reading.add_argument("--result-of", metavar="METHOD",
                         help="read the message as the answer to a call of METHOD (its result type)")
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

    diff = commands.add_parser("diff", help="what changed between two schemas")
    diff.add_argument("old", metavar="OLD", help="the earlier schema, a .tl or .json file")
    diff.add_argument("new", metavar="NEW", help="the later schema")
    diff.add_argument("--json", action="store_true", help="the report as JSON")
    diff.set_defaults(run=_diff)

    info = commands.add_parser("info", help="count a schema's entries, or show one")
    info.add_argument("schema", metavar="SCHEMA", help="the schema, a .tl or .json file")
    info.add_argument("entry", metavar="NAME_OR_ID", nargs="?",
                      help="an entry's name, or its id (0x1a2b3c4d, #1a2b3c4d or decimal), or a type's name")
    info.set_defaults(run=_info)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Runs one command; returns the exit status."""
    try:
        args = _arguments().parse_args(argv)
    except KeyboardInterrupt:
        return 130
    if args.command == "decode" and args.jobs is not None and not args.all:
        _refuse_usage("velto decode", "--jobs needs --all, whose messages it shares among N processes")
    _shown_warnings.start(args.quiet, args.verbose)
    with warnings.catch_warnings():
        if args.quiet:
            warnings.simplefilter("ignore")
        warnings.showwarning = _shown_warnings.hook
        return _run(args)


def _run(args: argparse.Namespace) -> int:
    # Values nest as deep as the codec allows (1000 levels); reading JSON
    # back walks one Python frame a level, several for JSON's own decoder.
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 20000))
    try:
        args.run(args)
        sys.stdout.flush()
    except CommandError as error:
        print(f"velto {args.command}: {error}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader went away (`velto decode m | head -1`): nothing to
        # report, and the end a program that writes into a closed pipe has,
        # killed by SIGPIPE (what a shell shows as 141).
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGPIPE)
        return 128 + signal.SIGPIPE
    except KeyboardInterrupt:
        # Ctrl-C: the status a shell gives an interrupted command, and no
        # traceback.
        return 130
    except Exception as error:  # a fault of this program, still one line
        print(f"velto {args.command}: internal error: {_describe(error)}", file=sys.stderr)
        return 70
    return 0


if __name__ == "__main__":
    sys.exit(main())
