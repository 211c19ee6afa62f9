"""No input may crash the process or leave a database unusable.

Each reproducer is a few lines a user could write. The ones that used to crash the interpreter run
in a child interpreter (with the debug allocator, which poisons freed memory), so a regression
fails its test instead of killing the test run.
"""
import math
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import veskdb

MODULE_DIR = os.path.dirname(os.path.abspath(veskdb.__file__))
INVALID = "Vector contains invalid values (NaN or Infinity)"


def run_isolated(prelude, code, timeout=120, allocator="debug"):
    """Runs `code` after `prelude` in a fresh interpreter; returns its output, failing on any
    abnormal exit (a hang fails by the timeout)."""
    env = dict(os.environ, PYTHONMALLOC=allocator,
               PYTHONPATH=os.pathsep.join([MODULE_DIR, os.environ.get("PYTHONPATH", "")]))
    # A session of its own, so that a hang is ended together with every process it forked.
    process = subprocess.Popen([sys.executable, "-c", prelude + textwrap.dedent(code)], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        pytest.fail(f"hung\n{out}\n{err}")
    assert process.returncode == 0, f"exit {process.returncode}\n{out}\n{err}"
    return out.strip()


PRELUDE = """
import sys, veskdb

def outcome(fn):
    try:
        print("ok", repr(fn()))
    except Exception as e:
        print(type(e).__name__, e)

# A number whose conversion empties `container`, dropping what it held.
def clearing(container):
    class Clear:
        def __index__(self):
            container.clear()
            return 1
    return Clear()

class RaisingList(list):
    def __iter__(self):
        raise RuntimeError("iteration refused")

def matched(filter):
    db = veskdb.open(":memory:")
    db.set("a", [1.0, 2.0], {"x": 1, "m": {"k": [1, 2.0, "z"]}})
    return [r["id"] for r in db.search([1.0, 2.0], 1, filter=filter)]
"""

CRASHES = [
    ("and_list_raising", 'outcome(lambda: matched({"$and": RaisingList([{"x": 1}])}))',
     "RuntimeError iteration refused"),
    ("or_list_raising", 'outcome(lambda: matched({"$or": RaisingList([{"x": 1}])}))',
     "RuntimeError iteration refused"),
    ("in_list_raising", 'outcome(lambda: matched({"x": {"$in": RaisingList([1])}}))',
     "RuntimeError iteration refused"),
    # The list is read as the interpreter iterates it: what is appended is part of the vector.
    ("vector_grows_while_converted", """
        v = []
        class Grow:
            def __float__(self):
                v.extend([1.0] * 1000)
                return 1.0
        v.extend([Grow(), 2.0])
        db = veskdb.open(":memory:")
        outcome(lambda: (db.set("a", v), len(db.get("a")["vector"])))
        """, "ok (1, 1002)"),
    ("vector_shrinks_while_converted", """
        v = []
        class Shrink:
            def __float__(self):
                v.clear()
                return 1.0
        v.extend([Shrink(), 2.0, 3.0])
        db = veskdb.open(":memory:")
        outcome(lambda: (db.set("a", v), db.get("a")["vector"]))
        """, "ok (1, [1.0])"),
    # A container freed while its elements convert: its element array is gone (the debug
    # allocator poisons it) unless the converter holds its own reference.
    ("metadata_freed_by_nested_index", """
        meta = {}
        meta["outer"] = [clearing(meta), 2.0, "z"]
        db = veskdb.open(":memory:")
        outcome(lambda: db.set("a", [1.0, 2.0], meta))
        outcome(lambda: len(db))
        """, "RuntimeError dictionary changed size during iteration\nok 0"),
    ("metadatas_freed_by_nested_index", """
        metas = []
        metas.extend([{"x": [clearing(metas), 2.0, "z"]}, {"b": 2}])
        db = veskdb.open(":memory:")
        outcome(lambda: (db.set(ids=["a", "b"], vectors=[[1.0, 2.0], [3.0, 4.0]], metadatas=metas),
                         db.get("a")["metadata"], db.get("b")["metadata"]))
        """, "ok (2, {'x': [1, 2.0, 'z']}, {})"),
    ("filter_operand_freed_by_nested_index", """
        operand = {}
        operand["k"] = [clearing(operand), 2.0, "z"]
        outcome(lambda: matched({"m": {"$eq": operand}}))
        """, "RuntimeError dictionary changed size during iteration"),
    ("metadata_200000_deep", """
        sys.setrecursionlimit(10**7)
        deep = {}
        for _ in range(200000):
            deep = {"a": deep}
        db = veskdb.open(":memory:")
        outcome(lambda: db.set("a", [1.0, 2.0], deep))
        outcome(lambda: db.set([{"id": "a", "vector": [1.0, 2.0], "metadata": deep}]))
        outcome(lambda: matched({"m": {"$eq": deep}}))
        outcome(lambda: len(db))
        """, "\n".join(["ValueError Metadata nesting exceeds 100 levels"] * 3 + ["ok 0"])),
]


@pytest.mark.parametrize("code, expected", [c[1:] for c in CRASHES], ids=[c[0] for c in CRASHES])
def test_no_crash(code, expected):
    assert run_isolated(PRELUDE, code) == expected


def nested(levels):
    value = 1
    for _ in range(levels):
        value = {"a": value}
    return value


def test_metadata_nesting_limit_is_100_levels():
    db = veskdb.open(":memory:")
    db.set("a", [1.0], nested(100))
    assert db.get("a")["metadata"] == nested(100)
    with pytest.raises(ValueError, match="^Metadata nesting exceeds 100 levels$"):
        db.set("b", [1.0], nested(101))
    with pytest.raises(ValueError, match="^Metadata nesting exceeds 100 levels$"):
        db.set("b", [1.0], {"list": [[[[nested(97)]]]]})


def nan_batch(n, at):
    vectors = [[float(i), 1.0] for i in range(n)]
    vectors[at][0] = math.nan
    return dict(ids=[f"n{i}" for i in range(n)], vectors=vectors)


# (setup on an empty database, refused write, exception, message). A refused write changes
# nothing, and the database answers searches afterwards.
BRICKS = [
    ("nan_in_large_first_batch", None,
     lambda db: db.set(**nan_batch(150, 5)), RuntimeError, f"Segment parallel build failed: {INVALID}"),
    ("nan_in_later_batch", "a",
     lambda db: db.set(**nan_batch(20, 19)), RuntimeError, f"Batch parallel build failed: {INVALID}"),
    ("inf_item_in_first_batch", None,
     lambda db: db.set([{"id": "x", "vector": [math.inf, 1.0]}]), RuntimeError,
     f"Segment parallel build failed: {INVALID}"),
    ("empty_first_vector", None,
     lambda db: db.set("a", []), ValueError, "Vector dimension must be greater than 0"),
    ("empty_first_batch", None,
     lambda db: db.set(ids=["a"], vectors=[[]]), ValueError, "Vector dimension must be greater than 0"),
    ("empty_vector_of_known_dimension", "a",
     lambda db: db.set("b", []), ValueError, "Vector dimension mismatch: store expects 2, got 0"),
    ("nan_first_vector", None,
     lambda db: db.set("a", [math.nan, 1.0]), RuntimeError, f"Segment insert failed: {INVALID}"),
    ("float32_overflow", "a",
     lambda db: db.set("b", [1e39, 1.0]), RuntimeError, f"Segment insert failed: {INVALID}"),
    ("nan_numpy_vector", "a",
     lambda db: db.set("b", np.array([np.nan, 1], dtype=np.float32)), RuntimeError,
     f"Segment insert failed: {INVALID}"),
    ("nan_update_keeps_vector", "a",
     lambda db: db.update("a", vector=[math.nan, 1.0]), RuntimeError,
     f"Segment insert failed: {INVALID}"),
]


@pytest.mark.parametrize("setup, write, error, message", [b[1:] for b in BRICKS],
                         ids=[b[0] for b in BRICKS])
def test_refused_write_leaves_database_usable(setup, write, error, message):
    db = veskdb.open(":memory:")
    if setup:
        db.set(setup, [1.0, 2.0], {"kept": True})
    before = (db.items(), db.info()["dimensions"])
    with pytest.raises(error) as excinfo:
        write(db)
    assert str(excinfo.value) == message
    assert (db.items(), db.info()["dimensions"]) == before

    db.set(ids=[f"g{i}" for i in range(120)], vectors=[[float(i), 2.0] for i in range(120)])
    assert db.search([7.0, 2.0], 1)[0]["id"] == "g7"
    assert db.search_batch([[7.0, 2.0]], 1)[0][0]["id"] == "g7"


def test_zero_vector_under_cosine_is_stored_with_nan_distance():
    db = veskdb.open(":memory:", metric="cosine")
    db.set(ids=["zero", "x"], vectors=[[0.0, 0.0], [1.0, 0.0]])
    results = db.search([1.0, 0.0], 2)
    assert [r["id"] for r in results] == ["x", "zero"] and math.isnan(results[1]["distance"])


@pytest.mark.parametrize("kwargs", [dict(oversample=2.0), dict(oversample=4294967296.0)])
def test_accepted_oversample_serves_quantized_search(kwargs):
    db = veskdb.open(":memory:", quantization=True, **kwargs)
    db.set(ids=[str(i) for i in range(300)], vectors=[[float(i), 1.0] for i in range(300)])
    assert [r["id"] for r in db.search([3.2, 1.0], 3)] == ["3", "4", "2"]


FORK_PRELUDE = """
import os, sys, threading, veskdb

db = veskdb.open(":memory:")
vectors = [[float(i % 97), float(i % 89), float(i % 83), 1.0] for i in range(1000)]
db.set(ids=[f"base{i}" for i in range(len(vectors))], vectors=vectors)
stop = threading.Event()

def keep_writing():
    round = 0
    while not stop.is_set():
        db.set(ids=[f"w{round}_{i}" for i in range(len(vectors))], vectors=vectors)
        round += 1

writer = threading.Thread(target=keep_writing)
writer.start()

def use_in_child():
    # Every kind of call, including the worker pool: a batch build and a batch search.
    before = len(db)
    db.set("child", [1.0, 2.0, 3.0, 4.0])
    db.set(ids=[f"c{i}" for i in range(len(vectors))], vectors=vectors)
    found = db.search_batch([[1.0, 2.0, 3.0, 4.0]], 1)[0][0]["id"]
    return len(db) == before + 1 + len(vectors) and found == "child"
"""


def test_fork_while_another_thread_writes():
    out = run_isolated(FORK_PRELUDE, """
        codes = []
        for _ in range(3):
            pid = os.fork()
            if pid == 0:
                os._exit(0 if use_in_child() else 1)
            codes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        stop.set()
        writer.join()
        db.set("parent", [0.0, 0.0, 0.0, 0.0])
        print(codes, db.search([0.0, 0.0, 0.0, 0.0], 1)[0]["id"])
        """, allocator="malloc")
    assert out == "[0, 0, 0] parent"


def test_multiprocessing_fork_while_another_thread_writes():
    out = run_isolated(FORK_PRELUDE, """
        import multiprocessing
        def child(queue):
            queue.put(use_in_child())
        context = multiprocessing.get_context("fork")
        queue = context.Queue()
        processes = [context.Process(target=child, args=(queue,)) for _ in range(3)]
        for p in processes:
            p.start()
        results = [queue.get() for _ in processes]
        for p in processes:
            p.join()
        stop.set()
        writer.join()
        print(results, [p.exitcode for p in processes])
        """, allocator="malloc")
    assert out == "[True, True, True] [0, 0, 0]"


FORKED_CHILD = """
import os, sys, veskdb

db = veskdb.open(PATH, dimensions=2)
db.enable_text_search()
db.enable_sparse()
db.set([{"id": "a", "vector": [1.0, 0.0], "text": "apple pie"}])
db.set_sparse("s", {1: 1.0})
db.add_edge("a", "s", "rel")
db.flush()

def exit_block():
    with db:
        pass

# Every call that would write the parent's files.
WRITES = {
    "set": lambda: db.set("b", [0.0, 1.0]),
    "set_batch": lambda: db.set(ids=["b", "c"], vectors=[[0.0, 1.0], [1.0, 1.0]]),
    "update": lambda: db.update("a", metadata={"k": 1}),
    "delete": lambda: db.delete("a"),
    "set_sparse": lambda: db.set_sparse("s", {2: 1.0}),
    "add_edge": lambda: db.add_edge("s", "a", "rel"),
    "remove_edge": lambda: db.remove_edge("a", "s", "rel"),
    "flush": db.flush,
    "close": db.close,
    "with_block": exit_block,
    "compact": db.compact,
    "optimize": db.optimize,
    "merge_from": lambda: db.merge_from(veskdb.open(":memory:", dimensions=2)),
    "collection": lambda: db.collection("c"),
}

def refused(call):
    try:
        call()
    except RuntimeError as e:
        return "belongs to the parent process" in str(e)
    return False

ready_read, ready_write = os.pipe()
pid = os.fork()
if pid == 0:
    os.read(ready_read, 1)  # the parent has written since the fork
    print(sorted(name for name, call in WRITES.items() if not refused(call)),
          db.get("a")["id"], [r["id"] for r in db.search_text("apple", 5)],
          [r["id"] for r in db.search_hybrid([1.0, 0.0], "apple", k=1)],
          db.search([1.0, 0.0], 1)[0]["id"], db.sparse_search({1: 1.0}, k=1)[0]["id"],
          db.enable_text_search(), db.enable_sparse(), flush=True)
    sys.exit(0)  # the child's copy is dropped at exit
for i in range(5):
    db.set(f"p{i}", [1.0, float(i)])
os.write(ready_write, b"x")
os.waitpid(pid, 0)
for i in range(5, 10):
    db.set(f"p{i}", [1.0, float(i)])
print([r["id"] for r in db.search_text("apple", 5)], flush=True)
os._exit(0)  # a crash: only the log holds the writes since the fork
"""


def test_forked_child_reads_but_never_writes_the_parents_files(tmp_path):
    path = str(tmp_path / "db")
    out = run_isolated(f"PATH = {path!r}\n", FORKED_CHILD, allocator="malloc")
    assert out.splitlines() == ["[] a ['a'] ['a'] a s None None", "['a']"]
    db = veskdb.open(path)
    assert [i for i in range(10) if db.get(f"p{i}") is None] == []
    assert [r["id"] for r in db.search_text("apple", 5)] == ["a"]
