"""veskdb, the database under test, through its public Python API."""

import veskdb

from e2e.engines import EF_CONSTRUCTION, M

NAME = "veskdb"
DISTRIBUTION = "veskdb"
APPROXIMATE = True


class Index:
    # Extra arguments of veskdb.open for variants of the store (quantization, ...).
    OPEN_OPTIONS = {}

    def __init__(self, dimensions: int, metric: str, capacity: int):
        self._db = veskdb.open(":memory:", dimensions=dimensions, m=M,
                               ef_construction=EF_CONSTRUCTION, metric=metric, **self.OPEN_OPTIONS)
        self._ef = EF_CONSTRUCTION

    def add_bulk(self, vectors):
        self.add_rows(vectors, 0)

    def add_rows(self, vectors, first_row):
        # String ids are veskdb's identifier model, so making them is part of the insert cost.
        self._db.set(ids=row_ids(len(vectors), first_row), vectors=vectors)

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
        # info() reports the index's memory, or the record store's vectors when those are larger:
        # then (graph_bytes = 0 with a graph present) the figure is only an upper bound.
        info = self._db.info()
        if info["graph_bytes"] == 0 and info["quantization"]:
            return info["total_memory_bytes"], "info() total_memory_bytes: upper bound, the index is smaller"
        return info["total_memory_bytes"], "info() total_memory_bytes"

    def stored_vector_bytes(self):
        """Full-precision vectors the record store keeps beside the index (used for rescoring)."""
        return self._db.info()["vector_bytes"]

    def note(self):
        """Says when searches were answered without a graph, which makes every figure exhaustive."""
        info = self._db.info()
        if info["graph_bytes"] == 0 and not info["quantization"]:
            return "no graph in this build (graph_bytes = 0): searches were exhaustive scans"
        return ""

    def close(self):
        self._db = None


class FilteredIndex(Index):
    """The store's own filtered search: the metadata index answers the filter as a bitmap and the
    graph search keeps to it (post-filtering or two-hop expansion, by estimated selectivity)."""

    def add_bulk(self, vectors, metadatas):
        self._db.set(ids=row_ids(len(vectors)), vectors=vectors, metadatas=metadatas)

    def use_filter(self, selection):
        self._where = selection.where

    def search(self, query, k):
        return [int(hit["id"]) for hit in self._db.search(query, k=k, ef=self._ef, filter=self._where)]


def row_ids(count, first_row=0):
    return [str(row) for row in range(first_row, first_row + count)]
