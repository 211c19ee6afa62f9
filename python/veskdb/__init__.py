"""An embedded vector database: HNSW search, metadata filters and persistence inside your process.

    import veskdb
    db = veskdb.open(":memory:")
    db.set("a", [0.1, 0.2, 0.3])
    db.search([0.1, 0.2, 0.3], k=1)
"""
from .veskdb import VectorDatabase, VectorDatabaseIdIterator, _check, open

__version__ = "0.1.0"
__all__ = ["open", "VectorDatabase", "VectorDatabaseIdIterator", "check"]

# The classes are defined by the native module inside this package; show them under the name
# users import them by.
for _cls in (VectorDatabase, VectorDatabaseIdIterator, VectorDatabase.VectorDatabaseIterator):
    _cls.__module__ = __name__
del _cls


def check(path: str) -> dict:
    """Checks the files of the persistent database at `path` without changing any of them.

    Returns {"sound": bool, "findings": [{"area", "file", "sound", "detail"}, ...]}: every CRC
    and length of the database file and the log, the lengths and layout of the segment files
    (which carry no checksum), the vectors file against the vectors the segment files hold; every live record reachable in a segment or pending; the
    field index against one rebuilt from the records; the text, sparse and edge data against the
    records. Damage is reported in the findings, never raised. Raises (as open() does) when there
    is no database at `path` or while it is open, here or in another process: the check holds the
    database's lock as a writer would, so nothing changes the files while it reads them.
    """
    return _check(path)
