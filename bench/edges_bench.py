#!/usr/bin/env python3
"""Graph queries and edge insertion of veskdb against NetworkX on the same graph.

    PYTHONPATH=build python3 bench/edges_bench.py [--edges E] [--nodes N] [--rounds R] [--dir DIR]

The graph: E typed edges (two types) between N identifiers whose degrees follow a power law (end
points drawn with probability proportional to 1 / rank^0.9). NetworkX holds it as a
MultiDiGraph keyed by edge type, the same identity of an edge as veskdb's (source, target,
type). Each query set runs on both engines in rotating order, R rounds; the table gives the median
and best round, and the ratio of the medians. Both sides produce their answer as Python objects:

- traversal to depth 2 and 3 (outgoing; depth 2 also over both directions) from the same starts:
  veskdb traverse() against NetworkX single_source_shortest_path_length with that cutoff;
- shortest paths between random pairs: veskdb shortest_path(max_depth=10) against
  NetworkX shortest_path (a bidirectional search); the path lengths must agree;
- subgraph extraction around the same centers to depth 1 and 2: veskdb subgraph() against the
  NetworkX node set of the same breadth-first search, G.subgraph(...) and its edge list.

Then edge insertion into a persistent database: single add_edge calls (each logged and synced)
and add_edges batches of 10,000 (one sync each), as edges per second (NetworkX has no peer).
"""

import argparse
import os
import statistics
import tempfile
import time

import networkx as nx
import numpy as np

import veskdb


def power_law_edges(count, nodes, seed):
    rng = np.random.default_rng(seed)
    p = 1.0 / np.arange(1, nodes + 1) ** 0.9
    p /= p.sum()
    # Ranks shuffled so that hubs are not simply the lowest identifiers.
    names = np.array([f"n{i}" for i in rng.permutation(nodes)])
    sources = names[rng.choice(nodes, count, p=p)]
    targets = names[rng.choice(nodes, count, p=p)]
    types = np.where(rng.random(count) < 0.5, "a", "b")
    return list(zip(sources.tolist(), targets.tolist(), types.tolist())), names.tolist()


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def veskdb_queries(db):
    return {
        "traverse depth 2": lambda s: [len(db.traverse(x, "outgoing", 2)) for x in s["starts"]],
        "traverse depth 3": lambda s: [len(db.traverse(x, "outgoing", 3)) for x in s["starts"]],
        "traverse depth 2, both": lambda s: [len(db.traverse(x, "both", 2)) for x in s["starts"]],
        "shortest paths": lambda s: [len(p) if (p := db.shortest_path(a, b, max_depth=10)) else 0
                                     for a, b in s["pairs"]],
        "subgraph depth 1": lambda s: [len(db.subgraph(x, 1)["edges"]) for x in s["centers"]],
        "subgraph depth 2": lambda s: [len(db.subgraph(x, 2)["edges"]) for x in s["centers"]],
    }


def nx_queries(g, u):
    def reach(x, depth, graph=g):
        return len(nx.single_source_shortest_path_length(graph, x, cutoff=depth)) - 1

    def path_length(a, b):
        try:
            return len(nx.shortest_path(g, a, b))
        except (nx.NetworkXNoPath, nx.NodeNotFound):
            return 0

    def subgraph_edges(x, depth):
        nodes = nx.single_source_shortest_path_length(g, x, cutoff=depth)
        return len(list(g.subgraph(nodes).edges(keys=True, data=True)))

    return {
        "traverse depth 2": lambda s: [reach(x, 2) for x in s["starts"]],
        "traverse depth 3": lambda s: [reach(x, 3) for x in s["starts"]],
        "traverse depth 2, both": lambda s: [reach(x, 2, u) for x in s["starts"]],
        "shortest paths": lambda s: [path_length(a, b) for a, b in s["pairs"]],
        "subgraph depth 1": lambda s: [subgraph_edges(x, 1) for x in s["centers"]],
        "subgraph depth 2": lambda s: [subgraph_edges(x, 2) for x in s["centers"]],
    }


