"""What a codec tells of its schema: Codec.layer, entry, entries,
constructors_of and methods_returning, and the read-only values they give."""

import copy
import dataclasses
import json
import pickle
import re

import pytest
from hypothesis import given, strategies as st

import Velto
from Velto import Codec, Entry, Param
from Velto.schema import TLSyntaxError, from_tl
from testing.strategies import WIRES, documents

TEXT = """
// LAYER 12
user#da1e0f01 flags:# id:long name:flags.0?string bot:flags.1?true = User;
userEmpty#5a1e0f02 id:long = User;
chat#5a1e0f03 id:long members:Vector<User> = Chat;
---functions---
users.get#5a1e1001 id:Vector<long> = Vector<User>;
users.me#5a1e1002 = User;
withLayer#5a1e1003 {X:Type} layer:int query:!X = X;
chats.get#5a1e1004 id:long = Chat;
"""
LINES = [line for line in TEXT.splitlines() if "#" in line and not line.startswith("//")]


@pytest.fixture(scope="module")
def codec():
    return Codec.from_tl(TEXT)


def test_an_entry_by_name_or_id_signed_or_not(codec):
    user = codec.entry("user")
    assert [codec.entry(key) for key in (0xDA1E0F01, 0xDA1E0F01 - (1 << 32))] == [user, user]
    assert (user.name, user.id, user.kind, user.is_method, user.type, user.result, user.type_vars) == (
        "user", 0xDA1E0F01, "constructor", False, "User", None, ())
    assert user.params == (Param("flags", "#"), Param("id", "long"), Param("name", "string", "flags.0"),
                           Param("bot", "true", "flags.1"))
    assert [(str(p), p.text) for p in user.params[2:]] == [
        ("name:flags.0?string", "flags.0?string"), ("bot:flags.1?true", "flags.1?true")]
    # Asked again, the same values: the view is made once per codec.
    assert codec.entry("user") is user and codec.entries() is codec.entries()


def test_a_method_s_declaration_has_its_type_variables(codec):
    wrapper = codec.entry("withLayer")
    assert (wrapper.kind, wrapper.is_method, wrapper.type, wrapper.result, wrapper.type_vars) == (
        "method", True, None, "X", ("X",))
    assert wrapper.params == (Param("layer", "int"), Param("query", "!X"))
    assert str(wrapper) == wrapper.declaration == "withLayer#5a1e1003 {X:Type} layer:int query:!X = X;"


def test_every_declaration_is_its_line(codec):
    assert [entry.declaration for entry in codec.entries()] == LINES
    assert [entry.kind for entry in codec.entries()] == ["constructor"] * 3 + ["method"] * 4


@pytest.mark.parametrize("type_name, constructors, methods", [
    ("User", ["user", "userEmpty"], ["users.get", "users.me"]),
    ("Chat", ["chat"], ["chats.get"]),
])
def test_a_type_s_constructors_and_the_methods_that_return_it(codec, type_name, constructors, methods):
    assert [entry.name for entry in codec.constructors_of(type_name)] == constructors
    assert [entry.name for entry in codec.methods_returning(type_name)] == methods


# (call, exception, message)
UNKNOWN = [
    (lambda c: c.entry("usr"), KeyError, "no constructor or method of the schema is named 'usr' (did you mean 'user'?)"),
    (lambda c: c.entry("User"), KeyError,
     "'User' is a type of the schema, not a constructor or method: constructors_of('User')"),
    (lambda c: c.entry(0x12345678), KeyError, "no constructor or method of the schema has the id 0x12345678"),
    (lambda c: c.entry(-1), KeyError, "no constructor or method of the schema has the id 0xffffffff"),
    (lambda c: c.entry(1 << 32), ValueError, "an id is a 32-bit number, signed or not, and 4294967296 is none"),
    (lambda c: c.entry(-(1 << 31) - 1), ValueError,
     "an id is a 32-bit number, signed or not, and -2147483649 is none"),
    (lambda c: c.entry(True), TypeError, "entry() takes a name (str) or an id (int), not bool"),
    (lambda c: c.entry(b"user"), TypeError, "entry() takes a name (str) or an id (int), not bytes"),
    # A type variable is no type, though a method's result is written X.
    (lambda c: c.constructors_of("X"), KeyError,
     "'X' is no type of the schema but a type variable of 'withLayer' ({X:Type})"),
    (lambda c: c.methods_returning("X"), KeyError,
     "'X' is no type of the schema but a type variable of 'withLayer' ({X:Type})"),
    (lambda c: c.constructors_of("user"), KeyError, "'user' is no type of the schema but a constructor: entry('user')"),
    (lambda c: c.methods_returning("Usr"), KeyError, "no type of the schema is named 'Usr' (did you mean 'User'?)"),
    (lambda c: c.constructors_of(None), TypeError, "a type is named by a str, not NoneType"),
]


@pytest.mark.parametrize("call, error, message", UNKNOWN)
def test_what_the_schema_does_not_have_is_refused_by_name(codec, call, error, message):
    with pytest.raises(error) as raised:
        call(codec)
    assert raised.value.args == (message,)


