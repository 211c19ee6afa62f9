"""The sharded database on a local Ray: routing, the shard map, the single store's answers (sparse
vectors too), recall against brute force, faults, where shards run, and Ray Data ingestion."""
import json
import os
import time

import numpy as np
import pytest

ray = pytest.importorskip("ray")

import veskdb  # noqa: E402
import veskdb.distributed as distributed  # noqa: E402
from veskdb import shard_map, shard_nodes  # noqa: E402

DIM = 8


@pytest.fixture(scope="module", autouse=True)
def local_ray():
    # Workers import veskdb from where this process found it.
    package_parent = os.path.dirname(os.path.dirname(veskdb.__file__))
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False,
             runtime_env={"env_vars": {"PYTHONPATH": package_parent}})
    yield
    ray.shutdown()


def records(count, seed=0):
    rng = np.random.default_rng(seed)
    vectors = rng.random((count, DIM), dtype=np.float32)
    return [(f"doc-{i}", vectors[i], {"group": i % 3, "n": i}) for i in range(count)]


# The first 8 bytes of each BLAKE2b digest, big-endian, modulo the shard count: pinned, since a
# change would strand every record written before it.
@pytest.mark.parametrize("id,shards,expected", [
    ("doc-0", 3, 1), ("doc-1", 3, 1), ("doc-2", 3, 2), ("ünïcødé", 4, 1), ("", 5, 1),
    ("doc-0", 1000, 0xE5942BA897667320 % 1000),
])
def test_an_identifier_always_goes_to_the_same_shard(id, shards, expected):
    assert shard_map.shard_of(id, shards) == expected


@pytest.mark.parametrize("stored,shards,message", [
    ({"format_version": 1, "shards": 2, "hash": "blake2b-64"}, 3, "has 2 shards, not 3"),
    ({"format_version": 1, "shards": 2, "hash": "python-hash"}, 2, "hash 'python-hash'"),
    ({"format_version": 9, "shards": 2, "hash": "blake2b-64"}, 2, "format version 9"),
    (None, None, "pass shards=N"),
    (None, 0, "positive integer"),
])
def test_the_shard_map_refuses_what_it_was_not_created_with(tmp_path, stored, shards, message):
    if stored is not None:
        (tmp_path / "shards.json").write_text(json.dumps(stored))
    with pytest.raises(ValueError, match=message):
        shard_map.load_or_create(str(tmp_path), shards)


def test_reopening_keeps_the_shard_count_and_the_records(tmp_path):
    path = str(tmp_path / "db")
    with distributed.open(path, shards=3, dimensions=DIM) as db:
        for id, vector, metadata in records(12):
            db.set(id, vector, metadata)
        placed = ray.get([actor.ids.remote() for actor in db.actors])
    assert [sorted(ids) for ids in placed] == [
        sorted(id for id, _, _ in records(12) if shard_map.shard_of(id, 3) == shard)
        for shard in range(3)
    ]
    with pytest.raises(ValueError, match="has 3 shards, not 2"):
        distributed.open(path, shards=2, dimensions=DIM)
    with distributed.open(path, dimensions=DIM) as db:
        assert db.shard_count == 3 and len(db) == 12


def write_the_same(db):
    data = records(90)
    for id, vector, metadata in data[:10]:
        db.set(id, vector, metadata)
    db.set([{"id": id, "vector": vector, "metadata": metadata} for id, vector, metadata in data[10:40]])
    db.set(ids=[id for id, _, _ in data[40:]], vectors=np.stack([v for _, v, _ in data[40:]]),
           metadatas=[metadata for _, _, metadata in data[40:60]])
    for i, (_, vector, _) in enumerate(records(12, seed=1)):
        db.set_hybrid_sparse(f"sparse-{i}", vector, {i % 5: 1.0 + i, 10 + i: 0.5}, metadata={"group": i % 3})
    db.set_sparse("sparse-only", [0, 4], [0.25, 3.0])
    db.update("doc-3", metadata={"group": 7})
    db.update("doc-45", vector=np.ones(DIM, dtype=np.float32))
    return [db.delete("doc-5"), db.delete(["doc-6", "doc-7", "nobody"]),
            db.delete_by_filter({"group": 2})]


