"""Full-text search (BM25) and hybrid search by weighted reciprocal rank fusion."""
import inspect
import os
import math
import re
import subprocess
import sys
import warnings
from collections import Counter

import numpy as np
import pytest

import veskdb

NOT_ENABLED = "Text search not enabled. Call enable_text_search() first."


@pytest.fixture
def db():
    db = veskdb.open(":memory:", dimensions=3)
    db.set([
        {"id": "ml", "vector": [1, 0, 0], "text": "Machine learning with neural networks",
         "metadata": {"kind": "ai"}},
        {"id": "dl", "vector": [0.9, 0.1, 0], "text": "Deep learning is machine learning",
         "metadata": {"kind": "ai"}},
        {"id": "cook", "vector": [0, 0, 1], "text": "Cooking pasta with tomato sauce",
         "metadata": {"kind": "food"}},
        {"id": "plain", "vector": [0, 1, 0]},
    ])
    return db


def ids(rows):
    return [row["id"] for row in rows]


def test_writes_are_found_at_once_and_matching_ignores_case_only(db):
    assert db.has_text_search()
    assert set(ids(db.search_text("MACHINE", 10))) == {"ml", "dl"}
    assert db.search_text("learn", 10) == []  # no stemming
    rows = db.search_text("learning", 10)
    assert ids(rows) == ["dl", "ml"]  # two occurrences in a shorter text rank first
    assert rows[0]["score"] > rows[1]["score"] > 0
    assert rows[0]["metadata"] == {"kind": "ai", "text": "Deep learning is machine learning"}
    db.set([{"id": "new", "vector": [0, 0, 1], "text": "fresh pasta"}])
    assert set(ids(db.search_text("pasta", 10))) == {"cook", "new"}


def test_replacement_and_deletion_leave_one_document_per_id(db):
    db.set([{"id": "ml", "vector": [1, 0, 0], "text": "gardening tips"}])
    assert ids(db.search_text("gardening", 10)) == ["ml"]
    assert "ml" not in ids(db.search_text("neural", 10))
    db.update("dl", text="gardening for beginners")
    assert set(ids(db.search_text("gardening", 10))) == {"ml", "dl"}
    assert db.get("dl")["metadata"] == {"kind": "ai", "text": "gardening for beginners"}
    db.delete("ml")
    db.delete_by_filter({"kind": "ai"})
    assert db.search_text("gardening", 10) == []
    assert db.search_text("learning", 10) == []


# Writes that replace or change "ml" without a text: its document goes with its old text.
DROPPING_TEXT = {
    "set": lambda db: db.set("ml", [1, 0, 0], {"kind": "car"}),
    "set items": lambda db: db.set([{"id": "ml", "vector": [1, 0, 0]},
                                    {"id": "z", "vector": [0, 1, 0], "text": "other"}]),
    "set batch": lambda db: db.set(ids=["ml", "y"], vectors=[[1, 0, 0], [0, 1, 0]]),
    "update metadata": lambda db: db.update("ml", metadata={"kind": "car"}),
    "update both": lambda db: db.update("ml", vector=[0, 1, 0], metadata={"kind": "car"}),
    "set_hybrid_sparse": lambda db: db.set_hybrid_sparse("ml", [1, 0, 0], {1: 1.0}),
    "set_sparse": lambda db: db.set_sparse("ml", {1: 1.0}),
}


@pytest.mark.parametrize("write", DROPPING_TEXT.values(), ids=DROPPING_TEXT.keys())
def test_a_write_without_text_drops_the_old_text(db, write):
    write(db)
    assert "ml" not in ids(db.search_text("neural", 10))
    assert ids(db.search_text("deep", 10)) == ["dl"]


def test_a_new_vector_alone_keeps_the_text(db):
    db.update("ml", vector=[0, 1, 0])
    assert ids(db.search_text("neural", 10)) == ["ml"]


