"""The two classes as Python sees them: argument binding, the type check of
unpack, pickling refusal, introspection, traceback entries and release."""

import copy
import gc
import inspect
import pickle
import sys
import weakref

import pytest
from hypothesis import given, strategies as st

import Velto.tl as tl
from testing.support import entry, parser, tb_names
from testing.tlmodel import word

NO_REDUCE = "no default __reduce__ due to non-trivial __cinit__"

SCHEMA = {"constructors": [entry("pair", 0x11223344, ("a", "int"))], "methods": []}
MESSAGE = word(0x11223344) + word(5)
VALUE = {"_": "pair", "a": 5}


def fresh(text):
    """An equal str that is not the interned constant: its reference count is
    ours alone, and keyword lookups cannot succeed on identity."""
    return "".join(list(text))


def count_text(token, given):
    return f"{token}() takes exactly 1 positional argument ({given} given)"


def unexpected_text(token, keyword):
    return f"{token}() got an unexpected keyword argument '{keyword}'"


def repeated_text(token, keyword):
    return f"{token}() got multiple values for keyword argument '{keyword}'"


# name token -> (callable, keyword, a value the call accepts, traceback entry)
def target(token):
    if token == "compile":
        return tl.TLSchemaCompiler().compile, "json_data", SCHEMA, "Velto.tl.TLSchemaCompiler.compile"
    if token == "__cinit__":
        return tl.TLParser, "schema_json", SCHEMA, "Velto.tl.TLParser.__cinit__"
    p = tl.TLParser(SCHEMA)
    if token == "unpack":
        return p.unpack, "data", MESSAGE, "Velto.tl.TLParser.unpack"
    return p.pack, "value", VALUE, "Velto.tl.TLParser.pack"


TOKENS = ["compile", "unpack", "pack", "__cinit__"]
KW = object()  # stands for the call's own keyword in the table below

# (positional argument count, keyword names in call order, expected text)
BINDING_ERRORS = [
    (0, [], lambda t, k: count_text(t, 0)),
    (2, [], lambda t, k: count_text(t, 2)),
    (3, [], lambda t, k: count_text(t, 3)),
    # Two positionals are refused before any keyword is looked at.
    (2, [KW], lambda t, k: count_text(t, 2)),
    (2, ["foo"], lambda t, k: count_text(t, 2)),
    (1, [KW], lambda t, k: repeated_text(t, k)),
    (0, ["foo"], lambda t, k: unexpected_text(t, "foo")),
    (1, ["foo"], lambda t, k: unexpected_text(t, "foo")),
    # The first offending keyword decides.
    (0, ["foo", KW], lambda t, k: unexpected_text(t, "foo")),
    (0, [KW, "foo"], lambda t, k: unexpected_text(t, "foo")),
    (1, [KW, "foo"], lambda t, k: repeated_text(t, k)),
    (1, ["foo", KW], lambda t, k: unexpected_text(t, "foo")),
]


def arguments(keyword, value, positional, keywords):
    args = (value,) * positional
    kwargs = {keyword if k is KW else k: value for k in keywords}
    return args, kwargs


@pytest.mark.parametrize("token", TOKENS)
@pytest.mark.parametrize("positional, keywords, text", BINDING_ERRORS)
def test_binding_errors(token, positional, keywords, text):
    call, keyword, value, name = target(token)
    args, kwargs = arguments(keyword, value, positional, keywords)
    with pytest.raises(TypeError) as excinfo:
        call(*args, **kwargs)
    assert str(excinfo.value) == text(token, keyword)
    assert tb_names(excinfo) == [name]


def outcome(token, result):
    """What a successful call gives, in a form two calls can be compared by."""
    if token == "__cinit__":
        return result.unpack(MESSAGE)
    return result


@pytest.mark.parametrize("token", TOKENS)
def test_keyword_form_binds_like_positional(token):
    call, keyword, value, _ = target(token)
    expected = outcome(token, call(value))
    assert outcome(token, call(**{keyword: value})) == expected
    # Keyword names are compared by value when they are not the interned one.
    assert outcome(token, call(**{fresh(keyword): value})) == expected
    # An empty set of keywords is no keyword at all.
    assert outcome(token, call(value, **{})) == expected
    with pytest.raises(TypeError) as excinfo:
        call(**{})
    assert str(excinfo.value) == count_text(token, 0)


