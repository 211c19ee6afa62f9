"""Named collections beneath a persistent database."""
import gc
import os
import weakref

import pytest

import veskdb


@pytest.fixture
def db(tmp_path):
    return veskdb.open(str(tmp_path / "db"), dimensions=3)


def test_same_name_gives_the_same_object_with_the_parents_settings(db, tmp_path):
    embed = lambda texts: [[1.0, 2.0, 3.0] for _ in texts]  # noqa: E731
    parent = veskdb.open(str(tmp_path / "other"), dimensions=3, embedding_fn=embed)
    users = parent.collection("users")
    assert parent.collection("users", embedding_fn=print) is users
    assert users.dimensions == 3 and users.embedding_fn is embed
    assert users.stats()["path"] == str(tmp_path / "other" / "collections" / "users")
    users.set("u", document="hello")
    assert users.get("u")["vector"] == [1.0, 2.0, 3.0]
    assert db.collection("own", embedding_fn=embed).embedding_fn is embed


@pytest.mark.parametrize("name, message", [
    ("", "Collection name cannot be empty"),
    ("a-b", "Collection name must contain only alphanumeric characters and underscores"),
    ("a/b", "Collection name must contain only alphanumeric characters and underscores"),
    ("..", "Collection name must contain only alphanumeric characters and underscores"),
])
def test_invalid_names(db, name, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        db.collection(name)
    with pytest.raises(ValueError, match=f"^{message}$"):
        db.delete_collection(name)


def test_unicode_names_are_accepted(db):
    db.collection("café_٣")
    assert db.collections() == ["café_٣"]


def test_memory_databases_have_no_collections():
    db = veskdb.open(":memory:")
    with pytest.raises(ValueError, match="^Collections require persistent storage$"):
        db.collection("users")
    with pytest.raises(ValueError, match="^Collections require persistent storage$"):
        db.delete_collection("users")
    assert db.collections() == []


def test_listing_comes_from_disk_sorted(db, tmp_path):
    assert db.collections() == []
    for name in ("b", "a"):
        c = db.collection(name)
        c.set("x", [1.0, 2.0, 3.0])
        c.flush()
    (tmp_path / "db" / "collections" / "notes.txt").write_text("")
    os.mkdir(tmp_path / "db" / "collections" / "dir.vesk")
    assert db.collections() == ["a", "b"]


def test_collection_data_survives_reopen(tmp_path):
    db = veskdb.open(str(tmp_path / "db"), dimensions=3)
    db.collection("c").set("x", [1.0, 2.0, 3.0], {"k": 1})
    del db
    gc.collect()
    again = veskdb.open(str(tmp_path / "db"), dimensions=3)
    assert again.collection("c").get("x")["metadata"] == {"k": 1}


def test_delete_removes_every_file_and_the_cached_handle(db, tmp_path):
    old = db.collection("a")
    old.set("x", [1.0, 2.0, 3.0])
    old.flush()  # vectors file
    old.set("y", [1.0, 1.0, 1.0])  # logged
    with pytest.raises(ValueError, match="^Collection 'nope' not found$"):
        db.delete_collection("nope")
    db.delete_collection("a")
    assert db.collections() == []
    assert os.listdir(tmp_path / "db" / "collections") == []
    fresh = db.collection("a")
    assert fresh is not old and len(fresh) == 0


def test_cached_collections_are_collected_with_a_cycle(tmp_path):
    db = veskdb.open(str(tmp_path / "db"), dimensions=3)
    child = db.collection("c", embedding_fn=lambda texts, db=db: [[0.0] * 3 for _ in texts])
    probe = weakref.ref(db)
    del db, child
    gc.collect()
    assert probe() is None


def test_concurrent_calls_open_the_store_once(db):
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(8) as pool:
        handles = list(pool.map(lambda _: db.collection("shared"), range(32)))
    assert all(handle is handles[0] for handle in handles)
