"""Allocation failure on every path.

Each operation is run once for every allocation it makes, with exactly that
allocation failing (the interpreter's own fault injection, from _testcapi).
Every run must raise MemoryError, or succeed with the right result when the
failure was recovered from; never crash, never leave an exception pending
with a result, never leak a reference (checked under the debug interpreter),
and the parser must work as before once allocation succeeds again. The sweep
ends at the first run whose operation never reached the failing allocation.
"""

import gc
import itertools
import json
import sys
import zlib

import pytest

import Velto.tl as tl

_testcapi = pytest.importorskip("_testcapi")

pytestmark = [pytest.mark.slow, pytest.mark.no_leakcheck]

CHECK_REFS = hasattr(sys, "gettotalrefcount")

# More allocations than any operation here makes: the probe that tells a run
# whose failing allocation was never reached.
PROBE_ALLOCATIONS = 1 << 17


# --- the schema: a messenger-like domain using every kind ----------------------


def entry(name, type_name, *params, key="predicate", id=None):
    """An entry with its id as the signed decimal text of a CRC of its name,
    as schema files carry it, unless `id` is given. `params` are
    "name:type" texts."""
    if id is None:
        crc = zlib.crc32(f"{name} = {type_name}".encode())
        id = str(crc - (1 << 32) if crc >= 1 << 31 else crc)
    fields = [dict(zip(("name", "type"), text.split(":", 1))) for text in params]
    return {"id": id, key: name, "type": type_name, "params": fields}


def method(name, type_name, *params):
    return entry(name, type_name, *params, key="method")


