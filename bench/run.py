"""Velto beside its peers: decode and encode the same values, side by side.

Run with `make bench` (options through ARGS, e.g. `make bench ARGS=--quick`).

Every peer works on the same dict tree of each shape (bench/shapes.py) of the
benchmark's schema (bench/schema.py):

    velto     Velto.tl's TLParser.unpack / pack on the TL message
    pytl      the generated pure-Python TL codec (bench/pytl.py), same bytes
    marshal   marshal.loads / dumps
    pickle    pickle.loads / dumps, protocol 5
    msgpack   msgpack.unpackb(raw=False) / packb(use_bin_type=True)
    msgspec   msgspec.msgpack Decoder().decode / Encoder().encode, reused
    codec_tl, codec_compact
              Velto.Codec (strict) in each wire mode: its decode / encode on its
              own message of the same tree (in the TL wire, Bool boxed), timed
              beside Velto.tl, whose core it shares

A peer that is not installed is left out. Before anything is timed, each
peer's output is decoded back and compared with the original value, and the
pure-Python codec's bytes with Velto's: a figure is never taken of a peer
that gets the value wrong.

Timing: batches of calls, each about --batch-ms long. Every round visits the
shapes in a new order and runs the batches of one shape (every peer, both
directions) one right after the other, also in a new order; --rounds rounds.
A time is the median over the rounds of the time per call
(`time.perf_counter_ns`); a ratio between two peers is the median over the
rounds of the ratio within a round, so that a change of the machine's speed
between rounds (other load, the clock) cancels out. The garbage collector
stays on, as in a real program, for every peer alike (--no-gc turns it off
during batches); the inputs are frozen out of its view (`gc.freeze`), so a
collection only walks what the timed calls create, and a full collection
runs before each batch. MB/s is the TL message's size over the time per
message, for every peer, so the figures compare.

A hand-built shape (shapes.HAND_BUILT) is packed beside the value it is
built from, as unpack returns it, in the same rounds: Velto's pack of the
one over its pack of the other is what leaving the absent keys out and
the keys in no order costs the caller.

Each shape's statistics (shapes.statistics: the share of absent keys, keys
per object, the share of objects of at most 4 keys, texts per object and
their length) are taken of the value it times for pack and go into the
report and the figures.

For the file chunk the run also times one copy of a `bytes` value of the
payload's size (`bytes(bytearray)`), the floor for both directions. For the
other shapes it times what the C API leaves (bench/floor.c, compiled for the
interpreter when a C compiler is there): reading every value of the tree as
any encoder must, a floor, and making an equal tree from a plan taken of it
beforehand, by the means unpack uses, an estimate of what the objects cost.
A peer's time over the reading floor's is the most that any encoder of dict
trees could be faster than that peer on this machine.

Then the scaling series (pages of N posts: time per object, for Velto and
marshal), memory (tracemalloc: the decoded result of Velto beside marshal's
build of the same tree, the peak during unpack and pack beside what they
return), and the table of targets. Output: the tables on stdout, --json
(all figures), --markdown and --plot (a chart for the README).
"""

import argparse
import gc
import json
import marshal
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import goals  # noqa: E402
import pytl  # noqa: E402
import report  # noqa: E402
import schema  # noqa: E402
import shapes  # noqa: E402
from floor import check_floor, load_floor  # noqa: E402
from memory import memory_figures  # noqa: E402
from peers import CODEC_PEERS, PEER_ORDER, check, make_peers, require  # noqa: E402
from timing import ratio, run_timed  # noqa: E402

import Velto.tl as tl  # noqa: E402


def environment(peers, args):
    try:
        rev = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=HERE, capture_output=True,
                             text=True, check=False).stdout.strip()
    except OSError:
        rev = ""
    return {"python": sys.version, "platform": platform.platform(), "machine": platform.machine(),
            "cpus": os.cpu_count(), "load_average": os.getloadavg(), "git": rev, "peers": {p.name: p.version for p in peers},
            "options": vars(args)}


