"""The round trip of a call: messages of any type, the results of calls,
the service layer beside the API layer, packed objects, streams.

The golden bytes are written by hand from the language's rules: ids and
words little-endian, a boxed vector framed by 0x1cb5c415 and its count, a
bare one by its count alone, a bare object its fields without an id, a
packed object the gzip of a message in a byte string.
"""

import gzip
import pickle
import tracemalloc
from pathlib import Path

import pytest

from Velto import Codec, DecodeError, EncodeError, IncompleteError

DATA = Path(__file__).parent / "data"
API_TEXT = (DATA / "api.tl").read_text()
SERVICE_TEXT = (DATA / "service.tl").read_text()


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


@pytest.fixture(scope="module")
def api():
    return Codec.from_tl(API_TEXT)


@pytest.fixture(scope="module")
def service(api):
    return Codec.from_tl(SERVICE_TEXT, objects=api, binary=["handshake.pq"], packed=("packed", "data"))


ADA = {"_": "user", "id": 1, "name": "ada", "bot": False}
ADA_BYTES = "010f1e5a 01000000 0100000000000000 03616461"
BOB = {"_": "user", "id": 2, "name": None, "bot": True}
BOB_BYTES = "010f1e5a 02000000 0200000000000000"

# (type text, value, message)
TYPED = [
    ("Vector<long>", [5, -6], "15c4b51c 02000000 0500000000000000 faffffffffffffff"),
    ("vector<int>", [7], "01000000 07000000"),
    ("Vector<User>", [ADA, BOB], "15c4b51c 02000000 " + ADA_BYTES + BOB_BYTES),
    ("vector<User>", [BOB], "01000000 " + BOB_BYTES),
    ("Vector<Vector<int>>", [[1], []], "15c4b51c 02000000 15c4b51c 01000000 01000000 15c4b51c 00000000"),
    ("Bool", True, "b5757299"),
    ("Bool", False, "379779bc"),
    ("User", ADA, ADA_BYTES),
    ("%User", ADA, "01000000 0100000000000000 03616461"),
    ("user", ADA, "01000000 0100000000000000 03616461"),
    ("int", -2, "feffffff"),
    ("long", 2**40, "0000000000010000"),
    ("string", "ada", "03616461"),
    ("bytes", b"\x00\xff", "0200ff00"),
    ("int128", -1, "ff" * 16),
    ("true", True, ""),
]


@pytest.mark.parametrize("text, value, message", TYPED, ids=[f"{t}-{i}" for i, (t, _, _) in enumerate(TYPED)])
def test_a_message_of_any_type(api, text, value, message):
    assert api.encode(value, type=text) == h(message)
    assert api.decode(h(message), type=text) == value
    assert api.decode_from(h(message) * 2, len(h(message)), type=text) == (value, 2 * len(h(message)))


@pytest.mark.parametrize("text, reason", [
    ("Vector<Usr>", "no type or constructor of the schema is named 'Usr'"),
    ("Usr", "no type or constructor of the schema is named 'Usr'"),
    ("!X", "a call's place is no type of a message"),
    ("flags.0?int", "a type of a message has no condition and no NUL"),
    ("Vector<", "it is not a type"),
    ("Maybe<User>", "no type but Vector and vector takes a parameter"),
    ("vector<true>", "a vector of elements that can take no bytes cannot be read safely"),
])
def test_a_type_the_schema_cannot_read_is_refused_when_the_call_starts(api, text, reason):
    for call in (lambda: api.decode(b"", type=text), lambda: api.encode([], type=text),
                 lambda: api.iter_decode(b"", type=text)):
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == f"type '{text}': {reason}"
    with pytest.raises(TypeError, match="type must be a str"):
        api.decode(b"", type=b"User")


def test_compact_type_texts_are_read_as_velto_tl_reads_them():
    compact = Codec.from_tl(API_TEXT, wire="compact")
    assert compact.encode([1, 2], type="Vector<int>") == h("15c4b51c 02000000 01000000 02000000")
    assert compact.decode(h("01000000"), type="Bool") is True
    assert compact.decode(compact.encode(ADA, type="User"), type="User") == ADA


