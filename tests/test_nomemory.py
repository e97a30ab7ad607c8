"""Allocation failure on every path.

Each operation is run once for every allocation it makes, with that
allocation failing (the interpreter's own fault injection, from _testcapi):
that one alone, or every one from it on. Every run must raise MemoryError,
or succeed with the right result when the failure was recovered from; never
crash, never leave an exception pending with a result, never leak a
reference (checked under the debug interpreter), and the parser must work as
before once allocation succeeds again. A sweep ends at the first run whose
operation never reached the failing allocation.
"""

import gc
import itertools
import json
import sys
import zlib

import pytest

import Velto.schema as velto_schema
import Velto.tl as tl
from Velto import Codec, DecodeError, EncodeError
from testing import support
from testing.support import IntHook, SubDict

_testcapi = pytest.importorskip("_testcapi")

CHECK_REFS = hasattr(sys, "gettotalrefcount")

# More allocations than any operation here makes: the probe that tells a run
# whose failing allocation was never reached.
PROBE_ALLOCATIONS = 1 << 17


# --- the schema: a shop with reviews, using every kind ------------------------


def entry(name, type_name, *params, key="predicate", id=None):
    """An entry whose id, unless given, is a hash of its name written as
    signed decimal text (so that compiling converts it with int() and takes
    negative values as their low 32 bits). `params` are "name:type" texts."""
    if id is None:
        digest = zlib.crc32(f"{name} = {type_name}".encode())
        id = str(digest - (1 << 32) if digest >= 1 << 31 else digest)
    return support.entry(name, id, *(text.split(":", 1) for text in params), type=type_name, key=key)


def method(name, type_name, *params):
    return entry(name, type_name, *params, key="method")


