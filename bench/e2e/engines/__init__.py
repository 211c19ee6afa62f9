"""Adapters that give every engine under test one small interface.

An engine module exposes `NAME`, `DISTRIBUTION` (the package whose version is reported, or None),
`APPROXIMATE` (False for exact search, which has no graph to build, no ef to sweep and no
add_one) and a class
`Index(dimensions, metric, capacity)` with:

  add_bulk(vectors)              insert rows 0..n-1 in one call, using every core
  add_one(row, vector)           insert one row; rows arrive in order 0, 1, 2, ...
  configure_search(ef, threads)  ef and thread count for the searches that follow
  search(query, k)               row numbers of the k nearest, computed on one thread
  search_batch(queries, k)       2-D row numbers, on the configured threads
  memory()                       (bytes held by the index, how that figure was obtained)
  close()                        release the index

`metric` is "l2", "cosine" or "ip". Every graph is built with the same M and ef_construction.
"""

import importlib
import importlib.metadata
from types import ModuleType

M = 16
EF_CONSTRUCTION = 100
# Seed for the peers that draw graph levels at random, so repeated runs build the same graphs.
LEVEL_SEED = 42

ENGINE_MODULES = {
    "veskdb": "e2e.engines.veskdb_engine",
    "veskdb-postfilter": "e2e.engines.veskdb_postfilter_engine",
    "veskdb-sq8": "e2e.engines.veskdb_sq8_engine",
    "hnswlib": "e2e.engines.hnswlib_engine",
    "faiss": "e2e.engines.faiss_engine",
    "faiss-sq8": "e2e.engines.faiss_sq8_engine",
    "usearch": "e2e.engines.usearch_engine",
    "chromadb": "e2e.engines.chroma_engine",
    "exact": "e2e.engines.exact_engine",
}
PEERS = ("hnswlib", "faiss", "usearch", "chromadb")


class EngineUnavailable(Exception):
    """The engine's package is missing or does not import."""


def load(name: str) -> ModuleType:
    """The engine module for `name`; a peer that fails to import raises EngineUnavailable."""
    try:
        return importlib.import_module(ENGINE_MODULES[name])
    except Exception as error:  # a broken install can raise anything on import
        raise EngineUnavailable(f"{type(error).__name__}: {error}") from error


def version(module: ModuleType) -> str:
    if module.DISTRIBUTION is None:
        return "-"
    try:
        return importlib.metadata.version(module.DISTRIBUTION)
    except importlib.metadata.PackageNotFoundError:
        return "local build"
