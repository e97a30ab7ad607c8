"""The targets of the work on speed and memory: what each compares, the figure
of the run it reads, and the bound it must keep.

Not named targets.py: the suite imports fuzz/targets.py by that name, in
the same process as the benchmark's modules.

Each table's rows are (name, figure, goal). The figure is a path of keys into
the run's figures of one subject: a shape's results, a row of the scaling
series, a shape's memory figures (see run.py and memory.py for how they are
taken). Of a shape's results, `velto_over[peer][d]` is Velto's time over the
peer's in direction d, `ratios[peer][d]` the peer's over Velto's,
`velto_over_copy[d]` Velto's over one copy of the payload, `text_floor.velto`
Velto's unpack over the build floor with texts decoded, and
`built_from.velto_pack_over_it` a hand-built shape's pack over the pack of
the shape it is built from. A row whose figure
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

# What the C API leaves (bench/floor.c): reading every value of the tree for
# pack; for unpack, building the tree from a plan with each text decoded from
# its UTF-8, as any decoder of the wire must.
READ_FLOOR = ("{shape}: velto pack / the read floor", ("over_floor", "velto", "encode"), "<= 1.5")
BUILD_FLOOR = ("{shape}: velto unpack / the build floor with texts decoded", ("text_floor", "velto"), "<= 1.15")

# Beside the peers, on the same values.
PEERS = (
    ("{shape}: velto pack / msgspec encode", ("velto_over", "msgspec", "encode"), "<= 0.8"),
    ("{shape}: velto unpack / msgspec decode", ("velto_over", "msgspec", "decode"), "<= 0.45"),
    ("{shape}: velto unpack / marshal.loads", ("velto_over", "marshal", "decode"), "< 1.0"),
    ("{shape}: velto unpack / pytl unpack", ("velto_over", "pytl", "decode"), "<= 0.2"),
    ("{shape}: velto pack / pytl pack", ("velto_over", "pytl", "encode"), "<= 0.1"),
)

# Every other shape.
SHAPE = (READ_FLOOR, BUILD_FLOOR) + PEERS + CODEC

# A shape built by hand (only the keys that are set, in no order) decodes from
# the message of the shape it is built from, and packs to it. Its bound for
# pack is that shape's pack, in the same rounds, in place of the read floor
# and the peers' (which hold values as unpack returns them): the floor reads
# only the keys the caller set, while any encoder of the schema must also
# find out which of its fields are left out, and a peer has no schema.
HAND = (
    ("{shape}: velto pack / velto pack of {built_from} (as unpack returns it)",
     ("built_from", "velto_pack_over_it"), "<= 1.10"),
    BUILD_FLOOR,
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


def table_of(shape, results):
    if shape == "chunk":
        return CHUNK
    return HAND if "built_from" in results else SHAPE


def evaluate(results, scaling, memory):
    """A row (target, measured, goal, met) for every target the run has a figure for."""
    subjects = [(table_of(shape, r), r, {"shape": shape, "built_from": r.get("built_from", {}).get("shape")})
                for shape, r in results.items()]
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