CONSTRUCTORS = [
    entry("peerUser", "Peer", "user_id:long"),
    entry("peerChat", "Peer", "chat_id:long"),
    entry("peerChannel", "Peer", "channel_id:long"),
    entry("inputPeerUser", "InputPeer", "user_id:long", "access_hash:long"),
    entry("inputPeerEmpty", "InputPeer", id=0x7F3B18EA),
    entry("photoEmpty", "Photo", "id:long"),
    entry("photoSize", "PhotoSize", "type:string", "w:int", "h:int", "size:int"),
    entry("photoStrippedSize", "PhotoSize", "type:string", "bytes:bytes"),
    entry("photo", "Photo", "flags:#", "has_stickers:flags.0?true", "id:long",
          "access_hash:long", "file_reference:bytes", "date:int", "sizes:Vector<PhotoSize>",
          "video_sizes:flags.1?Vector<PhotoSize>", "dc_id:int"),
    entry("userStatusEmpty", "UserStatus", id=0x09D05049),
    entry("userStatusOnline", "UserStatus", "expires:int"),
    entry("userStatusOffline", "UserStatus", "was_online:int"),
    entry("restrictionReason", "RestrictionReason", "platform:string", "reason:string",
          "text:string"),
    entry("username", "Username", "flags:#", "editable:flags.0?true", "active:flags.1?true",
          "username:string"),
    entry("user", "User", "flags:#", "self:flags.10?true", "bot:flags.14?true",
          "flags2:#", "bot_can_edit:flags2.1?true", "id:long", "access_hash:flags.0?long",
          "first_name:flags.1?string", "last_name:flags.2?string",
          "username:flags.3?string", "phone:flags.4?string", "photo:flags.5?Photo",
          "status:flags.6?UserStatus", "bot_info_version:flags.14?int",
          "restriction_reason:flags.18?Vector<RestrictionReason>",
          "usernames:flags2.0?Vector<Username>", "rating:flags2.2?double",
          "verified:flags2.3?Bool", "emoji_status:flags2.4?bytes",
          "stories_max_id:flags2.5?int", "lang_code:flags.22?string"),
    entry("inputChannel", "InputChannel", "channel_id:long", "access_hash:long"),
    entry("chat", "Chat", "flags:#", "creator:flags.0?true", "id:long", "title:string",
          "photo:Photo", "participants_count:int", "date:int", "version:int",
          "migrated_to:flags.6?InputChannel"),
    entry("channel", "Chat", "flags:#", "broadcast:flags.5?true", "id:long",
          "access_hash:flags.13?long", "title:string", "username:flags.6?string",
          "date:int", "participants_count:flags.17?int"),
    entry("messageEntityBold", "MessageEntity", "offset:int", "length:int"),
    entry("messageEntityUrl", "MessageEntity", "offset:int", "length:int"),
    entry("messageEntityTextUrl", "MessageEntity", "offset:int", "length:int", "url:string"),
    entry("geoPoint", "GeoPoint", "long:double", "lat:double", "access_hash:long"),
    entry("messageMediaEmpty", "MessageMedia", id=0x3DED6320),
    entry("messageMediaPhoto", "MessageMedia", "flags:#", "photo:flags.0?Photo",
          "ttl_seconds:flags.2?int"),
    entry("messageMediaGeo", "MessageMedia", "geo:GeoPoint"),
    entry("pollAnswer", "PollAnswer", "text:string", "option:bytes"),
    entry("poll", "Poll", "id:long", "flags:#", "closed:flags.0?true", "question:string",
          "answers:Vector<PollAnswer>", "close_period:flags.4?int"),
    entry("pollAnswerVoters", "PollAnswerVoters", "flags:#", "chosen:flags.0?true",
          "option:bytes", "voters:int"),
    entry("pollResults", "PollResults", "flags:#", "min:flags.0?true",
          "results:flags.1?Vector<PollAnswerVoters>", "total_voters:flags.2?int",
          "solution:flags.4?string"),
    entry("messageMediaPoll", "MessageMedia", "poll:Poll", "results:PollResults"),
    entry("messageReplyHeader", "MessageReplyHeader", "flags:#",
          "reply_to_msg_id:flags.4?int", "reply_to_peer_id:flags.0?Peer"),
    entry("messageActionEmpty", "MessageAction", id=0xB6AEF7B0),
    entry("messageActionChatCreate", "MessageAction", "title:string", "users:Vector<long>"),
    entry("message", "Message", "flags:#", "out:flags.1?true", "flags2:#",
          "offline:flags2.1?true", "id:int", "from_id:flags.8?Peer", "peer_id:Peer",
          "reply_to:flags.3?MessageReplyHeader", "date:int", "message:string",
          "media:flags.9?MessageMedia", "entities:flags.7?Vector<MessageEntity>",
          "views:flags.10?int", "edit_date:flags.15?int", "grouped_id:flags.17?long",
          "pinned:flags2.0?Bool", "reactions:flags2.2?Vector<long>",
          "ttl_period:flags2.3?double", "via_bot_id:flags.11?long"),
    entry("messageService", "Message", "flags:#", "id:int", "peer_id:Peer", "date:int",
          "action:MessageAction"),
    # Every "Vector<" and ">" is stripped from an element text: the rows are
    # flat ints, and an element text that still begins with "Vector" nests
    # vectors all the way down.
    entry("grid", "Grid", "rows:Vector<Vector<int>>", "tree:Vector<Vector>",
          "weights:Vector<double>", "labels:Vector<string>", "blobs:Vector<bytes>",
          "marks:Vector<Bool>"),
    entry("messages.messagesSlice", "messages.Messages", "flags:#", "inexact:flags.1?true",
          "count:int", "next_rate:flags.0?int", "messages:Vector<Message>",
          "chats:Vector<Chat>", "users:Vector<User>", "grid:flags.5?Grid"),
    entry("messages.messages", "messages.Messages", "messages:Vector<Message>",
          "chats:Vector<Chat>", "users:Vector<User>"),
    entry("updates.state", "updates.State", "pts:int", "qts:int", "date:int", "seq:int",
          "unread_count:int"),
    entry("dataJSON", "DataJSON", "data:string", id=2104790276),
]

