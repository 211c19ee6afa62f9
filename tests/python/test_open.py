import importlib
import os
import re

import pytest

import veskdb


def test_module_exports_in_order():
    # The native module inside the package defines exactly these public names, in this order,
    # then its private helpers; the package re-exports the public ones and adds check().
    native = importlib.import_module("veskdb.veskdb")
    names = [name for name in vars(native) if not name.startswith("__")]
    assert names == ["open", "VectorDatabase", "VectorDatabaseIdIterator", "_check",
                     "_sparse_vectors"]
    public = names[:3]
    assert veskdb.__all__ == [*public, "check"]
    assert all(getattr(veskdb, name) is getattr(native, name) for name in public)


def test_memory_database_defaults():
    db = veskdb.open(":memory:")
    assert db.dimensions == 0 and not db.is_multi_vector and db.embedding_fn is None
    assert len(db) == 0 and not db and db.is_empty()
    info = db.info()
    assert list(info) == [
        "vector_count", "deleted_count", "dimensions", "metric", "frozen_segment_count",
        "mutable_segment_vectors", "vector_bytes", "graph_bytes", "total_memory_bytes",
        "wal_entries", "is_persistent", "hnsw_m", "hnsw_ef_construction", "hnsw_ef_search",
        "quantization", "segment_capacity", "open_damage",
    ]
    assert info["metric"] == "L2" and info["segment_capacity"] == 100000
    assert (info["hnsw_m"], info["hnsw_ef_construction"], info["hnsw_ef_search"]) == (16, 100, 100)
    assert info["total_memory_bytes"] == 0 and info["is_persistent"] is False
    assert info["open_damage"] == []
    assert db.stats() == {"dimensions": 0, "count": 0, "path": ":memory:"}


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"m": 3}, ValueError, "m must be between 4 and 64, got 3"),
        ({"m": 65}, ValueError, "m must be between 4 and 64, got 65"),
        ({"m": 65, "quantization": 1}, ValueError, "m must be between 4 and 64, got 65"),
        ({"quantization": 1}, ValueError, "quantization must be True, False, or 'sq8'"),
        ({"quantization": "Fast"}, ValueError, "Unknown quantization mode: 'Fast'. Valid: True, 'sq8'"),
        ({"m": 32, "ef_construction": 16}, ValueError, "ef_construction (16) must be >= m (32)"),
        ({"metric": "cos"}, ValueError, "Unknown metric: 'cos'. Valid: l2, euclidean, cosine, dot, ip"),
        ({"metric": "Inner_Product"}, ValueError,
         "Unknown metric: 'Inner_Product'. Valid: l2, euclidean, cosine, dot, ip"),
        ({"multi_vector": []}, ValueError,
         "multi_vector must be True, False, or dict with {repetitions, partition_bits, d_proj, pool_factor}"),
        ({"multi_vector": True, "quantization": "sq8"}, ValueError,
         "Multi-vector stores don't support quantization yet"),
        ({"quantization": True, "metric": "cosine"}, ValueError,
         "Quantization only supports L2 distance, got metric='cosine'"),
        ({"quantization": True, "metric": "DOT"}, ValueError,
         "Quantization only supports L2 distance, got metric='DOT'"),
        # Validation runs before the metric would be looked at.
        ({"m": 4, "ef_construction": 3, "metric": "nope"}, ValueError, "ef_construction (3) must be >= m (4)"),
        # Options no write or search could use: the default m counts, every write would fail.
        ({"ef_construction": 8}, ValueError, "ef_construction (8) must be >= m (16)"),
        ({"ef_construction": 2}, ValueError, "ef_construction (2) must be >= m (16)"),
        ({"oversample": float("inf")}, ValueError,
         "oversample must be finite and at most 4294967296, got inf"),
        ({"oversample": float("nan")}, ValueError,
         "oversample must be finite and at most 4294967296, got nan"),
        ({"oversample": 1e30, "quantization": True}, ValueError,
         "oversample must be finite and at most 4294967296, got 1e+30"),
        ({"dimensions": 2**32 + 4}, ValueError, "Failed to create store: dimensions overflow u32"),
        ({"dimensions": 2**32}, ValueError, "Failed to create store: dimensions overflow u32"),
        ({"multi_vector": True, "metric": "cosine"}, ValueError,
         "Multi-vector stores score by inner product (MaxSim), got metric='cosine'. "
         "Valid: ip, dot, or no metric"),
        ({"multi_vector": {"d_proj": None}, "metric": "L2"}, ValueError,
         "Multi-vector stores score by inner product (MaxSim), got metric='L2'. "
         "Valid: ip, dot, or no metric"),
    ],
)
def test_open_validation(kwargs, error, message):
    with pytest.raises(error) as excinfo:
        veskdb.open(":memory:", **kwargs)
    assert str(excinfo.value) == message


