"""The process that serves one shard of a sharded database: a Ray actor around one veskdb database.

The actor opens its shard's persistent database in its constructor, so an actor that Ray restarts
after a crash reopens the shard from disk: it finds every acknowledged single write in the log and
every batch write made before the last flush, as a single store would after a crash.
"""

from __future__ import annotations

from typing import Any

import ray

import veskdb


class ShardServer:
    def __init__(self, path: str, open_arguments: dict[str, Any]):
        self._db = veskdb.open(path, **open_arguments)

    def call(self, method: str, *args: Any, **kwargs: Any) -> Any:
        """Runs the database method `method` with these arguments and returns its result."""
        return getattr(self._db, method)(*args, **kwargs)

    def ids(self) -> list[str]:
        return list(self._db.ids())

    def items(self) -> list[dict[str, Any]]:
        return self._db.items()

    def ef_search(self) -> int:
        return self._db.ef_search

    def set_ef_search(self, value: int) -> None:
        self._db.ef_search = value

    def dimensions(self) -> int:
        return self._db.dimensions

    def node_id(self) -> str:
        return ray.get_runtime_context().get_node_id()