CONSTRUCTORS = [
    entry("ownerCustomer", "Owner", "customer_id:long"),
    entry("ownerStore", "Owner", "store_id:long"),
    entry("ownerWarehouse", "Owner", "warehouse_id:long"),
    entry("ownerInputCustomer", "OwnerInput", "customer_id:long", "token:long"),
    entry("ownerInputNone", "OwnerInput", id=0x5A17C0DE),
    entry("imageNone", "Image", "id:long"),
    entry("imageVariant", "ImageVariant", "kind:string", "w:int", "h:int", "size:int"),
    entry("imageInline", "ImageVariant", "kind:string", "data:bytes"),
    entry("image", "Image", "flags:#", "animated:flags.0?true", "id:long", "checksum:long",
          "thumb:bytes", "created:int", "variants:Vector<ImageVariant>",
          "extra_variants:flags.1?Vector<ImageVariant>", "shelf:int"),
    entry("availabilityUnknown", "Availability", id=0x0A0B0C01),
    entry("availabilityInStock", "Availability", "until:int"),
    entry("availabilitySoldOut", "Availability", "since:int"),
    entry("restriction", "Restriction", "region:string", "rule:string", "note:string"),
    entry("alias", "Alias", "flags:#", "primary:flags.0?true", "visible:flags.1?true",
          "text:string"),
    entry("customer", "Customer", "flags:#", "is_me:flags.10?true", "is_staff:flags.14?true",
          "flags2:#", "can_refund:flags2.1?true", "id:long", "token:flags.0?long",
          "first_name:flags.1?string", "last_name:flags.2?string",
          "handle:flags.3?string", "phone:flags.4?string", "avatar:flags.5?Image",
          "availability:flags.6?Availability", "staff_level:flags.14?int",
          "restrictions:flags.18?Vector<Restriction>", "aliases:flags2.0?Vector<Alias>",
          "score:flags2.2?double", "verified:flags2.3?Bool", "badge:flags2.4?bytes",
          "visits:flags2.5?int", "locale:flags.22?string"),
    entry("storeRef", "StoreRef", "store_id:long", "token:long"),
    entry("store", "Store", "flags:#", "own:flags.0?true", "id:long", "title:string",
          "logo:Image", "staff_count:int", "opened:int", "version:int",
          "moved_to:flags.6?StoreRef"),
    entry("warehouse", "Store", "flags:#", "automated:flags.5?true", "id:long",
          "token:flags.13?long", "title:string", "code:flags.6?string", "opened:int",
          "capacity:flags.17?int"),
    entry("markBold", "Mark", "offset:int", "length:int"),
    entry("markLink", "Mark", "offset:int", "length:int"),
    entry("markTextLink", "Mark", "offset:int", "length:int", "url:string"),
    entry("location", "Location", "lon:double", "lat:double", "token:long"),
    entry("attachmentNone", "Attachment", id=0x0A0B0C02),
    entry("attachmentImage", "Attachment", "flags:#", "image:flags.0?Image",
          "expires:flags.2?int"),
    entry("attachmentPlace", "Attachment", "where:Location"),
    entry("surveyOption", "SurveyOption", "text:string", "key:bytes"),
    entry("survey", "Survey", "id:long", "flags:#", "closed:flags.0?true", "question:string",
          "options:Vector<SurveyOption>", "duration:flags.4?int"),
    entry("optionVotes", "OptionVotes", "flags:#", "chosen:flags.0?true", "key:bytes",
          "votes:int"),
    entry("surveyResults", "SurveyResults", "flags:#", "partial:flags.0?true",
          "votes:flags.1?Vector<OptionVotes>", "total:flags.2?int", "summary:flags.4?string"),
    entry("attachmentSurvey", "Attachment", "survey:Survey", "results:SurveyResults"),
    entry("replyTo", "ReplyTo", "flags:#", "review_id:flags.4?int", "owner:flags.0?Owner"),
    entry("eventNone", "Event", id=-0x49510850),
    entry("eventStoreOpened", "Event", "title:string", "staff:Vector<long>"),
    entry("review", "Review", "flags:#", "mine:flags.1?true", "flags2:#",
          "hidden:flags2.1?true", "id:int", "author:flags.8?Owner", "owner:Owner",
          "reply_to:flags.3?ReplyTo", "date:int", "text:string",
          "attachment:flags.9?Attachment", "marks:flags.7?Vector<Mark>",
          "views:flags.10?int", "edited:flags.15?int", "batch:flags.17?long",
          "pinned:flags2.0?Bool", "likes:flags2.2?Vector<long>", "weight:flags2.3?double",
          "via:flags.11?long"),
    entry("notice", "Review", "flags:#", "id:int", "owner:Owner", "date:int", "event:Event"),
    # Every "Vector<" and ">" is stripped from an element text: the rows are
    # flat ints, and an element text that still begins with "Vector" nests
    # vectors all the way down.
    entry("grid", "Grid", "rows:Vector<Vector<int>>", "tree:Vector<Vector>",
          "weights:Vector<double>", "labels:Vector<string>", "blobs:Vector<bytes>",
          "marks:Vector<Bool>"),
    entry("catalog.page", "catalog.Catalog", "flags:#", "partial:flags.1?true", "total:int",
          "next_offset:flags.0?int", "reviews:Vector<Review>", "stores:Vector<Store>",
          "customers:Vector<Customer>", "grid:flags.5?Grid"),
    entry("catalog.full", "catalog.Catalog", "reviews:Vector<Review>", "stores:Vector<Store>",
          "customers:Vector<Customer>"),
    entry("stats.counters", "stats.Counters", "orders:int", "returns:int", "date:int",
          "seq:int", "open_tickets:int"),
    entry("blob", "Blob", "data:string", id=2104790276),
]

METHODS = [
    method("reviews.post", "Review", "flags:#", "silent:flags.1?true", "owner:OwnerInput",
           "reply_to:flags.0?int", "text:string", "nonce:long", "marks:flags.3?Vector<Mark>"),
    method("catalog.getPage", "catalog.Catalog", "owner:OwnerInput", "offset_id:int",
           "offset_date:int", "add_offset:int", "limit:int", "max_id:int", "min_id:int",
           "hash:long"),
    method("stats.get", "stats.Counters"),
    method("log.save", "Bool", "events:Vector<Blob>"),
]

SCHEMA_TEXT = json.dumps({"constructors": CONSTRUCTORS, "methods": METHODS})


def schema_dict():
    """The schema as json.loads gives it: new objects on every call, so no
    run finds a cache an earlier one filled."""
    return json.loads(SCHEMA_TEXT)


# --- the message: every kind, long strings and bytes, big numbers ---------------


def fresh(text):
    """An equal str with no cached UTF-8 form, so that every pack makes it."""
    return "".join(list(text))


