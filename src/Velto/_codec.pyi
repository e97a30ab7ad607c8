# Types of the extension module Velto._codec, whose class Velto re-exports.
from collections.abc import Buffer, Callable
from typing import Any, Literal, Self

from typing_extensions import disjoint_base

@disjoint_base
class Codec:
    """A TL codec for one schema, in one wire mode, strict or lenient."""

    # The JSON text of the document, or the dict that parsing it gives.
    def __new__(
        cls,
        document: str | dict[str, Any],
        *,
        wire: Literal["tl", "compact"] = "tl",
        strict: bool = True,
    ) -> Self: ...
    @classmethod
    def from_tl(
        cls, text: str, /, *, wire: Literal["tl", "compact"] = "tl", strict: bool = True
    ) -> Self: ...
    @property
    def wire(self) -> Literal["tl", "compact"]: ...
    @property
    def strict(self) -> bool: ...
    def decode(self, data: Buffer, /) -> dict[str, Any]: ...
    def decode_from(self, data: Buffer, offset: int = 0) -> tuple[dict[str, Any], int]: ...
    def encode(self, value: dict[str, Any], /) -> bytes: ...
    def __reduce__(self) -> tuple[object, tuple[type[Codec], dict[str, Any], str, bool]]: ...

def _restore(
    cls: type[Codec], document: dict[str, Any], wire: Literal["tl", "compact"], strict: bool, /
) -> Codec: ...
def _write_json(
    value: object, write: Callable[[bytes], object], indent: int, flag_only: dict[str, frozenset[str]] | None, /
) -> int: ...
def _type_names(wire: str, /) -> dict[str, tuple[str, bool]]: ...
def _flag_word(name: str, type: str, wire: str, /) -> int | None: ...

_flag_words: tuple[str, str]
