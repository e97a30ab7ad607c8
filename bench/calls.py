"""The result of a call read as its type, beside the same objects boxed.

Run with `make bench-calls` (options through ARGS: --users N, --rounds R).

A method that answers `Vector<User>` answers a count and the users, with
no constructor id before them: `codec.decode(data, type="Vector<User>")`.
The same users boxed are a message of its own (`usersList users:Vector<User>`)
that `codec.decode(data)` reads. Both messages hold the same objects, so
the ratio of their times is what reading a message as a type costs beside
reading it as a boxed object: the type's parameter is found once (the codec
keeps it), then the same readers run. Both directions, `Velto.Codec` in
each wire mode; ratios taken within rounds as in run.py.
"""

import argparse
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from timing import ratio, run_timed  # noqa: E402

from Velto import Codec  # noqa: E402

SCHEMA = """
user#5a1e0f01 flags:# id:long first_name:flags.0?string last_name:flags.1?string
    username:flags.2?string bot:flags.3?true access_hash:flags.4?long lang:flags.5?string = User;
usersList#5a1e0f02 users:Vector<User> = UsersList;
---functions---
users.get#5a1e1001 id:Vector<long> = Vector<User>;
""".replace("\n    ", " ")


def users(n):
    return [{"_": "user", "id": 1000 + i, "first_name": f"name {i}", "last_name": None if i % 3 else "x",
             "username": f"user{i}", "bot": i % 7 == 0, "access_hash": (i * 2654435761) % 2**63, "lang": "en"}
            for i in range(n)]


def jobs(codec, n):
    """The four jobs of one codec, checked first: a figure is never taken
    of a call that gets the value wrong."""
    values = users(n)
    typed = codec.encode(values, type="Vector<User>")
    boxed = codec.encode({"_": "usersList", "users": values})
    assert codec.decode(typed, type="Vector<User>") == values
    assert codec.decode_result("users.get", typed) == values
    assert codec.decode(boxed)["users"] == values
    assert boxed[4:] == typed  # the same bytes, but for the id
    return {
        "decode, type=": {"fn": lambda d: codec.decode(d, type="Vector<User>"), "arg": typed},
        "decode, boxed": {"fn": codec.decode, "arg": boxed},
        "encode, type=": {"fn": lambda v: codec.encode(v, type="Vector<User>"), "arg": values},
        "encode, boxed": {"fn": codec.encode, "arg": {"_": "usersList", "users": values}},
    }


def main(argv=None):
    options = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    options.add_argument("--users", type=int, default=100, help="users in the result (default 100)")
    options.add_argument("--rounds", type=int, default=40, help="rounds of batches (default 40)")
    options.add_argument("--batch-ms", type=float, default=20, help="length of a batch (default 20)")
    options.add_argument("--check", action="store_true", help="check the jobs and time nothing")
    args = options.parse_args(argv)
    codecs = {wire: Codec.from_tl(SCHEMA, wire=wire) for wire in ("tl", "compact")}
    groups = {wire: jobs(codec, args.users) for wire, codec in codecs.items()}
    if args.check:
        print("checked: both messages give the same users in each wire mode")
        return 0
    run_timed([list(group.values()) for group in groups.values()], args.rounds, args.batch_ms * 1e6, False)
    print(f"{args.users} users; time per call, and the result read as its type over the same users boxed")
    print("| wire | decode, type= | decode, boxed | ratio | encode, type= | encode, boxed | ratio |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for wire, group in groups.items():
        row = [wire]
        for direction in ("decode", "encode"):
            a, b = group[f"{direction}, type="], group[f"{direction}, boxed"]
            row += [f"{a['median'] / 1e3:.2f} µs", f"{b['median'] / 1e3:.2f} µs", f"{ratio(a, b):.3f}"]
        print("| " + " | ".join(row) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
