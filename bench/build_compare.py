#!/usr/bin/env python3
"""Two builds of veskdb on the same work, alternating: a change's before and after.

    python3 bench/build_compare.py --before DIR --after DIR [--n N] [--dim D] [--queries Q]
                                   [--one-by-one M] [--ef EF] [--rounds R]

DIR is a directory holding the package veskdb (a build directory). Each round runs both builds,
each in a fresh process and in alternating order, on the clustered data of the end-to-end
benchmark: a bulk build of N rows with metadata (one set() of N items), M rows inserted one by one, single-thread
unfiltered search, and filtered search at about 10% and 1% selectivity (a metadata field
independent of the clusters). Prints a markdown table of the best of the rounds for each build and
the ratio after / before (times: lower is better; QPS: higher is better), and whether both
builds returned the same ids (they can differ without a fault: a parallel build of more than 512
vectors makes a different graph on every run; bench/search_path_bench.py searches one stored
graph with both builds).
"""

import argparse
import json
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from e2e import datasets  # noqa: E402
from e2e.alternating import best_of_rounds, run_worker, timed  # noqa: E402

K = 10
GROUPS = 100  # metadata field "g" in [0, 100): "g" < 10 keeps about 10%, "g" == 0 about 1%
FILTERS = {"filtered 10%": {"g": {"$lt": 10}}, "filtered 1%": {"g": 0}}


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", type=Path)
    parser.add_argument("--after", type=Path)
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--queries", type=int, default=1_000)
    parser.add_argument("--one-by-one", type=int, default=10_000)
    parser.add_argument("--ef", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--worker", type=Path, help=argparse.SUPPRESS)
    return parser.parse_args()


def qps(db, queries, ef, search_filter=None):
    seconds, hits = timed(lambda: [db.search(q, K, ef=ef, filter=search_filter) for q in queries])
    return len(queries) / seconds, [[hit["id"] for hit in found] for found in hits]


def work(build_dir, args):
    """One build's figures on the data, as a dictionary (run in its own process)."""
    sys.path.insert(0, str(build_dir))
    import veskdb

    data = datasets.clustered(args.n, args.dim, args.queries, 100, 42, "l2")
    groups = np.random.default_rng(7).integers(GROUPS, size=args.n)
    ids = [str(i) for i in range(args.n)]
    items = [{"id": ids[i], "vector": data.base[i], "metadata": {"g": int(groups[i])}}
             for i in range(args.n)]
    db = veskdb.open(":memory:")
    build_seconds, _ = timed(lambda: db.set(items))
    figures = {"bulk build (s)": build_seconds}
    one = veskdb.open(":memory:")
    rows = data.base[: args.one_by_one]
    seconds, _ = timed(lambda: [one.set(ids[i], rows[i]) for i in range(len(rows))])
    figures["one-by-one inserts (rows/s)"] = len(rows) / seconds
    answers = {}
    figures["unfiltered QPS"], answers["unfiltered"] = qps(db, data.queries, args.ef)
    for name, search_filter in FILTERS.items():
        figures[f"{name} QPS"], answers[name] = qps(db, data.queries, args.ef, search_filter)
    return {"figures": figures, "answers": answers}


def better(name, a, b):
    return min(a, b) if name.endswith("(s)") else max(a, b)


def main():
    args = parse_args()
    if args.worker:
        print(json.dumps(work(args.worker, args)))
        return
    arguments = []
    for name in ("n", "dim", "queries", "one_by_one", "ef"):
        arguments += [f"--{name.replace('_', '-')}", getattr(args, name)]
    answers = {}

    def run_one(label, build_dir):
        result = run_worker(__file__, build_dir, arguments)
        answers[label] = result["answers"]
        return result["figures"]

    best = best_of_rounds({"before": args.before, "after": args.after}, args.rounds, run_one,
                          better)
    print(f"{args.n:,} x {args.dim} clustered, {args.queries:,} queries, ef {args.ef}, "
          f"{args.one_by_one:,} one-by-one inserts; best of {args.rounds} alternating rounds\n")
    print("| measure | before | after | after / before |\n|---|---|---|---|")
    for name, before in best["before"].items():
        after = best["after"][name]
        print(f"| {name} | {before:,.2f} | {after:,.2f} | {after / before:.3f} |")
    same = answers["before"] == answers["after"]
    print(f"\nSame ids from both builds on every query: {'yes' if same else 'NO'}")


if __name__ == "__main__":
    main()