def image(n):
    return {"_": "image", "animated": n % 2 == 0, "id": 2**63 + n,
            "checksum": 2**64 - 1 - n, "thumb": bytes(range(n, n + 20)),
            "created": 1766016000 + n,
            "variants": [{"_": "imageInline", "kind": fresh("i"), "data": b"\x01" * 40},
                         {"_": "imageVariant", "kind": fresh("x"), "w": 800, "h": 600,
                          "size": 4294967295}],
            "extra_variants": [{"_": "imageVariant", "kind": fresh("u"), "w": 1, "h": 2,
                                "size": 3}] if n % 2 else None,
            "shelf": 4}


def customer(n):
    return {"_": "customer", "is_me": n == 0, "is_staff": n == 2, "can_refund": n == 2,
            "id": 10**18 + n, "token": 2**64 - 2 - n,
            "first_name": fresh("Zo\u00eb" if n else "Ada"), "last_name": fresh("\u0141ukasz"),
            "handle": fresh(f"buyer{n}"), "phone": None if n else fresh("15550100"),
            "avatar": image(n), "availability": {"_": "availabilityInStock", "until": 1766019600},
            "staff_level": 7 if n == 2 else None,
            "restrictions": [{"_": "restriction", "region": fresh("all"),
                              "rule": fresh("resale"), "note": fresh("\u26a0 " * 10)}],
            "aliases": [{"_": "alias", "primary": True, "visible": n == 1,
                         "text": fresh(f"alias{n}")}],
            "score": 4.75 - n, "verified": n == 1, "badge": b"\xf0\x9f\x8c\x9f" * n,
            "visits": 2**31 + n, "locale": fresh("en")}


def message():
    """A page of reviews: a reply with a long text (over 253 bytes in UTF-8,
    the long prefix), a survey, a place, a notice, two stores and three
    customers, and a byte string large enough to go straight into the
    result."""
    text = fresh("Stra\u00dfe \u2192 caf\u00e9 \U0001f600 " * 16)
    marks = [{"_": "markBold", "offset": 0, "length": 6},
             {"_": "markTextLink", "offset": 9, "length": 4,
              "url": fresh("https://example.invalid/" + "a" * 260)},
             {"_": "markLink", "offset": 2**32 - 1, "length": -1}]
    survey = {"_": "attachmentSurvey",
              "survey": {"_": "survey", "id": 2**64 - 1, "closed": True,
                         "question": fresh("Why?"),
                         "options": [{"_": "surveyOption", "text": fresh(f"option {i}"),
                                      "key": bytes([i])} for i in range(3)],
                         "duration": 600},
              "results": {"_": "surveyResults", "partial": False,
                          "votes": [{"_": "optionVotes", "chosen": i == 1, "key": bytes([i]),
                                     "votes": 10 * i} for i in range(3)],
                          "total": 30, "summary": fresh("\u00bfPor qu\u00e9?")}}
    reviews = [
        {"_": "review", "mine": True, "hidden": False, "id": 4242,
         "author": {"_": "ownerCustomer", "customer_id": 10**18},
         "owner": {"_": "ownerWarehouse", "warehouse_id": 2**40},
         "reply_to": {"_": "replyTo", "review_id": 4241,
                      "owner": {"_": "ownerStore", "store_id": 77}},
         "date": 1766016000, "text": text, "attachment": survey, "marks": marks,
         "views": 123456, "edited": None, "batch": 2**62 + 1, "pinned": True,
         "likes": [2**63, 1, 0], "weight": -0.5, "via": None},
        {"_": "review", "id": 4243, "owner": {"_": "ownerCustomer", "customer_id": 5},
         "date": 1766016001, "text": fresh(""), "pinned": False,
         "attachment": {"_": "attachmentPlace",
                        "where": {"_": "location", "lon": 13.404954, "lat": 52.520008,
                                  "token": 9}}},
        {"_": "notice", "id": 4244, "owner": {"_": "ownerStore", "store_id": 77},
         "date": 1766016002,
         "event": {"_": "eventStoreOpened", "title": fresh("\u00c9picerie"),
                   "staff": [1, 2**63, 2**64 - 1]}},
    ]
    stores = [
        {"_": "store", "own": True, "id": 77, "title": fresh("Engines \u2699"),
         "logo": {"_": "imageNone", "id": 0}, "staff_count": 3, "opened": 1, "version": 2,
         "moved_to": {"_": "storeRef", "store_id": 2**40, "token": 3}},
        {"_": "warehouse", "automated": True, "id": 2**40, "token": 2**64 - 9,
         "title": fresh("North"), "code": fresh("n1"), "opened": 2, "capacity": 100000},
    ]
    grid = {"_": "grid", "rows": [1, 2, 3, 4294967295], "tree": [[], [[]], [[], [[]]]],
            "weights": [0.0, -1e300, 3.5], "labels": [fresh("\u03b1"), fresh("b" * 300)],
            "blobs": [b"", b"\x00" * 254, b"\xff" * 3, b"\x07" * 70_000], "marks": [True, False, True]}
    return {"_": "catalog.page", "partial": True, "total": 1000, "next_offset": 60,
            "reviews": reviews, "stores": stores,
            "customers": [customer(n) for n in range(3)], "grid": grid}


