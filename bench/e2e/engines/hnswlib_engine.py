"""hnswlib: the reference every ratio in the report is taken against."""

import numpy as np
import hnswlib

from e2e.engines import EF_CONSTRUCTION, LEVEL_SEED, M

NAME = "hnswlib"
DISTRIBUTION = "hnswlib"
APPROXIMATE = True


class Index:
    def __init__(self, dimensions: int, metric: str, capacity: int):
        self._index = hnswlib.Index(space=metric, dim=dimensions)
        self._index.init_index(max_elements=capacity, M=M, ef_construction=EF_CONSTRUCTION,
                               random_seed=LEVEL_SEED)
        self._threads = 1

    def add_bulk(self, vectors):
        self.add_rows(vectors, 0)

    def add_rows(self, vectors, first_row):
        self._index.add_items(vectors, np.arange(first_row, first_row + len(vectors)),
                              num_threads=-1)

    def add_one(self, row, vector):
        self._index.add_items(vector[np.newaxis, :], [row], num_threads=1)

    def configure_search(self, ef, threads):
        self._index.set_ef(ef)
        self._threads = threads

    def search(self, query, k):
        labels, _ = self._index.knn_query(query, k=k, num_threads=1)
        return labels[0]

    def search_batch(self, queries, k):
        labels, _ = self._index.knn_query(queries, k=k, num_threads=self._threads)
        return labels

    def memory(self):
        return self._index.index_file_size(), "serialized size"

    def close(self):
        self._index = None


class FilteredIndex(Index):
    """knn_query's `filter` argument: a Python callable asked about every candidate label."""

    def add_bulk(self, vectors, metadatas):
        super().add_bulk(vectors)  # the selection's mask stands in for the metadata

    def use_filter(self, selection):
        # A list lookup is the cheapest callable to hand in: hnswlib calls it from the search loop.
        self._accepts = selection.mask.tolist().__getitem__

    def search(self, query, k):
        labels, _ = self._index.knn_query(query, k=k, num_threads=1, filter=self._accepts)
        return labels[0]
