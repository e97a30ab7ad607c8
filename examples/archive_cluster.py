"""An archive of framed messages decoded across a dask cluster.

The archive is a file of many small messages, each framed as docs/codec.md
("Streams") frames them: a 4-byte little-endian length, then the message.
Beside it, an index holds the offset of a frame every INDEX_EVERY bytes, so
that the client can cut the file into ranges that start and end on frame
boundaries by reading a few kilobytes, instead of walking every length word
of the file itself, which is serial work as long as the messages are many
(`--bench` times that walk too).

Each worker gets only (path, start, end) and the codec (pickled, under
1 KB, sent once), reads its range of the file itself, decodes it and
reduces it there: counts by constructor and the few fields of the messages
a filter keeps. The client gets those small results and merges them.
Neither the bytes nor the decoded dicts cross the network: both cost far
more to move than to decode (docs/scaling.md has the figures).

Run it with `make shell`, then `python examples/archive_cluster.py`
(a local cluster of 2 workers on an archive it writes in a temporary
folder), or `make bench-cluster` for one process against 2 and 4 workers.
It needs dask.distributed (`pip install "dask[distributed]"`).
"""

from __future__ import annotations

import argparse
import bisect
import json
import os
import random
import statistics
import struct
import sys
import tempfile
import time
from array import array
from collections import Counter
from pathlib import Path
from typing import Any, Iterator

from Velto import Codec

SCHEMA = """
message#5c4d7a1f flags:# id:int from_id:long date:int text:string views:flags.0?int reply_to:flags.1?int = Message;
messageService#3e1b2c9d id:int from_id:long date:int action:string = Message;
messageEmpty#7a0f6b21 id:int = Message;
"""

# A frame's length word. (A format, not a struct.Struct: functions of the
# script being run reach the workers pickled by value, with the globals they
# use, and a Struct does not pickle.)
FRAME = "<I"
FRAME_SIZE = struct.calcsize(FRAME)
# An index entry every so many bytes of archive: 8 bytes of index per
# 64 KiB, and ranges never much more than that off the size asked for.
INDEX_EVERY = 1 << 16
# What the filter keeps: the messages seen at least this many times.
MIN_VIEWS = 9_990

WORDS = "the a deploy rollback ok failed retry ping build tests green red merge review ship".split()
ACTIONS = ("chat_create", "chat_add_user", "chat_delete_user", "pin_message")

# (start, end) of a byte range, end excluded.
Range = tuple[int, int]
# Counts by constructor, and (id, from_id, views) of each message kept.
Summary = tuple[dict[str, int], list[tuple[int, int, int]]]


def make_codec() -> Codec:
    return Codec.from_tl(SCHEMA)


def random_message(rng: random.Random, number: int) -> dict[str, Any]:
    roll = rng.random()
    if roll < 0.85:
        message: dict[str, Any] = {
            "_": "message", "id": number, "from_id": rng.randrange(1, 1 << 40),
            "date": 1_700_000_000 + number, "text": " ".join(rng.choices(WORDS, k=rng.randrange(1, 9)))}
        if rng.random() < 0.7:
            message["views"] = rng.randrange(10_000)
        if rng.random() < 0.2:
            message["reply_to"] = rng.randrange(max(number, 1))
        return message
    if roll < 0.97:
        return {"_": "messageService", "id": number, "from_id": rng.randrange(1, 1 << 40),
                "date": 1_700_000_000 + number, "action": rng.choice(ACTIONS)}
    return {"_": "messageEmpty", "id": number}


def index_path(path: Path) -> Path:
    return path.with_name(path.name + ".idx")


def write_archive(path: Path, messages: int, seed: int = 1) -> None:
    """Writes `messages` framed messages to `path` and their index beside it:
    the offset of the first frame at or past every INDEX_EVERY bytes, as
    little-endian 64-bit words, starting with 0."""
    codec = make_codec()
    rng = random.Random(seed)
    index = array("Q")
    offset = 0
    next_entry = 0
    with open(path, "wb") as file:
        for number in range(messages):
            if offset >= next_entry:
                index.append(offset)
                next_entry = offset + INDEX_EVERY
            data = codec.encode(random_message(rng, number))
            file.write(struct.pack(FRAME, len(data)))
            file.write(data)
            offset += FRAME_SIZE + len(data)
    if sys.byteorder != "little":
        index.byteswap()
    index_path(path).write_bytes(index.tobytes())


def read_index(path: Path) -> list[int]:
    index = array("Q", index_path(path).read_bytes())
    if sys.byteorder != "little":
        index.byteswap()
    return index.tolist()


