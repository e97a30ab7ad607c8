"""Machine instructions per decoded and per encoded object, counted by callgrind,
beside the C API floor's.

Run with `make profile` (options through ARGS, e.g. `make profile ARGS="--shape
wides_hand"`, or `ARGS="--codec tl"` for Velto.Codec in a wire mode, and
`ARGS="--codec tl --absent omit"` for that codec leaving absent fields out;
`ARGS="--shape wide --reps 3000 --cache"` simulates caches and branches).

Runs of this same script under `valgrind --tool=callgrind`, on one shape of
bench/shapes.py (the page of 100 posts by default): one that unpacks the
message --reps times, one that packs the value --reps times, one for each
half of the C API floor (bench/floor.c: `build` makes the decoded tree from
a plan, `read` reads every value of the tree), one of `build` on a plan that
decodes its texts from UTF-8 (floor-text: what a decoder of wire bytes
cannot avoid on top of the build floor), one of the floor's `write`
(floor-write: `read` and the least an encoder of the wire writes), and a
baseline that does everything else (start-up, schema compile, generating the
value, the floor's plan, the loop) but calls a builtin that does nothing in
their place. The difference of the instruction counts, over reps times the
objects in the message, is what one object costs. The count includes freeing
the previous result, as a caller's loop pays it. Instructions are counted,
not timed, so a figure is the same on every run (string hashing is fixed
with PYTHONHASHSEED=0).

With --absent omit the codec is built with absent="omit", and the floor's
plans (floor-build, floor-text) are taken of the tree it decodes, whose
dicts leave the absent fields out: unpack is held against the floor of the
smaller dicts it returns. pack and its floors take the generated value as
before.

Each direction's instructions are then split by where they are spent: the
codec's own code (or the floor's), and the interpreter's (its dicts, ints,
strs, allocator), from the functions' self costs; what a direction spends
beyond its floor is where it can still gain.

With --cache the same runs go under `valgrind --tool=cachegrind` with its
cache and branch simulation instead, for each direction, its floor (unpack's
with texts decoded) and the baseline: per message, the instructions, the
first-level data cache's read and write misses and the simulated branch
mispredictions (conditional and indirect) beside the floor's, which say what
a direction spends beyond its instructions. The machine's own caches and
predictors differ from the simulated ones (these are a model, and a
mispredict costs what the machine makes it cost): they say where the two
differ, not by how much in time.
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

MODES = ("unpack", "pack", "floor-build", "floor-read", "floor-text", "floor-write", "baseline")
# Each direction and the floor it is held against.
DIRECTIONS = (("unpack", "floor-build"), ("pack", "floor-read"))


def subject(mode, shape, wire=None, absent=None, floor=None):
    """The call a run of `mode` counts, its argument, and what must outlive
    the calls. With `absent`, the codec of `wire` is built with it; with
    "omit", the floor's plans are taken of the tree that codec decodes, so
    that they build the same smaller dicts."""
    import schema
    import shapes

    import Velto.tl as tl

    if wire:
        from Velto import Codec

        codec = Codec(schema.document(), wire=wire, **({"absent": absent} if absent else {}))
        encode, decode = codec.encode, codec.decode
    else:
        parser = tl.TLParser(schema.json_text())
        encode, decode = parser.pack, parser.unpack
    value = shapes.build(shape)
    data = encode(value)
    if absent == "omit":
        decoded = decode(data)
    else:
        decoded = tl.TLParser(schema.json_text()).unpack(tl.TLParser(schema.json_text()).pack(value))
    plan = (floor.text_plan if mode == "floor-text" else floor.plan)(decoded)
    call, arg = {"unpack": (decode, data), "pack": (encode, value), "floor-build": (floor.build, plan),
                 "floor-read": (floor.read, value), "floor-text": (floor.build, plan),
                 "floor-write": (floor.write, value),
                 "baseline": (id, value)}[mode]
    # Everything made here stays alive through the counted calls, in every
    # mode alike: what they allocate then lands in the same heap.
    return call, arg, (encode, decode, value, data, decoded, plan)


def worker(mode, reps, shape, wire=None, absent=None):
    from floor import load_floor

    call, arg, held = subject(mode, shape, wire, absent, load_floor())
    call(arg)  # the first call sizes the parser's block: not counted below
    result = None
    for _ in range(reps):
        result = call(arg)
    del result, held


def count(mode, reps, shape, out_dir, wire=None, absent=None):
    out = out_dir / f"callgrind.{mode}.out"
    env = dict(os.environ, PYTHONHASHSEED="0")
    proc = subprocess.run(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, __file__,
         "--worker", mode, "--reps", str(reps), "--shape", shape, *(["--codec", wire] if wire else []),
         *(["--absent", absent] if absent else [])],
        capture_output=True, text=True, env=env, check=False)
    found = re.search(r"Collected\s*:\s*(\d+)", proc.stderr)
    if proc.returncode != 0 or not found:
        raise SystemExit(f"callgrind run '{mode}' failed:\n{proc.stderr[-3000:]}")
    return int(found.group(1))


# The modes --cache simulates, and the events it reports, by cachegrind's
# names and as they are printed.
CACHE_MODES = ("unpack", "floor-text", "pack", "floor-read", "baseline")
CACHE_EVENTS = (("Ir", "instructions"), ("D1mr", "D1 read misses"), ("D1mw", "D1 write misses"),
                ("Bcm", "mispredicts (cond)"), ("Bim", "mispredicts (ind)"))


def simulate(mode, reps, shape, out_dir, wire=None, absent=None):
    """The event totals of a run of `mode` under cachegrind's cache and
    branch simulation, by event name."""
    out = out_dir / f"cachegrind.{mode}.out"
    env = dict(os.environ, PYTHONHASHSEED="0")
    proc = subprocess.run(
        ["valgrind", "--tool=cachegrind", "--cache-sim=yes", "--branch-sim=yes", f"--cachegrind-out-file={out}",
         sys.executable, __file__, "--worker", mode, "--reps", str(reps), "--shape", shape,
         *(["--codec", wire] if wire else []), *(["--absent", absent] if absent else [])],
        capture_output=True, text=True, env=env, check=False)
    if proc.returncode != 0 or not out.exists():
        raise SystemExit(f"cachegrind run '{mode}' failed:\n{proc.stderr[-3000:]}")
    events = summary = None
    for line in out.read_text().splitlines():
        if line.startswith("events:"):
            events = line.split()[1:]
        elif line.startswith("summary:"):
            summary = [int(n) for n in line.split()[1:]]
    if not events or not summary:
        raise SystemExit(f"cachegrind run '{mode}' wrote no summary to {out}")
    return dict(zip(events, summary))


def report_cache(args, out_dir, objects, size, what):
    """Runs --cache: each direction beside its floor, per message."""
    with ThreadPoolExecutor(len(CACHE_MODES)) as pool:
        totals = dict(zip(CACHE_MODES, pool.map(
            lambda m: simulate(m, args.reps, args.shape, out_dir, args.codec, args.absent), CACHE_MODES)))
    base = totals["baseline"]
    per = {mode: {name: (totals[mode][name] - base[name]) / args.reps for name, _ in CACHE_EVENTS}
           for mode in CACHE_MODES[:-1]}
    print(f"cachegrind (simulated caches and branches), {what}, {args.shape} ({objects} objects, {size:,} bytes), "
          f"{args.reps} calls a run; per message, less the baseline")
    print(f"{'':12}" + "".join(f" {label:>19}" for _, label in CACHE_EVENTS))
    for direction, floor in (("unpack", "floor-text"), ("pack", "floor-read")):
        for mode in (direction, floor):
            print(f"{mode:12}" + "".join(f" {per[mode][name]:19,.0f}" for name, _ in CACHE_EVENTS))
        print(f"{'  over it':12}" + "".join(
            # Of a floor that has next to none of an event, a ratio says nothing.
            f" {per[direction][name] / per[floor][name]:19.2f}" if per[floor][name] >= 10 else f" {'':>19}"
            for name, _ in CACHE_EVENTS))
    print(f"\nprofiles: {out_dir}/cachegrind.*.out (cg_annotate shows where the misses are)")
    if args.json:
        Path(args.json).write_text(json.dumps({"shape": args.shape, "reps": args.reps, "objects": objects,
                                               "tl_bytes": size, "codec": args.codec, "cache": per}, indent=1) + "\n")


def self_costs(path):
    """Instructions spent in each function itself, from callgrind_annotate,
    by (the object file, the function)."""
    proc = subprocess.run(["callgrind_annotate", "--threshold=100", str(path)], capture_output=True,
                          text=True, check=False)
    costs = {}
    for line in proc.stdout.splitlines():
        found = re.match(r"\s*([\d,]+)\s+\([\s\d.]+%\)\s+(.+?)(?:\s+\[(.*)\])?$", line)
        if found and "PROGRAM TOTALS" not in line:
            # The file part of "file:function" says nothing the name does not.
            name = re.sub(r"^.*?:(?=[^/]*$)", "", found.group(2), count=1)
            key = (found.group(3) or "", name)
            costs[key] = costs.get(key, 0) + int(found.group(1).replace(",", ""))
    return costs


def own(library):
    """Whether an object file is the codec's (or the floor's) own code."""
    name = os.path.basename(library)
    return name.startswith(("tl.", "_codec.", "_floor."))


def split(out_dir, mode, reps, objects, base):
    """Per object: (own code, the interpreter's, the top functions)."""
    spent = self_costs(out_dir / f"callgrind.{mode}.out")
    diff = {key: spent.get(key, 0) - base.get(key, 0) for key in spent.keys() | base.keys()}
    mine = sum(cost for (library, _), cost in diff.items() if own(library)) / (reps * objects)
    theirs = sum(cost for (library, _), cost in diff.items() if not own(library)) / (reps * objects)
    rows = sorted(((name, cost / (reps * objects)) for (_, name), cost in diff.items()), key=lambda kv: -kv[1])
    return mine, theirs, rows


def main():
    options = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    options.add_argument("--reps", type=int, default=100, help="codec calls a run (default 100)")
    options.add_argument("--shape", default="page", help="shape of bench/shapes.py (default page)")
    options.add_argument("--json", metavar="FILE", help="write the figures as JSON")
    options.add_argument("--top", type=int, default=12, help="functions to list for each direction (default 12)")
    options.add_argument("--out-dir", default="build/callgrind", help="where callgrind writes its profiles")
    options.add_argument("--codec", choices=("tl", "compact"),
                         help="count Velto.Codec (strict) in this wire mode instead of Velto.tl")
    options.add_argument("--absent", choices=("fill", "omit"),
                         help="with --codec, build it with this absent= (omit: the floor's plans are taken "
                              "of the smaller dicts it decodes)")
    options.add_argument("--cache", action="store_true",
                         help="simulate the caches and branches (cachegrind) instead of counting instructions")
    options.add_argument("--worker", choices=MODES, help=argparse.SUPPRESS)
    args = options.parse_args()
    if args.absent and not args.codec:
        options.error("--absent needs --codec: Velto.tl always fills absent fields in")
    if args.worker:
        worker(args.worker, args.reps, args.shape, args.codec, args.absent)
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
    what = f"Velto.Codec (wire={args.codec!r})" if args.codec else "Velto.tl"
    if args.absent:
        what = f"Velto.Codec (wire={args.codec!r}, absent={args.absent!r}" + (
            "; the floors build the smaller dicts it decodes)" if args.absent == "omit" else ")")
    if args.cache:
        report_cache(args, out_dir, objects, size, what)
        return
    with ThreadPoolExecutor(len(MODES)) as pool:
        totals = dict(zip(MODES, pool.map(
            lambda m: count(m, args.reps, args.shape, out_dir, args.codec, args.absent), MODES)))
    figures = {"shape": args.shape, "reps": args.reps, "objects": objects, "tl_bytes": size, "totals": totals,
               "codec": args.codec}
    if args.absent:
        figures["absent"] = args.absent
    print(f"callgrind, {what}, {args.shape} ({objects} objects, {size:,} bytes), {args.reps} calls a run")
    print(f"{'':12} {'instructions':>16} {'per message':>12} {'per object':>11} {'per byte':>9}")
    for mode in MODES[:-1]:
        spent = totals[mode] - totals["baseline"]
        per_message = spent / args.reps
        figures[mode] = {"per_message": per_message, "per_object": per_message / objects,
                         "per_byte": per_message / size}
        print(f"{mode:12} {totals[mode]:16,} {per_message:12,.0f} {per_message / objects:11,.0f} "
              f"{per_message / size:9,.1f}")
    print(f"{'baseline':12} {totals['baseline']:16,}")
    text = figures["floor-text"]["per_object"]
    print(f"unpack over floor-build {figures['unpack']['per_object'] / figures['floor-build']['per_object']:.2f}, "
          f"over floor-text {figures['unpack']['per_object'] / text:.2f}; "
          f"floor-text over floor-build {text / figures['floor-build']['per_object']:.2f}")
    writes = figures["floor-write"]["per_object"]
    print(f"pack over floor-read {figures['pack']['per_object'] / figures['floor-read']['per_object']:.2f}, "
          f"over floor-write {figures['pack']['per_object'] / writes:.2f}; "
          f"floor-write over floor-read {writes / figures['floor-read']['per_object']:.2f}")
    if shutil.which("callgrind_annotate"):
        base = self_costs(out_dir / "callgrind.baseline.out")
        print(f"\nper object: {'':12} {'own code':>9} {'interpreter':>12} {'all':>8}")
        for direction, floor in DIRECTIONS:
            for mode in (direction, floor):
                mine, theirs, rows = split(out_dir, mode, args.reps, objects, base)
                figures[mode].update({"own": mine, "interpreter": theirs, "top": rows[:args.top]})
                print(f"  {mode:22} {mine:9,.0f} {theirs:12,.0f} {mine + theirs:8,.0f}")
            beyond = {part: figures[direction][part] - figures[floor][part] for part in ("own", "interpreter")}
            figures[direction]["beyond_floor"] = beyond
            print(f"  {direction + ' beyond its floor':22} {beyond['own']:9,.0f} {beyond['interpreter']:12,.0f} "
                  f"{beyond['own'] + beyond['interpreter']:8,.0f}")
        for direction, floor in DIRECTIONS:
            if args.top:
                print(f"\n{direction}: instructions per object by function (self cost, less the baseline)")
                for name, per_object in figures[direction]["top"]:
                    print(f"{per_object:10,.1f}  {name[:110]}")
    print(f"\nprofiles: {out_dir}/callgrind.*.out (callgrind_annotate shows where the instructions go)")
    if args.json:
        Path(args.json).write_text(json.dumps(figures, indent=1) + "\n")


if __name__ == "__main__":
    main()
