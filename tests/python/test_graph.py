"""Graph methods: results against a plain-Python reference on random graphs, the hand-checked
cases, argument errors, and edges across reopen, record deletion and compaction."""
import collections
import inspect
import random

import pytest

import veskdb

DIRECTIONS = ["outgoing", "incoming", "both"]


class Reference:
    """The edge store in plain Python: per node, ordered lists of (peer, type, weight)."""

    def __init__(self):
        self.out = collections.defaultdict(list)
        self.inc = collections.defaultdict(list)

    def add(self, a, b, t, w):
        for lists, node, peer in ((self.out, a, b), (self.inc, b, a)):
            records = lists[node]
            for i, (p, rt, _) in enumerate(records):
                if (p, rt) == (peer, t):
                    records[i] = (peer, t, w)
                    break
            else:
                records.append((peer, t, w))

    def remove(self, a, b, t):
        for lists, node, peer in ((self.out, a, b), (self.inc, b, a)):
            records = lists[node]
            i = next(i for i, (p, rt, _) in enumerate(records) if (p, rt) == (peer, t))
            records[i] = records[-1]  # swap-removal
            records.pop()

    def neighbors(self, node, direction, t=None):
        out = [p for p, rt, _ in self.out.get(node, []) if t is None or rt == t]
        inc = [p for p, rt, _ in self.inc.get(node, []) if t is None or rt == t]
        return {"outgoing": out, "incoming": inc, "both": out + inc}[direction]

    def bfs(self, start, direction, depth, t=None):
        """(node, depth) in discovery order, start excluded."""
        seen, queue, found = {start}, collections.deque([(start, 0)]), []
        while queue:
            node, d = queue.popleft()
            if d >= depth:
                continue
            for peer in self.neighbors(node, direction, t):
                if peer not in seen:
                    seen.add(peer)
                    found.append((peer, d + 1))
                    queue.append((peer, d + 1))
        return found

    def shortest_path(self, a, b, direction, depth, t=None):
        if a == b:
            return [a]
        parent, queue = {a: None}, collections.deque([(a, 0)])
        while queue:
            node, d = queue.popleft()
            if d >= depth:
                continue
            for peer in self.neighbors(node, direction, t):
                if peer in parent:
                    continue
                parent[peer] = node
                if peer == b:
                    path = [b]
                    while parent[path[-1]] is not None:
                        path.append(parent[path[-1]])
                    return path[::-1]
                queue.append((peer, d + 1))
        return None

    def edges_among(self, nodes, t=None):
        return {(a, b, rt) for a in nodes for b, rt, _ in self.out.get(a, [])
                if b in nodes and (t is None or rt == t)}


def random_graph(seed, nodes=40, edges=120, removals=20):
    rng = random.Random(seed)
    db, ref = veskdb.open(":memory:"), Reference()
    ids = [f"n{i}" for i in range(nodes)]
    present = []
    for _ in range(edges):
        # Power-law-ish: low identifiers are picked far more often.
        a, b = (ids[min(int(rng.paretovariate(1.2)) - 1, nodes - 1)] for _ in range(2))
        t, w = rng.choice("rs"), rng.randint(0, 16) / 4
        db.add_edge(a, b, t, w)
        ref.add(a, b, t, w)
        present.append((a, b, t))
    for a, b, t in rng.sample(sorted(set(present)), removals):
        assert db.remove_edge(a, b, t)
        ref.remove(a, b, t)
    return db, ref, ids


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_traversals_equal_the_reference_on_random_graphs(seed):
    db, ref, ids = random_graph(seed)
    rng = random.Random(seed)
    for direction in DIRECTIONS:
        for edge_type in [None, "r", "s"]:
            for start in rng.sample(ids, 8):
                assert db.neighbors(start, direction, edge_type) == \
                    ref.neighbors(start, direction, edge_type)
                for depth in [0, 1, 2, 3, 6]:
                    expected = ref.bfs(start, direction, depth, edge_type)
                    assert db.traverse(start, direction, depth, edge_type) == \
                        [n for n, _ in expected]
                    hits = db.traverse_edges(start, direction, depth, edge_type)
                    assert [(h["id"], h["depth"]) for h in hits] == expected
                    for hit in hits:  # each edge exists and touches the node it discovered
                        e = hit["edge"]
                        assert db.get_edge(e["from_id"], e["to_id"], e["edge_type"]) == e
                        assert hit["id"] in (e["from_id"], e["to_id"])
                    sub = db.subgraph(start, depth, direction, edge_type)
                    nodes = {start} | {n for n, _ in expected}
                    assert sorted(sub["node_ids"]) == sorted(nodes)
                    got = [(e["from_id"], e["to_id"], e["edge_type"]) for e in sub["edges"]]
                    assert len(got) == len(set(got))
                    assert set(got) == ref.edges_among(nodes, edge_type)
                    assert all(db.get_edge(*key) == e for key, e in zip(got, sub["edges"]))
                    target = rng.choice(ids)
                    path = ref.shortest_path(start, target, direction, depth, edge_type)
                    assert db.shortest_path(start, target, direction, depth, edge_type) == path
                    assert db.has_path(start, target, direction, depth, edge_type) == \
                        (path is not None)
            group = rng.sample(ids, 3)
            expanded = db.expand(group, direction, edge_type)
            assert len(expanded) == len(set(expanded))
            assert set(expanded) == set(group) | {n for g in group
                                                  for n in ref.neighbors(g, direction, edge_type)}