def walk_frames(path: Path) -> list[int]:
    """Every frame's offset, from the length words alone: what a client
    without an index has to do, reading the whole file."""
    with open(path, "rb") as file:
        data = file.read()
    return [start - FRAME_SIZE for start, _ in frames(data)]


def frames(data: bytes) -> Iterator[tuple[int, int]]:
    """(start, end) of each message framed in `data`, which must be whole
    frames: a range cut in the wrong place is refused here, where it shows."""
    offset = 0
    while offset < len(data):
        if len(data) - offset < FRAME_SIZE:
            raise ValueError(f"a length word cut short at byte {offset} of the range")
        (size,) = struct.unpack_from(FRAME, data, offset)
        start = offset + FRAME_SIZE
        if size > len(data) - start:
            raise ValueError(f"the frame at byte {offset} of the range runs past its end")
        yield start, start + size
        offset = start + size


def split(boundaries: list[int], size: int, parts: int) -> list[Range]:
    """About `parts` ranges of about equal size that cover [0, size), each
    starting and ending on one of `boundaries` (frame offsets, from 0)."""
    cuts = {0, size}
    for part in range(1, parts):
        at = bisect.bisect_left(boundaries, size * part // parts)
        if at < len(boundaries):
            cuts.add(boundaries[at])
    ordered = sorted(cuts)
    return list(zip(ordered, ordered[1:]))


def summarise_bytes(codec: Codec, data: bytes, min_views: int = MIN_VIEWS) -> Summary:
    """The summary of whole frames that fill `data`."""
    counts: Counter[str] = Counter()
    kept = []
    # Slices of a view: the codec reads each message in place.
    view = memoryview(data)
    for start, end in frames(data):
        value = codec.decode(view[start:end])
        counts[value["_"]] += 1
        views = value.get("views")
        if views is not None and views >= min_views:
            kept.append((value["id"], value["from_id"], views))
    return dict(counts), kept


def read_range(path: str, start: int, end: int) -> bytes:
    with open(path, "rb") as file:
        file.seek(start)
        data = file.read(end - start)
    if len(data) != end - start:
        raise ValueError(f"{path}: {end - start} bytes from {start} asked, {len(data)} there")
    return data


def summarise(codec: Codec, path: str, start: int, end: int, min_views: int = MIN_VIEWS) -> Summary:
    """What a worker runs: its range of the file, read there and reduced."""
    return summarise_bytes(codec, read_range(path, start, end), min_views)


def decode_range(codec: Codec, path: str, start: int, end: int) -> list[Any]:
    """Every message of the range, decoded: what not to send back."""
    data = read_range(path, start, end)
    view = memoryview(data)
    return [codec.decode(view[start:end]) for start, end in frames(data)]


def merge(summaries: list[Summary]) -> Summary:
    counts: Counter[str] = Counter()
    kept: list[tuple[int, int, int]] = []
    for part_counts, part_kept in summaries:
        counts.update(part_counts)
        kept.extend(part_kept)
    return dict(sorted(counts.items())), sorted(kept)


def summarise_locally(codec: Codec, path: Path, ranges: list[Range]) -> Summary:
    return merge([summarise(codec, str(path), start, end) for start, end in ranges])


def start_cluster(workers: int, scratch: Path) -> Any:
    # Imported here: the rest of this file (the archive, its ranges, the
    # workers' functions) needs no dask.
    import dask
    from dask.distributed import LocalCluster

    # One process a worker, one thread each: decoding holds the interpreter's
    # lock. The cluster listens on the loopback only, shows no dashboard, and
    # keeps its scratch files in the folder given, which the caller removes:
    # its workers' folders and the locks that dask otherwise leaves in the
    # system's temporary folder.
    dask.config.set({"temporary-directory": str(scratch)})
    # (dask's constructors carry no annotations, hence the ignores.)
    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,  # type: ignore[no-untyped-call]
                        host="127.0.0.1", dashboard_address=None, local_directory=str(scratch))


def summarise_on(client: Any, codec: Any, path: Path, ranges: list[Range]) -> Summary:
    """Each range summarised by a worker; `codec` is the codec or a future
    of it scattered to the workers once."""
    futures = client.map(summarise, [codec] * len(ranges), [str(path)] * len(ranges),
                         [start for start, _ in ranges], [end for _, end in ranges], pure=False)
    return merge(client.gather(futures))


