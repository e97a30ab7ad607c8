"""Typed messages: the module `velto stubs` writes, checked by mypy --strict.

The generated module must pass on its own, and a user's script that uses it
must be told of a misspelt key, a value of the wrong type, a constructor of
the wrong type, and a misuse of the answer to a call, while a correct script
passes.
"""

import ast
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from Velto import Codec
from Velto.schema import from_tl, to_pyi

WORKBENCH = Path(__file__).parent / "data" / "workbench.tl"

# The type checker runs in a process of its own, not through the codec.
pytestmark = pytest.mark.no_leakcheck

SCRIPTS = {
    "correct": """
        from typing import cast

        from Velto import Codec
        from Velto.tl import TLParser
        from types_tl import Avatar, alias, avatar, user

        codec = Codec.from_tl(open("workbench.tl").read())
        picture: avatar = {"_": "avatar", "image_id": 7, "region": 2, "has_video": True}
        person: user = {"_": "user", "id": 1, "first_name": "Ada", "avatar": picture,
                        "aliases": [{"_": "alias", "alias": "a"}]}
        data = codec.encode(person)
        back = cast(user, codec.decode(data))
        first: str | None = back.get("first_name")
        shown: Avatar | None = back.get("avatar")
        names: list[alias] | None = back.get("aliases")
        print(back["id"] + 1, first, shown, names)


        # Both codecs take a typed message where they take a message.
        def packed(parser: TLParser, message: user) -> bytes:
            return parser.pack(message)
    """,
    "misspelt_key": """
        from types_tl import user

        person: user = {"_": "user", "id": 1, "frist_name": "Ada"}
    """,
    "wrong_value_type": """
        from types_tl import user

        person: user = {"_": "user", "id": "1"}
        total = person["id"] + "x"
    """,
    "wrong_constructor": """
        from types_tl import user

        person: user = {"_": "user", "id": 1,
                        "avatar": {"_": "alias", "alias": "a"}}
    """,
    # The answer to a call has its method's result type, whether the call is
    # named or given as its request; a wrapper's is its query's, which the
    # types do not follow.
    "typed_results": """
        from typing import Any, assert_type

        from Velto import Codec
        from types_tl import User, decode_result, users_get, withTrace

        codec = Codec.from_tl(open("workbench.tl").read())
        request: users_get = {"_": "users.get", "id": [{"_": "userRefSelf"}]}
        answer = codec.encode([{"_": "userMissing", "id": 7}], type="Vector<User>")
        people = assert_type(decode_result(codec, request, answer), list[User])
        named = assert_type(decode_result(codec, "users.get", answer), list[User])
        done = assert_type(decode_result(codec, {"_": "account.signOut"}, codec.encode(True, type="Bool")), bool)
        traced: withTrace = {"_": "withTrace", "trace_id": 1, "query": request}
        inner = assert_type(decode_result(codec, traced, answer), Any)
        print(people[0]["id"] + 1, named == people, done, inner == people)
    """,
    "wrong_result_use": """
        from Velto import Codec
        from types_tl import decode_result, withTrace

        codec = Codec.from_tl(open("workbench.tl").read())
        decode_result(codec, "account.signOut", b"").upper()
        people = decode_result(codec, {"_": "users.get", "id": []}, b"")
        people[0]["first_nmae"]
        traced: withTrace = {"_": "withTrace", "trace_id": 1, "query": {"_": "user", "id": 1}}
    """,
}

# What mypy must say of each script that is wrong, and must not say of the
# correct one.
EXPECTED = {
    "misspelt_key": ['Extra key "frist_name" for TypedDict "user"'],
    "wrong_value_type": ['expression has type "str", TypedDict item "id" has type "int"',
                         'Unsupported operand types for + ("int" and "str")'],
    "wrong_constructor": ['TypedDict item "avatar" has type "avatarNone | avatar | None"'],
    "wrong_result_use": ['"bool" has no attribute "upper"', 'TypedDict "user" has no key "first_nmae"',
                         'TypedDict item "query" has type "withTrace[_t_Request] | '],
    # tests/data/typed/client_wrong.py: each line it marks, and no other.
    "client_wrong": ['No overload variant of "__getitem__" of "list" matches argument type "str"',
                     'TypedDict "user" has no key "first_nmae"', '"bool" has no attribute "upper"',
                     'TypedDict item "query" has type "withTrace[_t_Request] | '],
}

# Two clients of the workbench schema as files, to be checked by hand too:
#   velto stubs tests/data/workbench.tl -o DIR/types_tl.py
#   MYPYPATH=DIR mypy --strict tests/data/typed/client.py tests/data/typed/client_wrong.py
CLIENTS = Path(__file__).parent / "data" / "typed"