def converted(value, depth=0):
    """A decoded value again, for the encoder's other paths: objects as a
    dict subclass (read through its get and __getitem__), vectors as
    generators and tuples by turns, ints through __int__, every str new."""
    if isinstance(value, dict):
        return SubDict((key, converted(item, depth + 1)) for key, item in value.items())
    if isinstance(value, list):
        items = [converted(item, depth + 1) for item in value]
        return tuple(items) if depth % 2 else (item for item in items)
    if isinstance(value, str):
        return fresh(value)
    if isinstance(value, int) and not isinstance(value, bool):
        return IntHook(value)
    return value


REFERENCE = tl.TLParser(SCHEMA_TEXT)
DATA = REFERENCE.pack(message())
VALUE = REFERENCE.unpack(DATA)


# --- the same shop for Velto.Codec on the TL wire ---------------------------------
# The grid takes the TL language's own forms: bare vectors, bare objects (by
# %Type and by a constructor's name), int128 and int256, `true` and boxed
# Bools; every int and long of the shop is signed on this wire.

TL_CONSTRUCTORS = [e for e in CONSTRUCTORS if e["predicate"] != "grid"] + [
    entry("cell", "Cell", "flags:#", "set:flags.0?true", "v:flags.1?long", "w:int128"),
    entry("grid", "Grid", "rows:Vector<vector<int>>", "cells:vector<%Cell>",
          "weights:vector<double>", "labels:Vector<string>", "blobs:Vector<bytes>",
          "marks:Vector<Bool>", "huge:int256", "on:true", "first:cell"),
]
TL_SCHEMA_TEXT = json.dumps({"constructors": TL_CONSTRUCTORS, "methods": METHODS})


def tl_schema_dict():
    return json.loads(TL_SCHEMA_TEXT)


def tl_message():
    value = message()
    value["grid"] = {
        "_": "grid", "rows": [[1, 2], [3, 4294967295]],
        "cells": [{"set": True, "v": 2**63, "w": -(2**127)}, {"_": "cell", "w": 2**128 - 1}],
        "weights": [0.0, -1e300], "labels": [fresh("\u03b1"), fresh("b" * 300)],
        "blobs": [b"", b"\xff" * 3, b"\x07" * 70_000], "marks": [True, False, True],
        "huge": -1, "on": True, "first": {"w": 0}}
    return value


# A schema in TL text, for Codec.from_tl: a few declarations, so that the
# sweep through the Python code that reads it stays short.
TL_TEXT = """
leaf#0c000001 n:int s:string = Leaf;
cell#0c000002 flags:# set:flags.0?true v:flags.1?long w:int128 = Cell;
box#0c000003 flags:# ok:Bool maybe:flags.0?Bool on:true cells:vector<%Cell> leaves:Vector<Leaf>
    first:cell huge:int256 = Box;
---functions---
box.get#0c000010 id:long = Box;
"""
TL_TEXT = TL_TEXT.replace("\n    ", " ")
LEAVES = [{"_": "leaf", "n": 3, "s": "\u00e9" * 200}, {"_": "leaf", "n": 4, "s": ""}]
# On the compact wire every type text but the plain kinds is an object.
TEXT_VALUE = {
    "tl": {"_": "box", "ok": False, "maybe": True, "on": True,
           "cells": [{"set": True, "w": -1}, {"v": -5, "w": 2**100}], "leaves": LEAVES,
           "first": {"w": 7}, "huge": 2**255 - 1},
    "compact": {"_": "box", "ok": False, "maybe": True, "on": True,
                "cells": {"_": "cell", "set": True, "v": 5, "w": LEAVES[0]}, "leaves": LEAVES,
                "first": {"_": "cell", "w": LEAVES[1]}, "huge": LEAVES[0]},
}

CODECS = {wire: Codec(TL_SCHEMA_TEXT if wire == "tl" else SCHEMA_TEXT, wire=wire)
          for wire in ("tl", "compact")}
