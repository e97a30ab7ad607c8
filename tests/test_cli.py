"""The velto command, run as a real process: `python -m Velto` and the
installed `velto` script."""

import base64
import json
import os
import pty
import runpy
import struct
import subprocess
import sys
import sysconfig
import warnings
from pathlib import Path

import pytest
from hypothesis import given
from hypothesis import strategies as st

import Velto.tl as tl
from Velto import Codec
from Velto.cli import dumps, loads, value_from_json, value_to_json
from Velto.schema import from_tl

ROOT = Path(__file__).parent.parent
QUICKSTART = runpy.run_path(str(ROOT / "examples" / "quickstart.py"))["SCHEMA"]
WORKBENCH = Path(__file__).parent / "data" / "workbench.tl"
SCRIPT = Path(sysconfig.get_path("scripts")) / "velto"

COMMANDS = {"module": [sys.executable, "-m", "Velto"], "script": [str(SCRIPT)]}

# Leak checks measure the codec, not a child process.
pytestmark = pytest.mark.no_leakcheck


def velto(*args, input=b"", how="module", cwd=None):
    return subprocess.run([*COMMANDS[how], *map(str, args)], input=input, capture_output=True,
                          cwd=cwd, timeout=60)


def double(bits):
    return struct.unpack("<d", bits.to_bytes(8, "little"))[0]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("cli")
    (folder / "quick.json").write_text(QUICKSTART)
    return folder


@pytest.fixture(scope="module")
def parser():
    return tl.TLParser(QUICKSTART)


def sample(rating=4.5, text="Hello, Velto!"):
    ada = {"_": "user", "id": 1001, "bot": False, "first_name": "Ada", "username": "ada",
           "premium": False, "rating": rating}
    return {"_": "message", "id": 42, "from_id": 2**64 - 1, "date": 2**32 - 1, "text": text,
            "chat": {"_": "chat", "id": 2**63, "title": "Engines \u2699", "members": [ada]},
            "reply_to": None, "attachment": bytes(range(256)), "views": 0}


# Doubles JSON cannot hold as numbers, a NaN with a payload and a signalling
# NaN among them: each must come back bit for bit.
AWKWARD_DOUBLES = [double(0x7FF8000000000000), double(0x7FF4000000000001), double(0xFFF8000000000000),
                   float("inf"), float("-inf"), -0.0, 5e-324, 1.7976931348623157e308]


@pytest.mark.parametrize("how", COMMANDS)
def test_decode_prints_the_value_as_json(files, parser, how):
    message = parser.pack(sample(rating=double(0x7FF4000000000001)))
    (files / "message.bin").write_bytes(message)
    result = velto("decode", files / "quick.json", files / "message.bin", "--wire", "compact", how=how)
    assert (result.returncode, result.stderr) == (0, b"")
    value = json.loads(result.stdout)
    assert value["attachment"] == {"@bytes": base64.b64encode(bytes(range(256))).decode()}
    assert value["chat"]["members"][0]["rating"] == {"@float": "0x7ff4000000000001"}
    assert value["from_id"] == 2**64 - 1 and value["chat"]["id"] == 2**63
    assert value["chat"]["title"] == "Engines \u2699" and value["reply_to"] is None
    # The TL wire, the default, reads the same words signed.
    value = json.loads(velto("decode", files / "quick.json", files / "message.bin", how=how).stdout)
    assert value["from_id"] == -1 and value["chat"]["id"] == -2**63 and value["date"] == -1


FORMS = [
    # (decode options, how the message goes in, encode options)
    ((), "file", ()),
    ((), "stdin", ("-o", "OUT")),
    (("--hex",), "stdin", ("--hex",)),
    (("--base64",), "file", ("--base64",)),
    (("--compact",), "stdin", ()),
]


@pytest.mark.parametrize("decode_options, source, encode_options", FORMS)
@pytest.mark.parametrize("rating", AWKWARD_DOUBLES[:5], ids=repr)
def test_decode_then_encode_gives_the_same_bytes(files, parser, decode_options, source,
                                                 encode_options, rating):
    message = parser.pack(sample(rating=rating))
    given_bytes = message
    if "--hex" in decode_options:
        given_bytes = (" ".join(f"{byte:02X}" for byte in message) + "\n").encode()
    elif "--base64" in decode_options:
        given_bytes = base64.encodebytes(message)
    (files / "in.txt").write_bytes(given_bytes)
    args = [files / "in.txt"] if source == "file" else []
    decoded = velto("decode", files / "quick.json", *args, *decode_options,
                    input=given_bytes if source == "stdin" else b"")
    assert decoded.returncode == 0, decoded.stderr
    out = files / "out.bin"
    options = [str(out) if option == "OUT" else option for option in encode_options]
    encoded = velto("encode", files / "quick.json", *options, input=decoded.stdout)
    assert (encoded.returncode, encoded.stderr) == (0, b"")
    written = out.read_bytes() if "-o" in options else encoded.stdout
    if "--hex" in options:
        written = bytes.fromhex(written.decode())
    elif "--base64" in options:
        written = base64.b64decode(written)
    assert written == message


