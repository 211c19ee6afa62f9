import numpy as np
import pytest

import veskdb

DIM = 32


def maxsim(query, doc):
    return float((np.asarray(query, np.float64) @ np.asarray(doc, np.float64).T).max(axis=1).sum())


@pytest.fixture
def docs():
    rng = np.random.default_rng(11)
    return {f"d{i}": rng.standard_normal((3 + i % 4, DIM)).astype(np.float32) for i in range(12)}


@pytest.fixture
def db(docs):
    db = veskdb.open(":memory:", dimensions=DIM, multi_vector={"repetitions": 4, "d_proj": 8})
    items = [{"id": i, "vectors": v.tolist(), "metadata": {"n": len(v)}} for i, v in docs.items()]
    assert db.set(items) == len(items)
    return db


def test_documents_are_stored_as_encodings(db, docs):
    assert len(db) == 12 and "d3" in db
    record = db.get("d3")
    assert len(record["vector"]) == 4 * 16 * 8 and record["metadata"] == {"n": 6}


@pytest.mark.parametrize("rerank", [None, True])
def test_small_stores_rank_by_exact_maxsim(db, docs, rerank):
    query = np.random.default_rng(5).standard_normal((4, DIM)).astype(np.float32)
    results = db.search(query, k=5, rerank=rerank)
    want = sorted(docs, key=lambda i: -maxsim(query, docs[i]))[:5]
    assert [r["id"] for r in results] == want
    for r in results:
        assert r["score"] == pytest.approx(maxsim(query, docs[r["id"]]), rel=1e-4)
        assert r["distance"] == -r["score"]
        assert r["metadata"] == {"n": len(docs[r["id"]])}
    # Lists of lists and a rerank factor give the same answer; ef is accepted and ignored.
    assert db.search(query.tolist(), k=5, rerank_factor=3, ef=50) == results


def test_without_reranking_the_encodings_decide(db, docs):
    query = np.random.default_rng(6).standard_normal((4, DIM)).astype(np.float32)
    results = db.search(query, k=12, rerank=False)
    assert sorted(r["id"] for r in results) == sorted(docs)
    distances = [r["distance"] for r in results]
    assert distances == sorted(distances)
    exact = {i: maxsim(query, v) for i, v in docs.items()}
    assert any(r["score"] != pytest.approx(exact[r["id"]], rel=1e-4) for r in results)


def test_deleted_documents_are_not_found(db, docs):
    query = docs["d4"][:2]
    assert db.search(query, k=1)[0]["id"] == "d4"
    assert db.delete("d4") == 1
    for rerank in (True, False):
        assert "d4" not in [r["id"] for r in db.search(query, k=12, rerank=rerank)]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"filter": {"n": 3}}, RuntimeError, "^Metadata filters are not yet supported for multi-vector search$"),
        ({"max_distance": 1.0}, RuntimeError, "^max_distance is not yet supported for multi-vector search$"),
    ],
)
def test_unsupported_search_options(db, kwargs, error, message):
    with pytest.raises(error, match=message):
        db.search(np.ones((2, DIM), np.float32), k=3, **kwargs)


@pytest.mark.parametrize(
    "query, error, message",
    [
        ([[0.0] * DIM, [1.0, 2.0, 3.0]], ValueError, r"^Query token 1 has dimension 3 but expected 32$"),
        ([[]], ValueError, r"^Query token 0 has dimension 0 but expected 32$"),
        ([], RuntimeError, r"^Cannot search with empty query tokens$"),
        (np.zeros((0, DIM), np.float32), RuntimeError, r"^Cannot search with empty query tokens$"),
        ([0.5] * DIM, ValueError, "multi-vector query must be a 2D numpy array or list of lists"),
    ],
)
def test_query_checks(db, query, error, message):
    with pytest.raises(error, match=message):
        db.search(query, k=3)


def test_document_checks_stop_at_the_failing_item(db):
    good = {"id": "new", "vectors": [[0.5] * DIM]}
    bad = {"id": "bad", "vectors": [[0.5] * DIM, [1.0] * 3]}
    with pytest.raises(ValueError, match=r"^Token 1 has dimension 3 but expected 32$"):
        db.set([good, bad, {"id": "later", "vectors": [[0.5] * DIM]}])
    assert "new" in db and "bad" not in db and "later" not in db
    with pytest.raises(ValueError, match="'vectors' must not be empty"):
        db.set([{"id": "empty", "vectors": []}])
    with pytest.raises(ValueError, match="missing 'vectors' field"):
        db.set([{"id": "single", "vector": [0.5] * DIM}])


