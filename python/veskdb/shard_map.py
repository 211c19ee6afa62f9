"""Which shard holds an identifier, and the shard map file that fixes it for a sharded database.

An identifier's shard is the first 8 bytes of the BLAKE2b digest of its UTF-8 bytes, read as a
big-endian unsigned integer, modulo the shard count. The digest is fixed by its definition, so
every process on every machine (and every later version of this package) routes an identifier to
the same shard; Python's own `hash` is salted per process and must never be used here.

The shard map ({path}/shards.json) records the shard count, the hash function's name and the map's
format version. It is written once, when the sharded database is created, and checked at every
open: a database is never re-hashed to another shard count behind its owner's back.
"""

from __future__ import annotations

import hashlib
import json
import os
from typing import Optional

HASH_NAME = "blake2b-64"
FORMAT_VERSION = 1
MAP_FILE = "shards.json"


def shard_of(id: str, shard_count: int) -> int:
    """The shard (0 <= shard < shard_count) that holds the record with identifier `id`."""
    digest = hashlib.blake2b(id.encode("utf-8"), digest_size=8).digest()
    return int.from_bytes(digest, "big") % shard_count


def shard_path(path: str, shard: int) -> str:
    return os.path.join(path, f"shard-{shard}")


def load_or_create(path: str, shards: Optional[int]) -> int:
    """The shard count of the sharded database at `path`, creating its map when there is none.

    `shards` None opens an existing database with the count it was created with. Raises
    ValueError when the map disagrees with `shards`, names another hash function or another
    format version, or when a new database is asked for without a shard count.
    """
    map_path = os.path.join(path, MAP_FILE)
    if not os.path.exists(map_path):
        if shards is None:
            raise ValueError(f"No sharded database at '{path}': pass shards=N to create one")
        if not isinstance(shards, int) or shards < 1:
            raise ValueError(f"shards must be a positive integer, got {shards!r}")
        os.makedirs(path, exist_ok=True)
        write_json(map_path, {"format_version": FORMAT_VERSION, "shards": shards, "hash": HASH_NAME})
        return shards
    with open(map_path, encoding="utf-8") as source:
        stored = json.load(source)
    if stored.get("format_version") != FORMAT_VERSION or stored.get("hash") != HASH_NAME:
        raise ValueError(
            f"The shard map at '{map_path}' has format version {stored.get('format_version')!r} "
            f"and hash {stored.get('hash')!r}; this version reads format {FORMAT_VERSION} "
            f"with hash {HASH_NAME!r}"
        )
    if shards is not None and shards != stored["shards"]:
        raise ValueError(
            f"The sharded database at '{path}' has {stored['shards']} shards, not {shards}: "
            "its records are placed by that count, and changing it is not supported"
        )
    return stored["shards"]


def write_json(file_path: str, value: object) -> None:
    """Writes `value` as JSON to `file_path` atomically: a reader sees the old file or the new one."""
    with open(file_path + ".tmp", "w", encoding="utf-8") as out:
        json.dump(value, out)
        out.flush()
        os.fsync(out.fileno())
    os.replace(file_path + ".tmp", file_path)
