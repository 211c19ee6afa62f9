"""chromadb's embedded in-memory client, with vectors supplied directly (no embedding function).

Chroma has no index-size API in this mode, so memory is the process's resident-set growth from
before the collection was created to the call of memory(), which the harness makes right after
the bulk build. Chroma chooses its own search threads; they cannot be pinned from here.

A collection's ef_search takes effect only when its index is built: changing it later leaves the
loaded index searching at the old ef. So configure_search builds the collection anew at each ef,
which is why the harness stops chroma's sweep once the highest recall target is reached.
"""

import itertools

import chromadb
from chromadb.config import Settings

from e2e.engines import EF_CONSTRUCTION, M
from e2e.resident_memory import resident_bytes

NAME = "chromadb"
DISTRIBUTION = "chromadb"
APPROXIMATE = True
REBUILDS_PER_EF = True
# A query with a `where` filter runs at tens of queries per second or fewer.
SLOW_FILTERED_SEARCH = True

_collection_numbers = itertools.count()


class Index:
    def __init__(self, dimensions: int, metric: str, capacity: int):
        self._resident_before = resident_bytes()
        self._client = chromadb.EphemeralClient(settings=Settings(anonymized_telemetry=False))
        self._metric = metric
        self._vectors = None
        self._metadatas = None
        self._ef = EF_CONSTRUCTION
        self._create_collection()

    def _create_collection(self):
        # Ephemeral clients of one process share their collections, so each index gets its own name.
        self._name = f"bench-{next(_collection_numbers)}"
        self._collection = self._client.create_collection(
            name=self._name, embedding_function=None,
            configuration={"hnsw": {"space": self._metric, "max_neighbors": M,
                                    "ef_construction": EF_CONSTRUCTION, "ef_search": self._ef}})

    def add_bulk(self, vectors):
        self._load(vectors, None)

    def _load(self, vectors, metadatas):
        """Adds every row (with its metadata, if any) and keeps both for the rebuild at a new ef."""
        self._vectors, self._metadatas = vectors, metadatas
        chunk = self._client.get_max_batch_size()
        for start in range(0, len(vectors), chunk):
            rows = range(start, min(start + chunk, len(vectors)))
            self._collection.add(ids=[str(row) for row in rows], embeddings=vectors[rows.start:rows.stop],
                                 metadatas=metadatas and metadatas[rows.start:rows.stop])
        # A query applies any writes still pending, so the build time covers the whole index.
        self._collection.query(query_embeddings=vectors[:1], n_results=1, include=[])

    def add_one(self, row, vector):
        self._collection.add(ids=[str(row)], embeddings=vector[None, :])

    def configure_search(self, ef, threads):
        if ef != self._ef:
            self._ef = ef
            self._client.delete_collection(self._name)
            self._create_collection()
            self._load(self._vectors, self._metadatas)

    def search(self, query, k):
        return self._rows(self._collection.query(query_embeddings=query[None, :], n_results=k,
                                                 include=[]))[0]

    def search_batch(self, queries, k):
        return self._rows(self._collection.query(query_embeddings=queries, n_results=k, include=[]))

    @staticmethod
    def _rows(answer):
        return [[int(row) for row in ids] for ids in answer["ids"]]

    def memory(self):
        return resident_bytes() - self._resident_before, "process RSS growth"

    def close(self):
        self._client.delete_collection(self._name)
        self._collection = None


class FilteredIndex(Index):
    """The `where` argument of query, over the metadata stored with every row."""

    def add_bulk(self, vectors, metadatas):
        self._load(vectors, metadatas)

    def use_filter(self, selection):
        self._where = selection.where

    def search(self, query, k):
        return self._rows(self._collection.query(query_embeddings=query[None, :], n_results=k,
                                                 where=self._where, include=[]))[0]
