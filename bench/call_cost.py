"""What a call costs beside its message: machine instructions of one pack
and one unpack of a message of one field, counted by callgrind, split into
the parts of the call.

Run with `make profile-call` (options through ARGS: --reps N, --json FILE).

The message is a record of one `long` (shapes.CALL_SHAPES: "one"): writing
or reading its field is a few instructions, so nearly all of a call's
count is the call itself. For Velto.tl and for Velto.Codec (strict, both
wire modes) the same runs as bench/profile.py count: the calls, less a
baseline that makes a call of a builtin (`id`) instead, beside the C API
floor of the same value (`read` and `write` for pack, `build` for
unpack). Then each call's count is split by the inclusive counts of the
functions it runs:

    binding          the arguments bound and checked (and a Codec's
                     options), before anything is read or written
    trail            a Codec's error trail: set up, and asked for nothing
                     when the call succeeds
    reader/writer    the reader's or the writer's state and the parser's
                     block, taken and given back
    the message      reading or writing the one object
    result           the bytes object a pack returns (unpack's result is
                     the dict it reads, counted in the message)
    the rest         what the interpreter spends on the method call beyond
                     a builtin's, and freeing the previous result

A part's functions are found by name, so it needs a build with symbols
(the host build; the wheel is stripped). Where the compiler inlined a
function into its caller, its part is counted in the caller's, and the
table says so.
"""

import argparse
import importlib.util
import json
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

# bench/profile.py by a name of its own: the standard library has a module
# named profile.
_spec = importlib.util.spec_from_file_location("velto_bench_profile", HERE / "profile.py")
counting = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(counting)

SHAPE = "one"

# The function that writes (reads) the message's object: the entry point,
# or, where the compiler made that a jump, the function it jumps to (for
# unpack, the reading of the fields, the record's id read before them).
WRITE_OBJECT = ("velto::_write_object", "write_object_of<false, false, false>")
READ_OBJECT = ("velto::_read_object", "read_object_fields")

# Each call's parts: (part, the function it runs in, the functions inside
# it that other parts count); a function given as a tuple is the first of
# its names that the profile has. The first part's function is the call's
# own.
PACK_TL = (
    ("binding", "parser_pack", ("velto::pack",)),
    ("reader/writer", "velto::encode_message", (WRITE_OBJECT, "PyBytes_FromStringAndSize")),
    ("the message", WRITE_OBJECT, ()),
    ("result", "PyBytes_FromStringAndSize", ()),
)
UNPACK_TL = (
    ("binding", "parser_unpack", ("velto::unpack",)),
    ("reader/writer", "velto::decode_message", (READ_OBJECT,)),
    ("the message", READ_OBJECT, ()),
)
ENCODE_CODEC = (
    ("binding", "codec_encode", ("velto::encode_as",)),
    ("trail", "velto::encode_as", ("velto::encode_message",)),
) + PACK_TL[1:]
DECODE_CODEC = (
    ("binding", "codec_decode", ("velto::decode_at",)),
    ("trail", "velto::decode_at", ("velto::decode_message",)),
) + UNPACK_TL[1:]

PARTS = ("binding", "trail", "reader/writer", "the message", "result", "the rest")


def inclusive(path):
    """Each function's inclusive instructions in a callgrind profile, by its
    name less its namespaces' anonymous part and its arguments."""
    proc = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", str(path)],
                          capture_output=True, text=True, check=False)
    costs = {}
    for line in proc.stdout.splitlines():
        found = re.match(r"\s*([\d,]+)\s+\([\s\d.]+%\)\s+(.+?)(?:\s+\[(.*)\])?$", line)
        if not found or "PROGRAM TOTALS" in line:
            continue
        name = re.sub(r"^.*?:(?=[^/]*$)", "", found.group(2), count=1)
        name = re.sub(r"'\d+$", "", name.replace("(anonymous namespace)::", ""))
        name = re.sub(r"\s*\(\d[\d,]*x\)$", "", name)
        name = name.split("(")[0]
        # A function shows once per source file its code came from; the
        # largest figure is the function's own.
        costs[name] = max(costs.get(name, 0), int(found.group(1).replace(",", "")))
    return costs


