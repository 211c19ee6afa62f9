"""Brute force with numpy: recall 1 by construction, the floor any index has to beat.

BLAS threads are pinned through threadpoolctl when it is installed (it is in the benchmark's
environment); without it the thread count is numpy's default and note() says so.
"""

from e2e.exact_search import ExactSearch, SubsetSearch

try:
    from threadpoolctl import threadpool_limits
except ImportError:
    threadpool_limits = None

NAME = "exact"
DISTRIBUTION = "numpy"
APPROXIMATE = False


class Index:
    def __init__(self, dimensions: int, metric: str, capacity: int):
        self._metric = metric
        self._search = None
        self._vectors = None

    def add_bulk(self, vectors):
        self._vectors = vectors
        self._search = ExactSearch(vectors, self._metric)

    def configure_search(self, ef, threads):
        if threadpool_limits is not None:
            threadpool_limits(limits=threads)

    def search(self, query, k):
        return self._search.nearest(query, k)[0]

    def search_batch(self, queries, k):
        return self._search.nearest(queries, k)

    def memory(self):
        return self._vectors.nbytes, "raw float32 array"

    def note(self):
        return "" if threadpool_limits else "threadpoolctl missing: BLAS threads not pinned"

    def close(self):
        self._search = None


class FilteredIndex(Index):
    """Brute force over the matching rows only: the ground truth of filtered search."""

    def add_bulk(self, vectors, metadatas):
        self._vectors = vectors

    def use_filter(self, selection):
        self._search = SubsetSearch(self._vectors, selection.rows, self._metric)
