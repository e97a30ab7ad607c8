"""Hypothesis strategies for schema documents and the values they describe,
in either wire mode of Velto.Codec.

`documents(wire)` draws a schema document whose parameters cover every
kind the wire mode has; `Schema(document, wire)` reads any document (a
generated one, or one read from TL text) the way that mode reads it,
`Schema.objects()` draws the objects of it that decode back to themselves,
and `Schema.encoded(value)` says what a strict codec makes of an object
whose flagged fields are of any presence. `canonical` makes decoded values
comparable when they hold NaNs.
`replayer` draws the examples of properties once, for the leak check.

Written from the rules of the two wires (testing/tlmodel.py), never from
the native code, so that a codec that reads a text another way fails the
round trips and differentials that use these.
"""

import math
import struct

from hypothesis import Phase, given, settings, strategies as st

from testing.tlmodel import (FLAG_WORDS, TL_BUILTINS, TL_INTEGER_BITS, classify, condition,
                             element_text, is_flag_word, proper, tl_levels, type_variables,
                             unmet_bits)

WIRES = ("tl", "compact")

# What the primitives of each mode are called in a schema. "true" as a plain
# parameter is a whole Bool word on the compact wire and nothing at all on
# the TL wire.
PRIMITIVES = {
    "tl": ("int", "long", "#", "double", "string", "bytes", "int128", "int256", "Bool", "true"),
    "compact": ("int", "long", "#", "double", "string", "bytes", "Bool", "true"),
}
# Texts that take any boxed object: Object, whatever the schema declares of
# that type, and a name that is no type of the schema.
ANY_OBJECT = ("Object", "Free")
# The texts a field that is its bit alone has, in each mode: no bytes of its
# own, its value whether the bit is set.
BIT_ALONE = {"tl": ("true",), "compact": ("true", "Bool")}


# --- comparing values ---------------------------------------------------------


def canonical(value):
    """`value` in a form that compares floats by their bits (so NaNs are
    equal to themselves), dicts by their items in order, and lists and
    tuples alike."""
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    if isinstance(value, dict):
        return ("dict", [(k, canonical(v)) for k, v in value.items()])
    if isinstance(value, (list, tuple)):
        return ("list", [canonical(v) for v in value])
    return value


# --- reading a document -------------------------------------------------------


def record_name(entry):
    return entry["predicate"] if "predicate" in entry else entry["method"]


def is_method(entry):
    return "predicate" not in entry


# The forms a level of a type takes, as tuples:
#   ("int", bits, signed)   ("double",)   ("string",)   ("bytes",)
#   ("bool",)   ("true",)   ("vector", boxed, element form)
#   ("object", candidate entries, bare, call)
# where a call (`!X`) takes only methods, of any type.


class Unmet(Exception):
    """A strict codec refuses the object for a flag bit its fields share:
    `steps` lead to the field that must hold a value, `detail` is the
    message's."""

    def __init__(self, steps, detail):
        super().__init__(steps, detail)
        self.steps = steps
        self.detail = detail


