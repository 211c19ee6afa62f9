"""usearch, storing float32 like every other engine here."""

import numpy as np
from usearch.index import Index as USearchIndex

from e2e.engines import EF_CONSTRUCTION, M

NAME = "usearch"
DISTRIBUTION = "usearch"
APPROXIMATE = True

METRICS = {"l2": "l2sq", "cosine": "cos", "ip": "ip"}


class Index:
    def __init__(self, dimensions: int, metric: str, capacity: int):
        self._index = USearchIndex(ndim=dimensions, metric=METRICS[metric], dtype="f32",
                                   connectivity=M, expansion_add=EF_CONSTRUCTION)
        self._threads = 1

    def add_bulk(self, vectors):
        self._index.add(np.arange(len(vectors)), vectors, threads=0)

    def add_one(self, row, vector):
        self._index.add(row, vector, threads=1)

    def configure_search(self, ef, threads):
        self._index.expansion_search = ef
        self._threads = threads

    def search(self, query, k):
        return self._index.search(query, k, threads=1).keys

    def search_batch(self, queries, k):
        return self._index.search(queries, k, threads=self._threads).keys

    def memory(self):
        # memory_usage counts reserved capacity too; the serialized length is what the data needs.
        return self._index.serialized_length, "serialized size"

    def close(self):
        self._index = None