CODEC_DATA = {"tl": CODECS["tl"].encode(tl_message()), "compact": DATA}
CODEC_VALUE = {wire: CODECS[wire].decode(CODEC_DATA[wire]) for wire in CODECS}
TEXT_CODECS = {wire: Codec.from_tl(TL_TEXT, wire=wire) for wire in ("tl", "compact")}
TEXT_DATA = {wire: codec.encode(TEXT_VALUE[wire]) for wire, codec in TEXT_CODECS.items()}
TEXT_DECODED = {wire: codec.decode(TEXT_DATA[wire]) for wire, codec in TEXT_CODECS.items()}


def codec_works(codec):
    wire = codec.wire
    return (codec.decode(CODEC_DATA[wire]) == CODEC_VALUE[wire]
            and codec.encode(CODEC_VALUE[wire]) == CODEC_DATA[wire])


def text_codec_works(codec):
    wire = codec.wire
    return (codec.decode(TEXT_DATA[wire]) == TEXT_DECODED[wire]
            and codec.encode(TEXT_DECODED[wire]) == TEXT_DATA[wire])


# A message whose string runs past the input, deep in the page, and a value
# with a long that is a str, both a vector's element in: each error names
# its place, built as the error unwinds.
BAD_DATA = CODEC_DATA["tl"][:-60_000]
BAD_VALUE = tl_message()
BAD_VALUE["customers"][2]["aliases"] = [BAD_VALUE["customers"][2]["aliases"][0], {
    "_": "alias", "primary": True, "text": 5}]


def test_fixture_reaches_every_path():
    # The message doubles the output block twice from its first 1024 bytes,
    # carries long byte strings, and reads back as it was written.
    assert len(DATA) > 2 * 1024
    assert REFERENCE.pack(VALUE) == DATA
    assert VALUE["reviews"][0]["text"] == message()["reviews"][0]["text"]
    assert len(VALUE["reviews"][0]["text"].encode()) > 253
    assert VALUE["grid"]["tree"] == [[], [[]], [[], [[]]]]
    assert VALUE["customers"][1]["avatar"]["extra_variants"][0]["size"] == 3
    assert tl.TLParser(schema_dict()).unpack(DATA) == VALUE
    assert REFERENCE.pack(converted(VALUE)) == DATA
    # The TL wire's message is as long, and reads back through each form.
    tl_codec = CODECS["tl"]
    assert len(CODEC_DATA["tl"]) > 2 * 1024
    assert tl_codec.encode(CODEC_VALUE["tl"]) == CODEC_DATA["tl"]
    grid = CODEC_VALUE["tl"]["grid"]
    assert grid["cells"][0] == {"_": "cell", "set": True, "v": -(2**63), "w": -(2**127)}
    assert grid["rows"] == [[1, 2], [3, -1]] and grid["huge"] == -1 and grid["on"] is True
    assert Codec(TL_SCHEMA_TEXT, wire="tl", strict=False).encode(converted(CODEC_VALUE["tl"])) == (
        CODEC_DATA["tl"])
    assert codec_works(CODECS["compact"]) and CODECS["compact"].decode(DATA) == VALUE
    assert all(text_codec_works(codec) for codec in TEXT_CODECS.values())
    with pytest.raises(DecodeError) as decode_error:
        tl_codec.decode(BAD_DATA)
    assert decode_error.value.path.startswith("$.grid.blobs[2]")
    with pytest.raises(EncodeError) as encode_error:
        tl_codec.encode(BAD_VALUE)
    assert encode_error.value.path == "$.customers[2].aliases[1].text"


# --- the sweep --------------------------------------------------------------------


def attempt(call, arg, n, stop):
    """Calls call(arg) with allocations n to stop - 1 (counted from the
    arming; stop 0: every one from n on) failing. Returns (result,
    exception, reached). Kept tight: nothing between the arming and the
    call allocates, and nothing is built before the hooks are gone."""
    result = exc = None
    reached = True
    _testcapi.set_nomemory(n, stop)
    try:
        try:
            result = call(arg)
        except BaseException as error:
            _testcapi.remove_mem_hooks()
            exc = error
        else:
            # Still armed: a call that never came to allocation n leaves it
            # to one of these.
            try:
                for _ in itertools.repeat(None, PROBE_ALLOCATIONS):
                    object()
            except MemoryError:
                reached = False
            except SystemError as error:
                # An exception the call left set while returning its result
                # surfaces at the next call that checks for one.
                exc = error
    finally:
        _testcapi.remove_mem_hooks()
    return result, exc, reached


