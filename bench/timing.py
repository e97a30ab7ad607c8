"""Batches of calls, interleaved rounds, and ratios taken within a round.

How the figures are taken, and why, is at the top of run.py.
"""

import gc
import random
import statistics
import time
from itertools import repeat


def batch(fn, arg, calls, collect):
    if collect:
        gc.collect()
    start = time.perf_counter_ns()
    for _ in repeat(None, calls):
        fn(arg)
    return time.perf_counter_ns() - start


def calibrate(fn, arg, batch_ns):
    """Calls in a batch of about `batch_ns`."""
    start = time.perf_counter_ns()
    fn(arg)
    once = max(time.perf_counter_ns() - start, 1)
    calls = max(1, int(batch_ns / once))
    # A second, longer look: the first call pays for warming caches.
    elapsed = batch(fn, arg, calls, False)
    return max(1, round(calls * batch_ns / max(elapsed, 1)))


def timed(groups, rounds, batch_ns, collect, seed=1):
    """Times every job of `groups` (lists of jobs), one batch a round.

    Each round visits the groups in a new order and runs the jobs of a group
    one right after the other, also in a new order, so that jobs whose times
    are compared (the peers on one shape) run close together, under the same
    conditions. `job["samples"]` gets the ns per call of each round.
    """
    jobs = [job for group in groups for job in group]
    for job in jobs:
        job["calls"] = calibrate(job["fn"], job["arg"], batch_ns)
        job["samples"] = []
    rng = random.Random(seed)
    order = [list(group) for group in groups]
    for _ in range(rounds):
        rng.shuffle(order)
        for group in order:
            rng.shuffle(group)
            for job in group:
                ns = batch(job["fn"], job["arg"], job["calls"], collect)
                job["samples"].append(ns / job["calls"])
    for job in jobs:
        job["median"] = statistics.median(job["samples"])
        q = statistics.quantiles(job["samples"], n=4) if len(job["samples"]) > 1 else [job["median"]] * 3
        job["spread"] = (q[2] - q[0]) / job["median"] if job["median"] else 0.0


def run_timed(groups, rounds, batch_ns, no_gc):
    # The inputs are built: out of the collector's view from here on.
    gc.collect()
    gc.freeze()
    if no_gc:
        gc.disable()
    try:
        timed(groups, rounds, batch_ns, collect=not no_gc)
    finally:
        gc.enable()
        gc.unfreeze()


def ratio(a, b, scale=1.0):
    """a's time over b's: the median over the rounds of the ratio within each
    round, which a change of the machine's speed between rounds (other load,
    the clock) cancels out of. `scale` multiplies every ratio."""
    return statistics.median(x / y * scale for x, y in zip(a["samples"], b["samples"]))
