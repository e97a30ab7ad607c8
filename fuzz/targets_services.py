"""The targets `services` (a service schema's messages beside an API
schema's) and `packed` (packed objects, whole, damaged and bombs); see
targets.py."""

import functools
import zlib

from Velto import Codec

# targets_tl puts the checkout's testing/ and fuzz/model.py on the path.
from targets_tl import same
from targets_codec import _decoded, _round_trip, _tl_decode_checked
from targets_values import Source, _encode_outcome
from testing import tlmodel
from testing.support import entry, method
import model


# ---------------------------------------------------------------------------
# services: a message of a service schema (results of calls, containers of
# envelopes, errors, packed objects), whose places of any object hold the
# objects of an API schema beside it (objects=), and vectors whose type a
# results= callback says from the enclosing object (a request, a method's
# name or a type text). The first byte picks the codec (bit 0: lenient,
# bit 1: no results=, bit 2: no packed=), the second the answer at the top
# (the requests by "req" elsewhere); the rest is the message, read against
# the model with the same callback, which sees the same objects so far.

SERVICE = {
    "constructors": [
        entry("svc.result", 0x5E000001, ("req", "long"), ("result", "Object"), type="Result"),
        entry("svc.error", 0x5E000002, ("code", "int"), ("text", "string"), type="Error"),
        entry("svc.container", 0x5E000003, ("messages", "vector<%Envelope>"), type="Container"),
        entry("envelope", 0x5E000004, ("id", "long"), ("seq", "int"), ("size", "int"),
              ("body", "Object"), type="Envelope"),
        entry("packed", 0x5E000005, ("data", "bytes"), type="Object"),
        entry("svc.ack", 0x5E000006, ("ids", "Vector<long>"), type="Ack"),
        entry("svc.pong", 0x5E000007, ("id", "long"), type="Pong"),
        entry("svc.text", 0x5E000008, ("raw", "string"), ("note", "string"), type="Text"),
    ],
    "methods": [
        method("svc.ping", 0x5E000010, ("id", "long"), type="Pong"),
    ],
}
API = {
    "constructors": [
        entry("user", 0x6A000001, ("flags", "#"), ("id", "long"), ("name", "flags.0?string"),
              ("bot", "flags.1?true"), type="User"),
        entry("group", 0x6A000002, ("id", "long"), ("title", "string"), ("members", "Vector<User>"),
              type="Group"),
        entry("api.note", 0x6A000003, ("text", "string"), ("about", "Object"), type="Note"),
        entry("api.blob", 0x6A000004, ("data", "string"), type="Blob"),
    ],
    "methods": [
        method("users.get", 0x6A000010, ("ids", "Vector<long>"), type="Vector<User>"),
        method("user.get", 0x6A000011, ("id", "long"), type="User"),
        method("group.get", 0x6A000012, ("id", "long"), type="Group"),
        method("counts.get", 0x6A000013, type="Vector<int>"),
        method("help.ping", 0x6A000014, type="Bool"),
        method("wrap.call", 0x6A000015, ("flags", "#"), ("query", "!X"), type="X"),
        method("wrap.twice", 0x6A000016, ("query", "!X"), type="X"),
    ],
}
PACKING = ("packed", "data")
SERVICE_BINARY = ("svc.text.raw",)
API_BINARY = ("api.blob.data",)
api_codec = Codec(API, binary=API_BINARY)
API_SCHEMA = model.tl_schema(API, API_BINARY)
SERVICE_SCHEMAS = {packing: model.tl_schema(SERVICE, SERVICE_BINARY + (("packed.data",) if packing else ()))
                   for packing in (True, False)}
# By (strict, packing): each codec of its own.
service_codecs = {(strict, packing): Codec(SERVICE, objects=api_codec, binary=SERVICE_BINARY,
                                           packed=PACKING if packing else None, strict=strict)
                  for strict in (True, False) for packing in (True, False)}


class Planted2(LookupError):
    """What a results= callback raises for a request it does not know."""


