"""Crash harness: a child process writes at random and is killed with SIGKILL at a random moment;
the parent reopens the database and checks what survived.

The child says "R" once it has opened the database, then prints every operation before it starts ("P ...", "BP ...", "FP", "EP ...") and acknowledges it
after the call returned ("A", "BA", "FA", "EA"), flushing stdout each time. After the kill the parent
replays that transcript against its model and checks the reopened database:

- every acknowledged single write, update and delete holds, with its exact vector and metadata,
  and sparse vector (set_sparse, set_hybrid_sparse; read back through one-dimension sparse
  searches); the one operation in flight may or may not have been applied;
- a batch is never half-visible: its records are all present (exactly) or all absent; a batch
  acknowledged before an acknowledged flush is present, one in flight is absent;
- nothing else appears, and searches (plain and filtered) equal brute force over the records;
- text search agrees with the records: each word finds exactly the records whose last write
  carried a text holding it (the text is kept under the metadata key "text");
- edges (added one by one, in batches - some of 10,000 entries, which fill the log so that the
  next single write checkpoints - and removed, always between live single records) follow the
  same rule as single writes: every acknowledged change holds, of the change in flight any prefix
  may have been applied, and deleting a record takes its edges with it.

With --multi-vector the child writes multi-vector documents (one logged insert each), updates and
deletes them; the reopened store must hold every acknowledged document with the tokens it was
given (exhaustive MaxSim scores equal those computed here) and must take new documents.

Run locally: python3 tests/python/crash_harness.py --kills 500 [--seed N] [--dir D] [--multi-vector]
"""
import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

DIM = 8
SINGLE_IDS = 150
MAX_RECORDS = 1500
SPARSE_DIMS = 12
MV_DIM = 8
MV_CONFIG = {"repetitions": 2, "partition_bits": 2, "d_proj": 4}
WORDS = [f"w{i}" for i in range(12)]


def random_vector(rng):
    # Multiples of 1/1024 are exact in float32, so the stored vector reads back equal.
    return [rng.randint(-1024, 1024) / 1024 for _ in range(DIM)]


def random_sparse(rng):
    # Multiples of 1/8 keep every product and sum of the checks exact in float32.
    dims = sorted(rng.sample(range(SPARSE_DIMS), rng.randint(1, 4)))
    return [[d, rng.randint(-16, 16) / 8] for d in dims]
def random_tokens(rng):
    return [[rng.randint(-64, 64) / 64 for _ in range(MV_DIM)] for _ in range(rng.randint(1, 6))]


def random_text(rng):
    return " ".join(rng.sample(WORDS, 2))


def random_metadata(rng):
    return {"k": rng.randint(0, 4), "f": rng.random(), "s": f"t{rng.randint(0, 9)}"}


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def emit(*parts):
    print(" ".join(parts), flush=True)


def update_step(db, rng, sid):
    """A metadata-only update of a live record (nothing for an absent one)."""
    if not db.exists(sid):
        return
    meta = random_metadata(rng)
    emit("P", "update", sid, compact(meta))
    db.update(sid, metadata=meta)
    emit("A")


def delete_step(db, sid):
    emit("P", "delete", sid)
    db.delete(sid)
    emit("A")


def child_multi_vector(path, seed):
    import veskdb

    rng = random.Random(seed)
    db = veskdb.open(path, dimensions=MV_DIM, multi_vector=MV_CONFIG)
    emit("R")
    while True:
        op = rng.random()
        sid = f"s{rng.randrange(SINGLE_IDS)}"
        if op < 0.55:
            tokens, meta = random_tokens(rng), random_metadata(rng)
            emit("P", "set", sid, compact(tokens), compact(meta))
            db.set([{"id": sid, "vectors": tokens, "metadata": meta}])
            emit("A")
        elif op < 0.75:
            update_step(db, rng, sid)
        elif op < 0.97:
            delete_step(db, sid)
        else:
            db.flush()  # compacts most times: many replacements and deletes