def unguarded(text):
    """The generated module without the line that spares mypy its own
    checks (the comparison of its overloads, slow for a large schema):
    what a test checks it as. All but the overlaps of its overloads, which
    mypy finds between any two once they take requests in wrappers (an
    alias that names itself: mypy takes what it is still comparing to
    overlap), though no two requests that the codec answers overlap: each
    one's "_" is its own, and a wrapper without its query has no answer."""
    first, rest = text.split("\n", 1)
    assert first == "# mypy: ignore-errors"
    return '# mypy: disable-error-code="overload-overlap"\n' + rest


def run_mypy(folder, *files):
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir",
         str(folder / ".mypy_cache"), *files],
        cwd=folder, capture_output=True, text=True, timeout=600)


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    folder = tmp_path_factory.mktemp("stubs")
    (folder / "workbench.tl").write_text(WORKBENCH.read_text())
    result = subprocess.run([sys.executable, "-m", "Velto", "stubs", "workbench.tl", "-o", "types_tl.py"],
                            cwd=folder, capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr
    (folder / "types_tl_checked.py").write_text(unguarded((folder / "types_tl.py").read_text()))
    scripts = {name: textwrap.dedent(text) for name, text in SCRIPTS.items()}
    scripts |= {path.stem: path.read_text() for path in CLIENTS.glob("*.py")}
    for name, text in scripts.items():
        (folder / f"{name}.py").write_text(text)
    # One run over every file: mypy reports each file's errors by its name.
    result = run_mypy(folder, "types_tl.py", "types_tl_checked.py", *(f"{name}.py" for name in scripts))
    errors = {name: [line for line in result.stdout.splitlines() if line.startswith(f"{name}.py:")]
              for name in ["types_tl_checked", *scripts]}
    return folder, errors


def test_the_generated_module_passes_mypy_strict(checked):
    _, errors = checked
    assert errors["types_tl_checked"] == []


@pytest.mark.parametrize("name, printed", [
    ("correct", "2 Ada {"), ("typed_results", "8 True True True"), ("client", "52 Ada 9 True")])
def test_a_correct_script_passes_and_runs(checked, name, printed):
    folder, errors = checked
    assert errors[name] == []
    ran = subprocess.run([sys.executable, f"{name}.py"], cwd=folder, capture_output=True, text=True, timeout=60)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.startswith(printed)


@pytest.mark.parametrize("name", EXPECTED)
def test_mypy_reports_each_fault(checked, name):
    _, errors = checked
    assert errors[name], f"mypy found nothing wrong in {name}.py"
    found = "\n".join(errors[name])
    for text in EXPECTED[name]:
        assert text in found, found


def test_the_wrong_client_is_told_of_each_marked_line_and_no_other(checked):
    _, errors = checked
    text = (CLIENTS / "client_wrong.py").read_text()
    marked = {n for n, line in enumerate(text.splitlines(), 1) if line.endswith("# reported")}
    assert marked
    reported = {int(line.split(":")[1]) for line in errors["client_wrong"] if ": error:" in line}
    assert reported == marked


def test_names_that_are_no_python_names(tmp_path):
    # Dotted names, keywords, and a key that is no identifier: the module
    # still imports, and mypy still accepts it.
    document = {"constructors": [
        {"predicate": "users.user", "id": 1, "type": "users.User", "params": [
            {"name": "from", "type": "int"}, {"name": "class", "type": "flags.0?users.User"},
            {"name": "flags", "type": "#"}]},
        {"predicate": "True", "id": 2, "type": "True", "params": []},
        {"predicate": "odd", "id": 3, "type": "Odd", "params": [{"name": "a b", "type": "Vector<users.User>"}]},
        {"predicate": "int", "id": 4, "type": "Int", "params": []},
        {"predicate": "decode_result", "id": 6, "type": "Decoded", "params": []},
    ], "methods": [
        {"method": "users.get", "id": 5, "type": "Vector<users.User>", "params": [
            {"name": "ids", "type": "vector<long>"}, {"name": "q", "type": "!X"}]},
        {"method": "ping", "id": 7, "type": "Bool", "params": []},
        # Wrappers: one with a key that is no identifier, whose functional
        # form is not generic; one whose query may be absent.
        {"method": "via", "id": 8, "type": "X", "params": [{"name": "from", "type": "int"},
                                                             {"name": "query", "type": "!X"}]},
        {"method": "wrap", "id": 9, "type": "X", "params": [{"name": "flags", "type": "#"},
                                                              {"name": "q", "type": "flags.0?!X"}]},
    ]}
    text = to_pyi(document, wire="tl")
    (tmp_path / "odd_types.py").write_text(unguarded(text))
    (tmp_path / "use.py").write_text(textwrap.dedent("""
        from Velto import Codec
        from odd_types import (True_, decode_result, decode_result_, int_, odd, users_User, users_get, users_user,
                               via, wrap)

        a: users_user = {"_": "users.user", "from": 1}
        b: users_User = a
        c: odd = {"_": "odd", "a b": [a]}
        d: users_get = {"_": "users.get", "ids": [1, 2], "q": {"_": "ping"}}
        e: True_ = {"_": "True"}
        f: int_ = {"_": "int"}
        g: decode_result_ = {"_": "decode_result"}
        h: wrap[wrap[users_get]] = {"_": "wrap", "q": {"_": "wrap", "q": d}}
        i: via = {"_": "via", "from": 1, "query": h}
        print(b, c, d, e, f, g, i)


        def answer(codec: Codec, data: bytes) -> list[users_User]:
            return decode_result(codec, d, data)


        def wrapped(codec: Codec, data: bytes) -> list[users_User]:
            return decode_result(codec, h, data)
    """))
    result = run_mypy(tmp_path, "odd_types.py", "use.py")
    assert result.returncode == 0, result.stdout
    ran = subprocess.run([sys.executable, "use.py"], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert ran.returncode == 0, ran.stderr


@pytest.mark.parametrize("wire, line, field", [
    ("tl", "x#1 flags:# ok:flags.0?Bool n:int128 v:vector<int> p:%P = X;\np#2 a:int = P;",
     {"ok": "_t_NotRequired[bool | None]", "n": "int", "v": "list[int]", "p": "p"}),
    ("compact", "x#1 flags:# ok:flags.0?Bool n:int128 v:Vector<Vector<int>> p:%P = X;\np#2 a:int = P;",
     {"ok": "_t_NotRequired[bool | None]", "n": "_t_Any", "v": "list[int]", "p": "P"}),
    # On the TL wire a flags of another type than # is a field.
    ("tl", "x#1 id:int flags:string = X;", {"id": "int", "flags": "str"}),
])
def test_each_field_is_typed_by_its_kind_in_the_wire_mode(wire, line, field):
    text = to_pyi(from_tl(line), wire=wire)
    for name, python in field.items():
        assert f"    {name}: {python}\n" in text
    # The generated module is a module that runs: its types are real.
    namespace: dict[str, object] = {}
    exec(compile(text, "generated", "exec"), namespace)
    assert namespace["x"].__required_keys__ >= {"_"}
    Codec.from_tl(line, wire=wire)


def results_of(text):
    """Each method name that the overloads of a generated `decode_result`
    take, with the result type of its overload."""
    found = {}
    for node in ast.parse(text).body:
        if isinstance(node, ast.FunctionDef) and node.name == "decode_result" and node.decorator_list:
            literal = node.args.args[1].annotation.right
            if ast.unparse(literal.value) == "_t_Literal":
                found[literal.slice.value] = ast.unparse(node.returns)
    return found


RESULTS = """p#2 a:int = P;
---functions---
vec#10 = Vector<P>; yes#11 = Bool; longs#13 = vector<long>; nested#14 = Vector<Vector<int>>;
big#15 = int128; plain#16 = P;
wrap#17 {X:Type} flags:# q:flags.0?!X = X;
""".replace("; ", ";\n")


@pytest.mark.parametrize("wire, expected", [
    ("tl", {"vec": "list[P]", "yes": "bool", "longs": "list[int]", "nested": "list[list[int]]",
            "big": "int", "plain": "P", "again": "int"}),
    # Velto.tl's forms: every vector level is one, and neither vector<long>
    # nor int128 is a type of its own.
    ("compact", {"vec": "list[P]", "yes": "bool", "longs": "_t_Any", "nested": "list[int]",
                 "big": "_t_Any", "plain": "P", "again": "int"}),
])
def test_each_result_is_typed_by_its_kind_in_the_wire_mode(wire, expected):
    document = from_tl(RESULTS)
    # Two methods of one name: the codec answers for the later.
    document["methods"].insert(0, {"method": "again", "id": "30", "type": "Bool", "params": []})
    document["methods"].append({"method": "again", "id": "31", "type": "int", "params": []})
    text = to_pyi(document, wire=wire)
    # The wrapper answers with its query's result: no overload says what.
    assert results_of(text) == expected
    codec = Codec(document, wire=wire)
    assert codec.result_type("again") == "int"
    # The module runs, and its decode_result is the codec's, wrappers
    # followed.
    namespace: dict[str, object] = {}
    exec(compile(text, "generated", "exec"), namespace)
    decode_result = namespace["decode_result"]
    value = [{"_": "p", "a": 5}]
    data = codec.encode(value, type="Vector<P>")
    assert decode_result(codec, "vec", data) == value
    assert decode_result(codec, {"_": "wrap", "q": {"_": "vec"}}, data) == value
    assert decode_result(codec, "yes", codec.encode(True, type="Bool")) is True
