"""Velto.schema: schemas in TL text become the JSON document compile takes."""

import json
import pickle
import re
import runpy
import struct
import warnings
import zlib
from pathlib import Path

import pytest
from hypothesis import given
from hypothesis import strategies as st

import Velto.tl as tl
from Velto.schema import TLSchemaWarning, TLSyntaxError, declaration_id, from_tl

WORKBENCH = Path(__file__).parent / "data" / "workbench.tl"


def signed(value):
    return str(value - (1 << 32) if value >= 1 << 31 else value)


def single(text, section="constructors"):
    """The one entry a text declares."""
    document = from_tl(text)
    assert len(document[section]) == 1 and sum(map(len, (document["constructors"], document["methods"]))) == 1
    return document[section][0]


def params(*pairs):
    return [{"name": name, "type": type_text} for name, type_text in pairs]


# --- The fixture: a schema file of realistic size, read as it stands ---------

@pytest.fixture(scope="module")
def workbench():
    return from_tl(WORKBENCH.read_text())


# Plain Python over the fixture's text (re, runpy): nothing native to check
# for leaks, and the interpreter's own caches grow while they warm up.
@pytest.mark.no_leakcheck
def test_fixture_reads_whole(workbench):
    text = WORKBENCH.read_text()
    # Every line that ends a declaration is an entry, except the seven
    # built-in ones; nothing is dropped on the way.
    code = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    declared = [line for line in code.splitlines() if line.split("//")[0].strip().endswith(";")]
    assert len(declared) == 7 + len(workbench["constructors"]) + len(workbench["methods"])
    assert (len(workbench["constructors"]), len(workbench["methods"]), workbench["layer"]) == (141, 39, 42)
    names = {entry.get("predicate") or entry["method"]
             for entry in workbench["constructors"] + workbench["methods"]}
    assert not names & {"int", "long", "double", "string", "vector", "int128", "int256"}
    # Types declared after the functions section are constructors again.
    assert workbench["constructors"][-1]["predicate"] == "datumEntry"
    assert {"method"} <= workbench["methods"][0].keys()


@pytest.mark.no_leakcheck  # plain Python, as above: it failed the check once, in CI
def test_fixture_ids_agree_with_the_declarations(workbench):
    # Most lines carry an id, written by a separate program from the same
    # rule; the others get theirs from declaration_id. Both must agree.
    entries = {entry.get("predicate") or entry["method"]: entry
               for entry in workbench["constructors"] + workbench["methods"]}
    checked = 0
    for line in WORKBENCH.read_text().splitlines():
        code = re.sub(r"/\*.*?\*/|//.*", "", line).strip()
        head = re.match(r"([\w.]+)(?:#([0-9a-f]+))?\s", code)
        if not code.endswith(";") or head is None or head.group(1) not in entries:
            continue
        given_id = head.group(2)
        expected = int(given_id, 16) if given_id else declaration_id(code)
        assert entries[head.group(1)]["id"] == signed(expected), line
        if given_id:
            assert declaration_id(code) == int(given_id, 16), line
        checked += 1
    assert checked == len(entries)


def test_fixture_entries_keep_their_params(workbench):
    by_name = {entry.get("predicate") or entry["method"]: entry
               for entry in workbench["constructors"] + workbench["methods"]}
    comment = by_name["comment"]
    assert comment["type"] == "Comment"
    assert comment["params"][:5] == params(
        ("flags", "#"), ("edited", "flags.0?true"), ("pinned", "flags.1?true"), ("flags2", "#"),
        ("resolved", "flags2.0?true"))
    assert by_name["withTrace"] == {
        "id": signed(declaration_id("withTrace {X:Type} trace_id:long query:!X = X")),
        "method": "withTrace", "params": params(("trace_id", "long"), ("query", "!X")), "type": "X"}
    assert by_name["frame_batch"]["params"] == params(("frames", "vector<%Frame>"))
    assert by_name["users.get"]["type"] == "Vector<User>"
    assert by_name["heartbeatReply"]["params"] == params(("beat_id", "long"), ("echo_id", "long"))
    assert by_name["presenceActive"]["params"] == params(("until", "int"))


