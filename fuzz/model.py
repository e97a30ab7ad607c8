"""A plain-Python decoder of TL messages, written from the decoding rules
rather than from the native code, for the fuzz targets to compare against.

`records(document)` reads a schema document (one that compiles) the way the
compiler does, and `decode(records, data)` returns what `unpack` must return
for `data`, or raises the exception `unpack` must raise, with its message.
Slow and simple on purpose. The facts of the schema language it reads by
(how a type text is classified, the element kinds of vectors, the flag word
and bit of a condition) are the ones the suite holds the compiler to, in
testing/tlmodel.py; targets_tl.py puts the checkout on sys.path for it.

The second half does the same for the TL language's own wire, which
Velto.Codec speaks with wire="tl" (see tl_schema and tl_decode there).
"""

import struct
import sys
import zlib

from testing import tlmodel
from testing.tlmodel import BOOL_FALSE_ID, BOOL_TRUE_ID, TL_SIZES, VECTOR_ID, TypeTextError

MAX_NESTING = 1000


def _cut(text):
    """A name or type text as the compiler stores it: up to its first NUL."""
    return text.split("\0")[0]


def _role(name, type_text, wire="compact"):
    """(role, flag word, bit mask) of a parameter: a flag word's own name,
    "plain" or "conditional", and the bit a conditional one is on. On the
    TL wire a flag word is of type "#" too."""
    cut = _cut(name)
    condition = tlmodel.condition(type_text)
    if tlmodel.is_flag_word(cut, _cut(type_text), wire):
        role = cut
    else:
        role = "plain" if condition is None else "conditional"
    word, bit = condition or (0, 0)
    return role, word, 1 << bit


def _record_name(entry):
    """The name an entry's record has: its predicate, method or type."""
    for key in ("predicate", "method", "type"):
        if key in entry:
            return _cut(entry[key])
    return ""


class Param:
    def __init__(self, name, type_text):
        self.name = name
        self.type_text = type_text
        self.kind = tlmodel.classify(type_text)
        self.role, self.word, self.mask = _role(name, type_text)
        # The element kinds are read from the text as it is stored.
        self.levels = tlmodel.element_kinds(_cut(type_text)) if self.kind == "vector" else []

    def element_kind(self, level):
        return tlmodel.element_kind(self.levels, level)


class Record:
    def __init__(self, entry):
        self.name = _record_name(entry)
        self.params = [Param(p["name"], p["type"]) for p in entry.get("params") or ()]


def entry_id(entry):
    value = entry.get("id", 0)
    value = value if type(value) is int else int(value)
    return value & 0xFFFFFFFF if value < 0 else value


def records(document):
    """The records by id, a later entry replacing an earlier one."""
    entries = list(document.get("constructors") or []) + list(document.get("methods") or [])
    return {entry_id(entry): Record(entry) for entry in entries}


def records_by_name(document):
    """The records by name, a later entry replacing an earlier one: where a
    strict compact codec finds the record an object's "_" names."""
    entries = list(document.get("constructors") or []) + list(document.get("methods") or [])
    return {_record_name(entry): Record(entry) for entry in entries}


class _Reader:
    def __init__(self, by_id, data):
        self.by_id = by_id
        self.data = data
        self.pos = 0
        self.error = False
        self.depth = 0

    def fixed(self, size, fmt):
        # A short read leaves the cursor and gives 0.
        if self.pos + size > len(self.data):
            self.error = True
            return 0
        value = struct.unpack_from(fmt, self.data, self.pos)[0]
        self.pos += size
        return value

    def byte_string(self):
        data = self.data
        if self.pos >= len(data):
            self.error = True
            return b""
        size = data[self.pos]
        self.pos += 1
        if size == 254:
            if self.pos + 3 > len(data):
                self.error = True
                return b""
            size = int.from_bytes(data[self.pos:self.pos + 3], "little")
            self.pos += 3
        if self.pos + size > len(data):
            self.error = True
            return b""
        value = data[self.pos:self.pos + size]
        self.pos = (self.pos + size + 3) & ~3
        return value

    def enter(self):
        self.depth += 1
        if self.depth > MAX_NESTING:
            raise RecursionError("maximum recursion depth exceeded while decoding a TL message")

    def value(self, kind, param, level):
        if kind == "int":
            return self.fixed(4, "<I")
        if kind == "long":
            return self.fixed(8, "<Q")
        if kind == "double":
            value = self.fixed(8, "<d")
            return float(value)
        if kind == "string":
            raw = self.byte_string()
            return raw.decode("utf-8") if raw else ""
        if kind == "bytes":
            return self.byte_string()
        if kind == "bool":
            return self.fixed(4, "<I") != 0
        if kind == "vector":
            return self.vector(param, level)
        return self.object()

    def vector(self, param, level):
        self.enter()
        try:
            vector_id = self.fixed(4, "<I")
            if vector_id != VECTOR_ID:
                self.error = True
                raise ValueError(f"Invalid vector ID: 0x{vector_id:08x}")
            count = self.fixed(4, "<I")
            kind = param.element_kind(level)
            items = []
            for _ in range(count):
                before = self.pos
                items.append(self.value(kind, param, level + 1))
                # Every further element would fail at the same place.
                if self.pos == before:
                    break
            return items
        finally:
            self.depth -= 1

    def object(self):
        self.enter()
        try:
            if self.pos + 4 > len(self.data):
                self.error = True
                return None
            record_id = self.fixed(4, "<I")
            record = self.by_id.get(record_id)
            if record is None:
                raise ValueError(f"Unknown constructor ID: 0x{record_id:08x}")
            result = {"_": record.name}
            words = [0, 0]
            for param in record.params:
                if param.role == "flags":
                    words[0] = self.fixed(4, "<I")
                    continue
                if param.role == "flags2":
                    words[1] = self.fixed(4, "<I")
                    continue
                if param.role == "conditional":
                    present = bool(words[param.word] & param.mask)
                    if param.kind == "bool":
                        result[param.name] = present
                        continue
                    if not present:
                        result[param.name] = None
                        continue
                value = self.value(param.kind, param, 0)
                if self.error:
                    break
                result[param.name] = value
            return result
        finally:
            self.depth -= 1


