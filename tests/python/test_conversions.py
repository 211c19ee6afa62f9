import math

import numpy as np
import pytest

import veskdb


@pytest.fixture
def db():
    return veskdb.open(":memory:", dimensions=3)


@pytest.mark.parametrize(
    "given, expected",
    [
        ({"b": 1, "a": 2}, {"a": 2, "b": 1}),
        ({"t": True, "i": 3, "n": -3, "f": 2.5, "nan": math.nan, "inf": -math.inf},
         {"f": 2.5, "i": 3, "inf": None, "n": -3, "nan": None, "t": True}),
        ({"big": 2**70, "u64": 2**64 - 1, "i64min": -(2**63)},
         {"big": float(2**70), "i64min": -(2**63), "u64": float(2**64 - 1)}),
        ({"nested": {"z": [1, "x", None, {"k": False}], "a": []}},
         {"nested": {"a": [], "z": [1, "x", None, {"k": False}]}}),
        ({"np_int": np.int64(7), "np_float": np.float32(0.5)}, {"np_float": 0.5, "np_int": 7}),
        ({}, {}),
    ],
)
def test_metadata_round_trip(db, given, expected):
    db.set("a", [1, 2, 3], given)
    got = db.get("a")["metadata"]
    assert got == expected and list(got) == sorted(got)
    assert [type(v) for v in got.values()] == [type(v) for v in expected.values()]


def test_integer_and_float_stay_distinct(db):
    db.set("a", [1, 2, 3], {"i": 1, "f": 1.0})
    meta = db.get("a")["metadata"]
    assert type(meta["i"]) is int and type(meta["f"]) is float


@pytest.mark.parametrize(
    "metadata, error, message",
    [
        ({"t": (1, 2)}, ValueError,
         "Unsupported type 'tuple' for metadata. Supported: str, int, float, bool, None, list, dict"),
        ({"s": {1, 2}}, ValueError, "Unsupported type 'set'"),
        ({"a": np.zeros(2)}, ValueError, "Unsupported type 'ndarray'"),
        ({"d": {1: "x"}}, TypeError, "must be str"),
    ],
)
def test_metadata_refusals(db, metadata, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        db.set("a", [1, 2, 3], metadata)
    assert len(db) == 0


def test_deeply_nested_metadata_raises_instead_of_crashing(db):
    value = []
    for _ in range(200000):
        value = [value]
    with pytest.raises(ValueError, match="Metadata nesting exceeds 100 levels"):
        db.set("a", [1, 2, 3], {"deep": value})
    assert len(db) == 0


@pytest.mark.parametrize(
    "vector",
    [
        [1, 2, 3],
        (1.0, 2.0, 3.0),
        np.array([1, 2, 3], dtype=np.float32),
        np.array([1, 2, 3], dtype=np.float64),
        np.array([1, 0, 2, 0, 3, 0], dtype=np.float32)[::2],  # strided: read as a sequence
        [np.float32(1), np.int64(2), 3.0],
    ],
)
def test_vector_inputs(db, vector):
    db.set("a", vector)
    assert db.get("a")["vector"] == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("vector", ["abc", 5, [1, "2", 3], {"a": 1}])
def test_vector_refusals(db, vector):
    with pytest.raises(TypeError):
        db.set("a", vector)


@pytest.mark.parametrize(
    "items, message",
    [
        ([5], "Item at index 0 must be a dict"),
        ([{"id": "a", "vector": [1, 2, 3]}, {"vector": [1, 2, 3]}], "Item at index 1 missing 'id' field"),
        ([{"id": "a", "document": 5}], "Item 'a': 'document' must be a string"),
        ([{"id": "a", "document": "d", "vector": None}],
         "Item 'a': cannot have both 'vector' and 'document' - use one or the other"),
        ([{"id": "a"}], "Item 'a' must have either 'vector' or 'document' field"),
        ([{"id": "a", "document": None}], "Item 'a' must have either 'vector' or 'document' field"),
        ([{"id": "a", "vector": [1, 2, 3], "text": 5}], "Item 'a': 'text' must be a string"),
        ([{"id": "a", "vector": [1, 2, 3], "text": "t", "metadata": {"text": "u"}}],
         "Item 'a': cannot have both 'text' field and 'metadata.text' - use one or the other"),
    ],
)
def test_item_parsing_errors(db, items, message):
    with pytest.raises(ValueError) as excinfo:
        db.set(items)
    assert str(excinfo.value) == message
    assert len(db) == 0  # the first failing item aborts the whole parse


def test_item_with_non_str_id_raises_type_error(db):
    with pytest.raises(TypeError):
        db.set([{"id": 5, "vector": [1, 2, 3]}])


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "set() requires either (id, vector) or a list of items or (ids=, vectors=)"),
        ((5,), {}, "First argument must be a string (id) or list of dicts"),
        (("a",), {}, "vector or document required when id is a string"),
        (("a", [1, 2, 3]), {"document": "d"}, "Cannot provide both vector and document"),
        (("a",), {"document": "d"},
         "No embedding function configured. Pass embedding_fn to open() or provide vectors directly."),
        ((), {"ids": ["a", "b"], "vectors": [[1, 2, 3]]}, "ids and vectors must have same length: 2 vs 1"),
        ((), {"ids": ["a"], "vectors": [[1, 2, 3]], "documents": ["d"]},
         "Cannot provide both vectors and documents"),
    ],
)
def test_set_call_form_errors(db, args, kwargs, message):
    with pytest.raises(ValueError) as excinfo:
        db.set(*args, **kwargs)
    assert str(excinfo.value) == message


