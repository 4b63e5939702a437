#!/usr/bin/env python3
"""bench_chart.py TSV PNG: a bar chart of the seconds each tool took on each benchmark input.

TSV is the table scripts/bench.sh writes beside its outputs (input, tool, median microseconds
per line). Each input gets a group of bars, one per tool, on a logarithmic time axis so that
the fast and the slow tools can be read on one chart.
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main():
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
