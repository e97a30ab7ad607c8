"""Velto.tl's fixed schemas and parsers, the checks the targets share, and
the targets `unpack` and `compile` (see targets.py)."""

import gc
import json
import struct
import sys
import zlib
from pathlib import Path

import Velto.tl as tl

# The harness puts only fuzz/ (and the venv) on sys.path: the model and
# helpers shared with the suite are in the checkout's testing/.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from testing import support, tlmodel  # noqa: E402
from testing.support import Planted, entry, method  # noqa: E402
import model  # noqa: E402


# ---------------------------------------------------------------------------
# Fixed schemas. KINDS uses every kind of value, both flag words, conditional
# fields of every kind, nested vectors and objects, and nothing irregular: a
# value packed against it decodes to the same value. QUIRKS holds the corner
# cases of the schema language (a condition before its flag word, two fields
# on one bit, a field named "flags" that is itself conditional, a condition
# on a word the record does not have, two records with one id, vector types
# that keep nesting, a method with a negative id).

KINDS = {
    "constructors": [
        entry("leaf", 0x0A000001, ("n", "int"), ("s", "string"), type="Leaf"),
        entry("pair", 0x0A000002, ("a", "long"), ("b", "bytes"), type="Leaf"),
        entry("node", 0x0A000003,
              ("flags", "#"), ("value", "Leaf"), ("kids", "flags.0?Vector<Node>"),
              ("next", "flags.1?Node"), ("tag", "flags.2?string"), type="Node"),
        entry("all", 0x0A000004,
              ("flags", "#"), ("flags2", "#"),
              ("i", "int"), ("l", "long"), ("d", "double"), ("s", "string"),
              ("b", "bytes"), ("ok", "Bool"), ("vi", "Vector<int>"), ("vl", "Vector<long>"),
              ("vd", "Vector<double>"), ("vs", "Vector<string>"), ("vb", "Vector<bytes>"),
              ("vbool", "Vector<Bool>"), ("vo", "Vector<Leaf>"), ("vvi", "Vector<Vector<int>>"),
              ("o", "Leaf"), ("node", "Node"),
              ("c_true", "flags.0?true"), ("c_int", "flags.1?int"), ("c_long", "flags.2?long"),
              ("c_double", "flags.3?double"), ("c_string", "flags.4?string"),
              ("c_bytes", "flags.5?bytes"), ("c_bool", "flags.6?Bool"),
              ("c_vec", "flags.7?Vector<int>"), ("c_obj", "flags.8?Leaf"),
              ("c_vobj", "flags.9?Vector<Node>"),
              ("f2_true", "flags2.0?true"), ("f2_str", "flags2.1?string"),
              ("f2_vvl", "flags2.2?Vector<Vector<long>>"), ("f2_obj", "flags2.31?Node"),
              type="All"),
        entry("empty", 0x0A000006, type="Empty"),
        entry("raw", 0x0A000007, ("x", "byte"), ("t", "true"), ("u", "string"), type="Raw"),
    ],
    "methods": [
        method("all.get", 0x0A000005, ("id", "long"), ("which", "Vector<string>"),
               ("hint", "Node"), type="All"),
    ],
}

QUIRKS = {
    "constructors": [
        entry("early", 0x0B000001, ("early", "flags.3?int"), ("flags", "#"),
              ("late", "flags.4?string"), type="Q"),
        entry("shared", 0x0B000002, ("flags", "#"), ("a", "flags.40?int"),
              ("b", "flags.8?string"), ("t", "flags.8?true"), type="Q"),
        entry("selfcond", 0x0B000003, ("flags", "flags.1?int"), ("x", "flags.1?long"),
              ("flags3", "int"), ("y", "flags3.2?int"), ("z", "x?int"),
              ("neg", "flags.-1?double"), type="Q"),
        entry("no_word", 0x0B000004, ("a", "flags2.0?int"), ("s", "string"), type="Q"),
        entry("dup_a", 0x0B000005, ("v", "int"), type="Q"),
        entry("dup_b", 0x0B000005, ("v", "string"), type="Q"),
        entry("deep", 0x0B000006, ("x", "Whatever"), ("v", "Vector<Whatever>"),
              ("vv", "Vector"), ("vt", "Vector t"), ("c", "flags.0?Vector<flags.1?int>"), type="Q"),
        entry("ünï", 0x0B000007, ("s", "string"), ("é", "bytes"), type="Q\u2603"),
    ],
    "methods": [
        method("q.call", "-1", ("flags2", "#"), ("q", "flags2.3?Q"), ("w", "Vector<Q>"), type="Q"),
    ],
}

