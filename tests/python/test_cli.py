"""The command line, run as `python -m veskdb` in a subprocess on small databases."""
import hashlib
import json
import random
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import veskdb

DIM = 8


def run(*args):
    return subprocess.run([sys.executable, "-m", "veskdb", *map(str, args)],
                          capture_output=True, text=True, timeout=120)


def vector(rng):
    return [rng.random() for _ in range(DIM)]


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    """A database with every kind of data: two frozen segments' worth of records with metadata,
    deletions, texts, a sparse-only and a hybrid record, edges, and a write left in the log."""
    path = str(tmp_path_factory.mktemp("source") / "db")
    rng = random.Random(7)
    db = veskdb.open(path, dimensions=DIM)
    db.enable_text_search()
    db.enable_sparse()
    db.set([{"id": f"r{i}", "vector": vector(rng), "metadata": {"cat": "abc"[i % 3], "n": i}}
            for i in range(300)])
    db.set([{"id": f"t{i}", "vector": vector(rng), "metadata": {"kind": "doc"},
             "text": f"notes about topic {i} and zebras"} for i in range(4)])
    db.set_sparse("sparse-only", {3: 0.5, 7: 1.0}, metadata={"kind": "sparse"})
    db.set_hybrid_sparse("hybrid", vector(rng), [1, 2], [0.25, 0.75])
    db.add_edges([{"from_id": "r1", "to_id": "r2", "edge_type": "cites", "weight": 0.5},
                  {"from_id": "r2", "to_id": "elsewhere", "edge_type": "links"}])
    db.delete(["r5", "r6"])
    db.close()
    db = veskdb.open(path)
    db.set("pending", vector(rng), {"cat": "a"})
    del db  # dropped without a flush: the last write stays in the log
    return path


def copy_database(path, into: Path) -> str:
    into.mkdir()
    base = Path(path)
    for entry in base.parent.iterdir():
        if entry.name == base.name or entry.name.startswith(base.name + "."):
            (shutil.copytree if entry.is_dir() else shutil.copy2)(entry, into / entry.name)
    return str(into / base.name)


def fingerprint(path) -> dict:
    base = Path(path)
    files = [f for f in base.parent.rglob("*") if f.is_file()]
    return {str(f): (f.stat().st_mtime_ns, hashlib.sha256(f.read_bytes()).hexdigest())
            for f in files}


def test_info_describes_the_database(source):
    result = run("info", source, "--json")
    assert result.returncode == 0, result.stderr
    facts = json.loads(result.stdout)
    assert facts["records"] == 305 and facts["dimensions"] == DIM and facts["metric"] == "L2"
    assert facts["features"] == {"text": True, "sparse": True, "edges": True, "multi_vector": False}
    assert facts["bytes_on_disk"] > 0 and facts["collections"] == []
    assert "records       305" in run("info", source).stdout


def test_check_passes_a_sound_database_and_changes_nothing(source):
    before = fingerprint(source)
    result = run("check", source)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines()[-1] == "sound"
    areas = {line.split()[1] for line in result.stdout.splitlines()[:-1]}
    assert {"database", "log", "segments", "vectors", "records", "field", "sparse", "edges",
            "text"} <= areas
    assert fingerprint(source) == before


def first_vector_bytes(path) -> bytes:
    db = veskdb.open(path)
    try:
        return struct.pack(f"<{DIM}f", *db.get("r0")["vector"])
    finally:
        del db


def segment_file(base):
    return sorted(Path(base + ".segments").glob("segment_*.bin"))[0]


# Each case flips one byte of one kind of file; the check must name the area it damaged.
DAMAGE = [
    ("database file manifest", lambda base: Path(base + ".vesk"), lambda data, v: len(data) - 100,
     "database file"),
    ("database file header", lambda base: Path(base + ".vesk"), lambda data, v: 100,
     "database file"),
    ("log entry", lambda base: Path(base + ".wal"), lambda data, v: len(data) - 5, "log"),
    ("vectors file", lambda base: Path(base + ".vecs"), lambda data, v: data.find(v) + 1,
     "vectors"),
    ("segment vector", segment_file, lambda data, v: data.find(v) + 1, "vectors"),
    ("segment header", segment_file, lambda data, v: 30, "segments"),
]


@pytest.mark.parametrize("name,file_of,offset_of,area", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_check_finds_a_flipped_byte(source, tmp_path, name, file_of, offset_of, area):
    base = copy_database(source, tmp_path / "copy")
    target = file_of(base)
    data = bytearray(target.read_bytes())
    offset = offset_of(bytes(data), first_vector_bytes(base))
    assert offset > 0
    data[offset] ^= 0x10
    target.write_bytes(bytes(data))
    result = run("check", base, "--json")
    assert result.returncode == 1, result.stdout + result.stderr
    report = json.loads(result.stdout)
    assert not report["sound"]
    assert area in {f["area"] for f in report["findings"] if not f["sound"]}


def test_check_refuses_while_the_database_is_open(source, tmp_path):
    base = copy_database(source, tmp_path / "copy")
    db = veskdb.open(base)
    result = run("check", base)
    assert result.returncode == 2 and "locked" in result.stderr
    db.close()
    assert run("check", tmp_path / "absent").returncode == 2


def records_of(path) -> list:
    exported = Path(path + ".jsonl")
    assert run("export", path, exported).returncode == 0
    rows = [json.loads(line) for line in exported.read_text().splitlines()]
    return sorted(rows, key=json.dumps)


@pytest.mark.parametrize("fmt", ["jsonl", "npz", "parquet"])
def test_export_and_import_round_trip(source, tmp_path, fmt):
    out = tmp_path / f"dump.{fmt}"
    exported = run("export", source, out)
    assert exported.returncode == 0, exported.stderr
    assert "exported 305 records and 2 edges" in exported.stdout
    target = str(tmp_path / "imported")
    imported = run("import", out, target)
    assert imported.returncode == 0, imported.stderr
    assert records_of(target) == records_of(copy_database(source, tmp_path / "copy"))
    assert run("check", target).returncode == 0
    db = veskdb.open(target)
    assert [h["id"] for h in db.search_text("zebras", 10)] != []
    assert db.sparse_search({3: 1.0}, k=1)[0]["id"] == "sparse-only"


def test_search_by_vector_with_a_filter_and_by_text(source):
    query = ",".join(["0.5"] * DIM)
    result = run("search", source, "--vector", query, "-k", "5", "--filter", '{"cat": "b"}',
                 "--json")
    assert result.returncode == 0, result.stderr
    hits = json.loads(result.stdout)
    assert len(hits) == 5 and all(hit["metadata"]["cat"] == "b" for hit in hits)
    text = run("search", source, "--text", "zebras", "-k", "2")
    assert text.returncode == 0 and len(text.stdout.splitlines()) == 2
    assert run("search", source).returncode == 2
