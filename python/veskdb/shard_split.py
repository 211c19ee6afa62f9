"""Splitting one write or read of many records into one call per shard.

Each function takes the arguments of a database method and returns {shard: arguments} for the
shards that have a part of it, every part in the caller's order. Arguments that the store would
refuse (lengths that differ, an item without a string "id") are not split but sent whole to shard
0, so that the store itself raises its own error before anything is written.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Callable, Optional

import numpy as np

Route = Callable[[str], int]


def positions_by_shard(ids: list[str], route: Route) -> dict[int, list[int]]:
    """For every shard with some of `ids`, the positions of its identifiers, ascending."""
    groups: dict[int, list[int]] = {}
    for position, id in enumerate(ids):
        groups.setdefault(route(id), []).append(position)
    return groups


def take(column: Any, positions: list[int]) -> Any:
    """The rows of `column` at `positions`; a NumPy array stays an array (the store reads it whole)."""
    if isinstance(column, np.ndarray):
        return column[np.asarray(positions, dtype=np.intp)]
    return [column[i] for i in positions]


def split_items(items: list, route: Route) -> dict[int, list]:
    if not all(isinstance(item, Mapping) and isinstance(item.get("id"), str) for item in items):
        return {0: items}
    groups = positions_by_shard([item["id"] for item in items], route)
    return {shard: [items[i] for i in positions] for shard, positions in groups.items()}


def split_columns(
    ids: Any, columns: dict[str, Any], metadatas: Optional[list], route: Route
) -> dict[int, dict[str, Any]]:
    """Splits the keyword form set(ids=, vectors= or documents=, metadatas=) by shard.

    A missing or short `metadatas` means an empty metadata object for the records without one,
    as in the store, so each shard's part gets {} for them explicitly.
    """
    whole = {"ids": ids, **columns, "metadatas": metadatas}
    if not isinstance(ids, list) or not all(isinstance(id, str) for id in ids):
        return {0: whole}
    if any(len(column) != len(ids) for column in columns.values()):
        return {0: whole}
    if metadatas is not None and not isinstance(metadatas, list):
        return {0: whole}
    groups = positions_by_shard(ids, route)
    parts = {}
    for shard, positions in groups.items():
        part = {"ids": [ids[i] for i in positions]}
        for name, column in columns.items():
            part[name] = take(column, positions)
        if metadatas is not None:
            part["metadatas"] = [metadatas[i] if i < len(metadatas) else {} for i in positions]
        parts[shard] = part
    return parts
