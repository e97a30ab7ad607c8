from helpers import entry, parser


def test_round_trip():
    p = parser(entry("pair", 0x11223344, ("a", "int"), ("b", "string")))
    data = p.pack({"_": "pair", "a": 5, "b": "ab"})
    assert data == bytes.fromhex("44332211 05000000 02616200")
    assert p.unpack(data) == {"_": "pair", "a": 5, "b": "ab"}