@pytest.mark.parametrize("source", ["file", "stdin"])
def test_decode_all_prints_one_value_a_line(files, parser, source):
    values = [sample(text=f"message {n}") for n in range(3)]
    stream = b"".join(parser.pack(value) for value in values)
    (files / "stream.bin").write_bytes(stream)
    args = [files / "stream.bin"] if source == "file" else []
    result = velto("decode", files / "quick.json", *args, "--all", "--wire", "compact",
                   input=stream if source == "stdin" else b"")
    assert (result.returncode, result.stderr) == (0, b"")
    lines = result.stdout.decode().splitlines()
    assert [loads(line) for line in lines] == values
    # A stream cut inside its third message: the two before it are out, and
    # the error says where the third breaks off.
    cut = velto("decode", files / "quick.json", "--all", input=stream[:-3])
    assert cut.returncode == 1 and len(cut.stdout.splitlines()) == 2
    assert cut.stderr.decode().startswith(
        f"velto decode: <stdin>: at byte {len(stream) - 4} in $.views: the input ends")


# (options, the messages as (type text, value), what is printed when it is
# not the values themselves); each message is encoded with its type text.
TYPED = [
    (("--type", "Vector<User>"), [("Vector<User>", [{"_": "userMissing", "id": 7}, {"_": "userMissing", "id": -1}])],
     None),
    (("--type", "long"), [("long", -2**63)], None),
    # A bare object: no constructor id on the wire, its one constructor's
    # name in the value.
    (("--type", "%Checklist"), [("%Checklist", {"_": "checklist", "title": "t", "items": []})], None),
    (("--result-of", "users.get"), [("Vector<User>", [])], None),
    (("--result-of", "account.signOut"), [("Bool", False)], None),
    (("--result-of", "docs.getRevisions", "--omit-absent"), [("Vector<Revision>", [
        {"_": "revision", "draft": False, "id": 1, "author": 2, "date": 3, "parent": None, "summary": None,
         "patch": b"\x00", "checksum": 5}])],
     [[{"_": "revision", "id": 1, "author": 2, "date": 3, "patch": {"@bytes": "AA=="}, "checksum": 5}]]),
    (("--all", "--type", "int"), [("int", 1), ("int", -2), ("int", 3)], None),
    (("--all", "--result-of", "account.signOut"), [("Bool", True), ("Bool", False)], None),
    (("--all", "--type", "Bool", "--wire", "compact"), [("Bool", True), ("Bool", False)], None),
]


@pytest.mark.parametrize("options, messages, printed", TYPED)
def test_decode_reads_a_message_of_the_type_asked(options, messages, printed):
    wire = "compact" if "compact" in options else "tl"
    codec = Codec.from_tl(WORKBENCH.read_text(), wire=wire)
    stream = b"".join(codec.encode(value, type=type_text) for type_text, value in messages)
    result = velto("decode", WORKBENCH, *options, "--compact", input=stream)
    assert (result.returncode, result.stderr) == (0, b"")
    lines = result.stdout.decode().splitlines()
    if printed is None:
        assert [loads(line) for line in lines] == [value for _, value in messages]
    else:
        assert [json.loads(line) for line in lines] == printed


def test_decode_all_of_a_type_in_a_pool_gives_what_one_process_gives(files):
    codec = Codec.from_tl(WORKBENCH.read_text())
    stream = b"".join(codec.encode(n * 7919, type="long") for n in range(140_000))
    assert len(stream) > 1 << 20
    (files / "longs.bin").write_bytes(stream)
    one = velto("decode", WORKBENCH, files / "longs.bin", "--all", "--type", "long")
    pooled = velto("decode", WORKBENCH, files / "longs.bin", "--all", "--type", "long", "--jobs", "2")
    assert (pooled.returncode, pooled.stderr) == (0, b"")
    assert pooled.stdout == one.stdout
    assert pooled.stdout.splitlines()[-1] == str(139_999 * 7919).encode()
    # Cut inside its last message: the others are out, and the error says
    # where the last breaks off.
    cut = velto("decode", WORKBENCH, "--all", "--type", "long", input=stream[:-3])
    assert cut.returncode == 1 and cut.stdout.splitlines() == one.stdout.splitlines()[:-1]
    assert cut.stderr.decode() == (
        f"velto decode: <stdin>: at byte {len(stream) - 8} in $: the input ends inside this value "
        f"(it has {len(stream) - 3} bytes)\n")


def test_the_wire_forms_of_the_command_line(files):
    schema = files / "bool.tl"
    schema.write_text("item#1 ok:Bool n:int = Item;\n")
    value = b'{"_": "item", "ok": true, "n": -1}'
    assert velto("encode", schema, "--hex", input=value).stdout == b"01000000b5757299ffffffff\n"
    assert velto("encode", schema, "--hex", "--wire", "compact", input=value).stdout == (
        b"0100000001000000ffffffff\n")
    decoded = velto("decode", schema, "--hex", "--compact", input=b"01000000 b5757299 ffffffff 00")
    assert decoded.stderr.decode().strip() == (
        "velto decode: <stdin>: at byte 12 in $: 1 byte left after the message (decode_from reads a stream)")
    decoded = velto("decode", schema, "--hex", "--compact", "--lenient", input=b"01000000 b5757299 ffffffff 00")
    assert decoded.stdout == b'{"_": "item", "ok": true, "n": -1}\n'


