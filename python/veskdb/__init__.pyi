from typing import Any, Callable, Iterator, Literal, Mapping, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

__version__: str

Vector = Union[Sequence[float], npt.NDArray[np.float32]]
Vectors = Union[Sequence[Sequence[float]], npt.NDArray[np.float32]]
Metadata = dict[str, Any]
Filter = Mapping[str, Any]
Record = dict[str, Any]
SearchHit = dict[str, Any]
EmbeddingFn = Callable[[list[str]], Vectors]
SparseInput = Union[Mapping[int, float], Sequence[int], npt.NDArray[np.uint32]]
SparseValues = Union[Sequence[float], npt.NDArray[np.float32]]
Edge = dict[str, Any]
Direction = Literal["outgoing", "incoming", "both"]

def open(
    path: str,
    dimensions: int = 0,
    m: Optional[int] = None,
    ef_construction: Optional[int] = None,
    ef_search: Optional[int] = None,
    quantization: Union[bool, str, None] = None,
    metric: Optional[str] = None,
    multi_vector: Union[bool, Mapping[str, Optional[int]], None] = None,
    config: Optional[Mapping[str, Any]] = None,
    embedding_fn: Optional[EmbeddingFn] = None,
    rescore: Optional[bool] = None,
    oversample: Optional[float] = None,
) -> VectorDatabase: ...
def check(path: str) -> dict[str, Any]: ...

class VectorDatabaseIdIterator:
    def __iter__(self) -> VectorDatabaseIdIterator: ...
    def __next__(self) -> str: ...