def unmet_bits(record, value):
    """The flagged fields of the object `value` of `record` (of the compact
    wire) that hold no value on a bit another field of theirs sets, as
    tlmodel.unmet_bits gives them: (name, detail) in schema order."""
    fields = []
    for p in record.params:
        if p.role == "conditional":
            alone = p.kind == "bool"
            given = dict.get(value, p.name)
            holds = given is True if alone else given is not None
            fields.append((p.name, p.type_text, alone, holds))
    return tlmodel.unmet_bits(fields)


def check_compact_strict(by_name, value):
    """What a strict compact codec took, as far as flag bits go: no field
    that is its bit alone holds anything but True, False or None, and no
    group of fields on one bit is left partial. Fails with AssertionError
    otherwise. Follows the objects the record of each declares, by "_" as
    it stands."""
    pending, seen = [value], set()
    while pending:
        item = pending.pop()
        if not isinstance(item, dict) or id(item) in seen or dict.get(item, "_") not in by_name:
            continue
        seen.add(id(item))
        record = by_name[dict.get(item, "_")]
        for p in record.params:
            given = dict.get(item, p.name)
            if p.role == "conditional" and p.kind == "bool":
                assert given is None or given is True or given is False, (
                    f"a strict codec took {given!r:.80} for {p.name!r}")
            elif p.role != "plain" and p.role != "conditional":
                continue
            # The elements of a vector, level by level, down to its objects.
            level, items = 0, [given]
            kind = p.kind
            while kind == "vector" and items:
                items = [x for i in items if isinstance(i, (list, tuple)) for x in i]
                kind = p.element_kind(level)
                level += 1
            if kind == "object":
                pending.extend(items)
        unmet = unmet_bits(record, item)
        assert not unmet, f"a strict codec took a group left partial: {unmet[0][1]}"


def decode(by_id, data):
    # A few Python frames per level of nesting: the native bound of 1000
    # levels needs more than the default recursion limit.
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 20 * MAX_NESTING))
    try:
        reader = _Reader(by_id, data)
        value = reader.object()
    finally:
        sys.setrecursionlimit(limit)
    if reader.error:
        raise RuntimeError(f"Parse error at position {reader.pos}")
    return value


# ---------------------------------------------------------------------------
# The TL language's own wire (Velto.Codec, wire="tl"): signed int and long,
# int128 and int256, boxed Bool, `true` of no bytes, bare vectors and bare
# objects, and each level of a type text tied to the schema's types.
#
# A flag word is a "flags" or "flags2" of type "#"; a condition must be on
# a bit of one placed earlier. Object, and a name the record calls as `!X`,
# take any boxed object; a call itself takes only a method.
#
# `document_error(document)` is what a Codec refuses a document for before
# it compiles it; `tl_schema(document)` reads a document that Velto.tl
# compiles as a TL-mode codec reads it, raising the ValueError the codec
# raises for a condition or a type text the language refuses;
# `tl_type(schema, text)` reads a type text of a message of its own as the
# codec does (and `compact_type` on the compact wire), raising its
# ValueError; `tl_decode(schema, data, ...)` returns what decode returns
# (of a type text too, and with a TLCall: objects of another schema, vectors
# whose type results= says, packed objects), or raises TLDecodeError with
# the byte, the path and the detail that the codec's DecodeError (or
# IncompleteError) gives, or RecursionError, which passes as it is;
# `tl_decode_both` gives the strict and the lenient outcome of one reading;
# `tl_result_type` and `answer_type` find the type a request answers with;
# `tl_encoded(schema, value)` is what a message that a strict codec wrote
# for `value` decodes to, and `tl_unmet` and `tl_groups_even` say what a
# strict and a lenient codec make of fields that share a flag bit.

class TLLevel:
    def __init__(self, kind, text, type_id=-1, bare=None):
        self.kind = kind
        self.text = text
        self.type_id = type_id  # the type an object here must be of, or -1
        self.bare = bare        # the TLRecord of a bare object
        self.call = False       # `!X`: only a method goes here


class TLParam:
    def __init__(self, name, type_text):
        self.name = name
        self.role, self.word, self.mask = _role(name, type_text, "tl")
        self.full = _cut(type_text)  # the condition too, as errors show it
        self.text = tlmodel.proper(self.full)
        self.levels = []
        self.by_bit = False

    def level(self, k):
        return self.levels[min(k, len(self.levels) - 1)]


class TLRecord:
    def __init__(self, entry, is_method):
        self.name = _record_name(entry)
        self.id = entry_id(entry)
        type_text = entry.get("type")
        self.type_name = _cut(type_text) if type_text else self.name
        self.is_method = is_method
        self.type_id = -1
        self.params = [TLParam(p["name"], p["type"]) for p in entry.get("params") or ()]


