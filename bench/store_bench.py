#!/usr/bin/env python3
"""Write throughput and segment fan-out of veskdb's store.

    python3 bench/store_bench.py [--n N] [--dim D] [--queries Q] [--ef EF] [--small-batch B]
                                 [--rounds R] [--skip-one-by-one] [--build-dir DIR]

Measures set() one by one, set() batches, and single-thread search QPS and recall@10 over one graph
versus the same vectors spread over nine graphs (eight frozen segments, one per later batch), on
the clustered data of the end-to-end benchmark. Then the same data written in small batches (100
vectors per call by default) against one batch: write rate, the most frozen segments seen after
any call, and search QPS and recall@10 at the same ef, the two stores searched in alternation,
best of R rounds. Prints a markdown table.
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from e2e import datasets, environment  # noqa: E402
from e2e.exact_search import ExactSearch  # noqa: E402

K = 10


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--queries", type=int, default=1_000)
    parser.add_argument("--ef", type=int, default=64)
    parser.add_argument("--small-batch", type=int, default=100, help="vectors per small batch")
    parser.add_argument("--rounds", type=int, default=5, help="search rounds, best kept")
    parser.add_argument("--skip-one-by-one", action="store_true", help="skip the one-by-one and 9-batch rows")
    parser.add_argument("--build-dir", type=Path, default=environment.BENCH_DIR.parent / "build")
    return parser.parse_args()


def ids(start, stop):
    return [str(i) for i in range(start, stop)]


def timed(action):
    started = time.perf_counter()
    result = action()
    return time.perf_counter() - started, result


def one_by_one(veskdb, base):
    db = veskdb.open(":memory:")
    seconds, _ = timed(lambda: [db.set(str(i), row) for i, row in enumerate(base)])
    return seconds


def in_batches(veskdb, base, batches):
    db = veskdb.open(":memory:")
    bounds = np.linspace(0, len(base), batches + 1, dtype=int)
    seconds, _ = timed(lambda: [db.set(ids=ids(a, b), vectors=base[a:b])
                                for a, b in zip(bounds[:-1], bounds[1:])])
    return seconds, db


def in_small_batches(veskdb, base, size):
    """Writes `base` in calls of `size` vectors; returns seconds, the store and the most frozen
    segments seen after any call."""
    db = veskdb.open(":memory:")
    most_frozen = 0
    seconds = 0.0
    for start in range(0, len(base), size):
        stop = min(start + size, len(base))
        took, _ = timed(lambda: db.set(ids=ids(start, stop), vectors=base[start:stop]))
        seconds += took
        most_frozen = max(most_frozen, db.info()["frozen_segment_count"])
    return seconds, db, most_frozen


def best_search_rates(dbs, queries, truth, ef, rounds):
    """Searches every store once per round, in alternation; keeps each store's best QPS."""
    best = [(0.0, 0.0)] * len(dbs)
    for _ in range(rounds):
        for i, db in enumerate(dbs):
            qps, recall = search_rate(db, queries, truth, ef)
            if qps > best[i][0]:
                best[i] = (qps, recall)
    return best


def small_batch_rows(veskdb, data, truth, args):
    n = len(data.base)
    size = args.small_batch
    one_seconds, one_db = in_batches(veskdb, data.base, 1)
    small_seconds, small_db, most_frozen = in_small_batches(veskdb, data.base, size)
    calls = -(-n // size)
    (one_qps, one_recall), (small_qps, small_recall) = best_search_rates(
        [one_db, small_db], data.queries, truth, args.ef, args.rounds)
    info = small_db.info()
    return [
        "", f"## {calls:,} batches of {size} against one batch (search best of {args.rounds} "
        f"rounds, alternating, ef {args.ef})", "",
        "| written as | vectors/s | frozen segments: most seen / at the end | QPS | recall@10 |",
        "|---|---|---|---|---|",
        f"| 1 batch of {n:,} | {n / one_seconds:,.0f} | 0 / {one_db.info()['frozen_segment_count']} "
        f"| {one_qps:,.0f} | {one_recall:.3f} |",
        f"| {calls:,} batches of {size} | {n / small_seconds:,.0f} | {most_frozen} / "
        f"{info['frozen_segment_count']} | {small_qps:,.0f} | {small_recall:.3f} |",
        f"| ratio small / one | {one_seconds / small_seconds:.2f} | | {small_qps / one_qps:.2f} "
        f"| {small_recall / one_recall:.3f} |",
    ]


def search_rate(db, queries, truth, ef):
    found = []
    seconds, _ = timed(lambda: [found.append([int(h["id"]) for h in db.search(q, k=K, ef=ef)])
                                for q in queries])
    hits = sum(len(set(f) & set(t)) for f, t in zip(found, truth))
    return len(queries) / seconds, hits / (K * len(queries))


def main():
    args = parse_args()
    environment.add_veskdb_to_path(args.build_dir)
    import veskdb

    data = datasets.clustered(args.n, args.dim, args.queries, clusters=100, seed=42, metric="l2")
    truth = ExactSearch(data.base, "l2").nearest(data.queries, K)
    n = len(data.base)

    rows = [f"# Store throughput ({data.description})", "",
            "| measure | value |", "|---|---|"]
    if not args.skip_one_by_one:
        seconds = one_by_one(veskdb, data.base)
        rows.append(f"| set() one by one, {n:,} vectors | {n / seconds:,.0f} vectors/s |")
    # One batch builds one graph; each later batch adds one frozen segment: 9 batches give 8.
    for batches in () if args.skip_one_by_one else (1, 9):
        seconds, db = in_batches(veskdb, data.base, batches)
        info = db.info()
        rows.append(f"| set() in {batches} batch(es) of {n // batches:,} | {n / seconds:,.0f} vectors/s |")
        qps, recall = search_rate(db, data.queries, truth, args.ef)
        graphs = info["frozen_segment_count"] + (1 if info["mutable_segment_vectors"] else 0)
        rows.append(f"| search, {graphs} graph(s) ({info['frozen_segment_count']} frozen), ef {args.ef} "
                    f"| {qps:,.0f} QPS, recall@10 {recall:.3f} |")
    rows += small_batch_rows(veskdb, data, truth, args)
    print("\n".join(rows))


if __name__ == "__main__":
    main()