def test_a_tl_schema_serves_like_its_json(files):
    document = from_tl(WORKBENCH.read_text())
    (files / "workbench.json").write_text(json.dumps(document))
    message = tl.TLParser(document).pack({
        "_": "events.range", "events": [{"_": "eventSettings"}], "users": [], "teams": [
            {"_": "teamForbidden", "id": 3, "title": "t"}], "date": 1, "seq_first": 2, "seq": 3})
    outputs = set()
    for schema in (WORKBENCH, files / "workbench.json"):
        decoded = velto("decode", schema, "--hex", input=message.hex().encode())
        assert decoded.returncode == 0, decoded.stderr
        outputs.add(decoded.stdout)
        encoded = velto("encode", schema, "--hex", input=decoded.stdout)
        assert bytes.fromhex(encoded.stdout.decode()) == message
    assert len(outputs) == 1


def test_deep_message_round_trip(files):
    schema = files / "deep.tl"
    schema.write_text("node#10 next:Node = Node;\nleaf#11 = Node;\n")
    parser = tl.TLParser(from_tl(schema.read_text()))
    value = {"_": "leaf"}
    for _ in range(999):
        value = {"_": "node", "next": value}
    message = parser.pack(value)
    decoded = velto("decode", schema, input=message)
    assert decoded.returncode == 0, decoded.stderr
    assert velto("encode", schema, input=decoded.stdout).stdout == message


def test_too_deep_is_one_line(files):
    schema = files / "deep.tl"
    schema.write_text("node#10 next:Node = Node;\nleaf#11 = Node;\n")
    line = one_line_error(velto("decode", schema, input=b"\x10\0\0\0" * 5000 + b"\x11\0\0\0"))
    assert line == ("velto decode: <stdin>: maximum recursion depth exceeded while decoding a TL message"
                    " (in a message of 20004 bytes)")
    line = one_line_error(velto("encode", schema, "--hex", input=b"[" * 1_000_000))
    assert line == "velto encode: <stdin>: the JSON nests too deeply"


# The JSON form, in process: every message that pack writes survives the trip
# through JSON text, whatever its doubles, bytes, texts and numbers hold.
ALL_KINDS = {"constructors": [
    {"id": "1", "predicate": "all", "type": "All", "params": [
        {"name": "flags", "type": "#"}, {"name": "i", "type": "int"}, {"name": "l", "type": "long"},
        {"name": "d", "type": "double"}, {"name": "s", "type": "string"}, {"name": "b", "type": "bytes"},
        {"name": "yes", "type": "Bool"}, {"name": "t", "type": "flags.0?true"},
        {"name": "od", "type": "flags.1?double"}, {"name": "ob", "type": "flags.2?bytes"},
        {"name": "ds", "type": "Vector<double>"}, {"name": "bs", "type": "Vector<bytes>"},
        {"name": "kids", "type": "Vector<All>"}, {"name": "other", "type": "flags.3?All"}]},
]}

DOUBLES = st.integers(0, 2**64 - 1).map(double)


def all_values():
    return st.recursive(st.just(None), lambda inner: st.fixed_dictionaries({
        "_": st.just("all"), "i": st.integers(0, 2**32 - 1), "l": st.integers(0, 2**64 - 1),
        "d": DOUBLES, "s": st.text(st.characters(exclude_categories=["Cs"])), "b": st.binary(),
        "yes": st.booleans(), "t": st.booleans(), "od": st.none() | DOUBLES,
        "ob": st.none() | st.binary(), "ds": st.lists(DOUBLES, max_size=4),
        "bs": st.lists(st.binary(max_size=8), max_size=3),
        "kids": st.lists(inner.filter(lambda kid: kid is not None), max_size=2), "other": inner,
    }), max_leaves=4).filter(lambda value: value is not None)


@given(all_values(), st.booleans())
def test_json_form_loses_nothing(value, compact):
    parser = tl.TLParser(ALL_KINDS)
    message = parser.pack(value)
    text = dumps(parser.unpack(message), indent=None if compact else 2)
    assert parser.pack(loads(text)) == message


@pytest.mark.parametrize("value, form", [
    (b"", {"@bytes": ""}), (b"\xff\x00", {"@bytes": "/wA="}),
    (float("inf"), {"@float": "inf"}), (float("-inf"), {"@float": "-inf"}),
    (float("nan"), {"@float": "nan"}), (double(0xFFF8000000000000), {"@float": "0xfff8000000000000"}),
    (-0.0, -0.0), (2**64 - 1, 2**64 - 1), ([b"a", {"_": "x", "v": b"b"}],
                                          [{"@bytes": "YQ=="}, {"_": "x", "v": {"@bytes": "Yg=="}}]),
])
def test_json_form(value, form):
    def same(a, b):
        return struct.pack("<d", a) == struct.pack("<d", b) if isinstance(a, float) else a == b

    assert json.dumps(value_to_json(value)) == json.dumps(form)
    assert same(value_from_json(form), value)


# --- Failures: one line, a non-zero status, never a traceback -------------------

