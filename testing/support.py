"""What the suite and the fuzz targets build on: schema entries in the JSON
form the compiler reads, the measure of reference leaks under the debug
interpreter, and objects whose hooks run Python code while a schema is
compiled or a value packed (the code that attacks the container being read).
"""

import gc
import os
import sys
import traceback

import Velto.tl as tl

# --- schema entries -----------------------------------------------------------


def param(name, type_text):
    return {"name": name, "type": type_text}


def entry(name, id, *params, type="T", key="predicate"):
    """A schema entry; `params` are (name, type text) pairs."""
    return {key: name, "id": id, "type": type, "params": [param(n, t) for n, t in params]}


def method(name, id, *params, type="T"):
    return entry(name, id, *params, type=type, key="method")


def parser(*constructors, methods=()):
    return tl.TLParser({"constructors": list(constructors), "methods": list(methods)})


def tb_names(excinfo):
    """The function names of the traceback entries below the test's own frame."""
    return [frame.name for frame in traceback.extract_tb(excinfo.value.__traceback__)][1:]


# --- reference leaks ------------------------------------------------------------

# Under the debug interpreter (make test-dbg) tests are repeated and the
# interpreter's total reference count must not grow across the measured runs.
LEAKCHECK = os.environ.get("VELTO_REFLEAK") == "1" and hasattr(sys, "gettotalrefcount")
WARMUP_RUNS = 2
MEASURED_RUNS = 4
REMEASURES = 2


def growth(run, times):
    """How much the total reference count grows over `times` calls of `run`."""
    gc.collect()
    before = sys.gettotalrefcount()
    for _ in range(times):
        run()
    gc.collect()
    return sys.gettotalrefcount() - before


def leak(run, runs):
    """What `runs` calls of `run` leak. Measuring moves the count by a small
    constant of its own (pytest's call machinery, the warnings registry):
    what twice the runs add beyond the runs alone is what the runs leak."""
    return growth(run, 2 * runs) - growth(run, runs)


def settled_leak(run):
    """What MEASURED_RUNS calls of `run` leak once warm. A leak costs at least
    a reference a run, every time it is measured; the interpreter's own caches
    (re's compiled patterns, the type and method caches) can still move the
    count once while they settle, so an apparent leak is measured again
    before it counts."""
    for _ in range(WARMUP_RUNS):
        run()
    for _ in range(1 + REMEASURES):
        leaked = leak(run, MEASURED_RUNS)
        if leaked < MEASURED_RUNS:
            break
    return leaked


def assert_no_leak(leaked):
    # Less than a reference a run is the interpreter's own noise.
    assert leaked < MEASURED_RUNS, f"{leaked} references leaked over {MEASURED_RUNS} runs"


# --- hostile objects ------------------------------------------------------------


class Planted(Exception):
    """Raised by hostile code: compile and pack must pass it on unchanged."""


def plant(hook):
    """An attack that raises Planted."""
    raise Planted(f"from {type(hook).__name__}")


# Subclasses of the built-in types, which the codec takes as the type they
# derive from, or refuses by name where it wants the exact type.
class SubDict(dict):
    pass


class SubList(list):
    pass


class SubStr(str):
    pass


class SubBytes(bytes):
    pass


class SubInt(int):
    pass


class SubFloat(float):
    pass


class Hook:
    """A value given through a conversion hook of Python code. Each call of
    the hook runs `attack(self)` first (only the first call when `once`),
    then answers `value`. `target` is free for the attack: the container
    that holds the object, once there is one."""

    def __init__(self, value=1, attack=None, once=False):
        self.value = value
        self.attack = attack
        self.once = once
        self.target = None

    def _answer(self):
        attack = self.attack
        if attack is not None:
            if self.once:
                self.attack = None
            attack(self)
        return self.value


# One hook each: which hooks an object has decides how the codec converts it.
class IntHook(Hook):
    def __int__(self):
        return self._answer()


class IndexHook(Hook):
    def __index__(self):
        return self._answer()


class FloatHook(Hook):
    def __float__(self):
        return self._answer()


class BoolHook(Hook):
    def __bool__(self):
        return self._answer()


class Hostile(Hook):
    """Every hook at once, each running the attack first: __int__,
    __index__, __float__, __bool__, and __iter__ (one element, what __int__
    answers). `answers` maps a hook ("int", "index", "float", "bool") to what
    it returns in place of the value as that hook's type."""

    def __init__(self, value=1, attack=None, once=False, answers=None):
        super().__init__(value, attack, once)
        self.answers = answers

    def _answer_as(self, hook):
        value = self._answer()
        if self.answers is not None:
            return self.answers[hook]
        return {"int": value, "index": value, "float": float(value), "bool": bool(value)}[hook]

    def __int__(self):
        return self._answer_as("int")

    def __index__(self):
        return self._answer_as("index")

    def __float__(self):
        return self._answer_as("float")

    def __bool__(self):
        return self._answer_as("bool")

    def __iter__(self):
        yield self._answer_as("int")


class CollidingKey:
    """A dict key with the hash of the str `name` and an __eq__ of its own:
    looking `name` up in a dict that holds this key compares the two, even
    in an exact dict. `compare` answers that comparison; as written here the
    key equals only itself."""

    def __init__(self, name):
        self.name = name
        self.hash = hash(name)
        self.target = None

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        return self.compare(other)

    def compare(self, other):
        return self is other


class GetDict(dict):
    """Overrides get and __getitem__ faithfully."""

    def get(self, key, default=None):
        return dict.get(self, key, default)

    def __getitem__(self, key):
        return dict.__getitem__(self, key)


class FickleDict(dict):
    """A dict whose get and __getitem__ answer differently from call to call."""

    def __init__(self, *args, seed=0):
        super().__init__(*args)
        self.calls = seed

    def get(self, key, default=None):
        self.calls += 1
        step = self.calls % 5
        if step == 3:
            return None
        if step == 4:
            return 5
        return dict.get(self, key, default)

    def __getitem__(self, key):
        self.calls += 1
        step = self.calls % 6
        if step == 1:
            return None
        if step == 2:
            raise KeyError(key)
        if step == 3:
            raise Planted("getitem")
        if step == 4:
            self.clear()
        return dict.get(self, key)


class HasGet:
    """Not a dict, but has a get method: one that a non-dict is refused
    before it could be called."""

    def get(self, key, default=None):
        raise AssertionError("a non-dict must be refused before it is read")