class TLSchema:
    def __init__(self, records):
        self.records = records
        self.by_id = {r.id: r for r in records}
        # Every record by name, a later one replacing an earlier: the
        # objects an encoder finds by "_", and the methods a request names.
        self.by_name = {r.name: r for r in records}
        self.type_names = []
        self.types = {}    # a type's name: its number
        self.first = {}    # a type's name: its first constructor
        self.counts = {}   # a type's name: how many constructors it has
        self.named = {}    # a constructor's name: the later of that name

    def least_size(self, level, visiting=None):
        """The fewest bytes a value of `level` takes: a bare object's are
        its fields' up to the first that takes any."""
        visiting = set() if visiting is None else visiting
        if level.kind == "true":
            return 0
        if level.kind != "bare":
            return 4
        if id(level.bare) in visiting:
            return 0  # it holds itself: decoding it ends at the depth bound
        visiting.add(id(level.bare))
        size = 0
        for p in level.bare.params:
            if size:
                break
            if p.role in tlmodel.FLAG_WORDS:
                size = 4
            elif p.role == "plain":
                size = self.least_size(p.levels[0], visiting)
        visiting.discard(id(level.bare))
        return size


def _refuse(record, param, text, reason):
    raise ValueError(f"{record.name}: parameter '{_cut(param.name)}' of type '{text}': {reason}")


DOCUMENT_KEYS = ("constructors", "methods", "layer")


def document_error(document):
    """The ValueError a Codec raises for a schema document (a dict) whose
    keys are none a document has, before anything in it is compiled; None
    for one it goes on to compile, and for anything but a dict."""
    if not isinstance(document, dict):
        return None
    for key in document:
        if key not in DOCUMENT_KEYS:
            return ValueError(f"{key!r} is not a key of a schema document, whose keys are "
                              '"constructors", "methods" and "layer"')
    if "constructors" not in document and "methods" not in document:
        return ValueError('a schema document has "constructors" or "methods", and this one has '
                          "neither")
    layer = document.get("layer", 0)
    if not isinstance(layer, int) or isinstance(layer, bool) or layer < 0:
        return ValueError(f'the "layer" of a schema document is an int of 0 or more, not {layer!r:.200}')
    return None


def _check_conditions(record):
    """Every conditional parameter is on a bit ("W.N?T") of a flag word
    "flags" or "flags2" that is an earlier parameter of its record (the
    words an object keeps); raises the ValueError the codec raises for the
    first that is not."""
    words = set()
    for p in record.params:
        if p.role in tlmodel.FLAG_WORDS:
            words.add(p.role)
        if p.role != "conditional":
            continue
        word, dot, _ = p.full.split("?")[0].partition(".")
        if word not in tlmodel.FLAG_WORDS:
            reason = "a condition is on a flag word 'flags' or 'flags2' (the two an object keeps)"
        elif not dot:
            reason = "a condition names a bit: 'flags.N?T'"
        elif word not in words:
            reason = f"its flag word is no earlier '{word}:#' parameter"
        else:
            continue
        _refuse(record, p, p.full, reason)


def tl_schema(document, binary=()):
    """The document as a TL-mode codec reads it; `binary` are the
    "entry.param" texts of string parameters that hold bytes (binary=, and
    packed='s field)."""
    constructors = list(document.get("constructors") or [])
    methods = list(document.get("methods") or [])
    records = [TLRecord(e, False) for e in constructors] + [TLRecord(e, True) for e in methods]
    schema = TLSchema(records)
    types, first, counts, named = schema.types, schema.first, schema.counts, schema.named
    for record in records:
        if record.is_method:
            continue
        if record.type_name not in types:
            types[record.type_name] = len(schema.type_names)
            schema.type_names.append(record.type_name)
            first[record.type_name] = record
        counts[record.type_name] = counts.get(record.type_name, 0) + 1
        record.type_id = types[record.type_name]
        named[record.name] = record  # a later one of the same name wins
    for record in records:
        _check_conditions(record)
        fields = [p for p in record.params if p.role not in tlmodel.FLAG_WORDS]
        # Object, and a name the record calls as `!X`, take any object.
        anything = tlmodel.type_variables([p.text for p in fields], "tl") | {"Object"}
        for p in fields:
            try:
                levels = tlmodel.tl_levels(p.text)
            except TypeTextError as error:
                _refuse(record, p, p.text, str(error))
            for kind, text, name, variable in levels:
                level = TLLevel(kind, text)
                if kind == "bare":
                    if name not in types:
                        _refuse(record, p, p.text, "a bare type that no constructor has")
                    if counts[name] != 1:
                        _refuse(record, p, p.text, "a bare type needs exactly one constructor")
                    level.bare = first[name]
                elif variable:
                    level.call = True
                elif kind == "object" and name not in anything:
                    if name in types:
                        level.type_id = types[name]
                    elif name in named:
                        level.kind, level.bare = "bare", named[name]
                p.levels.append(level)
            p.by_bit = p.levels[0].kind == "true"
    for record in records:
        for p in record.params:
            if p.role in tlmodel.FLAG_WORDS:
                continue
            for k in range(len(p.levels) - 1):
                if p.levels[k].kind in ("Vector", "vector") and schema.least_size(p.levels[k + 1]) == 0:
                    _refuse(record, p, p.text,
                            "a vector of elements that can take no bytes cannot be read safely")
    for text in binary:
        _mark_binary(schema, text)
    return schema


def _mark_binary(schema, text):
    """Makes the parameter that `text` names ("entry.param", the entry's
    name all before the last dot) hold bytes where its type says string."""
    entry, dot, name = text.rpartition(".")
    record = schema.by_name.get(entry) if dot and entry else None
    found = next((p for p in record.params if p.name == name), None) if record else None
    marked = False
    for level in found.levels if found else ():
        if level.kind == "string":
            level.kind = "bytes"
        marked = marked or level.kind == "bytes"
    if not marked:
        raise ValueError(f"binary: {text!r} names no parameter of type string (as 'entry.param')")


