"""Decoded dicts without their absent fields, beside the dicts that hold them.

Run with `make bench-absent` (options through ARGS: --rounds R, --shapes).

A record's conditional fields that its flag words leave absent decode to
None (False for a `true` flag), so a sparse record gives a dict of every
parameter. `Codec(..., absent="omit")` leaves them out: fewer keys to store
and, for a wide record, a small dict built key by key instead of its whole
layout copied. For every shape of the benchmark (bench/shapes.py), in each
wire mode, the same message is decoded by a strict codec that fills absent
fields in and by one that leaves them out; the table gives the shape's keys
per object, the share of them that are absent, both times and their ratio
(taken within rounds, as in run.py). Each codec's value is checked first:
the dict without absent keys is the full one less exactly those keys, and
both encode to the message.

In the same rounds it times the C API floor (bench/floor.c, where a C
compiler can build it; --no-floor leaves it out) making the smaller dicts,
each text decoded from its UTF-8 as any decoder of the wire must: the
least that a decode leaving absent fields out could cost. The decode that
leaves them out is held to at most TARGET times that floor, a ratio taken
within rounds; the table marks each shape, and the lines under it say
which meet it.
"""

import argparse
import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import schema  # noqa: E402
import shapes  # noqa: E402
from floor import check_floor, load_floor  # noqa: E402
from timing import ratio, run_timed  # noqa: E402

from Velto import Codec  # noqa: E402

# The decode that leaves absent fields out, over the floor's build of the
# smaller dicts it returns (texts decoded): at most this.
TARGET = 1.15


def dicts(value):
    """Every dict in `value`."""
    if isinstance(value, dict):
        yield value
        for item in value.values():
            yield from dicts(item)
    elif isinstance(value, list):
        for item in value:
            yield from dicts(item)


def statistics(full, omitted):
    """Keys per object and the share of them that are absent, from the full
    value and the one without absent fields."""
    keys = sum(len(d) - 1 for d in dicts(full))
    kept = sum(len(d) - 1 for d in dicts(omitted))
    objects = sum(1 for _ in dicts(full))
    return keys / objects, (keys - kept) / keys if keys else 0.0


def left_out(full, omitted):
    if isinstance(full, dict):
        return (isinstance(omitted, dict) and list(omitted) == [k for k in full if k in omitted]
                and all(full[k] is None or full[k] is False for k in full.keys() - omitted.keys())
                and all(left_out(full[k], omitted[k]) for k in omitted))
    if isinstance(full, list):
        return len(full) == len(omitted) and all(map(left_out, full, omitted))
    return full == omitted


def jobs(names, floor=None):
    """For each wire mode and shape, its statistics and the pair of decodes
    to time, checked first: a figure is never taken of a wrong value. With
    `floor` (bench/floor.c), a third job: its build of the smaller dicts,
    from a plan that decodes each text, checked to make them again."""
    document = schema.document()
    rows, groups = [], []
    for wire in ("tl", "compact"):
        filled, omitting = Codec(document, wire=wire), Codec(document, wire=wire, absent="omit")
        for name in names:
            message = filled.encode(shapes.build(name))
            full, omitted = filled.decode(message), omitting.decode(message)
            assert left_out(full, omitted), name
            assert filled.encode(omitted) == omitting.encode(full) == message, name
            rows.append((wire, name, *statistics(full, omitted)))
            group = [{"fn": filled.decode, "arg": message}, {"fn": omitting.decode, "arg": message}]
            if floor is not None:
                plan = check_floor(f"{wire} {name}", omitted, floor, texts=True)
                group.append({"fn": floor.build, "arg": plan})
            groups.append(group)
    return rows, groups


def main(argv=None):
    options = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    options.add_argument("--rounds", type=int, default=40, help="rounds of batches (default 40)")
    options.add_argument("--batch-ms", type=float, default=20, help="length of a batch (default 20)")
    options.add_argument("--shapes", help="comma-separated shapes (default all but the file chunk)")
    options.add_argument("--check", action="store_true", help="check the values and time nothing")
    options.add_argument("--no-floor", action="store_true", help="leave out the C API floor (bench/floor.c)")
    options.add_argument("--cpu", type=int, help="pin the process to this CPU (default: no pinning)")
    args = options.parse_args(argv)
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    names = args.shapes.split(",") if args.shapes else [
        name for name in shapes.SHAPES if name != "chunk" and name not in shapes.HAND_BUILT]
    floor = None if args.no_floor else load_floor()
    rows, groups = jobs(names, floor)
    if args.check:
        print("checked: every shape decodes to the same value less its absent keys, in each wire mode"
              + (", and the floor makes the smaller dicts" if floor else ""))
        return 0
    run_timed(groups, args.rounds, args.batch_ms * 1e6, False)
    print("decode of each shape by a strict codec: absent fields filled in, and left out"
          + (f"; left out beside the C API floor's build of the smaller dicts, texts decoded "
             f"(target: at most {TARGET:.2f} times it)" if floor else ""))
    head = "| wire | shape | keys per object | absent | filled in | left out | left out ÷ filled in |"
    rule = "|---|---|---:|---:|---:|---:|---:|"
    if floor:
        head += " floor of the smaller dicts | left out ÷ that floor | target |"
        rule += "---:|---:|:---:|"
    print(head)
    print(rule)
    met = {}
    for (wire, name, keys, absent), group in zip(rows, groups):
        fill, omit = group[:2]
        line = (f"| {wire} | {name} | {keys:.1f} | {absent:.0%} | {fill['median'] / 1e3:.2f} µs "
                f"| {omit['median'] / 1e3:.2f} µs | {ratio(omit, fill):.3f} |")
        if floor:
            over = ratio(omit, group[2])
            met.setdefault(wire, []).append((name, over <= TARGET))
            line += f" {group[2]['median'] / 1e3:.2f} µs | {over:.3f} | {'met' if over <= TARGET else 'missed'} |"
        print(line)
    for wire, marks in met.items():
        meet = [name for name, ok in marks if ok]
        miss = [name for name, ok in marks if not ok]
        print(f"{wire}: left out ≤ {TARGET:.2f} × its floor: {len(meet)} of {len(marks)} shapes"
              f" ({', '.join(meet) or 'none'}); missed: {', '.join(miss) or 'none'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