@pytest.mark.parametrize("token", ["compile", "unpack", "pack"])
def test_method_keyword_that_is_not_a_string(token):
    call, keyword, value, _ = target(token)
    # The interpreter refuses it before the method is reached.
    with pytest.raises(TypeError):
        call(**{1: value})
    with pytest.raises(TypeError):
        call(value, **{keyword: value, 1: value})


def test_construction_keyword_that_is_not_a_string():
    # Construction receives its keywords as a dictionary; the interpreter's
    # own check of such a dictionary comes before the binding rule.
    with pytest.raises(TypeError) as excinfo:
        tl.TLParser(**{1: SCHEMA})
    assert str(excinfo.value) == "keywords must be strings"


@given(
    token=st.sampled_from(TOKENS),
    positional=st.integers(0, 3),
    keywords=st.lists(st.sampled_from([KW, "foo", "bar", "x"]), unique=True, max_size=3),
)
def test_binding_follows_the_rule(token, positional, keywords):
    call, keyword, value, _ = target(token)
    args, kwargs = arguments(keyword, value, positional, keywords)

    def expected():
        if not keywords or positional >= 2:
            return None if positional == 1 else count_text(token, positional)
        for k in keywords:
            if k is not KW:
                return unexpected_text(token, k)
            if positional:
                return repeated_text(token, keyword)
        return None

    text = expected()
    if text is None:
        assert outcome(token, call(*args, **kwargs)) == outcome(token, call(value))
    else:
        with pytest.raises(TypeError) as excinfo:
            call(*args, **kwargs)
        assert str(excinfo.value) == text


@pytest.mark.parametrize(
    "args, kwargs", [((), {}), ((1, 2), {}), ((), {"x": 1}), ((1,), {"schema_json": SCHEMA})]
)
def test_compiler_construction_takes_anything(args, kwargs):
    compiler = tl.TLSchemaCompiler(*args, **kwargs)
    assert type(compiler) is tl.TLSchemaCompiler
    compiler.__init__(*args, **kwargs)
    assert compiler.compile(SCHEMA) is None


class Bytes(bytes):
    pass


@pytest.mark.parametrize(
    "data, type_name",
    [
        (bytearray(MESSAGE), "bytearray"),
        (memoryview(MESSAGE), "memoryview"),
        # A valid message is still refused when its type is not bytes itself.
        (Bytes(MESSAGE), "Bytes"),
        ("text", "str"),
        (5, "int"),
        ([], "list"),
    ],
)
def test_unpack_takes_exactly_bytes(data, type_name):
    p = tl.TLParser(SCHEMA)
    with pytest.raises(TypeError) as excinfo:
        p.unpack(data)
    assert str(excinfo.value) == (
        f"Argument 'data' has incorrect type (expected bytes, got {type_name})"
    )
    assert tb_names(excinfo) == ["Velto.tl.TLParser.unpack"]
    assert p.unpack(MESSAGE) == {"_": "pair", "a": 5}


def test_unpack_none():
    p = tl.TLParser(SCHEMA)
    with pytest.raises(TypeError) as excinfo:
        p.unpack(None)
    assert str(excinfo.value) == "object of type 'NoneType' has no len()"


@pytest.mark.parametrize(
    "method, first, argument",
    [
        (tl.TLParser.unpack, tl.TLSchemaCompiler(), MESSAGE),
        (tl.TLParser.unpack, None, MESSAGE),
        (tl.TLParser.pack, object(), VALUE),
        (tl.TLSchemaCompiler.compile, tl.TLParser(SCHEMA), SCHEMA),
        (tl.TLSchemaCompiler.compile, "schema", SCHEMA),
    ],
)
def test_method_through_class_on_other_object(method, first, argument):
    with pytest.raises(TypeError):
        method(first, argument)


class ParserSub(tl.TLParser):
    pass


class CompilerSub(tl.TLSchemaCompiler):
    pass


def instances():
    return [tl.TLSchemaCompiler(), tl.TLParser(SCHEMA), CompilerSub(), ParserSub(SCHEMA)]


COPIERS = [
    pytest.param(lambda obj, proto=proto: pickle.dumps(obj, proto), id=f"pickle{proto}")
    for proto in range(pickle.HIGHEST_PROTOCOL + 1)
] + [pytest.param(copy.copy, id="copy"), pytest.param(copy.deepcopy, id="deepcopy")]