def test_fixture_compiles_and_carries_messages(workbench):
    parser = tl.TLParser(workbench)
    # A declaration without an id is known on the wire by its CRC32.
    assert parser.pack({"_": "no"}) == zlib.crc32(b"no = Bool").to_bytes(4, "little")
    user = {"_": "user", "self": False, "contact": True, "bot": False, "deleted": False,
            "verified": True, "limited": False, "away": False, "staff": True, "id": 2**63 + 5,
            "access_key": 77, "first_name": "Ada", "last_name": None, "alias": "ada",
            "email": None, "avatar": {"_": "avatarNone"}, "status": {"_": "presenceActive", "until": 9},
            "bot_version": None, "notices": None, "locale": "en",
            "aliases": [{"_": "alias", "primary": True, "shown": False, "alias": "ada"}]}
    message = {"_": "events.single", "event": {"_": "eventPresence", "user_id": 1,
                                               "status": {"_": "presenceRecent"}}, "date": 5}
    call = {"_": "session.open", "app_id": 3, "device": "d", "os_version": "o", "app_version": "a",
            "locale": "en", "theme": None, "options": {"_": "datumNull"},
            "query": {"_": "heartbeat", "beat_id": 7}}
    for value in (user, message):
        assert parser.unpack(parser.pack(value)) == value
    assert parser.unpack(parser.pack(call))["query"] == {"_": "heartbeat", "beat_id": 7}


# --- Lines one at a time -------------------------------------------------------

ACCEPTED = [
    ("a#1 = T;", {"id": "1", "predicate": "a", "params": [], "type": "T"}),
    ("a#ffffffff x:int = T;", {"id": "-1", "predicate": "a", "params": params(("x", "int")), "type": "T"}),
    ("a#ABCDEF01 = T;", {"id": signed(0xABCDEF01), "predicate": "a", "params": [], "type": "T"}),
    ("a#00000abc = T;", {"id": "2748", "predicate": "a", "params": [], "type": "T"}),
    ("  spaced#12   x:int\ty:long   =   T  ;  ",
     {"id": "18", "predicate": "spaced", "params": params(("x", "int"), ("y", "long")), "type": "T"}),
    ("ns.name#12 x:ns.Type = ns.Type;",
     {"id": "18", "predicate": "ns.name", "params": params(("x", "ns.Type")), "type": "ns.Type"}),
    ("v#12 a:Vector<int> b:vector<long> c:Vector<Vector<string>> d:Vector<%Item> = V;",
     {"id": "18", "predicate": "v", "type": "V", "params": params(
         ("a", "Vector<int>"), ("b", "vector<long>"), ("c", "Vector<Vector<string>>"), ("d", "Vector<%Item>"))}),
    ("f#12 flags:# flags2:# a:flags.0?true b:flags2.31?Vector<int> c:flags.5?bytes d:flags.1?Bool = F;",
     {"id": "18", "predicate": "f", "type": "F", "params": params(
         ("flags", "#"), ("flags2", "#"), ("a", "flags.0?true"), ("b", "flags2.31?Vector<int>"),
         ("c", "flags.5?bytes"), ("d", "flags.1?Bool"))}),
    # A `#` parameter with another name is a plain number.
    ("n#12 count:# x:int = N;",
     {"id": "18", "predicate": "n", "params": params(("count", "#"), ("x", "int")), "type": "N"}),
    ("g#12 {X:Type} {Y:Type} a:!X b:!Y = Pair X Y;",
     {"id": "18", "predicate": "g", "params": params(("a", "!X"), ("b", "!Y")), "type": "Pair X Y"}),
    ("g#12 { X : Type } a:!X = X;", {"id": "18", "predicate": "g", "params": params(("a", "!X")), "type": "X"}),
    ("r#12 = Vector<Item>;", {"id": "18", "predicate": "r", "params": [], "type": "Vector<Item>"}),
    ("x#12 a:int = T; // trailing note",
     {"id": "18", "predicate": "x", "params": params(("a", "int")), "type": "T"}),
    ("x#12 a:int /* inline */ b:int = T;",
     {"id": "18", "predicate": "x", "params": params(("a", "int"), ("b", "int")), "type": "T"}),
    ("x#12 a:int = T;\r\n", {"id": "18", "predicate": "x", "params": params(("a", "int")), "type": "T"}),
    ("w#12 a:int128 b:int256 = W;",
     {"id": "18", "predicate": "w", "params": params(("a", "int128"), ("b", "int256")), "type": "W"}),
    ("plain x:int = T;",
     {"id": signed(zlib.crc32(b"plain x:int = T")), "predicate": "plain", "params": params(("x", "int")),
      "type": "T"}),
]


