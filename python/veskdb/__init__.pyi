from typing import Any, Callable, Iterator, Mapping, Optional, Sequence, Union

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
