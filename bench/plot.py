#!/usr/bin/env python3
"""Draws the results of zel_bench (its --json output) as a PNG.

Top: MB/s of decoded bytes per decoder and input class (geometric mean over
the class's entries, log scale). Bottom: the ratio to zlib per class, with
the raster and mixed summaries at the right.

    python3 bench/plot.py results.json bench.png
"""

import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FuncFormatter, NullFormatter  # noqa: E402


def grouped_bars(ax, labels, decoders, value, log=False):
    width = 0.8 / max(1, len(decoders))
    for i, dec in enumerate(decoders):
        xs = [j + (i - (len(decoders) - 1) / 2) * width for j in range(len(labels))]
        ys = [value(label, dec) for label in labels]
        bars = ax.bar(xs, ys, width, label=dec)
        for bar, y in zip(bars, ys):
            if y > 0:
                text = f"{y:.0f}" if y >= 100 else (f"{y:.1f}" if y >= 10 else f"{y:.2f}")
                ax.annotate(text, (bar.get_x() + bar.get_width() / 2, y), ha="center", va="bottom",
                            fontsize=6, rotation=90, xytext=(0, 2), textcoords="offset points")
    ax.set_xticks(range(len(labels)))
    ax.set_xticklabels(labels, rotation=20, ha="right")
    if log:
        ax.set_yscale("log")
        ax.yaxis.set_minor_formatter(NullFormatter())
    ax.grid(axis="y", alpha=0.3, which="both")


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(argv[1]) as f:
        run = json.load(f)
    decoders = run["decoders"]
    groups = {g["name"]: g for g in run["groups"]}
    classes = {c["name"]: c for c in run["classes"]}
    group_names = [g["name"] for g in run["groups"]]
    summary = {**groups, **{f"{name} (all)": c for name, c in classes.items()}}
    summary_names = group_names + [f"{name} (all)" for name in classes]

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(13, 10), constrained_layout=True)
    grouped_bars(top, group_names, decoders, lambda g, d: groups[g]["mbps"].get(d) or 0, log=True)
    top.set_ylabel("MB/s of decoded bytes (log scale)")
    top.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
    top.legend(ncol=len(decoders), fontsize=8, loc="upper left")

    grouped_bars(bottom, summary_names, decoders, lambda g, d: summary[g]["ratio"].get(d) or 0, log=True)
    bottom.axhline(1.0, color="black", linewidth=0.8)
    bottom.set_ylabel("speed relative to zlib inflate() (log scale)")
    ratios = [v for g in summary_names for v in summary[g]["ratio"].values() if v]
    low, high = min(ratios + [1.0]) / 1.25, max(ratios + [1.0]) * 1.6
    bottom.set_ylim(low, high)
    bottom.set_yticks([t for t in (0.125, 0.25, 0.5, 0.75, 1, 1.5, 2, 3, 4, 6, 8, 12, 16, 32) if low <= t <= high])
    bottom.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}x"))

    machine = run.get("machine", {})
    title = (f"zel_bench: {run['decoded_bytes'] / 1e6:.0f} MB per decoder, median of {run['repetitions']} "
             f"repetitions, 8192-byte output blocks; {machine.get('cpu', '?')}, one core; "
             f"zlib {machine.get('zlib', '?')}, ISA-L {machine.get('isa-l', '?')}, "
             f"libdeflate {machine.get('libdeflate', '?')}")
    fig.suptitle(title, fontsize=9)
    fig.savefig(argv[2], dpi=110)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
