"""A LangChain vector store on a veskdb database.

    from langchain_core.embeddings import DeterministicFakeEmbedding
    from veskdb.langchain import VeskVectorStore

    store = VeskVectorStore(DeterministicFakeEmbedding(size=64), path=":memory:", metric="cosine")
    store.add_texts(["apples", "pears"], metadatas=[{"kind": "fruit"}, {"kind": "fruit"}])
    store.similarity_search("apples", k=1, filter={"kind": "fruit"})

Needs langchain-core (`pip install "veskdb[langchain]"`).

Each document is one record: its id is the record's identifier, its embedding the record's
vector, and its metadata the record's metadata, key for key, so that filters in veskdb's filter
language (`{"year": {"$gte": 2020}}`) address the document's own metadata keys. The page content
travels in the same metadata object under the reserved key PAGE_CONTENT_KEY, which documents
therefore may not use themselves; it is removed again before a document is handed back.
`_record_metadata` and `_document` are the only places that know this layout.

Scores: `similarity_search_with_score` returns veskdb's distance (lower is closer: Euclidean for
"l2", 1 - cosine similarity for "cosine", the negated dot product for "ip"), as LangChain's
distance-based stores do; `similarity_search_with_relevance_scores` maps it to a relevance where
higher is closer (see `_select_relevance_score_fn`).

Durability on disk follows veskdb's batch writes: documents added to a persistent store are on
disk after `flush()` or `close()` (or when a `with` block over the store ends).
"""

from __future__ import annotations

import uuid
from collections.abc import Callable, Iterable, Sequence
from typing import Any

try:
    from langchain_core.documents import Document
    from langchain_core.embeddings import Embeddings
    from langchain_core.runnables.config import run_in_executor
    from langchain_core.vectorstores import VectorStore
    from langchain_core.vectorstores.utils import maximal_marginal_relevance
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError(
        "veskdb.langchain needs langchain-core; install it with: pip install 'veskdb[langchain]'"
    ) from error

import numpy as np

import veskdb

__all__ = ["VeskVectorStore", "PAGE_CONTENT_KEY"]

PAGE_CONTENT_KEY = "_page_content"


def _record_metadata(text: str, metadata: dict[str, Any] | None) -> dict[str, Any]:
    metadata = dict(metadata or {})
    if PAGE_CONTENT_KEY in metadata:
        raise ValueError(f"metadata key {PAGE_CONTENT_KEY!r} is reserved for the page content")
    metadata[PAGE_CONTENT_KEY] = text
    return metadata


def _document(record_id: str, record_metadata: Any) -> Document:
    # Records written through veskdb itself may hold any JSON value as metadata.
    metadata = dict(record_metadata) if isinstance(record_metadata, dict) else {}
    text = metadata.pop(PAGE_CONTENT_KEY, "")
    return Document(id=record_id, page_content=text, metadata=metadata)


def _l2_relevance(distance: float) -> float:
    return 1.0 / (1.0 + distance)


def _cosine_relevance(distance: float) -> float:
    return 1.0 - distance / 2.0


def _inner_product_relevance(distance: float) -> float:
    return (1.0 - distance) / 2.0


# Each maps the metric's distance to a relevance that grows as documents get closer. Euclidean and
# cosine distances land in [0, 1] for any embeddings; the inner product does for unit-length ones,
# where it agrees with the cosine mapping.
_RELEVANCE_BY_METRIC = {
    "L2": _l2_relevance,
    "Cosine": _cosine_relevance,
    "InnerProduct": _inner_product_relevance,
}