@pytest.mark.parametrize("action", COPIERS)
def test_pickling_and_copying_are_refused(action):
    for obj in instances():
        with pytest.raises(TypeError) as excinfo:
            action(obj)
        assert str(excinfo.value) == NO_REDUCE
    if action is copy.copy:
        return  # a shallow copy never reaches the contents
    # Inside a container the refusal still comes through.
    with pytest.raises(TypeError) as excinfo:
        action({"p": [tl.TLParser(SCHEMA)]})
    assert str(excinfo.value) == NO_REDUCE


@pytest.mark.parametrize("cls", ["TLSchemaCompiler", "TLParser"])
@pytest.mark.parametrize(
    "hook, args, kwargs, text",
    [
        ("__reduce__", (), {}, NO_REDUCE),
        ("__reduce__", (1,), {}, "__reduce__() takes exactly 0 positional arguments (1 given)"),
        ("__reduce__", (1, 2), {}, "__reduce__() takes exactly 0 positional arguments (2 given)"),
        ("__reduce__", (1,), {"x": 1}, "__reduce__() takes exactly 0 positional arguments (1 given)"),
        ("__reduce__", (), {"x": 1}, "__reduce__() got an unexpected keyword argument 'x'"),
        ("__reduce__", (), {"y": 1, "x": 2}, "__reduce__() got an unexpected keyword argument 'y'"),
        ("__setstate__", (), {}, "__setstate__() takes exactly 1 positional argument (0 given)"),
        ("__setstate__", (1, 2), {}, "__setstate__() takes exactly 1 positional argument (2 given)"),
        ("__setstate__", (1,), {}, NO_REDUCE),
        ("__setstate__", (), {"state": 1}, NO_REDUCE),
        ("__setstate__", (1,), {"state": 1}, repeated_text("__setstate__", "state")),
        ("__setstate__", (), {"x": 1}, unexpected_text("__setstate__", "x")),
    ],
)
def test_pickling_hooks(cls, hook, args, kwargs, text):
    obj = tl.TLSchemaCompiler() if cls == "TLSchemaCompiler" else tl.TLParser(SCHEMA)
    method = getattr(obj, hook)
    with pytest.raises(TypeError) as excinfo:
        method(*args, **kwargs)
    assert str(excinfo.value) == text
    assert tb_names(excinfo) == [f"Velto.tl.{cls}.{hook}"]


def test_subclass_construction_still_takes_one_argument():
    class TwoArguments(tl.TLParser):
        def __init__(self, a, b):
            raise AssertionError("never reached")

    class WithOption(tl.TLParser):
        def __init__(self, schema_json, extra=None):
            self.extra = extra

    with pytest.raises(TypeError) as excinfo:
        TwoArguments(SCHEMA, SCHEMA)
    assert str(excinfo.value) == count_text("__cinit__", 2)
    assert tb_names(excinfo) == ["Velto.tl.TLParser.__cinit__"]

    with pytest.raises(TypeError) as excinfo:
        WithOption(SCHEMA, extra=1)
    assert str(excinfo.value) == unexpected_text("__cinit__", "extra")

    with pytest.raises(TypeError) as excinfo:
        ParserSub()
    assert str(excinfo.value) == count_text("__cinit__", 0)

    p = WithOption(SCHEMA)
    assert p.extra is None
    assert p.unpack(MESSAGE) == {"_": "pair", "a": 5}


def test_init_again_changes_nothing():
    p = tl.TLParser(SCHEMA)
    other = {"constructors": [entry("other", 0x55, ("b", "long"))], "methods": []}
    p.__init__()
    p.__init__(other)
    p.__init__(other, 1, schema_json=other, x=2)
    assert p.unpack(MESSAGE) == {"_": "pair", "a": 5}
    with pytest.raises(ValueError):
        p.pack({"_": "other", "b": 1})


def test_instances_have_no_attributes():
    for obj in (tl.TLSchemaCompiler(), tl.TLParser(SCHEMA)):
        with pytest.raises(AttributeError):
            obj.schema = None
        with pytest.raises(TypeError):
            weakref.ref(obj)
        assert not hasattr(obj, "__dict__")
        assert not hasattr(obj, "compiler") and not hasattr(obj, "buffer")