@pytest.mark.parametrize("line, entry", ACCEPTED)
def test_accepted_lines(line, entry):
    assert single(line) == entry
    assert single("---functions---\n" + line, "methods") == {
        ("method" if key == "predicate" else key): value for key, value in entry.items()}


BUILT_IN = [
    "int ? = Int;", "long ? = Long;", "double ? = Double;", "string ? = String;",
    "vector {t:Type} # [ t ] = Vector t;", "vector#1cb5c415 {t:Type} # [ t ] = Vector t;",
    "vector {t:Type} #   [t] = Vector t;", "int128 4*[ int ] = Int128;", "int256 8*[ int ] = Int256;",
]


@pytest.mark.parametrize("line", BUILT_IN)
def test_built_in_declarations_are_skipped(line):
    assert from_tl(line) == {"constructors": [], "methods": []}


REFUSED = [
    ("a#12 x:int = T", "a declaration ends with ';'"),
    ("hello world", "a declaration ends with ';'"),
    ("a#12 = T; b#13 = T;", "one declaration a line"),
    ("a#12 x:int T;", "no '='"),
    ("a#12 = T = U;", "more than one '='"),
    ("= T;", "no name"),
    ("a#123456789 = T;", "is not a name"),
    ("a#xyz = T;", "is not a name"),
    ("#12 = T;", "is not a name"),
    ("a#12 x = T;", "'x' is not a parameter"),
    ("a#12 x:int x:long = T;", "parameter 'x' appears twice"),
    ("a#12 x:flags.0?int = T;", "no earlier 'flags:#'"),
    ("a#12 x:flags.0?int flags:# = T;", "no earlier 'flags:#'"),
    ("a#12 flags:# x:flags.32?int = T;", "outside 0..31"),
    ("a#12 flags3:# x:flags3.0?int = T;", "flag words are 'flags' and 'flags2'"),
    ("a#12 flags:# f:flags.0?# = T;", "cannot be conditional"),
    ("a#12 x:int? = T;", "is not a condition"),
    ("a#12 flags:# x:flags.a?int = T;", "is not a condition"),
    ("a#12 q:!X = T;", "names no type variable"),
    ("a#12 {X:Type} x:int {Y:Type} = T;", "after the parameters"),
    ("a#12 {X} = T;", "is not a type variable"),
    ("a#12 x:Vector<int = T;", "unclosed '<'"),
    ("a#12 x:Vector<> = T;", "is not a type"),
    ("a#12 x:in-t = T;", "unexpected '-t'"),
    ("a#12 xs:n*[ int ] = T;", "line 1"),
    ("a#12 [ int ] = T;", "repetition '[ int ]' is not supported"),
    ("a#12 # x:int = T;", "'#' is not a parameter"),
    ("a#12 x:int ? = T;", "'?' marks a built-in type"),
    ("a#12 x:int } = T;", "unexpected '}'"),
    ("a#12 x:int = ;", "is not a result type"),
    ("a#12 x:int = !X;", "is not a result type"),
    ("a#12 x:int = T<;", "is not a result type"),
    ("---weird---", "unknown section 'weird'"),
    ("/* never closed\na#12 = T;", "comment '/*' is never closed"),
    ("a#12 = T;\n---functions---\na#13 = T;", "'a' is declared on line 1 already"),
    ("// LAYER 3\n// LAYER 4", "a second layer comment, after LAYER 3"),
]


