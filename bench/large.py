"""`velto decode` of a message of tens of megabytes, beside what it does by hand.

Run with `make bench-large` (options through ARGS, e.g. `ARGS="--posts 20000"`).

The message is a page of posts of the benchmark's schema (bench/shapes.py),
some 30 MB of TL. Each round runs, in processes of their own and in a new
order:

    command   `python -m Velto decode SCHEMA MESSAGE` (the JSON, indented)
    by hand   the same interpreter reading the message, `Codec.decode`, and
              `json.dumps(value, indent=2, ensure_ascii=False)` of it (byte
              strings through a `default` that gives their tagged form),
              written to standard output

both into /dev/null. A figure is the median over the rounds of each one's
wall time, and the largest resident size its process reached (`wait4`); the
report gives the command's figures over the pair's.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

BY_HAND = """
import base64, json, sys
from Velto import Codec
codec = Codec(open(sys.argv[1]).read())
value = codec.decode(open(sys.argv[2], "rb").read())
def tagged(data):
    return {"@bytes": base64.b64encode(data).decode("ascii")}
text = json.dumps(value, indent=2, ensure_ascii=False, default=tagged)
sys.stdout.buffer.write(text.encode("utf-8") + b"\\n")
"""


def measure(argv):
    """Wall seconds and peak resident MB of one process."""
    with open(os.devnull, "wb") as sink:
        started = time.perf_counter()
        process = subprocess.Popen(argv, stdout=sink, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(process.pid, 0)
        elapsed = time.perf_counter() - started
    error = process.stderr.read()
    process.stderr.close()
    if status != 0:
        raise SystemExit(f"{argv[:4]} failed ({status}): {error.decode(errors='replace')[-2000:]}")
    return elapsed, usage.ru_maxrss / 1024


def main():
    options = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    options.add_argument("--posts", type=int, default=75_000, help="posts in the page (default 75,000)")
    options.add_argument("--rounds", type=int, default=5, help="rounds (default 5)")
    args = options.parse_args()

    import schema
    import shapes

    from Velto import Codec

    codec = Codec(schema.json_text())
    message = codec.encode(shapes.scaling(args.posts))
    with tempfile.TemporaryDirectory() as folder:
        schema_file = Path(folder) / "schema.json"
        schema_file.write_text(schema.json_text())
        message_file = Path(folder) / "message.bin"
        message_file.write_bytes(message)
        jobs = {
            "command": [sys.executable, "-m", "Velto", "decode", str(schema_file), str(message_file)],
            "by hand": [sys.executable, "-c", BY_HAND, str(schema_file), str(message_file)],
        }
        figures = {name: [] for name in jobs}
        for round_ in range(args.rounds):
            order = list(jobs) if round_ % 2 == 0 else list(reversed(jobs))
            for name in order:
                figures[name].append(measure(jobs[name]))
    print(f"velto decode of {len(message) / 1e6:.1f} MB of TL ({args.posts:,} posts), "
          f"medians of {args.rounds} rounds")
    print(f"{'':10} {'seconds':>8} {'peak MB':>8}")
    medians = {}
    for name, runs in figures.items():
        seconds = statistics.median(t for t, _ in runs)
        peak = max(m for _, m in runs)
        medians[name] = (seconds, peak)
        print(f"{name:10} {seconds:8.2f} {peak:8.0f}")
    (t_cmd, m_cmd), (t_hand, m_hand) = medians["command"], medians["by hand"]
    print(f"command / by hand: time {t_cmd / t_hand:.2f} (bound 1.5), peak memory {m_cmd / m_hand:.2f} (bound 1.5)")


if __name__ == "__main__":
    main()