def tl_type(schema, text):
    """The parameter of no record that the type text `text` of a message of
    its own (decode(data, type=text)) stands for; raises the ValueError a
    TL-mode codec raises for a text it cannot read that way."""
    def refuse(reason):
        # The text as C shows it: up to a NUL in it.
        raise ValueError(f"type '{_cut(text)}': {reason}")

    if "?" in text or "\0" in text:
        refuse("a type of a message has no condition and no NUL")
    param = TLParam("", text)
    try:
        levels = tlmodel.tl_levels(text)
    except TypeTextError as error:
        refuse(str(error))
    for kind, level_text, name, variable in levels:
        level = TLLevel(kind, level_text)
        if kind == "bare":
            if name not in schema.types:
                refuse("a bare type that no constructor has")
            if schema.counts[name] != 1:
                refuse("a bare type needs exactly one constructor")
            level.bare = schema.first[name]
        elif variable:
            refuse("a call's place is no type of a message")
        elif kind == "object":
            if name != "Object" and name not in schema.types and name not in schema.named:
                refuse(f"no type or constructor of the schema is named '{name}'")
            if name == "Object":
                pass
            elif name in schema.types:
                level.type_id = schema.types[name]
            else:
                level.kind, level.bare = "bare", schema.named[name]
        param.levels.append(level)
    param.by_bit = param.levels[0].kind == "true"
    for k in range(len(param.levels) - 1):
        if param.levels[k].kind in ("Vector", "vector") and schema.least_size(param.levels[k + 1]) == 0:
            refuse("a vector of elements that can take no bytes cannot be read safely")
    return param


def compact_type(document, text):
    """The model's Param of the type text `text` of a message of its own on
    the compact wire, whose kinds are Velto.tl's; raises the ValueError a
    compact codec raises for a text it cannot read that way: an object
    level that names no type or constructor of the schema (a bare mark
    taken off), or a call."""
    if "?" in text or "\0" in text:
        raise ValueError(f"type '{_cut(text)}': a type of a message has no condition and no NUL")
    constructors = list(document.get("constructors") or [])
    known = {_cut(e.get("type") or _record_name(e)) for e in constructors}
    known |= {_record_name(e) for e in constructors} | {"Object"}
    param = Param("", text)
    objects = [text] if param.kind == "object" else []
    if param.kind == "vector" and param.levels[-1] == "object":
        objects.append(tlmodel.element_text(text))
    for level_text in objects:
        if level_text.startswith("!"):
            raise ValueError(f"type '{_cut(text)}': a call's place is no type of a message")
        name = level_text[1:] if level_text.startswith("%") else level_text
        if name not in known:
            raise ValueError(f"type '{_cut(text)}': no type or constructor of the schema is named "
                             f"'{name}'")
    return param


def call_of(record):
    """The parameter through which a wrapper method answers (`query:!X`
    where the method is of type X), or None."""
    for p in record.params:
        if p.text == "!" + record.type_name:
            return p
    return None


def tl_result_type(schemas, request):
    """(type text, the schema that reads it) of what the request answers
    with: a method's name or a request dict, its method found in the first
    of `schemas` that has a record of that name (the codec's, then its
    objects='s); through wrappers, what their query answers. Raises the
    ValueError or TypeError the codec raises."""
    current = request
    for _ in range(MAX_NESTING):
        if isinstance(current, str):
            name = current
        elif isinstance(current, dict):
            name = current.get("_")
            if type(name) is not str:
                raise ValueError('a request is a dict whose "_" names a method')
        else:
            raise TypeError(f"a request is a method's name or a dict, not {type(current).__name__}")
        schema = _declaring(schemas, name) if type(name) is str else None
        method = schema.by_name[name] if schema else None
        if method is None or not method.is_method:
            if method is None:
                raise ValueError(f"{name!r} is not a method of the schema")
            raise ValueError(f"{name!r} is a constructor, not a method: it answers nothing")
        query = call_of(method)
        if query is None:
            return method.type_name, schema
        if not isinstance(current, dict):
            raise ValueError(f"{name!r} answers with what its '{query.name}' answers: give the "
                             "request, not its name")
        if query.name not in current:
            raise ValueError(f"{name!r} answers with what its '{query.name}' answers, and the "
                             "request has none")
        current = current[query.name]
    raise RecursionError("maximum recursion depth exceeded while finding a call's result")


def _declaring(schemas, name):
    for schema in schemas:
        if schema is not None and name in schema.by_name:
            return schema
    return None


def answer_type(schemas, answer):
    """(parameter, schema) of the type that a results= answer says: a type
    text, or a request whose result it is."""
    if type(answer) is str:
        schema = _declaring(schemas, answer)
        names_method = schema is not None and schema.by_name[answer].is_method
    else:
        names_method = False
    if isinstance(answer, dict) or names_method:
        text, schema = tl_result_type(schemas, answer)
        return tl_type(schema, text), schema
    if not isinstance(answer, str):
        raise TypeError(f"results= gives a type text or a request, not {type(answer).__name__}")
    try:
        return tl_type(schemas[0], answer), schemas[0]
    except ValueError as refusal:
        if len(schemas) < 2 or schemas[1] is None:
            raise
        try:
            return tl_type(schemas[1], answer), schemas[1]
        except ValueError:
            raise refusal from None


def json_path(steps):
    """The path of DecodeError and EncodeError: $, then .name (['name'] for
    a name that is no identifier) and [index] steps."""
    out = ["$"]
    for step in steps:
        if type(step) is int:
            out.append(f"[{step}]")
        elif step.isidentifier():
            out.append("." + step)
        else:
            out.append("['" + step.replace("\\", "\\\\").replace("'", "\\'") + "']")
    return "".join(out)


