#!/usr/bin/env python3
"""bench_chart.py TSV PNG: a bar chart of the seconds each tool took on each benchmark input.
bench_chart.py --scaling TSV PNG: the time of the text job against its page count.

TSV is a table scripts/bench.sh writes beside its outputs: bench.tsv (input, tool, median
microseconds per line) or scale.tsv (pages, tool, median microseconds). In the bar chart each
input gets a group of bars, one per tool, on a logarithmic time axis so that the fast and the
slow tools can be read on one chart. The scaling chart draws each tool's line on logarithmic
axes with the line of time proportional to pages through the smallest document: a curve that
bends above it grows faster than the pages.
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def scaling_chart(tsv, png):
    rows = []
    with open(tsv) as f:
        for line in f:
            pages, tool, micros = line.rstrip("\n").split("\t")
            rows.append((int(pages), tool, int(micros) / 1e6))
    tools = list(dict.fromkeys(r[1] for r in rows))
    fig, ax = plt.subplots(figsize=(8, 5.5))
    for tool in tools:
        pts = sorted((r[0], r[2]) for r in rows if r[1] == tool)
        ax.plot([p for p, _ in pts], [s for _, s in pts], marker="o", label=tool)
    base = sorted((r[0], r[2]) for r in rows if r[1] == tools[0])
    if base:
        p0, s0 = base[0]
        xs = [p for p, _ in base]
        ax.plot(xs, [s0 * p / p0 for p in xs], linestyle="--", color="grey",
                label="time proportional to pages")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("pages")
    ax.set_ylabel("seconds (median, log scale)")
    ax.set_title("Text stamp: time against page count (lower is better)")
    ax.grid(which="both", alpha=0.3)
    ax.legend(fontsize=9)
    fig.tight_layout()
    fig.savefig(png, dpi=110)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--scaling":
        scaling_chart(sys.argv[2], sys.argv[3])
        return
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    rows = []
    with open(sys.argv[1]) as f:
        for line in f:
            name, tool, micros = line.rstrip("\n").split("\t")
            rows.append((name, tool, int(micros) / 1e6))
    inputs = list(dict.fromkeys(r[0] for r in rows))
    tools = list(dict.fromkeys(r[1] for r in rows))
    secs = {(r[0], r[1]): r[2] for r in rows}
    width = 0.8 / len(tools)
    fig, ax = plt.subplots(figsize=(12, 6.5))
    cmap = plt.get_cmap("tab20")
    for k, tool in enumerate(tools):
        xs = [i + (k - (len(tools) - 1) / 2) * width for i, name in enumerate(inputs)
              if (name, tool) in secs]
        ys = [secs[(name, tool)] for name in inputs if (name, tool) in secs]
        ax.bar(xs, ys, width, label=tool, color=cmap(k % 20))
    ax.set_yscale("log")
    ax.set_ylabel("seconds (median, log scale)")
    ax.set_xticks(range(len(inputs)))
    ax.set_xticklabels(inputs, rotation=25, ha="right")
    ax.set_title("Stamping time per tool and input (lower is better)")
    ax.grid(axis="y", which="both", alpha=0.3)
    # Below the axes, where it hides no bar.
    ax.legend(ncol=7, fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.22))
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=110)


if __name__ == "__main__":
    main()