SCHEMAS = (KINDS, QUIRKS)


def _records(schema):
    """(name, [(param name, type text)]) of every entry, constructors first."""
    entries = schema["constructors"] + schema["methods"]
    return [(e.get("predicate", e.get("method")), [(p["name"], p["type"]) for p in e["params"]])
            for e in entries]


RECORDS = [_records(s) for s in SCHEMAS]
MODELS = [model.records(s) for s in SCHEMAS]
SCHEMA_TEXT = [json.dumps(s) for s in SCHEMAS]
parsers = [tl.TLParser(text) for text in SCHEMA_TEXT]
# ---------------------------------------------------------------------------
# Checks shared by the targets.

def same(a, b):
    """Equal values of equal types; floats compared by their bits (NaN too).
    Iterative: decoded values nest as deep as the codec allows, deeper than
    Python's own recursion limit."""
    pending = [(a, b)]
    while pending:
        a, b = pending.pop()
        if type(a) is not type(b):
            return False
        if type(a) is float:
            if struct.pack("<d", a) != struct.pack("<d", b):
                return False
        elif type(a) is list:
            if len(a) != len(b):
                return False
            pending.extend(zip(a, b))
        elif type(a) is dict:
            if list(a) != list(b):
                return False
            pending.extend((a[k], b[k]) for k in a)
        elif a != b:
            return False
    return True


def check_decode_error(error, data):
    """The exceptions unpack may raise, with the messages it gives them."""
    text = str(error)
    if type(error) is RuntimeError:
        assert text.startswith("Parse error at position "), text
        # Missing alignment bytes after the last byte string leave the
        # cursor up to 3 past the end.
        assert int(text.rsplit(" ", 1)[1]) <= len(data) + 3, text
    elif type(error) is UnicodeDecodeError:
        pass
    elif type(error) is ValueError:
        assert text.startswith(("Unknown constructor ID: 0x", "Invalid vector ID: 0x")), text
        assert len(text.rsplit("0x", 1)[1]) == 8, text
    elif type(error) is RecursionError:
        assert "maximum recursion depth exceeded" in text, text
    else:
        raise AssertionError(f"unpack raised {type(error).__name__}: {text}") from error


def check_decoded(parser, value):
    """A decoded value encodes to bytes that decode to the same value, and
    encoding that gives the same bytes again."""
    assert type(value) is dict and type(value.get("_")) is str, value
    packed = parser.pack(value)
    assert type(packed) is bytes and len(packed) % 4 == 0, packed
    again = parser.unpack(packed)
    assert same(value, again), (value, again)
    assert parser.pack(again) == packed


def decode_checked(parser, data, by_id, round_trip=True):
    """Decodes as the model does, value or exception alike; then, unless
    told not to, checks the round trip of what decoded."""
    try:
        want, want_error = model.decode(by_id, data), None
    except (RuntimeError, ValueError, RecursionError) as error:
        want, want_error = None, error
    try:
        value = parser.unpack(data)
    except (RuntimeError, ValueError, RecursionError) as error:
        check_decode_error(error, data)
        assert type(error) is type(want_error) and str(error) == str(want_error), (
            error, want_error if want_error else want)
        return None
    assert want_error is None, (want_error, value)
    assert same(value, want), (value, want)
    if round_trip:
        check_decoded(parser, value)
    return value


