# Types of the extension module Velto._codec, whose class Velto re-exports.
from collections.abc import Buffer, Callable, Iterable, Iterator, Mapping
from typing import Any, Literal, Self, final, overload

from typing_extensions import disjoint_base

from Velto._entries import Entry

# What a call's results= says of a vector at a place that takes any object:
# asked with the dict of the object whose field it is (None at the top), it
# gives the vector's type text, or the request whose answer it is.
type _Results = Callable[[dict[str, Any] | None], str | Mapping[str, object]]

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
        objects: Codec | None = None,
        binary: Iterable[str] | None = None,
        packed: tuple[str, str] | None = None,
        pack_above: int | None = None,
        packed_limit: int | None = None,
        packed_ratio: int | None = None,
        absent: Literal["fill", "omit"] = "fill",
    ) -> Self: ...
    @classmethod
    def from_tl(
        cls,
        text: str,
        /,
        *,
        wire: Literal["tl", "compact"] = "tl",
        strict: bool = True,
        objects: Codec | None = None,
        binary: Iterable[str] | None = None,
        packed: tuple[str, str] | None = None,
        pack_above: int | None = None,
        packed_limit: int | None = None,
        packed_ratio: int | None = None,
        absent: Literal["fill", "omit"] = "fill",
    ) -> Self: ...
    @property
    def wire(self) -> Literal["tl", "compact"]: ...
    @property
    def strict(self) -> bool: ...
    @property
    def absent(self) -> Literal["fill", "omit"]: ...
    @overload
    def decode(
        self, data: Buffer, /, *, type: None = None, results: _Results | None = None
    ) -> dict[str, Any]: ...
    @overload
    def decode(self, data: Buffer, /, *, type: str, results: _Results | None = None) -> Any: ...
    @overload
    def decode_from(
        self, data: Buffer, offset: int = 0, *, type: None = None, results: _Results | None = None
    ) -> tuple[dict[str, Any], int]: ...
    @overload
    def decode_from(
        self, data: Buffer, offset: int = 0, *, type: str, results: _Results | None = None
    ) -> tuple[Any, int]: ...
    def iter_decode(
        self, data: Buffer, offset: int = 0, *, type: str | None = None, results: _Results | None = None
    ) -> MessageIterator: ...
    # A dict at run time, typed as a mapping so that a TypedDict (such as
    # those `velto stubs` writes) passes, which dict[str, Any] would refuse.
    @overload
    def encode(
        self, value: Mapping[str, object], /, *, type: None = None, results: _Results | None = None
    ) -> bytes: ...
    @overload
    def encode(self, value: object, /, *, type: str, results: _Results | None = None) -> bytes: ...
    def result_type(self, request: str | Mapping[str, object], /) -> str: ...
    def decode_result(
        self, request: str | Mapping[str, object], data: Buffer, *, results: _Results | None = None
    ) -> Any: ...
    def __reduce__(self) -> tuple[object, tuple[Any, ...]]: ...
    @property
    def layer(self) -> int | None: ...
    def entry(self, key: str | int, /) -> Entry: ...
    def entries(self) -> tuple[Entry, ...]: ...
    def constructors_of(self, type: str, /) -> tuple[Entry, ...]: ...
    def methods_returning(self, type: str, /) -> tuple[Entry, ...]: ...

@final
class MessageIterator(Iterator[Any]):
    """The messages of a buffer of concatenated messages (Codec.iter_decode)."""

    @property
    def offset(self) -> int: ...
    def __next__(self) -> Any: ...

def _restore(
    cls: type[Codec],
    document: dict[str, Any],
    wire: Literal["tl", "compact"],
    strict: bool,
    options: dict[str, Any] | None = None,
    /,
) -> Codec: ...
def _write_json(value: object, write: Callable[[bytes], object], indent: int, /) -> int: ...
def _type_names(wire: str, /) -> dict[str, tuple[str, bool]]: ...
def _flag_word(name: str, type: str, wire: str, /) -> int | None: ...

_flag_words: tuple[str, str]