def one_line_error(result, status=1):
    assert result.returncode == status, result
    assert result.stdout == b""
    lines = result.stderr.decode().splitlines()
    assert len(lines) == 1 and "Traceback" not in lines[0], result.stderr
    return lines[0]


ERRORS = [
    # (arguments, standard input, what the line says); SCHEMA is quick.json
    (("decode", "SCHEMA"), b"\0\0\0\0",
     "velto decode: <stdin>: at byte 0 in $: expected an object, got unknown constructor 0x00000000"),
    (("decode", "SCHEMA"), b"\x98\xb6\x77\x95\x02",
     "<stdin>: at byte 4 in $.flags: the input ends inside this value (it has 5 bytes)"),
    (("decode", "SCHEMA", "--wire", "compact", "--lenient"), b"\x98\xb6\x77\x95\x02",
     "<stdin>: at byte 4 in $.flags: the input ends inside this value (it has 5 bytes)"),
    (("decode", "SCHEMA", "--hex"), b"98 b6 7\n7z", "<stdin>: line 2 column 2: 'z' is not a hex digit"),
    (("decode", "SCHEMA", "--hex"), b"98b6777", "an odd number of hex digits (7)"),
    (("decode", "SCHEMA", "--base64"), b"AAAA*", "line 1 column 5: '*' is not a base64 character"),
    (("decode", "SCHEMA", "--base64"), b"AAAAA", "<stdin>: not base64"),
    (("decode", "SCHEMA", "--hex"), b"\xff", "<stdin>: byte 0: not UTF-8 text"),
    (("decode", "SCHEMA", "/nonexistent/m.bin"), b"", "cannot read /nonexistent/m.bin: No such file or directory"),
    (("decode", "/nonexistent/s.json"), b"", "cannot read /nonexistent/s.json"),
    (("decode", "BADTL"), b"", "bad.tl: line 2: 'x' is not a parameter 'name:Type': b#2 x = T;"),
    (("decode", "BADJSON"), b"", "bad.json: line 1 column 18 (char 17): Expecting value"),
    (("decode", "NOTCOMPILED"), b"", "odd.json: not a schema that compiles: TypeError: Expected list, got dict"),
    # A message where the schema goes, as examples/message.json is.
    (("decode", "MESSAGE"), b"\0\0\0\0", "message.json: not a schema that compiles: '_' is not a key of a schema "
     'document, whose keys are "constructors", "methods" and "layer"'),
    (("encode", "SCHEMA", "--hex"), b'{"_": "chat",\n "id": 1,}', "<stdin>: line 2 column 9 (char 22): Illegal trailing comma before end of object"),
    (("encode", "SCHEMA", "--hex"), b'{"_": "user", "rating": NaN}', "<stdin>: NaN is not JSON"),
    (("encode", "SCHEMA", "--hex"), b'{"_": "message", "attachment": {"@bytes": "!!"}}', "$.attachment: @bytes is not base64"),
    (("encode", "SCHEMA", "--hex"), b'{"_": "chat", "members": [{"_": "user", "rating": {"@float": "NaN"}}]}',
     "$.members[0].rating: @float takes"),
    (("encode", "SCHEMA", "--hex"), b"[1, 2]", "a message is a JSON object"),
    (("encode", "SCHEMA", "--hex"), b'{"_": "nope"}',
     "<stdin>: cannot encode $: 'nope' is not a constructor or method of the schema"),
    (("encode", "SCHEMA", "--hex"), b'{"_": "chat", "id": "x"}',
     "<stdin>: cannot encode $.id: expected an int for 'long', got str 'x'"),
    (("encode", "SCHEMA", "--hex", "--lenient"), b'{"_": "chat", "id": "x"}',
     "<stdin>: cannot encode $.id: TypeError: an integer is required"),
    (("encode", "SCHEMA", "--hex"), b'{"_": "chat", "id": 1, "title": "", "members": [], "lenght": 5}',
     "<stdin>: cannot encode $: 'lenght' is not a parameter of 'chat'"),
    (("decode", "SCHEMA"), bytes.fromhex("d8fe5248 0100000000000000 00000000 15c4b51c 00000000 00"),
     "<stdin>: at byte 24 in $: 1 byte left after the message"),
    (("encode", "SCHEMA", "--hex"), b'{"_": "chat"', "line 1 column 13 (char 12): Expecting ',' delimiter"),
    (("encode", "SCHEMA", "-o", "/nonexistent/out.bin", "--lenient"), b'{"_": "chat"}',
     "cannot write /nonexistent/out.bin"),
    (("decode", "SCHEMA"), b"\x98\xb6\x77\x95\x00\x00\x00\x00\x2a\x00\x00\x00\xd8\xfe\x52\x48" + bytes(8)
     + b"\x01\xff\x00\x00", "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff"),
    (("info", "SCHEMA", "nothing"), b"", "quick.json: no entry or type named or numbered 'nothing'"),
    # What the message is read as, and a message that is not one.
    (("decode", "SCHEMA", "--type", "Users"), b"",
     "quick.json: type 'Users': no type or constructor of the schema is named 'Users'"),
    (("decode", "SCHEMA", "--type", "Vector<"), b"", "quick.json: type 'Vector<': it is not a type"),
    (("decode", "SCHEMA", "--type", "Vector<long>"), b"\x15\xc4\xb5\x1c\x01\x00\x00\x00",
     "velto decode: <stdin>: at byte 8 in $[0]: the input ends inside this value (it has 8 bytes)"),
    (("decode", "SCHEMA", "--result-of", "nope"), b"", "quick.json: 'nope' is not a method of the schema"),
    (("decode", "SCHEMA", "--result-of", "user"), b"",
     "quick.json: 'user' is a constructor, not a method: it answers nothing"),
    (("decode", "SCHEMA", "--result-of", "messages.sendMessage"), bytes.fromhex("16f5c8ab 00000000 00000000"),
     "<stdin>: at byte 0 in $: expected a constructor of type Message, got 0xabc8f516 (user)"),
    # A wrapper's answer is its query's, which its name does not tell.
    (("decode", "WORKBENCH", "--result-of", "withTrace"), b"",
     "workbench.tl: 'withTrace' answers with what the call in its 'query' answers: "
     "give --result-of that call's method, or --type"),
    (("schema", "BADTL"), b"", "velto schema: "),
]


