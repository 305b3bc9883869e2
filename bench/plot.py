#!/usr/bin/env python3
"""Draws the benchmark figure: vantrel's speed against each Thrift peer's.

Reads the JSON figures that ``serialize.py --json PATH`` and ``rpc.py --json
PATH`` write and draws, per workload, vantrel's speed divided by each peer's
(thriftpy2, thrift) as horizontal bars on a log axis: one panel per protocol
of the struct workloads, one for RPC. ``make bench`` runs it after the
benchmarks and writes docs/benchmarks.png.

    plot.py build/bench/results/serialize.json build/bench/results/rpc.json -o docs/benchmarks.png
"""

from __future__ import annotations

import argparse
import json
import sys
import textwrap
from dataclasses import dataclass, field
from pathlib import Path

PEERS = ("thriftpy2", "thrift")
COLORS = {"thriftpy2": "#1f77b4", "thrift": "#ff7f0e"}
PROTOCOLS = ("Binary", "Compact", "JSON")
# Options that say where files go, not what was measured.
PATH_OPTIONS = ("--json", "--gen-dir", "--tools")


@dataclass
class Group:
    """One workload: its label and vantrel's speed / each peer's (None: not measured)."""
    label: str
    ratios: dict[str, float | None]


@dataclass
class Panel:
    title: str
    groups: list[Group] = field(default_factory=list)
    breaks: list[int] = field(default_factory=list)  # a thin line above these groups


def ratio(mine, peer) -> float | None:
    """Speed over speed; a cell that is not a positive number (n/a, err, -) gives None."""
    if isinstance(mine, (int, float)) and isinstance(peer, (int, float)) and mine > 0 and peer > 0:
        return mine / peer
    return None


def serialize_panels(figures: dict) -> list[Panel]:
    panels = []
    for protocol in PROTOCOLS:
        panel = Panel(f"Struct serialization, {protocol} protocol (operations per second)")
        last_struct = None
        for row in figures["rows"]:
            if row["protocol"] != protocol:
                continue
            if last_struct is not None and row["struct"] != last_struct:
                panel.breaks.append(len(panel.groups))
            last_struct = row["struct"]
            rates = row["ops_per_second"]
            panel.groups.append(Group(f"{row['struct']}: {row['title']}",
                                      {p: ratio(rates.get("vantrel"), rates.get(p)) for p in PEERS}))
        named = figures.get("named_json")
        if protocol == "JSON" and named and "vantrel" in named["ms"]:
            panel.breaks.append(len(panel.groups))
            mb = named["bytes"] / 1e6
            for i, what in enumerate(("decode", "decode + every field")):
                # Milliseconds per document: the peer's over vantrel's is the speed ratio.
                panel.groups.append(Group(
                    f"{mb:.1f} MB named-field document: {what}",
                    {p: ratio(named["ms"][p][i], named["ms"]["vantrel"][i]) if p in named["ms"] else None
                     for p in PEERS}))
        if panel.groups:
            panels.append(panel)
    return panels


def best_rate(rows: list[dict], servers: tuple[str, ...], n: str) -> float | None:
    """The fastest of these servers at n connections, leaving out a thread pool
    that could not serve them all."""
    rates = [cell["rate"] for row in rows if row["server"] in servers
             for cell in [row["cells"].get(n)]
             if isinstance(cell, dict) and not cell["capped"]]
    return max(rates) if rates else None