@pytest.mark.parametrize("seed", [4, 5])
def test_shortest_paths_equal_the_reference_on_larger_graphs(seed):
    # Hubs and many equally short paths: the path must be the one the plain breadth-first search
    # from the source meets first, whichever end the search from both ends meets from.
    rng = random.Random(seed)
    db, ref = veskdb.open(":memory:"), Reference()
    ids = [f"n{i}" for i in range(300)]
    weights = [1 / (rank + 1) ** 0.9 for rank in range(len(ids))]
    for _ in range(900):
        a, b = rng.choices(ids, weights, k=2)
        t = rng.choice("rs")
        db.add_edge(a, b, t)
        ref.add(a, b, t, 1.0)
    lengths = collections.Counter()
    for direction in DIRECTIONS:
        for edge_type in [None, "r"]:
            for _ in range(100):
                a, b = rng.choice(ids), rng.choice(ids)
                depth = rng.choice([3, 4, 10])
                path = ref.shortest_path(a, b, direction, depth, edge_type)
                assert db.shortest_path(a, b, direction, depth, edge_type) == path
                assert db.has_path(a, b, direction, depth, edge_type) == (path is not None)
                lengths[len(path or [])] += 1
    assert sum(n for length, n in lengths.items() if length >= 4) > 100  # mostly long paths


def test_degree_and_edges_equal_the_reference():
    db, ref, ids = random_graph(9)
    for node in ids:
        for edge_type in [None, "r"]:
            out = [(p, t) for p, t, _ in ref.out.get(node, []) if edge_type in (None, t)]
            inc = [(p, t) for p, t, _ in ref.inc.get(node, []) if edge_type in (None, t)]
            loops = sum(p == node for p, _ in inc)
            assert db.node_degree(node, "outgoing", edge_type) == len(out)
            assert db.node_degree(node, "incoming", edge_type) == len(inc)
            assert db.node_degree(node, "both", edge_type) == len(out) + len(inc) - loops
            both = db.get_edges(node, "both", edge_type)
            assert [(e["to_id"], e["edge_type"]) for e in both[:len(out)]] == out
            assert [(e["from_id"], e["edge_type"]) for e in both[len(out):]] == \
                [(p, t) for p, t in inc if p != node]
    assert db.edge_count() == sum(len(v) for v in ref.out.values())


def graph(*edges, typed=None):
    db = veskdb.open(":memory:")
    for a, b in edges:
        db.add_edge(a, b, "r")
    for a, b, t in typed or []:
        db.add_edge(a, b, t)
    return db


def test_hand_checked_cases():
    cycle = graph(("a", "b"), ("b", "c"), ("c", "a"))
    assert cycle.traverse("a", "outgoing", 2) == ["b", "c"]
    assert cycle.traverse("a", max_depth=5) == ["b", "c"]
    assert cycle.traverse("a", "incoming", 1) == ["c"]
    assert cycle.traverse("a", max_depth=0) == []
    assert graph(("a", "b"), ("b", "a")).neighbors("a", "both") == ["b", "b"]
    loop = graph(("a", "a"))
    assert loop.neighbors("a", "both") == ["a", "a"] and loop.node_degree("a", "both") == 1
    two_types = graph(typed=[("a", "b", "r"), ("a", "b", "s")])
    assert two_types.neighbors("a") == ["b", "b"] and two_types.neighbors("a", edge_type="r") == ["b"]
    chain = graph(("a", "b"), ("b", "c"))
    assert chain.has_path("x", "x", max_depth=0)
    assert not chain.has_path("a", "c", max_depth=1) and chain.has_path("a", "c", max_depth=2)
    assert chain.shortest_path("a", "c") == ["a", "b", "c"]
    assert chain.shortest_path("a", "c", max_depth=1) is None
    assert chain.shortest_path("a", "a") == ["a"]
    assert graph(("a", "b"), ("b", "c"), ("a", "c")).shortest_path("a", "c") == ["a", "c"]

    def edge(a, b):
        return {"from_id": a, "to_id": b, "edge_type": "r", "weight": 1.0, "metadata": None}
    assert chain.traverse_edges("a", "outgoing", 2) == [
        {"id": "b", "depth": 1, "edge": edge("a", "b")},
        {"id": "c", "depth": 2, "edge": edge("b", "c")}]
    sub = graph(("a", "b"), ("b", "a"), ("b", "c")).subgraph("a", max_depth=1, direction="outgoing")
    assert sorted(sub["node_ids"]) == ["a", "b"]
    assert sorted((e["from_id"], e["to_id"]) for e in sub["edges"]) == [("a", "b"), ("b", "a")]
    assert sorted(graph(("a", "c"), ("b", "c")).expand(["a", "b"], "outgoing")) == ["a", "b", "c"]