@pytest.mark.parametrize("args, stdin, expected", ERRORS)
def test_bad_input_is_one_line(files, args, stdin, expected):
    (files / "bad.tl").write_text("a#1 = T;\nb#2 x = T;\n")
    (files / "bad.json").write_text('{"constructors": ]}')
    (files / "odd.json").write_text('{"constructors": {}}')
    (files / "message.json").write_text('{"_": "user", "id": 1001}')
    names = {"SCHEMA": files / "quick.json", "BADTL": files / "bad.tl", "BADJSON": files / "bad.json",
             "NOTCOMPILED": files / "odd.json", "MESSAGE": files / "message.json", "WORKBENCH": WORKBENCH}
    line = one_line_error(velto(*[names.get(arg, arg) for arg in args], input=stdin))
    assert expected in line


@pytest.mark.parametrize("args", [(), ("decode",), ("frob",), ("decode", "s.json", "--hex", "--base64"),
                                  ("decode", "s.json", "--type", "Bool", "--result-of", "account.signOut"),
                                  ("info",), ("encode", "s.json", "--bogus"), ("decode", "s.json", "--jobs", "2"),
                                  ("--verbose",), ("schema", "s.tl", "--jobs", "2")])
@pytest.mark.parametrize("how", COMMANDS)
def test_usage_errors_are_one_line(args, how):
    line = one_line_error(velto(*args, how=how), status=2)
    assert line.startswith("velto") and "--help" in line


JOBS_NEED_ALL = ("velto decode: --jobs needs --all, whose messages it shares among N processes "
                 "(see velto decode --help)\n")

# (arguments, exit status, standard output, standard error)
LINES = [
    (("--version",), 0, "velto 0.2.0\n", ""),
    (("decode", "s.json", "--jobs", "2"), 2, "", JOBS_NEED_ALL),
    (("decode", "s.json", "--jobs", "1"), 2, "", JOBS_NEED_ALL),
    (("decode", "s.json", "--all", "--jobs", "0"), 2, "",
     "velto decode: argument --jobs: '0' is not a number of processes (1 or more) (see velto decode --help)\n"),
]


@pytest.mark.parametrize("args, status, out, err", LINES)
@pytest.mark.parametrize("how", COMMANDS)
def test_version_and_the_rules_between_options(args, status, out, err, how):
    result = velto(*args, how=how)
    assert (result.returncode, result.stdout.decode(), result.stderr.decode()) == (status, out, err)


def test_the_version_is_the_package_s():
    import Velto

    assert velto("--version").stdout.decode() == f"velto {Velto.__version__}\n"


@pytest.mark.parametrize("args, options", [
    ((), ["--version", "-q, --quiet", "-v, --verbose"]),
    (("decode",), ["--type T", "--result-of METHOD", "--jobs N", "--all", "-q, --quiet", "-v, --verbose"]),
    (("encode",), ["--hex", "-o OUT", "-q, --quiet"]),
])
def test_help_lists_the_options(args, options):
    result = velto(*args, "--help")
    assert (result.returncode, result.stderr) == (0, b"")
    assert [option for option in options if option not in result.stdout.decode()] == []


PUBLISHED = Path(__file__).parent / "data" / "published.tl"
ALIAS_LINES = [
    "lines 20 and 23 both declare id 0x5a1e0f11, which finds 'callWithToken': "
    "callWithTokenPrefix#5a1e0f11 token:string = Error; / "
    "callWithToken#5a1e0f11 {X:Type} token:string query:!X = X;",
    "lines 21 and 24 both declare id 0xcb9f372d, which finds 'invokeAfter': "
    "invokeAfterPrefix#cb9f372d msg_id:long = Error; / invokeAfter#cb9f372d {X:Type} msg_id:long query:!X = X;",
]
CLASH = ("lines 1 and 2 both declare id 0x00000001, which finds 'b': a#1 x:int = T; / "
         "b#1 x:int y:string = T;")
SUMMARY = "ids are declared twice, by a short alias and the wrapper method it stands for"

