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


# How a fault shows: "plain" (the target fails), "sanitizer" (only a
# sanitizer sees it: looked for in that build alone, in a process of its
# own) or "crash" (the process dies: always in a process of its own).
# fault: (target, input, how it shows).
FAULTS: dict[str, tuple[str, bytes, str]] = {}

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
def test_known_fault_still_shows(fault):
    target, data, how = FAULTS[fault]
    getattr(targets, target)(data)  # stepped over, the input passes
    if how != "plain":
        if how == "sanitizer" and not SANITIZED:
            pytest.skip("only a sanitizer sees this fault")
        shown = subprocess.run([sys.executable, "-c", SHOW_FAULT, str(FUZZ), str(FUZZ.parent),
                                fault, target, data.hex()], capture_output=True, text=True)
        assert shown.returncode == 0, shown.stderr[-3000:]
        return
    # In place: the targets' modules share the one set (fuzz/targets.py).
    targets.KNOWN_FAULTS.discard(fault)
    try:
        getattr(targets, target)(data)
    finally:
        targets.KNOWN_FAULTS.add(fault)
