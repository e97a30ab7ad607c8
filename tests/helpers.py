"""Small builders for schemas in the JSON form the compiler reads."""

import gc
import os
import sys

import Velto.tl as tl

# Under the debug interpreter (make test-dbg) tests are repeated and the
# interpreter's total reference count must not grow across the measured runs.
LEAKCHECK = os.environ.get("VELTO_REFLEAK") == "1" and hasattr(sys, "gettotalrefcount")
WARMUP_RUNS = 2
MEASURED_RUNS = 4
REMEASURES = 2


def growth(run, times):
    """How much the total reference count grows over `times` calls of `run`.

    Measuring moves the count by a small constant of its own (pytest's call
    machinery, the warnings registry): what twice the runs add beyond the
    runs alone is what the runs themselves leak. A leak costs at least one
    reference a run; less than that is the interpreter's own noise."""
    gc.collect()
    before = sys.gettotalrefcount()
    for _ in range(times):
        run()
    gc.collect()
    return sys.gettotalrefcount() - before


def param(name, type_text):
    return {"name": name, "type": type_text}


def entry(name, id, *params, type="T", key="predicate"):
    """A schema entry; `params` are (name, type text) pairs."""
    return {key: name, "id": id, "type": type, "params": [param(n, t) for n, t in params]}


def parser(*constructors, methods=()):
    return tl.TLParser({"constructors": list(constructors), "methods": list(methods)})


def tb_names(excinfo):
    """The function names of the traceback entries below the test's own frame."""
    import traceback

    return [frame.name for frame in traceback.extract_tb(excinfo.value.__traceback__)][1:]


def word(value):
    """A little-endian 32-bit word, from a signed or unsigned value."""
    return (value & 0xFFFFFFFF).to_bytes(4, "little")


def tl_bytes(data):
    """`data` as a TL byte string: length prefix, the bytes, zero padding."""
    head = bytes([len(data)]) if len(data) < 254 else b"\xfe" + len(data).to_bytes(3, "little")
    return head + data + bytes(-(len(head) + len(data)) % 4)