@pytest.mark.parametrize("text, reason", REFUSED)
def test_refused_lines(text, reason):
    with pytest.raises(TLSyntaxError) as error:
        from_tl(text)
    assert isinstance(error.value, ValueError)
    assert reason in str(error.value)
    # The message names the line by number and shows its text.
    line = text.splitlines()[error.value.lineno - 1].strip()
    assert str(error.value).startswith(f"line {error.value.lineno}: ")
    assert str(error.value).endswith(line)


def test_error_names_the_line_among_many():
    # Lines are counted as an editor counts them: a form feed breaks none.
    text = "// head\x0c\n\n/* a\r\n block */\nok#1 x:int = T;\r\n  bad#2 x:flags.0?int = T;\nlater#3 = T;\n"
    with pytest.raises(TLSyntaxError) as error:
        from_tl(text)
    assert (error.value.lineno, error.value.text) == (6, "bad#2 x:flags.0?int = T;")
    assert str(error.value) == (
        "line 6: 'x:flags.0?int' depends on 'flags', which is no earlier 'flags:#' parameter: "
        "bad#2 x:flags.0?int = T;")


@pytest.mark.parametrize("text, layer", [
    ("// LAYER 7\na#1 = T;", 7), ("//LAYER 7", 7), ("// layer 12 ", 12), ("/* LAYER 5 */", None),
    ("// LAYER 7\n// LAYER 7", 7), ("a#1 = T; // LAYER 9", 9), ("// LAYERS 7", None), ("a#1 = T;", None),
])
def test_layer(text, layer):
    document = from_tl(text)
    assert document.get("layer") == layer
    assert ("layer" in document) == (layer is not None)


def test_layer_key_is_ignored_by_compile():
    parser = tl.TLParser(from_tl("// LAYER 3\na#1 x:int = T;"))
    assert parser.unpack(parser.pack({"_": "a", "x": 5})) == {"_": "a", "x": 5}


def test_only_text_is_read():
    with pytest.raises(TypeError):
        from_tl(b"a#1 = T;")


def test_empty_text():
    assert from_tl("") == from_tl("\n// nothing\n\n") == {"constructors": [], "methods": []}


# --- Ids computed from the declaration -----------------------------------------

# (declaration, its normal form written out by hand); the id is the CRC32
# of the normal form.
NORMAL_FORMS = [
    ("vector {t:Type} # [ t ] = Vector t;", "vector t:Type # [ t ] = Vector t"),
    ("user#deadbeef id:int name:string = User;", "user id:int name:string = User"),
    ("pair {A:Type} {B:Type} a:!A b:!B = Pair A B;", "pair A:Type B:Type a:!A b:!B = Pair A B"),
    ("m ids:Vector<long> = Vector<Item>;", "m ids:Vector long = Vector Item"),
    ("n xs:Vector<Vector<int>> = N;", "n xs:Vector Vector int = N"),
    ("f flags:# a:flags.0?true b:flags2.3?true c:flags.1?int = F;", "f flags:# c:flags.1?int = F"),
    ("b flags:# data:bytes more:flags.2?bytes = B;", "b flags:# data:string more:flags.2?string = B"),
    ("b data:Vector<bytes> = B;", "b data:Vector bytes = B"),
    ("  spaced   x:int\t=  T ;", "spaced x:int = T"),
    ("u x:true = U;", "u x:true = U"),
    ("ns.get {X:Type} query:!X = X;", "ns.get X:Type query:!X = X"),
]


@pytest.mark.parametrize("declaration, normal", NORMAL_FORMS)
def test_declaration_id(declaration, normal):
    assert declaration_id(declaration) == zlib.crc32(normal.encode())


