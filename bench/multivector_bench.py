#!/usr/bin/env python3
"""Multi-vector search: exhaustive MaxSim throughput against NumPy, reranked search, encoding.

    python3 bench/multivector_bench.py [--docs N] [--extra-docs E] [--tokens T] [--dim D]
                                       [--queries Q] [--rounds R] [--build-dir DIR]

Reranked search: the store first holds N + E documents (more than 5,000, so that searches
rerank k x factor candidates of the encoding index instead of scoring everything); each query's
latency and recall@10 against exhaustive MaxSim (computed with NumPy) are reported for rerank
factors 5, 10 and 20, and for the encodings alone (rerank=False). The extra documents are then
deleted, leaving the N documents for the exhaustive part below.

Encoding: token sets encoded per second, measured as 32-token queries on an empty multi-vector
store without reranking (the encoding is the whole of such a search).

A store of N documents (at most 5,000, so that every reranked search scores all documents
exactly) of T unit-length token vectors of D dimensions, drawn around the concepts of 100
topics, queried with Q queries of 32 tokens drawn the same way. Each round times all queries
through db.search (MaxSim over every document on the worker pool, top 10) and through two
NumPy baselines over the same documents held as one (N, T, D) float32 array:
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
TOPICS = 100
CONCEPTS_PER_TOPIC = 48


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--docs", type=int, default=5_000)
    parser.add_argument("--extra-docs", type=int, default=1_000)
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


def topical_token_sets(rng, concepts, count, tokens):
    """Token sets about one topic each: tokens near concepts drawn from the topic's own.

    Independent random tokens would give every document nearly the same MaxSim score, leaving
    nothing for an approximate search to find; topics give the scores the structure of text.
    """
    topics = rng.integers(0, len(concepts), count)
    picks = rng.integers(0, concepts.shape[1], (count, tokens))
    noisy = concepts[topics[:, None], picks] + 0.3 * unit_rows(rng, (count, tokens, concepts.shape[2]))
    return (noisy / np.linalg.norm(noisy, axis=-1, keepdims=True)).astype(np.float32)


def top_k(scores):
    best = np.argpartition(-scores, K - 1)[:K]
    return best[np.argsort(-scores[best], kind="stable")]


def einsum_search(docs, query):
    return top_k(np.einsum("qd,ntd->nqt", query, docs).max(axis=2).sum(axis=1))


def matmul_search(docs, query):
    n, t, d = docs.shape
    products = (docs.reshape(n * t, d) @ query.T).reshape(n, t, -1)
    return top_k(products.max(axis=1).sum(axis=1))


ENCODED_DIM = 2048  # the default configuration's encoding
RERANK_FACTORS = (5, 10, 20)


def measure_encoding(veskdb, dim, queries, repeats=20):
    empty = veskdb.open(":memory:", dimensions=dim, multi_vector=True)
    started = time.perf_counter()
    for _ in range(repeats):
        for query in queries:
            empty.search(query, k=K, rerank=False)
    return repeats * len(queries) / (time.perf_counter() - started)


def measure_reranking(db, docs, queries):
    """Per search kind: (latencies in ms, mean recall@10 against exhaustive MaxSim)."""
    n, t, d = docs.shape
    flat = docs.reshape(n * t, d)
    truth = [set(top_k((flat @ q.T).reshape(n, t, -1).max(axis=1).sum(axis=1)).tolist())
             for q in queries]
    kinds = {"encodings only (rerank=False)": {"rerank": False}}
    kinds.update({f"rerank factor {f}": {"rerank_factor": f} for f in RERANK_FACTORS})
    out = {}
    for name, options in kinds.items():
        latencies, hits = [], 0
        for query, expected in zip(queries, truth):
            started = time.perf_counter()
            found = db.search(query, k=K, **options)
            latencies.append(1000 * (time.perf_counter() - started))
            hits += len(expected & {int(r["id"]) for r in found})
        out[name] = (latencies, hits / (K * len(queries)))
    return out


def main():
    args = parse_args()
    environment.add_veskdb_to_path(args.build_dir.resolve())
    import veskdb

    rng = np.random.default_rng(args.seed)
    concepts = unit_rows(rng, (TOPICS, CONCEPTS_PER_TOPIC, args.dim))
    all_docs = topical_token_sets(rng, concepts, args.docs + args.extra_docs, args.tokens)
    docs = all_docs[:args.docs]
    queries = topical_token_sets(rng, concepts, args.queries, QUERY_TOKENS)

    encoding_per_second = measure_encoding(veskdb, args.dim, queries)
    db = veskdb.open(":memory:", dimensions=args.dim, multi_vector=True)
    started = time.perf_counter()
    db.set([{"id": str(i), "vectors": all_docs[i]} for i in range(len(all_docs))])
    store_seconds = time.perf_counter() - started
    reranked = measure_reranking(db, all_docs, queries)
    db.delete([str(i) for i in range(args.docs, len(all_docs))])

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

    print(f"# Multi-vector search: {args.docs} documents x {args.tokens} tokens x {args.dim} dims, "
          f"{QUERY_TOKENS}-token queries, top {K}\n")
    print(f"Storing {len(all_docs)} documents (encode, token storage, graph insert): "
          f"{store_seconds:.1f} s ({len(all_docs) / store_seconds:.0f} documents/s)\n")
    print(f"Encoding ({QUERY_TOKENS} tokens of {args.dim} dims into {ENCODED_DIM} floats): "
          f"{encoding_per_second:.0f} token sets/s\n")
    print(f"## Reranked search over {len(all_docs)} documents, top {K}, recall against "
          f"exhaustive MaxSim\n")
    print("| search | median latency ms | p90 latency ms | recall@10 |")
    print("|---|---|---|---|")
    for name, (latencies, recall) in reranked.items():
        print(f"| {name} | {statistics.median(latencies):.2f} | "
              f"{np.percentile(latencies, 90):.2f} | {recall:.3f} |")
    print(f"\n## Exhaustive MaxSim over {args.docs} documents\n")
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