def works(parser):
    return parser.unpack(DATA) == VALUE and parser.pack(VALUE) == DATA


class Operation:
    """One operation of the sweep: `setup()` gives (callable, argument,
    owner) outside the window, `check(result)` judges a result, and
    `recovers(owner)` tells that what the operation touched works again."""

    def __init__(self, setup, check, recovers):
        self.setup, self.check, self.recovers = setup, check, recovers


def parser_setup(schema):
    return lambda: (tl.TLParser, schema(), None)


def compile_setup(schema):
    compiler = tl.TLSchemaCompiler()
    return lambda: (compiler.compile, schema(), compiler)


def codec_setup(method, value, fresh_parser=False):
    # Used once already, as a parser in service would be: every run then
    # finds the same grown block in place, the first as well.
    shared = tl.TLParser(SCHEMA_TEXT)
    assert works(shared)

    def setup():
        parser = tl.TLParser(SCHEMA_TEXT) if fresh_parser else shared
        return getattr(parser, method), value(), parser
    return setup


def compiles_again(compiler):
    compiler.compile(schema_dict())
    return True


OPERATIONS = {
    "parser-from-text": Operation(parser_setup(lambda: SCHEMA_TEXT), works, lambda _: True),
    "parser-from-dict": Operation(parser_setup(schema_dict), works, lambda _: True),
    "compile-text": Operation(compile_setup(lambda: SCHEMA_TEXT), lambda r: r is None,
                              compiles_again),
    "compile-dict": Operation(compile_setup(schema_dict), lambda r: r is None, compiles_again),
    "unpack": Operation(codec_setup("unpack", lambda: DATA), lambda r: r == VALUE, works),
    # A parser that packs again keeps its grown block; a new one grows its
    # block from the first 1024 bytes inside the window.
    "pack": Operation(codec_setup("pack", message), lambda r: r == DATA, works),
    "pack-new-block": Operation(codec_setup("pack", message, fresh_parser=True),
                                lambda r: r == DATA, works),
    "pack-conversions": Operation(codec_setup("pack", lambda: converted(VALUE)),
                                  lambda r: r == DATA, works),
}


def codec_construction(make, schema, works):
    """Building a codec: `make(schema())` gives one that `works`."""
    return Operation(lambda: (make, schema(), None), works, lambda _: True)


def codec_call(wire, call, value, check, fresh_codec=False, strict=True):
    """A call of a codec of `wire`: `call(codec, value)`, judged by
    `check`. The codec has been used already (its blocks in place) unless
    a fresh one is asked for, and works afterwards."""
    text = TL_SCHEMA_TEXT if wire == "tl" else SCHEMA_TEXT
    shared = Codec(text, wire=wire, strict=strict)
    assert codec_works(shared)

    def setup():
        codec = Codec(text, wire=wire, strict=strict) if fresh_codec else shared
        return (lambda arg: call(codec, arg)), value(), codec
    return Operation(setup, check, codec_works)


def error_of(call, error_type):
    """`call`'s error of `error_type`, as (its message, its path), given
    back as a result: running out of memory while the error is built must
    still end in MemoryError."""
    def run(codec, arg):
        try:
            call(codec, arg)
        except error_type as error:
            return str(error), error.path
        raise AssertionError("no error")
    return run


def expected_error(call, arg):
    try:
        call(arg)
    except (DecodeError, EncodeError) as error:
        return str(error), error.path
    raise AssertionError("no error")


# Eight bytes of another message before the one decode_from reads.
STREAM = {wire: b"\xa5" * 8 + CODEC_DATA[wire] + b"\x00" * 4 for wire in CODECS}
BAD_DATA_ERROR = expected_error(CODECS["tl"].decode, BAD_DATA)
BAD_VALUE_ERROR = expected_error(CODECS["tl"].encode, BAD_VALUE)


def decoded_stream(wire):
    return lambda r: r == (CODEC_VALUE[wire], len(STREAM[wire]) - 4)


def from_tl(wire):
    return lambda text: Codec.from_tl(text, wire=wire)


# The debug interpreter's own check of its frames fails when a list append
# in Python code runs out of memory (in the interpreter's loop, whatever the
# code), so there Velto.schema's reading of the text runs outside the
# window: each run's document is read before it, and for the call the
# module's from_tl is the lookup of that document, which runs no Python
# code. The codec's own part of from_tl is swept all the same.
PREPARED = {}