# (schema, options before the command, after it, the environment's
# PYTHONWARNINGS, exit status, the lines on standard error after "velto:
# warning: FILE: " (or the error's, after "velto schema: FILE: "))
WARNED = [
    ("PUBLISHED", (), (), None, 0, [f"2 {SUMMARY} (both are kept; --verbose lists them)"]),
    ("PUBLISHED", (), ("--verbose",), None, 0, ALIAS_LINES),
    ("PUBLISHED", ("-v",), (), None, 0, ALIAS_LINES),
    ("PUBLISHED", (), ("-q",), None, 0, []),
    ("PUBLISHED", ("--quiet",), ("--verbose",), None, 0, []),
    # Two declarations of one id that are no alias and wrapper: each is told.
    ("CLASH", (), (), None, 0, [CLASH]),
    ("CLASH", ("-q",), (), None, 0, []),
    # Python's own filters still hold.
    ("PUBLISHED", (), (), "ignore", 0, []),
    ("PUBLISHED", (), (), "ignore::UserWarning", 0, []),
    ("PUBLISHED", (), ("-v",), "error", 1, [ALIAS_LINES[0]]),
    ("PUBLISHED", ("-q",), (), "error", 0, []),
]


@pytest.mark.parametrize("schema, before, after, environment, status, lines", WARNED)
def test_warnings_are_one_line_each(files, schema, before, after, environment, status, lines):
    (files / "clash.tl").write_text("a#1 x:int = T;\nb#1 x:int y:string = T;\n")
    path = {"PUBLISHED": PUBLISHED, "CLASH": files / "clash.tl"}[schema]
    env = dict(os.environ)
    env.pop("PYTHONWARNINGS", None)
    if environment is not None:
        env["PYTHONWARNINGS"] = environment
    result = subprocess.run([*COMMANDS["module"], *before, "schema", str(path), *after], capture_output=True,
                            env=env, timeout=60)
    assert result.returncode == status
    prefix = f"velto schema: {path}: " if status else f"velto: warning: {path}: "
    assert result.stderr.decode().splitlines() == [prefix + line for line in lines]
    if not status:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert json.loads(result.stdout) == from_tl(path.read_text())


def test_the_aliases_and_a_clash_of_one_file(files):
    schema = files / "both.tl"
    schema.write_text(PUBLISHED.read_text() + "---types---\nc#c4b9f9bb = Error;\n")
    result = velto("decode", schema, "--type", "Bool", "--compact", input=bytes.fromhex("b5757299"))
    assert (result.returncode, result.stdout) == (0, b"true\n")
    # Told as it is found, and the aliases after the file is read.
    assert result.stderr.decode().splitlines() == [
        f"velto: warning: {schema}: lines 15 and 27 both declare id 0xc4b9f9bb, which finds 'c': "
        "error#c4b9f9bb code:int text:string = Error; / c#c4b9f9bb = Error;",
        f"velto: warning: {schema}: 2 {SUMMARY} (both are kept; --verbose lists them)"]
    # Read twice, a schema warns once.
    assert velto("diff", schema, schema, "-q").stderr == b""
    assert len(velto("diff", schema, schema).stderr.decode().splitlines()) == 2


def test_binary_never_goes_to_a_terminal(files):
    leader, follower = pty.openpty()
    try:
        result = subprocess.run([*COMMANDS["module"], "encode", files / "quick.json"],
                                input=b'{"_": "chat", "id": 1, "title": "", "members": []}',
                                stdout=follower, stderr=subprocess.PIPE, timeout=60)
    finally:
        os.close(follower)
        os.close(leader)
    assert result.returncode == 1
    assert result.stderr.decode().strip() == (
        "velto encode: will not write binary to a terminal: use --hex, --base64, -o FILE or a pipe")


# --- schema and info -----------------------------------------------------------

@pytest.mark.parametrize("how", COMMANDS)
def test_schema_prints_the_json_document(how):
    result = velto("schema", WORKBENCH, how=how)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == from_tl(WORKBENCH.read_text())
    compact = velto("schema", WORKBENCH, "--compact")
    assert compact.stdout.count(b"\n") == 1 and json.loads(compact.stdout) == json.loads(result.stdout)


def test_info_counts():
    result = velto("info", WORKBENCH)
    assert result.stdout.decode().split("\n") == [
        "layer         42", "constructors  141 (of 66 types)", "methods       39", ""]


def test_info_shows_one_entry(files):
    entry = [e for e in from_tl(WORKBENCH.read_text())["methods"] if e["method"] == "withTrace"][0]
    value = int(entry["id"]) & 0xFFFFFFFF
    shown = {velto("info", WORKBENCH, key).stdout for key in (
        "withTrace", f"0x{value:08x}", f"#{value:x}", str(value), entry["id"])}
    assert len(shown) == 1
    # The declaration has the type variable that the document keeps only as
    # the `!X` of the query.
    assert shown.pop().decode().splitlines() == [
        "method withTrace",
        f"  id      0x{value:08x} ({entry['id']})",
        "  result  X",
        "  param   trace_id: long",
        "  param   query: !X",
        f"  tl      withTrace#{value:08x} {{X:Type}} trace_id:long query:!X = X;",
    ]
    # A JSON schema is looked up the same way.
    assert velto("info", files / "quick.json", "user").stdout.decode().startswith(
        "constructor user\n  id      0xabc8f516 (-1412893418)\n  type    User\n")


