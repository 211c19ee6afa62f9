"""Crash recovery under SIGKILL at random moments (a few kills here; crash_harness.py runs many)."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import crash_harness  # noqa: E402


def test_acknowledged_writes_survive_random_kills(tmp_path):
    assert crash_harness.run(kills=8, seed=7, directory=str(tmp_path)) == 8


def test_acknowledged_multi_vector_documents_survive_random_kills(tmp_path):
    assert crash_harness.run(kills=8, seed=5, directory=str(tmp_path), multi_vector=True) == 8
