#!/usr/bin/env python3
"""Sparse search of veskdb against a SciPy CSR matrix-vector product on synthetic learned-sparse data.

    python3 bench/sparse_bench.py [--docs N ...] [--queries Q] [--rounds R] [--build-dir DIR]

Documents: about 100 non-zeros each over a vocabulary of 30,000 dimensions drawn from a Zipf-like
distribution (exponent 1, so the commonest dimensions are in nearly every document), positive
log-normal weights as learned sparse encoders produce; queries: 20 distinct dimensions from the
same distribution. For each store size the baseline is the whole collection as one float32 CSR
matrix, scored by matrix @ dense query and cut to the top 10 with argpartition. Both engines first
answer the same queries with the same top 10 (ties aside), then alternate within each round; best
and median rounds are reported with veskdb's speed-up, and veskdb's per-query latency.

Hybrid search latency (k = 10, alpha = 0.5) is measured on the smallest store, whose records also
carry a 64-dimensional dense vector indexed by the graph.
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np
import scipy.sparse

sys.path.insert(0, str(Path(__file__).resolve().parent))

from e2e import environment  # noqa: E402

VOCABULARY = 30_000
DOC_DRAWS = 130  # draws per document; duplicates merge, leaving about 100 distinct dimensions
QUERY_NNZ = 20
DENSE_DIM = 64
K = 10


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--docs", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--queries", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--build-dir", type=Path, default=environment.BENCH_DIR.parent / "build")
    return parser.parse_args()


def zipf_probabilities():
    p = 1.0 / np.arange(1, VOCABULARY + 1)
    return p / p.sum()


def make_documents(rng, n, p, chunk=100_000):
    """CSR matrix (rows = documents) with sorted, distinct column indices per row."""
    indptr, indices, values = [np.zeros(1, np.int64)], [], []
    offset = 0
    for start in range(0, n, chunk):
        rows = min(chunk, n - start)
        draws = np.sort(rng.choice(VOCABULARY, size=(rows, DOC_DRAWS), p=p), axis=1)
        keep = np.ones_like(draws, dtype=bool)
        keep[:, 1:] = draws[:, 1:] != draws[:, :-1]
        counts = keep.sum(axis=1)
        indices.append(draws[keep].astype(np.int32))
        values.append(rng.lognormal(-1.0, 0.7, size=int(counts.sum())).astype(np.float32))
        indptr.append(offset + np.cumsum(counts))
        offset += int(counts.sum())
    return scipy.sparse.csr_matrix(
        (np.concatenate(values), np.concatenate(indices), np.concatenate(indptr)),
        shape=(n, VOCABULARY))


def make_queries(rng, count, p):
    queries = []
    for _ in range(count):
        dims = np.sort(rng.choice(VOCABULARY, size=QUERY_NNZ, replace=False, p=p))
        queries.append((dims.tolist(), rng.lognormal(-1.0, 0.7, QUERY_NNZ).astype(np.float32)))
    return queries


def scipy_search(matrix, query):
    dims, weights = query
    dense = np.zeros(VOCABULARY, dtype=np.float32)
    dense[dims] = weights
    scores = matrix @ dense
    best = np.argpartition(-scores, K - 1)[:K]
    return best[np.argsort(-scores[best], kind="stable")], scores


def fill_store(veskdb, matrix, rng, dense):
    n = matrix.shape[0]
    db = veskdb.open(":memory:", dimensions=DENSE_DIM if dense else 1)
    if dense:
        vectors = rng.standard_normal((n, DENSE_DIM)).astype(np.float32)
        db.set(ids=[str(i) for i in range(n)], vectors=vectors)
    started = time.perf_counter()
    indptr, indices, values = matrix.indptr, matrix.indices, matrix.data
    for i in range(n):
        lo, hi = indptr[i], indptr[i + 1]
        db.set_sparse(str(i), indices[lo:hi].tolist(), values[lo:hi].tolist())
    return db, time.perf_counter() - started


def same_answers(db, matrix, queries):
    for query in queries[:20]:
        ours = [int(h["id"]) for h in db.sparse_search(query[0], query[1].tolist(), k=K)]
        theirs, scores = scipy_search(matrix, query)
        # Ties aside: the same top-10 scores, and our documents really have them.
        expected = np.sort(scores[theirs])[::-1]
        got = np.sort(scores[ours])[::-1]
        if len(ours) != K or not np.allclose(got, expected, rtol=1e-5):
            sys.exit(f"answers differ: {ours} vs {theirs.tolist()}")


def time_rounds(engines, queries, rounds):
    qps = {name: [] for name in engines}
    latencies = {name: [] for name in engines}
    for _ in range(rounds):
        for name, search in engines.items():
            started = time.perf_counter()
            for query in queries:
                t = time.perf_counter()
                search(query)
                latencies[name].append(time.perf_counter() - t)
            qps[name].append(len(queries) / (time.perf_counter() - started))
    return qps, latencies


def percentile_ms(values, q):
    return 1000 * float(np.percentile(values, q))


def main():
    args = parse_args()
    environment.add_veskdb_to_path(args.build_dir.resolve())
    import veskdb

    rng = np.random.default_rng(args.seed)
    p = zipf_probabilities()
    queries = make_queries(rng, args.queries, p)
    as_lists = [(dims, weights.tolist()) for dims, weights in queries]
    print(f"# Sparse search: vocabulary {VOCABULARY}, Zipf-like dimensions, "
          f"{QUERY_NNZ}-term queries, top {K}, {args.queries} queries x {args.rounds} rounds\n")
    print("| documents | avg non-zeros | insert docs/s | veskdb best QPS | veskdb median QPS "
          "| SciPy CSR best QPS | SciPy CSR median QPS | speed-up (best) | speed-up (median) "
          "| veskdb p50 ms | veskdb p99 ms |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    hybrid_lines = []
    for index, n in enumerate(sorted(args.docs)):
        matrix = make_documents(rng, n, p)
        with_dense = index == 0
        db, insert_seconds = fill_store(veskdb, matrix, rng, with_dense)
        same_answers(db, matrix, queries)
        engines = {
            "veskdb": lambda q: db.sparse_search(q[0], q[1], k=K),
            "scipy": lambda q: scipy_search(matrix, (q[0], np.asarray(q[1], np.float32))),
        }
        qps, latencies = time_rounds(engines, as_lists, args.rounds)
        ours, theirs = qps["veskdb"], qps["scipy"]
        print(f"| {n:,} | {matrix.nnz / n:.1f} | {n / insert_seconds:,.0f} | {max(ours):,.1f} | "
              f"{statistics.median(ours):,.1f} | {max(theirs):,.1f} | "
              f"{statistics.median(theirs):,.1f} | {max(ours) / max(theirs):.1f}x | "
              f"{statistics.median(ours) / statistics.median(theirs):.1f}x | "
              f"{percentile_ms(latencies['veskdb'], 50):.2f} | "
              f"{percentile_ms(latencies['veskdb'], 99):.2f} |", flush=True)
        if with_dense:
            dense_queries = rng.standard_normal((len(queries), DENSE_DIM)).astype(np.float32)
            db.search(dense_queries[0], k=K)  # the graph is built by the batch write already
            times = []
            for _ in range(args.rounds):
                for dense, (dims, weights) in zip(dense_queries, as_lists):
                    t = time.perf_counter()
                    db.hybrid_sparse_search(dense, dims, weights, k=K, alpha=0.5)
                    times.append(time.perf_counter() - t)
            hybrid_lines.append(
                f"Hybrid search (k = {K}, alpha = 0.5, dense {DENSE_DIM}-d graph + sparse, "
                f"{n:,} documents): p50 {percentile_ms(times, 50):.2f} ms, "
                f"p99 {percentile_ms(times, 99):.2f} ms, {len(times) / sum(times):,.0f} QPS")
        del db, matrix
    print()
    for line in hybrid_lines:
        print(line)


if __name__ == "__main__":
    main()
