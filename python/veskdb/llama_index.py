"""A LlamaIndex vector store on a veskdb database.

    from llama_index.core import StorageContext, VectorStoreIndex
    from veskdb.llama_index import VeskVectorStore

    store = VeskVectorStore(path="data/index", metric="cosine")
    index = VectorStoreIndex.from_documents(
        documents, storage_context=StorageContext.from_defaults(vector_store=store))

Needs llama-index-core (`pip install "veskdb[llama-index]"`).

Each node is one record: the node id is the record's identifier, its embedding the record's
vector, and the record's metadata is LlamaIndex's usual flat layout (the node's own metadata keys
at the top level, beside "_node_content", "_node_type", "ref_doc_id" and "doc_id"), so that
metadata filters address the node's own keys. The node's text is the record's full-text document
(kept, as every veskdb text is, under the metadata key "text", which nodes therefore may not use
themselves), which the text and hybrid query modes search.

Query modes: DEFAULT (dense), TEXT_SEARCH (BM25 over the nodes' texts) and HYBRID (the two fused by
weighted reciprocal rank fusion, `alpha` 1 for dense only, 0 for text only, as LlamaIndex
defines it). Similarities are veskdb's scores (higher is closer). Filters map to veskdb's filter
language: ==, !=, >, >=, <, <=, in, nin and text_match (a case-sensitive substring), under the
conditions and, or and not, nested; the array operators (any, all, contains), is_empty and
text_match_insensitive have no counterpart and are refused.

Persistence: a store opened on a path keeps its nodes there; `persist()` (which
`StorageContext.persist` calls) flushes them, and `from_persist_path(path)` opens them again.
"""
from __future__ import annotations

from typing import Any, Optional, Sequence

try:
    from llama_index.core.bridge.pydantic import PrivateAttr
    from llama_index.core.schema import BaseNode, MetadataMode
    from llama_index.core.vector_stores.types import (
        BasePydanticVectorStore,
        FilterCondition,
        FilterOperator,
        MetadataFilter,
        MetadataFilters,
        VectorStoreQuery,
        VectorStoreQueryMode,
        VectorStoreQueryResult,
    )
    from llama_index.core.vector_stores.utils import metadata_dict_to_node, node_to_metadata_dict
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError(
        "veskdb.llama_index needs llama-index-core; install it with: "
        "pip install 'veskdb[llama-index]'"
    ) from error

import veskdb

__all__ = ["VeskVectorStore", "to_veskdb_filter", "TEXT_KEY"]

# Where veskdb keeps a record's full-text document in its metadata.
TEXT_KEY = "text"

_OPERATORS = {
    FilterOperator.EQ: "$eq",
    FilterOperator.NE: "$ne",
    FilterOperator.GT: "$gt",
    FilterOperator.GTE: "$gte",
    FilterOperator.LT: "$lt",
    FilterOperator.LTE: "$lte",
    FilterOperator.IN: "$in",
    FilterOperator.TEXT_MATCH: "$contains",
}

_CONDITIONS = {FilterCondition.AND: "$and", FilterCondition.OR: "$or"}


def _condition_of(item: MetadataFilter) -> dict[str, Any]:
    operator = FilterOperator(item.operator)
    if operator == FilterOperator.NIN:
        return {"$not": {item.key: {"$in": item.value}}}
    if operator not in _OPERATORS:
        raise ValueError(f"veskdb filters have no {operator.value!r} operator")
    return {item.key: {_OPERATORS[operator]: item.value}}


def to_veskdb_filter(filters: MetadataFilters) -> dict[str, Any]:
    """LlamaIndex metadata filters as a veskdb filter document."""
    parts = [to_veskdb_filter(f) if isinstance(f, MetadataFilters)
             else _condition_of(MetadataFilter(key=f.key, value=f.value,
                                               operator=getattr(f, "operator", "==")))
             for f in filters.filters]
    condition = FilterCondition(filters.condition or FilterCondition.AND)
    if condition == FilterCondition.NOT:
        return {"$not": {"$and": parts}}
    return {_CONDITIONS[condition]: parts}


