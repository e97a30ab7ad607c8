"""The report of a run: the tables as Markdown, and the chart for the README."""

import os
import platform

import shapes
from peers import PEER_ORDER


def markdown(results, scaling, memory, targets, rounds, batch_ns, no_gc):
    """The whole report; the load average in its title is the one as the run ends."""
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    lines = [f"## Velto.tl beside its peers ({platform.python_implementation()} {platform.python_version()}, "
             f"{rounds} rounds of {batch_ns / 1e6:g} ms batches, gc {'off' if no_gc else 'on'}, "
             f"load average {load})", ""]
    lines += statistics_table(results)
    lines += shape_tables(results)
    lines += floor_table(results)
    if scaling:
        lines += scaling_table(scaling)
    lines += memory_table(memory)
    lines += target_table(targets)
    return "\n".join(lines)


def fmt_time(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} µs"
    return f"{ns:.0f} ns"


def shape_tables(results):
    lines = []
    for shape, r in results.items():
        lines.append(f"### {shape}: {shapes.SHAPES[shape]} "
                     f"({r['tl_bytes']:,} bytes of TL, {r['objects']:,} objects)")
        lines.append("")
        lines.append("| peer | unpack / decode | MB/s | velto ÷ it | pack / encode | MB/s | velto ÷ it | size |")
        lines.append("|---|---:|---:|---:|---:|---:|---:|---:|")
        for peer, f in r["times"].items():
            cells = [peer]
            for d in ("decode", "encode"):
                cells += [fmt_time(f[d]), f"{r['tl_bytes'] / f[d] * 1e3:,.0f}", f"{r['velto_over'][peer][d]:.2f}"]
            cells.append(f"{r['sizes'][peer]:,}")
            lines.append("| " + " | ".join(cells) + " |")
        if "copy_ns" in r:
            c, over = r["copy_ns"], r["velto_over_copy"]
            lines.append(f"| one copy of the payload | {fmt_time(c)} | {r['tl_bytes'] / c * 1e3:,.0f} | "
                         f"{over['decode']:.2f} | {fmt_time(c)} | {r['tl_bytes'] / c * 1e3:,.0f} | "
                         f"{over['encode']:.2f} | |")
        if "built_from" in r:
            b = r["built_from"]
            lines.append(f"| velto pack of {b['shape']} (as unpack returns it) | | | | {fmt_time(b['pack_ns'])} | "
                         f"{r['tl_bytes'] / b['pack_ns'] * 1e3:,.0f} | {b['velto_pack_over_it']:.2f} | |")
        if "floor_ns" in r:
            cells = ["the C API floor (bench/floor.c)"]
            for d in ("decode", "encode"):
                f = r["floor_ns"][d]
                cells += [fmt_time(f), f"{r['tl_bytes'] / f * 1e3:,.0f}", f"{r['over_floor']['velto'][d]:.2f}"]
            lines.append("| " + " | ".join(cells) + " | |")
        lines.append("")
    lines.append("Times: medians over the rounds. MB/s: the TL message's size over that time. velto ÷ it: the "
                 "median over the rounds of Velto.tl's time over the row's in the same round (below 1: Velto "
                 "is faster); every ratio of this report and of the chart is a Velto codec's time over the "
                 "time it is compared with.")
    lines.append("")
    return lines


