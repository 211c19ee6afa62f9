"""Crash recovery under SIGKILL at random moments (a few kills here; crash_harness.py runs many)."""
import os
import pathlib
import signal
import subprocess
import sys

import veskdb

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import crash_harness  # noqa: E402


def test_acknowledged_writes_survive_random_kills(tmp_path):
    assert crash_harness.run(kills=8, seed=7, directory=str(tmp_path)) == 8


def test_acknowledged_multi_vector_documents_survive_random_kills(tmp_path):
    assert crash_harness.run(kills=8, seed=5, directory=str(tmp_path), multi_vector=True) == 8


SPARSE_CHILD = """
import sys, time, veskdb
db = veskdb.open(sys.argv[1], dimensions=2)
db.set("a", [1.0, 0.0], {"k": 1})
db.flush()
db.set_sparse("a", {3: 2.0, 7: -1.0}, {"k": 2})
db.set_sparse("b", {3: 0.5})
db.set_hybrid_sparse("c", [0.0, 1.0], {7: 4.0}, {"k": 3})
db.set("a", [0.5, 0.5], {"k": 4})
print("acknowledged", flush=True)
time.sleep(60)
"""


def test_acknowledged_sparse_writes_survive_a_kill(tmp_path):
    path = str(tmp_path / "db")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", SPARSE_CHILD, path],
                             stdout=subprocess.PIPE, env=env, text=True)
    assert child.stdout.readline() == "acknowledged\n"
    child.send_signal(signal.SIGKILL)
    child.wait()
    db = veskdb.open(path)
    assert db.get("a") == {"id": "a", "vector": [0.5, 0.5], "metadata": {"k": 4}}
    assert db.get("b") == {"id": "b", "vector": [0.0, 0.0], "metadata": {}}
    assert [(h["id"], h["score"]) for h in db.sparse_search({3: 1.0, 7: 1.0})] == [
        ("c", 4.0), ("a", 1.0), ("b", 0.5)]
