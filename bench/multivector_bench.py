#!/usr/bin/env python3
"""Exhaustive MaxSim throughput of a veskdb multi-vector store against NumPy on the same documents.

    python3 bench/multivector_bench.py [--docs N] [--tokens T] [--dim D] [--queries Q] [--rounds R]
                                       [--build-dir DIR]

A store of N documents (at most 5,000, so that every reranked search scores all documents
exactly) of T unit-length token vectors of D dimensions, queried with Q queries of 32 tokens. Each
round times all queries through db.search (MaxSim over every document on the worker pool, top 10)
and through two NumPy baselines over the same documents held as one (N, T, D) float32 array:
np.einsum (its C loops) and a BLAS matrix product. Engines alternate within each round; the best
and median round are reported, with ratios against veskdb, and the process CPU time per query
(all threads), which a busy machine disturbs less than the wall clock. Also reports the time to
store the documents (encoding, token storage and graph insertion).
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from e2e import environment  # noqa: E402

K = 10
QUERY_TOKENS = 32


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--docs", type=int, default=5_000)
    parser.add_argument("--tokens", type=int, default=32)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--queries", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--build-dir", type=Path, default=environment.BENCH_DIR.parent / "build")
    return parser.parse_args()


def unit_rows(rng, shape):
    values = rng.standard_normal(shape).astype(np.float32)
    return values / np.linalg.norm(values, axis=-1, keepdims=True)


def top_k(scores):
    best = np.argpartition(-scores, K - 1)[:K]
    return best[np.argsort(-scores[best], kind="stable")]


def einsum_search(docs, query):
    return top_k(np.einsum("qd,ntd->nqt", query, docs).max(axis=2).sum(axis=1))


def matmul_search(docs, query):
    n, t, d = docs.shape
    products = (docs.reshape(n * t, d) @ query.T).reshape(n, t, -1)
    return top_k(products.max(axis=1).sum(axis=1))


def main():
    args = parse_args()
    environment.add_veskdb_to_path(args.build_dir.resolve())
    import veskdb

    rng = np.random.default_rng(args.seed)
    docs = unit_rows(rng, (args.docs, args.tokens, args.dim))
    queries = unit_rows(rng, (args.queries, QUERY_TOKENS, args.dim))

    db = veskdb.open(":memory:", dimensions=args.dim, multi_vector=True)
    started = time.perf_counter()
    db.set([{"id": str(i), "vectors": docs[i]} for i in range(args.docs)])
    store_seconds = time.perf_counter() - started

    engines = {
        "veskdb": lambda q: [int(r["id"]) for r in db.search(q, k=K)],
        "numpy einsum": lambda q: einsum_search(docs, q).tolist(),
        "numpy matmul (BLAS)": lambda q: matmul_search(docs, q).tolist(),
    }
    # Same answers first: all three rank the same documents (ties aside).
    for query in queries[:3]:
        answers = {name: search(query) for name, search in engines.items()}
        overlap = min(len(set(answers["veskdb"]) & set(a)) for a in answers.values())
        if overlap < K - 1:
            sys.exit(f"answers differ: {answers}")

    rounds = {name: [] for name in engines}
    cpu_ms = {name: [] for name in engines}  # process CPU time (all threads) per query
    for _ in range(args.rounds):
        for name, search in engines.items():
            started, cpu_started = time.perf_counter(), time.process_time()
            for query in queries:
                search(query)
            rounds[name].append(args.queries / (time.perf_counter() - started))
            cpu_ms[name].append(1000 * (time.process_time() - cpu_started) / args.queries)

    print(f"# Exhaustive MaxSim: {args.docs} documents x {args.tokens} tokens x {args.dim} dims, "
          f"{QUERY_TOKENS}-token queries, top {K}\n")
    print(f"Storing the documents (encode, token storage, graph insert): {store_seconds:.1f} s "
          f"({args.docs / store_seconds:.0f} documents/s)\n")
    print("| engine | best QPS | median QPS | veskdb speed-up (best) | veskdb speed-up (median) "
          "| CPU ms per query (best) | veskdb CPU saving (best) |")
    print("|---|---|---|---|---|---|---|")
    ours_best = max(rounds["veskdb"])
    ours_median = statistics.median(rounds["veskdb"])
    ours_cpu = min(cpu_ms["veskdb"])
    for name, qps in rounds.items():
        best, median, cpu = max(qps), statistics.median(qps), min(cpu_ms[name])
        print(f"| {name} | {best:.1f} | {median:.1f} | {ours_best / best:.2f}x | "
              f"{ours_median / median:.2f}x | {cpu:.1f} | {cpu / ours_cpu:.2f}x |")


if __name__ == "__main__":
    main()
