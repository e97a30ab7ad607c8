"""Velto in five minutes: compile a schema, encode a message, read it back.

Run it with `make demo`.
"""

import json
from pprint import pprint

import Velto.tl as tl
from Velto import Codec, DecodeError, EncodeError

# A schema in its JSON form: constructors build values, methods are calls.
# Each entry has a 32-bit id (how it is known on the wire), a name, the type
# it belongs to, and its parameters in wire order. A parameter typed
# "flags.N?T" is present only when bit N of the "flags" word is set; the
# encoder computes that word from the values that are there.
SCHEMA = json.dumps({
    "constructors": [
        {"id": "-1412893418", "predicate": "user", "type": "User", "params": [
            {"name": "flags", "type": "#"},
            {"name": "flags2", "type": "#"},
            {"name": "id", "type": "long"},
            {"name": "bot", "type": "flags.0?true"},
            {"name": "first_name", "type": "flags.1?string"},
            {"name": "username", "type": "flags.2?string"},
            {"name": "premium", "type": "flags2.0?true"},
            {"name": "rating", "type": "flags2.1?double"},
        ]},
        {"id": "1213398744", "predicate": "chat", "type": "Chat", "params": [
            {"name": "id", "type": "long"},
            {"name": "title", "type": "string"},
            {"name": "members", "type": "Vector<User>"},
        ]},
        {"id": "-1787316584", "predicate": "message", "type": "Message", "params": [
            {"name": "flags", "type": "#"},
            {"name": "id", "type": "int"},
            {"name": "chat", "type": "Chat"},
            {"name": "from_id", "type": "long"},
            {"name": "date", "type": "int"},
            {"name": "text", "type": "string"},
            {"name": "reply_to", "type": "flags.0?int"},
            {"name": "attachment", "type": "flags.1?bytes"},
            {"name": "views", "type": "flags.2?int"},
        ]},
    ],
    "methods": [
        {"id": "1867341236", "method": "messages.sendMessage", "type": "Message", "params": [
            {"name": "chat_id", "type": "long"},
            {"name": "text", "type": "string"},
            {"name": "random_id", "type": "long"},
        ]},
    ],
})


def show(data: bytes, width: int = 16) -> None:
    for offset in range(0, len(data), width):
        chunk = data[offset:offset + width]
        print(f"  {offset:04x}  {chunk.hex(' ')}")


def main() -> None:
    codec = Codec(SCHEMA)

    ada = {"_": "user", "id": 1001, "first_name": "Ada", "username": "ada", "rating": 4.5}
    bot = {"_": "user", "id": 1002, "bot": True, "first_name": "Bot"}
    message = {
        "_": "message",
        "id": 42,
        "chat": {"_": "chat", "id": 777000, "title": "Engines \u2699", "members": [ada, bot]},
        "from_id": 1001,
        "date": 1766016000,
        "text": "Hello, Velto!",
        "attachment": b"\x89PNG\r\n",
    }

    data = codec.encode(message)
    print(f"encoded {len(data)} bytes:")
    show(data)

    decoded = codec.decode(data)
    print("\ndecoded:")
    pprint(decoded, sort_dicts=False)

    # Decoding fills in every parameter: absent conditional ones are None
    # (False for a flag-only "true"), and encoding the result gives the
    # same bytes back.
    assert decoded["reply_to"] is None and decoded["chat"]["members"][0]["bot"] is False
    assert codec.encode(decoded) == data
    print("\nround trip: encode(decode(data)) == data")

    call = codec.encode({"_": "messages.sendMessage", "chat_id": 7, "text": "hi", "random_id": 99})
    print(f"\na method call is encoded the same way ({len(call)} bytes): {call.hex(' ')}")

    # What does not fit the schema is refused, and the error says where.
    try:
        codec.encode({"_": "user", "id": "1001"})
    except EncodeError as error:
        print(f"\na wrong value is refused: {error}")
    try:
        codec.decode(data[:30])
    except DecodeError as error:
        print(f"a cut-off message is refused: {error}")

    # Velto.tl, the core the codec is built on, writes the same bytes for
    # this message: it has neither a Bool nor a negative number, which its
    # own wire writes otherwise.
    assert tl.TLParser(SCHEMA).pack(message) == data


if __name__ == "__main__":
    main()