WRAPPED = {"_": "withLayer", "layer": 3, "query": {
    "_": "withClient", "app_id": 7, "version": "1.0", "query": {"_": "users.get", "id": [{"_": "inputUser", "id": 1}]}}}


@pytest.mark.parametrize("request_, result", [
    ("users.get", "Vector<User>"),
    ("users.getIds", "Vector<long>"),
    ("users.getFull", "User"),
    ("account.check", "Bool"),
    ({"_": "users.get", "id": []}, "Vector<User>"),
    (WRAPPED, "Vector<User>"),
    ({"_": "withLayer", "layer": 3, "query": {"_": "account.check", "name": "x"}}, "Bool"),
])
def test_the_result_of_a_call_through_its_wrappers(api, request_, result):
    assert api.result_type(request_) == result


@pytest.mark.parametrize("request_, error, detail", [
    ("withLayer", ValueError, "'withLayer' answers with what its 'query' answers: give the request, not its name"),
    ({"_": "withLayer", "layer": 3}, ValueError, "'withLayer' answers with what its 'query' answers, and the "
                                                  "request has none"),
    ("user", ValueError, "'user' is a constructor, not a method: it answers nothing"),
    ("users.nope", ValueError, "'users.nope' is not a method of the schema"),
    ({"id": 1}, ValueError, 'a request is a dict whose "_" names a method'),
    (5, TypeError, "a request is a method's name or a dict, not int"),
])
def test_a_call_without_a_result_is_refused(api, request_, error, detail):
    with pytest.raises(error) as raised:
        api.result_type(request_)
    assert str(raised.value) == detail


def test_decode_result_reads_the_answer_as_its_type(api):
    answer = h("15c4b51c 02000000 " + ADA_BYTES + BOB_BYTES)
    assert api.decode_result(WRAPPED, answer) == [ADA, BOB]
    assert api.decode_result("account.check", h("379779bc")) is False
    assert api.decode_result({"_": "users.getIds", "id": []}, h("15c4b51c 00000000")) == []
    # Answered as a boxed object, the same bytes are no object at all.
    with pytest.raises(DecodeError) as error:
        api.decode(answer)
    assert str(error.value) == ("at byte 0 in $: expected an object, got a vector (0x1cb5c415), whose type the "
                                "call must say: results=")


@pytest.fixture(scope="module")
def unknown_id_unpickled(api):
    # Pickled once: pickle's own caches settle over the first few dozen
    # errors it pickles, which the leak check would count against the test.
    with pytest.raises(DecodeError) as error:
        api.decode(h("ff0f1e5a"), type="User")
    return pickle.loads(pickle.dumps(error.value))


def test_an_unknown_id_says_what_the_place_expected(api, unknown_id_unpickled):
    for message, type_, detail in [
        ("ff0f1e5a", "User", "expected a constructor of type User, got unknown constructor 0x5a1e0fff"),
        ("ff0f1e5a", None, "expected an object, got unknown constructor 0x5a1e0fff"),
        ("15c4b51c 01000000 ff0f1e5a", "Vector<Update>",
         "expected a constructor of type Update, got unknown constructor 0x5a1e0fff"),
    ]:
        with pytest.raises(DecodeError) as error:
            api.decode(h(message), type=type_)
        assert not isinstance(error.value, IncompleteError)
        assert str(error.value).endswith(detail)
        assert error.value.constructor_id == 0x5A1E0FFF
    assert unknown_id_unpickled.constructor_id == 0x5A1E0FFF
    assert str(unknown_id_unpickled).endswith("got unknown constructor 0x5a1e0fff")
    # A name and a key that the schema lacks read alike.
    with pytest.raises(EncodeError) as error:
        api.encode({"_": "usr", "id": 1})
    assert str(error.value) == "$: 'usr' is not a constructor or method of the schema"
    with pytest.raises(EncodeError) as error:
        api.encode({"_": "inputUser", "id": 1, "nmae": "x"})
    assert str(error.value) == "$: 'nmae' is not a parameter of 'inputUser'"


# The five bodies of a container: an API update, a result of an object, a
# result of a Vector<User>, a result of an error, and a packed object.
UPDATE = {"_": "updateName", "user_id": 1, "name": "x"}
UPDATE_BYTES = "050f1e5a 0100000000000000 01780000"
PENDING = {11: {"_": "users.get", "id": [{"_": "inputUser", "id": 1}]},
           12: {"_": "withLayer", "layer": 3, "query": {"_": "account.check", "name": "ada"}}}


