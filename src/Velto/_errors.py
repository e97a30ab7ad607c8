"""The errors of Velto.Codec (the native module raises these classes).

Each class names `Velto` as its module, where users import it from: a
traceback then shows ``Velto.EncodeError``, and pickle finds the class
there (the package loads this module on first use).
"""

from __future__ import annotations

__all__ = ["DecodeError", "EncodeError", "Error", "IncompleteError"]


class Error(Exception):
    """Base class of the errors Velto.Codec raises."""


class DecodeError(Error, ValueError):
    """A message that cannot be decoded.

    The message says where and what: ``at byte 176 in
    $.messages[3].media: expected a constructor of type MessageMedia, got
    0x04030201 (user)``. `position` is that byte offset in the input and
    `path` the place in the value being decoded, as a JSON path;
    `constructor_id` is the id that the schema has no constructor of,
    where that is what went wrong, else None.
    """

    def __init__(self, message: str, position: int = 0, path: str = "$",
                 constructor_id: int | None = None) -> None:
        super().__init__(message)
        self.position = position
        self.path = path
        self.constructor_id = constructor_id

    def __reduce__(self) -> tuple[type[DecodeError], tuple[str, int, str, int | None]]:
        return type(self), (str(self), self.position, self.path, self.constructor_id)


class IncompleteError(DecodeError):
    """A message that the input ends inside of: more bytes may complete it.

    A reader of a stream keeps what it has from the message's start on and
    reads again; every other `DecodeError` is input that no more bytes can
    mend.
    """


class EncodeError(Error, ValueError):
    """A value that cannot be encoded.

    The message says where and what: ``$.users[0].id: expected an int for
    'long', got str '12'``. `path` is the place in the value, as a JSON
    path.
    """

    def __init__(self, message: str, path: str = "$") -> None:
        super().__init__(message)
        self.path = path

    def __reduce__(self) -> tuple[type[EncodeError], tuple[str, str]]:
        return type(self), (str(self), self.path)


for _error in (Error, DecodeError, IncompleteError, EncodeError):
    _error.__module__ = "Velto"
del _error