def random_edges(rng, live, count):
    """[from, to, type, weight, metadata] between live records; weights exact in float32."""
    return [[rng.choice(live), rng.choice(live), rng.choice("rs"), rng.randint(0, 64) / 8,
             rng.choice([None, {"n": rng.randint(0, 9)}])] for _ in range(count)]


def edges_of(change):
    if "seed" in change:
        return random_edges(random.Random(change["seed"]), change["live"], change["count"])
    return change["edges"]


def add_edges(db, edges):
    db.add_edges([dict(zip(("from_id", "to_id", "edge_type", "weight", "metadata"), edge))
                  for edge in edges])


def edge_step(db, rng):
    live = [sid for sid in (f"s{i}" for i in range(SINGLE_IDS)) if db.exists(sid)]
    if len(live) < 2:
        return
    op = rng.random()
    if op < 0.5:
        (edge,) = random_edges(rng, live, 1)
        emit("EP", compact({"op": "add", "edges": [edge]}))
        db.add_edge(*edge)
    elif op < 0.75:
        (edge,) = random_edges(rng, live, 1)
        emit("EP", compact({"op": "remove", "edges": [edge]}))
        db.remove_edge(*edge[:3])
    elif op < 0.9:
        edges = random_edges(rng, live, rng.randint(1, 40))
        emit("EP", compact({"op": "add", "edges": edges}))
        add_edges(db, edges)
    else:
        # Described by its seed: the transcript goes through a pipe the parent reads only later.
        bulk = {"op": "add", "seed": rng.randrange(1 << 30), "live": live, "count": 10000}
        emit("EP", compact(bulk))
        add_edges(db, edges_of(bulk))
    emit("EA")


def child(path, cycle, seed):
    import veskdb

    rng = random.Random(seed)
    db = veskdb.open(path, dimensions=DIM)
    emit("R")
    for step in range(100000):
        if rng.random() < 0.2:
            edge_step(db, rng)
            continue
        op = rng.random()
        sid = f"s{rng.randrange(SINGLE_IDS)}"
        if rng.random() < 0.2:
            sparse_step(db, rng, sid)
            continue
        if op < 0.45:
            set_step(db, rng, sid)
        elif op < 0.6:
            update_step(db, rng, sid)
        elif op < 0.75:
            delete_step(db, sid)
        elif op < 0.9:
            records = {f"b{cycle}_{step}_{i}": random_vector(rng)
                       for i in range(rng.randint(1, 40))}
            emit("BP", compact(records))
            db.set(ids=list(records), vectors=list(records.values()),
                   metadatas=[{"k": i % 5} for i in range(len(records))])
            emit("BA")
        else:
            emit("FP")
            db.flush()
            emit("FA")


def set_step(db, rng, sid):
    """A single write, one in three with a text (which the record's metadata keeps as "text")."""
    vec, meta = random_vector(rng), random_metadata(rng)
    text = random_text(rng) if rng.random() < 0.3 else None
    emit("P", "set", sid, compact(vec), compact(dict(meta, text=text) if text else meta))
    if text:
        db.set([{"id": sid, "vector": vec, "metadata": meta, "text": text}])
    else:
        db.set(sid, vec, meta)
    emit("A")


def sparse_step(db, rng, sid):
    """set_sparse on a live record, or set_hybrid_sparse on any id."""
    sparse, meta = random_sparse(rng), random_metadata(rng)
    if rng.random() < 0.5 and db.exists(sid):
        emit("P", "sparse", sid, compact(sparse), compact(meta))
        db.set_sparse(sid, dict(sparse), meta)
    else:
        vec = random_vector(rng)
        emit("P", "hybrid", sid, compact(vec), compact(sparse), compact(meta))
        db.set_hybrid_sparse(sid, vec, dict(sparse), meta)
    emit("A")