# ---------------------------------------------------------------------------
# unpack: every input is a message for each fixed schema.

def unpack(data):
    for parser, by_id in zip(parsers, MODELS):
        decode_checked(parser, data, by_id)


# ---------------------------------------------------------------------------
# compile: the input is JSON text; it is compiled as text and as the dict
# json.loads gives, and a few of its entries are packed and unpacked.

COMPILE_ERRORS = (TypeError, ValueError, AttributeError, KeyError, OverflowError,
                  UnicodeEncodeError, RecursionError, MemoryError)
PROBE_ERRORS = (TypeError, ValueError, AttributeError, OverflowError, RuntimeError,
                UnicodeError, RecursionError)


def _outcome(make):
    try:
        return make(), None
    except COMPILE_ERRORS as error:
        return None, error


_record_id = model.entry_id


def _record_name(entry):
    for key in ("predicate", "method", "type"):
        if key in entry:
            return entry[key]
    return ""


def _regular(entries, wire="compact"):
    """Whether every value packed against these entries decodes to itself:
    unique ids and names, unique field names (none named "_"), and every
    condition on its own bit of a flag word read before it. On the TL wire
    a "flags2" of any type but "#" is an ordinary field, whose condition
    takes a bit like any other's."""
    ids, names = set(), set()
    for entry in entries:
        name = _record_name(entry)
        if type(name) is not str:
            return False
        key = name.encode("utf-8", "surrogatepass").split(b"\0")[0]
        if not key or key in names or _record_id(entry) in ids:
            return False
        names.add(key)
        ids.add(_record_id(entry))
        seen, words, bits = set(), set(), set()
        for param in entry.get("params") or ():
            pname, ptype = param["name"], param["type"]
            if pname in seen or pname == "_":
                return False
            seen.add(pname)
            if tlmodel.is_flag_word(pname, ptype, wire):
                words.add(pname)
            elif "?" in ptype:
                word, bit = tlmodel.condition(ptype)
                if tlmodel.FLAG_WORDS[word] not in words or (word, bit) in bits:
                    return False
                bits.add((word, bit))
    return True


SAMPLES = {"int": 7, "long": 1 << 40, "double": -2.5, "string": "s\u00e9", "bytes": b"\x00b",
           "bool": True}


def _sample(type_text, made):
    kind = tlmodel.classify(type_text)
    if kind in SAMPLES:
        return SAMPLES[kind]
    if kind == "vector":
        inner_kind = tlmodel.classify(tlmodel.element_text(type_text))
        if inner_kind in SAMPLES:
            return [SAMPLES[inner_kind], SAMPLES[inner_kind]]
        return [made[-1]] if inner_kind == "object" and made else []
    return made[-1] if made else None


def _probe(parser, document, entries, data):
    """Packs a value for each of the first entries (object fields take the
    last value that packed) and decodes what packs; on a regular schema the
    round trip must hold. Each entry's id is also decoded with the input as
    the rest of the message, as the model decodes it."""
    regular = _regular(entries)
    by_id = model.records(document)
    made = []
    for entry in entries[:8]:
        name = _record_name(entry)
        value = {"_": name}
        for param in entry.get("params") or ():
            sample = _sample(param["type"], made)
            if sample is not None:
                value[param["name"]] = sample
        try:
            packed = parser.pack(value)
        except PROBE_ERRORS:
            packed = None
        if packed is not None:
            assert len(packed) % 4 == 0
            decode_checked(parser, packed, by_id, round_trip=regular)
            made.append(value)
        decode_checked(parser, struct.pack("<I", _record_id(entry)) + data, by_id,
                       round_trip=regular)