class VeskVectorStore(BasePydanticVectorStore):
    """LlamaIndex vector store backed by a veskdb database.

    Args:
        path: ":memory:" (default) or the path of a persistent database, as for `veskdb.open`.
        **open_arguments: passed to `veskdb.open` (`metric`, `dimensions`, `m`, `ef_search`, ...).
    """

    stores_text: bool = True
    flat_metadata: bool = False
    path: str = ":memory:"

    _db: Any = PrivateAttr()

    def __init__(self, path: str = ":memory:", **open_arguments: Any) -> None:
        super().__init__(path=path)
        self._db = veskdb.open(path, **open_arguments)
        self._db.enable_text_search()

    @classmethod
    def from_persist_path(cls, persist_path: str, **open_arguments: Any) -> "VeskVectorStore":
        return cls(path=persist_path, **open_arguments)

    @classmethod
    def class_name(cls) -> str:
        return "VeskVectorStore"

    @property
    def client(self) -> Any:
        """The veskdb database."""
        return self._db

    # Writing

    def add(self, nodes: Sequence[BaseNode], **add_kwargs: Any) -> list[str]:
        """Stores the nodes (with their embeddings) in one batch; a node whose id exists
        replaces it."""
        if not nodes:
            return []
        self._db.set([self._record(node) for node in nodes])
        return [node.node_id for node in nodes]

    def _record(self, node: BaseNode) -> dict[str, Any]:
        if TEXT_KEY in node.metadata:
            raise ValueError(f"metadata key {TEXT_KEY!r} is reserved for the node's text")
        metadata = node_to_metadata_dict(node, remove_text=True, flat_metadata=self.flat_metadata)
        return {"id": node.node_id, "vector": node.get_embedding(), "metadata": metadata,
                "text": node.get_content(metadata_mode=MetadataMode.NONE)}

    def delete(self, ref_doc_id: str, **delete_kwargs: Any) -> None:
        """Deletes every node of the source document `ref_doc_id`."""
        self._db.delete_by_filter({"ref_doc_id": ref_doc_id})

    def delete_nodes(self, node_ids: Optional[list[str]] = None,
                     filters: Optional[MetadataFilters] = None, **delete_kwargs: Any) -> None:
        """Deletes the given nodes, those matching `filters`, or (both given) the given nodes
        that match."""
        if filters is None:
            if node_ids is not None:
                self._db.delete(list(node_ids))
        elif node_ids is None:
            self._db.delete_by_filter(to_veskdb_filter(filters))
        else:
            self._db.delete([node.node_id for node in self.get_nodes(node_ids, filters)])

    def clear(self) -> None:
        self._db.delete(list(self._db.ids()))

    # Reading

    def get_nodes(self, node_ids: Optional[list[str]] = None,
                  filters: Optional[MetadataFilters] = None) -> list[BaseNode]:
        """The given nodes that exist, or every node, kept only when they match `filters`."""
        ids = list(self._db.ids()) if node_ids is None else list(node_ids)
        records = [r for r in self._db.get_batch(ids) if r is not None]
        if filters is not None and records:
            allowed = self._matching_ids(to_veskdb_filter(filters), records[0]["vector"])
            records = [r for r in records if r["id"] in allowed]
        return [self._node(r["metadata"]) for r in records]

    def _matching_ids(self, document: dict[str, Any], probe: list[float]) -> set[str]:
        """The ids of every node matching the filter, evaluated by the database: a search as
        wide as the count of matches, from any vector."""
        matches = self._db.count(document)
        if matches == 0:
            return set()
        return {hit["id"] for hit in self._db.search(probe, k=matches, filter=document)}

    def query(self, query: VectorStoreQuery, **kwargs: Any) -> VectorStoreQueryResult:
        document = self._query_filter(query)
        k = query.similarity_top_k
        if query.mode == VectorStoreQueryMode.DEFAULT:
            hits = self._db.search(self._embedding_of(query), k=k, filter=document)
        elif query.mode == VectorStoreQueryMode.TEXT_SEARCH:
            hits = self._text_hits(query, k, document)
        elif query.mode == VectorStoreQueryMode.HYBRID:
            hits = self._db.search_hybrid(self._embedding_of(query), self._text_of(query),
                                          k=query.hybrid_top_k or k, filter=document,
                                          alpha=query.alpha)
        else:
            raise ValueError(f"veskdb does not answer the {query.mode.value!r} query mode")
        return VectorStoreQueryResult(
            nodes=[self._node(hit["metadata"]) for hit in hits],
            similarities=[hit["score"] for hit in hits],
            ids=[hit["id"] for hit in hits],
        )

    def _text_hits(self, query: VectorStoreQuery, k: int, document: Optional[dict]) -> list[dict]:
        if document is None:
            return self._db.search_text(self._text_of(query), k)
        # A filtered text search is the hybrid one with the dense side weighted 0: its text hits
        # are kept only where the filter matches, and rows found by the dense side alone score 0.
        embedding = query.query_embedding or [0.0] * self._db.info()["dimensions"]
        hits = self._db.search_hybrid(embedding, self._text_of(query), k=k, filter=document,
                                      alpha=0.0)
        return [hit for hit in hits if hit["score"] > 0]

    @staticmethod
    def _query_filter(query: VectorStoreQuery) -> Optional[dict[str, Any]]:
        parts = []
        if query.filters is not None and query.filters.filters:
            parts.append(to_veskdb_filter(query.filters))
        if query.doc_ids:
            parts.append({"ref_doc_id": {"$in": list(query.doc_ids)}})
        if query.node_ids:
            raise ValueError("veskdb queries restrict by doc_ids, not node_ids")
        return None if not parts else parts[0] if len(parts) == 1 else {"$and": parts}

    @staticmethod
    def _embedding_of(query: VectorStoreQuery) -> list[float]:
        if query.query_embedding is None:
            raise ValueError(f"the {query.mode.value!r} query mode needs query_embedding")
        return query.query_embedding

    @staticmethod
    def _text_of(query: VectorStoreQuery) -> str:
        if not query.query_str:
            raise ValueError(f"the {query.mode.value!r} query mode needs query_str")
        return query.query_str

    @staticmethod
    def _node(metadata: dict[str, Any]) -> BaseNode:
        metadata = dict(metadata)
        text = metadata.pop(TEXT_KEY, "")
        return metadata_dict_to_node(metadata, text=text)

    # Lifecycle

    def persist(self, persist_path: str = "", fs: Any = None) -> None:
        """Writes every node added so far to the store's own path (persistent stores); the
        database lives at the path it was opened on, whatever `persist_path` says."""
        self._db.flush()

    def close(self) -> None:
        """Flushes and releases the database."""
        self._db.close()
