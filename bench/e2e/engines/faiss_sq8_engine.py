"""faiss IndexHNSWSQ with 8-bit scalar quantization: the peer of veskdb's SQ8 store.

The quantizer is trained on the whole base inside add_bulk, so the build time includes training.
Only bulk builds are measured: an untrained index cannot take rows one by one.
"""

import os

import faiss

from e2e.engines import M
from e2e.engines.faiss_engine import Index as FlatIndex

NAME = "faiss-sq8"
DISTRIBUTION = "faiss-cpu"
APPROXIMATE = True


class Index(FlatIndex):
    @staticmethod
    def _make_index(dimensions, faiss_metric):
        return faiss.IndexHNSWSQ(dimensions, faiss.ScalarQuantizer.QT_8bit, M, faiss_metric)

    def add_bulk(self, vectors):
        faiss.omp_set_num_threads(os.cpu_count())
        rows = self._prepared(vectors)
        self._index.train(rows)
        self._index.add(rows)
