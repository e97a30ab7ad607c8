"""What a decoded tree keeps, and what unpack and pack take while they run:
the Python heap through tracemalloc, the C heap through glibc's count."""

import ctypes
import gc
import marshal
import sys
import tracemalloc

import schema

import Velto.tl as tl


class _MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                 "uordblks", "fordblks", "keepcost")]


def native_heap():
    """Bytes in use from the C heap (glibc), or None elsewhere: the block that
    `pack` writes into comes from there, where tracemalloc does not look."""
    try:
        libc = ctypes.CDLL(None)
        libc.mallinfo2.restype = _MallInfo2
    except (OSError, AttributeError):
        return None
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def traced(fn, arg):
    """(size kept, peak) of the Python heap while `fn(arg)` runs, and its result.

    The cycle collector is off meanwhile: a collection that the interpreter
    starts between two lines here, after the call, takes a little working
    memory of its own, which would count as the call's."""
    fn(arg)
    gc.collect()
    enabled = gc.isenabled()
    gc.disable()
    tracemalloc.start()
    try:
        tracemalloc.clear_traces()
        result = fn(arg)
        kept, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
        if enabled:
            gc.enable()
    return kept, peak, result


def with_literal_keys(value):
    """`value` (a decoded tree) with every key the interned str that a literal
    of Python code is, and every other object the decoded one itself."""
    if isinstance(value, dict):
        return {sys.intern(k): with_literal_keys(v) for k, v in value.items()}
    if isinstance(value, list):
        return [with_literal_keys(v) for v in value]
    return value


def memory_figures(value, tl_data, parser):
    # The generator's tree shares some values between objects (a first name
    # drawn from a short list is one str wherever it occurs), and marshal
    # keeps that sharing, which a TL message cannot carry. The tree marshal
    # is measured on is therefore unpack's own: one object per value, keys
    # interned as in the generator's tree. The generator's tree is measured
    # too, for comparison.
    velto_kept, velto_peak, decoded = traced(parser.unpack, tl_data)
    mdata = marshal.dumps(with_literal_keys(decoded))
    del decoded
    marshal_kept, _, _ = traced(marshal.loads, mdata)
    shared_kept, _, _ = traced(marshal.loads, marshal.dumps(value))
    pack_kept, pack_peak, packed = traced(parser.pack, value)
    fresh = tl.TLParser(schema.json_text())
    native = None
    if native_heap() is not None:
        # What a look at the heap moves by itself is taken off each figure.
        start = native_heap()
        noise = native_heap() - start
        before = native_heap()
        fresh.pack(value)
        after_first = native_heap()
        fresh.pack(value)
        after_second = native_heap()
        native = {"first_pack": after_first - before - noise, "next_pack": after_second - after_first - noise}
    return {
        "velto_result": velto_kept, "marshal_result": marshal_kept,
        "velto_result_over_marshal": velto_kept / marshal_kept,
        "marshal_shared_result": shared_kept,
        "velto_result_over_marshal_shared": velto_kept / shared_kept,
        "unpack_peak": velto_peak, "unpack_peak_over_result": velto_peak / velto_kept,
        "unpack_transient": velto_peak - velto_kept,
        "pack_result": sys.getsizeof(packed), "pack_peak": pack_peak,
        "pack_peak_over_result": pack_peak / sys.getsizeof(packed),
        "pack_transient": pack_peak - sys.getsizeof(packed),
        "pack_native_block": native,
    }