METHODS = [
    method("messages.sendMessage", "Updates", "flags:#", "no_webpage:flags.1?true",
           "peer:InputPeer", "reply_to_msg_id:flags.0?int", "message:string",
           "random_id:long", "entities:flags.3?Vector<MessageEntity>"),
    method("messages.getHistory", "messages.Messages", "peer:InputPeer", "offset_id:int",
           "offset_date:int", "add_offset:int", "limit:int", "max_id:int", "min_id:int",
           "hash:long"),
    method("updates.getState", "updates.State"),
    method("help.saveAppLog", "Bool", "events:Vector<DataJSON>"),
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


def photo(n):
    return {"_": "photo", "has_stickers": n % 2 == 0, "id": 2**63 + n,
            "access_hash": 2**64 - 1 - n, "file_reference": bytes(range(n, n + 20)),
            "date": 1766016000 + n,
            "sizes": [{"_": "photoStrippedSize", "type": fresh("i"), "bytes": b"\x01" * 40},
                      {"_": "photoSize", "type": fresh("x"), "w": 800, "h": 600,
                       "size": 4294967295}],
            "video_sizes": [{"_": "photoSize", "type": fresh("u"), "w": 1, "h": 2, "size": 3}]
            if n % 2 else None,
            "dc_id": 4}


def user(n):
    return {"_": "user", "self": n == 0, "bot": n == 2, "bot_can_edit": n == 2,
            "id": 10**18 + n, "access_hash": 2**64 - 2 - n,
            "first_name": fresh("Zo\u00eb" if n else "Ada"), "last_name": fresh("\u0141ukasz"),
            "username": fresh(f"user{n}"), "phone": None if n else fresh("15550100"),
            "photo": photo(n), "status": {"_": "userStatusOnline", "expires": 1766019600},
            "bot_info_version": 7 if n == 2 else None,
            "restriction_reason": [{"_": "restrictionReason", "platform": fresh("all"),
                                    "reason": fresh("spam"), "text": fresh("\u26a0 " * 10)}],
            "usernames": [{"_": "username", "editable": True, "active": n == 1,
                           "username": fresh(f"alias{n}")}],
            "rating": 4.75 - n, "verified": n == 1, "emoji_status": b"\xf0\x9f\x8c\x9f" * n,
            "stories_max_id": 2**31 + n, "lang_code": fresh("en")}


def message():
    """A reply in a chat with a long text (over 253 bytes in UTF-8, the long
    prefix), a poll, a geo point, a service message and three users."""
    text = fresh("Stra\u00dfe \u2192 caf\u00e9 \U0001f600 " * 16)
    entities = [{"_": "messageEntityBold", "offset": 0, "length": 6},
                {"_": "messageEntityTextUrl", "offset": 9, "length": 4,
                 "url": fresh("https://example.invalid/" + "a" * 260)},
                {"_": "messageEntityUrl", "offset": 2**32 - 1, "length": -1}]
    poll = {"_": "messageMediaPoll",
            "poll": {"_": "poll", "id": 2**64 - 1, "closed": True, "question": fresh("Why?"),
                     "answers": [{"_": "pollAnswer", "text": fresh(f"answer {i}"),
                                  "option": bytes([i])} for i in range(3)],
                     "close_period": 600},
            "results": {"_": "pollResults", "min": False,
                        "results": [{"_": "pollAnswerVoters", "chosen": i == 1,
                                     "option": bytes([i]), "voters": 10 * i} for i in range(3)],
                        "total_voters": 30, "solution": fresh("\u00bfPor qu\u00e9?")}}
    messages = [
        {"_": "message", "out": True, "offline": False, "id": 4242,
         "from_id": {"_": "peerUser", "user_id": 10**18},
         "peer_id": {"_": "peerChannel", "channel_id": 2**40},
         "reply_to": {"_": "messageReplyHeader", "reply_to_msg_id": 4241,
                      "reply_to_peer_id": {"_": "peerChat", "chat_id": 77}},
         "date": 1766016000, "message": text, "media": poll, "entities": entities,
         "views": 123456, "edit_date": None, "grouped_id": 2**62 + 1, "pinned": True,
         "reactions": [2**63, 1, 0], "ttl_period": -0.5, "via_bot_id": None},
        {"_": "message", "id": 4243, "peer_id": {"_": "peerUser", "user_id": 5},
         "date": 1766016001, "message": fresh(""), "pinned": False,
         "media": {"_": "messageMediaGeo",
                   "geo": {"_": "geoPoint", "long": 13.404954, "lat": 52.520008,
                           "access_hash": 9}}},
        {"_": "messageService", "id": 4244, "peer_id": {"_": "peerChat", "chat_id": 77},
         "date": 1766016002,
         "action": {"_": "messageActionChatCreate", "title": fresh("\u00c9quipe"),
                    "users": [1, 2**63, 2**64 - 1]}},
    ]
    chats = [
        {"_": "chat", "creator": True, "id": 77, "title": fresh("Engines \u2699"),
         "photo": {"_": "photoEmpty", "id": 0}, "participants_count": 3, "date": 1,
         "version": 2,
         "migrated_to": {"_": "inputChannel", "channel_id": 2**40, "access_hash": 3}},
        {"_": "channel", "broadcast": True, "id": 2**40, "access_hash": 2**64 - 9,
         "title": fresh("News"), "username": fresh("news"), "date": 2,
         "participants_count": 100000},
    ]
    grid = {"_": "grid", "rows": [1, 2, 3, 4294967295], "tree": [[], [[]], [[], [[]]]],
            "weights": [0.0, -1e300, 3.5], "labels": [fresh("\u03b1"), fresh("b" * 300)],
            "blobs": [b"", b"\x00" * 254, b"\xff" * 3], "marks": [True, False, True]}
    return {"_": "messages.messagesSlice", "inexact": True, "count": 1000, "next_rate": 60,
            "messages": messages, "chats": chats, "users": [user(n) for n in range(3)],
            "grid": grid}


REFERENCE = tl.TLParser(SCHEMA_TEXT)
DATA = REFERENCE.pack(message())
VALUE = REFERENCE.unpack(DATA)


def test_fixture_reaches_every_path():
    # The message doubles the output block twice from its first 1024 bytes,
    # carries long byte strings, and reads back as it was written.
    assert len(DATA) > 2 * 1024
    assert REFERENCE.pack(VALUE) == DATA
    assert VALUE["messages"][0]["message"] == message()["messages"][0]["message"]
    assert len(VALUE["messages"][0]["message"].encode()) > 253
    assert VALUE["grid"]["tree"] == [[], [[]], [[], [[]]]]
    assert VALUE["users"][1]["photo"]["video_sizes"][0]["size"] == 3
    assert tl.TLParser(schema_dict()).unpack(DATA) == VALUE


# --- the sweep --------------------------------------------------------------------


def attempt(call, arg, n):
    """Calls call(arg) with allocation n (counted from the arming) failing.
    Returns (result, exception, reached). Kept tight: nothing between the
    arming and the call allocates."""
    _testcapi.set_nomemory(n, n + 1)
    try:
        result = call(arg)
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        return None, exc, True
    # Still armed: a call that never came to allocation n leaves it to one
    # of these.
    try:
        for _ in itertools.repeat(None, PROBE_ALLOCATIONS):
            object()
    except MemoryError:
        _testcapi.remove_mem_hooks()
        return result, None, False
    _testcapi.remove_mem_hooks()
    return result, None, True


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
    shared = tl.TLParser(SCHEMA_TEXT)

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
}


