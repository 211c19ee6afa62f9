"""An embedded vector database: HNSW search, metadata filters and persistence inside your process.

    import veskdb
    db = veskdb.open(":memory:")
    db.set("a", [0.1, 0.2, 0.3])
    db.search([0.1, 0.2, 0.3], k=1)
"""
from .veskdb import VectorDatabase, VectorDatabaseIdIterator, open

__version__ = "0.1.0"
__all__ = ["open", "VectorDatabase", "VectorDatabaseIdIterator"]

# The classes are defined by the native module inside this package; show them under the name
# users import them by.
for _cls in (VectorDatabase, VectorDatabaseIdIterator, VectorDatabase.VectorDatabaseIterator):
    _cls.__module__ = __name__
del _cls