class Schema:
    """A schema document as one wire mode reads it: which form each type text
    takes, which entries an object at each place may be of, and how deep
    each entry's smallest value is (so that values of recursive types stay
    finite)."""

    def __init__(self, document, wire):
        if wire not in WIRES:
            raise ValueError(f"wire must be one of {WIRES}, not {wire!r}")
        self.wire = wire
        self.document = document
        self.entries = list(document.get("constructors", [])) + list(document.get("methods", []))
        self.methods = tuple(e for e in self.entries if is_method(e))
        self.types = {}
        self.constructors = {}
        for entry in self.entries:
            if is_method(entry):
                continue
            self.types.setdefault(entry["type"], []).append(entry)
            self.constructors[entry["predicate"]] = entry
        self._forms = {}
        self._variables = {}
        self.rank = self._ranks()
        self.finite = [e for e in self.entries if self.rank[id(e)] < math.inf]

    # How a text is read.

    def is_word(self, param):
        """Whether a parameter is one of its object's flag words."""
        return is_flag_word(param["name"], param["type"], self.wire)

    def fields(self, entry):
        """The parameters of an entry that an object of it holds: all but
        its flag words."""
        return [p for p in entry["params"] if not self.is_word(p)]

    def variables(self, entry):
        """The type variables of an entry: the X of each of its parameters
        of type `!X`."""
        if entry is None:
            return frozenset()
        if id(entry) not in self._variables:
            texts = [proper(p["type"]) for p in self.fields(entry)]
            self._variables[id(entry)] = type_variables(texts, self.wire)
        return self._variables[id(entry)]

    def form(self, text, entry=None):
        """The form of the (conditional or plain) type text `text` of a
        parameter of `entry` (whose type variables a level may name)."""
        key = (proper(text), self.variables(entry))
        if key not in self._forms:
            read = self._tl_form if self.wire == "tl" else self._compact_form
            self._forms[key] = read(*key)
        return self._forms[key]

    def _boxed(self, name, variables):
        """A boxed object where a text names `name`: any entry for Object, a
        type variable or a name that is no type; else one of its type's
        constructors."""
        if name == "Object" or name in variables or name not in self.types:
            return ("object", tuple(self.entries), False, False)
        return ("object", tuple(self.types[name]), False, False)

    def _call(self):
        return ("object", self.methods, False, True)

    def _compact_form(self, text, variables):
        kind = classify(text)
        if kind == "vector":
            # Every "Vector<" goes at once: Vector<Vector<int>> holds ints.
            while kind == "vector":
                element = element_text(text)
                if element == text:
                    raise ValueError(f"{text!r} is a vector of vectors without end")
                kind = classify(element)
                text = element
            return ("vector", True, self._compact_form(text, variables))
        if kind == "int":
            return ("int", 32, False)
        if kind == "long":
            return ("int", 64, False)
        if kind in ("double", "string", "bytes", "bool"):
            return (kind,)
        if text.startswith("!"):
            return self._call()
        # The compact wire has no bare objects: "%T" is T, boxed.
        return self._boxed(text[1:] if text.startswith("%") else text, variables)

    def _tl_form(self, text, variables):
        levels = tl_levels(text)
        kind, _, name, variable = levels[-1]
        if kind == "bare":
            (only,) = self.types[name]
            form = ("object", (only,), True, False)
        elif variable:
            form = self._call()
        elif name in TL_INTEGER_BITS:
            form = ("int", TL_INTEGER_BITS[name], name != "#")
        elif name in TL_BUILTINS:
            form = ({"Bool": "bool"}.get(TL_BUILTINS[name], TL_BUILTINS[name]),)
        elif (name in self.constructors and name not in self.types and name != "Object"
              and name not in variables):
            form = ("object", (self.constructors[name],), True, False)
        else:
            form = self._boxed(name, variables)
        for vector, _, _, _ in reversed(levels[:-1]):
            form = ("vector", vector == "Vector", form)
        return form

    def by_bit(self, text):
        """Whether a conditional parameter of `text` is its flag bit alone."""
        if self.wire == "tl":
            return self.form(text) == ("true",)
        return classify(text) == "bool"

    # How deep values go.

    def _ranks(self):
        """The depth of each entry's smallest value: 1 for one whose plain
        parameters hold no object, infinite for one that has no finite
        value at all."""
        rank = {id(e): math.inf for e in self.entries}

        def need(form):
            if form[0] != "object":
                return 0  # a vector may be empty, a conditional absent
            return min((rank[id(c)] for c in form[1]), default=math.inf)

        changed = True
        while changed:
            changed = False
            for entry in self.entries:
                needs = [need(self.form(p["type"], entry)) for p in self.fields(entry)
                         if "?" not in p["type"]]
                new = 1 + max(needs, default=0)
                if new < rank[id(entry)]:
                    rank[id(entry)] = new
                    changed = True
        return rank

    def smallest(self, candidates):
        finite = [c for c in candidates if self.rank[id(c)] < math.inf]
        least = min(self.rank[id(c)] for c in finite)
        return [c for c in finite if self.rank[id(c)] == least]

    # Values.

    def objects(self, entries=None, typed=True, max_depth=3):
        """Top-level objects of `entries` (by default any entry with a
        finite value), as decode gives them: "_" first, then every
        parameter but the flag words in order, the absent conditional ones
        None (False for those that are their bit alone). With `typed`
        False an object at a place of a declared type may be of any entry,
        as only a lenient codec takes."""
        entries = self.finite if entries is None else entries

        @st.composite
        def top(draw):
            entry = draw(st.sampled_from(entries))
            return self.draw_object(draw, entry, 0, typed, max_depth)

        return top()

    def draw_object(self, draw, entry, depth, typed=True, max_depth=3):
        shallow = depth >= max_depth
        value = {"_": record_name(entry)}
        presence = {}
        for p in self.fields(entry):
            name, text = p["name"], p["type"]
            if "?" in text:
                # Parameters that share a bit are present or absent together.
                bit = condition(text)
                if bit not in presence:
                    presence[bit] = not shallow and draw(st.booleans())
                if self.by_bit(text):
                    value[name] = presence[bit]
                    continue
                if not presence[bit]:
                    value[name] = None
                    continue
            value[name] = self.draw_value(draw, self.form(text, entry), depth + 1, typed, max_depth)
        return value

    def draw_value(self, draw, form, depth, typed=True, max_depth=3):
        kind = form[0]
        if kind == "int":
            _, bits, signed = form
            if signed:
                return draw(st.integers(-(2 ** (bits - 1)), 2 ** (bits - 1) - 1))
            return draw(st.integers(0, 2**bits - 1))
        if kind == "double":
            return draw(st.floats())
        if kind == "string":
            return draw(texts)
        if kind == "bytes":
            return draw(byte_strings)
        if kind == "bool":
            return draw(st.booleans())
        if kind == "true":
            return True
        if kind == "vector":
            count = 0 if depth >= max_depth else draw(st.integers(0, 3))
            return [self.draw_value(draw, form[2], depth + 1, typed, max_depth) for _ in range(count)]
        _, candidates, bare, _ = form
        if depth >= max_depth:
            candidates = self.smallest(candidates)
        elif not typed and not bare:
            candidates = self.finite
        else:
            candidates = [c for c in candidates if self.rank[id(c)] < math.inf]
        entry = draw(st.sampled_from(candidates))
        return self.draw_object(draw, entry, depth, typed, max_depth)

    def places(self, value, steps=(), form=None):
        """Every object in the object `value`, outermost first, as (steps,
        entry, form): the keys and indices that lead to it from the top,
        the entry it is of, and the form of its place (None for the top)."""
        entry = self._entry_named(value["_"])
        yield steps, entry, form
        for p in self.fields(entry):
            held = value.get(p["name"])
            if held is not None:
                yield from self._places_in(self.form(p["type"], entry), held, steps + (p["name"],))

    def _places_in(self, form, value, steps):
        if form[0] == "vector":
            for i, element in enumerate(value):
                yield from self._places_in(form[2], element, steps + (i,))
        elif form[0] == "object":
            yield from self.places(value, steps, form)

    def without_bare_names(self, value, entry=None):
        """A copy of the object `value` with the "_" of each bare object in
        it left out, which encoding takes as well."""
        entry = entry or self._entry_named(value["_"])
        out = {k: v for k, v in value.items()}
        for p in self.fields(entry):
            if p["name"] in out and out[p["name"]] is not None:
                out[p["name"]] = self._strip(self.form(p["type"], entry), out[p["name"]])
        return out

    def _strip(self, form, value):
        if form[0] == "vector":
            return [self._strip(form[2], v) for v in value]
        if form[0] != "object":
            return value
        stripped = self.without_bare_names(value, self._entry_named(value["_"]))
        if form[2]:
            del stripped["_"]
        return stripped

    def encoded(self, value, steps=()):
        """What a strict codec's message for the object `value` decodes to:
        every parameter in order, a flagged one left out None (False for
        one that is its bit alone). Raises Unmet for the first field, in
        the order the encoder writes them, that a bit set by another field
        of its group requires and that holds no value. The values are
        taken to be of their places' kinds; an absent key is a None."""
        entry = self._entry_named(value["_"])
        fields = self.fields(entry)
        flagged = []
        for p in fields:
            if "?" in p["type"]:
                held = value.get(p["name"])
                alone = self.by_bit(p["type"])
                holds = held is True if alone else held is not None
                flagged.append((p["name"], p["type"], alone, holds))
        unmet = dict(unmet_bits(flagged))
        out = {"_": value["_"]}
        for p in fields:
            name, held = p["name"], value.get(p["name"])
            if name in unmet:
                raise Unmet(steps + (name,), unmet[name])
            if "?" in p["type"] and self.by_bit(p["type"]):
                out[name] = held is True
            elif held is None:
                out[name] = None
            else:
                out[name] = self._encoded_in(self.form(p["type"], entry), held, steps + (name,))
        return out

    def _encoded_in(self, form, value, steps):
        if form[0] == "vector":
            return [self._encoded_in(form[2], v, steps + (i,)) for i, v in enumerate(value)]
        if form[0] != "object":
            return value
        if form[2] and "_" not in value:
            value = {"_": record_name(form[1][0]), **value}
        return self.encoded(value, steps)

    def _entry_named(self, name):
        # The later of two entries of one name is the one the compiler finds.
        return [e for e in self.entries if record_name(e) == name][-1]


