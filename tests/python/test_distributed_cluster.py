"""The sharded database on a Ray cluster of three nodes on this machine: shards placed by custom
resources stay on their nodes, and a node that leaves takes its shards out of the answers."""
import os
import time

import numpy as np
import pytest

ray = pytest.importorskip("ray")
from ray.cluster_utils import Cluster  # noqa: E402

import veskdb  # noqa: E402
import veskdb.distributed as distributed  # noqa: E402
from veskdb import shard_calls  # noqa: E402

DIM = 4


@pytest.fixture(scope="module")
def cluster():
    """A head and two workers, each worker offering a resource that names it; yields the workers."""
    nodes = Cluster(initialize_head=True, head_node_args={"num_cpus": 1, "include_dashboard": False})
    workers = [nodes.add_node(num_cpus=1, resources={name: 1}) for name in ("node-a", "node-b")]
    package_parent = os.path.dirname(os.path.dirname(veskdb.__file__))
    ray.init(address=nodes.address, log_to_driver=False,
             runtime_env={"env_vars": {"PYTHONPATH": package_parent}})
    nodes.wait_for_nodes()
    yield nodes, workers
    ray.shutdown()
    nodes.shutdown()


def wait_until_unreachable(db, shard):
    for _ in range(300):
        try:
            ray.get(db.actors[shard].dimensions.remote(), timeout=1)
        except shard_calls.UNREACHABLE:
            return
        time.sleep(0.1)
    raise AssertionError(f"shard {shard} still answers")


def process_of(actor):
    return ray.get(actor.__ray_call__.remote(lambda _: os.getpid()), timeout=5)


def restarted(actor):
    """Kills `actor`, letting Ray restart it, and returns once another process serves it."""
    before = process_of(actor)
    ray.kill(actor, no_restart=False)
    for _ in range(300):
        try:
            if process_of(actor) != before:
                return
        except (ray.exceptions.RayActorError, ray.exceptions.GetTimeoutError):
            pass
        time.sleep(0.1)
    raise AssertionError("the actor was not restarted")


def once_answered(call):
    """The result of `call` once no shard is unavailable (a shard is while Ray restarts it)."""
    for _ in range(300):
        try:
            return call()
        except distributed.ShardUnavailableError:
            time.sleep(0.1)
    raise AssertionError("a shard stays unavailable")


def test_shards_stay_on_their_nodes_and_a_lost_node_is_named(tmp_path, cluster):
    nodes, (worker_a, worker_b) = cluster
    path = str(tmp_path / "db")
    # An actor given resources also takes a CPU unless told otherwise, and the workers have one.
    placement = [{"num_cpus": 0, "resources": {node: 0.1}} for node in ("node-a", "node-b", "node-b")]
    vectors = np.random.default_rng(3).random((60, DIM), dtype=np.float32)
    ids = [f"v{i}" for i in range(len(vectors))]
    with distributed.open(path, shards=3, dimensions=DIM, shard_options=placement) as db:
        assert db.nodes == [worker_a.node_id, worker_b.node_id, worker_b.node_id]
        for id, vector in zip(ids, vectors):
            db.set(id, vector)

    # Reopened without placement options, every shard goes back to the node holding it, and Ray
    # restarts a crashed shard there too.
    db = distributed.open(path, dimensions=DIM, timeout=10)
    try:
        assert db.nodes == [worker_a.node_id, worker_b.node_id, worker_b.node_id]
        restarted(db.actors[1])
        assert len(once_answered(lambda: db.get_batch(ids))) == 60
        assert ray.get([actor.node_id.remote() for actor in db.actors]) == db.nodes

        nodes.remove_node(worker_a)
        wait_until_unreachable(db, 0)
        lost = {id for id in ids if db.shard_of(id) == 0}
        query = np.full(DIM, 0.5, dtype=np.float32)
        with pytest.raises(distributed.ShardUnavailableError, match="Shard 0") as raised:
            db.search(query, k=5)
        assert raised.value.shard == 0
        kept = sorted((float(np.linalg.norm(vector - query)), id)
                      for id, vector in zip(ids, vectors) if id not in lost)
        hits = db.search(query, k=5, allow_partial=True)
        assert hits.missing_shards == (0,)
        assert [hit["id"] for hit in hits] == [id for _, id in kept[:5]]
    finally:
        db.close()
