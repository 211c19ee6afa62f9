"""Sparse vectors: argument forms and errors, search against a NumPy dot-product reference,
filters, reciprocal-rank fusion, and how the index follows records and survives a reopen."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import veskdb

VOCAB = 2000


def random_sparse(rng, nnz):
    dims = rng.choice(VOCAB, size=nnz, replace=False)
    return {int(d): float(w) for d, w in zip(dims, rng.standard_normal(nnz).astype(np.float32))}


def dense_rows(docs):
    matrix = np.zeros((len(docs), VOCAB), dtype=np.float32)
    for row, doc in enumerate(docs):
        for d, w in doc.items():
            matrix[row, d] = w
    return matrix


@pytest.fixture()
def corpus():
    rng = np.random.default_rng(5)
    docs = [random_sparse(rng, 30) for _ in range(400)]
    db = veskdb.open(":memory:", dimensions=4)
    for i, doc in enumerate(docs):
        db.set_sparse(f"d{i}", doc, metadata={"g": i % 3})
    return db, docs, rng


def check_against_reference(hits, docs, query, k, allowed=lambda i: True):
    """The hits are the k best dot products among the allowed documents sharing a dimension."""
    q = np.zeros(VOCAB, dtype=np.float32)
    for d, w in query.items():
        q[d] = w
    scores = dense_rows(docs) @ q
    candidates = [i for i, doc in enumerate(docs)
                  if allowed(i) and any(d in doc for d in query)]
    expected = sorted((scores[i] for i in candidates), reverse=True)[:k]
    got = [h["score"] for h in hits]
    np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-5)
    for hit in hits:
        i = int(hit["id"][1:])
        assert allowed(i)
        assert hit["score"] == pytest.approx(float(scores[i]), rel=1e-5, abs=1e-5)


def test_search_equals_numpy_dot_products(corpus):
    db, docs, rng = corpus
    for _ in range(20):
        query = random_sparse(rng, 12)
        for k in (1, 10, 1000):
            check_against_reference(db.sparse_search(query, k=k), docs, query, k)


@pytest.mark.parametrize("filter_, allowed", [
    ({"g": 1}, lambda i: i % 3 == 1),                # answered by the metadata index
    ({"g": {"$ne": 1}}, lambda i: i % 3 != 1),       # filtered from a wider result
])
def test_filtered_search_returns_only_matching_records(corpus, filter_, allowed):
    db, docs, rng = corpus
    for _ in range(10):
        query = random_sparse(rng, 40)
        hits = db.sparse_search(query, k=10, filter=filter_)
        assert all(allowed(int(h["id"][1:])) for h in hits)
        if "$ne" not in str(filter_):
            check_against_reference(hits, docs, query, 10, allowed)


def test_argument_forms_give_the_same_vector():
    db = veskdb.open(":memory:", dimensions=2)
    db.set_sparse("dict", {10: 0.5, 42: 1.2})
    db.set_sparse("lists", [42, 10], [1.2, 0.5])
    db.set_sparse("arrays", np.array([42, 10], dtype=np.uint32), np.array([1.2, 0.5], np.float32))
    db.set_sparse("dup", [7, 7], [1.0, 2.0])
    hits = db.sparse_search([10, 42], [1.0, 1.0])
    assert {h["id"] for h in hits} == {"dict", "lists", "arrays"}
    assert len({h["score"] for h in hits}) == 1
    assert db.sparse_search({7: 1.0}) == [{"id": "dup", "score": 1.0, "metadata": {}}]


@pytest.mark.parametrize("call, error, message", [
    (lambda db: db.set_sparse("x", [1, 2]), ValueError,
     "values required when indices is a list. Use set_sparse(id, indices, values, metadata) or "
     "set_sparse(id, {dim: weight}, metadata)"),
    (lambda db: db.set_sparse("x", [1, 2], [1.0]), ValueError,
     "indices and values must have the same length: 2 vs 1"),
    (lambda db: db.set_sparse("x", {1: float("nan")}), RuntimeError,
     "sparse vector weights must be finite, found nan"),
    (lambda db: db.set_sparse("x", [1], [float("inf")]), RuntimeError,
     "sparse vector weights must be finite, found inf"),
    (lambda db: db.sparse_search({1: 1.0}, k=0), ValueError, "k must be greater than 0"),
    # k is checked before the query is parsed
    (lambda db: db.sparse_search("bad", k=0), ValueError, "k must be greater than 0"),
    (lambda db: db.hybrid_sparse_search([0, 0], {1: 1.0}, k=0), ValueError,
     "k must be greater than 0"),
    (lambda db: db.hybrid_sparse_search([0, 0], {1: 1.0}, alpha=1.5), ValueError,
     "alpha must be between 0.0 and 1.0, got 1.5"),
    (lambda db: db.hybrid_sparse_search([0, 0], {1: 1.0}, alpha=-0.5), ValueError,
     "alpha must be between 0.0 and 1.0, got -0.5"),
    (lambda db: db.set_sparse("x", {-1: 1.0}), TypeError, None),
    (lambda db: db.set_sparse("x", {2 ** 32: 1.0}), OverflowError, None),
    (lambda db: db.set_sparse("x", {1: "heavy"}), TypeError, None),
    (lambda db: db.set_sparse("x", "12", [1.0, 2.0]), TypeError, None),
    (lambda db: db.hybrid_sparse_search([0, 0, 0], {1: 1.0}), ValueError, None),
])
def test_errors(call, error, message):
    db = veskdb.open(":memory:", dimensions=2)
    db.enable_sparse()
    db.set_hybrid_sparse("a", [1.0, 0.0], {1: 1.0})
    with pytest.raises(error) as raised:
        call(db)
    if message is not None:
        assert str(raised.value) == message
    assert db.sparse_search({1: 1.0}, k=10) == [{"id": "a", "score": 1.0, "metadata": {}}]


def test_enabling_and_searching_without_an_index():
    db = veskdb.open(":memory:", dimensions=2)
    assert not db.has_sparse()
    with pytest.raises(RuntimeError, match=r"^Sparse index not enabled\. Call enable_sparse\(\) first$"):
        db.sparse_search({1: 1.0})
    db.enable_sparse()
    assert db.has_sparse() and db.sparse_search({1: 1.0}) == []


def test_records_written_by_set_sparse():
    db = veskdb.open(":memory:", dimensions=3)
    db.set("dense", [1.0, 0.0, 0.0], {"keep": False})
    db.set_sparse("new", {5: 1.0}, {"tag": 1})
    db.set_sparse("dense", {5: 2.0, 6: -1.0})
    # The dict form takes the metadata third, and the second vector replaces the first.
    db.set_sparse("new", {6: 1.0}, {"tag": 2})
    assert db.get("new") == {"id": "new", "vector": [0.0, 0.0, 0.0], "metadata": {"tag": 2}}
    assert db.get("dense")["metadata"] == {}
    assert [r["id"] for r in db.search([0.0, 0.0, 0.0], 5)] == ["dense"]
    assert db.sparse_search({5: 1.0}) == [{"id": "dense", "score": 2.0, "metadata": {}}]
    assert [(h["id"], h["score"]) for h in db.sparse_search({6: 1.0})] == [
        ("new", 1.0), ("dense", -1.0)]
    db.delete("dense")
    assert db.sparse_search({5: 1.0}) == []
    db.set("new", [0.0, 1.0, 0.0])  # a dense rewrite keeps the sparse vector
    assert db.sparse_search({6: 1.0}) == [{"id": "new", "score": 1.0, "metadata": {}}]


def test_hybrid_fusion():
    db = veskdb.open(":memory:", dimensions=2)
    for i in range(6):
        db.set_hybrid_sparse(f"h{i}", [float(i), 1.0], {1: float(i)}, metadata={"i": i})
    alpha = np.float32(0.3)
    hits = db.hybrid_sparse_search([0.0, 1.0], {1: 1.0}, k=6, alpha=float(alpha))

    def share(weight, rank):
        return np.float32(weight) / (np.float32(rank) + np.float32(60.0) + np.float32(1.0))

    # Dense ranks h0..h5, sparse ranks h5..h0.
    expected = {f"h{i}": share(alpha, i) + share(np.float32(1) - alpha, 5 - i) for i in range(6)}
    assert {h["id"]: np.float32(h["score"]) for h in hits} == expected
    assert [h["score"] for h in hits] == sorted((h["score"] for h in hits), reverse=True)
    assert hits[0]["metadata"] == {"i": int(hits[0]["id"][1:])}
    # Alpha 1 needs no sparse index, alpha 0 no dense index content.
    dense = veskdb.open(":memory:", dimensions=2)
    dense.set("x", [1.0, 1.0])
    assert [h["id"] for h in dense.hybrid_sparse_search([1.0, 1.0], {1: 1.0}, alpha=1.0)] == ["x"]
    sparse = veskdb.open(":memory:", dimensions=2)
    sparse.set_sparse("y", {1: 1.0})
    assert [h["id"] for h in sparse.hybrid_sparse_search([1.0, 1.0], {1: 1.0}, alpha=0.0)] == ["y"]


def test_reopen_restores_identical_results(tmp_path):
    path = os.path.join(tmp_path, "db")
    rng = np.random.default_rng(9)
    queries = [random_sparse(rng, 50) for _ in range(5)]
    db = veskdb.open(path, dimensions=2)
    for i in range(200):
        db.set_hybrid_sparse(f"d{i}", [float(i), 1.0], random_sparse(rng, 20), {"g": i % 2})
    db.delete([f"d{i}" for i in range(0, 200, 7)])
    before = [db.sparse_search(q, k=15, filter={"g": 1}) for q in queries]
    db.flush()
    db.close()
    db = veskdb.open(path)
    assert db.has_sparse()
    assert [db.sparse_search(q, k=15, filter={"g": 1}) for q in queries] == before


def test_enabling_is_durable_without_a_flush(tmp_path):
    """enable_sparse leaves no log entry: the index must be in the files when it returns."""
    path = os.path.join(tmp_path, "db")
    crash = textwrap.dedent(f"""
        import os, veskdb
        db = veskdb.open({path!r}, dimensions=2)
        db.set("a", [1.0, 0.0])
        db.flush()
        db.enable_sparse()
        os._exit(0)
    """)
    subprocess.run([sys.executable, "-c", crash], check=True,
                   env={"PYTHONPATH": ":".join(sys.path)})
    db = veskdb.open(path)
    assert db.has_sparse() and db.sparse_search({1: 1.0}, 5) == []