class TLDecodeError(Exception):
    """What a codec's DecodeError says: the byte, the path and the detail;
    `incomplete` for input that ends inside the message (IncompleteError),
    and the id the schema has no constructor of, where that is the error."""

    def __init__(self, position, path, detail, incomplete=False, constructor_id=None):
        super().__init__(f"at byte {position} in {path}: {detail}")
        self.position = position
        self.path = path
        self.detail = detail
        self.incomplete = incomplete
        self.constructor_id = constructor_id


PACKED_LIMIT = 32 << 20
PACKED_RATIO = 256
# The room a small packed message has, whatever the ratio.
PACKED_ROOM = 1 << 20


class TLCall:
    """What one call of a TL-mode codec reads at its any-object places
    beyond the boxed objects of its schema: the objects of `other` (the
    TLSchema of objects=), a vector whose type `results` gives (called
    with the dict of the enclosing object, None at the top, it returns a
    type text or a request), and objects of the packing constructor
    `packed` ((constructor name, field name)), inflated within the limits.
    The objects of `other` are read by it, and so is all inside them."""

    def __init__(self, other=None, results=None, packed=None, packed_limit=PACKED_LIMIT,
                 packed_ratio=PACKED_RATIO, other_packed=None):
        self.other = other
        # The packing constructor of the other codec, if it has one: read
        # as a plain object here, and noted where an object of the other's
        # holds one.
        self.other_packed = other_packed
        self.noted = set()
        self.results = results
        self.packed = packed
        self.packed_limit = packed_limit
        self.packed_ratio = packed_ratio

    def any(self):
        return self.other is not None or self.results is not None or self.packed is not None


NO_CALL = TLCall()


