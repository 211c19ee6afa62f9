#!/usr/bin/env python3
"""A sharded database on a local Ray against one in-process store, on the same data.

    PYTHONPATH=build python3 bench/distributed_bench.py [--n N] [--dim D] [--queries Q]
                                                      [--shards 1,2,4] [--rounds R] [--cpus C]

Each round builds every configuration afresh (the in-process store, then each shard count, in
an order reversed every other round) in a temporary directory on disk and measures:
- ingest: N clustered vectors written by batch set calls of 10,000 (records per second), then
  optimize() (not timed) so that every configuration searches merged segments;
- search: Q queries one at a time from this process, k=10 at the default ef (queries per
  second), and recall@10 of those answers against brute force;
- search_batch: the same Q queries in one call (queries per second).
The report is the best of the rounds for each figure, with its ratio to the in-process store.
Then, once: the round trip of a trivial actor call, and a k=10 search on a 1,000-record shard
against the same search in process (median microseconds); and the vector and graph bytes per
record of the store at N, for the projection in bench/results/distributed.md.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
from pathlib import Path

import numpy as np
import ray

import veskdb
import veskdb.distributed as distributed

sys.path.insert(0, str(Path(__file__).resolve().parent))

from e2e import datasets  # noqa: E402
from e2e.alternating import best_of_rounds, timed  # noqa: E402
from e2e.exact_search import ExactSearch  # noqa: E402

BATCH = 10_000
K = 10
CLUSTERS = 100


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for name, default in (("n", 100_000), ("dim", 128), ("queries", 1_000), ("rounds", 2)):
        parser.add_argument(f"--{name}", type=int, default=default)
    parser.add_argument("--shards", default="1,2,4")
    parser.add_argument("--cpus", type=int, default=2, help="the CPUs Ray may use")
    return parser.parse_args()


def recall(answers, truth):
    found = [{int(hit["id"]) for hit in hits} for hits in answers]
    return float(np.mean([len(hits & set(row)) / K for hits, row in zip(found, truth)]))


def open_config(shards, path, dim):
    if shards == 0:
        return veskdb.open(path, dimensions=dim)
    return distributed.open(path, shards=shards, dimensions=dim)


def measure(shards, vectors, queries, truth, directory):
    """Ingest, single-query and batch figures of one configuration (0 shards: in process)."""
    path = os.path.join(directory, f"db-{shards}")
    db = open_config(shards, path, vectors.shape[1])
    try:
        ids = [str(i) for i in range(len(vectors))]
        ingest, _ = timed(lambda: [
            db.set(ids=ids[first:first + BATCH], vectors=vectors[first:first + BATCH])
            for first in range(0, len(vectors), BATCH)
        ])
        # Searches run on settled indexes: every batch left a segment, merged in the background;
        # optimize() merges them now, so no configuration searches while its merges still run.
        db.optimize()
        single, answers = timed(lambda: [db.search(query, k=K) for query in queries])
        batch, _ = timed(lambda: db.search_batch(queries, k=K))
        return {"ingest": len(vectors) / ingest, "search": len(queries) / single,
                "search_batch": len(queries) / batch, "recall": recall(answers, truth)}
    finally:
        db.close()
        shutil.rmtree(path, ignore_errors=True)


def median_us(call, times=300):
    return statistics.median(timed(call)[0] for _ in range(times)) * 1e6


def call_overhead(vectors, directory):
    """Median microseconds: a trivial actor call, and a k=10 search on a tiny shard vs in process."""
    dim = vectors.shape[1]
    ids = [str(i) for i in range(len(vectors))]
    local = veskdb.open(os.path.join(directory, "tiny-local"), dimensions=dim)
    sharded = distributed.open(os.path.join(directory, "tiny-sharded"), shards=1, dimensions=dim)
    try:
        local.set(ids=ids, vectors=vectors)
        sharded.set(ids=ids, vectors=vectors)
        actor = sharded.actors[0]
        return {
            "trivial actor call": median_us(lambda: ray.get(actor.dimensions.remote())),
            "k=10 search, in process": median_us(lambda: local.search(vectors[7], k=K)),
            "k=10 search, one-shard actor": median_us(lambda: sharded.search(vectors[7], k=K)),
        }
    finally:
        local.close()
        sharded.close()


def bytes_per_record(vectors, directory):
    """info()'s vector and graph bytes per record of one store holding `vectors`."""
    path = os.path.join(directory, "memory")
    db = veskdb.open(path, dimensions=vectors.shape[1])
    try:
        db.set(ids=[str(i) for i in range(len(vectors))], vectors=vectors)
        info = db.info()
        return {key: info[key] / len(vectors) for key in ("vector_bytes", "graph_bytes")}
    finally:
        db.close()
        shutil.rmtree(path, ignore_errors=True)


def report(data, best, configurations, overhead, sizes, args):
    names = {0: "in-process store", **{shards: f"{shards} shard(s)" for shards in configurations if shards}}
    base = best[0]
    print(f"# Sharded on Ray vs one store: {data.description}; "
          f"k={K}, best of {args.rounds} rounds, Ray num_cpus={args.cpus}\n")
    print("| configuration | ingest rec/s | x store | search QPS | x store | search_batch QPS "
          "| x store | recall@10 |")
    print("|---|---|---|---|---|---|---|---|")
    for shards in configurations:
        row = best[shards]
        print(f"| {names[shards]} | {row['ingest']:,.0f} | {row['ingest'] / base['ingest']:.2f} "
              f"| {row['search']:,.0f} | {row['search'] / base['search']:.2f} "
              f"| {row['search_batch']:,.0f} | {row['search_batch'] / base['search_batch']:.2f} "
              f"| {row['recall']:.3f} |")
    print("\n| call (median) | microseconds |\n|---|---|")
    for name, value in overhead.items():
        print(f"| {name} | {value:,.0f} |")
    print(f"\nBytes per record at N (info()): vectors {sizes['vector_bytes']:,.0f}, "
          f"graph {sizes['graph_bytes']:,.0f}.")


def main():
    args = parse_args()
    package_parent = os.path.dirname(os.path.dirname(veskdb.__file__))
    ray.init(num_cpus=args.cpus, include_dashboard=False, log_to_driver=False,
             runtime_env={"env_vars": {"PYTHONPATH": package_parent}})
    data = datasets.clustered(args.n, args.dim, args.queries, CLUSTERS, seed=1, metric="l2")
    truth = ExactSearch(data.base, "l2").nearest(data.queries, K)
    configurations = [0] + [int(count) for count in args.shards.split(",")]
    directory = tempfile.mkdtemp(prefix="distributed-bench-")
    try:
        # Rates and recall: the higher the better.
        best = best_of_rounds(
            {shards: shards for shards in configurations}, args.rounds,
            lambda _, shards: measure(shards, data.base, data.queries, truth, directory),
            better=lambda _, a, b: max(a, b),
        )
        overhead = call_overhead(data.base[:1_000], directory)
        sizes = bytes_per_record(data.base, directory)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
        ray.shutdown()
    report(data, best, configurations, overhead, sizes, args)


if __name__ == "__main__":
    main()