def results(obj):
    return PENDING[obj["req_id"]]


BODIES = [
    (UPDATE, UPDATE_BYTES),
    ({"_": "result", "req_id": 10, "result": ADA}, "01201e5a 0a00000000000000 " + ADA_BYTES),
    ({"_": "result", "req_id": 11, "result": [ADA]}, "01201e5a 0b00000000000000 15c4b51c 01000000 " + ADA_BYTES),
    ({"_": "result", "req_id": 13, "result": {"_": "error", "code": 400, "text": "bad"}},
     "01201e5a 0d00000000000000 02201e5a 90010000 03626164"),
]


def container_of(bodies, sizes=()):
    """A container of `bodies` ((value, message) pairs), each message's
    `bytes` its body's length unless `sizes` says otherwise."""
    value = {"_": "container", "messages": []}
    message = "03201e5a %02x000000" % len(bodies)
    for i, (body, body_bytes) in enumerate(bodies):
        size = sizes[i] if i < len(sizes) else len(h(body_bytes))
        value["messages"].append({"_": "message", "id": 100 + i, "seqno": i, "bytes": size, "body": body})
        message += " %02x00000000000000 %02x000000 %02x000000 " % (100 + i, i, size) + body_bytes
    return value, h(message)


def test_a_container_of_the_service_layer_with_api_bodies_both_ways(service):
    packed_bob = gzip.compress(h(BOB_BYTES), mtime=0)
    packed_bytes = "04201e5a %02x%s" % (len(packed_bob), packed_bob.hex())
    packed_bytes += "00" * (-(len(packed_bob) + 1) % 4)
    value, message = container_of(BODIES + [(BOB, packed_bytes)])
    # One decode reads all five; the packed object is read as what it packs.
    decoded = service.decode(message, results=results)
    assert decoded == value
    # The first four are written back byte for byte; the packed one is
    # written as this codec's options say (not packed: no pack_above).
    four, four_bytes = container_of(BODIES)
    assert service.encode(four, results=results) == four_bytes
    assert service.decode(four_bytes, results=results) == four
    # (The length of a message's body is a field of the message, as it was
    # read: the codec writes what it holds.)
    sizes = [m["bytes"] for m in decoded["messages"]]
    unpacked, unpacked_bytes = container_of(BODIES + [(BOB, BOB_BYTES)], sizes)
    assert service.encode(decoded, results=results) == unpacked_bytes
    # Both layers declare `message`: each reads its own.
    assert service.decode(h("03201e5a 00000000")) == {"_": "container", "messages": []}


def test_a_vector_at_an_object_place_needs_its_type_from_the_caller(service):
    body = {"_": "result", "req_id": 11, "result": [ADA]}
    message = service.encode(body, results=results)
    with pytest.raises(DecodeError, match=r"\$\.result: expected an object, got a vector"):
        service.decode(message)
    with pytest.raises(EncodeError) as error:
        service.encode(body)
    assert error.value.path == "$.result"
    # What the caller gives may be a type text as well as a request.
    assert service.decode(message, results=lambda obj: "Vector<User>") == body
    with pytest.raises(DecodeError) as error:
        service.decode(message, results=lambda obj: 5)
    assert "results= gives a type text or a request, not int" in str(error.value)
    with pytest.raises(DecodeError) as error:
        service.decode(message, results=lambda obj: PENDING[99])
    assert isinstance(error.value.__cause__, KeyError)
    # The result of a call of the other schema, decoded by it.
    assert service.decode_result(PENDING[12], h("b5757299")) is True


# Pickled once: unpickling looks names up by texts it makes, which the
# interpreter's attribute cache keeps a while, as the leak check would see.
@pytest.fixture(scope="module")
def unpickled(service):
    return pickle.loads(pickle.dumps(service))


def test_a_codec_of_two_schemas_pickles_with_its_options(unpickled):
    value, message = container_of(BODIES)
    again = unpickled
    assert again.decode(message, results=results) == value
    assert again.encode(value, results=results) == message


