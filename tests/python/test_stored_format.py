"""Files written by an earlier build: every later build opens them and answers as it did, and
writes the same bytes for the same writes (stored_db/write_stored_db.py made both)."""
import filecmp
import json
import os
import pathlib
import shutil
import subprocess
import sys

HERE = pathlib.Path(__file__).parent / "stored_db"
sys.path.insert(0, str(HERE))
import write_stored_db  # noqa: E402


def stored_files():
    root = HERE / "files"
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


def test_stored_database_opens_and_answers_as_before(tmp_path):
    shutil.copytree(HERE / "files", tmp_path, dirs_exist_ok=True)
    expected = json.loads((HERE / "answers.json").read_text())
    # Through JSON, as the expected answers were kept (tuples become lists and so on).
    assert json.loads(json.dumps(write_stored_db.answers(str(tmp_path)))) == expected


def test_a_text_index_of_the_earlier_engine_is_rebuilt_from_the_records(tmp_path):
    # The same database with the text index as the engine before the inverted index wrote it.
    shutil.copytree(HERE / "files", tmp_path, dirs_exist_ok=True)
    text_index = tmp_path / "db" / "text_index"
    for entry in text_index.iterdir():
        if entry.name != "writer.lock":
            entry.unlink()
    shutil.copy2(HERE / "earlier_text_index" / "text.sqlite3", text_index)
    expected = json.loads((HERE / "answers.json").read_text())
    assert json.loads(json.dumps(write_stored_db.answers(str(tmp_path)))) == expected


def test_segments_with_nodes_in_insertion_order_answer_alike(tmp_path):
    # The segment files as builds before the search-friendly node order wrote them.
    shutil.copytree(HERE / "files", tmp_path, dirs_exist_ok=True)
    shutil.copytree(HERE / "earlier_segments", tmp_path, dirs_exist_ok=True)
    expected = json.loads((HERE / "answers.json").read_text())
    assert json.loads(json.dumps(write_stored_db.answers(str(tmp_path)))) == expected


def test_text_segments_with_whole_order_keys_answer_alike(tmp_path):
    # The text segment files as builds before the compact order keys wrote them.
    shutil.copytree(HERE / "files", tmp_path, dirs_exist_ok=True)
    shutil.copytree(HERE / "earlier_text_segments", tmp_path, dirs_exist_ok=True)
    expected = json.loads((HERE / "answers.json").read_text())
    assert json.loads(json.dumps(write_stored_db.answers(str(tmp_path)))) == expected


def test_the_same_writes_give_the_same_bytes(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, str(HERE / "write_stored_db.py"), "write", str(tmp_path)],
                   check=True, env=env)
    written = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file())
    assert written == stored_files()
    _, mismatch, errors = filecmp.cmpfiles(HERE / "files", tmp_path, written, shallow=False)
    assert (mismatch, errors) == ([], [])