class _TLReader:
    def __init__(self, schema, data, pos, strict, call=NO_CALL, own=None):
        self.schema = schema
        self.own = own or schema  # the codec's own schema, which packs
        self.data = data
        self.start = self.pos = pos
        self.strict = strict
        self.call = call
        self.depth = 0
        self.steps = []
        # The string field being read, as (entry, param): where a text that
        # is no UTF-8 may hold bytes.
        self.field = None
        self.enclosing = None  # the dict of the object being read
        self.inflated = [0]    # what packed messages inflated to in the call
        # A lenient reader notes the first object of another type than its
        # place declares: where a strict one stops.
        self.mismatch = None

    def fail(self, at, detail, incomplete=False, constructor_id=None):
        # A value after a byte string whose alignment bytes are cut off
        # starts past the input's end; errors name the end at most.
        raise TLDecodeError(min(at, len(self.data)), json_path(self.steps), detail, incomplete,
                            constructor_id)

    def short(self, at):
        self.fail(at, f"the input ends inside this value (it has {len(self.data)} bytes)", True)

    def fixed(self, size, fmt):
        if self.pos + size > len(self.data):
            self.short(self.pos)
        value = struct.unpack_from(fmt, self.data, self.pos)[0]
        self.pos += size
        return value

    def wide(self, size):
        if self.pos + size > len(self.data):
            self.short(self.pos)
        value = int.from_bytes(self.data[self.pos:self.pos + size], "little", signed=True)
        self.pos += size
        return value

    def byte_string(self):
        data, start = self.data, self.pos
        if start >= len(data):
            self.short(start)
        size, pos = data[start], start + 1
        if size == 254:
            if pos + 3 > len(data):
                self.short(start)
            size, pos = int.from_bytes(data[pos:pos + 3], "little"), pos + 3
        if pos + size > len(data):
            self.short(start)
        # Aligned from where the message starts; alignment bytes missing at
        # the very end leave the cursor past it.
        self.pos = self.start + ((pos + size - self.start + 3) & ~3)
        return bytes(data[pos:pos + size])

    def enter(self):
        self.depth += 1
        if self.depth > MAX_NESTING:
            raise RecursionError("maximum recursion depth exceeded while decoding a TL message")

    def value(self, param, k):
        level = param.level(k)
        kind = level.kind
        if kind == "nat":
            return self.fixed(4, "<I")
        if kind == "int":
            return self.fixed(4, "<i")
        if kind == "long":
            return self.fixed(8, "<q")
        if kind in ("int128", "int256"):
            return self.wide(TL_SIZES[kind])
        if kind == "double":
            return self.fixed(8, "<d")
        if kind == "string":
            start = self.pos
            raw = self.byte_string()
            try:
                return raw.decode("utf-8")
            except UnicodeDecodeError as error:
                hint = ""
                if self.field is not None:
                    hint = " (if it holds bytes: Codec(..., binary=['{}.{}']))".format(*self.field)
                self.fail(start, f"UnicodeDecodeError: {error}{hint}")
        if kind == "bytes":
            return self.byte_string()
        if kind == "Bool":
            at = self.pos
            word_ = self.fixed(4, "<I")
            if word_ not in (BOOL_TRUE_ID, BOOL_FALSE_ID):
                self.fail(at, f"expected a Bool (boolTrue#{BOOL_TRUE_ID:08x} or "
                              f"boolFalse#{BOOL_FALSE_ID:08x}), got 0x{word_:08x}")
            return word_ == BOOL_TRUE_ID
        if kind == "true":
            return True
        if kind in ("Vector", "vector"):
            return self.vector(param, k, kind == "Vector")
        if kind == "bare":
            self.enter()
            try:
                return self.fields(level.bare)
            finally:
                self.depth -= 1
        return self.object(param, k)

    def vector(self, param, k, boxed):
        self.enter()
        try:
            if boxed:
                at = self.pos
                if at + 4 > len(self.data):
                    self.short(at)  # more bytes may yet make it a vector's id
                vector_id = self.fixed(4, "<I")
                if vector_id != VECTOR_ID:
                    self.fail(at, f"Invalid vector ID: 0x{vector_id:08x}")
            count = self.fixed(4, "<I")
            items = []
            for i in range(count):
                self.steps.append(i)
                items.append(self.value(param, k + 1))
                self.steps.pop()
            return items
        finally:
            self.depth -= 1

    def object(self, param, k):
        """A boxed object at level `k` of `param` (None for the top): of the
        type the level declares, a method where a call goes, or any."""
        level = param.level(k) if param is not None else None
        expected = level.type_id if level is not None else -1
        call = level.text if level is not None and level.call else None
        self.enter()
        try:
            at = self.pos
            if at + 4 > len(self.data):
                self.short(at)
            record_id = self.fixed(4, "<I")
            record = self.schema.by_id.get(record_id)
            if record is None:
                return self.unknown(record_id, at, param, k, expected, call)
            if self.schema is not self.own and record.name == self.call.other_packed:
                self.call.noted.add("other's packing")
            packed = self.call.packed
            if packed is not None and self.schema is self.own and record.name == packed[0] and (
                    record is self.own.by_name.get(packed[0])):
                return self.packed_object(record, at, param, k)
            self.check_place(record, at, expected, call)
            return self.fields(record)
        finally:
            self.depth -= 1

    def check_place(self, record, at, expected, call):
        detail = None
        if expected >= 0 and record.type_id != expected:
            detail = (f"expected a constructor of type {self.schema.type_names[expected]}, "
                      f"got 0x{record.id:08x} ({record.name})")
        elif call is not None and not record.is_method:
            detail = f"expected a method for '{call}', got 0x{record.id:08x} ({record.name})"
        if detail is not None:
            error = TLDecodeError(at, json_path(self.steps), detail)
            if self.strict:
                raise error
            self.mismatch = self.mismatch or error

    def unknown(self, record_id, at, param, k, expected, call):
        """An id the schema has no constructor of: at a place of any object
        in a call that reads more there, a vector whose type results= says
        or an object of the other schema; else refused."""
        what = "a method" if call is not None else "an object"
        if expected < 0 and self.call.any():
            if record_id == VECTOR_ID and self.call.results is not None:
                return self.asked_vector(at)
            other = self.call.other
            record = other.by_id.get(record_id) if other is not None else None
            if record is not None:
                saved, self.schema = self.schema, other
                try:
                    self.check_place(record, at, -1, call)
                    return self.fields(record)
                finally:
                    self.schema = saved
        if expected >= 0:
            name = self.schema.type_names[expected]
            detail = f"expected a constructor of type {name}, got unknown constructor 0x{record_id:08x}"
        elif record_id == VECTOR_ID:
            detail = (f"expected {what}, got a vector (0x{VECTOR_ID:08x}), whose type the call must "
                      "say: results=")
        else:
            detail = f"expected {what}, got unknown constructor 0x{record_id:08x}"
        self.fail(at, detail, constructor_id=record_id)

    def asked_vector(self, at):
        try:
            answer = self.call.results(self.enclosing)
            type_param, schema = answer_type((self.own, self.call.other), answer)
        except (RecursionError, MemoryError):
            raise
        except Exception as error:  # the codec's DecodeError says what it was
            self.fail(at, describe(error))
        self.pos = at  # the id is the vector's own
        saved, self.schema = self.schema, schema
        try:
            return self.value(type_param, 0)
        finally:
            self.schema = saved

    def packed_object(self, record, at, param, k):
        """An object of the packing constructor: read as what it packs, as
        the place reads a boxed object."""
        fields = self.fields(record)
        packed = fields.get(self.call.packed[1])
        if type(packed) is not bytes:
            self.fail(at, "the packing object holds no bytes")
        call = self.call
        left = max(call.packed_limit - self.inflated[0], 0)
        limit = min(left, max(len(packed) * call.packed_ratio, PACKED_ROOM))
        message = _inflate(packed, limit)
        if isinstance(message, str):
            self.fail(at, message)
        self.inflated[0] += len(message)
        inner = _TLReader(self.schema, message, 0, self.strict, call, self.own)
        inner.depth = self.depth
        inner.enclosing = self.enclosing
        inner.inflated = self.inflated
        inner.field = None
        where = constructor_id = None
        steps = []
        try:
            value = inner.object(param, k)
            if self.strict and inner.pos < len(message):
                where, detail = inner.pos, f"{len(message) - inner.pos} bytes left after the packed message"
        except TLDecodeError as error:
            where, detail = error.position, error.detail
            if error.incomplete:
                # Complete where it was packed: what ends early is corrupt.
                detail = f"the packed message ends inside a value (it has {len(message)} bytes)"
            steps = path_steps(error.path)
            constructor_id = error.constructor_id
        except RecursionError:
            # A strict reader stopped before the depth bound where the
            # lenient one went on to it.
            self._take_mismatch(inner, at)
            raise
        self._take_mismatch(inner, at)
        if where is None and not self.strict and inner.pos > len(message) and self.mismatch is None:
            # Its last byte string's padding cut off: a strict reader stops.
            self.mismatch = TLDecodeError(
                at, json_path(self.steps),
                f"in the packed message, at byte {len(message)}: the packed message ends inside the padding "
                f"of its last byte string (it has {len(message)} bytes)")
        if where is None and not self.strict and inner.pos < len(message) and self.mismatch is None:
            self.mismatch = TLDecodeError(
                at, json_path(self.steps),
                f"in the packed message, at byte {inner.pos}: {len(message) - inner.pos} bytes left "
                "after the packed message")
        if where is not None:
            self.steps.extend(steps)
            self.fail(at, f"in the packed message, at byte {where}: {detail}",
                      constructor_id=constructor_id)
        return value

    def _take_mismatch(self, inner, at):
        """Where a strict reader stops inside the packed message at `at`,
        wrapped as its error would be, unless it stopped before."""
        if inner.mismatch is not None and self.mismatch is None:
            m = inner.mismatch
            self.mismatch = TLDecodeError(at, json_path(self.steps + path_steps(m.path)),
                                          f"in the packed message, at byte {m.position}: {m.detail}")

    def fields(self, record):
        result = {"_": record.name}
        words = [0, 0]
        saved, self.enclosing = self.enclosing, result
        for p in record.params:
            self.steps.append(p.name)
            if p.role in tlmodel.FLAG_WORDS:
                words[tlmodel.FLAG_WORDS.index(p.role)] = self.fixed(4, "<I")
            elif p.role == "conditional" and not words[p.word] & p.mask:
                result[p.name] = False if p.by_bit else None
            elif p.role == "conditional" and p.by_bit:
                result[p.name] = True
            else:
                field, self.field = self.field, (record.name, p.name)
                result[p.name] = self.value(p, 0)
                self.field = field
            self.steps.pop()
        self.enclosing = saved
        return result


