"""Small builders for schemas in the JSON form the compiler reads."""

import Velto.tl as tl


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
