"""Exact k-nearest-neighbour search with numpy: the ground truth, and the brute-force baseline."""

import numpy as np

# Queries per matrix product: bounds the distance block to CHUNK x n floats.
CHUNK = 256


class ExactSearch:
    """Ranks every base row by the metric's comparison distance (smaller is nearer)."""

    def __init__(self, base: np.ndarray, metric: str):
        self._metric = metric
        self._base = _unit_rows(base) if metric == "cosine" else np.ascontiguousarray(base)
        # For l2, ||q - x||^2 = ||q||^2 - 2 q.x + ||x||^2; the ||q||^2 term does not change the order.
        self._squared_norms = np.einsum("ij,ij->i", base, base) if metric == "l2" else None

    def nearest(self, queries: np.ndarray, k: int) -> np.ndarray:
        queries = np.atleast_2d(queries)
        return np.vstack([self._nearest_chunk(queries[start:start + CHUNK], k)
                          for start in range(0, len(queries), CHUNK)])

    def _nearest_chunk(self, queries, k):
        if self._metric == "cosine":
            queries = _unit_rows(queries)
        products = queries @ self._base.T
        distances = self._squared_norms - 2 * products if self._metric == "l2" else -products
        candidates = np.argpartition(distances, k - 1, axis=1)[:, :k]
        order = np.argsort(np.take_along_axis(distances, candidates, axis=1), axis=1)
        return np.take_along_axis(candidates, order, axis=1)


def _unit_rows(vectors):
    norms = np.linalg.norm(vectors, axis=1, keepdims=True)
    return vectors / np.where(norms == 0, 1, norms)


class SubsetSearch:
    """Exact search over the base rows listed in `rows`; answers with base row numbers."""

    def __init__(self, base: np.ndarray, rows: np.ndarray, metric: str):
        self._rows = rows
        self._search = ExactSearch(base[rows], metric)

    def nearest(self, queries: np.ndarray, k: int) -> np.ndarray:
        return self._rows[self._search.nearest(queries, min(k, len(self._rows)))]
