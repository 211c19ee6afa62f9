"""Writing a Ray Data dataset into a sharded database, in parallel, without passing the driver.

The dataset has the columns "id" (str) and "vector" (a fixed-length float vector), and optionally
"metadata" (a dict, a JSON object as a string, or null) and "text" (str or null; a row with a text
is indexed for text search as `set` does with an item's "text"). Each Ray Data worker splits its
batch by the identifiers' shards and sends each part straight to that shard's actor; the driver
only starts the pipeline and adds up the counts, so

    ds = ray.data.read_parquet(...).map_batches(embed)
    write_dataset(ds, db)

reads, embeds and writes in parallel across the cluster.
"""

from __future__ import annotations

import json
from typing import Any

import numpy as np
import ray

from .shard_map import shard_of
from .shard_split import positions_by_shard


def write_dataset(dataset: "ray.data.Dataset", db: Any, *, batch_size: int = 1024, flush: bool = True) -> int:
    """Writes every row of `dataset` into the sharded database `db`; returns the records written.

    The rows are batch writes of the shards, durable after the flush that ends this call (pass
    flush=False to leave it to the caller).
    """
    counts = dataset.map_batches(
        write_batch, fn_kwargs={"actors": db.actors}, batch_format="numpy", batch_size=batch_size
    )
    written = counts.sum("written") or 0
    if flush:
        db.flush()
    return int(written)


def write_batch(batch: dict[str, np.ndarray], actors: list) -> dict[str, np.ndarray]:
    """One Ray Data batch sent to its shards; returns the batch's count of written records."""
    ids = [str(id) for id in batch["id"]]
    vectors = np.asarray(np.stack(list(batch["vector"])), dtype=np.float32)
    metadatas = [as_metadata(value) for value in batch.get("metadata", [None] * len(ids))]
    texts = list(batch["text"]) if "text" in batch else [None] * len(ids)
    with_text = any(text is not None for text in texts)
    if with_text:
        ray.get([actor.call.remote("enable_text_search") for actor in actors])
    refs = []
    for shard, positions in positions_by_shard(ids, lambda id: shard_of(id, len(actors))).items():
        if with_text:
            items = [
                {"id": ids[i], "vector": vectors[i], "metadata": metadatas[i], "text": texts[i]}
                for i in positions
            ]
            refs.append(actors[shard].call.remote("set", items))
        else:
            part = {
                "ids": [ids[i] for i in positions],
                "vectors": vectors[np.asarray(positions, dtype=np.intp)],
                "metadatas": [metadatas[i] for i in positions],
            }
            refs.append(actors[shard].call.remote("set", **part))
    return {"written": np.array([sum(ray.get(refs))], dtype=np.int64)}


def as_metadata(value: Any) -> Any:
    if value is None:
        return {}
    if isinstance(value, (str, bytes)):
        return json.loads(value)
    return dict(value)