def test_a_batch_with_texts_is_written_in_order_up_to_its_first_refused_item():
    vectors = np.random.default_rng(3).standard_normal((1200, 2)).astype(np.float32)
    items = [{"id": str(i), "vector": vectors[i], "text": f"word{i} common"} for i in range(1200)]
    items += [{"id": "5", "vector": vectors[5]},  # drops the text given earlier in the batch
              {"id": "7", "vector": vectors[7], "text": "renamed"},
              {"id": "bad", "vector": [1.0, 2.0, 3.0], "text": "never"},
              {"id": "after", "vector": [0.0, 1.0], "text": "never"}]
    single = veskdb.open(":memory:", dimensions=2)
    with pytest.raises(ValueError) as refused_alone:
        single.set([items[-2]])
    db = veskdb.open(":memory:", dimensions=2)
    with pytest.raises(ValueError) as refused:
        db.set(items)
    assert str(refused.value) == str(refused_alone.value)
    assert len(db) == 1200 and db.get("bad") is None and db.get("after") is None
    assert db.search_text("never", 5) == []
    assert db.search_text("word5", 5) == [] and db.search_text("word7", 5) == []
    assert ids(db.search_text("renamed", 5)) == ["7"]
    assert len(db.search_text("common", 2000)) == 1198
    # Every vector was indexed, by the batch's parallel insert.
    assert all(ids(db.search(vectors[i], 1)) == [str(i)] for i in range(0, 1200, 7))


def test_merged_texts_are_searchable():
    source = veskdb.open(":memory:", dimensions=2)
    source.set([{"id": "a", "vector": [1, 0], "text": "merged words"},
                {"id": "b", "vector": [0, 1], "metadata": {"n": 1}}])
    target = veskdb.open(":memory:", dimensions=2)
    assert target.merge_from(source) == 2
    assert ids(target.search_text("merged", 5)) == ["a"]


CRASH_CHILD = """
import os, sys, veskdb
db = veskdb.open(sys.argv[1], dimensions=2)
db.set([{"id": "old", "vector": [0, 1], "text": "stale words"},
        {"id": "plain", "vector": [1, 1], "text": "plain words"},
        {"id": "moved", "vector": [1, 1], "text": "moved words"}])
db.flush()
# Acknowledged writes, in the log only (a batch with texts is logged as well).
db.set([{"id": "n1", "vector": [1, 0], "text": "zebra crossing"}])
db.delete("old")
db.set("plain", [0, 1], {"k": 1})
db.update("moved", vector=[0.5, 0.5])
db.set([{"id": "b1", "vector": [1, 0], "text": "yak herding"},
        {"id": "b2", "vector": [0, 1], "text": "yak milk"}])
os._exit(0)
"""


def test_text_follows_the_records_recovered_after_a_crash(tmp_path):
    path = str(tmp_path / "db")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, "-c", CRASH_CHILD, path], check=True, env=env)
    for _ in range(2):  # recovered, then as flushed by the first session's searches
        db = veskdb.open(path)
        assert ids(db.search_text("zebra", 5)) == ["n1"]
        assert sorted(ids(db.search_text("yak", 5))) == ["b1", "b2"]
        assert db.search_text("stale", 5) == []
        assert ids(db.search_text("words", 5)) == ["moved"]
        db.close()


def test_update_with_text(db):
    with pytest.raises(RuntimeError, match="Vector with ID 'nope' not found"):
        db.update("nope", text="x")
    with pytest.raises(ValueError, match=re.escape(
            "Cannot provide both 'text' parameter and 'metadata.text' - use one or the other")):
        db.update("ml", metadata={"text": "a"}, text="b")
    db.update("plain", vector=[0, 0.5, 0.5], metadata={"n": 1}, text="violin music")
    record = db.get("plain")
    assert record["vector"] == [0, 0.5, 0.5]
    assert record["metadata"] == {"n": 1, "text": "violin music"}
    assert ids(db.search_text("violin", 3)) == ["plain"]


def test_update_with_text_without_index_keeps_text_in_metadata_only():
    db = veskdb.open(":memory:")
    db.set("a", [1.0, 0.0], {"text": "old"})
    db.update("a", text="new words")
    assert db.get("a")["metadata"] == {"text": "new words"}
    assert not db.has_text_search()


def test_enable_text_search_budget():
    db = veskdb.open(":memory:")
    assert not db.has_text_search()
    with pytest.raises(RuntimeError, match="15000000"):
        db.enable_text_search(14)
    assert not db.has_text_search()
    assert db.enable_text_search(15) is None
    db.enable_text_search(14)  # already enabled: the size is ignored
    db.enable_text_search()
    assert db.has_text_search()
    with pytest.raises(TypeError, match="argument 'buffer_mb'"):
        db.enable_text_search("big")


