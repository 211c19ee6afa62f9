#!/usr/bin/env python3
"""Flush cost of a persistent database, two builds alternating: a change's before and after.

    python3 bench/flush_bench.py --before DIR --after DIR [--n N] [--dim D] [--rounds R]
                                 [--changes 1,100,10000] [--no-text] [--dir TMP]

DIR is a directory holding the package veskdb (a build directory). Each round runs both builds,
each in a fresh process and in alternating order. A worker writes N random vectors (one batch,
each with a short text unless --no-text) into a new database, flushes it, then times:
- a flush with nothing changed since the last one (median of 20);
- a flush after C records were replaced by one batch write, for each C of --changes (one flush
  each, in that order, so that at most a tenth of the records become tombstones and no flush
  compacts);
- with text, search_text on that clean database against the same records in memory (median of
  30 queries each; search_text flushes the database first).
Prints a markdown table of the best of the rounds for each build and the ratio after / before.
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from e2e.alternating import best_of_rounds, run_worker, timed  # noqa: E402

WORDS = ["apple", "river", "stone", "cloud", "ember", "frost", "grove", "harbor", "maple",
         "quartz", "tundra", "violet", "willow", "yonder", "zephyr", "basalt"]
CLEAN_FLUSHES = 20
TEXT_QUERIES = 30


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", type=Path)
    parser.add_argument("--after", type=Path)
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--changes", default="1,100,10000")
    parser.add_argument("--no-text", action="store_true")
    parser.add_argument("--dir", help="where the databases go (default: a temporary directory)")
    parser.add_argument("--worker", type=Path, help=argparse.SUPPRESS)
    return parser.parse_args()


def median_ms(action, times):
    return statistics.median(timed(action)[0] for _ in range(times)) * 1000


def items(n, dim, seed, text):
    import numpy as np

    vectors = np.random.default_rng(seed).random((n, dim), dtype=np.float32)
    out = []
    for i in range(n):
        item = {"id": f"r{i}", "vector": vectors[i]}
        if text:
            item["text"] = f"{WORDS[i % 16]} {WORDS[(i * 7) % 16]} {WORDS[(i // 16) % 16]} item{i}"
        out.append(item)
    return out


def text_queries():
    return [f"{WORDS[i % 16]} {WORDS[(i * 5 + 3) % 16]}" for i in range(TEXT_QUERIES)]


def work(build_dir, args):
    """One build's figures, as a dictionary (run in its own process)."""
    sys.path.insert(0, str(build_dir))
    import veskdb

    text = not args.no_text
    figures = {}
    directory = tempfile.mkdtemp(prefix="vesk_flush_bench_", dir=args.dir)
    try:
        db = veskdb.open(os.path.join(directory, "db"), dimensions=args.dim)
        if text:
            db.enable_text_search()
        records = items(args.n, args.dim, 1, text)
        db.set(records)
        db.flush()
        figures["clean flush (ms)"] = median_ms(db.flush, CLEAN_FLUSHES)
        for count in (int(c) for c in args.changes.split(",")):
            db.set(items(count, args.dim, 2 + count, False))
            figures[f"flush after {count:,} changed (ms)"] = timed(db.flush)[0] * 1000
        if text:
            memory = veskdb.open(":memory:", dimensions=args.dim)
            memory.enable_text_search()
            memory.set(records)
            memory.flush()
            for name, store in (("on disk", db), ("in memory", memory)):
                queries = iter(text_queries())
                figures[f"search_text {name} (ms)"] = median_ms(
                    lambda: store.search_text(next(queries), 10), TEXT_QUERIES)
        db.close()
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    return figures


def main():
    args = parse_args()
    if args.worker:
        print(json.dumps(work(args.worker, args)))
        return
    arguments = ["--n", args.n, "--dim", args.dim, "--changes", args.changes]
    if args.no_text:
        arguments.append("--no-text")
    if args.dir:
        arguments += ["--dir", args.dir]
    best = best_of_rounds({"before": args.before, "after": args.after}, args.rounds,
                          lambda _, build_dir: run_worker(__file__, build_dir, arguments))
    print(f"{args.n:,} x {args.dim} random vectors{'' if args.no_text else ' with short texts'}; "
          f"best of {args.rounds} alternating rounds\n")
    print("| measure | before | after | after / before |\n|---|---|---|---|")
    for name, before in best["before"].items():
        after = best["after"][name]
        print(f"| {name} | {before:,.3f} | {after:,.3f} | {after / before:.4f} |")
    if not args.no_text:
        for label in ("before", "after"):
            disk = best[label]["search_text on disk (ms)"]
            memory = best[label]["search_text in memory (ms)"]
            print(f"\nsearch_text on disk / in memory, {label}: {disk / memory:.2f}")


if __name__ == "__main__":
    main()