QUERY = np.full(DIM, 0.5, dtype=np.float32)
CALLS = {
    "get": lambda db: [db.get(id) for id in ("doc-1", "doc-3", "doc-45", "doc-5", "doc-80")],
    "get_batch": lambda db: db.get_batch(["doc-1", "nobody", "doc-1", "doc-70"]),
    "exists and in": lambda db: [db.exists("doc-1"), db.exists("doc-5"), "doc-4" in db],
    "len and count": lambda db: [len(db), db.count(), db.count({"group": 1}), db.count({"n": {"$gte": 60}})],
    "ids": lambda db: sorted(db.ids()),
    "search": lambda db: db.search(QUERY, k=7),
    "filtered search": lambda db: db.search(QUERY, k=5, filter={"group": {"$in": [0, 7]}}),
    "search within a distance": lambda db: db.search(QUERY, k=20, max_distance=0.6),
    "search_batch": lambda db: db.search_batch(np.stack([QUERY, np.zeros(DIM, np.float32)]), k=4),
    "info": lambda db: {key: db.info()[key] for key in ("vector_count", "dimensions", "metric")},
    "k of 0": lambda db: db.search(QUERY, k=0),
    "no form of set": lambda db: db.set(),
    "set of a number": lambda db: db.set(5),
    "ids without vectors": lambda db: db.set(ids=["a", "b"], vectors=[QUERY]),
    "update of nobody": lambda db: db.update("nobody", metadata={}),
    "sparse search": lambda db: [db.has_sparse(), db.sparse_search({0: 1.0, 2: 1.0, 11: 1.0}, k=6)],
    "filtered sparse search": lambda db: db.sparse_search([0, 4], [1.0, 1.0], k=3, filter={"group": 1}),
    "hybrid sparse, best hit": lambda db: db.hybrid_sparse_search(
        records(12, seed=1)[10][1], {0: 1.0}, k=3)[0]["id"],
}


def outcome(call, db):
    try:
        return call(db)
    except Exception as error:  # the same error, type and message, is part of the answer
        return (type(error), str(error))


def test_the_record_api_answers_as_one_store(tmp_path):
    single = veskdb.open(str(tmp_path / "single"), dimensions=DIM)
    sharded = distributed.open(str(tmp_path / "sharded"), shards=3, dimensions=DIM)
    try:
        assert write_the_same(sharded) == write_the_same(single)
        for name, call in CALLS.items():
            assert outcome(call, sharded) == outcome(call, single), name
        info = sharded.info()
        assert [shard["vector_count"] for shard in info["shards"]] == [
            len(ray.get(actor.ids.remote())) for actor in sharded.actors
        ]
    finally:
        single.close()
        sharded.close()


def test_text_and_hybrid_search_merge_every_shard(tmp_path):
    with distributed.open(str(tmp_path / "db"), shards=3, dimensions=DIM) as db:
        texts = ["red apples", "green apples", "red cars", "blue sky", "apples and pears", "rain"]
        db.set([{"id": f"t{i}", "vector": vector, "text": text}
                for i, (text, (_, vector, _)) in enumerate(zip(texts, records(6)))])
        assert db.has_text_search()
        for hits, expected in [(db.search_text("apples", k=10), ["t0", "t1", "t4"]),
                               (db.search_hybrid(QUERY, "apples", k=6), [f"t{i}" for i in range(6)])]:
            assert sorted(hit["id"] for hit in hits) == expected
            assert [hit["score"] for hit in hits] == sorted((hit["score"] for hit in hits), reverse=True)


@pytest.mark.parametrize("method", ["add_edge", "merge_from", "collection", "traverse"])
def test_methods_that_need_every_record_in_one_place_say_so(tmp_path, method):
    with distributed.open(str(tmp_path / "db"), shards=2, dimensions=DIM) as db:
        with pytest.raises(NotImplementedError, match=method):
            getattr(db, method)("a", "b", "c")
    with pytest.raises(NotImplementedError, match="multi_vector"):
        distributed.open(str(tmp_path / "mv"), shards=2, multi_vector=True)


