"""The fuzz targets over their seed corpora, in the plain suite.

Each file of fuzz/corpus/<target>/ is one input of that target (see
fuzz/targets.py): a decode compared with the model decoder and its round
trip, a compile in both forms with its probe, a pack of a grammar-built
value. An input that once made a fuzzer crash is kept there as well, so it
runs on every build, under the sanitizers and under the reference-leak
check too.
"""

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
