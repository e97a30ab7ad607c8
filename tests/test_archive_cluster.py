"""examples/archive_cluster.py: ranges cut on frame boundaries, summaries of
ranges that add up to the whole file's, and the example itself on a local
dask cluster of 2 workers."""

import importlib.util
import json
import os
import signal
import struct
import subprocess
import sys
import time
from collections import Counter
from pathlib import Path

import pytest
from hypothesis import given
from hypothesis import strategies as st

from Velto import DecodeError

ROOT = Path(__file__).resolve().parent.parent


def load_example():
    spec = importlib.util.spec_from_file_location("archive_cluster", ROOT / "examples" / "archive_cluster.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


EXAMPLE = load_example()
CODEC = EXAMPLE.make_codec()


def summary_read_plainly(path, min_views=EXAMPLE.MIN_VIEWS):
    """The whole file's summary, read frame by frame as docs/codec.md reads
    a stream, with nothing of the example's ranges or loops."""
    counts, kept = Counter(), []
    with open(path, "rb") as stream:
        while head := stream.read(4):
            (size,) = struct.unpack("<I", head)
            value = CODEC.decode(stream.read(size))
            counts[value["_"]] += 1
            if (value.get("views") or 0) >= min_views:
                kept.append((value["id"], value["from_id"], value["views"]))
    return dict(sorted(counts.items())), sorted(kept)


@pytest.fixture
def archive(tmp_path, monkeypatch):
    # A dense index, so that a small file has many places to be cut.
    monkeypatch.setattr(EXAMPLE, "INDEX_EVERY", 300)
    path = tmp_path / "archive.bin"
    EXAMPLE.write_archive(path, 3000, seed=7)
    return path


@given(st.lists(st.integers(1, 10_000), unique=True), st.integers(1, 40))
def test_ranges_cover_the_file_end_to_end_and_start_on_boundaries(offsets, parts):
    size = max(offsets, default=0) + 1
    boundaries = sorted({0, *offsets})
    ranges = EXAMPLE.split(boundaries, size, parts)
    assert ranges[0][0] == 0 and ranges[-1][1] == size
    assert all(end == next_start for (_, end), (next_start, _) in zip(ranges, ranges[1:]))
    assert all(start < end and start in boundaries for start, end in ranges)
    assert len(ranges) <= parts


def test_the_index_names_frame_offsets_a_few_hundred_bytes_apart(archive):
    frames = EXAMPLE.walk_frames(archive)
    index = EXAMPLE.read_index(archive)
    assert len(frames) == 3000 and index[0] == 0 and set(index) <= set(frames)
    # No stretch of the file without an entry longer than the spacing and
    # one frame: a range is never far off the size asked for.
    longest_frame = max(b - a for a, b in zip(frames, [*frames[1:], archive.stat().st_size]))
    assert all(b - a < 300 + longest_frame for a, b in zip(index, index[1:]))


@pytest.mark.parametrize("parts", [1, 2, 7, 40, 10_000])
def test_ranges_summarised_apart_add_up_to_the_whole_file(archive, parts):
    ranges = EXAMPLE.split(EXAMPLE.read_index(archive), archive.stat().st_size, parts)
    expected = summary_read_plainly(archive)
    assert EXAMPLE.summarise_locally(CODEC, archive, ranges) == expected
    assert sum(expected[0].values()) == 3000 and set(expected[0]) == {"message", "messageService", "messageEmpty"}
    assert expected[1], "the filter keeps some messages"
    # What a worker sends back when asked for every message is the same.
    decoded = [v for start, end in ranges for v in EXAMPLE.decode_range(CODEC, str(archive), start, end)]
    assert dict(sorted(Counter(v["_"] for v in decoded).items())) == expected[0]


@pytest.mark.parametrize("cut, message", [
    (lambda frames, size: (0, frames[1] + 3), "a length word cut short at byte"),
    (lambda frames, size: (frames[5], frames[6] - 1), "the frame at byte 0 of the range runs past its end"),
    (lambda frames, size: (frames[5] + 1, frames[9]), "."),  # a length word read from inside a message
    (lambda frames, size: (frames[-1], size + 10), "bytes from .* asked, .* there"),
])
def test_a_range_that_is_not_whole_frames_is_refused(archive, cut, message):
    frames = EXAMPLE.walk_frames(archive)
    start, end = cut(frames, archive.stat().st_size)
    with pytest.raises((ValueError, DecodeError), match=message):
        EXAMPLE.summarise(CODEC, str(archive), start, end)


def group_is_gone(group, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            os.killpg(group, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.1)
    return False


# A cluster of processes of their own: nothing in this one for the leak
# check to measure.
@pytest.mark.no_leakcheck
def test_the_example_runs_on_a_local_cluster_of_two_workers(tmp_path):
    pytest.importorskip("dask.distributed")
    work, temporary = tmp_path / "work", tmp_path / "tmp"
    work.mkdir()
    temporary.mkdir()
    # A session of its own, so that a run past the time limit is ended with
    # every worker it started.
    process = subprocess.Popen(
        [sys.executable, str(ROOT / "examples" / "archive_cluster.py"), "--messages", "20000", "--workers", "2",
         "--dir", str(work), "--json"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        start_new_session=True, env={**os.environ, "TMPDIR": str(temporary)})
    try:
        out, err = process.communicate(timeout=300)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        pytest.fail("the example ran for more than 5 minutes")
    assert process.returncode == 0, err
    assert group_is_gone(process.pid, 10), "the cluster's processes outlived the example"
    assert list(work.iterdir()) == list(temporary.iterdir()) == [], "the example left files behind"

    counts, kept = json.loads(out).values()
    expected_path = tmp_path / "archive.bin"
    EXAMPLE.write_archive(expected_path, 20000)
    assert (counts, [tuple(k) for k in kept]) == summary_read_plainly(expected_path)
