"""Machine instructions per decoded and per encoded object, counted by callgrind.

Run with `make profile` (options through ARGS, e.g. `make profile ARGS="--reps 50"`).

Four runs of this same script under `valgrind --tool=callgrind`, on the page
of 100 posts (bench/shapes.py): one that unpacks the message --reps times,
one that packs the value --reps times, and for each a baseline that does
everything else (start-up, schema compile, generating the value, the loop)
but calls a builtin that does nothing in place of the codec. The difference
of the instruction counts, over reps times the objects in the message, is
what one object costs. The count includes freeing the previous result, as a
caller's loop pays it. Instructions are counted, not timed, so a figure is
the same on every run (string hashing is fixed with PYTHONHASHSEED=0).
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

MODES = ("unpack", "unpack-baseline", "pack", "pack-baseline")


def worker(mode, reps, shape, wire=None):
    import schema
    import shapes

    import Velto.tl as tl

    if wire:
        from Velto import Codec

        codec = Codec(schema.document(), wire=wire)
        encode, decode = codec.encode, codec.decode
    else:
        parser = tl.TLParser(schema.json_text())
        encode, decode = parser.pack, parser.unpack
    value = shapes.build(shape)
    data = encode(value)
    if mode.startswith("unpack"):
        call, arg = decode, data
    else:
        call, arg = encode, value
    call(arg)  # the first call sizes the parser's block: not counted below
    if mode.endswith("baseline"):
        call = id
    result = None
    for _ in range(reps):
        result = call(arg)
    del result


def count(mode, reps, shape, out_dir, wire=None):
    out = out_dir / f"callgrind.{mode}.out"
    env = dict(os.environ, PYTHONHASHSEED="0")
    proc = subprocess.run(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, __file__,
         "--worker", mode, "--reps", str(reps), "--shape", shape, *(["--codec", wire] if wire else [])],
        capture_output=True, text=True, env=env, check=False)
    found = re.search(r"Collected\s*:\s*(\d+)", proc.stderr)
    if proc.returncode != 0 or not found:
        raise SystemExit(f"callgrind run '{mode}' failed:\n{proc.stderr[-3000:]}")
    return int(found.group(1))


def self_costs(path):
    """Instructions spent in each function itself, from callgrind_annotate."""
    proc = subprocess.run(["callgrind_annotate", "--threshold=100", str(path)], capture_output=True,
                          text=True, check=False)
    costs = {}
    for line in proc.stdout.splitlines():
        found = re.match(r"\s*([\d,]+)\s+\([\s\d.]+%\)\s+(.+?)(?:\s+\[.*\])?$", line)
        if found and "PROGRAM TOTALS" not in line:
            # The file part of "file:function" says nothing the name does not.
            name = re.sub(r"^.*?:(?=[^/]*$)", "", found.group(2), count=1)
            costs[name] = costs.get(name, 0) + int(found.group(1).replace(",", ""))
    return costs


def top_functions(out_dir, direction, reps, objects, count):
    """The functions where one object's instructions go: the run less its baseline."""
    spent = self_costs(out_dir / f"callgrind.{direction}.out")
    base = self_costs(out_dir / f"callgrind.{direction}-baseline.out")
    diff = {name: spent.get(name, 0) - base.get(name, 0) for name in spent.keys() | base.keys()}
    rows = sorted(diff.items(), key=lambda kv: -kv[1])[:count]
    return [(name, cost / (reps * objects)) for name, cost in rows]


def main():
    options = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    options.add_argument("--reps", type=int, default=100, help="codec calls a run (default 100)")
    options.add_argument("--shape", default="page", help="shape of bench/shapes.py (default page)")
    options.add_argument("--json", metavar="FILE", help="write the figures as JSON")
    options.add_argument("--top", type=int, default=12, help="functions to list for each direction (default 12)")
    options.add_argument("--out-dir", default="build/callgrind", help="where callgrind writes its profiles")
    options.add_argument("--codec", choices=("tl", "compact"),
                         help="count Velto.Codec (strict) in this wire mode instead of Velto.tl")
    options.add_argument("--worker", choices=MODES, help=argparse.SUPPRESS)
    args = options.parse_args()
    if args.worker:
        worker(args.worker, args.reps, args.shape, args.codec)
        return
    if not shutil.which("valgrind"):
        raise SystemExit("valgrind is not installed")

    import schema
    import shapes

    import Velto.tl as tl

    value = shapes.build(args.shape)
    objects = shapes.count_objects(value)
    size = len(tl.TLParser(schema.json_text()).pack(value))
    out_dir = Path(args.out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    with ThreadPoolExecutor(len(MODES)) as pool:
        totals = dict(zip(MODES, pool.map(lambda m: count(m, args.reps, args.shape, out_dir, args.codec),
                                          MODES)))
    figures = {"shape": args.shape, "reps": args.reps, "objects": objects, "tl_bytes": size, "totals": totals,
               "codec": args.codec}
    what = f"Velto.Codec (wire={args.codec!r})" if args.codec else "Velto.tl"
    print(f"callgrind, {what}, {args.shape} ({objects} objects, {size:,} bytes), {args.reps} calls a run")
    print(f"{'':8} {'instructions':>16} {'baseline':>16} {'per message':>12} {'per object':>11} {'per byte':>9}")
    for direction in ("unpack", "pack"):
        spent = totals[direction] - totals[f"{direction}-baseline"]
        per_message = spent / args.reps
        figures[direction] = {"per_message": per_message, "per_object": per_message / objects,
                              "per_byte": per_message / size}
        print(f"{direction:8} {totals[direction]:16,} {totals[direction + '-baseline']:16,} "
              f"{per_message:12,.0f} {per_message / objects:11,.0f} {per_message / size:9,.1f}")
    if args.top and shutil.which("callgrind_annotate"):
        for direction in ("unpack", "pack"):
            rows = top_functions(out_dir, direction, args.reps, objects, args.top)
            figures[direction]["top"] = rows
            print(f"\n{direction}: instructions per object by function (self cost, less the baseline)")
            for name, per_object in rows:
                print(f"{per_object:10,.1f}  {name[:110]}")
    print(f"\nprofiles: {out_dir}/callgrind.*.out (callgrind_annotate shows where the instructions go)")
    if args.json:
        Path(args.json).write_text(json.dumps(figures, indent=1) + "\n")


if __name__ == "__main__":
    main()
