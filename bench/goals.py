"""The targets of the work on speed and memory: what each compares, the figure
of the run it reads, and the bound it must keep.

Not named targets.py: the suite imports fuzz/targets.py by that name, in
the same process as the benchmark's modules.

Each table's rows are (name, figure, goal). The figure is a path of keys into
the run's figures of one subject: a shape's results, a row of the scaling
series, a shape's memory figures (see run.py and memory.py for how they are
taken). Of a shape's results, `velto_over[peer][d]` is Velto's time over the
peer's in direction d, `ratios[peer][d]` the peer's over Velto's and
`velto_over_copy[d]` Velto's over one copy of the payload. A row whose figure
the run did not take (a peer left out) is left out too. The goal is written
as the report shows it and read for the check: a comparison and a bound,
then anything else as a note.
"""

import operator

# Velto.Codec, strict, beside Velto.tl on every shape: what strictness and the
# TL wire cost.
CODEC = (
    ("{shape}: Codec decode (wire=tl) / velto unpack", ("ratios", "codec_tl", "decode"), "<= 1.10"),
    ("{shape}: Codec encode (wire=tl) / velto pack", ("ratios", "codec_tl", "encode"), "<= 1.10"),
    ("{shape}: Codec decode (wire=compact) / velto unpack", ("ratios", "codec_compact", "decode"), "<= 1.05"),
    ("{shape}: Codec encode (wire=compact) / velto pack", ("ratios", "codec_compact", "encode"), "<= 1.05"),
)

# The file chunk is one large `bytes` value: its bound is a copy of it.
CHUNK = (
    ("{shape}: velto pack / one copy of the payload", ("velto_over_copy", "encode"), "<= 1.1"),
    ("{shape}: velto unpack / one copy of the payload", ("velto_over_copy", "decode"), "<= 1.1"),
) + CODEC

# Every other shape.
SHAPE = (
    # What the C API leaves (bench/floor.c): reading every value of the tree
    # for pack, building the tree from a plan for unpack.
    ("{shape}: velto pack / the read floor", ("over_floor", "velto", "encode"), "<= 1.5"),
    ("{shape}: velto unpack / the build floor", ("over_floor", "velto", "decode"), "<= 1.15"),
    ("{shape}: velto pack / msgspec encode", ("velto_over", "msgspec", "encode"), "<= 0.8"),
    ("{shape}: velto unpack / msgspec decode", ("velto_over", "msgspec", "decode"), "<= 0.5"),
    ("{shape}: velto unpack / marshal.loads", ("velto_over", "marshal", "decode"), "< 1.0"),
    ("{shape}: velto unpack / pytl unpack", ("velto_over", "pytl", "decode"), "<= 0.2"),
    ("{shape}: velto pack / pytl pack", ("velto_over", "pytl", "encode"), "<= 0.1"),
) + CODEC

# Each N of the scaling series; growth is the time per object over its value
# at the first N.
SCALING = (
    ("scaling N={n}: velto unpack per object / at N={first}", ("velto_decode_growth",), "<= 1.3"),
    ("scaling N={n}: velto pack per object / at N={first}", ("velto_encode_growth",), "<= 1.3"),
    ("scaling N={n}: velto unpack / marshal.loads", ("decode_vs_marshal",), "< 1.0"),
)

MEMORY = (
    ("memory {shape}: velto result / marshal.loads result", ("velto_result_over_marshal",), "<= 1.0"),
    ("memory {shape}: unpack peak / its result", ("unpack_peak_over_result",), "<= 1.0"),
    ("memory {shape}: pack peak (Python heap) / its result", ("pack_peak_over_result",), "<= 1.0"),
)

COMPARISONS = {"<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge}


def met(measured, goal):
    comparison, bound = goal.split()[:2]
    return COMPARISONS[comparison](measured, float(bound))


def figure(figures, path):
    """The figure at `path`, or None where the run did not take it."""
    for key in path:
        if key not in figures:
            return None
        figures = figures[key]
    return figures


def evaluate(results, scaling, memory):
    """A row (target, measured, goal, met) for every target the run has a figure for."""
    subjects = [(CHUNK if shape == "chunk" else SHAPE, r, {"shape": shape}) for shape, r in results.items()]
    subjects += [(SCALING, row, {"n": row["n"], "first": scaling[0]["n"]}) for row in scaling]
    subjects += [(MEMORY, m, {"shape": shape}) for shape, m in memory.items()]
    rows = []
    for table, figures, names in subjects:
        for name, path, goal in table:
            measured = figure(figures, path)
            if measured is not None:
                rows.append({"target": name.format(**names), "measured": measured, "goal": goal,
                             "met": met(measured, goal)})
    return rows