class Model:
    """What the parent knows for certain: the durable state after its own last close."""

    def __init__(self):
        self.singles = {}   # id -> (vector, metadata, sparse pairs or None)
        self.batched = {}   # id -> (vector, metadata, None) of batches known durable
        self.edges = {}     # (from, to, type) -> (weight, metadata)

    def allowed_edge_states(self, transcript):
        """Per edge: the states it may be in after the kill (None: absent)."""
        records, edges = set(self.singles), dict(self.edges)
        pending = None
        for line in transcript:
            kind, _, rest = line.partition(" ")
            if kind in ("P", "EP"):
                pending = (kind, rest)
            elif kind in ("A", "EA") and pending:
                apply_edge_change(records, edges, pending)
                pending = None
        allowed = {key: [value] for key, value in edges.items()}
        if pending:
            # The log replays any prefix of a batch in flight (its entries are synced once, at
            # the end), so every state the batch passes through is allowed.
            for key, value in apply_edge_change(set(records), dict(edges), pending):
                allowed.setdefault(key, [None]).append(value)
        return allowed

    def allowed_single_states(self, transcript):
        """Per single id: the states it may be in after the kill."""
        state = dict(self.singles)
        pending = None
        for line in transcript:
            kind, _, rest = line.partition(" ")
            if kind == "P":
                pending = parse_single(rest)
            elif kind == "A" and pending:
                apply_single(state, pending)
                pending = None
        allowed = {sid: [state.get(sid)] for sid in set(state) | set(self.singles)}
        if pending:
            after = dict(state)
            apply_single(after, pending)
            allowed.setdefault(pending[1], [state.get(pending[1])]).append(after.get(pending[1]))
        return allowed

    @staticmethod
    def batches(transcript):
        """(records, must_be_present, may_be_present) for each batch of the transcript."""
        out = []
        for line in transcript:
            kind, _, rest = line.partition(" ")
            if kind == "BP":
                out.append([json.loads(rest), False, False])
            elif kind == "BA":
                out[-1][2] = True
            elif kind == "FA":
                for batch in out:
                    if batch[2]:
                        batch[1] = True
        return out


def parse_single(rest):
    op, _, args = rest.partition(" ")
    if op == "set":
        sid, vec, meta = args.split(" ", 2)
        return ("set", sid, json.loads(vec), json.loads(meta))
    if op == "update":
        sid, meta = args.split(" ", 1)
        return ("update", sid, None, json.loads(meta))
    if op == "sparse":
        sid, sparse, meta = args.split(" ", 2)
        return ("sparse", sid, None, json.loads(meta), sparse_state(json.loads(sparse)))
    if op == "hybrid":
        sid, vec, sparse, meta = args.split(" ", 3)
        return ("hybrid", sid, json.loads(vec), json.loads(meta), sparse_state(json.loads(sparse)))
    return ("delete", args, None, None)


def sparse_state(pairs):
    return tuple((d, w) for d, w in pairs) or None


def apply_single(state, op):
    kind, sid, vec, meta, *sparse = op
    old_sparse = state[sid][2] if sid in state else None
    if kind == "set":
        state[sid] = (vec, meta, old_sparse)  # the sparse vector follows the record
    elif kind == "update" and sid in state:
        state[sid] = (state[sid][0], meta, old_sparse)
    elif kind == "sparse" and sid in state:
        state[sid] = (state[sid][0], meta, sparse[0])
    elif kind == "hybrid":
        state[sid] = (vec, meta, sparse[0])
    elif kind == "delete":
        state.pop(sid, None)


def apply_edge_change(records, edges, pending):
    """Applies one operation to the edges (and to which single records live); returns the
    (edge, new state) pairs it changed, None for a removed edge."""
    kind, rest = pending
    changed = []
    if kind == "P":
        op = parse_single(rest)
        if op[0] in ("set", "hybrid"):
            records.add(op[1])
        elif op[0] == "delete" and op[1] in records:
            records.discard(op[1])
            for key in [key for key in edges if op[1] in key[:2]]:
                del edges[key]
                changed.append((key, None))
        return changed
    change = json.loads(rest)
    for source, target, edge_type, weight, metadata in edges_of(change):
        key = (source, target, edge_type)
        if change["op"] == "add":
            edges[key] = (weight, metadata)
        else:
            edges.pop(key, None)
        changed.append((key, edges.get(key)))
    return changed