def run(path: Path, scratch: Path, workers: int) -> Summary:
    from dask.distributed import Client

    codec = make_codec()
    # A few ranges a worker, so that one slow range does not hold up the end.
    ranges = split(read_index(path), path.stat().st_size, 4 * workers)
    with start_cluster(workers, scratch) as cluster, Client(cluster) as client:  # type: ignore[no-untyped-call]
        [shared] = client.scatter([codec], broadcast=True)
        return summarise_on(client, shared, path, ranges)


def timed(work: Any, rounds: int) -> float:
    times = []
    for _ in range(rounds):
        begin = time.perf_counter()
        work()
        times.append(time.perf_counter() - begin)
    return statistics.median(times)


def bench(folder: Path, messages: int, rounds: int) -> None:
    from dask.distributed import Client

    path = folder / "archive.bin"
    begin = time.perf_counter()
    write_archive(path, messages)
    size = path.stat().st_size
    print(f"{messages:,} messages, {size / 1e6:.1f} MB, written in {time.perf_counter() - begin:.2f} s;"
          f" {os.cpu_count()} cores; median of {rounds} rounds each")
    codec = make_codec()
    index = read_index(path)
    walk = timed(lambda: walk_frames(path), 1)
    print(f"  the client cutting ranges: from the index {len(index) * 8 / 1e3:.1f} kB,"
          f" walking every length word {walk:.2f} s")
    expected = summarise_locally(codec, path, [(0, size)])
    single = timed(lambda: summarise_locally(codec, path, [(0, size)]), rounds)
    print(f"  1 process: {single:.2f} s")
    for workers in (2, 4):
        ranges = split(index, size, 4 * workers)
        begin = time.perf_counter()
        with start_cluster(workers, folder) as cluster, Client(cluster) as client:  # type: ignore[no-untyped-call]
            started = time.perf_counter() - begin
            [shared] = client.scatter([codec], broadcast=True)
            assert summarise_on(client, shared, path, ranges) == expected
            elapsed = timed(lambda: summarise_on(client, shared, path, ranges), rounds)
            print(f"  {workers} workers, ranges read and reduced there: {elapsed:.2f} s,"
                  f" {elapsed / single:.2f} of one process's time (cluster started in {started:.2f} s)")
            if workers != 4:
                continue

            # What not to do, once each: the client reads the bytes and sends
            # them; the workers send back every decoded dict.
            def send_bytes() -> None:
                chunks = client.scatter([read_range(str(path), start, end) for start, end in ranges])
                futures = client.map(summarise_bytes, [shared] * len(chunks), chunks, pure=False)
                assert merge(client.gather(futures)) == expected

            def return_dicts() -> None:
                futures = client.map(decode_range, [shared] * len(ranges), [str(path)] * len(ranges),
                                     [start for start, _ in ranges], [end for _, end in ranges], pure=False)
                counts = Counter(value["_"] for part in client.gather(futures) for value in part)
                assert dict(sorted(counts.items())) == expected[0]

            elapsed = timed(send_bytes, 1)
            print(f"  {workers} workers, bytes sent by the client: {elapsed:.2f} s,"
                  f" {elapsed / single:.2f} of one process's time")
            elapsed = timed(return_dicts, 1)
            print(f"  {workers} workers, every decoded dict sent back: {elapsed:.2f} s,"
                  f" {elapsed / single:.2f} of one process's time")


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--messages", type=int, help="messages in the archive (default 200000; --bench 2000000)")
    parser.add_argument("--workers", type=int, default=2, help="processes of the local cluster (default 2)")
    parser.add_argument("--dir", type=Path, help="where the archive and the workers' scratch files go"
                        " (default: a temporary folder, removed at the end)")
    parser.add_argument("--json", action="store_true", help="print the summary as one JSON object")
    parser.add_argument("--bench", action="store_true", help="time one process against 2 and 4 workers")
    parser.add_argument("--rounds", type=int, default=3, help="--bench: rounds of each (default 3)")
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        if args.bench:
            bench(Path(folder), args.messages or 2_000_000, args.rounds)
            return
        path = Path(folder) / "archive.bin"
        write_archive(path, args.messages or 200_000)
        counts, kept = run(path, Path(folder), args.workers)
    if args.json:
        print(json.dumps({"counts": counts, "kept": kept}))
        return
    print(f"{sum(counts.values()):,} messages on {args.workers} workers: "
          + ", ".join(f"{name} {count:,}" for name, count in counts.items()))
    print(f"{len(kept)} seen {MIN_VIEWS:,} times or more; the first: (id, from_id, views) {kept[:3]}")


if __name__ == "__main__":
    main()