@pytest.mark.parametrize(
    "kwargs",
    [
        {"m": 4}, {"m": 64}, {"m": 32, "ef_construction": 32}, {"ef_construction": 16},
        {"m": 4, "ef_construction": 4}, {"dimensions": 2**32 - 1},
        {"oversample": 4294967296.0}, {"oversample": 0.5}, {"oversample": -1},
        {"quantization": "sq8"}, {"quantization": "SQ8"}, {"quantization": "scalar"},
        {"quantization": "Scalar"}, {"quantization": True}, {"quantization": False},
        {"quantization": True, "metric": "L2"}, {"quantization": True, "metric": "Euclidean"},
        {"metric": "Cosine"}, {"metric": "DOT"}, {"metric": "ip"},
        {"config": {"hnsw": 5}}, {"rescore": True, "oversample": 2},
    ],
)
def test_open_accepts(kwargs):
    veskdb.open(":memory:", **kwargs)


@pytest.mark.parametrize(
    "kwargs, metric",
    [({}, "L2"), ({"metric": "Cosine"}, "Cosine"), ({"metric": "dot"}, "InnerProduct"),
     ({"metric": "IP"}, "InnerProduct"), ({"metric": "euclidean"}, "L2")],
)
def test_metric_names(kwargs, metric):
    assert veskdb.open(":memory:", **kwargs).info()["metric"] == metric


def test_settings_reach_the_store():
    db = veskdb.open(":memory:", 8, 24, 200, 50, True)
    info = db.info()
    assert (info["hnsw_m"], info["hnsw_ef_construction"], info["hnsw_ef_search"]) == (24, 200, 50)
    assert info["quantization"] is True and db.dimensions == 8 and info["dimensions"] == 8


@pytest.mark.parametrize(
    "kwargs",
    [{"dimensions": -1}, {"m": "16"}, {"metric": 3}, {"config": []}, {"rescore": 1}, {"oversample": "x"}],
)
def test_wrong_argument_types_raise_type_error(kwargs):
    with pytest.raises(TypeError):
        veskdb.open(":memory:", **kwargs)


def test_path_must_be_text():
    with pytest.raises(TypeError):
        veskdb.open(5)


def test_persistent_multi_vector_databases_reopen_as_such(tmp_path):
    path = str(tmp_path / "mv")
    with pytest.raises(RuntimeError, match="d_proj"):
        veskdb.open(path, dimensions=8, multi_vector=True)
    assert os.listdir(tmp_path) == []
    db = veskdb.open(path, dimensions=32, multi_vector={"seed": 7})
    assert db.is_multi_vector
    del db  # nothing flushed: the configuration was written when the database was created
    db = veskdb.open(path)
    assert db.is_multi_vector and db.info()["dimensions"] == 2048
    del db
    veskdb.open(str(tmp_path / "plain"), dimensions=4).close()
    with pytest.raises(ValueError, match="^Cannot open existing single-vector database with multi_vector=True$"):
        veskdb.open(str(tmp_path / "plain"), multi_vector=True)


