# Types of the extension module Velto.tl.
from collections.abc import Mapping
from typing import Any, NoReturn, Self

from typing_extensions import disjoint_base

# Both are native types with their own instance layout, so no class can
# derive from the two of them at once.
@disjoint_base
class TLSchemaCompiler:
    """Compiles a schema in its JSON form into native records."""

    def __new__(cls, *args: object, **kwargs: object) -> Self: ...
    # The JSON text of the document, or the dict that parsing it gives (an
    # exact dict: a subclass is refused).
    def compile(self, /, json_data: str | dict[str, Any]) -> None: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: object) -> NoReturn: ...

@disjoint_base
class TLParser:
    """Decodes TL messages into dicts and lists, and encodes them back."""

    def __new__(cls, schema_json: str | dict[str, Any]) -> Self: ...
    # Exactly bytes: bytearray, memoryview and subclasses of bytes are refused.
    def unpack(self, /, data: bytes) -> dict[str, Any]: ...
    # Exactly a dict at run time, but typed as a mapping: a TypedDict (such
    # as those `velto stubs` writes) is a dict, yet no type checker lets it
    # pass for dict[str, Any].
    def pack(self, /, value: Mapping[str, object]) -> bytes: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: object) -> NoReturn: ...