def test_single_vectors_are_refused(db):
    encoding = [0.0] * len(db.get("d0")["vector"])
    with pytest.raises(RuntimeError, match="takes documents as lists of token embeddings"):
        db.set("raw", encoding)
    with pytest.raises(RuntimeError, match="takes documents as lists of token embeddings"):
        db.set(ids=["raw"], vectors=[encoding])
    with pytest.raises(RuntimeError, match="takes documents as lists of token embeddings"):
        db.update("d0", vector=encoding)
    with pytest.raises(RuntimeError, match="search_batch takes single vectors"):
        db.search_batch([encoding], k=1)
    assert "raw" not in db and len(db) == 12
    db.update("d0", metadata={"changed": True})
    assert db.get("d0")["metadata"] == {"changed": True}
    # The store still takes documents afterwards.
    assert db.set([{"id": "after", "vectors": [[1.0] * DIM]}]) == 1


def test_string_queries_need_single_vector_stores():
    db = veskdb.open(":memory:", dimensions=DIM, multi_vector={"d_proj": 8},
                     embedding_fn=lambda texts: [[0.0] * DIM for _ in texts])
    db.set([{"id": "a", "vectors": [[1.0] * DIM]}])
    with pytest.raises(RuntimeError, match="cannot be queried with a single vector"):
        db.search("some text", k=1)


def test_token_queries_on_a_regular_store_are_refused():
    db = veskdb.open(":memory:", dimensions=2)
    db.set("a", [1.0, 0.0])
    # On a regular store a list of lists is not a vector.
    with pytest.raises((TypeError, ValueError)):
        db.search([[1.0, 0.0]], k=1)


def test_empty_and_emptied_stores_find_nothing():
    db = veskdb.open(":memory:", dimensions=8, multi_vector={"d_proj": 4, "repetitions": 2})
    query = np.ones((2, 8), np.float32)
    assert db.search(query, k=3) == [] and db.search(query, k=3, rerank=False) == []
    db.set([{"id": "a", "vectors": [[1.0] * 8]}])
    db.delete("a")
    assert db.search(query, k=3) == [] and db.search(query, k=3, rerank=False) == []


MV = {"repetitions": 4, "d_proj": 8}


def items_of(docs):
    return [{"id": i, "vectors": v.tolist(), "metadata": {"n": len(v)}} for i, v in docs.items()]


def test_persistent_documents_survive_reopen_flush_and_compaction(tmp_path, docs):
    path = str(tmp_path / "mv")
    db = veskdb.open(path, dimensions=DIM, multi_vector=MV)
    db.set(items_of(docs))
    db.delete("d0")
    db.update("d1", metadata={"n": -1})
    query = np.random.default_rng(3).standard_normal((4, DIM)).astype(np.float32)
    ranked = db.search(query, 12)
    approx = db.search(query, 5, rerank=False)
    encodings = {r["id"]: r["vector"] for r in db.items()}
    del db  # never flushed: the documents come back from the log
    for step in ("log", "flushed", "compacted"):
        db = veskdb.open(path)
        assert db.is_multi_vector and len(db) == 11, step
        assert {r["id"]: r["vector"] for r in db.items()} == encodings, step
        assert db.search(query, 12) == ranked, step
        assert [r["id"] for r in db.search(query, 5, rerank=False)] == [r["id"] for r in approx]
        if step == "log":
            db.flush()
        elif step == "flushed":
            assert db.compact() == 2  # d0, and d1's slot before its metadata update
            assert db.search(query, 12) == ranked
            db.flush()
        db.close()
    db = veskdb.open(path)
    db.set([{"id": "new", "vectors": query.tolist()}])
    assert db.search(query, 1)[0]["id"] == "new"


def test_merge_from_carries_documents_of_the_same_configuration(db, docs):
    target = veskdb.open(":memory:", dimensions=DIM, multi_vector=MV)
    target.set(items_of({"own": docs["d0"]}))
    assert target.merge_from(db, "x_") == 12
    query = np.random.default_rng(4).standard_normal((3, DIM)).astype(np.float32)
    merged = [(r["id"], r["distance"]) for r in target.search(query, 13) if r["id"] != "own"]
    assert merged == [("x_" + r["id"], r["distance"]) for r in db.search(query, 12)]


@pytest.mark.parametrize(
    "other",
    [{"dimensions": DIM, "multi_vector": dict(MV, seed=1)},
     {"dimensions": 2 * DIM, "multi_vector": MV},
     {"dimensions": 4 * 16 * 8}],
)
def test_merge_from_refuses_other_kinds_before_any_change(db, other):
    other = veskdb.open(":memory:", **other)
    if other.is_multi_vector:
        other.set([{"id": "x", "vectors": [[1.0] * other.dimensions]}])
    else:
        other.set("x", [1.0] * other.dimensions)
    for into, source in ((db, other), (other, db)):
        before = len(into)
        with pytest.raises((ValueError, RuntimeError), match="^Cannot merge"):
            into.merge_from(source)
        assert len(into) == before and "x_d1" not in into