def test_answers_after_the_edge_store_is_replaced():
    # close() swaps in an empty store, which numbers the same names afresh: strs kept for the old
    # store's numbers must not come back for the new one's.
    db = graph(("a", "b"), ("b", "c"))
    assert db.traverse("a", max_depth=2) == ["b", "c"]
    db.close()
    db.add_edge("c", "b", "r")
    db.add_edge("b", "a", "r")
    assert db.traverse("c", max_depth=2) == ["b", "a"]
    sub = db.subgraph("c", 2)
    assert sorted(sub["node_ids"]) == ["a", "b", "c"]
    assert sorted((e["from_id"], e["to_id"]) for e in sub["edges"]) == [("b", "a"), ("c", "b")]


def test_a_database_without_edges():
    db = veskdb.open(":memory:")
    assert db.edge_count() == 0 and db.get_edges("x") == [] and db.get_edge("x", "y", "r") is None
    assert db.subgraph("x") == {"node_ids": ["x"], "edges": []}
    assert db.expand(["x", "x"]) == ["x"]
    assert db.edge_types() == [] and db.node_ids() == [] and db.neighbors("x") == []
    assert db.node_degree("x") == 0 and db.traverse("x", max_depth=3) == []
    assert db.has_path("x", "x") and not db.has_path("x", "y") and db.shortest_path("x", "y") is None
    assert db.remove_edge("x", "y", "r") is False
    assert db.add_edges([]) == 0


def test_edge_values_and_replacement():
    db = veskdb.open(":memory:")
    db.add_edge("a", "b", "r")
    db.add_edge("a", "b", "r", weight=2.5, metadata={"since": 2020, "tags": ["x"]})
    assert db.edge_count() == 1
    expected = {"from_id": "a", "to_id": "b", "edge_type": "r", "weight": 2.5,
                "metadata": {"since": 2020, "tags": ["x"]}}
    assert db.get_edge("a", "b", "r") == expected
    assert list(expected) == list(db.get_edge("a", "b", "r"))  # key order
    assert db.get_edges("b", "incoming") == [expected]
    assert db.add_edges([{"from_id": "a", "to_id": "c", "edge_type": "s", "weight": None},
                         {"from_id": "a", "to_id": "c", "edge_type": "s", "metadata": {"k": 1}},
                         {"from_id": "a", "to_id": "b", "edge_type": "r", "weight": 3}]) == 1
    assert db.get_edge("a", "c", "s")["metadata"] == {"k": 1}
    assert db.get_edge("a", "b", "r")["weight"] == 3.0
    assert sorted(db.edge_types()) == ["r", "s"] and sorted(db.node_ids()) == ["a", "b", "c"]
    assert db.remove_edge("a", "b", "r") and not db.remove_edge("a", "b", "r")
    assert sorted(db.node_ids()) == ["a", "b", "c"]  # emptied lists stay until a reopen


@pytest.mark.parametrize("direction", ["OUTGOING", "out", "Both", "", "in"])
def test_invalid_direction(direction):
    db = graph(("a", "b"))
    message = (f"Invalid direction '{direction}'. "
               "Expected 'outgoing', 'incoming', or 'both'.")
    for call in (lambda: db.neighbors("a", direction), lambda: db.traverse("a", direction),
                 lambda: db.get_edges("a", direction), lambda: db.subgraph("a", 1, direction),
                 lambda: db.shortest_path("a", "b", direction), lambda: db.expand(["a"], direction)):
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == message


@pytest.mark.parametrize("missing", ["from_id", "to_id", "edge_type"])
def test_add_edges_with_a_missing_key_stores_nothing(missing):
    db = veskdb.open(":memory:")
    bad = {"from_id": "x", "to_id": "y", "edge_type": "r"}
    del bad[missing]
    with pytest.raises(ValueError, match=f"^Edge dict missing '{missing}'$"):
        db.add_edges([{"from_id": "a", "to_id": "b", "edge_type": "r"}, bad])
    assert db.edge_count() == 0