def test_binary_string_fields(api, service):
    handshake = {"_": "handshake", "nonce": 1, "server_nonce": -1, "pq": b"\xff\x00\x17", "fingerprints": [9]}
    message = h("05201e5a 01" + "00" * 15 + "ff" * 16 + " 03ff0017 15c4b51c 01000000 0900000000000000")
    assert service.encode(handshake) == message
    assert service.decode(message) == handshake
    # Elsewhere text that is not UTF-8 stays an error at its path, which
    # says how to read it as bytes.
    plain = Codec.from_tl(SERVICE_TEXT, objects=api)
    with pytest.raises(DecodeError) as error:
        plain.decode(message)
    assert error.value.path == "$.pq"
    assert str(error.value).endswith("(if it holds bytes: Codec(..., binary=['handshake.pq']))")
    for binary, detail in [(["handshake.nonce"], "names no parameter of type string"),
                           (["nope.pq"], "names no parameter of type string"), ([5], "binary takes 'entry.param'")]:
        with pytest.raises((ValueError, TypeError), match=detail):
            Codec.from_tl(SERVICE_TEXT, binary=binary)


def test_packed_objects_and_a_packed_vector_result(api):
    service = Codec.from_tl(SERVICE_TEXT, objects=api, packed=("packed", "data"), pack_above=16)
    # A result whose object is bigger than 16 bytes is written packed, and
    # read back as what it packs; a smaller one as it is.
    big = {"_": "result", "req_id": 11, "result": [ADA, ADA]}
    message = service.encode(big, results=results)
    assert message[12:16] == h("04201e5a")
    assert gzip.decompress(message[17:17 + message[16]]) == h("15c4b51c 02000000 " + ADA_BYTES + ADA_BYTES)
    assert service.decode(message, results=results) == big
    small = {"_": "result", "req_id": 13, "result": {"_": "error", "code": 1, "text": ""}}
    assert service.encode(small) == h("01201e5a 0d00000000000000 02201e5a 01000000 00000000")
    # Packed by hand, nested, or as zlib data: read the same.
    inner = gzip.compress(h("15c4b51c 01000000 " + ADA_BYTES), mtime=0)
    outer = service.encode({"_": "packed", "data": inner})
    twice = service.encode({"_": "packed", "data": gzip.compress(outer, mtime=0)})
    for packed in (outer, twice):
        body = h("01201e5a 0b00000000000000") + packed
        assert service.decode(body, results=results) == {"_": "result", "req_id": 11, "result": [ADA]}


def test_the_other_schemas_objects_are_written_as_they_are_read_unpacked_inside():
    # The other schema's places of any object hold its own objects: packing
    # happens at this schema's places, where a packed object is read.
    notes = Codec.from_tl("note#5a1e3001 text:string about:Object = Note;\nend#5a1e3002 = Note;")
    service = Codec.from_tl(SERVICE_TEXT, objects=notes, packed=("packed", "data"), pack_above=0)
    inner = {"_": "note", "text": "b", "about": {"_": "note", "text": "c", "about": {"_": "end"}}}
    value = {"_": "result", "req_id": 1, "result": {"_": "note", "text": "a", "about": inner}}
    message = service.encode(value)
    assert message[12:16] == h("04201e5a")
    packed = gzip.decompress(message[17:17 + message[16]])
    assert packed == notes.encode(value["result"])
    assert service.decode(message) == value
    # An object of the other schema at the top, as it is.
    assert service.encode(inner) == notes.encode(inner)
    assert service.decode(service.encode(inner)) == inner


# (packed data, the path of the error, what it says). The place is the
# packing object, in the value as far as it is read.
@pytest.mark.parametrize("data, path, detail", [
    (b"not gzip", "$.result", "the packed data is no gzip data"),
    (gzip.compress(b"")[:-4], "$.result", "the packed data ends before its gzip stream does"),
    (gzip.compress(h(BOB_BYTES)) + b"junk", "$.result", "4 bytes follow the gzip stream of the packed data"),
    (gzip.compress(h(BOB_BYTES)[:-4]), "$.result.id",
     "in the packed message, at byte 8: the packed message ends inside a value"),
    (gzip.compress(h(BOB_BYTES) + b"\0\0\0\0"), "$.result",
     "in the packed message, at byte 16: 4 bytes left after the packed"),
    (gzip.compress(h("ff0f1e5a")), "$.result", "in the packed message, at byte 0: expected an object, got unknown"),
])
def test_packed_data_that_is_wrong_is_refused_where_it_is(service, data, path, detail):
    message = h("01201e5a 0100000000000000") + service.encode({"_": "packed", "data": data})
    with pytest.raises(DecodeError) as error:
        service.decode(message)
    assert not isinstance(error.value, IncompleteError)
    assert (error.value.position, error.value.path) == (12, path)
    assert detail in str(error.value)


