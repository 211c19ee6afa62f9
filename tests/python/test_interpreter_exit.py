"""A program may end while other threads are still inside the database."""
import subprocess
import sys

SCRIPT = """
import threading, time
import numpy as np
import veskdb
db = veskdb.open(":memory:")
db.set(ids=[str(i) for i in range(5000)], vectors=np.random.rand(5000, 16).astype(np.float32))
def loop():
    query = np.random.rand(16).astype(np.float32)
    while True:
        db.search(query, 10)
        db.search_batch(np.random.rand(4, 16).astype(np.float32), 5)
for _ in range(3):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.2)
print("done")
"""


def test_exit_with_daemon_threads_searching_ends_cleanly():
    # The threads come back from the store while the interpreter shuts down: they must not take
    # the process down with them (it used to abort: "terminate called without an active
    # exception").
    for _ in range(3):
        run = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True,
                             timeout=120, env={"PYTHONPATH": ":".join(sys.path)})
        assert (run.returncode, run.stdout, run.stderr) == (0, "done\n", "")
