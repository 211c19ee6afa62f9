#!/usr/bin/env python3
"""Search speed of two builds of veskdb on the same stored database, unfiltered and filtered.

    python3 bench/search_path_bench.py --build-dir DIR --base-build-dir DIR
                                       [--n N] [--dim D] [--queries Q] [--ef EF] [--rounds R]
                                       [--workdir DIR]

Writes N clustered vectors with metadata {"cat": i % 100} into a database with the first build
and flushes it; then each build in turn, alternating which goes first from round to round,
searches it in a fresh process that opens the stored database, so both builds search the same
graphs. That process also deletes every 20th record from a copy of the database after opening
it, so that the graphs it searches still hold those records' nodes (a store reopened after
deletes would rebuild its graph instead, differently on every open).
Reports single-thread QPS (best of R rounds) per build, the ratio of the best and of the medians,
and recall@10 against exact search per build. The filters cover the three ways a filter reaches
the graphs: a bitmap of matches ("$in"), a numeric range tested slot by slot ("$lt"), and
evaluation of every record's metadata ("$ne"); the store with deleted records takes the liveness
test instead.
"""

import argparse
import json
import statistics
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

K = 10
CATEGORIES = 100

# (name, store, filter, which records match)
SCENARIOS = [
    ("unfiltered", "clean", None, lambda cat, live: live),
    ("unfiltered, 5% deleted", "deleted", None, lambda cat, live: live),
    ("$in 50% (bitmap)", "clean", {"cat": {"$in": list(range(50))}},
     lambda cat, live: live & (cat < 50)),
    ("$lt 20% (range)", "clean", {"cat": {"$lt": 20}}, lambda cat, live: live & (cat < 20)),
    ("$lt 10% (range)", "clean", {"cat": {"$lt": 10}}, lambda cat, live: live & (cat < 10)),
    ("$ne in $and 9% (evaluated)", "clean",
     {"$and": [{"cat": {"$lt": 10}}, {"cat": {"$ne": 3}}]},
     lambda cat, live: live & (cat < 10) & (cat != 3)),
    ("$ne 99% (evaluated)", "clean", {"cat": {"$ne": 0}}, lambda cat, live: live & (cat != 0)),
]


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", type=Path, required=True, help="the build under test")
    parser.add_argument("--base-build-dir", type=Path, required=True,
                        help="the build compared with")
    parser.add_argument("--n", type=int, default=50_000)
    parser.add_argument("--dim", type=int, default=64)
    parser.add_argument("--queries", type=int, default=300)
    parser.add_argument("--ef", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--workdir", type=Path, default=None)
    return parser.parse_args()


def clustered(n, queries, dim, seed=7):
    rng = np.random.default_rng(seed)
    centers = rng.normal(size=(100, dim)).astype(np.float32)
    base = centers[rng.integers(0, 100, n)] + 0.5 * rng.normal(size=(n, dim)).astype(np.float32)
    probes = centers[rng.integers(0, 100, queries)] + 0.5 * rng.normal(size=(queries, dim))
    return base.astype(np.float32), probes.astype(np.float32)


def run_child(build_dir, *args):
    """Runs this script as a child with `build_dir` first on the path; returns its JSON answer."""
    out = subprocess.run([sys.executable, __file__, "--child", str(build_dir), *map(str, args)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def child_write(path, data_file):
    import veskdb
    data = np.load(data_file)
    base = data["base"]
    ids = [str(i) for i in range(len(base))]
    metadatas = [{"cat": i % CATEGORIES} for i in range(len(base))]
    with veskdb.open(str(path), metric="l2") as db:
        db.set(ids=ids, vectors=base, metadatas=metadatas)
        db.flush()
    return {}


def child_search(clean, copy, data_file, ef):
    import veskdb
    data = np.load(data_file)
    queries = data["queries"]
    answers = {}
    shutil.rmtree(copy.parent, ignore_errors=True)
    shutil.copytree(clean.parent, copy.parent)
    stores = {"clean": veskdb.open(str(clean)), "deleted": veskdb.open(str(copy))}
    stores["deleted"].delete([str(i) for i in range(0, len(data["base"]), 20)])
    for name, store, flt, _ in SCENARIOS:
        db = stores[store]
        kwargs = {"ef": ef} if flt is None else {"ef": ef, "filter": flt}
        for q in queries[:20]:  # warm-up: mapped pages and per-thread buffers
            db.search(q, K, **kwargs)
        started = time.perf_counter()
        found = [[r["id"] for r in db.search(q, K, **kwargs)] for q in queries]
        answers[name] = {"seconds": time.perf_counter() - started, "ids": found}
    return answers


def recall(found, truth):
    hits = sum(len(set(map(int, f)) & set(t)) for f, t in zip(found, truth))
    return hits / (len(truth) * K)


def exact_truth(base, queries, matching):
    rows = np.flatnonzero(matching)
    subset = base[rows]
    truth = []
    for q in queries:
        d = ((subset - q) ** 2).sum(axis=1)
        truth.append(rows[np.argsort(d, kind="stable")[:K]].tolist())
    return truth


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        sys.path.insert(0, sys.argv[2])
        command = sys.argv[3]
        if command == "write":
            answer = child_write(Path(sys.argv[4]), sys.argv[5])
        else:
            answer = child_search(Path(sys.argv[4]), Path(sys.argv[5]), sys.argv[6],
                                  int(sys.argv[7]))
        print(json.dumps(answer))
        return

    args = parse_args()
    workdir = args.workdir or Path(tempfile.mkdtemp(prefix="search_path_bench_"))
    workdir.mkdir(parents=True, exist_ok=True)
    base, queries = clustered(args.n, args.queries, args.dim)
    data_file = workdir / "data.npz"
    np.savez(data_file, base=base, queries=queries)
    clean = workdir / "clean" / "store.vesk"
    deleted = workdir / "deleted" / "store.vesk"
    shutil.rmtree(clean.parent, ignore_errors=True)
    clean.parent.mkdir(parents=True)
    run_child(args.build_dir, "write", clean, data_file)

    builds = {"base": args.base_build_dir, "new": args.build_dir}
    seconds = {b: {} for b in builds}
    ids = {}
    for round_no in range(args.rounds):
        order = list(builds) if round_no % 2 == 0 else list(reversed(builds))
        for b in order:
            answer = run_child(builds[b], "search", clean, deleted, data_file, args.ef)
            for name, outcome in answer.items():
                seconds[b].setdefault(name, []).append(outcome["seconds"])
                ids[(b, name)] = outcome["ids"]

    cats = np.arange(args.n) % CATEGORIES
    print(f"n={args.n} dim={args.dim} queries={args.queries} ef={args.ef} k={K}, "
          f"best of {args.rounds} rounds, single thread\n")
    print("| search | base QPS | new QPS | new/base best | new/base median | base recall@10 "
          "| new recall@10 | same ids |")
    print("|---|---|---|---|---|---|---|---|")
    for name, store, _, matching in SCENARIOS:
        live = np.ones(args.n, dtype=bool)
        if store == "deleted":
            live[::20] = False
        truth = exact_truth(base, queries, matching(cats, live))
        qps = {b: args.queries / min(seconds[b][name]) for b in builds}
        median = {b: statistics.median(seconds[b][name]) for b in builds}
        recalls = {b: recall(ids[(b, name)], truth) for b in builds}
        same = sum(a == b for a, b in zip(ids[("base", name)], ids[("new", name)]))
        print(f"| {name} | {qps['base']:.0f} | {qps['new']:.0f} | {qps['new'] / qps['base']:.3f} "
              f"| {median['base'] / median['new']:.3f} | {recalls['base']:.4f} "
              f"| {recalls['new']:.4f} | {same}/{args.queries} |")


if __name__ == "__main__":
    main()
