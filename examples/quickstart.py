"""A short tour of veskdb.

Run:  python examples/quickstart.py [PATH]     (PATH defaults to ":memory:")
"""
import sys

import numpy as np

import veskdb


def rounded(value, places=3):
    """Vectors come back as float32 values widened to Python floats (0.9 reads 0.8999999761581421):
    round them for display."""
    if isinstance(value, float):
        return round(value, places)
    if isinstance(value, list):
        return [rounded(item, places) for item in value]
    if isinstance(value, dict):
        return {key: rounded(item, places) for key, item in value.items()}
    return value


def main(path: str) -> None:
    try:
        db = veskdb.open(path, dimensions=4, metric="cosine")
    except RuntimeError as error:
        print(f"[{path}] {error}: skipping this part of the tour.")
        return
    print(f"Opened {path!r}: {db.info()['metric']} metric, dimension {db.dimensions}")

    # One record: an id, a vector and optional JSON metadata.
    db.set("apple", [0.9, 0.1, 0.0, 0.2], {"kind": "fruit", "color": "red"})

    # Many records at once, from a NumPy array.
    rng = np.random.default_rng(7)
    ids = [f"item-{i}" for i in range(5)]
    vectors = rng.random((5, 4), dtype=np.float32)
    metadatas = [{"kind": "generated", "n": i} for i in range(5)]
    print("Stored in a batch:", db.set(ids=ids, vectors=vectors, metadatas=metadatas))

    # Items as dictionaries.
    db.set([{"id": "pear", "vector": [0.8, 0.2, 0.1, 0.1], "metadata": {"kind": "fruit"}}])

    print("Records:", len(db))
    print("apple ->", rounded(db.get("apple")))
    print("'pear' in db:", "pear" in db)

    # Nearest neighbours: distance is 1 - cosine similarity here; score is 1 - distance.
    for hit in db.search([1.0, 0.1, 0.0, 0.1], k=3):
        print(f"  {hit['id']:<8} distance={hit['distance']:.4f} score={hit['score']:.4f} {hit['metadata']}")

    # Metadata filters: only fruit, or generated items with n >= 3.
    print("Fruit:", [hit["id"] for hit in db.search([1.0, 0.1, 0.0, 0.1], k=3, filter={"kind": "fruit"})])
    print("n >= 3:", db.count({"kind": "generated", "n": {"$gte": 3}}))

    # Replacing keeps one live record per id; deleting tombstones it.
    db.set("apple", [1.0, 0.0, 0.0, 0.0], {"kind": "fruit", "color": "green"})
    print("Deleted:", db.delete(["item-0", "no-such-id"]))
    print("Ids now:", list(db.ids()))

    info = db.info()
    print(f"Live records {info['vector_count']}, tombstoned slots {info['deleted_count']}, "
          f"vector bytes {info['vector_bytes']}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ":memory:")
