import os
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings

# The shared model and helpers (testing/) live beside tests/, found from here
# wherever pytest runs: the wheel's suite runs from a folder outside the
# checkout.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from testing.support import LEAKCHECK, assert_no_leak, settled_leak  # noqa: E402

# Speed is measured by the benchmarks, never here: no example has a time
# limit. CI runs the same examples every time, so that a landing never
# depends on which inputs a run happened to draw.
settings.register_profile(
    "velto",
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
    derandomize=bool(os.environ.get("CI")),
)
settings.load_profile("velto")


def pytest_configure(config):
    config.addinivalue_line("markers", "no_leakcheck: not repeated by the reference-leak check")
    config.addinivalue_line("markers", "slow: takes more than a few seconds")


# Under the debug interpreter (make test-dbg) every plain test runs several
# more times, and the interpreter's total reference count must not grow
# across the measured runs (see testing.support.settled_leak).
@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item):
    if not LEAKCHECK or item.get_closest_marker("no_leakcheck") or getattr(
        item.obj, "is_hypothesis_test", False
    ):
        return (yield)
    leaked = settled_leak(item.runtest)
    result = yield
    assert_no_leak(leaked)
    return result


def pytest_report_header(config):
    import Velto

    return f"Velto from {os.path.dirname(Velto.__file__)}"


def pytest_sessionstart(session):
    # The wheel job (scripts/dev wheel) names the environment the wheel went
    # into: testing any other copy of Velto would prove nothing about it.
    prefix = os.environ.get("VELTO_INSTALLED")
    if prefix:
        import Velto

        where = os.path.realpath(Velto.__file__)
        if not where.startswith(os.path.realpath(prefix) + os.sep):
            pytest.exit(f"Velto was imported from {where}, not from {prefix}", returncode=1)