def describe(error):
    """What a codec's error says of an exception it turns into one: a
    ValueError's own text (its refusals), any other's type and text."""
    if type(error) is ValueError:
        return str(error)
    return f"{type(error).__name__}: {error}" if str(error) else type(error).__name__


def path_steps(path):
    """The steps of a JSON path that json_path (or the codec) wrote."""
    steps, i = [], 1
    while i < len(path):
        if path[i] == ".":
            j = i + 1
            while j < len(path) and path[j] not in ".[":
                j += 1
            steps.append(path[i + 1:j])
        elif path.startswith("['", i):
            j, name = i + 2, []
            while path[j] != "'":
                if path[j] == "\\":
                    j += 1
                name.append(path[j])
                j += 1
            steps.append("".join(name))
            j += 2
        else:
            j = path.index("]", i)
            steps.append(int(path[i + 1:j]))
            j += 1
        i = j
    return steps


def _inflate(packed, limit):
    """The bytes gzip or zlib data inflates to, at most `limit` of them, or
    the text of the refusal."""
    inflater = zlib.decompressobj(47)
    try:
        out = inflater.decompress(packed, limit + 1)
    except zlib.error as error:
        return f"the packed data is no gzip data: {error}"
    if len(out) > limit:
        return f"the packed data inflates past {limit} bytes, the most this call takes"
    if not inflater.eof:
        return "the packed data ends before its gzip stream does"
    if inflater.unused_data:
        return f"{len(inflater.unused_data)} bytes follow the gzip stream of the packed data"
    return out


def tl_decode(schema, data, start=0, strict=True, type=None, call=NO_CALL):
    """(value, end) of the message at `start` of `data` (a boxed object, or
    a value of the parameter `type` from tl_type); the caller checks what
    follows it. Raises TLDecodeError or RecursionError."""
    outcome = tl_decode_both(schema, data, start, type, call)[strict]
    if isinstance(outcome, BaseException):
        raise outcome
    return outcome


def tl_decode_both(schema, data, start=0, type=None, call=NO_CALL):
    """What tl_decode gives, strict (True) and lenient (False), from one
    reading: (value, end) or the exception. A strict reader reads as a
    lenient one does up to the first object of the wrong type (or the
    first packed message with bytes after it)."""
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 40 * MAX_NESTING))
    reader = _TLReader(schema, data, start, False, call)
    try:
        value = reader.object(None, 0) if type is None else reader.value(type, 0)
        lenient = value, reader.pos
    except (TLDecodeError, RecursionError) as error:
        lenient = error
    finally:
        sys.setrecursionlimit(limit)
    return {True: reader.mismatch or lenient, False: lenient}


def _wrap(value, bits):
    value &= (1 << bits) - 1
    return value - (1 << bits) if value >> (bits - 1) else value


def tl_encoded(schema, value):
    """What the message a strict codec wrote for `value` (which it took)
    decodes to: every value as the kind of its place reads it back. Fails
    with AssertionError where the value is none that a strict codec takes:
    of another kind, out of range, an object of another type or a
    constructor where a call is, a name that is no record's as it stands, a
    key that is no parameter, a plain parameter left out, a field that is
    its bit alone holding anything but True, False or None, or a group of
    fields on one bit left partial."""
    by_name = {r.name: r for r in schema.records}
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 20 * MAX_NESTING))
    try:
        return _tl_object(by_name, value, -1, None)
    finally:
        sys.setrecursionlimit(limit)


def tl_encoded_value(schema, value, param):
    """tl_encoded for a message of the type text that `param` (tl_type)
    stands for."""
    by_name = {r.name: r for r in schema.records}
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 20 * MAX_NESTING))
    try:
        return _tl_value(by_name, value, param, 0)
    finally:
        sys.setrecursionlimit(limit)


def _took(fits, what, value):
    assert fits, f"a strict codec took {what}: {value!r:.200}"


def _tl_groups(record, value):
    """tlmodel.unmet_bits of the object `value` of `record`."""
    fields = []
    for p in record.params:
        if p.role == "conditional":
            given = dict.get(value, p.name)
            holds = given is True if p.by_bit else given is not None
            fields.append((p.name, p.full, p.by_bit, holds))
    return tlmodel.unmet_bits(fields)