@pytest.mark.parametrize("call, error", [
    (lambda db: db.add_edge(1, "b", "r"), TypeError),
    (lambda db: db.add_edge("a", "b", "r", weight="heavy"), TypeError),
    (lambda db: db.add_edge("a", "b", "r", metadata=object()), ValueError),
    (lambda db: db.add_edges("ab"), TypeError),
    (lambda db: db.add_edges([("a", "b", "r")]), TypeError),
    (lambda db: db.add_edges([{"from_id": 1, "to_id": "b", "edge_type": "r"}]), TypeError),
    (lambda db: db.add_edges([{"from_id": "a", "to_id": "b", "edge_type": "r",
                               "weight": "x"}]), TypeError),
    (lambda db: db.traverse("a", max_depth=-1), TypeError),
    (lambda db: db.traverse("a", max_depth=1.5), TypeError),
    (lambda db: db.has_path("a", "b", max_depth=-3), TypeError),
    (lambda db: db.subgraph("a", max_depth=-1), TypeError),
    (lambda db: db.get_edges("a", edge_type=5), TypeError),
    (lambda db: db.expand("a"), TypeError),
    (lambda db: db.neighbors("a", direction=None, edge_type=None, extra=1), TypeError),
])
def test_argument_errors(call, error):
    db = veskdb.open(":memory:")
    with pytest.raises(error):
        call(db)
    assert db.edge_count() == 0


def test_text_signatures():
    def signature(name):
        return str(inspect.signature(getattr(veskdb.VectorDatabase, name))).replace("/, ", "")
    assert signature("traverse_edges") == \
        "(self, start_id, direction='outgoing', max_depth=1, edge_type=None)"
    assert signature("subgraph") == "(self, id, max_depth=1, direction='outgoing', edge_type=None)"
    assert signature("add_edge") == "(self, from_id, to_id, edge_type, weight=1.0, metadata=None)"
    assert signature("has_path") == \
        "(self, from_id, to_id, direction='outgoing', max_depth=10, edge_type=None)"


def edge_set(db):
    return sorted((e["from_id"], e["to_id"], e["edge_type"], e["weight"], str(e["metadata"]))
                  for n in db.node_ids() for e in db.get_edges(n, "outgoing"))


@pytest.mark.parametrize("flush", [True, False])
def test_edges_survive_reopen(tmp_path, flush):
    path = str(tmp_path / "db")
    db = veskdb.open(path, dimensions=2)
    db.add_edge("a", "b", "r", 0.5, {"k": [1, 2]})
    db.add_edges([{"from_id": "b", "to_id": "c", "edge_type": "s"},
                  {"from_id": "c", "to_id": "a", "edge_type": "r", "metadata": None}])
    db.add_edge("x", "y", "r")
    db.remove_edge("x", "y", "r")
    before = edge_set(db)
    if flush:
        db.close()
    else:
        del db  # no flush: the log brings the edges back
    db = veskdb.open(path)
    assert edge_set(db) == before and db.edge_count() == 3
    assert db.traverse("a", max_depth=3) == ["b", "c"]


def test_record_deletion_and_compaction_remove_edges(tmp_path):
    path = str(tmp_path / "db")
    db = veskdb.open(path, dimensions=2)
    db.set(ids=["a", "b", "c"], vectors=[[1, 0], [0, 1], [1, 1]])
    db.flush()
    db.add_edges([{"from_id": s, "to_id": t, "edge_type": "r"}
                  for s, t in [("a", "b"), ("c", "a"), ("b", "c"), ("b", "ghost")]])
    assert db.delete("a") == 1
    assert [(e["from_id"], e["to_id"]) for e in db.get_edges("b")] == \
        [("b", "c"), ("b", "ghost")]
    assert db.edge_count() == 2
    del db
    db = veskdb.open(path)
    assert sorted(e["to_id"] for e in db.get_edges("b", "outgoing")) == ["c", "ghost"]
    assert db.compact() == 1  # the edge to an identifier without a record goes
    assert [e["to_id"] for e in db.get_edges("b", "outgoing")] == ["c"]


def test_compaction_without_deletions_still_drops_edges_to_non_records(tmp_path):
    path = str(tmp_path / "db")
    db = veskdb.open(path, dimensions=2)
    db.set(ids=["a", "b"], vectors=[[1, 0], [0, 1]])
    db.add_edges([{"from_id": "a", "to_id": "b", "edge_type": "r"},
                  {"from_id": "ghost", "to_id": "a", "edge_type": "r"}])
    db.flush()
    assert db.compact() == 0
    assert db.edge_count() == 1
    db.flush()  # the dropped edge is a change of its own: this flush must write it
    del db
    assert veskdb.open(path).edge_count() == 1


def test_edges_are_not_merged(tmp_path):
    db, other = veskdb.open(":memory:", dimensions=2), veskdb.open(":memory:", dimensions=2)
    other.set("a", [1, 0])
    other.add_edge("a", "a", "r")
    assert db.merge_from(other) == 1
    assert db.edge_count() == 0
