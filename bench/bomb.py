"""How fast a decompression bomb is refused, and the memory it takes.

Run with `make bench-bomb` (options through ARGS: --sizes MiB,...).

A packed object whose data inflates to gigabytes of zeros is a few hundred
kB on the wire. A codec with packed= inflates it only as far as its bound
(packed_limit, and packed_ratio times the packed data's size) and refuses
it there. Each case runs in a process of its own, so that its peak
resident size (ru_maxrss) is its own: the figure beside it is the same
process's size before the call, and the Python heap's peak (tracemalloc,
which sees what zlib allocates) is taken in a second run of the same call.
"""

import argparse
import json
import resource
import subprocess
import sys
import time
import tracemalloc
import zlib

from Velto import Codec, DecodeError

SERVICE = """
packed#5a1e2004 data:string = Object;
result#5a1e2001 req_id:long result:Object = Result;
"""


def zeros_gzip(size):
    """gzip data of `size` zero bytes, made a MiB at a time."""
    pack = zlib.compressobj(9, zlib.DEFLATED, 31)
    chunk = bytes(1 << 20)
    parts = [pack.compress(chunk) for _ in range(size >> 20)]
    parts.append(pack.compress(bytes(size & ((1 << 20) - 1))))
    parts.append(pack.flush())
    return b"".join(parts)


def one(size_mib, options):
    codec = Codec.from_tl(SERVICE, packed=("packed", "data"), **options)
    data = zeros_gzip(size_mib << 20)
    bomb = codec.encode({"_": "result", "req_id": 1, "result": {"_": "packed", "data": data}})
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    try:
        codec.decode(bomb)
        refused = None
    except DecodeError as error:
        refused = str(error)
    seconds = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    tracemalloc.start()
    try:
        codec.decode(bomb)
    except DecodeError:
        pass
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return {"input": len(bomb), "seconds": seconds, "rss_before_kib": before, "rss_peak_kib": after,
            "heap_peak": peak, "refused": refused}


def main(argv=None):
    options = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    options.add_argument("--sizes", default="256,1024,4096", help="inflated sizes in MiB (default 256,1024,4096)")
    options.add_argument("--one", help=argparse.SUPPRESS)
    args = options.parse_args(argv)
    if args.one:
        size, kwargs = json.loads(args.one)
        print(json.dumps(one(size, kwargs)))
        return 0
    sizes = [int(s) for s in args.sizes.split(",")]
    # The defaults bound a small input by the ratio (256 times it), a large
    # one by the limit.
    cases = [("defaults (32 MiB, ratio 256)", {}, [16] + sizes),
             ("packed_limit=128 MiB, packed_ratio=2**20", {"packed_limit": 128 << 20, "packed_ratio": 1 << 20},
              [s for s in sizes if s > 128])]
    print("| codec | inflates to | input | refused in | peak RSS (before) | Python heap peak |")
    print("|---|---:|---:|---:|---:|---:|")
    for label, kwargs, case_sizes in cases:
        for size in case_sizes:
            run = subprocess.run([sys.executable, __file__, "--one", json.dumps([size, kwargs])],
                                 capture_output=True, text=True, check=True)
            r = json.loads(run.stdout)
            assert r["refused"] and "inflates past" in r["refused"], r
            print(f"| {label} | {size} MiB | {r['input'] / 1024:.0f} kB | {r['seconds'] * 1e3:.1f} ms "
                  f"| {r['rss_peak_kib'] / 1024:.1f} MiB ({r['rss_before_kib'] / 1024:.1f}) "
                  f"| {r['heap_peak'] / 2**20:.1f} MiB |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
