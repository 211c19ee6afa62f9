#!/usr/bin/env python3
"""Insert speed of veskdb against hnswlib, in alternating rounds.

    python3 bench/insert_bench.py [--n N] [--dim D] [--metric l2|cosine|ip] [--rounds R]
                                  [--batch B --into S] [--build-dir DIR]

Both engines insert the first N rows of the clustered data of the end-to-end benchmark one call
per row from a Python loop, into an empty in-memory index with M = 16 and ef_construction = 100.
With --batch, they instead add B rows in one call (veskdb set with ids, hnswlib add_items on
every core) to an index already holding S rows, and the time of that call is compared.
The engines take turns, the first one changing every round, and each keeps its fastest round:
a single pass on a shared machine scatters too much to compare. Prints the figures and ratio.
"""

import argparse
import gc
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from e2e import environment  # noqa: E402

REPO_DIR = environment.BENCH_DIR.parent


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=20_000, help="rows inserted one by one")
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--metric", choices=("l2", "cosine", "ip"), default="cosine")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--batch", type=int, default=0, help="rows added in one call (0: one by one)")
    parser.add_argument("--into", type=int, default=20_000, help="rows already in the index")
    parser.add_argument("--build-dir", type=Path, default=REPO_DIR / "build",
                        help="directory holding the built veskdb module")
    return parser.parse_args()


def insert_seconds(engine, rows, metric):
    """Seconds spent in the insert calls of one fresh index."""
    index = engine.Index(rows.shape[1], metric, len(rows))
    try:
        started = time.perf_counter()
        for row in range(len(rows)):
            index.add_one(row, rows[row])
        return time.perf_counter() - started
    finally:
        index.close()


def batch_seconds(engine, rows, metric, existing):
    """Seconds of one call adding rows[existing:] to an index holding rows[:existing]."""
    index = engine.Index(rows.shape[1], metric, len(rows))
    try:
        index.add_bulk(rows[:existing])
        started = time.perf_counter()
        index.add_rows(rows[existing:], existing)
        return time.perf_counter() - started
    finally:
        index.close()


def main():
    args = parse_args()
    if not environment.running_in_venv():
        environment.reenter_in_venv([environment.PEER_REQUIREMENTS])
    environment.add_veskdb_to_path(args.build_dir.resolve())
    from e2e import datasets, engines

    total = args.into + args.batch if args.batch else args.n
    rows = datasets.clustered(total, args.dim, 10, 100, args.seed, args.metric).base
    contenders = [(name, engines.load(name)) for name in ("veskdb", "hnswlib")]
    best = {name: float("inf") for name, _ in contenders}
    for round_number in range(args.rounds):
        shift = round_number % len(contenders)
        for name, engine in contenders[shift:] + contenders[:shift]:
            gc.collect()
            seconds = (batch_seconds(engine, rows, args.metric, args.into) if args.batch
                       else insert_seconds(engine, rows, args.metric))
            best[name] = min(best[name], seconds)
            environment.log(f"round {round_number + 1}: {name} {seconds:.3f} s")
    if args.batch:
        print(f"a batch of {args.batch:,} into {args.into:,} x {args.dim} {args.metric}, best of "
              f"{args.rounds} rounds: veskdb {best['veskdb']:.3f} s, hnswlib {best['hnswlib']:.3f} s, "
              f"time ratio {best['veskdb'] / best['hnswlib']:.2f}x")
        return
    rates = {name: len(rows) / seconds for name, seconds in best.items()}
    print(f"one-by-one inserts, {len(rows):,} x {args.dim} {args.metric}, best of {args.rounds} "
          f"rounds: veskdb {rates['veskdb']:,.0f}/s, hnswlib {rates['hnswlib']:,.0f}/s, "
          f"ratio {rates['veskdb'] / rates['hnswlib']:.2f}x")


if __name__ == "__main__":
    main()