# Python values pickled by Python code: the interpreter's own caches move
# the total reference count by a few either way from run to run, which the
# leak check would take for a leak (the codec's part is checked below).
@pytest.mark.no_leakcheck
def test_the_answers_are_read_only_and_pickle(codec):
    user = codec.entry("user")
    with pytest.raises(dataclasses.FrozenInstanceError):
        user.name = "admin"
    with pytest.raises(AttributeError):
        user.params[0].name = "x"
    assert isinstance(codec.entries(), tuple) and isinstance(user.params, tuple)
    for value in (user, user.params[2], codec.entries()):
        assert pickle.loads(pickle.dumps(value)) == value and copy.deepcopy(value) == value
    assert (type(pickle.loads(pickle.dumps(user))), Velto.Entry, Velto.Param) == (Entry, Entry, Param)
    assert hash(user) == hash(pickle.loads(pickle.dumps(user)))
    # What the view tells is not what the codec reads by: it still encodes
    # and decodes as it did.
    value = {"_": "user", "id": 1, "name": "Ada"}
    assert codec.decode(codec.encode(value)) == {**value, "bot": False}


@pytest.mark.no_leakcheck
def test_a_pickled_codec_keeps_its_layer_and_entries(codec):
    again = pickle.loads(pickle.dumps(codec))
    assert (again.layer, again.entries()) == (12, codec.entries())


def test_a_codec_built_again_from_its_reduction_keeps_its_layer_and_entries(codec):
    # The native half of pickling, with the view made anew, under the leak check.
    restore, args = codec.__reduce__()
    again = restore(*args)
    assert again.layer == 12 and [entry.name for entry in again.entries()] == [e.name for e in codec.entries()]
    assert again.entry("withLayer").type_vars == ("X",)


@pytest.mark.parametrize("make, layer, count", [
    (lambda: Codec.from_tl(TEXT), 12, 7),
    (lambda: Codec.from_tl(TEXT.replace("// LAYER 12", "")), None, 7),
    (lambda: Codec({"constructors": [], "layer": 0}), 0, 0),
    (lambda: Codec(json.dumps({"methods": [], "layer": 2**40})), 2**40, 0),
    (lambda: Codec({"constructors": []}, wire="compact"), None, 0),
])
def test_the_layer_is_the_document_s(make, layer, count):
    codec = make()
    assert codec.layer == layer and type(codec.layer) is type(layer)
    assert len(codec.entries()) == count


@pytest.mark.parametrize("layer", ["12", -1, True, None, 12.0, [12]])
def test_a_layer_that_is_no_count_is_refused(layer):
    with pytest.raises(ValueError) as raised:
        Codec({"constructors": [], "layer": layer})
    assert str(raised.value) == f'the "layer" of a schema document is an int of 0 or more, not {layer!r}'


def _unsigned(value):
    return int(value) & 0xFFFFFFFF


def _nested_call(entry):
    # `Vector<!X>`: a call inside a vector, which the codec reads as a call
    # but does not take as naming a type variable of its entry.
    return any(re.search(r"<!", p["type"]) for p in entry["params"])


@given(st.data())
def test_the_entries_are_the_document_s(data):
    wire = data.draw(st.sampled_from(WIRES))
    document = data.draw(documents(wire=wire))
    codec = Codec(document, wire=wire)
    found = [(e["predicate" if "predicate" in e else "method"], _unsigned(e["id"]), "predicate" not in e,
              tuple((p["name"], p["type"]) for p in e["params"]), e["type"])
             for e in document["constructors"] + document["methods"]]
    entries = codec.entries()
    assert [(e.name, e.id, e.is_method, tuple((p.name, p.text) for p in e.params), e.type or e.result)
            for e in entries] == found
    for entry in entries:
        assert codec.entry(entry.name) is entry and codec.entry(entry.id) is entry
        assert entry.type_vars == tuple(dict.fromkeys(p.type[1:] for p in entry.params if p.type.startswith("!")))
        if not entry.is_method:
            assert entry in codec.constructors_of(entry.type)
        elif entry.result.removeprefix("Vector<").removeprefix("vector<").rstrip(">") in entry.type_vars:
            assert all(entry not in codec.methods_returning(t) for t in {e.type for e in entries} - {None})
    for entry, given in zip(entries, document["constructors"] + document["methods"]):
        if _nested_call(given) or not all(re.fullmatch(r"[A-Za-z_]\w*", name) for name in entry.type_vars):
            continue
        # Its declaration is TL text that reads back as the entry, its type
        # variables declared; the text reader refuses some forms a JSON
        # document may have (`vector<#>`), never for want of a variable.
        try:
            read = from_tl(("---functions---\n" if entry.is_method else "") + entry.declaration)
        except TLSyntaxError as error:
            assert "type variable" not in error.reason, error
            continue
        [back] = read["methods" if entry.is_method else "constructors"]
        assert (_unsigned(back["id"]), back["params"], back["type"]) == (
            entry.id, [{"name": p.name, "type": p.text} for p in entry.params], entry.type or entry.result)