def rpc_panel(figures: dict) -> Panel | None:
    panel = Panel(f"RPC, framed Binary, {figures['method']} (round trip: 1 / median; others: calls per second)")
    trips = {row["key"]: row["p50_us"] for row in figures.get("round_trip", [])}
    if trips:
        panel.groups.append(Group("round trip, blocking client, pinned", {
            "thriftpy2": ratio(trips.get("thriftpy2 -> thriftpy2"), trips.get("vantrel -> vantrel")),
            "thrift": ratio(trips.get("thrift -> thrift-threaded"), trips.get("vantrel -> vantrel"))}))
    rows = figures.get("throughput", [])
    counts = sorted({n for row in rows for n in row["cells"]}, key=int)
    peer_servers = {"thriftpy2": ("thriftpy2",), "thrift": ("thrift-threaded", "thrift-pool")}
    for server, what in (("vantrel", "server, plain handler"), ("vantrel-async", "server, async def handler")):
        if not any(row["server"] == server for row in rows):
            continue
        panel.breaks.append(len(panel.groups))
        for n in counts:
            mine = best_rate(rows, (server,), n)
            panel.groups.append(Group(
                f"{what}, {n} connection{'s' if n != '1' else ''}",
                {p: ratio(mine, best_rate(rows, peer_servers[p], n)) for p in PEERS}))
    async_rows = figures.get("async_clients", [])
    if async_rows:
        panel.breaks.append(len(panel.groups))
    for row in async_rows:
        rates = row["calls_per_second"]
        clients = row["clients"]
        panel.groups.append(Group(
            f"asyncio client{'s' if clients > 1 else ''}, {clients} x 100 calls gathered",
            {p: ratio(rates.get("vantrel"), rates.get(p)) for p in PEERS}))
    panel.breaks = [b for b in panel.breaks if 0 < b < len(panel.groups)]
    return panel if panel.groups else None


def options_text(figures: dict) -> str:
    options, skip = [], False
    for option in figures.get("options", []):
        if skip:
            skip = False
        elif option in PATH_OPTIONS:
            skip = True
        elif not option.startswith(tuple(o + "=" for o in PATH_OPTIONS)):
            options.append(option)
    return f"{figures['benchmark']}.py" + "".join(f" {o}" for o in options)


def caption(sources: list[dict]) -> list[str]:
    versions: dict[str, str] = {}
    for figures in sources:
        versions.update(figures.get("versions", {}))
    python = sources[0].get("python", "?")
    cpus = next((f" on {f['cpus']} CPUs" for f in sources if f.get("cpus")), "")
    paragraphs = [
        f"Python {python}{cpus}; " + ", ".join(f"{n} {versions[n]}" for n in ("vantrel",) + PEERS if n in versions)
        + " (thrift: its C-accelerated protocols and generated classes). Runs: "
        + "; ".join(options_text(f) for f in sources) + ".",
        "n/a: not measured, or the peer has no such workload (thrift reads no named-field JSON "
        "and has no asyncio client). Details: bench/README.md.",
    ]
    paragraphs += [f"Note: {text}." for figures in sources for text in figures.get("notes", [])]
    problems = sum(len(f.get("problems", [])) for f in sources)
    if problems:
        paragraphs.append(f"The run reported {problems} problem(s); see its output.")
    return [line for text in paragraphs for line in textwrap.wrap(text, 190)]


def ratio_text(value: float) -> str:
    return f"{value:.1f}x" if value >= 10 else f"{value:.2f}x"