def _repeated(unit, size):
    return (unit * size)[:size]


# Byte strings and texts, short or around the sizes where the length prefix
# changes from one byte to four.
_EDGE_SIZES = st.sampled_from([253, 254, 255, 256])
byte_strings = st.one_of(st.binary(max_size=8),
                         st.builds(_repeated, st.binary(min_size=1, max_size=3), _EDGE_SIZES))
texts = st.one_of(st.text(max_size=8),
                  st.builds(lambda c, n: c * n, st.characters(codec="utf-8"), _EDGE_SIZES))


# --- generating documents -----------------------------------------------------


@st.composite
def documents(draw, wire="tl", max_types=4, max_params=5):
    """A schema document for `wire` of a few types, each of one to three
    constructors, and up to two methods. A parameter names only the types and
    constructors declared before it, so every value is finite; conditional
    parameters follow their flag word, each bit held by one field or shared
    by up to three (a field that is its bit alone among them at times), and
    a vector never holds elements that take no bytes (which the TL wire
    refuses), as in any schema whose messages round-trip. One of the types
    may be Object, which a place of that type does not narrow; on the TL
    wire an entry may have an ordinary parameter named "flags" or "flags2";
    and once a method that names no object comes first, a parameter may be
    a call `!X`, whose X another parameter of its entry may name."""
    type_count = draw(st.integers(1, max_types))
    spaced = draw(st.booleans())  # dotted names, as namespaced schemas have
    type_names = [f"ns.T{i}" if spaced and i % 2 else f"T{i}" for i in range(type_count)]
    objects = draw(st.none() | st.integers(0, type_count - 1))
    if objects is not None:
        type_names[objects] = "Object"
    shape = [draw(st.integers(1, 3)) for _ in range(type_count)]
    method_count = draw(st.integers(0, 2))
    ids = draw(st.lists(st.integers(0, 2**32 - 1), min_size=sum(shape) + method_count,
                        max_size=sum(shape) + method_count, unique=True))
    least = {}  # a constructor's name: the fewest bytes its fields take, bare
    single = []  # the types of one constructor, which %T can name
    builder = _ParamTypes(draw, wire, least)
    methods = []
    if method_count and draw(st.integers(0, 3)):
        # A method of no object parameters: a call always has it to end with.
        params = builder.params(_Pool((), (), (), None), max_params)
        result = draw(st.sampled_from(["X"] + type_names))
        methods.append(_entry("method", "m0", ids.pop(), result, params, draw))
    calls = bool(methods)
    constructors = []
    for t, count in enumerate(shape):
        for k in range(count):
            name = _constructor_name(type_names[t], k)
            pool = builder.pool(type_names[:t], list(least), single, calls)
            params = builder.params(pool, max_params)
            constructors.append(_entry("predicate", name, ids.pop(), type_names[t], params, draw))
            least[name] = builder.least_of(params)
        if count == 1 and type_names[t] != "Object":
            single.append(type_names[t])
    for m in range(len(methods), method_count):
        params = builder.params(builder.pool(type_names, list(least), single, calls), max_params)
        result = draw(st.sampled_from(["X"] + type_names))
        methods.append(_entry("method", f"m{m}", ids.pop(), result, params, draw))
    return {"constructors": constructors, "methods": methods}


