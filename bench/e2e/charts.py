"""Recall-QPS charts (PNG) of the end-to-end benchmark, written beside its markdown results.

One chart per data set puts veskdb's unfiltered ef sweep beside every peer's; the filtered chart
has one panel per selectivity. Recall is on the x axis, single-thread queries per second on a
logarithmic y axis; each line is one engine's sweep in ef order, so a line further up and to the
right is better. Exact search is one point (its recall is 1 by definition).
"""

from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no display

import matplotlib.pyplot as plt  # noqa: E402

from e2e.measure import K, SweepPoint  # noqa: E402

# veskdb is drawn first and thickest, so that it stands out among the peers.
HIGHLIGHT = "veskdb"
# One colour per engine, the same in every chart.
COLORS = {"veskdb": "C0", "hnswlib": "C1", "faiss": "C2", "usearch": "C3", "chromadb": "C4",
          "veskdb-postfilter": "C5", "veskdb-sq8": "C6", "faiss-sq8": "C8", "exact": "C7"}


def _draw(axes, name: str, sweep: list[SweepPoint]):
    points = sorted((p for p in sweep if p.qps > 0), key=lambda p: (p.ef is None, p.ef or 0))
    if not points:
        return
    own = name == HIGHLIGHT
    axes.plot([p.recall for p in points], [p.qps for p in points], label=name, color=COLORS.get(name),
              marker="o" if len(points) > 1 else "D", markersize=3 if len(points) > 1 else 6,
              linewidth=2.5 if own else 1.2, zorder=3 if own else 2)


def _style(axes, title: str):
    axes.set_title(title, fontsize=10)
    axes.set_xlabel(f"recall@{K}")
    axes.set_ylabel("queries per second (one thread)")
    axes.set_yscale("log")
    axes.grid(True, which="both", alpha=0.3)
    axes.legend(fontsize=8)


def _ordered(named_sweeps):
    return sorted(named_sweeps, key=lambda item: item[0] != HIGHLIGHT)


def unfiltered_chart(runs, data_description: str, path: Path) -> Path:
    """Every engine's unfiltered sweep on one chart."""
    figure, axes = plt.subplots(figsize=(7, 4.5))
    for name, sweep in _ordered((run.name, run.sweep) for run in runs if not run.problem):
        _draw(axes, name, sweep)
    _style(axes, f"Unfiltered search: {data_description}")
    return _save(figure, path)


def filtered_chart(runs, labels: list[str], data_description: str, path: Path) -> Path:
    """One panel per selectivity, every engine's filtered sweep in each."""
    figure, panels = plt.subplots(1, len(labels), figsize=(5 * len(labels), 4.5), squeeze=False)
    for axes, label in zip(panels[0], labels):
        for name, sweeps in _ordered((run.name, run.sweeps) for run in runs if not run.problem):
            _draw(axes, name, sweeps.get(label, []))
        _style(axes, f"Filter keeping {label} of the rows")
    figure.suptitle(f"Filtered search: {data_description}", fontsize=11)
    return _save(figure, path)


def _save(figure, path: Path) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)
    return path