def draw(panels: list[Panel], sources: list[dict], output: Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Patch
    from matplotlib.ticker import FixedLocator, NullLocator

    values = [v for panel in panels for g in panel.groups for v in g.ratios.values() if v]
    low = min([0.5] + values) / 1.6
    high = max([2.0] + values) * 2.2

    group_height = 0.36  # inches per workload
    heights = [len(panel.groups) * group_height + 0.55 for panel in panels]
    notes = caption(sources)
    head, foot = 0.6, 0.45 + 0.13 * len(notes)  # inches: title and legend; axis label and notes
    total = sum(heights) + head + foot
    fig, axes = plt.subplots(len(panels), 1, figsize=(10, total), sharex=True,
                             gridspec_kw={"height_ratios": heights}, squeeze=False)
    bar = 0.38
    offsets = {"thriftpy2": -bar / 2, "thrift": bar / 2}
    for ax, panel in zip(axes[:, 0], panels):
        ax.set_xscale("log")
        ax.set_xlim(low, high)
        ax.set_ylim(len(panel.groups) - 0.45, -0.55)
        ax.set_title(panel.title, loc="left", fontsize=10.5, fontweight="bold")
        ax.axvline(1.0, color="black", linewidth=1.1, zorder=3)
        for b in panel.breaks:
            ax.axhline(b - 0.5, color="#bbbbbb", linewidth=0.6)
        for y, group in enumerate(panel.groups):
            for peer in PEERS:
                value = group.ratios[peer]
                at = y + offsets[peer]
                if value is None:
                    ax.text(1.04, at, "n/a", va="center", ha="left", fontsize=7.5, color="#777777")
                    continue
                # From 1x out, so that slower points left and faster right.
                ax.barh(at, value - 1.0, left=1.0, height=bar, color=COLORS[peer], zorder=2)
                ahead = value >= 1.0
                ax.text(value * (1.04 if ahead else 1 / 1.04), at, ratio_text(value), va="center",
                        ha="left" if ahead else "right", fontsize=7.5)
        ax.set_yticks(range(len(panel.groups)))
        ax.set_yticklabels([g.label for g in panel.groups], fontsize=8.5)
        ax.tick_params(axis="y", length=0)
        ax.grid(axis="x", which="major", color="#e4e4e4", linewidth=0.6, zorder=0)
        ax.set_axisbelow(True)
        for side in ("top", "right"):
            ax.spines[side].set_visible(False)

    ticks = [t for t in (0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100, 200) if low <= t <= high]
    bottom = axes[-1, 0]
    bottom.xaxis.set_major_locator(FixedLocator(ticks))
    bottom.xaxis.set_minor_locator(NullLocator())
    bottom.set_xticklabels([f"{t:g}x" for t in ticks])
    bottom.set_xlabel("vantrel's speed / the peer's speed (log scale): right of the 1x line, "
                      "vantrel is faster", fontsize=9.5)
    for ax in axes[:-1, 0]:
        ax.tick_params(axis="x", labelbottom=True, labelsize=8)
    fig.text(0.01, 1 - 0.12 / total, "vantrel against thriftpy2 and thrift: how many times as fast "
             "(> 1x: vantrel faster)", fontsize=12.5, fontweight="bold", va="top")
    fig.legend(handles=[Patch(color=COLORS[p], label=f"vantrel / {p}") for p in PEERS],
               loc="upper left", ncol=2, fontsize=9.5, frameon=False,
               bbox_to_anchor=(0.005, 1 - 0.34 / total))
    fig.text(0.01, 0.08 / total, "\n".join(notes), fontsize=7.5, color="#444444", va="bottom",
             linespacing=1.35)
    fig.tight_layout(rect=(0, (foot - 0.1) / total, 1, 1 - head / total), h_pad=1.2)
    output.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(output, dpi=100, metadata={"Software": None})
    plt.close(fig)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="+", type=Path, metavar="JSON",
                        help="figures written by serialize.py --json or rpc.py --json")
    parser.add_argument("-o", "--output", type=Path, default=Path("docs/benchmarks.png"),
                        help="the PNG to write (default docs/benchmarks.png)")
    args = parser.parse_args(argv)

    sources = [json.loads(path.read_text()) for path in args.files]
    panels: list[Panel] = []
    for figures in sorted(sources, key=lambda f: f.get("benchmark") != "serialize"):
        if figures.get("benchmark") == "serialize":
            panels += serialize_panels(figures)
        elif figures.get("benchmark") == "rpc":
            panels += [p for p in [rpc_panel(figures)] if p]
        else:
            parser.error(f"not figures of serialize.py or rpc.py: {figures.get('benchmark')!r}")
    if not panels:
        parser.error("no workload with vantrel and a peer in these figures")
    draw(panels, sorted(sources, key=lambda f: f.get("benchmark") != "serialize"), args.output)
    print(f"figure written to {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