def _tl_object(by_name, value, expected, bare, call=False):
    _took(isinstance(value, dict), "an object that is no dict", value)
    if bare is None:
        name = value.get("_")
        _took(isinstance(name, str) and name in by_name, "a name that is no record's as it stands",
              value)
        record = by_name[value["_"]]
        _took(expected < 0 or record.type_id == expected, "an object of another type", value)
        _took(record.is_method or not call, "a constructor where a call is", value)
    else:
        record = bare
        _took(value.get("_") in (None, record.name), "another name for a bare object", value)
    names = {p.name for p in record.params if p.role not in tlmodel.FLAG_WORDS}
    _took(set(value) <= names | {"_"}, "a key that is no parameter", value)
    _took(not _tl_groups(record, value), "a group of fields on one bit left partial", value)
    result = {"_": record.name}
    for p in record.params:
        if p.role in tlmodel.FLAG_WORDS:
            continue
        given = value.get(p.name)
        if p.role == "conditional" and p.by_bit:
            _took(given is True or given is False or given is None,
                  "something other than True, False or None for a conditional true", value)
            result[p.name] = given is True
        elif p.role == "conditional" and given is None:
            result[p.name] = None
        else:
            _took(p.name in value, f"an object without its plain '{p.name}'", value)
            result[p.name] = _tl_value(by_name, given, p, 0)
    return result


def _tl_value(by_name, value, param, k):
    level = param.level(k)
    kind = level.kind
    if kind in ("nat", "int", "long", "int128", "int256"):
        _took(isinstance(value, int) and not isinstance(value, bool), f"no int for {kind}", value)
        bits = 8 * TL_SIZES[kind]
        _took(-(1 << (bits - 1)) <= value < 1 << bits, f"an int out of range for {kind}", value)
        return value & 0xFFFFFFFF if kind == "nat" else _wrap(value, bits)
    if kind == "double":
        _took(isinstance(value, (int, float)) and not isinstance(value, bool), "no number", value)
        return float(value)
    if kind == "string":
        _took(isinstance(value, str), "no str", value)
        return str(value)
    if kind == "bytes":
        _took(isinstance(value, (bytes, bytearray, memoryview)), "no bytes-like object", value)
        return bytes(value)
    if kind == "Bool":
        _took(type(value) is bool, "no bool for Bool", value)
        return value
    if kind == "true":
        _took(value is True, "something other than True for true", value)
        return True
    if kind in ("Vector", "vector"):
        _took(isinstance(value, (list, tuple)), "a vector that is no list or tuple", value)
        return [_tl_value(by_name, item, param, k + 1) for item in value]
    if kind == "bare":
        return _tl_object(by_name, value, -1, level.bare)
    return _tl_object(by_name, value, level.type_id, None, level.call)


def tl_objects(schema, value, budget=20000):
    """Every object in `value`, a value of any kinds given to a codec of
    `schema`, at a place where an object goes, as (steps, record, object):
    a boxed one names its record by "_" as it stands, a bare one's is its
    place's, and what is no object where one goes is passed over. None
    where a vector is given as anything but a list or tuple (or None), or
    once more than `budget` places are seen (a value that holds itself, or
    repeats much)."""
    by_name = {r.name: r for r in schema.records}
    found = []
    pending = [((), value, None)]
    while pending:
        budget -= 1
        if budget < 0:
            return None
        steps, item, bare = pending.pop()
        if not isinstance(item, dict):
            continue
        record = bare
        if record is None:
            name = dict.get(item, "_")
            if not isinstance(name, str) or name not in by_name:
                continue
            record = by_name[name]
        found.append((steps, record, item))
        for p in record.params:
            if p.role in tlmodel.FLAG_WORDS:
                continue
            places = [(steps + (p.name,), dict.get(item, p.name), 0)]
            while places:
                budget -= 1
                if budget < 0:
                    return None
                at, given, k = places.pop()
                level = p.level(k)
                if level.kind in ("Vector", "vector"):
                    if isinstance(given, (list, tuple)):
                        places.extend((at + (i,), x, k + 1) for i, x in enumerate(given))
                    elif given is not None:
                        return None  # an iterator, say: what it held is gone
                elif level.kind == "bare":
                    pending.append((at, given, level.bare))
                elif level.kind == "object":
                    pending.append((at, given, None))
    return found


def tl_groups_even(schema, value):
    """Whether every group of fields on one bit, in every object of
    `value`, is present or absent as a whole however a codec reads a field
    that is its bit alone (True sets the bit, False and None do not,
    anything else may); False where tl_objects gives up. Only then does
    what a lenient codec writes decode to what it was given."""
    objects = tl_objects(schema, value)
    if objects is None:
        return False
    for _, record, item in objects:
        groups = {}
        for p in record.params:
            if p.role == "conditional":
                given = dict.get(item, p.name)
                if given is True or not p.by_bit:
                    holds = given is not None
                elif given is None or given is False:
                    holds = False
                else:
                    holds = None  # a codec may read it either way
                groups.setdefault((p.word, p.mask), []).append(holds)
        for holds in groups.values():
            if len(holds) > 1 and (None in holds or len(set(holds)) > 1):
                return False
    return True


def tl_unmet(schema, value):
    """(path, detail) of every field in `value` (as tl_objects finds its
    objects) that a bit set by another field of its group requires and
    that holds no value; None where tl_objects gives up."""
    objects = tl_objects(schema, value)
    if objects is None:
        return None
    return {(json_path(steps + (name,)), detail)
            for steps, record, item in objects for name, detail in _tl_groups(record, item)}