SEARCH_ERRORS = [
    (lambda db: db.search_text("x", 0), ValueError, "k must be greater than 0"),
    (lambda db: db.search_hybrid([1, 0, 0], "x", k=0), ValueError, "k must be greater than 0"),
    (lambda db: db.search_hybrid([1, 0, 0], "x", alpha=-0.1), ValueError,
     "alpha must be between 0.0 and 1.0, got -0.1"),
    (lambda db: db.search_hybrid([1, 0, 0], "x", alpha=1.5), ValueError,
     "alpha must be between 0.0 and 1.0, got 1.5"),
    (lambda db: db.search_hybrid([1, 0, 0], "x", alpha=float("nan")), ValueError,
     "alpha must be between 0.0 and 1.0, got NaN"),
    (lambda db: db.search_hybrid([1, 0, 0], "x", rrf_k=0), ValueError, "rrf_k must be greater than 0"),
    (lambda db: db.search_hybrid("words"), ValueError,
     "String query requires an embedding function. Pass embedding_fn to open() or provide "
     "(vector, text) arguments."),
    (lambda db: db.search_hybrid([1, 0, 0]), ValueError,
     "query_text is required when query_vector is provided"),
    (lambda db: db.search_hybrid([1, 0], "x"), ValueError,
     "Query vector dimension 2 does not match store dimension 3"),
    (lambda db: db.search_text("title:x", 3), ValueError, "Invalid query: field 'title' does not exist"),
    (lambda db: db.search_text("(x", 3), RuntimeError, "Invalid query: missing ')'"),
    (lambda db: db.search_hybrid([1, 0, 0], '"x'), RuntimeError, "Invalid query: unterminated phrase"),
    (lambda db: db.search_text(3, 3), TypeError, "argument 'query'"),
    (lambda db: db.search_hybrid([1, 0, 0], "x", subscores=1), TypeError, "argument 'subscores'"),
]