def recovered_edges(db):
    edges = {}
    for node in db.node_ids():
        for edge in db.get_edges(node, "outgoing"):
            key = (edge["from_id"], edge["to_id"], edge["edge_type"])
            edges[key] = (edge["weight"], edge["metadata"])
    assert len(edges) == db.edge_count(), ("edge count", len(edges), db.edge_count())
    return edges


def verify_edges(db, model, transcript, recovered):
    edges = recovered_edges(db)
    allowed = model.allowed_edge_states(transcript)
    for key in set(edges) | set(allowed):
        assert edges.get(key) in allowed.get(key, [None]), (key, edges.get(key), allowed.get(key))
        if key in edges:
            assert key[0] in recovered and key[1] in recovered, ("edge of a deleted record", key)
    return edges


def brute_force(records, query, k, predicate=lambda meta: True):
    scored = sorted((sum((a - b) ** 2 for a, b in zip(vec, query)), rid)
                    for rid, (vec, meta, _) in records.items() if predicate(meta))
    return [rid for _, rid in scored[:k]]


def check_searches(db, records, rng):
    ef = max(200, len(records))
    for _ in range(5):
        query = random_vector(rng)
        got = [r["id"] for r in db.search(query, 10, ef=ef)]
        assert got == brute_force(records, query, 10), ("search", query)
        k = rng.randint(0, 4)
        got = [r["id"] for r in db.search(query, 10, ef=ef, filter={"k": k})]
        assert got == brute_force(records, query, 10, lambda m: m.get("k") == k), ("filter", k)
    if any(sparse for _, _, sparse in records.values()):
        for _ in range(3):
            query = dict(random_sparse(rng))
            k = rng.randint(0, 4)
            expected = {rid: sum(w * query.get(d, 0) for d, w in sparse)
                        for rid, (_, meta, sparse) in records.items()
                        if sparse and meta.get("k") == k and any(d in query for d, _ in sparse)}
            got = db.sparse_search(query, k=len(records), filter={"k": k})
            assert {h["id"]: h["score"] for h in got} == expected, ("sparse", query)


def check_text(db, records):
    """Each word finds exactly the records whose text holds it."""
    if not db.has_text_search():
        return
    for word in WORDS:
        found = {hit["id"] for hit in db.search_text(word, k=MAX_RECORDS * 10)}
        holding = {rid for rid, (_, meta, _) in records.items()
                   if word in str(meta.get("text", "")).split()}
        assert found == holding, ("text search", word, found ^ holding)


def sparse_vectors(db):
    """Every record's sparse vector, read back one dimension at a time."""
    out = {}
    if not db.has_sparse():
        return out
    for d in range(SPARSE_DIMS):
        for hit in db.sparse_search({d: 1.0}, k=MAX_RECORDS * 10):
            out.setdefault(hit["id"], []).append((d, hit["score"]))
    return {rid: tuple(pairs) for rid, pairs in out.items()}


def verify(db, model, transcript, rng):
    """Checks the reopened database against the transcript; returns the recovered records."""
    sparse = sparse_vectors(db)
    recovered = {r["id"]: (r["vector"], r["metadata"], sparse.get(r["id"])) for r in db.items()}
    assert set(sparse) <= set(recovered), "sparse vector without record"
    allowed = model.allowed_single_states(transcript)
    for sid, states in allowed.items():
        got = recovered.get(sid)
        assert any(got == (tuple(s) if s else None) for s in states), (sid, got, states)
    for rid in recovered:
        if rid.startswith("s"):
            assert rid in allowed, ("unexpected single", rid)
    for rid, record in model.batched.items():
        assert recovered.get(rid) == record, ("durable batch record lost", rid)
    seen = set(model.batched)
    for records, must, may in model.batches(transcript):
        present = [rid in recovered for rid in records]
        assert all(present) or not any(present), ("half-visible batch", present)
        assert not must or all(present), "batch acknowledged before a flush is missing"
        assert may or not any(present), "batch in flight is visible"
        for i, (rid, vec) in enumerate(records.items()):
            if rid in recovered:
                assert recovered[rid] == (vec, {"k": i % 5}, None), rid
        seen.update(records)
    unknown = [rid for rid in recovered if not rid.startswith("s") and rid not in seen]
    assert not unknown, ("unexpected records", unknown[:5])
    check_searches(db, recovered, rng)
    check_text(db, recovered)
    return recovered