def _constructor_name(type_name, index):
    # "T2" -> "c2_0", "ns.T3" -> "ns.c3_1", "Object" -> "Object_0": a name
    # no type has.
    return f"{type_name.replace('T', 'c')}_{index}"


def _entry(key, name, unsigned_id, type_name, params, draw):
    # Ids as documents give them: an unsigned int, a signed one, or the
    # signed decimal text that from_tl writes.
    signed = unsigned_id - 2**32 if unsigned_id >= 2**31 else unsigned_id
    shown = draw(st.sampled_from([unsigned_id, signed, str(signed)]))
    return {key: name, "id": shown, "type": type_name, "params": params}


class _Pool:
    """What the parameters of one entry may name: earlier types and
    constructors, the types %T can name, and the entry's type variable
    (None where no call can be filled)."""

    def __init__(self, types, constructors, single, variable):
        self.types = types
        self.constructors = constructors
        self.single = single
        self.variable = variable


class _ParamTypes:
    def __init__(self, draw, wire, least):
        self.draw = draw
        self.wire = wire
        self.least = least

    def pool(self, types, constructors, single, calls):
        # The variable is X, or a type's or a constructor's name, which a
        # level then reads as any object rather than as what it names.
        variable = self.draw(st.sampled_from(["X"] + types + constructors)) if calls else None
        return _Pool(types, constructors, single, variable)

    def params(self, pool, max_params):
        """The parameters of one entry: plain ones, the flag words and the
        conditional ones, each word before the parameters it conditions."""
        draw = self.draw
        order = [("plain", f"p{n}") for n in range(draw(st.integers(0, max_params)))]
        words = draw(st.sampled_from([(), ("flags",), ("flags", "flags2")]))
        after = 0
        for word in words:
            after = draw(st.integers(after, len(order)))
            order.insert(after, ("word", word))
            after += 1
            for bit in draw(st.lists(st.integers(0, 31), max_size=3, unique=True)):
                # Mostly a bit of one field; else two or three share it.
                for j in range(draw(st.sampled_from([1, 1, 1, 2, 2, 3]))):
                    name = f"{word}_{bit}_{j}" if j else f"{word}_{bit}"
                    order.insert(draw(st.integers(after, len(order))), ("cond", name, word, bit))
        if self.wire == "tl":
            # The name of a flag word the entry does not have, on an
            # ordinary field: plain, or "flags2" on a bit of "flags".
            for name in FLAG_WORDS:
                if name in words or draw(st.integers(0, 3)):
                    continue
                if "flags" in words and draw(st.booleans()):
                    start = order.index(("word", "flags")) + 1
                    item = ("cond", name, "flags", draw(st.integers(0, 31)))
                    order.insert(draw(st.integers(start, len(order))), item)
                else:
                    order.insert(draw(st.integers(0, len(order))), ("plain", name))
        params = []
        for item in order:
            if item[0] == "plain":
                text = self.text(pool, 0, required=True)[0]
                while item[1] in FLAG_WORDS and text == "#":
                    text = self.text(pool, 0, required=True)[0]
                params.append({"name": item[1], "type": text})
            elif item[0] == "word":
                params.append({"name": item[1], "type": "#"})
            else:
                _, name, word, bit = item
                if draw(st.integers(0, 3)):
                    text = self.text(pool, 0)[0]
                else:
                    text = draw(st.sampled_from(BIT_ALONE[self.wire]))
                params.append({"name": name, "type": f"{word}.{bit}?{text}"})
        return params

    def least_of(self, params):
        """The fewest bytes these fields take as a bare object, found as the
        TL wire's check finds it: the first flag word or plain field that
        takes any bytes decides."""
        for p in params:
            if is_flag_word(p["name"], p["type"], self.wire):
                return 4
            if "?" not in p["type"]:
                size = self.size(p["type"])
                if size:
                    return size
        return 0

    def size(self, text):
        """The fewest bytes a value of `text` takes. A type variable's name
        is read as it would be without its call, which takes no fewer."""
        if self.wire == "compact":
            return 4
        if text == "true":
            return 0
        if text in self.least:
            return self.least[text]
        if text.startswith("%"):
            return self.least[_constructor_name(text[1:], 0)]
        return 4

    def text(self, pool, depth, element=False, required=False):
        """A type text and the fewest bytes a value of it takes. A text that
        takes any object may name the entry it is in, so one that always
        needs a value (`required`) comes only once there is an earlier
        entry to end with."""
        draw = self.draw
        calls = pool.variable is not None
        choices = ["primitive"] * 4
        if pool.constructors or calls or not required:
            choices += ["any"]
        if pool.types:
            choices += ["boxed"] * 2
        if depth < 2:
            choices += ["vector"] * 2
        if self.wire == "tl" and pool.constructors:
            choices += ["bare"]
        if pool.single:
            choices += ["percent"]
        if calls:
            choices += ["call", "variable"]
        while True:
            choice = draw(st.sampled_from(choices))
            if choice == "primitive":
                text = draw(st.sampled_from(PRIMITIVES[self.wire]))
            elif choice == "any":
                text = draw(st.sampled_from(ANY_OBJECT))
            elif choice == "boxed":
                text = draw(st.sampled_from(pool.types))
            elif choice == "bare":
                text = draw(st.sampled_from(pool.constructors))
            elif choice == "percent":
                text = "%" + draw(st.sampled_from(pool.single))
            elif choice == "call":
                text = "!" + pool.variable
            elif choice == "variable":
                text = pool.variable
            else:
                inner, _ = self.text(pool, depth + 1, element=True)
                boxed = self.wire == "compact" or draw(st.booleans())
                text = f"{'Vector' if boxed else 'vector'}<{inner}>"
            size = self.size(text)
            # A vector of elements that take no bytes is refused on the TL wire.
            if not element or size:
                return text, size


def drawn(strategy, count):
    """`count` examples of `strategy`, the same on every run."""
    found = []

    @settings(max_examples=count, derandomize=True, database=None, phases=[Phase.generate])
    @given(strategy)
    def collect(example):
        found.append(example)

    collect()
    return found


def replayer(properties, count):
    """A function that runs each check of `properties` ((check, strategy)
    pairs) over `count` examples of its strategy, drawn once here.
    Hypothesis keeps state of its own that moves the reference count, so the
    leak check replays the examples rather than running the properties."""
    cases = [(check, drawn(strategy, count)) for check, strategy in properties]

    def replay():
        for check, examples in cases:
            for example in examples:
                check(example)

    return replay
