"""Persistent databases: flush, close, the context manager, compact, optimize and merge_from."""
import gc
import subprocess
import sys
import textwrap

import pytest

import veskdb


def vec(i):
    return [float(i), float(i % 7), float(i % 3), 1.0]


def fill(db, n, prefix="r"):
    db.set(ids=[f"{prefix}{i}" for i in range(n)], vectors=[vec(i) for i in range(n)],
           metadatas=[{"k": i % 5} for i in range(n)])


def answers(db):
    return (db.items(), db.search(vec(17), 10), db.search(vec(17), 10, filter={"k": 2}),
            db.search(vec(3), 5, filter={"k": {"$gte": 3}}))


def test_reopen_after_flush_answers_identically(tmp_path):
    path = str(tmp_path / "db")
    db = veskdb.open(path, dimensions=4, metric="cosine")
    fill(db, 300)
    db.set("r1", vec(1000), {"k": 2})
    db.delete("r2")
    db.flush()
    before = answers(db)
    db.close()
    reopened = veskdb.open(path)
    assert reopened.dimensions == 4 and reopened.info()["metric"] == "Cosine"
    assert answers(reopened) == before


def test_context_manager_flushes_and_propagates(tmp_path):
    path = str(tmp_path / "db")
    with pytest.raises(KeyError):
        with veskdb.open(path, dimensions=4) as db:
            assert db.__enter__() is db
            fill(db, 20)  # a batch: durable only through the flush on exit
            raise KeyError("inside")
    del db
    gc.collect()
    assert len(veskdb.open(path)) == 20


def test_close_releases_the_lock_and_leaves_an_empty_memory_store(tmp_path):
    path = str(tmp_path / "db")
    db = veskdb.open(path, dimensions=4)
    with pytest.raises(RuntimeError, match="Database is locked by another process"):
        veskdb.open(path)
    fill(db, 10)
    db.close()
    again = veskdb.open(path)
    assert len(again) == 10
    assert len(db) == 0 and db.info()["is_persistent"] is False
    db.set("new", vec(1))  # not persisted: the files belong to `again` now
    assert len(db) == 1 and "new" not in again
    assert db.stats()["path"] == path


def test_dropping_the_object_releases_the_lock(tmp_path):
    path = str(tmp_path / "db")
    db = veskdb.open(path, dimensions=4)
    db.set("a", vec(1))
    del db
    gc.collect()
    assert veskdb.open(path).get("a")["vector"] == vec(1)


def file_states(root):
    """(size, modification time, inode) of every file below `root`."""
    return {str(p): (s.st_size, s.st_mtime_ns, s.st_ino)
            for p in root.rglob("*") if p.is_file() for s in [p.stat()]}


def set_ef_search(db):
    db.ef_search = 77


# Each kind of change: how to make it, and what a reopened database shows of it.
CHANGES = {
    "replaced vector": (lambda db: db.set("r1", vec(99), {"k": 9}),
                        lambda db: db.get("r1")["vector"] == vec(99)),
    "metadata": (lambda db: db.update("r1", metadata={"k": 9}),
                 lambda db: db.get("r1")["metadata"] == {"k": 9}),
    "delete": (lambda db: db.delete("r1"), lambda db: "r1" not in db.ids()),
    "batch": (lambda db: fill(db, 5, prefix="n"), lambda db: len(db) == 25),
    "text": (lambda db: db.set([{"id": "t", "vector": vec(1), "text": "zebra"}]),
             lambda db: [h["id"] for h in db.search_text("zebra", 1)] == ["t"]),
    "edge": (lambda db: db.add_edge("r1", "r2", "x"), lambda db: db.edge_count() == 1),
    "sparse": (lambda db: db.set_sparse("r1", {3: 1.0}),
               lambda db: [h["id"] for h in db.sparse_search({3: 1.0}, 1)] == ["r1"]),
    "setting": (set_ef_search, lambda db: db.ef_search == 77),
}


