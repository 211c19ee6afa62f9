#!/usr/bin/env python3
"""Reopen after deletes and replacements, and flush with compaction: two builds alternating.

    python3 bench/reopen_compact_bench.py --before DIR --after DIR [--reopen-n N] [--compact-n N]
                                          [--dim D] [--rounds R] [--dir TMP]

DIR is a directory holding the package veskdb (a build directory). Two databases of random
vectors are written once (by the "after" build; both builds read the same files) and copied
afresh for every measurement. Each round runs both builds, each in a fresh process, in
alternating order:
- reopen: the database of --reopen-n records is opened (the plain reopen, best of 3), then 1% of
  its records are deleted and another 1% replaced by new vectors, the database is flushed (twice:
  the second installs the background merge the first may start), 100 searches are answered, the
  database is closed and opened again (timed); the same searches should give the same ids.
- compaction: a third of the --compact-n records are deleted, then one flush is timed (it
  compacts: more than the automatic threshold of the slots are dead); recall@10 of 100 searches
  against exact answers over the live records, after the flush and after a reopen.
Prints a markdown table of the best of the rounds for each build and the ratio after / before.
"""

import argparse
import os
import shutil
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from e2e.alternating import best_of_rounds, run_worker, timed  # noqa: E402

K = 10
QUERIES = 100


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", type=Path)
    parser.add_argument("--after", type=Path)
    parser.add_argument("--reopen-n", type=int, default=200_000)
    parser.add_argument("--compact-n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dir", help="where the databases go (default: a temporary directory)")
    parser.add_argument("--worker", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--base", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--write", action="store_true", help=argparse.SUPPRESS)
    return parser.parse_args()


def vectors(n, dim, seed):
    return np.random.default_rng(seed).random((n, dim), dtype=np.float32)


def queries(dim):
    return vectors(QUERIES, dim, 99)


def ids(found):
    return [[hit["id"] for hit in hits] for hits in found]


def write_databases(veskdb, base, args):
    for name, n in (("reopen", args.reopen_n), ("compact", args.compact_n)):
        (base / name).mkdir()
        db = veskdb.open(str(base / name / "db"), dimensions=args.dim)
        data = vectors(n, args.dim, 1)
        db.set([{"id": f"r{i}", "vector": data[i]} for i in range(n)])
        db.close()


def copy_of(base, name, work):
    target = Path(work) / name
    shutil.copytree(base / name, target)
    return str(target / "db")


def reopen_figures(veskdb, base, work, args):
    path = copy_of(base, "reopen", work)
    plain = min(timed(lambda: veskdb.open(path).close())[0] for _ in range(3))
    n, share = args.reopen_n, args.reopen_n // 100
    db = veskdb.open(path)
    db.delete([f"r{i}" for i in range(0, n, n // share)])
    fresh = vectors(share, args.dim, 2)
    db.set([{"id": f"r{i * (n // share) + 1}", "vector": fresh[j]}
            for j, i in enumerate(range(share))])
    # The first flush may start a background merge of the segment it freezes; the second one
    # installs it, so that the searches below see the index the files will hold.
    db.flush()
    db.flush()
    before = ids(db.search(q, K) for q in queries(args.dim))
    db.close()
    seconds, db = timed(lambda: veskdb.open(path))
    after = ids(db.search(q, K) for q in queries(args.dim))
    db.close()
    return {"plain reopen (s)": plain, "reopen after 1% deleted + 1% replaced (s)": seconds,
            "searches answered differently after the reopen": sum(a != b for a, b in
                                                                  zip(after, before))}


def recall(db, live_ids, live_vectors, dim):
    hits = 0
    for query, found in zip(queries(dim), ids(db.search(q, K) for q in queries(dim))):
        exact = np.argsort(((live_vectors - query) ** 2).sum(axis=1))[:K]
        hits += len(set(found) & {live_ids[i] for i in exact})
    return hits / (K * QUERIES)


def compact_figures(veskdb, base, work, args):
    path = copy_of(base, "compact", work)
    n = args.compact_n
    db = veskdb.open(path)
    dead = set(range(0, n, 3))
    db.delete([f"r{i}" for i in sorted(dead)])
    seconds, _ = timed(db.flush)
    data = vectors(n, args.dim, 1)
    live = [i for i in range(n) if i not in dead]
    live_ids, live_vectors = [f"r{i}" for i in live], data[live]
    figures = {"flush after deleting a third (s)": seconds,
               "recall@10 after the flush (lost)": 1 - recall(db, live_ids, live_vectors,
                                                             args.dim)}
    db.close()
    db = veskdb.open(path)
    figures["recall@10 after a reopen (lost)"] = 1 - recall(db, live_ids, live_vectors, args.dim)
    db.close()
    return figures


def work(build_dir, args):
    sys.path.insert(0, str(build_dir))
    import veskdb

    if args.write:
        write_databases(veskdb, args.base, args)
        return {}
    directory = tempfile.mkdtemp(prefix="vesk_reopen_bench_", dir=args.dir)
    try:
        return {**reopen_figures(veskdb, args.base, directory, args),
                **compact_figures(veskdb, args.base, directory, args)}
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def main():
    args = parse_args()
    if args.worker:
        import json

        print(json.dumps(work(args.worker, args)))
        return
    base = Path(tempfile.mkdtemp(prefix="vesk_reopen_base_", dir=args.dir))
    common = ["--reopen-n", args.reopen_n, "--compact-n", args.compact_n, "--dim", args.dim,
              "--base", base] + (["--dir", args.dir] if args.dir else [])
    try:
        run_worker(__file__, args.after, common + ["--write"])
        best = best_of_rounds({"before": args.before, "after": args.after}, args.rounds,
                              lambda _, build: run_worker(__file__, build, common))
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print(f"random vectors of {args.dim} dimensions: reopen at {args.reopen_n:,}, compaction at "
          f"{args.compact_n:,} records; best of {args.rounds} alternating rounds\n")
    print("| measure | before | after | after / before |\n|---|---|---|---|")
    for name, before in best["before"].items():
        after = best["after"][name]
        ratio = f"{after / before:.3f}" if before else "-"
        print(f"| {name} | {before:,.4f} | {after:,.4f} | {ratio} |")
    for label in ("before", "after"):
        figures = best[label]
        ratio = figures["reopen after 1% deleted + 1% replaced (s)"] / figures["plain reopen (s)"]
        print(f"\nreopen after changes / plain reopen, {label}: {ratio:.2f}")


if __name__ == "__main__":
    main()