# --- typed stubs, types, diffs ---------------------------------------------------

NEXT = Path(__file__).parent / "data" / "workbench_next.tl"


def test_info_of_a_type_variable_is_no_type():
    line = one_line_error(velto("info", WORKBENCH, "X"), status=1)
    assert line.startswith(f"velto info: {WORKBENCH}: 'X' is no entry or type but a type variable ({{X:Type}}) "
                           "of withTrace, ")
    line = one_line_error(velto("info", WORKBENCH, "Nowhere"), status=1)
    assert line == f"velto info: {WORKBENCH}: no entry or type named or numbered 'Nowhere'"


def test_info_lists_a_type_s_constructors_and_the_methods_that_return_it():
    lines = velto("info", WORKBENCH, "Peer").stdout.decode().splitlines()
    assert lines[0] == "type Peer"
    assert lines[1] == "  constructors  3"
    document = from_tl(WORKBENCH.read_text())
    peers = [e["predicate"] for e in document["constructors"] if e["type"] == "Peer"]
    assert [line.split("#")[0].strip() for line in lines[2:5]] == peers
    assert lines[5].startswith("  methods that return it  ")
    returning = [e["method"] for e in document["methods"] if e["type"] in ("Peer", "Vector<Peer>")]
    assert [line.split("#")[0].strip() for line in lines[6:]] == returning


def test_diff_of_two_layers(files):
    result = velto("diff", WORKBENCH, NEXT)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.decode().splitlines() == [
        f"--- {WORKBENCH} (layer 42)",
        f"+++ {NEXT} (layer 43)",
        "constructors: 1 added, 1 removed, 1 changed (1 with the same id)",
        "+ constructor eventCardArchived#1a2b3c4d board_id:long card_id:long = Event;",
        "- constructor eventPinnedCards#f916e02c flags:# pinned:flags.0?true board_id:long cards:Vector<long> = Event;",
        "~ constructor boardColumn#7cc94200, same id",
        "    + color:flags.2?int, after limit",
        "methods: 0 added, 0 removed, 0 changed",
    ]
    report = json.loads(velto("diff", WORKBENCH, NEXT, "--json").stdout)
    assert (report["old"], report["new"]) == ({"file": str(WORKBENCH), "layer": 42}, {"file": str(NEXT), "layer": 43})
    assert [e["name"] for e in report["constructors"]["added"]] == ["eventCardArchived"]
    assert [e["name"] for e in report["constructors"]["removed"]] == ["eventPinnedCards"]
    assert [(c["name"], c["what"], c["id_kept"]) for c in report["constructors"]["changed"]] == [
        ("boardColumn", ["params"], True)]
    # A JSON schema diffs as its TL text does; a schema against itself is no change.
    (files / "workbench.json").write_text(json.dumps(from_tl(WORKBENCH.read_text())))
    same = json.loads(velto("diff", WORKBENCH, files / "workbench.json", "--json").stdout)
    assert same["old"]["layer"] == same["new"]["layer"] == 42
    assert all(not part[key] for section in ("constructors", "methods") for part in [same[section]] for key in part)


WIDE = Path(__file__).parent / "data" / "wide.tl"
WIDE_NEXT = Path(__file__).parent / "data" / "wide_next.tl"


def test_diff_prints_only_what_changed_in_an_entry():
    # The wide record's 50 parameters (some 900 characters) show as the one
    # that changed; a change that keeps the id (which a peer of the old
    # layer still takes, and reads by its own declaration) is told apart
    # from one that does not; a name given to another entry's id is a rename.
    result = velto("diff", WIDE, WIDE_NEXT)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.decode().splitlines() == [
        f"--- {WIDE} (layer 7)",
        f"+++ {WIDE_NEXT} (layer 8)",
        "constructors: 0 added, 0 removed, 4 changed (3 with the same id, 1 with a new id)",
        "~ constructor note#5a1e0f02 -> #5a1e0f12, new id",
        "    + flags:#, first",
        "    + pinned:flags.0?true, after text",
        "~ constructor ping -> pong#5a1e0f03, same id",
        "~ constructor report#5a1e0f01, same id",
        "    ~ field_17: long -> int128",
        "~ constructor tag#5a1e0f04, same id",
        "    ~ color moved: now after id, was after name",
        "methods: 0 added, 0 removed, 1 changed (1 with the same id)",
        "~ method reports.get#5a1e1002, same id",
        "    ~ result: Vector<Report> -> Vector<Note>",
    ]