@pytest.mark.parametrize("change", CHANGES)
def test_a_flush_writes_only_when_something_changed(tmp_path, change):
    path = str(tmp_path / "db")
    db = veskdb.open(path, dimensions=4)
    db.enable_text_search()
    fill(db, 20)
    db.flush()
    clean = file_states(tmp_path)
    db.flush()
    db.search_text("apple", 5)  # each flushes first
    db.search_hybrid(vec(1), "apple", k=5)
    assert file_states(tmp_path) == clean
    make, shows = CHANGES[change]
    make(db)
    db.flush()
    assert file_states(tmp_path)[path + ".vesk"] != clean[path + ".vesk"]
    assert file_states(tmp_path)[path + ".wal"][0] == 0
    del db
    gc.collect()
    assert shows(veskdb.open(path))


def test_locked_in_another_process(tmp_path):
    path = str(tmp_path / "db")
    db = veskdb.open(path, dimensions=4)
    probe = textwrap.dedent(f"""
        import veskdb
        try:
            veskdb.open({path!r})
        except RuntimeError as e:
            print(e)
    """)
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                         env={"PYTHONPATH": ":".join(sys.path)})
    assert out.stdout.strip() == "Database is locked by another process"
    db.close()
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                         env={"PYTHONPATH": ":".join(sys.path)})
    assert out.stdout.strip() == ""


def test_compact_counts_and_persists_with_the_next_flush(tmp_path):
    path = str(tmp_path / "db")
    db = veskdb.open(path, dimensions=4)
    fill(db, 10)
    db.delete(["r1", "r3", "r5"])
    assert db.compact() == 3
    assert db.compact() == 0
    assert db.info()["deleted_count"] == 0
    assert [r["id"] for r in db.search(vec(9), 1)] == ["r9"]
    assert db.count({"k": 1}) == 1  # r6 (r1 is gone)
    db.close()
    assert sorted(veskdb.open(path).ids()) == sorted(f"r{i}" for i in (0, 2, 4, 6, 7, 8, 9))


def test_optimize(tmp_path):
    db = veskdb.open(":memory:", dimensions=4)
    assert db.optimize() == 0
    fill(db, 10)
    assert db.optimize() == 0  # one segment already
    for round_ in range(3):
        fill(db, 10000, prefix=f"b{round_}_")
    gathered = db.optimize()
    info = db.info()
    # A background merge may already have gathered everything, leaving nothing to merge.
    assert gathered in (0, 30010)
    assert info["frozen_segment_count"] == 1 and info["mutable_segment_vectors"] == 0


def test_merge_from(tmp_path):
    target = veskdb.open(":memory:", dimensions=4)
    target.set("a_x", vec(1), {"mine": True})
    source = veskdb.open(":memory:", dimensions=4)
    source.set("x", vec(2), {"k": 2})
    source.set("y", vec(3), {"k": 3})
    assert target.merge_from(source, key_prefix="a_") == 1
    assert target.get("a_x")["metadata"] == {"mine": True}
    assert target.get("a_y") == {"id": "a_y", "vector": vec(3), "metadata": {"k": 3}}
    assert target.count({"k": 3}) == 1
    assert target.merge_from(source) == 2 and len(source) == 2
    with pytest.raises(ValueError, match="^cannot merge a database into itself$"):
        target.merge_from(target)
    with pytest.raises(TypeError):
        target.merge_from("not a database")
    wide = veskdb.open(":memory:", dimensions=16)
    wide.set("w", [0.0] * 16)
    narrow = veskdb.open(":memory:", dimensions=8)
    narrow.set("n", [0.0] * 8)
    with pytest.raises(RuntimeError, match=r"^Dimension mismatch: self=16, other=8$"):
        wide.merge_from(narrow)


