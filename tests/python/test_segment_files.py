"""The segment directory beside a persistent database: segments mapped back at reopen, and an
index rebuilt from the records when the directory is damaged."""
import json

import veskdb


def vec(i):
    return [float(i % 13), float(i % 7), float(i % 3), float(i) / 100.0]


def answers(db):
    return [db.search(vec(q), 10) for q in (5, 17, 123, 301)]


def two_segment_database(tmp_path):
    path = str(tmp_path / "db")
    db = veskdb.open(path, dimensions=4)
    db.set(ids=[f"r{i}" for i in range(300)], vectors=[vec(i) for i in range(300)])
    db.flush()
    for i in range(300, 340):
        db.set(f"r{i}", vec(i))
    db.flush()  # freezes the 40, which starts merging them with the 300 in the background
    db.flush()  # installs the merge and saves it
    return path, db


def test_reopen_maps_the_saved_segments(tmp_path):
    path, db = two_segment_database(tmp_path)
    frozen = db.info()["frozen_segment_count"]
    assert frozen == 1
    before = answers(db)
    db.close()
    manifest = json.loads((tmp_path / "db.segments" / "manifest.json").read_text())
    assert len(manifest["segment_ids"]) == frozen
    reopened = veskdb.open(path)
    assert reopened.info()["frozen_segment_count"] == frozen
    assert reopened.info()["mutable_segment_vectors"] == 0
    assert answers(reopened) == before


def test_damaged_segment_file_rebuilds_the_index(tmp_path):
    path, db = two_segment_database(tmp_path)
    db.close()
    for segment in (tmp_path / "db.segments").glob("segment_*.bin"):
        segment.write_bytes(b"\0" * 64)
    reopened = veskdb.open(path)
    assert len(reopened) == 340
    assert reopened.info()["frozen_segment_count"] == 0
    assert [r["id"] for r in reopened.search(vec(123), 1)] == ["r123"]