@pytest.mark.no_leakcheck  # tracemalloc's own bookkeeping
def test_a_decompression_bomb_is_refused_with_memory_bounded(api):
    limit = 4 << 20
    service = Codec.from_tl(SERVICE_TEXT, objects=api, packed=("packed", "data"), packed_limit=limit,
                            packed_ratio=1 << 20)
    bomb = service.encode({"_": "packed", "data": gzip.compress(bytes(256 << 20), mtime=0)})
    assert len(bomb) < 300_000
    tracemalloc.start()
    try:
        with pytest.raises(DecodeError, match=f"inflates past {limit} bytes"):
            service.decode(bomb)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # The bound, a block of output, the bomb itself: never what it claims.
    assert peak < limit + (3 << 20)
    # The ratio bounds a small packed message that inflates a lot.
    default = Codec.from_tl(SERVICE_TEXT, objects=api, packed=("packed", "data"))
    with pytest.raises(DecodeError, match="inflates past"):
        default.decode(bomb)
    # And the limit holds for all the packed messages of a call together.
    two = Codec.from_tl(SERVICE_TEXT, objects=api, packed=("packed", "data"), packed_limit=40)
    one = two.encode({"_": "packed", "data": gzip.compress(h(BOB_BYTES))})
    value, message = container_of([(None, one.hex()), (None, one.hex()), (None, one.hex())])
    with pytest.raises(DecodeError, match="inflates past"):
        two.decode(message)


# Text that compresses a little: its packed data is fed to zlib in many
# pieces, and inflates in many blocks.
LONG_TEXT = " ".join(f"{i * 2654435761 % 10**9:x}" for i in range(400_000))
LONG_ERROR = {"_": "error", "code": 500, "text": LONG_TEXT}