def test_declaration_id_of_vector_is_the_vector_id():
    assert declaration_id("vector {t:Type} # [ t ] = Vector t;") == 0x1CB5C415
    assert struct.pack("<I", 0x1CB5C415) == b"\x15\xc4\xb5\x1c"


# --- Generated schemas: TL text written out and read back ----------------------

LOWER = "abcdefghijklmnopqrstuvwxyz"
WORD = st.text(LOWER + LOWER.upper() + "0123456789_", max_size=8)
IDENT = st.builds(str.__add__, st.sampled_from(LOWER), WORD)
TYPE_NAME = st.builds(lambda space, first, rest: space + first + rest,
                      st.sampled_from(["", "ns.", "a1."]), st.sampled_from(LOWER.upper()), WORD)
ENTRY_NAME = st.builds(lambda name, space: space + name, IDENT, st.sampled_from(["", "ns.", "b2."]))
BASE = st.one_of(
    st.sampled_from(["int", "long", "double", "string", "bytes", "Bool", "int128"]),
    TYPE_NAME,
    TYPE_NAME.map(lambda name: f"%{name}"),
)
TYPE = st.recursive(BASE, lambda inner: st.builds("{}<{}>".format, st.sampled_from(["Vector", "vector"]),
                                                  inner), max_leaves=3)


@st.composite
def declarations(draw):
    names = draw(st.lists(IDENT.filter(lambda name: name not in ("flags", "flags2")), max_size=6,
                          unique=True))
    for word in ("flags", "flags2"):
        if draw(st.booleans()):
            names.insert(draw(st.integers(0, len(names))), word)
    words = []
    out = []
    for name in names:
        if name in ("flags", "flags2"):
            out.append((name, "#"))
            words.append(name)
            continue
        proper = draw(TYPE)
        if words and draw(st.booleans()):
            proper = draw(st.sampled_from(["true", proper]))
            proper = f"{draw(st.sampled_from(words))}.{draw(st.integers(0, 31))}?{proper}"
        out.append((name, proper))
    return out


@st.composite
def documents(draw):
    entries = {"constructors": [], "methods": []}
    names = draw(st.lists(ENTRY_NAME, max_size=8, unique=True))
    ids = draw(st.lists(st.integers(0, 2**32 - 1), min_size=len(names), max_size=len(names), unique=True))
    for name, value in zip(names, ids):
        section = draw(st.sampled_from(["constructors", "methods"]))
        key = "predicate" if section == "constructors" else "method"
        entries[section].append({"id": signed(value), key: name,
                                 "params": params(*draw(declarations())), "type": draw(TYPE_NAME)})
    return entries


def to_tl(document, spacing):
    lines = ["// written out by the test", "int ? = Int;", "vector {t:Type} # [ t ] = Vector t;"]
    for section, marker, key in (("constructors", "---types---", "predicate"),
                                 ("methods", "---functions---", "method")):
        lines.append(marker)
        for entry in document[section]:
            items = [f"{entry[key]}#{int(entry['id']) & 0xFFFFFFFF:x}"]
            items += [f"{param['name']}:{param['type']}" for param in entry["params"]]
            lines.append(spacing.join(items + ["=", entry["type"] + ";"]))
    return "\n".join(lines)


@given(documents(), st.sampled_from([" ", "  ", "\t", " /* c */ "]))
def test_written_out_schemas_read_back(document, spacing):
    assert from_tl(to_tl(document, spacing)) == document
    tl.TLParser(from_tl(to_tl(document, spacing)))


@pytest.mark.no_leakcheck  # plain Python, as above
def test_quickstart_schema_in_tl_text_is_its_json_document():
    root = Path(__file__).parent.parent
    document = from_tl((root / "examples" / "quickstart.tl").read_text())
    assert document.pop("layer") == 1
    assert document == json.loads(runpy.run_path(str(root / "examples" / "quickstart.py"))["SCHEMA"])