def prepared_text():
    PREPARED[TL_TEXT] = velto_schema.from_tl(TL_TEXT)
    return TL_TEXT


def from_prepared_tl(wire):
    reader = velto_schema.from_tl

    def call(text):
        velto_schema.from_tl = PREPARED.__getitem__
        try:
            return Codec.from_tl(text, wire=wire)
        finally:
            velto_schema.from_tl = reader
    return call


def made_by(wire):
    return lambda schema: Codec(schema, wire=wire)


CODEC_OPERATIONS = {
    **{f"codec-{wire}-from-{form}": codec_construction(made_by(wire), schema, codec_works)
       for wire, schemas in (("tl", (lambda: TL_SCHEMA_TEXT, tl_schema_dict)),
                             ("compact", (lambda: SCHEMA_TEXT, schema_dict)))
       for form, schema in zip(("text", "dict"), schemas)},
    **{f"codec-{wire}-from-tl": (
        codec_construction(from_prepared_tl(wire), prepared_text, text_codec_works)
        if CHECK_REFS else codec_construction(from_tl(wire), lambda: TL_TEXT, text_codec_works))
       for wire in ("tl", "compact")},
    "codec-tl-decode": codec_call("tl", Codec.decode, lambda: CODEC_DATA["tl"],
                                  lambda r: r == CODEC_VALUE["tl"]),
    "codec-compact-decode": codec_call("compact", Codec.decode, lambda: DATA, lambda r: r == VALUE),
    "codec-tl-decode-from-bytearray": codec_call(
        "tl", lambda codec, data: codec.decode_from(data, 8), lambda: bytearray(STREAM["tl"]),
        decoded_stream("tl")),
    "codec-compact-decode-from-memoryview": codec_call(
        "compact", lambda codec, data: codec.decode_from(data, offset=8),
        lambda: memoryview(STREAM["compact"]), decoded_stream("compact")),
    "codec-tl-encode": codec_call("tl", Codec.encode, tl_message,
                                  lambda r: r == CODEC_DATA["tl"]),
    "codec-tl-encode-new-block": codec_call("tl", Codec.encode, tl_message,
                                            lambda r: r == CODEC_DATA["tl"], fresh_codec=True),
    "codec-tl-encode-conversions": codec_call("tl", Codec.encode,
                                              lambda: converted(CODEC_VALUE["tl"]),
                                              lambda r: r == CODEC_DATA["tl"], strict=False),
    "codec-compact-encode": codec_call("compact", Codec.encode, message, lambda r: r == DATA),
    "codec-tl-decode-error": codec_call("tl", error_of(Codec.decode, DecodeError),
                                        lambda: BAD_DATA, lambda r: r == BAD_DATA_ERROR),
    "codec-tl-encode-error": codec_call("tl", error_of(Codec.encode, EncodeError),
                                        lambda: BAD_VALUE, lambda r: r == BAD_VALUE_ERROR),
}
OPERATIONS.update(CODEC_OPERATIONS)


# --- calls of a type text, two schemas and results= -------------------------------
# The page's reviews as a message of a type text of their own; and a service
# schema whose call results hold the shop's objects (objects=), its reviews
# as a vector whose type results= says from the result's request.

REVIEWS_TYPE = "Vector<Review>"
REVIEWS_DATA = CODECS["tl"].encode(CODEC_VALUE["tl"]["reviews"], type=REVIEWS_TYPE)
SERVICE_TEXT = json.dumps({"constructors": [
    entry("svc.result", "Result", "req:long", "result:Object"),
    entry("svc.pair", "Pair", "first:Object", "second:Object"),
    entry("packed", "Object", "data:bytes"),
]})
REQUESTS = {1: REVIEWS_TYPE, 2: {"_": "catalog.getPage", "owner": {"_": "ownerInputNone"}}}


def results(enclosing):
    """The type of a result's vector, by its request."""
    return REQUESTS[enclosing["req"]]


def service_codec(packed=False):
    return Codec(SERVICE_TEXT, objects=CODECS["tl"], packed=("packed", "data") if packed else None)


SERVICE_VALUE = {"_": "svc.pair",
                 "first": {"_": "svc.result", "req": 1, "result": CODEC_VALUE["tl"]["reviews"]},
                 "second": {"_": "svc.result", "req": 2, "result": CODEC_VALUE["tl"]}}