class VeskVectorStore(VectorStore):
    """LangChain `VectorStore` backed by a veskdb database.

    Args:
        embedding: any LangChain `Embeddings`; it embeds documents and queries.
        path: ":memory:" (default) or the path of a persistent database, as for `veskdb.open`.
        relevance_score_fn: replaces the metric's distance-to-relevance mapping.
        **open_arguments: passed to `veskdb.open` (`metric`, `dimensions`, `m`, `ef_search`, ...).
    """

    def __init__(
        self,
        embedding: Embeddings,
        path: str = ":memory:",
        *,
        relevance_score_fn: Callable[[float], float] | None = None,
        **open_arguments: Any,
    ) -> None:
        self._embedding = embedding
        self._relevance_score_fn = relevance_score_fn
        self.db = veskdb.open(path, **open_arguments)

    @property
    def embeddings(self) -> Embeddings:
        return self._embedding

    # Writing

    def add_texts(
        self,
        texts: Iterable[str],
        metadatas: list[dict[str, Any]] | None = None,
        *,
        ids: list[str | None] | None = None,
        **kwargs: Any,
    ) -> list[str]:
        """Embeds the texts and stores them in one batch; a text whose id exists replaces it."""
        texts = list(texts)
        if metadatas is not None and len(metadatas) != len(texts):
            raise ValueError(f"got {len(metadatas)} metadatas for {len(texts)} texts")
        if ids is not None and len(ids) != len(texts):
            raise ValueError(f"got {len(ids)} ids for {len(texts)} texts")
        if not texts:
            return []
        ids = [record_id or str(uuid.uuid4()) for record_id in (ids or [None] * len(texts))]
        records = [
            _record_metadata(text, metadata)
            for text, metadata in zip(texts, metadatas or [None] * len(texts))
        ]
        vectors = np.asarray(self._embedding.embed_documents(texts), dtype=np.float32)
        self.db.set(ids=ids, vectors=vectors, metadatas=records)
        return ids

    def delete(self, ids: list[str] | None = None, **kwargs: Any) -> bool:
        """Deletes the given ids (unknown ones are skipped), the documents matching `filter=`,
        or, with neither, every document."""
        document_filter = kwargs.get("filter")
        if ids is not None:
            self.db.delete(list(ids))
        elif document_filter is not None:
            self.db.delete_by_filter(document_filter)
        else:
            self.db.delete(list(self.db.ids()))
        return True

    # Reading

    def get_by_ids(self, ids: Sequence[str], /) -> list[Document]:
        return [
            _document(record["id"], record["metadata"])
            for record in self.db.get_batch(list(ids))
            if record is not None
        ]

    def similarity_search(
        self, query: str, k: int = 4, filter: dict | None = None, **kwargs: Any
    ) -> list[Document]:
        return [doc for doc, _ in self.similarity_search_with_score(query, k, filter, **kwargs)]

    def similarity_search_with_score(
        self, query: str, k: int = 4, filter: dict | None = None, **kwargs: Any
    ) -> list[tuple[Document, float]]:
        """Documents closest to the query with their distances, closest first.

        `filter` is a veskdb filter over the documents' metadata; `ef` sets the search width.
        """
        embedding = self._embedding.embed_query(query)
        return self.similarity_search_with_score_by_vector(embedding, k, filter, **kwargs)

    def similarity_search_by_vector(
        self, embedding: list[float], k: int = 4, filter: dict | None = None, **kwargs: Any
    ) -> list[Document]:
        return [
            doc
            for doc, _ in self.similarity_search_with_score_by_vector(embedding, k, filter, **kwargs)
        ]

    def similarity_search_with_score_by_vector(
        self, embedding: list[float], k: int = 4, filter: dict | None = None, **kwargs: Any
    ) -> list[tuple[Document, float]]:
        hits = self.db.search(embedding, k=k, filter=filter, ef=kwargs.get("ef"))
        return [(_document(hit["id"], hit["metadata"]), hit["distance"]) for hit in hits]

    async def asimilarity_search_with_score_by_vector(
        self, embedding: list[float], k: int = 4, filter: dict | None = None, **kwargs: Any
    ) -> list[tuple[Document, float]]:
        return await run_in_executor(
            None, self.similarity_search_with_score_by_vector, embedding, k, filter, **kwargs
        )

    def max_marginal_relevance_search(
        self,
        query: str,
        k: int = 4,
        fetch_k: int = 20,
        lambda_mult: float = 0.5,
        filter: dict | None = None,
        **kwargs: Any,
    ) -> list[Document]:
        embedding = self._embedding.embed_query(query)
        return self.max_marginal_relevance_search_by_vector(
            embedding, k, fetch_k, lambda_mult, filter, **kwargs
        )

    def max_marginal_relevance_search_by_vector(
        self,
        embedding: list[float],
        k: int = 4,
        fetch_k: int = 20,
        lambda_mult: float = 0.5,
        filter: dict | None = None,
        **kwargs: Any,
    ) -> list[Document]:
        """Picks k of the fetch_k closest documents, trading closeness to the query against
        difference from the documents already picked (lambda_mult 1: closeness only)."""
        hits = self.db.search(embedding, k=max(k, fetch_k), filter=filter, ef=kwargs.get("ef"))
        # The search does not return vectors; one batch read fetches the candidates'.
        records = self.db.get_batch([hit["id"] for hit in hits])
        candidates = [(hit, record) for hit, record in zip(hits, records) if record is not None]
        if not candidates:
            return []
        chosen = maximal_marginal_relevance(
            np.asarray(embedding, dtype=np.float32),
            [record["vector"] for _, record in candidates],
            lambda_mult=lambda_mult,
            k=k,
        )
        return [_document(candidates[i][0]["id"], candidates[i][0]["metadata"]) for i in chosen]

    def _select_relevance_score_fn(self) -> Callable[[float], float]:
        if self._relevance_score_fn is not None:
            return self._relevance_score_fn
        return _RELEVANCE_BY_METRIC[self.db.info()["metric"]]

    # Construction and lifecycle

    @classmethod
    def from_texts(
        cls,
        texts: list[str],
        embedding: Embeddings,
        metadatas: list[dict] | None = None,
        *,
        ids: list[str] | None = None,
        path: str = ":memory:",
        **kwargs: Any,
    ) -> VeskVectorStore:
        """A new store at `path` (`kwargs` as for the constructor) holding the texts."""
        store = cls(embedding, path, **kwargs)
        store.add_texts(texts, metadatas, ids=ids)
        return store

    def flush(self) -> None:
        """Writes everything added so far to disk (persistent stores)."""
        self.db.flush()

    def close(self) -> None:
        """Flushes and releases the database; the store is empty afterwards."""
        self.db.close()

    def __enter__(self) -> VeskVectorStore:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.db.flush()
