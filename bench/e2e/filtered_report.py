"""The filtered-search section of the report: build with metadata, recall and QPS per engine and
selectivity beside hnswlib's filtered search, and veskdb against post-filtering its own results."""

from e2e.filtered import FilteredRun
from e2e.measure import K, first_reaching
from e2e.report import (REFERENCE, best_recall, ef_label, figure, not_reached, problem_row, ratio,
                        reference_run, sweep_tables, table)

RECALL_TARGETS = (0.90, 0.95)
GOAL_SELECTIVITY = "1%"
GOAL_SPEED_UP = 3.0
FILTERED, POST_FILTERED, BITMAP_PEER = "veskdb", "veskdb-postfilter", "faiss"


def parts(runs: list[FilteredRun]) -> list[str]:
    reference = reference_run(runs, REFERENCE)
    measured = [run for run in runs if not run.problem]
    return [build_table(runs, reference), search_table(measured, reference), goal_table(measured),
            sweep_tables([(f"{run.name} {label}", points)
                          for run in measured for label, points in run.sweeps.items()])]


def build_table(runs, reference):
    header = ["engine", "version", "build s, with metadata", f"x {REFERENCE}"]
    rows = [problem_row(run, len(header)) if run.problem else
            [run.name, run.version, figure(run.build_s), ratio(run.build_s, reference and reference.build_s)]
            for run in runs]
    return "### Build\n\n" + table(header, rows)


def search_table(runs, reference):
    header = ["engine", "selectivity", "recall target", "first ef reaching it", f"recall@{K}", "QPS",
              f"x {REFERENCE}", "best recall"]
    rows = []
    for run in runs:
        for label, points in run.sweeps.items():
            best_cell = best_recall(points)
            for target in RECALL_TARGETS:
                point = first_reaching(points, target)
                if point is None:
                    rows.append([run.name, label, f"{target:.2f}", not_reached(points)]
                                + ["-"] * (len(header) - 5) + [best_cell])
                    continue
                ref = reference and first_reaching(reference.sweeps.get(label, []), target)
                rows.append([run.name, label, f"{target:.2f}", ef_label(point.ef, point.fetched),
                             f"{point.recall:.3f}", figure(point.qps), ratio(point.qps, ref and ref.qps),
                             best_cell])
    return "### Filtered search, single thread\n\n" + table(header, rows)


def goal_table(runs):
    """veskdb's filtered search over post-filtering its unfiltered results, and over faiss with its
    bitmap selector, at equal recall."""
    filtered, post_filtered = reference_run(runs, FILTERED), reference_run(runs, POST_FILTERED)
    peer = reference_run(runs, BITMAP_PEER)
    if not (filtered and post_filtered):
        return ""
    header = ["selectivity", "recall target", f"{FILTERED} QPS", f"{POST_FILTERED} QPS", "speed-up",
              f"goal (>= {GOAL_SPEED_UP:g}x at {GOAL_SELECTIVITY})", f"{BITMAP_PEER} QPS",
              f"x {BITMAP_PEER}", "goal (>= 1x)"]
    rows = []
    for label, points in filtered.sweeps.items():
        for target in RECALL_TARGETS:
            own = first_reaching(points, target)
            post = first_reaching(post_filtered.sweeps[label], target)
            speed_up = own.qps / post.qps if own and post else None
            rival = first_reaching(peer.sweeps.get(label, []), target) if peer else None
            over_peer = own.qps / rival.qps if own and rival else None
            rows.append([label, f"{target:.2f}", figure(own and own.qps), figure(post and post.qps),
                         "-" if speed_up is None else f"{speed_up:.2f}x", goal_verdict(label, speed_up),
                         figure(rival and rival.qps) if peer else "-",
                         "-" if over_peer is None else f"{over_peer:.2f}x",
                         peer_verdict(own, rival, peer)])
    return f"### {FILTERED} against post-filtering and {BITMAP_PEER}\n\n" + table(header, rows)


def goal_verdict(label, speed_up):
    if label != GOAL_SELECTIVITY:
        return ""
    if speed_up is None:
        return "not comparable (a target not reached)"
    return "met" if speed_up >= GOAL_SPEED_UP else "missed"


def peer_verdict(own, rival, peer):
    if peer is None:
        return "not measured"
    if own is None:
        return "missed (target not reached)"
    if rival is None:
        return f"{BITMAP_PEER} does not reach the target"
    return "met" if own.qps >= rival.qps else "missed"