SERVICE_DATA = service_codec().encode(SERVICE_VALUE, results=results)
# The page packed where the service message holds it.
PACKED_DATA = service_codec(packed=True).encode(
    {"_": "svc.result", "req": 2, "result": {"_": "packed", "data": zlib.compress(CODEC_DATA["tl"])}})


def service_call(call, value, check, packed=False):
    shared = service_codec(packed)
    assert service_works(shared)

    def setup():
        return (lambda arg: call(shared, arg)), value(), shared
    return Operation(setup, check, service_works)


def service_works(codec):
    return (codec.decode(SERVICE_DATA, results=results) == SERVICE_VALUE
            and codec.encode(SERVICE_VALUE, results=results) == SERVICE_DATA)


OPERATIONS.update({
    "codec-tl-decode-typed": codec_call(
        "tl", lambda codec, data: codec.decode(data, type=REVIEWS_TYPE), lambda: REVIEWS_DATA,
        lambda r: r == CODEC_VALUE["tl"]["reviews"]),
    "codec-tl-encode-typed": codec_call(
        "tl", lambda codec, value: codec.encode(value, type=REVIEWS_TYPE),
        lambda: tl_message()["reviews"], lambda r: r == REVIEWS_DATA),
    "codec-compact-decode-typed": codec_call(
        "compact", lambda codec, data: codec.decode(data, type="Vector<Review>"),
        lambda: CODECS["compact"].encode(VALUE["reviews"], type="Vector<Review>"),
        lambda r: r == VALUE["reviews"]),
    "codec-two-schemas-decode": service_call(
        lambda codec, data: codec.decode(data, results=results), lambda: SERVICE_DATA,
        lambda r: r == SERVICE_VALUE),
    "codec-two-schemas-encode": service_call(
        lambda codec, value: codec.encode(value, results=results), lambda: SERVICE_VALUE,
        lambda r: r == SERVICE_DATA),
    "codec-packed-decode": service_call(
        lambda codec, data: codec.decode(data, results=results), lambda: PACKED_DATA,
        lambda r: r == {"_": "svc.result", "req": 2, "result": CODEC_VALUE["tl"]}, packed=True),
})


# How much fails from allocation n on: that one alone, which the code after
# it may then recover from, or every one, so that error handling itself runs
# out of memory too. A run of the second kind that succeeds ends its sweep.
MODES = {"one": lambda n: n + 1, "onward": lambda n: 0}


def run(operation, mode, n):
    """One run with allocation n failing. Returns whether it was reached;
    raises AssertionError for a run that went wrong."""
    call, arg, owner = operation.setup()
    # A full collection also empties the free lists, so that the objects the
    # operation makes come from the allocator and their failures are swept.
    gc.collect()
    result, exc, reached = attempt(call, arg, n, MODES[mode](n))
    if mode == "onward":
        reached = exc is not None
    if exc is not None:
        assert not isinstance(exc, SystemError), f"allocation {n}: {exc!r}"
        assert isinstance(exc, MemoryError), f"allocation {n}: {exc!r}"
    else:
        assert operation.check(result), f"allocation {n}: wrong result"
    assert operation.recovers(owner), f"allocation {n}: broken afterwards"
    return reached


# The sweep measures references itself, run by run.
@pytest.mark.slow
@pytest.mark.no_leakcheck
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name", OPERATIONS)
def test_every_allocation_fails_in_turn(name, mode, record_property):
    sweep(OPERATIONS[name], name, mode, record_property)


def sweep(operation, name, mode, record_property):
    leaks = {}
    # Everything alive now is left out of the collections that every run
    # makes: they then pass over what the run made alone.
    gc.collect()
    gc.freeze()
    gc.disable()
    try:
        for n in itertools.count():
            reached = run(operation, mode, n)
            if CHECK_REFS:
                # The first run at each point may fill a cache for good (an
                # error's traceback entry, an interned name). Measuring moves
                # the count by a constant of its own, so what a second run
                # adds beyond one is what a run leaks.
                leaked = support.leak(lambda: run(operation, mode, n), 1)
                if leaked > 0:
                    leaks[n] = leaked
            if not reached:
                break
    finally:
        gc.enable()
        gc.unfreeze()
    record_property("injection_points", n)
    print(f"{name} ({mode}): {n} injection points")
    assert n > 0
    assert not leaks, f"references leaked at allocations (point: count) {leaks}"
