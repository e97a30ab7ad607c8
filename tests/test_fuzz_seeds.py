"""The fuzz targets over their seed corpora, in the plain suite.

Each file of fuzz/corpus/<target>/ is one input of that target (see
fuzz/targets.py): a decode compared with the model decoder and its round
trip, a compile in both forms with its probe, a pack of a grammar-built
value, the same for Velto.Codec in both wire modes (decode, encode), the
TL-mode compile of a JSON document (resolve), a message of a type text
(typed), a service schema's message beside an API schema's (services) and
packed objects, whole, damaged and bombs (packed). An input that once made a
fuzzer crash is kept there as well, so it runs on every build, under the
sanitizers and under the reference-leak check too.

A fault of the native code that is found and not yet fixed is named in
targets.KNOWN_FAULTS, which the targets step over, and its input is kept
here rather than in the corpus: with the fault no longer stepped over, the
input must fail its target. Once the fault is fixed that test passes, which
as a strict xfail fails the suite: the name then leaves KNOWN_FAULTS, and
the input moves into the corpus. A fault that only a sanitizer sees is
looked for in the sanitizer build alone, in a process of its own, which its
report ends.
"""

import os
import struct
import subprocess
import sys
from pathlib import Path

import pytest

FUZZ = Path(__file__).resolve().parent.parent / "fuzz"
sys.path.insert(0, str(FUZZ))

import targets  # noqa: E402

sys.path.remove(str(FUZZ))

SEEDS = sorted((path.parent.name, path.name) for path in (FUZZ / "corpus").glob("*/*"))


@pytest.mark.parametrize("target, name", SEEDS)
def test_seed_passes_its_target(target, name):
    getattr(targets, target)((FUZZ / "corpus" / target / name).read_bytes())


def _word(value):
    return struct.pack("<I", value)


def _cut_in_vector_id():
    """TLFORMS's smallest "all" cut two bytes into its first vector's id."""
    message = targets.tl_codecs[True].encode({
        "_": "all", "i": 0, "l": 0, "u": 0, "d": 0.0, "s": "", "b": b"", "ok": True, "t": True,
        "i128": 0, "i256": 0, "vi": [], "vl": [], "vbool": [], "vs": [], "vb": [], "vw": [],
        "vwn": [], "vvi": [], "vo": [], "vn": [], "vf": [], "o": {"_": "leaf", "n": 0, "s": ""},
        "w": {"x": 0, "y": 0, "h": 0, "d": 0.0}, "w2": {"x": 0, "y": 0, "h": 0, "d": 0.0},
        "any": {"_": "all.get", "id": 0, "which": [], "hint": {"_": "node", "value": {
            "_": "leaf", "n": 0, "s": ""}}, "w": {"x": 0, "y": 0, "h": 0, "d": 0.0}},
        "obj": {"_": "empty"}, "unk": {"_": "empty"}})
    return message[:message.index(_word(0x1CB5C415)) + 2]


# How a fault shows: "plain" (the target fails), "sanitizer" (only a
# sanitizer sees it: looked for in that build alone, in a process of its
# own) or "crash" (the process dies: always in a process of its own).
# fault: (target, input, how it shows).
GROUP = targets.api_codec.encode({"_": "group", "id": 7, "title": "g", "members": [
    {"_": "user", "id": 5, "name": "ann", "bot": False}]})


def _bad_text_packed():
    """A user whose name is no UTF-8, packed."""
    user = bytearray(targets.api_codec.encode({"_": "user", "id": 5, "name": "\u00e9", "bot": False}))
    user[user.index("\u00e9".encode()) + 1] = 0x28
    return bytes([0, 0, 0]) + bytes(user)


# Notes that each hold the next, past the nesting bound, packed.
DEEP_NOTES = (bytes([0, 0, 0]) + (_word(0x6A000003) + _word(0)) * 1200 + _word(0x5E000007)
              + bytes(8))

FAULTS: dict[str, tuple[str, bytes, str]] = {
    "cut-vector-id": ("decode", _cut_in_vector_id(), "plain"),
    # A group decoded, then written again with pack_above=16.
    "pack-above-repacks": ("packed", bytes([0, 0, 1]) + GROUP, "plain"),
    # A packed group as a call's result, inside an API note.
    "other-codec-packing": ("packed", bytes([32, 0, 1]) + GROUP, "crash"),
    "packed-text-detail": ("packed", _bad_text_packed(), "plain"),
    "packed-wraps-passing": ("packed", DEEP_NOTES, "plain"),
}

# The sanitizer build's suite runs with the sanitizers' runtimes preloaded.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

SHOW_FAULT = """
import sys
sys.path[:0] = [sys.argv[1], sys.argv[2]]
import targets
targets.KNOWN_FAULTS.discard(sys.argv[3])
getattr(targets, sys.argv[4])(bytes.fromhex(sys.argv[5]))
"""


def test_every_known_fault_has_its_input():
    assert set(FAULTS) == targets.KNOWN_FAULTS


@pytest.mark.xfail(strict=True, raises=AssertionError, reason="a fault of the native code")
@pytest.mark.parametrize("fault", sorted(FAULTS))
def test_known_fault_still_shows(fault, monkeypatch):
    target, data, how = FAULTS[fault]
    getattr(targets, target)(data)  # stepped over, the input passes
    if how != "plain":
        if how == "sanitizer" and not SANITIZED:
            pytest.skip("only a sanitizer sees this fault")
        shown = subprocess.run([sys.executable, "-c", SHOW_FAULT, str(FUZZ), str(FUZZ.parent),
                                fault, target, data.hex()], capture_output=True, text=True)
        assert shown.returncode == 0, shown.stderr[-3000:]
        return
    monkeypatch.setattr(targets, "KNOWN_FAULTS", targets.KNOWN_FAULTS - {fault})
    getattr(targets, target)(data)