def statistics_table(results):
    """What each shape is made of (shapes.statistics), as taken of the value
    it times for pack; left out for a run whose figures lack them."""
    rows = [(shape, r["statistics"]) for shape, r in results.items() if "statistics" in r]
    if not rows:
        return []
    lines = ["### what the shapes are made of", "",
             "| shape | objects | absent conditional fields, of all keys | keys per object | "
             "objects of at most 4 keys | texts per object | their mean length |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    for shape, st in rows:
        lines.append(f"| {shape} | {st['objects']:,} | {st['absent']:.0%} | {st['keys']:.1f} | {st['small']:.0%} | "
                     f"{st['texts']:.2f} | {st['text_length']:.1f} |")
    lines += ["", "Of the value each shape times for pack (a hand-built one holds only the keys that are set). "
              "Absent: a conditional field that is None, or False for a `true` or `Bool` one. Keys: the "
              "parameters of an object, `_` not counted; the means are over the objects. Texts: the str "
              "values, each object's constructor name among them. Real traffic (the messages of a published "
              "layer) has 74 to 75% absent, 10.5 to 12.5 keys per object, 52 to 72% of the objects of at most "
              "4 keys, 1.3 to 1.4 texts per object of 14 to 16 characters, and a single update 15 keys, 60% "
              "absent: feed and burst are shaped like the first, incoming like the second.", ""]
    return lines


def floor_table(results):
    rows = [(shape, r["over_floor"], r.get("text_floor"), r.get("write_floor"))
            for shape, r in results.items() if "over_floor" in r]
    if not rows:
        return []
    peers = [p for p in ("velto", "pytl") if all(p in over for _, over, _, _ in rows)]
    columns = [(p, d) for d in ("decode", "encode") for p in peers]
    texts = all(text for _, _, text, _ in rows)
    versus = texts and all("over_msgspec" in text for _, _, text, _ in rows)
    writes = all(write for _, _, _, write in rows)
    lines = ["### what the C API leaves: time over the floor's (bench/floor.c)", "",
             "| shape | " + " | ".join(f"{p} {'unpack' if d == 'decode' else 'pack'}" for p, d in columns)
             + (" | the build floor with texts decoded, over the build floor | velto unpack over it" if texts else "")
             + (" | that floor over msgspec decode" if versus else "")
             + (" | the read floor with the writes, over the read floor | velto pack over it" if writes else "")
             + " |",
             "|---|" + "---:|" * (len(columns) + 2 * texts + versus + 2 * writes)]
    for shape, over, text, write in rows:
        lines.append(f"| {shape} | " + " | ".join(f"{over[p][d]:.2f}" for p, d in columns)
                     + (f" | {text['over_build']:.2f} | {text['velto']:.2f}" if texts else "")
                     + (f" | {text['over_msgspec']:.3f}" if versus else "")
                     + (f" | {write['over_read']:.2f} | {write['velto']:.2f}" if writes else "") + " |")
    lines += ["", "The floor of pack reads every value of the tree and writes nothing: no encoder that reads the "
              "tree through the C API can be faster, and a peer's figure is the most that one could be faster "
              "than that peer. With the writes, the same reading appends the least that an encoder of the wire "
              "must write for each value (an id word per dict, a vector's id and count, each number's words, "
              "each text's and byte string's framed bytes) and returns it as bytes; it knows no schema, so it "
              "writes no flag word and finds no record. The floor of unpack makes the tree from a plan taken "
              "of it beforehand, by the "
              "cheapest means known through the C API (those unpack uses), reading no input and decoding "
              "nothing; it reads its plan and dispatches on each step, so its figures estimate what the objects "
              "cost rather than bound it. With texts decoded, the same build decodes each text from its UTF-8 "
              "(PyUnicode_DecodeUTF8), which a decoder of the wire cannot avoid. Over msgspec's decode of the "
              "same tree, that floor is the least that unpack's time over msgspec's can be: where it is above "
              "a target for unpack over msgspec, no decoder through the C API meets the target.", ""]
    return lines


def scaling_table(scaling):
    floor = all("floor_decode" in row for row in scaling)
    writes = floor and all("floor_encode_writes" in row for row in scaling)
    lines = ["### scaling: pages of N posts, time per object", "",
             "| N | bytes | objects | velto unpack | marshal.loads | unpack/loads | growth | "
             + ("floor's growth | " if floor else "")
             + "velto pack | marshal.dumps | pack/dumps | growth |" + (" floor's growth |" if floor else "")
             + (" the write floor's growth |" if writes else ""),
             "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|" + ("---:|---:|" if floor else "")
             + ("---:|" if writes else "")]
    for row in scaling:
        cells = [f"{row['n']:,}", f"{row['tl_bytes']:,}", f"{row['objects']:,}",
                 f"{row['velto_decode']:.1f} ns", f"{row['marshal_decode']:.1f} ns", f"{row['decode_vs_marshal']:.2f}",
                 f"{row['velto_decode_growth']:.2f}"]
        if floor:
            cells.append(f"{row['floor_decode_growth']:.2f}")
        cells += [f"{row['velto_encode']:.1f} ns", f"{row['marshal_encode']:.1f} ns",
                  f"{row['encode_vs_marshal']:.2f}", f"{row['velto_encode_growth']:.2f}"]
        if floor:
            cells.append(f"{row['floor_encode_growth']:.2f}")
        if writes:
            cells.append(f"{row['floor_encode_writes_growth']:.2f}")
        lines.append("| " + " | ".join(cells) + " |")
    lines += ["", "Times per object: medians over the rounds. Ratios and growth (time per object over its "
              "value at the smallest N): medians over the rounds of the ratio within a round."
              + (" Floor's growth: the same for the C API floor of that direction (bench/floor.c), which "
                 "makes or reads the same tree and nothing else." if floor else "")
              + (" The write floor's: the same for the read floor with the writes, which also writes what it "
                 "reads, as pack writes its message." if writes else ""), ""]
    return lines


def memory_table(memory):
    lines = ["### memory (tracemalloc)", "",
             "| shape | velto result | marshal result | velto/marshal | marshal, shared values | velto/that | "
             "unpack peak/result | unpack transient | pack peak | pack result | peak/result | "
             "C heap kept by a first pack |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for shape, m in memory.items():
        native = m["pack_native_block"]
        block = "n/a" if native is None else f"{native['first_pack']:,} (next: {native['next_pack']:,})"
        lines.append(
            f"| {shape} | {m['velto_result']:,} | {m['marshal_result']:,} | {m['velto_result_over_marshal']:.2f} | "
            f"{m['marshal_shared_result']:,} | {m['velto_result_over_marshal_shared']:.2f} | "
            f"{m['unpack_peak_over_result']:.3f} | {m['unpack_transient']:,} | {m['pack_peak']:,} | "
            f"{m['pack_result']:,} | {m['pack_peak_over_result']:.3f} | {block} |")
    lines += ["", "Sizes in bytes. Marshal result: marshal.loads of the tree unpack returned (one object per "
              "value, keys interned). Marshal, shared values: of the generator's tree, in which some values "
              "are one object in several places, which marshal keeps and a TL message cannot carry. "
              "Transient: the peak while the call ran less what it returned. The block "
              "`pack` writes into comes from the C heap, which tracemalloc does not see; its growth is the "
              "last column (glibc's mallinfo2: a first pack on a new parser, then the next one).", ""]
    return lines


def target_table(rows):
    lines = ["### targets", "", "| target | measured | goal | met |", "|---|---:|---|---|"]
    for row in rows:
        lines.append(f"| {row['target']} | {row['measured']:.3f} | {row['goal']} | "
                     f"{'yes' if row['met'] else 'no'} |")
    lines.append("")
    return lines


def plot(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FixedLocator, NullFormatter, NullLocator

    shape_names = list(results)
    peers = [p for p in PEER_ORDER[1:] if all(p in results[s]["velto_over"] for s in shape_names)]
    colors = {"pytl": "#7f7f7f", "marshal": "#1f77b4", "pickle": "#9467bd", "msgpack": "#2ca02c",
              "msgspec": "#ff7f0e"}
    fig, axes = plt.subplots(1, 2, figsize=(max(13, 1.7 * len(shape_names)), 5.5), sharey=True)
    width = 0.8 / len(peers)
    ratios = [results[s]["velto_over"][p][d] for s in shape_names for p in peers for d in ("decode", "encode")]
    low, high = min(ratios + [1.0]) / 1.3, max(ratios + [1.0]) * 1.5
    ticks = [t for t in (0.25, 0.33, 0.5, 0.67, 1, 1.5, 2, 3, 5, 10, 20) if low <= t <= high]
    for ax, direction, title in zip(axes, ("decode", "encode"), ("unpack / decode", "pack / encode")):
        for i, peer in enumerate(peers):
            values = [results[s]["velto_over"][peer][direction] for s in shape_names]
            xs = [k + (i - (len(peers) - 1) / 2) * width for k in range(len(shape_names))]
            # Bars grow from the line of the peer's time: down where Velto is faster, up where slower.
            bars = ax.bar(xs, [v - 1 for v in values], width, bottom=1, label=peer, color=colors.get(peer))
            for bar, value in zip(bars, values):
                ax.annotate(f"{value:.2f}", (bar.get_x() + width / 2, value), ha="center",
                            va="bottom" if value >= 1 else "top", fontsize=6.5, rotation=90,
                            xytext=(0, 2 if value >= 1 else -2), textcoords="offset points")
        ax.axhline(1.0, color="#d62728", linewidth=1.5)
        ax.text(-0.45, 1.0, "the peer's time", color="#d62728", ha="left", va="bottom", fontsize=8)
        ax.set_yscale("log")
        ax.set_ylim(low, high)
        ax.yaxis.set_major_locator(FixedLocator(ticks))
        ax.yaxis.set_major_formatter(lambda y, _: f"{y:g}×")
        ax.yaxis.set_minor_locator(NullLocator())
        ax.yaxis.set_minor_formatter(NullFormatter())
        ax.set_xticks(range(len(shape_names)), shape_names, rotation=20, ha="right", rotation_mode="anchor")
        ax.set_title(title)
        ax.grid(axis="y", alpha=0.25)
    axes[0].set_ylabel("Velto's time ÷ the peer's (log scale)")
    # Below the panels, where no bar or figure can be under it.
    handles, labels = axes[1].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", fontsize=8, ncol=len(peers), frameon=False)
    fig.suptitle("Velto.tl's time over each peer's, on the same values (below the line: Velto is faster)")
    fig.tight_layout(rect=(0, 0.05, 1, 1))
    fig.savefig(path, dpi=130)
    plt.close(fig)
