"""Writes the stored database of tests/python/test_stored_format.py, and the answers it gives.

Run once by a build of the format it keeps: `python write_stored_db.py write files`, then
`python write_stored_db.py answers files answers.json`. The files are
kept in the repository so that every later build must open them and answer as that build did;
the generator stays beside them to show how they were made and to check that the current build
still writes the same bytes.

Everything here is deterministic: fewer than 512 vectors per graph build (single-threaded, seeded
levels), no background merge, no clocks in the files.
"""
import json
import os
import shutil
import sys
import tempfile

import veskdb

DIM = 4
RECORDS = 300
WORDS = ["apple", "river", "stone", "cloud", "ember", "frost", "grove", "harbor"]


def vec(i):
    return [float(i % 13), float(i % 7), float(i % 3), float(i) / 100.0]


def tokens(i):
    return [[float((i + t) % 5), float(t), float(i % 3), 1.0] for t in range(1 + i % 3)]


def text(i):
    return f"{WORDS[i % 8]} {WORDS[(i * 3) % 8]} item{i}"


def write(out):
    """Writes db (records, segments, text, sparse, edges, a collection, log entries after the
    last flush) and mv (a multi-vector database) into `out`."""
    path = os.path.join(out, "db")
    db = veskdb.open(path, dimensions=DIM)
    db.set([{"id": f"r{i}", "vector": vec(i), "metadata": {"n": i, "g": i % 4}, "text": text(i)}
            for i in range(RECORDS)])
    for i in range(0, 40, 4):
        db.set_sparse(f"r{i}", {i: 1.0, 1000 + i: 0.5})
    db.set_hybrid_sparse("h0", vec(7), {7: 2.0}, metadata={"g": 9})
    db.add_edges([{"from_id": f"r{i}", "to_id": f"r{i + 1}", "edge_type": "next",
                   "weight": 1.0 + i} for i in range(20)])
    db.add_edge("r0", "r5", "cites", weight=0.5, metadata={"year": 2024})
    users = db.collection("users")
    for i in range(10):
        users.set(f"u{i}", vec(i))
    db.flush()
    # Single writes after the flush stay in the log only.
    db.set("late", vec(500), {"n": 500})
    db.update("r3", metadata={"n": -3})
    db.delete("r8")
    db.add_edge("r2", "late", "next", weight=2.0)
    db.set_sparse("r1", {1: 3.0})

    mv = veskdb.open(os.path.join(out, "mv"), dimensions=DIM,
                     multi_vector={"repetitions": 2, "partition_bits": 2, "d_proj": DIM})
    mv.set([{"id": f"d{i}", "vectors": tokens(i), "metadata": {"i": i}} for i in range(30)])
    mv.flush()
    mv.set([{"id": "d_late", "vectors": tokens(77)}])
    return db, mv


def answers(out):
    """What the stored database in `out` answers once opened, as JSON-ready values. Opening
    writes (recovery checkpoints), so `out` should be a copy."""
    db = veskdb.open(os.path.join(out, "db"))
    mv = veskdb.open(os.path.join(out, "mv"))
    users = db.collection("users")
    return {
        "len": len(db),
        "ids": list(db.ids()),
        "get": [db.get(i) for i in ("r0", "r3", "r8", "late", "h0")],
        "search": [db.search(vec(q), 10) for q in (5, 17, 123, 299)],
        "filtered": db.search(vec(9), 5, filter={"g": 1}),
        "count": db.count({"n": {"$gte": 100}}),
        "text": db.search_text("apple river", 10),
        "sparse": db.sparse_search({4: 1.0, 1: 1.0, 7: 1.0}, 10),
        "neighbors": db.neighbors("r2"),
        "edge": db.get_edge("r0", "r5", "cites"),
        "edge_count": db.edge_count(),
        "users": users.search(vec(3), 3),
        "mv": mv.search(tokens(4), 5),
        "mv_len": len(mv),
    }


def main():
    """`write OUT`: the database files (the process leaves without flushing, so the log keeps
    the single writes). `answers OUT JSON`: what a copy of them answers, into the file JSON."""
    command, out = sys.argv[1], sys.argv[2]
    if command == "write":
        os.makedirs(out, exist_ok=True)
        write(out)
        os._exit(0)
    with tempfile.TemporaryDirectory() as copy:
        for name in ("db", "mv"):
            for entry in os.listdir(out):
                if entry.split(".")[0] == name:
                    copy_entry(os.path.join(out, entry), os.path.join(copy, entry))
        result = answers(copy)
    with open(sys.argv[3], "w") as f:
        json.dump(result, f, indent=1, sort_keys=True)


def copy_entry(source, target):
    if os.path.isdir(source):
        shutil.copytree(source, target)
    else:
        shutil.copy2(source, target)


if __name__ == "__main__":
    main()