def test_a_packed_object_of_many_pieces_reads_whole_and_its_faults_are_found(service):
    message = service.encode(LONG_ERROR)
    data = gzip.compress(message, mtime=0)
    assert len(data) > 4 * 64 * 1024 and len(message) > 2 << 20
    packed = service.encode({"_": "packed", "data": data})
    assert service.decode(packed) == LONG_ERROR
    for wrong, detail in [(data + b"\0" * 70_000, "70000 bytes follow the gzip stream"),
                          (data[:len(data) // 2], "ends before its gzip stream does"),
                          (data[:-1], "ends before its gzip stream does")]:
        with pytest.raises(DecodeError, match=detail):
            service.decode(service.encode({"_": "packed", "data": wrong}))


def test_inside_a_packed_message_errors_keep_their_kind(api, service):
    # A packed message is a level of nesting: within the bound it reads,
    # past it the depth bound passes as it is, however deep the packing goes.
    deep = api.encode(ADA)
    for levels in range(1, 1001):
        deep = service.encode({"_": "packed", "data": gzip.compress(deep, mtime=0)})
        if levels == 900:
            assert service.decode(deep) == ADA
    with pytest.raises(RecursionError):
        service.decode(deep)
    # Text that is no UTF-8 is told as it is outside one, with its hint.
    bad = service.encode({"_": "user", "id": 5, "name": "\u00e9"}).replace("\u00e9".encode(), b"\xc3(")
    with pytest.raises(DecodeError) as error:
        service.decode(service.encode({"_": "packed", "data": gzip.compress(bad)}))
    assert error.value.path == "$.name"
    assert "in the packed message, at byte 16: UnicodeDecodeError: 'utf-8' codec can't decode" in str(error.value)
    assert str(error.value).endswith("(if it holds bytes: Codec(..., binary=['user.name']))")
    # Its cause is the UnicodeDecodeError, not the report of the packing
    # object that was made from it.
    assert type(error.value.__cause__) is UnicodeDecodeError


def test_a_packing_object_of_the_other_schema_is_an_object_of_it(service):
    holder = Codec.from_tl("holder#5a1e3001 x:Object = Holder;", objects=service)
    value = {"_": "holder", "x": {"_": "packed", "data": gzip.compress(b"\0" * 8, mtime=0)}}
    assert holder.decode(holder.encode(value)) == value


def test_input_that_ends_in_a_vector_id_is_incomplete(api):
    for cut in range(1, 4):
        with pytest.raises(IncompleteError):
            api.decode(h("15c4b51c")[:cut], type="Vector<User>")


def test_bounds_as_large_as_an_int_takes_still_read_what_fits(api):
    for bounds in ({"packed_limit": 2**63 - 1}, {"packed_ratio": 2**63 - 1}, {"packed_limit": 0}):
        codec = Codec.from_tl(SERVICE_TEXT, objects=api, packed=("packed", "data"), **bounds)
        message = codec.encode({"_": "packed", "data": gzip.compress(h(BOB_BYTES))})
        if bounds.get("packed_limit") == 0:
            with pytest.raises(DecodeError, match="inflates past 0 bytes"):
                codec.decode(message)
        else:
            assert codec.decode(message) == BOB


def test_options_that_do_not_fit_are_refused(api):
    for kwargs, error, detail in [
        ({"packed": ("result", "req_id")}, ValueError, "binary: 'result.req_id' names no parameter of type string"),
        ({"packed": ("ping", "ping_id")}, ValueError, "binary: 'ping.ping_id' names no parameter of type string"),
        ({"packed": ("packed",)}, TypeError, "packed is (the packing constructor's name, its field's name)"),
        ({"pack_above": 10}, ValueError, "pack_above needs packed="),
        ({"packed": ("packed", "data"), "packed_limit": -1}, ValueError, "packed_limit must be an int of 0 or more"),
        ({"objects": "api"}, TypeError, "objects must be a Codec, not str"),
        ({"objects": Codec.from_tl(API_TEXT, wire="compact")}, ValueError,
         "objects must be a Codec of the same wire ('tl')"),
    ]:
        with pytest.raises(error) as raised:
            Codec.from_tl(SERVICE_TEXT, **kwargs)
        assert str(raised.value).startswith(detail)


def test_every_prefix_of_a_message_is_incomplete_and_no_corrupt_byte_is(service):
    value, message = container_of(BODIES)
    for cut in range(len(message)):
        with pytest.raises(IncompleteError) as error:
            service.decode(message[:cut], results=results)
        assert error.value.position <= cut
    # A corrupt byte is no cut: more bytes would not mend it.
    for at, byte in [(0, 0xFF), (24, 0xFF), (68, 0xEE)]:
        corrupt = bytearray(message)
        corrupt[at] = byte
        with pytest.raises(DecodeError) as error:
            service.decode(bytes(corrupt), results=results)
        assert not isinstance(error.value, IncompleteError)


def test_iter_decode_reads_a_stream_and_waits_for_the_rest(service):
    messages = [service.encode(body, results=results) for body, _ in BODIES]
    stream = b"".join(messages)
    assert list(service.iter_decode(stream, results=results)) == [body for body, _ in BODIES]
    assert list(service.iter_decode(stream, len(messages[0]), results=results)) == [b for b, _ in BODIES[1:]]
    assert list(service.iter_decode(b"")) == []
    # A reader of a socket: what has come so far, then the rest.
    buffer = bytearray(stream[:-3])
    it = service.iter_decode(buffer, results=results)
    got = []
    with pytest.raises(IncompleteError):
        for value in it:
            got.append(value)
    assert got == [b for b, _ in BODIES[:-1]]
    assert it.offset == len(stream) - len(messages[-1])
    buffer.extend(stream[-3:])
    assert list(it) == [BODIES[-1][0]]
    assert it.offset == len(stream)
    # Messages of a type of their own.
    longs = b"".join(service.encode([i], type="Vector<long>") for i in range(3))
    assert list(service.iter_decode(longs, type="Vector<long>")) == [[0], [1], [2]]