def test_diff_json_gives_parameters_as_objects():
    report = json.loads(velto("diff", WIDE, WIDE_NEXT, "--json").stdout)
    changes = {change["name"]: change for change in report["constructors"]["changed"]}
    wide = changes["report"]
    assert (wide["what"], wide["id_kept"]) == (["params"], True)
    assert wide["params"] == [{"change": "type", "name": "field_17", "old": "long", "new": "int128"}]
    # Each side's parameters are the document's: a list of {"name", "type"}.
    document = {e["predicate"]: e for e in from_tl(WIDE_NEXT.read_text())["constructors"]}
    assert wide["new"]["params"] == document["report"]["params"]
    assert len(wide["new"]["params"]) == 50
    assert (changes["note"]["id_kept"], changes["note"]["old"]["id"], changes["note"]["new"]["id"]) == (
        False, "0x5a1e0f02", "0x5a1e0f12")
    assert changes["note"]["params"] == [
        {"change": "added", "name": "flags", "type": "#", "after": None},
        {"change": "added", "name": "pinned", "type": "flags.0?true", "after": "text"}]
    assert (changes["pong"]["what"], changes["pong"]["old"]["name"]) == (["name"], "ping")
    assert changes["tag"]["params"] == [{"change": "moved", "name": "color", "after": "id", "was_after": "name"}]
    [method] = report["methods"]["changed"]
    assert (method["name"], method["what"], method["old"]["type"], method["new"]["type"]) == (
        "reports.get", ["type"], "Vector<Report>", "Vector<Note>")


def test_diff_of_a_file_that_does_not_compile_says_so(files):
    (files / "broken.json").write_text('{"constructors": [{"predicate": "a", "id": 1, "params": 3}]}')
    line = one_line_error(velto("diff", WIDE, files / "broken.json"), status=1)
    assert line.startswith(f"velto diff: {files / 'broken.json'}: not a schema that compiles")


def test_decode_omits_what_is_absent_on_request(files):
    schema = files / "sparse.tl"
    schema.write_text("item#1 flags:# a:flags.0?int b:flags.1?true c:flags.2?string d:int = Item;\n")
    message = bytes.fromhex("01000000 02000000 05000000")
    full = velto("decode", schema, "--compact", input=message).stdout
    assert full == b'{"_": "item", "a": null, "b": true, "c": null, "d": 5}\n'
    omitted = velto("decode", schema, "--compact", "--omit-absent", input=message).stdout
    assert omitted == b'{"_": "item", "b": true, "d": 5}\n'
    bare = bytes.fromhex("01000000 00000000 05000000")
    assert velto("decode", schema, "--compact", "--omit-absent", input=bare).stdout == b'{"_": "item", "d": 5}\n'
    # What is left out encodes to the same message again.
    assert velto("encode", schema, "--hex", input=omitted).stdout == message.hex().encode() + b"\n"


def test_decode_all_in_a_pool_gives_what_one_process_gives(files, parser):
    values = [sample(text=f"message {n} " + "x" * (n % 300)) for n in range(2500)]
    stream = b"".join(parser.pack(value) for value in values)
    assert len(stream) > 1 << 20
    (files / "many.bin").write_bytes(stream)
    one = velto("decode", files / "quick.json", files / "many.bin", "--all", "--wire", "compact")
    pooled = velto("decode", files / "quick.json", files / "many.bin", "--all", "--wire", "compact", "--jobs", "2")
    assert (pooled.returncode, pooled.stderr) == (0, b"")
    assert pooled.stdout == one.stdout
    assert len(pooled.stdout.splitlines()) == 2500


def test_a_closed_pipe_ends_quietly(files, parser):
    import signal

    # More than a pipe holds, so that the command is still writing.
    (files / "long.bin").write_bytes(parser.pack(sample()) * 500)
    with subprocess.Popen([*COMMANDS["module"], "decode", files / "quick.json", files / "long.bin", "--all"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        process.stdout.readline()
        process.stdout.close()
        stderr = process.stderr.read()
        status = process.wait(timeout=60)
    # As a program killed by the closed pipe ends (a shell says 141).
    assert (status, stderr) == (-signal.SIGPIPE, b"")


def test_ctrl_c_leaves_no_traceback(files):
    import signal
    import time

    # Started from a shell's background job (or nohup), a process inherits
    # SIGINT ignored, and Ctrl-C could not reach the command: it gets the
    # default disposition a terminal's command starts with.
    process = subprocess.Popen([*COMMANDS["module"], "decode", files / "quick.json"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    # Interrupted once it waits for its input: blocked in read(2) of fd 0,
    # however long it took to start (much longer under the sanitizers).
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with open(f"/proc/{process.pid}/syscall") as syscall:
            if syscall.read().startswith("0 0x0 "):
                break
        time.sleep(0.05)
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=60)
    assert (process.returncode, stderr) == (130, b"")


STRINGS = st.text(st.characters(exclude_categories=["Cs"]))


@given(all_values(), st.sampled_from([None, 2, 0]))
def test_the_json_writer_writes_what_the_standard_encoder_writes(value, indent):
    expected = json.dumps(value_to_json(value), ensure_ascii=False, indent=indent, allow_nan=False)
    assert dumps(value, indent=indent) == expected


@given(STRINGS, st.integers(-2**300, 2**300))
def test_the_json_writer_escapes_as_the_standard_encoder_does(text, number):
    value = {"_": text, "\"k\\": [text, number, -0.0, 1e16, 5e-324, b"\x00\xff" * (number % 5), None]}
    assert dumps(value, indent=None) == json.dumps(value_to_json(value), ensure_ascii=False, allow_nan=False)