@pytest.mark.no_leakcheck
@pytest.mark.parametrize("example", ["quickstart.py", "tl_schema.py"])
def test_examples_run(example, capsys):
    runpy.run_path(str(Path(__file__).parent.parent / "examples" / example), run_name="__main__")
    assert capsys.readouterr().out


PUBLISHED = Path(__file__).parent / "data" / "published.tl"


def test_a_published_file_is_read_as_it_stands():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        document = from_tl(PUBLISHED.read_text())
    # Built-in types declared without `?` declare no constructor; `true`,
    # with its id, is the constructor of True.
    assert [entry["predicate"] for entry in document["constructors"]] == [
        "true", "boolFalse", "boolTrue", "error", "peer"]
    names = [entry["method"] for entry in document["methods"]]
    assert names == ["callWithTokenPrefix", "invokeAfterPrefix", "callWithToken", "invokeAfter",
                     "peers.get"]
    # One warning per pair of declarations sharing an id, naming both lines.
    assert [type(w.message) for w in caught] == [TLSchemaWarning, TLSchemaWarning]
    assert all(issubclass(w.category, UserWarning) for w in caught)
    first, second = (str(w.message) for w in caught)
    assert first.startswith("lines 20 and 23 both declare id 0x5a1e0f11, which finds 'callWithToken': ")
    assert "callWithTokenPrefix#5a1e0f11 token:string = Error;" in first
    assert "callWithToken#5a1e0f11 {X:Type} token:string query:!X = X;" in first
    assert second.startswith("lines 21 and 24 both declare id 0xcb9f372d, which finds 'invokeAfter': ")
    # What each pair is, for a program to tell them apart.
    assert [(w.message.lines, w.message.names, w.message.constructor_id) for w in caught] == [
        ((20, 23), ("callWithTokenPrefix", "callWithToken"), 0x5a1e0f11),
        ((21, 24), ("invokeAfterPrefix", "invokeAfter"), 0xcb9f372d)]
    # The compiler's id index yields the later declaration, as it does for
    # any document.
    parser = tl.TLParser(document)
    message = parser.pack({"_": "callWithToken", "token": "t", "query": {"_": "error", "code": 1, "text": ""}})
    assert parser.unpack(message)["_"] == "callWithToken"


# Pickled by Python code, whose caches the leak check would take for a leak.
@pytest.mark.no_leakcheck
def test_a_schema_warning_pickles_with_its_pair():
    with pytest.warns(TLSchemaWarning) as caught:
        from_tl("a#12 = T;\nb#12 x:int = T;")
    again = pickle.loads(pickle.dumps(caught[0].message))
    assert (str(again), again.lines, again.names, again.constructor_id) == (
        str(caught[0].message), (1, 2), ("a", "b"), 0x12)


def test_strict_reading_refuses_a_shared_id():
    with pytest.raises(TLSyntaxError) as error:
        from_tl(PUBLISHED.read_text(), strict=True)
    assert error.value.lineno == 23
    assert "id 0x5a1e0f11 is taken by line 20" in str(error.value)
    with pytest.raises(TLSyntaxError, match="id 0x00000012 is taken by line 1"):
        from_tl("a#12 = T;\nb#12 = U;", strict=True)


@pytest.mark.parametrize("line, kept", [
    ("bytes = Bytes;", False),
    ("int128 = Int128;", False),
    ("string = String;", False),
    # Not the language's built-in types: each is an ordinary constructor.
    ("true = True;", True),
    ("bytes#12 = Bytes;", True),
    ("int128 x:int = Int128;", True),
    ("Bytes = Bytes;", True),
])
def test_built_in_types_declared_without_a_question_mark(line, kept):
    assert len(from_tl(line)["constructors"]) == int(kept)


def test_a_constructor_id_shared_with_a_later_method_is_found_as_the_method():
    # The document lists constructors first, so the method is the later
    # entry even when the text declares it first.
    text = "---functions---\nm#12 = T;\n---types---\nc#12 = T;"
    with pytest.warns(TLSchemaWarning, match="which finds 'm'"):
        from_tl(text)