@pytest.mark.parametrize("call, error, message", SEARCH_ERRORS)
def test_search_errors(db, call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call(db)


def test_searches_without_text_index():
    db = veskdb.open(":memory:", dimensions=3)
    db.set("a", [1, 0, 0])
    with pytest.raises(RuntimeError, match=re.escape(NOT_ENABLED)):
        db.search_text("x", 3)
    with pytest.raises(RuntimeError, match=re.escape(NOT_ENABLED)):
        db.search_hybrid([1, 0, 0], "x")
    # The dimension is checked before the text index.
    with pytest.raises(ValueError, match="dimension"):
        db.search_hybrid([1, 0], "x")


def test_hybrid_fusion(db):
    rows = db.search_hybrid([1, 0, 0], "machine", k=10, subscores=True)
    by_id = {row["id"]: row for row in rows}
    assert rows[0]["id"] == "ml"
    assert rows[0]["score"] == pytest.approx(float(np.float32(1 / 61)), rel=1e-6)
    assert by_id["ml"]["semantic_score"] == 0.0
    assert by_id["ml"]["keyword_score"] > 0
    assert by_id["plain"]["keyword_score"] is None  # found by the vector search only
    assert by_id["plain"]["metadata"] == {}
    text_only = db.search_hybrid([0, 0, 1], "neural", k=2, alpha=1.0, subscores=True)
    assert [r["id"] for r in text_only][0] == "cook"
    plain = db.search_hybrid([1, 0, 0], "machine", k=2)
    assert len(plain) == 2 and set(plain[0]) == {"id", "score", "metadata"}
    assert db.search_hybrid([0, 0, 1], "pasta", alpha=0.0)[0]["id"] == "cook"
    all_rows = db.search_hybrid([1, 0, 0], "machine", k=100)
    assert len(all_rows) == 4  # fewer documents than k


def test_hybrid_with_filter_drops_text_hits_without_matching_metadata(db):
    db.set([{"id": "bare", "vector": [0, 1, 0], "text": "machine"}])
    db.update("bare", metadata={})  # metadata present but not matching
    rows = db.search_hybrid([0, 1, 0], "machine", k=10, filter={"kind": "ai"}, subscores=True)
    assert {r["id"] for r in rows} == {"ml", "dl"}


def test_string_query_uses_the_embedding_function():
    calls = []

    def embed(texts):
        calls.append(list(texts))
        return [[1.0, 0.0] for _ in texts]

    db = veskdb.open(":memory:", embedding_fn=embed)
    db.set([{"id": "a", "vector": [1, 0], "text": "alpha words"},
            {"id": "b", "vector": [0, 1], "text": "beta words"}])
    rows = db.search_hybrid("beta", subscores=True)
    assert calls == [["beta"]]
    assert {r["id"]: r["keyword_score"] is not None for r in rows} == {"a": False, "b": True}
    rows = db.search_hybrid("beta", query_text="alpha", subscores=True)
    assert [r["id"] for r in rows if r["keyword_score"] is not None] == ["a"]


HOSTILE = [
    'machine" OR "x', "machine*", "^machine", "words:machine", "NEAR(machine learning)",
    "'; DROP TABLE documents; --", "mach\0ine", "\0", '""', "* AND *", "-(-(-machine))",
    "text:text:machine", "1:2", "rank:machine", "+-machine", "\\\"machine", "machine^2 learning~",
    "\ud7ff\U0010ffff", "a" * 100000, "(" * 40 + "machine" + ")" * 40, " ".join(["w"] * 5000),
    "(+machine learning " * 25 + ")" * 25, "AND", "OR OR", "NOT NOT", ")", "+", "text:",
    "machine AND (", "a\tb\nc", "{}[]<>|&!~", "-", "--machine",
]


@pytest.mark.parametrize("query", HOSTILE, ids=range(len(HOSTILE)))
def test_hostile_queries_parse_or_fail_cleanly(db, query):
    try:
        rows = db.search_text(query, 5)
    except (ValueError, RuntimeError) as error:
        assert str(error).startswith("Invalid query: "), str(error)
    else:
        assert isinstance(rows, list)
    assert len(db.search_text("machine", 5)) == 2


def test_text_index_persists_and_reopens(tmp_path):
    path = str(tmp_path / "db")
    db = veskdb.open(path)
    db.set([{"id": "a", "vector": [1.0, 0.0], "text": "durable words"}])
    db.set([{"id": "b", "vector": [0.0, 1.0], "text": "durable too"}])
    db.delete("b")
    assert ids(db.search_text("durable", 5)) == ["a"]  # flushes
    db.close()
    assert (tmp_path / "db" / "text_index").is_dir()
    db = veskdb.open(path)
    assert db.has_text_search()
    assert ids(db.search_text("durable", 5)) == ["a"]
    db.close()

    other = str(tmp_path / "plain")
    db = veskdb.open(other)
    db.set("a", [1.0, 0.0])
    db.close()
    assert not veskdb.open(other).has_text_search()


@pytest.mark.parametrize("name, index_dir", [("db.vesk", "db.vesk.text_index"), ("db", "db/text_index")])
def test_text_index_lives_with_the_database_files(tmp_path, name, index_dir):
    # A path naming the database file itself gets its index beside the file, not below it.
    db = veskdb.open(str(tmp_path / name))
    db.set([{"id": "a", "vector": [1.0, 0.0], "text": "kept words"}])
    db.close()
    assert (tmp_path / index_dir).is_dir()
    assert ids(veskdb.open(str(tmp_path / name)).search_text("kept", 5)) == ["a"]


def test_a_path_never_reads_as_a_uri(tmp_path):
    # The text index's file name is never taken as a URI: a database path beginning with
    # "file:" keeps every file below the directory it names.
    work = tmp_path / "work"
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        os.makedirs("file:" + str(work))
        db = veskdb.open("file:" + str(work) + "/outside#x?mode=memory", dimensions=2)
        db.set([{"id": "a", "vector": [1.0, 0.0], "text": "secret"}])
        db.flush()
        assert ids(db.search_text("secret", 5)) == ["a"]
        db.close()
    finally:
        os.chdir(cwd)
    assert not work.exists()
    inside = tmp_path / ("file:" + str(work)) / "outside#x?mode=memory" / "text_index"
    assert inside.is_dir()


def test_text_search_makes_earlier_writes_durable(tmp_path):
    path = str(tmp_path / "db")
    script = f"""
import os, veskdb
db = veskdb.open({path!r})
db.set([{{"id": "a", "vector": [1.0, 0.0], "text": "kept by the search"}}])
db.search_text("kept", 1)
os._exit(0)  # no close, no flush
"""
    subprocess.run([sys.executable, "-c", script], check=True, env={"PYTHONPATH": ":".join(sys.path)})
    db = veskdb.open(path)
    assert len(db) == 1
    assert ids(db.search_text("kept", 1)) == ["a"]


def test_text_index_is_locked_against_a_second_writer(tmp_path):
    path = str(tmp_path / "db")
    db = veskdb.open(path)
    db.enable_text_search()
    db.close()
    db = veskdb.open(path)
    script = f"""
import veskdb
try:
    veskdb.open({path!r})
except RuntimeError as error:
    print(error)
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env={"PYTHONPATH": ":".join(sys.path)})
    assert "locked" in out.stdout
    db.close()


# --- ranking quality against a reference BM25 over the same tokens ----------------------------

K1, B = 1.2, 0.75
WORD = re.compile(r"[a-z0-9]+")


def stdlib_sentences(limit=4000):
    import argparse, asyncio, collections, email, functools, http.client, inspect as insp
    import itertools, json, logging, os, pathlib, pydoc, string, tarfile, textwrap, typing
    import unittest, urllib.request, zipfile, decimal, datetime, difflib, subprocess as sp
    modules = [argparse, asyncio, collections, email, functools, http.client, insp, itertools,
               json, logging, os, pathlib, pydoc, string, tarfile, textwrap, typing, unittest,
               urllib.request, zipfile, decimal, datetime, difflib, sp]
    seen, out = set(), []
    for module in modules:
        objects = [module] + [getattr(module, n, None) for n in sorted(dir(module))]
        for obj in objects:
            with warnings.catch_warnings():  # deprecated aliases warn when touched
                warnings.simplefilter("ignore")
                doc = inspect.getdoc(obj) if obj is not None else None
            if not doc:
                continue
            for sentence in re.split(r"(?<=[.!?])\s+|\n\s*\n", doc):
                sentence = " ".join(sentence.split())
                if len(sentence) < 20 or not sentence.isascii() or sentence in seen:
                    continue
                seen.add(sentence)
                out.append(sentence)
                if len(out) >= limit:
                    return out
    return out


def reference_top(docs, query_terms, required=(), k=10):
    tokens = [WORD.findall(d.lower()) for d in docs]
    n_docs = len(docs)
    avgdl = sum(map(len, tokens)) / n_docs
    df = Counter(t for toks in tokens for t in set(toks))
    idf = {t: math.log(1 + (n_docs - df[t] + 0.5) / (df[t] + 0.5)) for t in query_terms}
    scored = []
    for i, toks in enumerate(tokens):
        tf = Counter(toks)
        if any(tf[t] == 0 for t in required) or not any(tf[t] for t in query_terms):
            continue
        norm = K1 * (1 - B + B * len(toks) / avgdl)
        score = sum(idf[t] * tf[t] * (K1 + 1) / (tf[t] + norm) for t in query_terms if tf[t])
        scored.append((score, i))
    scored.sort(key=lambda s: -s[0])
    return scored[:k], scored


@pytest.fixture(scope="module")
def corpus():
    docs = stdlib_sentences()
    assert len(docs) >= 2000
    db = veskdb.open(":memory:")
    rng = np.random.default_rng(0)
    db.set([{"id": str(i), "vector": rng.standard_normal(4).tolist(), "text": d}
            for i, d in enumerate(docs)])
    return db, docs


QUERIES = [
    ("return value", ["return", "value"], []),
    ("file path directory", ["file", "path", "directory"], []),
    ("thread lock", ["thread", "lock"], []),
    ("unicode string encoding", ["unicode", "string", "encoding"], []),
    ("socket connection timeout", ["socket", "connection", "timeout"], []),
    ("default argument keyword", ["default", "argument", "keyword"], []),
    ("iterator generator", ["iterator", "generator"], []),
    ("exception raised error", ["exception", "raised", "error"], []),
    ("decimal context precision", ["decimal", "context", "precision"], []),
    ("+file path", ["file", "path"], ["file"]),
    ("+test +case assertion", ["test", "case", "assertion"], ["test", "case"]),
]


@pytest.mark.parametrize("query, terms, required", QUERIES, ids=[q[0] for q in QUERIES])
def test_bm25_agrees_with_reference(corpus, query, terms, required):
    db, docs = corpus
    top, everything = reference_top(docs, terms, required)
    rows = db.search_text(query, 10)
    assert len(rows) == len(top)
    reference_score = {str(i): s for s, i in everything}
    for row, (score, _) in zip(rows, top):
        # Same scores rank for rank; ties may order differently, but every returned document
        # carries its reference score.
        assert row["score"] == pytest.approx(score, rel=1e-5)
        assert row["score"] == pytest.approx(reference_score[row["id"]], rel=1e-5)
