"""Merging the per-shard answers of one search into the answer of the whole database.

Each shard returns its own best hits, best first. The merged list takes the k best over all
shards: by ascending "distance" for vector searches, by descending "score" for text and hybrid
searches. Equal keys keep a fixed order, shard number first and then the rank within the shard,
so the same data gives the same answer on every run.
"""

from __future__ import annotations

from typing import Any

Hit = dict[str, Any]


class PartialResults(list):
    """Search hits answered without some shards; `missing_shards` lists those shards (may be empty)."""

    def __init__(self, hits: list, missing_shards: list[int]):
        super().__init__(hits)
        self.missing_shards = tuple(missing_shards)


def merge_hits(per_shard: dict[int, list[Hit]], k: int, by_score: bool = False) -> list[Hit]:
    ranked = [
        ((-hit["score"] if by_score else hit["distance"]), shard, rank, hit)
        for shard, hits in per_shard.items()
        for rank, hit in enumerate(hits)
    ]
    ranked.sort(key=lambda entry: entry[:3])
    return [entry[3] for entry in ranked[:k]]


def with_missing(hits: Any, missing: list[int], partial: bool) -> Any:
    return PartialResults(hits, missing) if partial else hits


def merge_batches(per_shard: dict[int, list[list[Hit]]], k: int, query_count: int) -> list[list[Hit]]:
    """One merged list per query, from each shard's list of per-query hit lists."""
    return [
        merge_hits({shard: lists[query] for shard, lists in per_shard.items()}, k)
        for query in range(query_count)
    ]