def test_set_call_forms(db):
    assert db.set("a", [1, 2, 3]) == 1
    assert db.set([{"id": "b", "vector": [4, 5, 6], "metadata": None}]) == 1
    assert db.set(ids=["c", "d"], vectors=np.ones((2, 3), dtype=np.float32), metadatas=[{"k": 1}]) == 2
    assert db.get("b")["metadata"] is None  # explicit null metadata is kept
    assert db.get("c")["metadata"] == {"k": 1} and db.get("d")["metadata"] == {}
    assert db.get("zz") is None


def test_set_takes_matrix_rows_in_order(db):
    matrix = np.arange(12, dtype=np.float32).reshape(4, 3)
    db.set(ids=["r2", "r3"], vectors=matrix[2:])  # contiguous: read in place
    db.set(ids=["r0", "r1"], vectors=matrix[::2][:, ::-1])  # strided: row by row
    assert [db.get(i)["vector"] for i in ("r2", "r3", "r0", "r1")] == [
        [6, 7, 8], [9, 10, 11], [2, 1, 0], [8, 7, 6]]
    with pytest.raises(ValueError, match="ids and vectors must have same length: 3 vs 2"):
        db.set(ids=["a", "b", "c"], vectors=matrix[:2])


class Embedder:
    def __init__(self, result):
        self.calls, self.result = [], result

    def __call__(self, texts):
        self.calls.append(texts)
        return self.result(texts)


def test_embedding_function_forms():
    embed = Embedder(lambda texts: [[float(len(t)), 0.0, 1.0] for t in texts])
    db = veskdb.open(":memory:", embedding_fn=embed)
    assert db.embedding_fn is embed
    assert db.set("a", document="four") == 1
    assert db.set(ids=["b", "c"], documents=["x", "yy"]) == 2
    assert db.set([{"id": "d", "document": "zzz"}, {"id": "e", "vector": [0, 0, 0]}]) == 2
    assert embed.calls == [["four"], ["x", "yy"], ["zzz"]]
    assert db.get("c")["vector"] == [2.0, 0.0, 1.0] and db.get("d")["vector"] == [3.0, 0.0, 1.0]


@pytest.mark.parametrize(
    "result, message",
    [
        (lambda texts: [[1.0, 2.0]] * 3, "embedding_fn returned 3 vectors for 2 documents"),
        (lambda texts: np.ones((3, 2), dtype=np.float32), "embedding_fn returned 3 vectors for 2 documents"),
        (lambda texts: np.ones((2, 4), dtype=np.float32)[:, ::2], "embedding_fn returned non-contiguous array"),
        (lambda texts: "nope", "embedding_fn must return a 2D numpy array or list of lists of floats"),
        (lambda texts: [[1.0], "x"], "embedding_fn must return a 2D numpy array or list of lists of floats"),
    ],
)
def test_embedding_function_result_checks(result, message):
    db = veskdb.open(":memory:", embedding_fn=Embedder(result))
    with pytest.raises(ValueError) as excinfo:
        db.set(ids=["a", "b"], documents=["x", "y"])
    assert str(excinfo.value) == message


def test_embedding_function_exception_propagates():
    def broken(texts):
        raise KeyError("boom")

    db = veskdb.open(":memory:", embedding_fn=broken)
    with pytest.raises(KeyError, match="boom"):
        db.set("a", document="x")


def test_store_errors_map_to_value_error_on_dimension(db):
    with pytest.raises(ValueError, match="^Vector dimension mismatch: store expects 3, got 2$"):
        db.set("a", [1, 2])


def test_batch_failure_keeps_earlier_items(db):
    with pytest.raises(ValueError, match="dimension"):
        db.set(ids=["a", "b", "c"], vectors=[[1, 2, 3], [1, 2], [1, 2, 3]])
    assert list(db.ids()) == ["a"]


def test_replace_delete_and_iteration_follow_slots(db):
    db.set(ids=["a", "b", "c"], vectors=[[1, 1, 1], [2, 2, 2], [3, 3, 3]])
    db.set("a", [9, 9, 9], {"v": 2})  # a moves to the end
    assert db.delete("b") == 1 and db.delete(["b", "zz"]) == 0
    assert "b" not in db and db.exists("a")
    assert list(db.ids()) == ["c", "a"]
    assert [item["id"] for item in db] == ["c", "a"]
    info = db.info()
    assert (info["vector_count"], info["deleted_count"], info["vector_bytes"]) == (2, 2, 24)
    with pytest.raises(TypeError):
        db.delete(5)


def test_iterators_skip_deleted_and_ignore_new(db):
    db.set(ids=["a", "b", "c"], vectors=[[1, 1, 1]] * 3)
    ids, items = db.ids(), iter(db)
    assert next(ids) == "a" and next(items)["id"] == "a"
    db.delete("b")
    db.set("d", [4, 4, 4])
    db.set("c", [5, 5, 5])
    assert list(ids) == ["c"]
    assert [(i["id"], i["vector"]) for i in items] == [("c", [5.0, 5.0, 5.0])]
    assert iter(ids) is ids