def find(costs, function):
    """The inclusive count of `function` (or of the first of a tuple of
    names that the profile has): a name that ends with it."""
    for each in function if isinstance(function, tuple) else (function,):
        for name, cost in costs.items():
            if name == each or name.endswith("::" + each):
                return cost
    return None


def split(costs, parts, spent, reps):
    """Per call: each part's instructions, or None where it was inlined into
    the part before it."""
    figures = {}
    entry = find(costs, parts[0][1])
    for part, function, inner in parts:
        total = find(costs, function)
        if total is None:
            figures[part] = None
            continue
        figures[part] = (total - sum(find(costs, f) or 0 for f in inner)) / reps
    figures["the rest"] = spent / reps - (entry or 0) / reps
    return figures


def main():
    options = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    options.add_argument("--reps", type=int, default=100_000, help="calls a run (default 100000)")
    options.add_argument("--json", metavar="FILE", help="write the figures as JSON")
    options.add_argument("--out-dir", default="build/callgrind-call", help="where callgrind writes its profiles")
    args = options.parse_args()
    for tool in ("valgrind", "callgrind_annotate"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is not installed")
    out = Path(args.out_dir)
    # Velto.tl, then the Codec in each wire mode, each in a folder of its own.
    runs = [(None, mode) for mode in counting.MODES] + [(wire, mode) for wire in ("tl", "compact")
                                                        for mode in ("unpack", "pack", "baseline")]
    for wire in (None, "tl", "compact"):
        (out / (wire or "velto")).mkdir(parents=True, exist_ok=True)
    with ThreadPoolExecutor(len(runs)) as pool:
        totals = dict(zip(runs, pool.map(
            lambda run: counting.count(run[1], args.reps, SHAPE, out / (run[0] or "velto"), run[0]), runs)))
    figures = {"shape": SHAPE, "reps": args.reps, "calls": {}}
    print(f"callgrind: instructions per call of a message of one field ({args.reps:,} calls a run)\n")
    print(f"| call | all | {' | '.join(PARTS)} |")
    print("|---|---:|" + "---:|" * len(PARTS))
    for wire, mode, parts, label in (
            (None, "pack", PACK_TL, "Velto.tl pack"), (None, "unpack", UNPACK_TL, "Velto.tl unpack"),
            ("tl", "pack", ENCODE_CODEC, "Codec encode (wire=tl)"),
            ("tl", "unpack", DECODE_CODEC, "Codec decode (wire=tl)"),
            ("compact", "pack", ENCODE_CODEC, "Codec encode (wire=compact)"),
            ("compact", "unpack", DECODE_CODEC, "Codec decode (wire=compact)")):
        spent = totals[wire, mode] - totals[wire, "baseline"]
        costs = inclusive(out / (wire or "velto") / f"callgrind.{mode}.out")
        row = split(costs, parts, spent, args.reps)
        figures["calls"][label] = {"all": spent / args.reps, **row}
        cells = ["" if part not in row else "inlined" if row[part] is None else f"{row[part]:,.0f}"
                 for part in PARTS]
        print(f"| {label} | {spent / args.reps:,.0f} | {' | '.join(cells)} |")
    floors = {mode: (totals[None, mode] - totals[None, "baseline"]) / args.reps
              for mode in ("floor-read", "floor-write", "floor-build", "floor-text")}
    figures["floors"] = floors
    print("\nthe C API floor of the same value, per call: "
          + ", ".join(f"{mode} {cost:,.0f}" for mode, cost in floors.items()))
    print(f"profiles: {out}/*/callgrind.*.out")
    if args.json:
        Path(args.json).write_text(json.dumps(figures, indent=1) + "\n")


if __name__ == "__main__":
    main()