def test_a_killed_shard_comes_back_with_every_acknowledged_single_write(tmp_path):
    with distributed.open(str(tmp_path / "db"), shards=2, dimensions=DIM) as db:
        data = records(30)
        for position, (id, vector, metadata) in enumerate(data):
            if position == 15:
                ray.kill(db.actors[db.shard_of(id)], no_restart=False)
            for _ in range(100):  # a write that raised was not acknowledged: write it again
                try:
                    db.set(id, vector, metadata)
                    break
                except distributed.ShardUnavailableError:
                    pass
        assert len(db) == 30
        for id, vector, metadata in data:
            assert db.get(id)["metadata"] == metadata
            assert np.allclose(db.get(id)["vector"], vector)


def kill_for_good(actor):
    """Kills `actor` without restart and returns once calls to it fail (the kill is asynchronous)."""
    ray.kill(actor, no_restart=True)
    for _ in range(200):
        try:
            ray.get(actor.dimensions.remote())
        except ray.exceptions.RayActorError:
            return
        time.sleep(0.05)
    raise AssertionError("the killed actor still answers")


def test_an_unreachable_shard_is_named_or_left_out_when_allowed(tmp_path):
    with distributed.open(str(tmp_path / "db"), shards=3, dimensions=DIM, max_restarts=0) as db:
        data = records(40)
        db.set([{"id": id, "vector": vector} for id, vector, _ in data])
        kill_for_good(db.actors[1])
        lost = {id for id, _, _ in data if db.shard_of(id) == 1}
        with pytest.raises(distributed.ShardUnavailableError, match="Shard 1") as raised:
            db.search(QUERY, k=5)
        assert raised.value.shard == 1
        with pytest.raises(distributed.ShardUnavailableError, match="Shard 1"):
            db.get(next(iter(lost)))
        kept = [(float(np.linalg.norm(vector - QUERY)), id) for id, vector, _ in data if id not in lost]
        hits = db.search(QUERY, k=5, allow_partial=True)
        assert hits.missing_shards == (1,)
        assert [hit["id"] for hit in hits] == [id for _, id in sorted(kept)[:5]]
        batch = db.search_batch(np.stack([QUERY]), k=5, allow_partial=True)
        assert batch.missing_shards == (1,) and batch[0] == list(hits)


def test_a_dataset_is_written_by_the_workers_to_the_shards(tmp_path):
    data = records(300)
    rows = [{"id": id, "vector": vector, "metadata": json.dumps(metadata),
             "text": "even" if metadata["n"] % 2 == 0 else None} for id, vector, metadata in data]
    dataset = ray.data.from_items(rows, override_num_blocks=3)
    with distributed.open(str(tmp_path / "db"), shards=3, dimensions=DIM) as db:
        assert distributed.write_dataset(dataset, db, batch_size=64) == 300
        assert len(db) == 300 and all(shard["vector_count"] for shard in db.info()["shards"])
        id, vector, metadata = data[123]
        assert db.search(vector, k=1) [0]["id"] == id
        assert db.get(id)["metadata"] == metadata
        assert len(db.search_text("even", k=300)) == 150


def clustered(count, centers, rng):
    return (centers[rng.integers(0, len(centers), count)] + rng.normal(size=(count, centers.shape[1]))
            ).astype(np.float32)