@pytest.mark.parametrize(
    "hnsw, message",
    [
        (5, "'hnsw' must be a dict"),
        # Graph settings from the configuration are checked as the arguments are: a stored m the
        # graph cannot lay out used to abort the process at the first write.
        ({"m": 100000, "ef_construction": 100000}, "m must be between 4 and 64, got 100000"),
        ({"m": 1}, "m must be between 4 and 64, got 1"),
        ({"m": 0}, "m must be between 4 and 64, got 0"),
        ({"m": 32, "ef_construction": 16}, "ef_construction (16) must be >= m (32)"),
    ],
)
def test_hnsw_config_is_checked_before_anything_is_created(tmp_path, hnsw, message):
    with pytest.raises(ValueError) as excinfo:
        veskdb.open(str(tmp_path / "db"), config={"hnsw": hnsw})
    assert str(excinfo.value) == message
    assert os.listdir(tmp_path) == []


def test_hnsw_config_within_range_is_applied(tmp_path):
    db = veskdb.open(str(tmp_path / "db"), config={"hnsw": {"m": 8, "ef_construction": 40}})
    db.set("a", [1.0, 0.0])
    assert (db.info()["hnsw_m"], db.info()["hnsw_ef_construction"]) == (8, 40)


def test_multi_vector_database_accepts_the_inner_product(tmp_path):
    for metric in (None, "ip", "DOT"):
        assert veskdb.open(":memory:", dimensions=16, multi_vector=True, metric=metric).is_multi_vector


@pytest.mark.parametrize("path", ["db\0x", "\0", "a/\0/b"])
def test_a_path_holding_nul_is_refused_before_anything_is_created(tmp_path, path):
    # The operating system would cut the path at the NUL: every file of the database would be
    # one file, written over by the others.
    with pytest.raises(ValueError, match="^path must not contain NUL characters$"):
        veskdb.open(str(tmp_path / path), dimensions=2)
    assert os.listdir(tmp_path) == []


def test_existing_file_that_is_not_a_database_is_refused(tmp_path):
    # A mistyped path must not turn into an in-memory database whose writes vanish at exit.
    path = tmp_path / "plain.txt"
    path.write_text("not a database")
    with pytest.raises(ValueError, match="'" + re.escape(str(path)) + "'.*not a database"):
        veskdb.open(str(path), dimensions=2, metric="cosine")
    assert path.read_text() == "not a database"
    assert sorted(os.listdir(tmp_path)) == ["plain.txt"]


def test_multi_vector_configurations():
    db = veskdb.open(":memory:", dimensions=24, multi_vector={"d_proj": None})
    assert db.is_multi_vector and db.dimensions == 24
    assert db.info()["dimensions"] == 8 * 16 * 24 and db.info()["metric"] == "InnerProduct"
    assert veskdb.open(":memory:", dimensions=128, multi_vector=True).info()["dimensions"] == 2048
    assert not veskdb.open(":memory:", dimensions=4, multi_vector=False).is_multi_vector
    with pytest.raises(RuntimeError, match=r"^d_proj \(129\) cannot exceed token_dim \(128\)$"):
        veskdb.open(":memory:", dimensions=128, multi_vector={"d_proj": 129})
    # No token dimension and no projection: an encoding of no floats.
    with pytest.raises(RuntimeError, match="Multi-vector encoding must hold between 1 and"):
        veskdb.open(":memory:", multi_vector={"d_proj": None})
    with pytest.raises(OverflowError):
        veskdb.open(":memory:", multi_vector={"repetitions": 300})



def test_ef_search_property():
    db = veskdb.open(":memory:")
    db.ef_search = 250
    assert db.ef_search == 250 and db.info()["hnsw_ef_search"] == 250
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del db.ef_search
    with pytest.raises(TypeError):
        db.ef_search = -1
