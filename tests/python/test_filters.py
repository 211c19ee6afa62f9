import numpy as np
import pytest

import veskdb

RECORDS = [
    ("a", {"age": 20, "tag": "banana", "ok": True}),
    ("b", {"age": 70, "tag": "apple", "ok": False}),
    ("c", {"age": 40.5, "tags": ["a"]}),
    ("d", {"age": "10"}),
]


@pytest.fixture(params=[10, 150], ids=["exhaustive", "indexed"])
def db(request):
    """The records above plus filler records, with or without a graph index."""
    db = veskdb.open(":memory:", dimensions=4)
    rng = np.random.default_rng(1)
    for i, (id_, meta) in enumerate(RECORDS):
        db.set(id_, rng.random(4, dtype=np.float32), meta)
    db.set([{"id": "e", "vector": rng.random(4).tolist(), "metadata": None}])  # a JSON null
    db.set("f", [0.5, 0.5, 0.5, 0.5])  # no metadata argument: an empty object
    fill = request.param
    db.set(ids=[f"x{i}" for i in range(fill)], vectors=rng.random((fill, 4), dtype=np.float32),
           metadatas=[{"filler": i} for i in range(fill)])
    return db


@pytest.mark.parametrize(
    "flt, expected",
    [
        ({"age": {"$gte": 18, "$lt": 65}}, {"a", "c"}),
        ({"tag": "banana"}, {"a"}),
        ({"ok": False}, {"b"}),
        ({"tag": {"$contains": "an"}}, {"a"}),
        ({"tags": {"$contains": "a"}}, set()),
        ({"age": {"$gt": 5}}, {"a", "b", "c"}),
        ({"age": {"$in": [20, "10"]}}, {"a", "d"}),
        ({"$or": [{"tag": "apple"}, {"age": 40.5}]}, {"b", "c"}),
        ({"$and": [{"ok": True}], "tag": "apple"}, {"a"}),
        ({"$not": {"$not": {"tag": "apple"}}}, {"b"}),
        ({"x": {"$in": []}}, set()),
        ({"age": {"$lt": float("nan")}}, set()),
        ({"age": {"$gte": float("inf")}}, set()),
    ],
)
def test_filtered_search_returns_only_matches(db, flt, expected):
    results = db.search([0.5] * 4, k=10, filter=flt)
    assert {r["id"] for r in results} == expected
    distances = [r["distance"] for r in results]
    assert distances == sorted(distances)


def test_ne_matches_missing_fields_and_non_objects(db):
    found = {r["id"] for r in db.search([0.5] * 4, k=500, filter={"tag": {"$ne": "apple"}})}
    assert {"a", "c", "d", "e", "f"} <= found and "b" not in found
    # "e" holds a JSON null and "f" an empty object: both are metadata that $ne accepts.
    assert db.count({"tag": {"$ne": "apple"}}) == len(db) - 1
    assert db.count({}) == len(db)


def test_count_and_delete_by_filter(db):
    assert db.count({"age": {"$gte": 18}}) == 3
    assert db.delete_by_filter({"age": {"$gte": 18}}) == 3
    assert db.count({"age": {"$gte": 18}}) == 0
    assert not db.exists("a") and db.exists("d")
    assert db.search([0.5] * 4, k=5, filter={"age": {"$gte": 18}}) == []


def test_filter_follows_replacements_and_updates(db):
    db.set("a", [0.1, 0.1, 0.1, 0.1], {"tag": "apple"})
    db.update("b", metadata={"tag": "cherry"})
    assert {r["id"] for r in db.search([0.5] * 4, k=10, filter={"tag": "apple"})} == {"a"}
    assert db.get("b")["metadata"] == {"tag": "cherry"}


def test_batch_search_shares_one_filter(db):
    queries = np.full((3, 4), 0.5, dtype=np.float32)
    batch = db.search_batch(queries, k=10, filter={"tag": "banana"})
    assert [[r["id"] for r in results] for results in batch] == [["a"]] * 3


@pytest.mark.parametrize(
    "flt, error, message",
    [
        ({"$and": {"a": 1}}, ValueError, "$and must be an array of filters"),
        ({"$and": ({"a": 1},)}, ValueError, "$and must be an array of filters"),
        ({"$or": [1]}, ValueError, "Each $or element must be a dict"),
        ({"$not": [1]}, ValueError, "$not must be a filter dict"),
        ({"x": {"a": 1}}, ValueError, "Unknown filter operator: a"),
        ({"x": {"$in": (1, 2)}}, TypeError, None),
        ({"x": {"$contains": 5}}, TypeError, None),
        ({"x": {"$gt": "5"}}, TypeError, None),
        ({1: 2}, TypeError, None),
    ],
)
def test_filter_errors(db, flt, error, message):
    for call in (lambda: db.search([0.5] * 4, k=1, filter=flt), lambda: db.count(flt),
                 lambda: db.delete_by_filter(flt)):
        with pytest.raises(error) as excinfo:
            call()
        if message:
            assert str(excinfo.value) == message


def test_update_errors_and_forms():
    db = veskdb.open(":memory:")
    db.set("a", [1, 2], {"k": 1})
    with pytest.raises(ValueError, match="^update\\(\\) requires at least one of vector, metadata, or text$"):
        db.update("a")
    with pytest.raises(ValueError, match="^Vector with ID 'zz' not found$"):
        db.update("zz", metadata={"k": 2})
    db.update("a", vector=[3, 4])
    assert db.get("a") == {"id": "a", "vector": [3.0, 4.0], "metadata": {"k": 1}}
    db.update("a", metadata={"k": 5})
    assert db.get("a")["metadata"] == {"k": 5} and db.info()["deleted_count"] == 1