def run(operation, n):
    """One run with allocation n failing. Returns whether it was reached;
    raises AssertionError for a run that went wrong."""
    call, arg, owner = operation.setup()
    # A full collection also empties the free lists, so that the objects the
    # operation makes come from the allocator and their failures are swept.
    gc.collect()
    result, exc, reached = attempt(call, arg, n)
    if exc is not None:
        assert not isinstance(exc, SystemError), f"allocation {n}: {exc!r}"
        assert isinstance(exc, MemoryError), f"allocation {n}: {exc!r}"
    else:
        assert operation.check(result), f"allocation {n}: wrong result"
    assert operation.recovers(owner), f"allocation {n}: broken afterwards"
    return reached


def growth(operation, n, runs):
    """The growth of the total reference count over `runs` runs."""
    gc.collect()
    before = sys.gettotalrefcount()
    for _ in range(runs):
        run(operation, n)
    gc.collect()
    return sys.gettotalrefcount() - before


@pytest.mark.parametrize("name", OPERATIONS)
def test_every_allocation_fails_in_turn(name, record_property):
    operation = OPERATIONS[name]
    leaks = {}
    # Everything alive now is left out of the collections that every run
    # makes: they then pass over what the run made alone.
    gc.collect()
    gc.freeze()
    gc.disable()
    try:
        for n in itertools.count():
            reached = run(operation, n)
            if CHECK_REFS:
                # The first run at each point may fill a cache for good (an
                # error's traceback entry, an interned name). Measuring moves
                # the count by a constant of its own, so what a second run
                # adds beyond one is what a run leaks.
                leaked = growth(operation, n, 2) - growth(operation, n, 1)
                if leaked > 0:
                    leaks[n] = leaked
            if not reached:
                break
    finally:
        gc.enable()
        gc.unfreeze()
    record_property("injection_points", n)
    print(f"{name}: {n} injection points")
    assert n > 0
    assert not leaks, f"references leaked at allocations (point: count) {leaks}"
