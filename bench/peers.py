"""The codecs Velto is timed beside, and the check that each gets the value right.

A peer that is not installed is left out with a line on stderr. Nothing is
timed of a peer before `check` has seen it give back the value it was given.
"""

import functools
import marshal
import pickle
import sys

PEER_ORDER = ("velto", "pytl", "marshal", "pickle", "msgpack", "msgspec")
# Velto.Codec in each wire mode, strict: timed beside Velto.tl, whose core it
# shares, rather than beside the peers.
CODEC_PEERS = ("codec_tl", "codec_compact")


class Peer:
    def __init__(self, name, label, encode, decode, version=""):
        self.name, self.label = name, label
        self.encode, self.decode = encode, decode
        self.version = version


def make_peers(parser, codec, wanted, document=None):
    peers = [
        Peer("velto", "Velto.tl TLParser", parser.pack, parser.unpack),
        Peer("pytl", "pure-Python TL (generated)", codec.pack, codec.unpack),
        Peer("marshal", f"marshal (version {marshal.version})", marshal.dumps, marshal.loads),
        Peer("pickle", "pickle (protocol 5)", functools.partial(pickle.dumps, protocol=5), pickle.loads),
    ]
    try:
        import msgpack

        peers.append(Peer("msgpack", "msgpack", functools.partial(msgpack.packb, use_bin_type=True),
                          functools.partial(msgpack.unpackb, raw=False), ".".join(map(str, msgpack.version))))
    except ImportError:
        print("msgpack is not installed: left out", file=sys.stderr)
    try:
        import msgspec

        peers.append(Peer("msgspec", "msgspec.msgpack", msgspec.msgpack.Encoder().encode,
                          msgspec.msgpack.Decoder().decode, msgspec.__version__))
    except ImportError:
        print("msgspec is not installed: left out", file=sys.stderr)
    if document is not None:
        from Velto import Codec

        for wire in ("tl", "compact"):
            native = Codec(document, wire=wire)
            peers.append(Peer(f"codec_{wire}", f"Velto.Codec (wire={wire!r}, strict)", native.encode,
                              native.decode))
    return [p for p in peers if p.name == "velto" or not wanted or p.name in wanted]


class WrongValue(AssertionError):
    """A peer did not give back the value it was given: nothing is timed."""


def require(ok, message):
    # Not `assert`: the checks must hold under `python -O` too.
    if not ok:
        raise WrongValue(message)


def check(name, value, tl_data, peers, decoded=None):
    """Each peer's encoding of `value` must decode to `value` again, a TL
    codec's to `decoded` (a value built by hand decodes with every field);
    the sizes."""
    velto = peers[0]
    decoded = value if decoded is None else decoded
    require(velto.decode(tl_data) == decoded, f"{name}: velto does not decode its own message")
    sizes = {}
    for peer in peers:
        data = peer.encode(value)
        if peer.name in ("pytl", "codec_compact"):
            require(data == tl_data, f"{name}: {peer.name}'s bytes differ from Velto's")
        if peer.name == "codec_tl":
            # The TL wire reads words signed and a Bool boxed: its value is
            # its own reading of the tree, which must encode to the same bytes.
            require(peer.encode(peer.decode(data)) == data, f"{name}: {peer.name} does not round-trip")
        else:
            tl_value = peer.name in ("velto", "pytl", "codec_compact")
            require(peer.decode(data) == (decoded if tl_value else value),
                    f"{name}: {peer.name} does not round-trip")
        sizes[peer.name] = len(data)
    return sizes