def test_merge_is_durable_after_flush(tmp_path):
    path = str(tmp_path / "db")
    db = veskdb.open(path, dimensions=4)
    source = veskdb.open(":memory:", dimensions=4)
    fill(source, 50)
    assert db.merge_from(source, "m_") == 50
    db.flush()
    del db
    gc.collect()
    assert len(veskdb.open(path)) == 50


@pytest.mark.parametrize("options, expected", [
    ({"metric": "cosine", "m": 8}, {"metric": "Cosine", "hnsw_m": 8, "quantization": False}),
    ({"quantization": True}, {"metric": "L2", "hnsw_m": 16, "quantization": True}),
])
def test_new_database_in_an_existing_directory_gets_its_options(tmp_path, options, expected):
    db = veskdb.open(str(tmp_path), dimensions=4, **options)
    info = db.info()
    assert {key: info[key] for key in expected} == expected
    db.set("a", vec(1))
    db.close()
    reopened = veskdb.open(str(tmp_path)).info()
    assert reopened["metric"] == expected["metric"] and reopened["hnsw_m"] == expected["hnsw_m"]


@pytest.mark.parametrize("change", ["delete", "replace", "compact"])
def test_graphs_kept_through_deletes_compaction_and_reopen(tmp_path, change):
    """A third of the records deleted (the flush compacts), replaced, or compacted by hand: every
    live record the graph reached before stays reachable, no dead one is ever returned, and a
    reopen answers exactly as the store did."""
    path = str(tmp_path / "db")
    db = veskdb.open(path, dimensions=4)
    fill(db, 3000)
    db.flush()
    sample = [i for i in range(1, 3000, 7) if i % 3]

    def reached(i):  # a walk as wide as the store
        return db.search(vec(i), 1, ef=3000)[0]["id"] == f"r{i}"

    reachable = [i for i in sample if reached(i)]
    gone = [f"r{i}" for i in range(0, 3000, 3)]
    if change == "replace":
        db.set(ids=gone, vectors=[vec(i + 5000) for i in range(0, 3000, 3)])
    else:
        db.delete(gone)
    if change == "compact":
        assert db.compact() == 1000
    db.flush()
    db.flush()  # installs the background merge the first flush may start
    if change != "replace":
        assert db.info()["deleted_count"] == 0
    dead = set() if change == "replace" else set(gone)
    for i in range(1, 3000, 7):
        found = [r["id"] for r in db.search(vec(i), 5)] + \
                [r["id"] for r in db.search(vec(i), 5, filter={"k": i % 5})]
        assert not dead & set(found)
    assert all(reached(i) for i in reachable)
    before = answers(db)
    db.close()
    assert answers(veskdb.open(path)) == before


def test_mid_size_batch_into_a_store_finds_every_record_and_survives_a_reopen(tmp_path):
    # A batch of a few thousand new ids goes into the mutable segment on the thread pool.
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(3)
    vectors = rng.standard_normal((5000, 16)).astype(np.float32)
    path = str(tmp_path / "db")
    db = veskdb.open(path, dimensions=16)
    db.set(ids=[f"a{i}" for i in range(2000)], vectors=vectors[:2000])
    ids = [f"b{i}" for i in range(3000)]
    ids[7] = ids[3]  # a repeated id within the batch: the later vector wins
    db.set(ids=ids, vectors=vectors[2000:], metadatas=[{"k": i % 4} for i in range(3000)])
    assert len(db) == 4999 and db.count({"k": 3}) == 749  # items 3 and 7 are one record
    assert np.array_equal(db.get("b3")["vector"], vectors[2007])

    def own_hits():
        return sum(db.search(vectors[i], 1, ef=64)[0]["id"] == (f"a{i}" if i < 2000 else f"b{i - 2000}")
                   for i in range(0, 5000, 7) if i != 2003)

    found = own_hits()
    assert found >= 0.99 * len([i for i in range(0, 5000, 7) if i != 2003])
    db.flush()
    db.close()
    db = veskdb.open(path)
    assert len(db) == 4999 and own_hits() == found
