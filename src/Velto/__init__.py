"""Velto: a TL codec for Python.

`Velto.Codec` decodes and encodes TL messages with a schema, in the forms
the TL language defines (or, with ``wire="compact"``, those of Velto.tl),
strictly by default, with errors that say where. `Velto.tl` is the codec
of its own design that Codec is built beside; `Velto.schema` reads
schemas in TL text.
"""

from typing import TYPE_CHECKING

__all__ = ["Codec", "DecodeError", "EncodeError", "Entry", "Error", "IncompleteError", "Param", "__version__"]

# Kept equal to the version of pyproject.toml and meson.build (a test
# checks it against the installed package's).
__version__ = "0.2.0"

if TYPE_CHECKING:
    from Velto._codec import Codec
    from Velto._entries import Entry, Param
    from Velto._errors import DecodeError, EncodeError, Error, IncompleteError


def __getattr__(name: str) -> object:
    # Imported on first use, so that importing Velto.tl imports nothing more
    # than it always did.
    if name == "Codec":
        from Velto._codec import Codec

        return Codec
    if name in ("Entry", "Param"):
        from Velto import _entries

        return getattr(_entries, name)
    if name in ("DecodeError", "EncodeError", "Error", "IncompleteError"):
        from Velto import _errors

        return getattr(_errors, name)
    raise AttributeError(f"module 'Velto' has no attribute {name!r}")


def __dir__() -> list[str]:
    # What __getattr__ gives is listed before it is loaded.
    return sorted(set(globals()) | set(__all__))