def compile(data):
    text = data.decode("utf-8", "surrogateescape")
    from_text, text_error = _outcome(lambda: tl.TLParser(text))
    try:
        document = json.loads(text)
    except (ValueError, RecursionError):
        assert text_error is not None
        return
    if type(document) is not dict:
        assert text_error is not None
        return
    # The dict form must fare exactly as the text did, and be left as given.
    before = json.dumps(document)
    from_dict, dict_error = _outcome(lambda: tl.TLParser(document))
    assert json.dumps(document) == before
    if not isinstance(text_error, RecursionError) and not isinstance(dict_error, RecursionError):
        assert type(text_error) is type(dict_error), (text_error, dict_error)
        assert str(text_error) == str(dict_error), (text_error, dict_error)
    if from_text is None:
        return
    entries = list(document.get("constructors") or []) + list(document.get("methods") or [])
    _probe(from_text, document, entries, data)
    if entries:
        _reenter_compile(from_text, document, text, entries, data)
    if dict_error is None:
        # A second compile on one compiler replaces the first table.
        compiler = tl.TLSchemaCompiler()
        compiler.compile(document)
        compiler.compile(text)


def _compiler_of(parser):
    for referent in gc.get_referents(parser):
        if isinstance(referent, tl.TLSchemaCompiler):
            return referent
    raise AssertionError("a parser that holds no compiler")


class IdHook:
    """Python code run in the middle of a compile: it compiles into the same
    compiler again, or uses the parser that owns that compiler, or raises.
    It runs as an entry's "id" conversion, or as the __eq__ of a key in an
    entry or a parameter that collides with a key the compiler looks up."""

    def __init__(self, action, parser, document, original):
        self.action = action
        self.parser = parser
        self.document = document
        self.original = original
        self.armed = False

    def run(self):
        compiler = _compiler_of(self.parser)
        action = self.action
        if action == 0:
            compiler.compile(self.document)
        elif action == 1:
            compiler.compile(SCHEMA_TEXT[0])
        elif action == 2:
            compiler.compile("{}")
        elif action == 3:
            raise Planted("compile")
        else:
            for entry in self.document.get("constructors") or ():
                try:
                    self.parser.unpack(self.parser.pack({"_": _record_name(entry)}))
                except PROBE_ERRORS:
                    pass

    def __int__(self):
        self.run()
        value = self.original
        return value if type(value) is int else int(value)

    __index__ = __int__


class LookupKey(support.CollidingKey):
    """Looking `name` up runs the hook."""

    def __init__(self, name, hook):
        super().__init__(name)
        self.hook = hook

    def compare(self, other):
        if self.hook.armed and other == self.name:
            self.hook.armed = False  # once: every nested compile would fire it again
            self.hook.run()
        return self is other


def _reenter_compile(parser, document, text, entries, data):
    """Compiles the document again into the parser's own compiler, with an
    IdHook in one entry; then the text once more, after which the parser
    must work as it did."""
    choice = zlib.crc32(data)
    index = (choice >> 3) % len(entries)
    hooked = dict(document)
    constructors = list(document.get("constructors") or [])
    methods = list(document.get("methods") or [])
    target = constructors if index < len(constructors) else methods
    at = index if index < len(constructors) else index - len(constructors)
    entry = dict(target[at])
    hook = IdHook(choice % 5, parser, document, entry.get("id", 0))
    where = (choice >> 13) & 3
    params = entry.get("params")
    if where == 3 and type(params) is list and params and type(params[0]) is dict:
        params = entry["params"] = list(params)
        params[0] = dict(params[0])
        params[0][LookupKey(("name", "type")[(choice >> 15) & 1], hook)] = None
    elif where >= 2:
        keys = ("predicate", "method", "type", "params", "id")
        entry[LookupKey(keys[(choice >> 15) % 5], hook)] = None
    else:
        entry["id"] = hook
    target[at] = entry
    hooked["constructors"], hooked["methods"] = constructors, methods
    compiler = _compiler_of(parser)
    hook.armed = True
    try:
        compiler.compile(hooked)
    except COMPILE_ERRORS + (Planted,):
        pass
    hook.armed = False
    compiler.compile(text)
    _probe(parser, document, entries, data)