@pytest.mark.parametrize(
    "method, qualname, signature",
    [
        (tl.TLSchemaCompiler.compile, "TLSchemaCompiler.compile", "(self, /, json_data)"),
        (tl.TLParser.unpack, "TLParser.unpack", "(self, /, data)"),
        (tl.TLParser.pack, "TLParser.pack", "(self, /, value)"),
    ],
)
def test_method_introspection(method, qualname, signature):
    assert method.__qualname__ == qualname
    assert method.__name__ == qualname.split(".")[1]
    assert str(inspect.signature(method)) == signature
    assert method.__doc__ is None


NESTED = parser(
    entry("outer", 1, ("inner", "Inner"), ("v", "Vector<int>"), ("o", "Vector<Inner>")),
    entry("inner", 2, ("s", "string"), type="Inner"),
)
READ = ["Velto.tl.TLParser.unpack", "Velto.tl.TLParser._read_object", "Velto.tl.TLParser._read_value"]
WRITE = ["Velto.tl.TLParser.pack", "Velto.tl.TLParser._write_object", "Velto.tl.TLParser._write_value"]


def outer(**fields):
    return {"_": "outer", "inner": {"_": "inner", "s": "x"}, "v": [], "o": [], **fields}


@pytest.mark.parametrize(
    "method, argument, error, text, names",
    [
        ("unpack", b"", RuntimeError, "Parse error at position 0", ["Velto.tl.TLParser.unpack"]),
        (
            "unpack",
            word(1) + word(3),
            ValueError,
            "Unknown constructor ID: 0x00000003",
            READ + ["Velto.tl.TLParser._read_object"],
        ),
        (
            "unpack",
            word(1) + word(2) + b"\x01\xff\x00\x00",
            UnicodeDecodeError,
            None,
            READ + ["Velto.tl.TLParser._read_object", "Velto.tl.TLParser._read_value",
                    "Velto.tl.TLParser._read_string"],
        ),
        (
            "unpack",
            word(1) + word(2) + word(0) + word(0x12345678),
            ValueError,
            "Invalid vector ID: 0x12345678",
            READ + ["Velto.tl.TLParser._read_vector"],
        ),
        (
            "pack",
            outer(v=[1, "x"]),
            TypeError,
            "an integer is required",
            WRITE + ["Velto.tl.TLParser._write_vector", "Velto.tl.TLParser._write_value"],
        ),
        (
            "pack",
            outer(o=[{"_": "inner"}, {"_": "nope"}]),
            ValueError,
            "Unknown constructor: nope",
            WRITE + ["Velto.tl.TLParser._write_vector", "Velto.tl.TLParser._write_value",
                     "Velto.tl.TLParser._write_object"],
        ),
    ],
)
def test_traceback_entries(method, argument, error, text, names):
    call = getattr(NESTED, method)
    with pytest.raises(error) as excinfo:
        call(argument)
    if text is not None:
        assert str(excinfo.value) == text
    assert tb_names(excinfo) == names


CONSTRUCTION = [
    "Velto.tl.TLParser.__cinit__",
    "Velto.tl.TLSchemaCompiler.compile",
    "Velto.tl.TLSchemaCompiler._parse_json_schema",
]


def test_construction_traceback_entries():
    with pytest.raises(TypeError) as excinfo:
        tl.TLParser({"constructors": [entry("a", 1, ("x", None))], "methods": []})
    assert tb_names(excinfo) == CONSTRUCTION + [
        "Velto.tl.TLSchemaCompiler._create_constructor",
        "Velto.tl.TLSchemaCompiler._parse_type",
    ]

    # json's own frames follow the native entries.
    with pytest.raises(ValueError) as excinfo:
        tl.TLParser("{")
    names = tb_names(excinfo)
    assert names[:3] == CONSTRUCTION and len(names) > 3
    assert not [n for n in names[3:] if n.startswith("Velto.tl.")]


def schema_naming(*names):
    """A schema whose parameter names are the given str objects, spread over
    two entries, so that both records take a reference."""
    first = entry("one", 1, *[(n, "int") for n in names])
    second = entry("two", 2, *[(n, "string") for n in names])
    return {"constructors": [first, second], "methods": []}


def test_tracking():
    assert gc.is_tracked(tl.TLParser(SCHEMA))
    assert not gc.is_tracked(tl.TLSchemaCompiler())