def main():
    options = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    options.add_argument("--quick", action="store_true", help="a smoke run of a few seconds (checks every peer)")
    options.add_argument("--rounds", type=int, help="rounds of batches (default 40; quick 3)")
    options.add_argument("--batch-ms", type=float, help="length of a batch (default 20; quick 2)")
    options.add_argument("--shapes", help="comma-separated shapes (default all): " + ",".join(shapes.SHAPES))
    options.add_argument("--peers", help="comma-separated peers besides velto (default all): "
                         + ",".join(PEER_ORDER[1:] + CODEC_PEERS))
    options.add_argument("--scaling", help="comma-separated N of the scaling series (default "
                         + ",".join(map(str, shapes.SCALING)) + "; quick 10,100,1000; 0 for none)")
    options.add_argument("--scaling-rounds", type=int, help="rounds of the scaling series (default 9; quick 3)")
    options.add_argument("--no-gc", action="store_true", help="disable the garbage collector during batches")
    options.add_argument("--seed", type=int, default=7, help="seed of the generated values")
    options.add_argument("--no-floor", action="store_true", help="leave out the C API floor (bench/floor.c)")
    options.add_argument("--cpu", type=int, help="pin the process to this CPU (default: no pinning)")
    options.add_argument("--json", metavar="FILE", help="write every figure as JSON")
    options.add_argument("--markdown", metavar="FILE", help="write the tables as Markdown")
    options.add_argument("--plot", metavar="FILE.png", help="write a chart (matplotlib)")
    args = options.parse_args()
    rounds = args.rounds or (3 if args.quick else 40)
    batch_ns = (args.batch_ms or (2 if args.quick else 20)) * 1e6
    scaling_rounds = args.scaling_rounds or (3 if args.quick else 9)
    wanted_shapes = args.shapes.split(",") if args.shapes else list(shapes.SHAPES)
    wanted_peers = set(args.peers.split(",")) if args.peers else set()
    if args.scaling == "0":
        sizes_n = []
    elif args.scaling:
        sizes_n = [int(n) for n in args.scaling.split(",")]
    else:
        sizes_n = [10, 100, 1000] if args.quick else list(shapes.SCALING)

    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    parser = tl.TLParser(schema.json_text())
    codec = pytl.Codec(schema.document())
    peers = make_peers(parser, codec, wanted_peers, schema.document())
    floor = None if args.no_floor else load_floor()

    started = time.perf_counter()
    inputs = {}
    for name in wanted_shapes:
        value = shapes.build(name, args.seed)
        data = parser.pack(value)
        decoded = shapes.build(shapes.HAND_BUILT[name], args.seed) if name in shapes.HAND_BUILT else None
        inputs[name] = {"value": value, "tl": data, "sizes": check(name, value, data, peers, decoded),
                        "objects": shapes.count_objects(value), "statistics": shapes.statistics(value)}
        if decoded is not None:
            inputs[name]["built_from"] = decoded
        if floor and name != "chunk":
            # The floor builds the tree unpack returns, whose dicts are in the
            # layout that a decoder makes; it reads the tree pack reads.
            decoded_tree = parser.unpack(data)
            inputs[name]["plan"] = check_floor(name, decoded_tree, floor)
            inputs[name]["text_plan"] = check_floor(name, decoded_tree, floor, texts=True)
            require(len(floor.write(value)) <= len(data), f"{name}: the write floor writes more than pack")
    print(f"checked: every peer round-trips every shape ({', '.join(p.name for p in peers)})", file=sys.stderr)

    groups = []
    for name, inp in inputs.items():
        group = []
        for peer in peers:
            encoded = inp["tl"] if peer.name in ("velto", "pytl") else peer.encode(inp["value"])
            group.append({"shape": name, "peer": peer.name, "dir": "decode", "fn": peer.decode, "arg": encoded})
            group.append({"shape": name, "peer": peer.name, "dir": "encode", "fn": peer.encode,
                          "arg": inp["value"]})
        if "built_from" in inp:
            # The shape it is built from, packed in the same rounds: what
            # building by hand costs pack.
            group.append({"shape": name, "peer": "built_from", "dir": "encode", "fn": parser.pack,
                          "arg": inp["built_from"]})
        if name == "chunk":
            payload = bytearray(inp["value"]["bytes"])
            group.append({"shape": name, "peer": "copy", "dir": "copy", "fn": bytes, "arg": payload})
        if "plan" in inp:
            group.append({"shape": name, "peer": "floor", "dir": "decode", "fn": floor.build, "arg": inp["plan"]})
            group.append({"shape": name, "peer": "floor", "dir": "decode_texts", "fn": floor.build,
                          "arg": inp["text_plan"]})
            group.append({"shape": name, "peer": "floor", "dir": "encode", "fn": floor.read, "arg": inp["value"]})
            group.append({"shape": name, "peer": "floor", "dir": "encode_writes", "fn": floor.write,
                          "arg": inp["value"]})
        groups.append(group)
    run_timed(groups, rounds, batch_ns, args.no_gc)

    results = {}
    for name, group in zip(inputs, groups):
        inp = inputs[name]
        r = results[name] = {"tl_bytes": len(inp["tl"]), "objects": inp["objects"], "sizes": inp["sizes"],
                             "statistics": inp["statistics"], "times": {}, "ratios": {}, "velto_over": {},
                             "spread": {}}
        by = {(job["peer"], job["dir"]): job for job in group}
        for (peer, direction), job in by.items():
            if peer == "built_from":
                r["built_from"] = {"shape": shapes.HAND_BUILT[name], "pack_ns": job["median"],
                                   "velto_pack_over_it": ratio(by["velto", "encode"], job)}
                continue
            if peer == "copy":
                r["copy_ns"] = job["median"]
                r["velto_over_copy"] = {d: ratio(by["velto", d], job) for d in ("decode", "encode")}
                continue
            if peer == "floor":
                r.setdefault("floor_ns", {})[direction] = job["median"]
                continue
            velto = by["velto", direction]
            r["times"].setdefault(peer, {})[direction] = job["median"]
            r["ratios"].setdefault(peer, {})[direction] = ratio(job, velto)
            r["velto_over"].setdefault(peer, {})[direction] = ratio(velto, job)
            r["spread"].setdefault(peer, {})[direction] = job["spread"]
        if "floor_ns" in r:
            # Each peer's time over the floor's: the most that any encoder
            # of dict trees could gain over that peer, and an estimate of
            # the same for decoders.
            r["over_floor"] = {peer: {d: ratio(by[peer, d], by["floor", d]) for d in ("decode", "encode")}
                               for peer in r["times"]}
            # The build floor with the texts decoded from UTF-8, as any
            # decoder of the wire must: over the build floor, and Velto's
            # unpack over it.
            r["text_floor"] = {"over_build": ratio(by["floor", "decode_texts"], by["floor", "decode"]),
                               "velto": ratio(by["velto", "decode"], by["floor", "decode_texts"])}
            # The same floor over msgspec's decode: the least that unpack's
            # time over msgspec's can be, were unpack at that floor.
            if ("msgspec", "decode") in by:
                r["text_floor"]["over_msgspec"] = ratio(by["floor", "decode_texts"], by["msgspec", "decode"])
            # The read floor with the least an encoder of the wire writes:
            # over the read floor, and Velto's pack over it.
            r["write_floor"] = {"over_read": ratio(by["floor", "encode_writes"], by["floor", "encode"]),
                                "velto": ratio(by["velto", "encode"], by["floor", "encode_writes"])}
    print(f"timed the shapes in {time.perf_counter() - started:.0f} s", file=sys.stderr)

    scaling, series = [], []
    for n in sizes_n:
        value = shapes.scaling(n, args.seed)
        data = parser.pack(value)
        mdata = marshal.dumps(value)
        require(parser.unpack(data) == value and marshal.loads(mdata) == value, f"scaling N={n} does not round-trip")
        scaling.append({"n": n, "tl_bytes": len(data), "objects": shapes.count_objects(value)})
        group = [{"n": n, "dir": "velto_decode", "fn": parser.unpack, "arg": data},
                 {"n": n, "dir": "velto_encode", "fn": parser.pack, "arg": value},
                 {"n": n, "dir": "marshal_decode", "fn": marshal.loads, "arg": mdata},
                 {"n": n, "dir": "marshal_encode", "fn": marshal.dumps, "arg": value}]
        if floor:
            group += [{"n": n, "dir": "floor_decode", "fn": floor.build,
                       "arg": check_floor(f"scaling N={n}", parser.unpack(data), floor)},
                      {"n": n, "dir": "floor_encode", "fn": floor.read, "arg": value},
                      {"n": n, "dir": "floor_encode_writes", "fn": floor.write, "arg": value}]
        series.append(group)
        del value, data, mdata, group
    if series:
        run_timed(series, scaling_rounds, batch_ns, args.no_gc)
        first = {job["dir"]: job for job in series[0]}
        for row, group in zip(scaling, series):
            by = {job["dir"]: job for job in group}
            for d, job in by.items():
                row[d] = job["median"] / row["objects"]
                row[d + "_growth"] = ratio(job, first[d], scale=scaling[0]["objects"] / row["objects"])
            row["decode_vs_marshal"] = ratio(by["velto_decode"], by["marshal_decode"])
            row["encode_vs_marshal"] = ratio(by["velto_encode"], by["marshal_encode"])
        print(f"timed the scaling series by {time.perf_counter() - started:.0f} s", file=sys.stderr)
    jobs = [job for group in groups + series for job in group]
    del series
    gc.collect()

    memory = {name: memory_figures(inp["value"], inp["tl"], parser) for name, inp in inputs.items()}
    rows = goals.evaluate(results, scaling, memory)

    text = report.markdown(results, scaling, memory, rows, rounds, batch_ns, args.no_gc)
    print(text)
    if args.markdown:
        Path(args.markdown).write_text(text + "\n")
    if args.json:
        figures = {"environment": environment(peers, args), "shapes": results, "scaling": scaling,
                   "memory": memory, "targets": rows,
                   "samples": [{k: job[k] for k in ("shape", "peer", "n", "dir", "calls", "samples") if k in job}
                               for job in jobs]}
        Path(args.json).write_text(json.dumps(figures, indent=1) + "\n")
    if args.plot:
        report.plot(results, args.plot)
    print(f"done in {time.perf_counter() - started:.0f} s", file=sys.stderr)


if __name__ == "__main__":
    main()
