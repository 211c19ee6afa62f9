#!/usr/bin/env python3
"""Reopen and flush times of a persistent veskdb database.

    PYTHONPATH=build python3 bench/persistence_bench.py [--n N] [--dim D] [--rounds R] [--dir DIR]

Builds a database of N random vectors (one batch write) and flushes it, then per round: a flush
after 1% of the records were replaced (only their slots rewritten in the vectors file), a flush
after another 1% were replaced and the database compacted (every slot renumbered, so the vectors
file and the database file are written in full), and a reopen of the flushed database (which maps
the saved segments; bench/segment_reopen_bench.py compares that with rebuilding the index).
Prints a markdown table with the median and best of R rounds.
"""

import argparse
import os
import shutil
import statistics
import tempfile
import time

import numpy as np

import veskdb


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dir")
    args = parser.parse_args()
    directory = args.dir or tempfile.mkdtemp(prefix="vesk_persist_bench_")
    path = os.path.join(directory, "db")
    rng = np.random.default_rng(1)
    ids = [f"r{i}" for i in range(args.n)]
    vectors = rng.standard_normal((args.n, args.dim)).astype(np.float32)
    metadatas = [{"k": i % 10} for i in range(args.n)]

    db = veskdb.open(path, dimensions=args.dim)
    build, _ = timed(lambda: db.set(ids=ids, vectors=vectors, metadatas=metadatas))
    full, incremental, reopen = [], [], []
    changed = max(1, args.n // 100)

    def replace_some(round_):
        picked = rng.choice(args.n, changed, replace=False)
        db.set(ids=[ids[i] for i in picked],
               vectors=rng.standard_normal((changed, args.dim)).astype(np.float32),
               metadatas=[{"k": int(i) % 10, "round": round_} for i in picked])

    first = timed(db.flush)[0]
    for round_ in range(args.rounds):
        replace_some(round_)
        incremental.append(timed(db.flush)[0])
        replace_some(round_)
        db.compact()  # renumbers every slot: the next flush rewrites the vectors file in full
        full.append(timed(db.flush)[0])
        db.close()
        seconds, db = timed(lambda: veskdb.open(path))
        reopen.append(seconds)
        assert len(db) == args.n

    def row(name, values):
        return f"| {name} | {statistics.median(values):.3f} | {min(values):.3f} |"

    print(f"N = {args.n:,}, dimension {args.dim}, {args.rounds} rounds (seconds)\n")
    print("| operation | median | best |\n|---|---|---|")
    print(row("batch write of N (index build included), once", [build]))
    print(row("first flush (everything written afresh), once", [first]))
    print(row("full flush after compaction (vectors file and database file afresh)", full))
    print(row(f"flush after {changed:,} records (1%) replaced", incremental))
    print(row("reopen of the flushed database (segments mapped)", reopen))
    print(f"\nflush after 1% / full flush: {statistics.median(incremental) / statistics.median(full):.2f}")
    print(f"reopen / batch write: {statistics.median(reopen) / build:.2f}")
    db.close()
    if not args.dir:
        shutil.rmtree(directory)


if __name__ == "__main__":
    main()