def insertion(directory, edges, singles):
    path = os.path.join(directory, "ins")
    db = veskdb.open(path, dimensions=4)
    single_time, _ = timed(lambda: [db.add_edge(a, b, t) for a, b, t in edges[:singles]])
    dicts = [{"from_id": a, "to_id": b, "edge_type": t} for a, b, t in edges]
    step = 10_000
    batch_time, _ = timed(lambda: [db.add_edges(dicts[i:i + step])
                                   for i in range(0, len(dicts), step)])
    flush_time, _ = timed(db.flush)
    db.close()
    reopen_time, reopened = timed(lambda: veskdb.open(path))
    assert reopened.edge_count() > 0
    return singles / single_time, len(dicts) / batch_time, flush_time, reopen_time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--starts", type=int, default=20)
    parser.add_argument("--centers", type=int, default=5)
    parser.add_argument("--singles", type=int, default=2000)
    parser.add_argument("--dir")
    args = parser.parse_args()
    directory = args.dir or tempfile.mkdtemp(prefix="vesk_edges_bench_")
    edges, names = power_law_edges(args.edges, args.nodes, 1)

    db = veskdb.open(":memory:")
    dicts = [{"from_id": a, "to_id": b, "edge_type": t} for a, b, t in edges]
    vesk_build, added = timed(lambda: db.add_edges(dicts))
    g = nx.MultiDiGraph()
    nx_build, _ = timed(lambda: g.add_edges_from((a, b, t) for a, b, t in edges))
    u = g.to_undirected(as_view=True)
    assert added == g.number_of_edges(), (added, g.number_of_edges())

    rng = np.random.default_rng(2)
    sources = sorted({a for a, _, _ in edges})
    sets = {
        "starts": [sources[i] for i in rng.choice(len(sources), args.starts, replace=False)],
        "centers": [sources[i] for i in rng.choice(len(sources), args.centers, replace=False)],
        "pairs": [(sources[i], sources[j])
                  for i, j in rng.choice(len(sources), (args.starts * 5, 2))],
    }
    engines = {"veskdb": veskdb_queries(db), "networkx": nx_queries(g, u)}
    times = {name: {q: [] for q in engines["veskdb"]} for name in engines}
    order = list(engines)
    for round_ in range(args.rounds):
        for query in engines["veskdb"]:
            answers = {}
            for name in order[round_ % 2:] + order[:round_ % 2]:
                elapsed, answers[name] = timed(lambda: engines[name][query](sets))
                times[name][query].append(elapsed)
            # Same reach, path lengths and edge counts (subgraphs keep every edge among the nodes).
            assert answers["veskdb"] == answers["networkx"], query

    per_second = insertion(directory, edges[:200_000], args.singles)

    print(f"Graph: {args.edges:,} edges, {len(g):,} nodes, power-law degrees "
          f"(largest out-degree {max(d for _, d in g.out_degree()):,}); "
          f"{args.starts} traversal starts, {len(sets['pairs'])} pairs, {args.centers} subgraph "
          f"centers; median and best of "
          f"{args.rounds} rounds, engines in rotating order.\n")
    print("| query | veskdb median (ms) | veskdb best | NetworkX median (ms) | NetworkX best "
          "| ratio (NetworkX / veskdb) |")
    print("|---|---|---|---|---|---|")
    for query in engines["veskdb"]:
        v, n = times["veskdb"][query], times["networkx"][query]
        print(f"| {query} | {statistics.median(v) * 1e3:.1f} | {min(v) * 1e3:.1f} "
              f"| {statistics.median(n) * 1e3:.1f} | {min(n) * 1e3:.1f} "
              f"| {statistics.median(n) / statistics.median(v):.1f}x |")
    print(f"| load {args.edges:,} edges (in memory) | {vesk_build * 1e3:.0f} | | "
          f"{nx_build * 1e3:.0f} | | {nx_build / vesk_build:.1f}x |")
    single, batched, flush, reopen = per_second
    print(f"\nPersistent insertion: single add_edge {single:,.0f} edges/s (each synced); "
          f"add_edges in batches of 10,000: {batched:,.0f} edges/s; flush of 200,000 edges "
          f"{flush * 1e3:.0f} ms; reopen {reopen * 1e3:.0f} ms.")


if __name__ == "__main__":
    main()
