"""The target `resolve`: the TL-mode compile of a JSON document beside
Velto.tl's (see targets.py)."""

import json
import struct

import Velto.tl as tl
from Velto import Codec

# targets_tl puts the checkout's testing/ and fuzz/model.py on the path.
from targets_tl import _outcome, _regular, same
from targets_codec import KNOWN_FAULTS, _round_trip, _tl_decode_checked
from targets_values import _encode_outcome
from testing import tlmodel
import model


# ---------------------------------------------------------------------------
# resolve: the input is JSON text, as for compile. A document that Velto.tl
# compiles must compile for the compact wire alike, and for the TL wire
# unless a type text is one the language refuses (as the model reads them);
# then a value for each of the first entries is encoded and each entry's id
# followed by the input is decoded, against the model of that schema.

def _fare_alike(error, want):
    """Both built, or both failed with the same error. How deep the JSON
    nests before recursion stops depends on the stack in use: a
    RecursionError matches any outcome."""
    if isinstance(error, RecursionError) or isinstance(want, RecursionError):
        return
    assert type(error) is type(want) and str(error) == str(want), (error, want)


TL_SAMPLES = {"nat": 7, "int": -7, "long": -(1 << 40), "int128": -3, "int256": 1 << 200,
              "double": -2.5, "string": "s\u00e9", "bytes": b"\x00b", "Bool": True, "true": True}


def _tl_sample(param, k, made, depth):
    """A value for level `k` of `param`: an object is the last value made
    of its type (of any, for a place that takes any), or a bare one's
    fields; None where there is none."""
    level = param.level(k)
    kind = level.kind
    if kind in TL_SAMPLES:
        return TL_SAMPLES[kind]
    if kind in ("Vector", "vector"):
        item = _tl_sample(param, k + 1, made, depth + 1)
        return [] if item is None else [item, item]
    if depth > 4:
        return None
    if kind == "bare":
        return _tl_fields(level.bare, made, depth + 1)
    for value, record in reversed(made):
        if (level.type_id < 0 or record.type_id == level.type_id) and (
                record.is_method or not level.call):
            return value
    return None


def _tl_fields(record, made, depth=0):
    value = {"_": record.name}
    for p in record.params:
        if p.role not in tlmodel.FLAG_WORDS:
            sample = _tl_sample(p, 0, made, depth)
            if sample is not None:
                value[p.name] = sample
    return value


def _tl_probe(codecs, schema, entries, data):
    regular = _regular(entries, "tl")
    made = []
    for record in schema.records[:8]:
        value = _tl_fields(record, made)
        for strict, codec in codecs.items():
            packed, error = _encode_outcome(codec.encode, value)
            if packed is None:
                continue
            decoded = _tl_decode_checked(codecs[False], packed, False,
                                         model.tl_decode_both(schema, packed))
            if regular:
                assert decoded is not None, (value, packed)
                _round_trip(codec, decoded)
                if strict:
                    assert same(decoded, model.tl_encoded(schema, value)), (decoded, value)
                    made.append((value, record))
        message = struct.pack("<I", record.id) + data
        outcomes = model.tl_decode_both(schema, message)
        for strict, codec in codecs.items():
            value = _tl_decode_checked(codec, message, strict, outcomes)
            if value is not None and regular:
                _round_trip(codec, value)


def resolve(data):
    text = data.decode("utf-8", "surrogateescape")
    _, base_error = _outcome(lambda: tl.TLParser(text))
    if "no-types" in KNOWN_FAULTS and base_error is None and not json.loads(text).get(
            "constructors"):
        return
    try:
        document = json.loads(text)
    except (ValueError, RecursionError):
        document = None
    # A document of keys no document has is refused before it is compiled;
    # then the compile fails first, as Velto.tl's does.
    first_error = model.document_error(document) or base_error
    _, compact_error = _outcome(lambda: Codec(text, wire="compact"))
    _fare_alike(compact_error, first_error)
    codec, codec_error = _outcome(lambda: Codec(text, wire="tl"))
    if first_error is not None:
        _fare_alike(codec_error, first_error)
        return
    if isinstance(codec_error, RecursionError):
        return
    try:
        schema, want_error = model.tl_schema(document), None
    except ValueError as error:
        schema, want_error = None, error
    _fare_alike(codec_error, want_error)
    # The dict form fares as the text did, and is left as it was given.
    before = json.dumps(document)
    lenient, lenient_error = _outcome(lambda: Codec(document, wire="tl", strict=False))
    assert json.dumps(document) == before
    _fare_alike(lenient_error, codec_error)
    if schema is None or lenient is None:
        return
    entries = list(document.get("constructors") or []) + list(document.get("methods") or [])
    _tl_probe({True: codec, False: lenient}, schema, entries, data)
