"""veskdb, the database under test, through its public Python API."""

import veskdb

from e2e.engines import EF_CONSTRUCTION, M

NAME = "veskdb"
DISTRIBUTION = "veskdb"
APPROXIMATE = True


class Index:
    def __init__(self, dimensions: int, metric: str, capacity: int):
        self._db = veskdb.open(":memory:", dimensions=dimensions, m=M,
                               ef_construction=EF_CONSTRUCTION, metric=metric)
        self._ef = EF_CONSTRUCTION

    def add_bulk(self, vectors):
        # String ids are veskdb's identifier model, so making them is part of the insert cost.
        self._db.set(ids=[str(row) for row in range(len(vectors))], vectors=vectors)

    def add_one(self, row, vector):
        self._db.set(str(row), vector)

    def configure_search(self, ef, threads):
        # Batch search runs on veskdb's own pool, sized by the machine; `threads` cannot change it.
        self._ef = ef

    def search(self, query, k):
        return [int(hit["id"]) for hit in self._db.search(query, k=k, ef=self._ef)]

    def search_batch(self, queries, k):
        hits_per_query = self._db.search_batch(queries, k=k, ef=self._ef)
        return [[int(hit["id"]) for hit in hits] for hits in hits_per_query]

    def memory(self):
        return self._db.info()["total_memory_bytes"], "info() total_memory_bytes"

    def note(self):
        """Says when searches were answered without a graph, which makes every figure exhaustive."""
        if self._db.info()["graph_bytes"] == 0:
            return "no graph in this build (graph_bytes = 0): searches were exhaustive scans"
        return ""

    def close(self):
        self._db = None