# What results= answers: requests, methods' names, type texts, and answers
# a codec refuses (a wrapper by its name or without its query, a name of
# nothing, a constructor of nothing, no text at all, a raising callback).
RESULT_ANSWERS = (
    {"_": "users.get", "ids": [1, 2]}, "users.get", "counts.get",
    {"_": "wrap.call", "query": {"_": "users.get", "ids": []}},
    {"_": "wrap.twice", "query": {"_": "wrap.call", "query": "counts.get"}},
    "Vector<long>", "vector<int>", "Vector<Object>", "Vector<%Envelope>", "Vector<User>",
    "Vector<vector<long>>", "user", "svc.result", {"_": "user.get", "id": 1}, "help.ping",
    "wrap.call", {"_": "wrap.call"}, "Usr", 5, None, {"_": 5}, {"_": "nope"}, {"_": "user"},
    "svc.ping", "Vector<Usr>", "raise", "Vector<Blob>", "Vector<Text>",
)


class Results:
    """A results= callback: the answer for the top (None) is `top`'s, and
    for an object the one its "req" (else its "id", else 0) picks. Keeps
    what each call was given, as it was then."""

    def __init__(self, top):
        self.top = top
        self.seen = []

    def __call__(self, enclosing):
        self.seen.append(None if enclosing is None else dict(enclosing))
        if enclosing is None:
            pick = self.top
        else:
            pick = enclosing.get("req", enclosing.get("id", 0))
            pick = pick if type(pick) is int else 0
        answer = RESULT_ANSWERS[pick % len(RESULT_ANSWERS)]
        if answer == "raise":
            raise Planted2("no such request")
        return answer


def services(data):
    if len(data) < 2:
        return
    strict, asking, packing = not data[0] & 1, not data[0] & 2, not data[0] & 4
    message = data[2:]
    schema = SERVICE_SCHEMAS[packing]
    codec = service_codecs[strict, packing]
    lenient = service_codecs[False, packing]
    want_asked = Results(data[1]) if asking else None
    call = model.TLCall(API_SCHEMA, want_asked, PACKING if packing else None)
    outcomes = model.tl_decode_both(schema, message, 0, None, call)
    asked = Results(data[1]) if asking else None
    options = {"results": asked} if asking else {}
    value = _tl_decode_checked(codec, message, strict, outcomes, **options)
    if asking and not strict:
        # The callback saw what the model's did, in the same order, on the
        # first decode (decode_from follows it).
        seen = asked.seen[:len(want_asked.seen)]
        assert same(seen, want_asked.seen), (seen, want_asked.seen)
    if value is None:
        return
    # What decodes encodes back, an object of either schema by its name
    # and each vector as results= says, to a message that decodes alike.
    again = Results(data[1]) if asking else None
    _round_trip(codec, value, lenient, **({"results": again} if asking else {}))


# ---------------------------------------------------------------------------
# packed: objects of the packing constructor, nested, whole or damaged. The
# first byte picks the codec (bit 0: lenient, bits 1-2: the limits, bit 3:
# zlib's header rather than gzip's, bit 4: results= too), the second how
# deep the packing nests (bits 0-1) and what is done to it (bits 2-4: left
# whole, cut short, a byte flipped, bytes after it, a bomb in place of the
# innermost, no gzip data at all, nothing, half of it; bit 5: the damage at
# the outermost rather than the innermost), the third where; the rest is
# the innermost message. What decodes is the model's value, what fails the
# model's DecodeError; a bomb never takes more memory than the limit says,
# and what decodes encodes back, packed again above a size.

PACKED_ID = 0x5E000005
# (packed_limit, packed_ratio) by the two bits: the codec's own, a small
# limit over the whole call, a ratio that a bomb passes by far, both.
LIMITS = ((None, None), (4096, None), (None, 2), (1 << 16, 8))
packed_codecs = {}


def packed_codec(strict, limits, above=None):
    key = (strict, limits, above)
    if key not in packed_codecs:
        limit, ratio = LIMITS[limits]
        packed_codecs[key] = Codec(SERVICE, objects=api_codec, binary=SERVICE_BINARY, packed=PACKING,
                                   packed_limit=limit, packed_ratio=ratio, pack_above=above,
                                   strict=strict)
    return packed_codecs[key]


# Zeros that inflate past 1 MiB (the room of any packed message), past the
# ratio of a codec that keeps the default, and past its limit.
BOMB_SIZES = ((1 << 20) + 1, 9 << 20, 33 << 20)
BOMBS = [zlib.compress(bytes(size), 9) for size in BOMB_SIZES]


def _compress(data, zlib_header):
    if zlib_header:
        return zlib.compress(data)
    return gzip_bytes(data)


def gzip_bytes(data):
    # A gzip stream of no name and no time, so that equal data packs alike.
    deflater = zlib.compressobj(6, zlib.DEFLATED, 31)
    return deflater.compress(data) + deflater.flush()