def test_two_shards_find_the_true_neighbours_at_least_as_well_as_one_store(tmp_path):
    rng = np.random.default_rng(7)
    centers = rng.normal(size=(50, 32)).astype(np.float32) * 4
    vectors, queries = clustered(20_000, centers, rng), clustered(200, centers, rng)
    squared = (queries ** 2).sum(1)[:, None] - 2 * queries @ vectors.T + (vectors ** 2).sum(1)[None]
    truth = [set(row) for row in np.argsort(squared, axis=1)[:, :10]]
    ids = [f"r{i}" for i in range(len(vectors))]

    def recall(db, ef):
        found = [{int(hit["id"][1:]) for hit in hits} for hits in db.search_batch(queries, k=10, ef=ef)]
        return np.mean([len(hits & true) / 10 for hits, true in zip(found, truth)])

    single = veskdb.open(str(tmp_path / "single"), dimensions=32)
    sharded = distributed.open(str(tmp_path / "sharded"), shards=2, dimensions=32)
    try:
        single.set(ids=ids, vectors=vectors)
        sharded.set(ids=ids, vectors=vectors)
        # A low ef leaves one store short of exact, so the comparison has room to fail.
        for ef in (10, 24):
            assert recall(sharded, ef) >= recall(single, ef), ef
    finally:
        single.close()
        sharded.close()


def test_a_large_dataset_pipeline_writes_every_row_once(tmp_path):
    def embed(batch):
        """A stand-in embedding step (defined here so that Ray ships it by value to its workers)."""
        numbers = batch["id"]
        vectors = np.stack([np.random.default_rng(n).random(DIM, dtype=np.float32) for n in numbers])
        return {"id": np.array([f"row-{n}" for n in numbers]), "vector": vectors,
                "metadata": np.array([json.dumps({"tenth": int(n) % 10}) for n in numbers])}

    dataset = ray.data.range(20_000, override_num_blocks=4).map_batches(embed, batch_format="numpy")
    with distributed.open(str(tmp_path / "db"), shards=2, dimensions=DIM) as db:
        assert distributed.write_dataset(dataset, db) == 20_000
        assert len(db) == 20_000 and db.count({"tenth": 3}) == 2_000
        for n in (0, 12_345, 19_999):
            vector = np.random.default_rng(n).random(DIM, dtype=np.float32)
            assert db.search(vector, k=1)[0]["id"] == f"row-{n}"
            assert db.get(f"row-{n}")["metadata"] == {"tenth": n % 10}


ALIVE = {"node-a": "10.0.0.1", "node-b": "10.0.0.2", "node-c": "10.0.0.2"}


# Where a recorded shard goes when its node id or address is no longer (or ambiguously) there.
@pytest.mark.parametrize("record,local,expected", [
    ({"node_id": "node-b", "address": "10.0.0.2"}, None, "node-b"),
    ({"node_id": "gone", "address": "10.0.0.1"}, None, "node-a"),
    ({"node_id": "gone", "address": "10.0.0.1"}, "node-c", "node-a"),
    ({"node_id": "gone", "address": "10.0.0.2"}, "node-c", "node-c"),
    ({"node_id": "gone", "address": "10.0.0.9"}, "node-a", "node-a"),
    ({"node_id": "gone", "address": "10.0.0.2"}, None, "Shard 4 is unavailable.*10.0.0.2"),
    ({"node_id": "gone", "address": "10.0.0.9"}, None, "Shard 4 is unavailable.*10.0.0.9"),
])
def test_a_shard_returns_to_its_recorded_node_or_is_unavailable(record, local, expected):
    if expected.startswith("Shard"):
        with pytest.raises(distributed.ShardUnavailableError, match=expected):
            shard_nodes.recorded_node(4, record, ALIVE, local)
    else:
        assert shard_nodes.recorded_node(4, record, ALIVE, local) == expected


def test_each_shard_records_its_node_and_its_actor_runs_there(tmp_path):
    path = str(tmp_path / "db")
    with distributed.open(path, shards=2, dimensions=DIM) as db:
        here = ray.get_runtime_context().get_node_id()
        assert db.nodes == [here, here]
        assert ray.get([actor.node_id.remote() for actor in db.actors]) == db.nodes
    recorded = json.loads((tmp_path / "db" / shard_nodes.NODES_FILE).read_text())["nodes"]
    assert [record["node_id"] for record in recorded] == [here, here]
    # A database created before nodes were recorded opens as before and records them.
    os.remove(tmp_path / "db" / shard_nodes.NODES_FILE)
    with distributed.open(path, dimensions=DIM) as db:
        assert db.nodes == [here, here]
    assert (tmp_path / "db" / shard_nodes.NODES_FILE).exists()