class VectorDatabase:
    class VectorDatabaseIterator:
        def __iter__(self) -> VectorDatabase.VectorDatabaseIterator: ...
        def __next__(self) -> Record: ...

    def set(
        self,
        id_or_items: Union[str, list[Mapping[str, Any]], None] = None,
        vector: Optional[Vector] = None,
        metadata: Optional[Metadata] = None,
        *,
        ids: Optional[list[str]] = None,
        vectors: Optional[Vectors] = None,
        metadatas: Optional[list[Optional[Metadata]]] = None,
        document: Optional[str] = None,
        documents: Optional[list[str]] = None,
    ) -> int: ...
    def update(
        self,
        id: str,
        vector: Optional[Vector] = None,
        metadata: Optional[Metadata] = None,
        text: Optional[str] = None,
    ) -> None: ...
    def delete(self, ids: Union[str, Sequence[str]]) -> int: ...
    def delete_by_filter(self, filter: Filter) -> int: ...
    def get(self, id: str) -> Optional[Record]: ...
    def get_batch(self, ids: Sequence[str]) -> list[Optional[Record]]: ...
    def items(self) -> list[Record]: ...
    def count(self, filter: Optional[Filter] = None) -> int: ...
    def exists(self, id: str) -> bool: ...
    def is_empty(self) -> bool: ...
    def info(self) -> dict[str, Any]: ...
    def stats(self) -> dict[str, Any]: ...
    def ids(self) -> VectorDatabaseIdIterator: ...
    def search(
        self,
        query: Union[Vector, Vectors, str],
        k: int,
        ef: Optional[int] = None,
        filter: Optional[Filter] = None,
        max_distance: Optional[float] = None,
        rerank: Optional[bool] = None,
        rerank_factor: Optional[int] = None,
    ) -> list[SearchHit]: ...
    def search_batch(
        self,
        queries: Vectors,
        k: int,
        ef: Optional[int] = None,
        filter: Optional[Filter] = None,
        max_distance: Optional[float] = None,
    ) -> list[list[SearchHit]]: ...
    def _debug_search_timing(self, query: Vector, k: int, n_iterations: int = 100) -> dict[str, float]: ...
    def enable_sparse(self) -> None: ...
    def has_sparse(self) -> bool: ...
    def set_sparse(
        self,
        id: str,
        indices_or_dict: SparseInput,
        values: Optional[SparseValues] = None,
        metadata: Optional[Metadata] = None,
    ) -> None: ...
    def set_hybrid_sparse(
        self,
        id: str,
        vector: Vector,
        indices_or_dict: SparseInput,
        values: Optional[SparseValues] = None,
        metadata: Optional[Metadata] = None,
    ) -> None: ...
    def sparse_search(
        self,
        indices_or_dict: SparseInput,
        values: Optional[SparseValues] = None,
        k: int = 10,
        filter: Optional[Filter] = None,
    ) -> list[SearchHit]: ...
    def hybrid_sparse_search(
        self,
        query_vector: Vector,
        sparse_indices_or_dict: SparseInput,
        sparse_values: Optional[SparseValues] = None,
        k: int = 10,
        alpha: float = 0.5,
        filter: Optional[Filter] = None,
    ) -> list[SearchHit]: ...
    def enable_text_search(self, buffer_mb: Optional[int] = None) -> None: ...
    def has_text_search(self) -> bool: ...
    def search_text(self, query: str, k: int) -> list[SearchHit]: ...
    def search_hybrid(
        self,
        query_vector: Union[Vector, str],
        query_text: Optional[str] = None,
        k: int = 10,
        filter: Optional[Filter] = None,
        alpha: Optional[float] = None,
        rrf_k: Optional[int] = None,
        subscores: Optional[bool] = None,
    ) -> list[SearchHit]: ...
    def flush(self) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> VectorDatabase: ...
    def __exit__(self, _exc_type: Any, _exc_val: Any, _exc_tb: Any) -> bool: ...
    def compact(self) -> int: ...
    def optimize(self) -> int: ...
    def merge_from(self, other: VectorDatabase, key_prefix: Optional[str] = None) -> int: ...
    def collection(self, name: str, embedding_fn: Optional[EmbeddingFn] = None) -> VectorDatabase: ...
    def collections(self) -> list[str]: ...
    def delete_collection(self, name: str) -> None: ...
    def add_edge(
        self,
        from_id: str,
        to_id: str,
        edge_type: str,
        weight: float = 1.0,
        metadata: Optional[Any] = None,
    ) -> None: ...
    def add_edges(self, edges: Sequence[Mapping[str, Any]]) -> int: ...
    def remove_edge(self, from_id: str, to_id: str, edge_type: str) -> bool: ...
    def get_edges(
        self, id: str, direction: Direction = "both", edge_type: Optional[str] = None
    ) -> list[Edge]: ...
    def get_edge(self, from_id: str, to_id: str, edge_type: str) -> Optional[Edge]: ...
    def edge_count(self) -> int: ...
    def edge_types(self) -> list[str]: ...
    def node_ids(self) -> list[str]: ...
    def neighbors(
        self, id: str, direction: Direction = "outgoing", edge_type: Optional[str] = None
    ) -> list[str]: ...
    def node_degree(
        self, id: str, direction: Direction = "both", edge_type: Optional[str] = None
    ) -> int: ...
    def traverse(
        self,
        start_id: str,
        direction: Direction = "outgoing",
        max_depth: int = 1,
        edge_type: Optional[str] = None,
    ) -> list[str]: ...
    def traverse_edges(
        self,
        start_id: str,
        direction: Direction = "outgoing",
        max_depth: int = 1,
        edge_type: Optional[str] = None,
    ) -> list[dict[str, Any]]: ...
    def has_path(
        self,
        from_id: str,
        to_id: str,
        direction: Direction = "outgoing",
        max_depth: int = 10,
        edge_type: Optional[str] = None,
    ) -> bool: ...
    def shortest_path(
        self,
        from_id: str,
        to_id: str,
        direction: Direction = "outgoing",
        max_depth: int = 10,
        edge_type: Optional[str] = None,
    ) -> Optional[list[str]]: ...
    def subgraph(
        self,
        id: str,
        max_depth: int = 1,
        direction: Direction = "outgoing",
        edge_type: Optional[str] = None,
    ) -> dict[str, Any]: ...
    def expand(
        self, ids: Sequence[str], direction: Direction = "outgoing", edge_type: Optional[str] = None
    ) -> list[str]: ...
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...
    def __contains__(self, id: str) -> bool: ...
    def __iter__(self) -> VectorDatabase.VectorDatabaseIterator: ...
    @property
    def dimensions(self) -> int: ...
    @property
    def is_multi_vector(self) -> bool: ...
    @property
    def embedding_fn(self) -> Optional[EmbeddingFn]: ...
    @property
    def ef_search(self) -> int: ...
    @ef_search.setter
    def ef_search(self, value: int) -> None: ...
