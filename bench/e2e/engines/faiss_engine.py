"""faiss IndexHNSWFlat. Cosine is inner product over unit vectors, so inputs are normalised."""

import os

import numpy as np
import faiss

from e2e.engines import EF_CONSTRUCTION, M

NAME = "faiss"
DISTRIBUTION = "faiss-cpu"
APPROXIMATE = True


class Index:
    def __init__(self, dimensions: int, metric: str, capacity: int):
        faiss_metric = faiss.METRIC_L2 if metric == "l2" else faiss.METRIC_INNER_PRODUCT
        self._normalise = metric == "cosine"
        self._index = self._make_index(dimensions, faiss_metric)
        self._index.hnsw.efConstruction = EF_CONSTRUCTION

    @staticmethod
    def _make_index(dimensions, faiss_metric):
        return faiss.IndexHNSWFlat(dimensions, M, faiss_metric)

    def _prepared(self, vectors):
        rows = np.array(vectors, dtype=np.float32, ndmin=2, order="C")
        if self._normalise:
            faiss.normalize_L2(rows)
        return rows

    def add_bulk(self, vectors):
        faiss.omp_set_num_threads(os.cpu_count())
        self._index.add(self._prepared(vectors))

    def add_one(self, row, vector):
        # faiss numbers rows in insertion order, which is the order rows arrive in.
        faiss.omp_set_num_threads(1)
        self._index.add(self._prepared(vector))

    def configure_search(self, ef, threads):
        self._index.hnsw.efSearch = ef
        faiss.omp_set_num_threads(threads)

    def search(self, query, k):
        _, labels = self._index.search(self._prepared(query), k)
        return labels[0]

    def search_batch(self, queries, k):
        _, labels = self._index.search(self._prepared(queries), k)
        return labels

    def memory(self):
        return faiss.serialize_index(self._index).nbytes, "serialized size"

    def close(self):
        faiss.omp_set_num_threads(os.cpu_count())
        self._index = None


class FilteredIndex(Index):
    """Search restricted by an IDSelectorBitmap over the matching rows, passed per search."""

    def add_bulk(self, vectors, metadatas):
        super().add_bulk(vectors)  # the selection's mask stands in for the metadata

    def use_filter(self, selection):
        # The selector reads this bitmap by pointer: it must live as long as the selector.
        self._bitmap = np.packbits(selection.mask, bitorder="little")
        self._selector = faiss.IDSelectorBitmap(len(selection.mask), faiss.swig_ptr(self._bitmap))

    def search(self, query, k):
        parameters = faiss.SearchParametersHNSW(sel=self._selector, efSearch=self._index.hnsw.efSearch)
        _, labels = self._index.search(self._prepared(query), k, params=parameters)
        return labels[0]