def test_parser_release_drops_its_names():
    a, b = fresh("alpha"), fresh("beta")
    before = sys.getrefcount(a), sys.getrefcount(b)
    schema = schema_naming(a, b)
    listed = sys.getrefcount(a), sys.getrefcount(b)

    p = tl.TLParser(schema)
    # Two references per record that names the parameter: its parameter
    # record and the key layout its decoded dicts are copied from.
    assert (sys.getrefcount(a), sys.getrefcount(b)) == (listed[0] + 4, listed[1] + 4)
    decoded = p.unpack(word(1) + word(7) + word(8))
    assert decoded == {"_": "one", "alpha": 7, "beta": 8}
    assert [k for k in decoded if k != "_"][0] is a
    del p
    # The decoded dict is the caller's: its keys outlive the parser.
    assert sys.getrefcount(a) == listed[0] + 1
    assert decoded == {"_": "one", "alpha": 7, "beta": 8}
    del decoded, schema
    assert (sys.getrefcount(a), sys.getrefcount(b)) == before


def test_compiler_release_drops_its_names():
    a = fresh("alpha")
    schema = schema_naming(a)
    before = sys.getrefcount(a)
    compiler = tl.TLSchemaCompiler()
    compiler.compile(schema)
    assert sys.getrefcount(a) == before + 4
    del compiler
    assert sys.getrefcount(a) == before


def test_parser_in_a_cycle_is_collected():
    a = fresh("alpha")
    schema = schema_naming(a)
    before = sys.getrefcount(a)

    p = ParserSub(schema)
    p.me = p
    p.box = [p, {"parser": p}]
    observed = weakref.ref(p)
    del p
    assert observed() is not None
    gc.collect()
    assert observed() is None
    assert sys.getrefcount(a) == before


def test_cycle_of_subclass_instances_is_collected():
    # Two parsers referring to each other through their attributes, plus a
    # plain compiler subclass in the same cycle.
    a = fresh("alpha")
    schema = schema_naming(a)
    before = sys.getrefcount(a)
    first, second = ParserSub(schema), ParserSub(schema)
    helper = CompilerSub()
    helper.compile(schema)
    first.peer, second.peer, helper.peer = second, helper, first
    observed = [weakref.ref(o) for o in (first, second, helper)]
    del first, second, helper
    gc.collect()
    assert [o() for o in observed] == [None, None, None]
    assert sys.getrefcount(a) == before


BAD_SECOND_ENTRIES = [
    # Each fails after the earlier parameters took their references.
    (entry("two", 2, ("NAME", "int"), ("NAME", None)), TypeError),
    (entry("two", 2, ("NAME", "a.b.c?int")), ValueError),
    (entry("two", 2, ("NAME", "flags.x?int")), ValueError),
    ({"predicate": "two", "params": [{"name": "NAME", "type": "int"}, {"type": "int"}]}, KeyError),
    ({"predicate": "two", "params": [{"name": "NAME", "type": "int"}, None]}, TypeError),
    ({"predicate": "two", "id": 2**32, "params": [{"name": "NAME", "type": "int"}]}, OverflowError),
]


def with_name(value, name):
    """Replaces the placeholder "NAME" in an entry by the given str object."""
    if isinstance(value, dict):
        return {k: with_name(v, name) for k, v in value.items()}
    if isinstance(value, list):
        return [with_name(v, name) for v in value]
    return name if value == "NAME" else value


@pytest.mark.parametrize("bad, error", BAD_SECOND_ENTRIES)
def test_failed_construction_leaks_nothing(bad, error):
    a, b = fresh("alpha"), fresh("beta")
    schema = {"constructors": [entry("one", 1, (a, "int"))], "methods": [with_name(bad, b)]}
    before = sys.getrefcount(a), sys.getrefcount(b)
    parsers = sum(isinstance(o, tl.TLParser) for o in gc.get_objects())

    with pytest.raises(error) as excinfo:
        tl.TLParser(schema)
    assert tb_names(excinfo)[:4] == CONSTRUCTION + ["Velto.tl.TLSchemaCompiler._create_constructor"]
    del excinfo
    assert (sys.getrefcount(a), sys.getrefcount(b)) == before
    assert sum(isinstance(o, tl.TLParser) for o in gc.get_objects()) == parsers

    compiler = tl.TLSchemaCompiler()
    with pytest.raises(error):
        compiler.compile(schema)
    del compiler
    assert (sys.getrefcount(a), sys.getrefcount(b)) == before
