"""A veskdb database split into shards, one Ray actor per shard, behind the single store's API.

    import veskdb.distributed
    db = veskdb.distributed.open("/data/vectors", shards=4, dimensions=384)
    db.set(ids=ids, vectors=vectors, metadatas=metadatas)
    db.search(query, k=10, filter={"lang": "en"})

Needs Ray (`pip install "veskdb[ray]"`). On a Ray cluster each actor runs where Ray places it and
keeps its shard at {path}/shard-{i} on that node's disk; without a cluster Ray starts one on this
machine. {path}/shards.json fixes the shard count and the hash (see veskdb.shard_map): reopening
with another count raises ValueError, it never re-hashes.

Semantics are the single store's, record by record: a record lives in the shard its identifier
hashes to; writes of many records are split per shard and sent in parallel; reads of many records
are gathered back in the caller's order. Searches (vector, batch, text, hybrid) run on every shard
with the same arguments (filters included) and the per-shard best k are merged (veskdb.shard_merge),
so on data every shard searches exactly the answer equals the single store's. Differences:
- search_text and search_hybrid score with BM25 statistics (document counts, term frequencies,
  lengths) of each shard, not of the whole database, and hybrid ranks are fused per shard; scores
  of different shards are therefore close but not exactly comparable to one store's. The same
  holds for hybrid_sparse_search's fused ranks; sparse_search's dot products are exact.
- A batch is split before any shard checks its part: when one shard refuses its part (a malformed
  vector, say) the parts of the other shards may already be written. Arguments refused as a
  whole (columns of different lengths, an item without a string id) reach no shard but the one
  that raises the store's error.
- ids() and iteration go shard by shard, not in one insertion order.
- Edges, merge_from, collections and multi-vector databases need all records in one place and
  raise NotImplementedError naming the method.

Durability per shard is the store's: single writes are in the log when the call returns, batches
after flush(). Actors are created with Ray's restart policy and bound to the node holding their
shard (veskdb.shard_nodes); a restarted actor reopens its shard from that disk. A call that needs
a shard whose actor cannot be reached raises ShardUnavailableError naming the shard; every search
(search, search_batch, search_text, search_hybrid, sparse_search, hybrid_sparse_search) with
allow_partial=True answers from the reachable shards instead and returns a PartialResults list
whose `missing_shards` names the others.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any, Optional, Union

try:
    import ray
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError('veskdb.distributed needs Ray: pip install "veskdb[ray]"') from error
from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

from . import shard_map, shard_nodes
from .shard_calls import ShardUnavailableError, await_all, await_one
from .shard_ingest import write_dataset
from .shard_merge import PartialResults, merge_batches, merge_hits, with_missing
from .shard_server import ShardServer
from .shard_split import positions_by_shard, split_columns, split_items

__all__ = ["open", "ShardedDatabase", "ShardUnavailableError", "PartialResults", "write_dataset"]

# Summed over the shards in info(); the other keys are settings that every shard shares.
SUMMED_INFO_KEYS = (
    "vector_count", "deleted_count", "frozen_segment_count", "mutable_segment_vectors",
    "vector_bytes", "graph_bytes", "total_memory_bytes", "wal_entries",
)
WHOLE_DATABASE_METHODS = (
    "merge_from", "collection", "collections", "delete_collection", "add_edge", "add_edges",
    "remove_edge", "get_edges", "get_edge", "edge_count", "edge_types", "node_ids", "neighbors",
    "node_degree", "traverse", "traverse_edges", "has_path", "shortest_path", "subgraph", "expand",
)


def open(
    path: str,
    shards: Optional[int] = None,
    *,
    max_restarts: int = -1,
    timeout: Optional[float] = None,
    shard_options: Union[None, dict[str, Any], Sequence[dict[str, Any]]] = None,
    **open_arguments: Any,
) -> "ShardedDatabase":
    """Opens (or creates, with `shards`) the sharded database at the directory `path`.

    `open_arguments` are veskdb.open's (dimensions, metric, embedding_fn, ...), passed to every
    shard. `max_restarts` is the actors' Ray restart budget (-1: unlimited); `timeout` (seconds)
    bounds each wait for a shard, after which the shard counts as unavailable. `shard_options`
    are Ray actor options (one dict for every shard, or one per shard), such as
    {"num_cpus": 0, "resources": {"ssd-node-3": 0.1}} (an actor given resources takes a CPU
    unless num_cpus says otherwise): where they allow, a new shard is placed; every actor then
    stays on its shard's node (see veskdb.shard_nodes).
    """
    if path == ":memory:":
        raise ValueError("A sharded database is persistent: give it a directory path")
    if open_arguments.get("multi_vector"):
        raise NotImplementedError("multi_vector is not supported on a sharded database")
    shard_count = shard_map.load_or_create(path, shards)
    options = options_per_shard(shard_options, shard_count)
    if not ray.is_initialized():
        ray.init()  # as Ray's first remote call would: the cluster at RAY_ADDRESS, or a local one
    nodes = shard_nodes.place_shards(path, options)
    server = ray.remote(max_restarts=max_restarts)(ShardServer)
    actors = [
        server.options(**bound_to(node, options[shard])).remote(
            shard_map.shard_path(path, shard), open_arguments
        )
        for shard, node in enumerate(nodes)
    ]
    db = ShardedDatabase(path, actors, open_arguments, timeout, nodes)
    try:
        db._everywhere_raw("dimensions")
    except BaseException:
        db._stop_actors()
        raise
    return db


def options_per_shard(
    shard_options: Union[None, dict[str, Any], Sequence[dict[str, Any]]], shard_count: int
) -> list[dict[str, Any]]:
    if shard_options is None or isinstance(shard_options, Mapping):
        return [dict(shard_options or {}) for _ in range(shard_count)]
    if len(shard_options) != shard_count:
        raise ValueError(
            f"shard_options has {len(shard_options)} entries for {shard_count} shards"
        )
    return [dict(options) for options in shard_options]


def bound_to(node: str, options: dict[str, Any]) -> dict[str, Any]:
    """Actor `options` with a hard affinity to `node`, which Ray keeps when it restarts the actor."""
    return {**options, "scheduling_strategy": NodeAffinitySchedulingStrategy(node, soft=False)}


class ShardedDatabase:
    def __init__(
        self, path: str, actors: list, open_arguments: dict, timeout: Optional[float], nodes: list
    ):
        self._path = path
        self._actors = actors
        self._nodes = nodes
        self._open_arguments = open_arguments
        self._timeout = timeout
        self._closed = False
        self._sparse_everywhere = False

    @property
    def actors(self) -> list:
        """The shards' Ray actor handles, in shard order."""
        return list(self._actors)

    @property
    def nodes(self) -> list[str]:
        """The Ray node id each shard's actor is bound to, in shard order."""
        return list(self._nodes)

    @property
    def shard_count(self) -> int:
        return len(self._actors)

    def shard_of(self, id: str) -> int:
        return shard_map.shard_of(id, len(self._actors))

    # Calls to the shards.

    def _check_open(self) -> None:
        if self._closed:
            raise RuntimeError("The sharded database is closed")

    def _one(self, shard: int, method: str, *args: Any, **kwargs: Any) -> Any:
        self._check_open()
        ref = self._actors[shard].call.remote(method, *args, **kwargs)
        return await_one(shard, ref, self._timeout)

    def _on(self, calls: dict[int, tuple], partial: bool = False) -> tuple[dict[int, Any], list[int]]:
        """Runs {shard: (method, args, kwargs)} in parallel; the results by shard and the missing."""
        self._check_open()
        refs = {
            shard: self._actors[shard].call.remote(method, *args, **kwargs)
            for shard, (method, args, kwargs) in calls.items()
        }
        return await_all(refs, self._timeout, partial)

    def _everywhere(self, method: str, *args: Any, partial: bool = False, **kwargs: Any):
        calls = {shard: (method, args, kwargs) for shard in range(len(self._actors))}
        return self._on(calls, partial)

    def _everywhere_raw(self, actor_method: str, *args: Any) -> list:
        """An actor method of its own (not a database method) on every shard, in shard order."""
        self._check_open()
        refs = {
            shard: getattr(actor, actor_method).remote(*args)
            for shard, actor in enumerate(self._actors)
        }
        results, _ = await_all(refs, self._timeout)
        return [results[shard] for shard in sorted(results)]

    def _sum(self, method: str, parts: dict[int, dict[str, Any]]) -> int:
        results, _ = self._on({shard: (method, (), kwargs) for shard, kwargs in parts.items()})
        return sum(results.values())

    def _sum_everywhere(self, method: str, *args: Any) -> int:
        return sum(self._everywhere(method, *args)[0].values())

    # Writes.

    def set(
        self,
        id_or_items: Any = None,
        vector: Any = None,
        metadata: Any = None,
        *,
        ids: Any = None,
        vectors: Any = None,
        metadatas: Any = None,
        document: Any = None,
        documents: Any = None,
    ) -> int:
        if ids is not None and (vectors is not None or documents is not None):
            if vectors is not None and documents is not None:
                columns = {"vectors": vectors, "documents": documents}
                return self._one(0, "set", ids=ids, metadatas=metadatas, **columns)
            columns = {"vectors": vectors} if documents is None else {"documents": documents}
            return self._sum("set", split_columns(ids, columns, metadatas, self.shard_of))
        if isinstance(id_or_items, str):
            shard = self.shard_of(id_or_items)
            return self._one(shard, "set", id_or_items, vector, metadata, document=document)
        if isinstance(id_or_items, list):
            if any(isinstance(item, Mapping) and item.get("text") is not None for item in id_or_items):
                # The store turns text search on for the whole database with the first text.
                self._everywhere("enable_text_search")
            parts = split_items(id_or_items, self.shard_of)
            return self._sum("set", {shard: {"id_or_items": items} for shard, items in parts.items()})
        # Anything else is refused by the store itself, with its own message.
        return self._one(0, "set", id_or_items, vector, metadata, document=document)

    def update(self, id: str, vector: Any = None, metadata: Any = None, text: Any = None) -> None:
        return self._one(self._route(id), "update", id, vector, metadata, text)

    def delete(self, ids: Any) -> int:
        if isinstance(ids, str):
            return self._one(self.shard_of(ids), "delete", ids)
        if not isinstance(ids, list) or not all(isinstance(id, str) for id in ids):
            return self._one(0, "delete", ids)
        groups = positions_by_shard(ids, self.shard_of)
        return self._sum("delete", {s: {"ids": [ids[i] for i in p]} for s, p in groups.items()})

    def delete_by_filter(self, filter: Any) -> int:
        return self._sum_everywhere("delete_by_filter", filter)

    def enable_text_search(self, buffer_mb: Optional[int] = None) -> None:
        self._everywhere("enable_text_search", buffer_mb)

    def flush(self) -> None:
        self._everywhere("flush")

    def compact(self) -> int:
        return self._sum_everywhere("compact")

    def optimize(self) -> int:
        return self._sum_everywhere("optimize")

    # Reads.

    def _route(self, id: Any) -> int:
        """The shard of `id`; a non-string goes to shard 0, whose store refuses it as one store would."""
        return self.shard_of(id) if isinstance(id, str) else 0

    def get(self, id: str) -> Optional[dict]:
        return self._one(self._route(id), "get", id)

    def exists(self, id: str) -> bool:
        return self._one(self._route(id), "exists", id)

    __contains__ = exists

    def get_batch(self, ids: Any) -> list:
        if not isinstance(ids, (list, tuple)) or not all(isinstance(id, str) for id in ids):
            return self._one(0, "get_batch", ids)
        ids = list(ids)
        groups = positions_by_shard(ids, self.shard_of)
        results, _ = self._on(
            {shard: ("get_batch", ([ids[i] for i in p],), {}) for shard, p in groups.items()}
        )
        records: list = [None] * len(ids)
        for shard, positions in groups.items():
            for position, record in zip(positions, results[shard]):
                records[position] = record
        return records

    def count(self, filter: Any = None) -> int:
        return self._sum_everywhere("count", filter)

    def __len__(self) -> int:
        return self._sum_everywhere("__len__")

    def __bool__(self) -> bool:
        return len(self) != 0

    def is_empty(self) -> bool:
        return len(self) == 0

    def ids(self):
        """An iterator over the live identifiers, shard by shard."""
        return iter([id for shard_ids in self._everywhere_raw("ids") for id in shard_ids])

    def items(self) -> list[dict]:
        return [item for shard_items in self._everywhere_raw("items") for item in shard_items]

    def __iter__(self):
        return iter(self.items())

    def has_text_search(self) -> bool:
        return all(self._everywhere("has_text_search")[0].values())

    def info(self) -> dict[str, Any]:
        """The shards' info() summed (counts and bytes) or shared (settings), plus "shards"."""
        per_shard = [info for _, info in sorted(self._everywhere("info")[0].items())]
        merged = dict(per_shard[0])
        for key in SUMMED_INFO_KEYS:
            merged[key] = sum(info[key] for info in per_shard)
        merged["dimensions"] = max(info["dimensions"] for info in per_shard)
        merged["shard_count"] = len(per_shard)
        merged["shards"] = per_shard
        return merged

    def stats(self) -> dict[str, Any]:
        return {"dimensions": self.dimensions, "count": len(self), "path": self._path}

    @property
    def dimensions(self) -> int:
        return self._everywhere_raw("dimensions")[0]

    @property
    def is_multi_vector(self) -> bool:
        return False

    @property
    def embedding_fn(self):
        return self._open_arguments.get("embedding_fn")

    @property
    def ef_search(self) -> int:
        return self._everywhere_raw("ef_search")[0]

    @ef_search.setter
    def ef_search(self, value: int) -> None:
        self._everywhere_raw("set_ef_search", value)

    # Searches: every shard, merged.

    def search(
        self,
        query: Any,
        k: int,
        ef: Optional[int] = None,
        filter: Any = None,
        max_distance: Optional[float] = None,
        rerank: Optional[bool] = None,
        rerank_factor: Optional[int] = None,
        *,
        allow_partial: bool = False,
    ) -> list[dict]:
        per_shard, missing = self._everywhere(
            "search", query, k, ef, filter, max_distance, rerank, rerank_factor,
            partial=allow_partial,
        )
        return with_missing(merge_hits(per_shard, k), missing, allow_partial)

    def search_batch(
        self,
        queries: Any,
        k: int,
        ef: Optional[int] = None,
        filter: Any = None,
        max_distance: Optional[float] = None,
        *,
        allow_partial: bool = False,
    ) -> list[list[dict]]:
        per_shard, missing = self._everywhere(
            "search_batch", queries, k, ef, filter, max_distance, partial=allow_partial
        )
        return with_missing(merge_batches(per_shard, k, len(queries)), missing, allow_partial)

    def search_text(self, query: str, k: int, *, allow_partial: bool = False) -> list[dict]:
        per_shard, missing = self._everywhere("search_text", query, k, partial=allow_partial)
        return with_missing(merge_hits(per_shard, k, by_score=True), missing, allow_partial)

    def search_hybrid(
        self,
        query_vector: Any,
        query_text: Optional[str] = None,
        k: int = 10,
        filter: Any = None,
        alpha: Optional[float] = None,
        rrf_k: Optional[int] = None,
        subscores: Optional[bool] = None,
        *,
        allow_partial: bool = False,
    ) -> list[dict]:
        per_shard, missing = self._everywhere(
            "search_hybrid", query_vector, query_text, k, filter, alpha, rrf_k, subscores,
            partial=allow_partial,
        )
        return with_missing(merge_hits(per_shard, k, by_score=True), missing, allow_partial)

    # Sparse vectors: a record's sparse vector goes to its shard; searches run on every shard.

    def enable_sparse(self) -> None:
        self._everywhere("enable_sparse")
        self._sparse_everywhere = True

    def has_sparse(self) -> bool:
        return all(self._everywhere("has_sparse")[0].values())

    def _write_sparse(self, method: str, id: Any, *args: Any) -> None:
        """A sparse write on the record's shard; the first one turns the index on for every shard,
        as the store does for the whole database (a refused write turns nothing on)."""
        self._one(self._route(id), method, id, *args)
        if not self._sparse_everywhere:
            self.enable_sparse()

    def set_sparse(self, id: str, indices_or_dict: Any, values: Any = None, metadata: Any = None) -> None:
        self._write_sparse("set_sparse", id, indices_or_dict, values, metadata)

    def set_hybrid_sparse(
        self, id: str, vector: Any, indices_or_dict: Any, values: Any = None, metadata: Any = None
    ) -> None:
        self._write_sparse("set_hybrid_sparse", id, vector, indices_or_dict, values, metadata)

    def sparse_search(
        self,
        indices_or_dict: Any,
        values: Any = None,
        k: int = 10,
        filter: Any = None,
        *,
        allow_partial: bool = False,
    ) -> list[dict]:
        per_shard, missing = self._everywhere(
            "sparse_search", indices_or_dict, values, k, filter, partial=allow_partial
        )
        return with_missing(merge_hits(per_shard, k, by_score=True), missing, allow_partial)

    def hybrid_sparse_search(
        self,
        query_vector: Any,
        sparse_indices_or_dict: Any,
        sparse_values: Any = None,
        k: int = 10,
        alpha: float = 0.5,
        filter: Any = None,
        *,
        allow_partial: bool = False,
    ) -> list[dict]:
        per_shard, missing = self._everywhere(
            "hybrid_sparse_search", query_vector, sparse_indices_or_dict, sparse_values, k, alpha,
            filter, partial=allow_partial,
        )
        return with_missing(merge_hits(per_shard, k, by_score=True), missing, allow_partial)

    # Lifecycle.

    def close(self) -> None:
        """Closes every shard and ends its actor; closing twice does nothing.

        A shard that cannot be reached is skipped: its actor is gone, and with it anything that
        close could still have flushed there.
        """
        if self._closed:
            return
        try:
            self._everywhere("close", partial=True)
        finally:
            self._stop_actors()

    def _stop_actors(self) -> None:
        for actor in self._actors:
            ray.kill(actor, no_restart=True)
        self._closed = True

    def __enter__(self) -> "ShardedDatabase":
        return self

    def __exit__(self, _exc_type: Any, _exc_val: Any, _exc_tb: Any) -> bool:
        self.close()
        return False


def _needs_one_place(name: str):
    def refuse(self: ShardedDatabase, *args: Any, **kwargs: Any) -> Any:
        raise NotImplementedError(
            f"{name}() needs all records in one place and is not supported on a sharded database"
        )

    refuse.__name__ = name
    return refuse


for _name in WHOLE_DATABASE_METHODS:
    setattr(ShardedDatabase, _name, _needs_one_place(_name))
del _name