def maxsim(query, tokens):
    return sum(max(sum(a * b for a, b in zip(q, t)) for t in tokens) for q in query)


def verify_multi_vector(db, model, transcript, rng):
    """Every document in one of its allowed states, its tokens intact; returns the documents."""
    metadata = {r["id"]: r["metadata"] for r in db.items()}
    recovered = {}
    for sid, states in model.allowed_single_states(transcript).items():
        got = metadata.get(sid)
        matching = [s for s in states if (s[1] if s else None) == got]
        assert matching, (sid, got, states)
        if matching[0]:
            recovered[sid] = tuple(matching[0])
    assert set(metadata) == set(recovered), ("unexpected documents", set(metadata) - set(recovered))
    for _ in range(3):
        query = random_tokens(rng)
        results = db.search(query, max(1, len(recovered)))
        assert sorted(r["id"] for r in results) == sorted(recovered)
        for r in results:
            expected = maxsim(query, recovered[r["id"]][0])
            assert abs(-r["distance"] - expected) <= 1e-4 * (1 + abs(expected)), (r, expected)
    # A store whose records and tokens disagree refuses every insert.
    db.set([{"id": "probe", "vectors": random_tokens(rng)}])
    db.delete("probe")
    return recovered


def run(kills, seed, directory, max_delay=0.5, log=None, multi_vector=False):
    import veskdb

    rng = random.Random(seed)
    path = os.path.join(directory, "db")
    model = Model()
    here = os.path.abspath(__file__)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for cycle in range(kills):
        mode = ["--multi-vector"] if multi_vector else []
        proc = subprocess.Popen([sys.executable, here, *mode, "--child", path, str(cycle),
                                 str(rng.randrange(1 << 30))],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
        # Mostly killed while writing; one kill in ten may also land while it opens (recovers).
        first = proc.stdout.readline() if rng.random() < 0.9 else ""  # "R": opened
        time.sleep(rng.uniform(0, max_delay))
        proc.send_signal(signal.SIGKILL)
        # Read through the same buffered reader: it may already hold lines after "R".
        out, err = first + proc.stdout.read(), proc.stderr.read()
        proc.wait()
        assert proc.returncode == -signal.SIGKILL, err
        transcript = out.splitlines()
        if transcript and not out.endswith("\n"):
            transcript.pop()  # a line cut by the kill was never acknowledged in full
        db = veskdb.open(path)
        # A kill tears at most the append in flight, which was never acknowledged: no damage.
        assert db.info()["open_damage"] == [], db.info()["open_damage"]
        if multi_vector:
            recovered = model.singles = verify_multi_vector(db, model, transcript, rng)
        else:
            recovered = verify(db, model, transcript, rng)
            model.edges = verify_edges(db, model, transcript, recovered)
            model.singles = {r: v for r, v in recovered.items() if r.startswith("s")}
            model.batched = {r: v for r, v in recovered.items() if not r.startswith("s")}
            if len(recovered) > MAX_RECORDS:
                db.delete(list(model.batched))
                model.batched = {}
        db.close()
        if log:
            log(f"kill {cycle + 1}/{kills}: {len(transcript)} lines, {len(recovered)} records")
    return kills


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", nargs=3)
    parser.add_argument("--kills", type=int, default=500)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--dir")
    parser.add_argument("--multi-vector", action="store_true")
    args = parser.parse_args()
    if args.child:
        if args.multi_vector:
            child_multi_vector(args.child[0], int(args.child[2]))
        else:
            child(args.child[0], int(args.child[1]), int(args.child[2]))
        return
    directory = args.dir or tempfile.mkdtemp(prefix="vesk_crash_")
    start = time.time()
    run(args.kills, args.seed, directory, log=lambda text: print(text, flush=True),
        multi_vector=args.multi_vector)
    print(f"{args.kills} kills survived in {time.time() - start:.0f} s")


if __name__ == "__main__":
    main()
