"""Throughput of pack and unpack on a few message shapes.

Run with `make bench` (extra arguments: `make bench ARGS="--seconds 2"`).
Each figure is the best of several rounds, so background noise only ever
makes it look worse, never better.
"""

import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

import quickstart  # noqa: E402  (the schema of the example)

import Velto.tl as tl  # noqa: E402

EXTRA = {
    "constructors": [
        {"id": 1, "predicate": "ints", "type": "Ints", "params": [{"name": "v", "type": "Vector<int>"}]},
        {"id": 2, "predicate": "texts", "type": "Texts", "params": [{"name": "v", "type": "Vector<string>"}]},
        {"id": 3, "predicate": "point", "type": "Point", "params": [
            {"name": "x", "type": "double"}, {"name": "y", "type": "double"}, {"name": "tag", "type": "long"}]},
    ],
}


def shapes():
    ada = {"_": "user", "id": 1001, "first_name": "Ada", "username": "ada", "rating": 4.5}
    bot = {"_": "user", "id": 1002, "bot": True, "first_name": "Bot"}
    message = {
        "_": "message", "id": 42, "from_id": 1001, "date": 1766016000,
        "chat": {"_": "chat", "id": 777000, "title": "Engines", "members": [ada, bot] * 10},
        "text": "Hello, Velto! " * 8, "attachment": b"\x89PNG\r\n" * 4,
    }
    return {
        "small object": {"_": "point", "x": 1.5, "y": -2.25, "tag": 7},
        "chat message (22 objects)": message,
        "1000 ints": {"_": "ints", "v": list(range(1000))},
        "200 texts": {"_": "texts", "v": [f"text number {i}" for i in range(200)]},
    }


def best_rate(run, seconds):
    """Calls per second, best of the rounds that fit in `seconds`."""
    calls = 1
    while True:
        start = time.perf_counter()
        for _ in range(calls):
            run()
        if time.perf_counter() - start > 0.05:
            break
        calls *= 2
    best = 0.0
    deadline = time.perf_counter() + seconds
    while time.perf_counter() < deadline:
        start = time.perf_counter()
        for _ in range(calls):
            run()
        best = max(best, calls / (time.perf_counter() - start))
    return best


def main():
    options = argparse.ArgumentParser(description=__doc__)
    options.add_argument("--seconds", type=float, default=1.0, help="time per figure")
    args = options.parse_args()

    schema = quickstart.json.loads(quickstart.SCHEMA)
    schema["constructors"] += EXTRA["constructors"]
    parser = tl.TLParser(schema)
    print(f"{'shape':28} {'bytes':>7} {'pack/s':>11} {'unpack/s':>11} {'pack MB/s':>10} {'unpack MB/s':>11}")
    for name, value in shapes().items():
        data = parser.pack(value)
        assert parser.pack(parser.unpack(data)) == data
        pack_rate = best_rate(lambda: parser.pack(value), args.seconds)
        unpack_rate = best_rate(lambda: parser.unpack(data), args.seconds)
        print(f"{name:28} {len(data):7d} {pack_rate:11,.0f} {unpack_rate:11,.0f} "
              f"{pack_rate * len(data) / 1e6:10.1f} {unpack_rate * len(data) / 1e6:11.1f}")


if __name__ == "__main__":
    main()