def _damage(packed, how, at, src):
    if how == 1:
        return packed[:at % (len(packed) + 1)]
    if how == 2 and packed:
        i = at % len(packed)
        return packed[:i] + bytes([packed[i] ^ (src.byte() | 1)]) + packed[i + 1:]
    if how == 3:
        return packed + src.take(1 + at % 8)
    if how == 5:
        return src.take(at % 16) or b"\x00"
    if how == 6:
        return b""
    if how == 7:
        return packed[:len(packed) // 2]
    return packed


def packed(data):
    if len(data) < 3:
        return
    strict, limits = not data[0] & 1, (data[0] >> 1) & 3
    zlib_header, asking, through = bool(data[0] & 8), bool(data[0] & 16), bool(data[0] & 32)
    depth, how, outermost = data[1] & 3, (data[1] >> 2) & 7, bool(data[1] & 32)
    at = data[2]
    src = Source(bytes(reversed(data[3:])))  # the damage's own choices
    message = data[3:]
    bomb = None
    for level in range(depth + 1):
        if how == 4 and level == 0:
            bomb = BOMBS[at % len(BOMBS)]
            payload = bomb
        else:
            payload = _compress(message, zlib_header)
        if how not in (0, 4) and level == (depth if outermost else 0):
            payload = _damage(payload, how, at, src)
        message = tlmodel.word(PACKED_ID) + tlmodel.tl_bytes(payload)
    # At the top, or as a call's result.
    if at & 1:
        message = tlmodel.word(0x5E000001) + (at).to_bytes(8, "little") + message
    if through:
        _through_api(strict, limits, message, asking, at)
        return
    codec = packed_codec(strict, limits)
    limit, ratio = LIMITS[limits]
    want_asked = Results(at) if asking else None
    call = model.TLCall(API_SCHEMA, want_asked, PACKING, limit or model.PACKED_LIMIT,
                        ratio or model.PACKED_RATIO)
    outcomes = model.tl_decode_both(SERVICE_SCHEMAS[True], message, 0, None, call)
    options = {"results": Results(at)} if asking else {}
    if bomb is not None:
        value, peak = _bounded(codec, message, strict, outcomes, options)
        _check_bounded(peak, bomb, limits)
    else:
        value = _tl_decode_checked(codec, message, strict, outcomes, **options)
    if value is None:
        return
    # Written again with every nested object above a size packed: the
    # same value.
    above = (0, 16, 64, 1024)[at % 4]
    packer = packed_codec(strict, limits, above)
    options = {"results": Results(at)} if asking else {}
    written, error = _encode_outcome(functools.partial(packer.encode, **options), value)
    assert error is None, (error, value)
    again, error = _decoded(functools.partial(codec.decode, **options), written)
    assert error is None and same(again, value), (error, again, value)


def _bounded(codec, message, strict, outcomes, options):
    """The decode of a message that holds a bomb, as the model says, and
    the most memory it took meanwhile."""
    import tracemalloc
    tracemalloc.start()
    try:
        value = _tl_decode_checked(codec, message, strict, outcomes, **options)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return value, peak


def _check_bounded(peak, bomb, limits):
    # Inflating stops one byte past the most a packed message may take.
    limit, ratio = LIMITS[limits]
    most = min(limit or model.PACKED_LIMIT,
               max(len(bomb) * (ratio or model.PACKED_RATIO), model.PACKED_ROOM))
    assert peak < 3 * most + (4 << 20), (peak, most)


# The API's codecs whose objects= is a packing service codec: by (strict,
# limits).
through_codecs = {}


def _through_api(strict, limits, message, asking, at):
    """The service message as what an API note holds at its place of any
    object: read by the service codec's schema, the packing constructor a
    plain object there (the API codec packs nothing)."""
    key = (strict, limits)
    if key not in through_codecs:
        through_codecs[key] = Codec(API, binary=API_BINARY, objects=packed_codec(strict, limits),
                                    strict=strict)
    codec = through_codecs[key]
    message = tlmodel.word(0x6A000003) + tlmodel.tl_bytes(b"n") + message
    want_asked = Results(at) if asking else None
    call = model.TLCall(SERVICE_SCHEMAS[True], want_asked, None, other_packed=PACKING[0])
    outcomes = model.tl_decode_both(API_SCHEMA, message, 0, None, call)
    options = {"results": Results(at)} if asking else {}
    _tl_decode_checked(codec, message, strict, outcomes, **options)
