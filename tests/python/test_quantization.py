import numpy as np
import pytest

import veskdb


def clustered(count, queries, dim, seed):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((50, dim))
    def draw(n):
        return (centres[rng.integers(0, 50, n)] + 0.5 * rng.standard_normal((n, dim))).astype(np.float32)
    return draw(count), draw(queries)


def exact_l2(vectors, query):
    return np.sqrt(((vectors.astype(np.float64) - query.astype(np.float64)) ** 2).sum(axis=1))


def fill(db, vectors, batch=True):
    ids = [f"v{i}" for i in range(len(vectors))]
    if batch:
        db.set(ids=ids, vectors=vectors)
    else:
        for i, v in zip(ids, vectors):
            db.set(i, v)


@pytest.mark.parametrize("batch", [True, False], ids=["set_batch", "single_sets"])
def test_quantized_store_returns_exact_distances_with_high_recall(batch):
    vectors, queries = clustered(3000 if batch else 1000, 50, 32, 1)
    db = veskdb.open(":memory:", quantization="sq8")
    fill(db, vectors, batch)
    hits = 0
    for query in queries:
        results = db.search(query, k=10)
        want = exact_l2(vectors, query)
        truth = {f"v{i}" for i in np.argsort(want, kind="stable")[:10]}
        hits += len(truth & {r["id"] for r in results})
        for r in results:
            # Rescored with the full-precision vectors: exact, not the 8-bit estimate.
            assert r["distance"] == pytest.approx(want[int(r["id"][1:])], rel=1e-5, abs=1e-5)
        assert [r["distance"] for r in results] == sorted(r["distance"] for r in results)
    assert hits / (10 * len(queries)) >= 0.95


def test_quantized_graph_takes_less_memory():
    vectors, _ = clustered(5000, 0, 128, 2)
    full = veskdb.open(":memory:")
    quantized = veskdb.open(":memory:", quantization="sq8")
    fill(full, vectors)
    fill(quantized, vectors)
    full_info, quantized_info = full.info(), quantized.info()
    assert quantized_info["quantization"] and not full_info["quantization"]
    assert quantized_info["vector_bytes"] == full_info["vector_bytes"]
    assert quantized_info["graph_bytes"] < full_info["graph_bytes"]
    assert quantized_info["total_memory_bytes"] < 0.8 * full_info["total_memory_bytes"]
