import gc
import os
import sys

import pytest

# Under the debug interpreter (make test-dbg) every plain test runs several
# more times, and the interpreter's total reference count must not grow
# across the measured runs.
LEAKCHECK = os.environ.get("VELTO_REFLEAK") == "1" and hasattr(sys, "gettotalrefcount")
WARMUP_RUNS = 2
MEASURED_RUNS = 3


def pytest_configure(config):
    config.addinivalue_line("markers", "no_leakcheck: not repeated by the reference-leak check")
    config.addinivalue_line("markers", "bigmem: needs several GiB of memory")


def _growth(run):
    gc.collect()
    before = sys.gettotalrefcount()
    for _ in range(MEASURED_RUNS):
        run()
    gc.collect()
    return sys.gettotalrefcount() - before


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item):
    if not LEAKCHECK or item.get_closest_marker("no_leakcheck") or getattr(
        item.obj, "is_hypothesis_test", False
    ):
        return (yield)
    for _ in range(WARMUP_RUNS):
        item.runtest()
    # The measurement itself moves the count by a constant: it is taken once
    # around nothing and subtracted.
    leaked = _growth(item.runtest) - _growth(lambda: None)
    result = yield
    assert leaked <= 0, f"{leaked} references leaked over {MEASURED_RUNS} runs"
    return result
