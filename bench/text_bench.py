#!/usr/bin/env python3
"""Full-text indexing, BM25 query latency and index size of veskdb against tantivy and bm25s;
hybrid latency.

    python3 bench/text_bench.py [--sizes 100000,1000000] [--queries Q] [--rounds R]
                                [--build-dir DIR]

Documents are short (6 to 16 words) and drawn from a Zipf distribution over the words of the
standard library's docstrings, so term frequencies look like real text; queries are 2 or 3 words
drawn the same way. Every engine indexes the same documents in memory and answers the same
queries, top 10, one at a time from Python, in three forms: the words as typed (any word may
match), every word required ("+a +b"), and a two-word phrase taken from a document ("a b"; bm25s
has no phrases or required words, so it answers the first form only):

- veskdb: `set` of items with a 4-dimensional vector and a "text" (each record also enters the
  vector index), then `flush` (the text commit); `search_text(q, 10)`; `search_hybrid(v, q, 10)`.
- tantivy: a schema with a raw "id" and a default-tokenized "text", a 50 MB writer, commit and
  reload; `searcher.search(parse_query(q), 10)` with the stored ids loaded.
- bm25s: `tokenize` without stemming or stop words, `index`, `retrieve(tokens, k=10)`.

Engines take turns within a size, the first one changing every round; indexing reports its best
round, latency the best median. Index size on disk: veskdb's "text_index" directory after a flush
of a persistent store, tantivy's index directory after its commit and merges, same documents.
Results go to stdout and bench/results/text.md.
"""

import argparse
import gc
import os
import re
import tempfile
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from e2e import environment  # noqa: E402

REPO_DIR = environment.BENCH_DIR.parent
RESULTS_FILE = environment.BENCH_DIR / "results" / "text.md"
WORD = re.compile(r"[a-z0-9]+")
DIM = 4


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--queries", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--build-dir", type=Path, default=REPO_DIR / "build")
    return parser.parse_args()


# Standard-library modules whose docstrings give the vocabulary (importing them has no effect).
VOCABULARY_MODULES = (
    "argparse asyncio base64 bisect calendar cmd codecs collections concurrent.futures "
    "configparser contextlib copy csv dataclasses datetime decimal difflib dis email enum "
    "filecmp fnmatch fractions ftplib functools getopt gettext glob gzip hashlib heapq hmac "
    "html.parser http.client http.server imaplib inspect io ipaddress itertools json logging "
    "lzma mailbox mimetypes multiprocessing numbers operator optparse os pathlib pickle "
    "pkgutil platform plistlib poplib pprint pydoc queue random re sched secrets selectors "
    "shelve shlex shutil signal smtplib socket socketserver sqlite3 ssl statistics string "
    "struct subprocess tarfile tempfile textwrap threading timeit tokenize trace traceback "
    "typing unittest urllib.parse urllib.request uuid warnings weakref xml.dom.minidom "
    "xml.etree.ElementTree zipfile zlib").split()


def vocabulary():
    import importlib
    import pydoc
    import warnings
    counts = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name in VOCABULARY_MODULES:
            module = importlib.import_module(name)
            for obj in [module] + [getattr(module, n, None) for n in dir(module)]:
                doc = pydoc.getdoc(obj) if obj is not None else ""
                for word in WORD.findall(doc.lower()):
                    counts[word] = counts.get(word, 0) + 1
    return [w for w, _ in sorted(counts.items(), key=lambda item: -item[1])]


def corpus(words, n, queries, seed):
    import numpy as np
    rng = np.random.default_rng(seed)
    ranks = np.arange(1, len(words) + 1)
    weights = 1.0 / ranks
    weights /= weights.sum()
    lengths = rng.integers(6, 17, n)
    picks = rng.choice(len(words), size=int(lengths.sum()), p=weights)
    docs, at = [], 0
    for length in lengths:
        docs.append(" ".join(words[i] for i in picks[at:at + length]))
        at += length
    # Queries skip the 50 most frequent words, as people rarely search for "the".
    query_weights = weights.copy()
    query_weights[:50] = 0
    query_weights /= query_weights.sum()
    texts = [" ".join(words[i] for i in rng.choice(len(words), size=rng.integers(2, 4),
                                                   p=query_weights))
             for _ in range(queries)]
    vectors = rng.standard_normal((n, DIM)).astype(np.float32)
    query_vectors = rng.standard_normal((queries, DIM)).astype(np.float32)
    phrases = []
    for doc in rng.choice(n, size=queries):
        doc_words = docs[doc].split()
        at = int(rng.integers(0, len(doc_words) - 1))
        phrases.append(f'"{doc_words[at]} {doc_words[at + 1]}"')
    forms = {"any word": texts,
             "all words": [" ".join("+" + w for w in t.split()) for t in texts],
             "phrase": phrases}
    return docs, vectors, forms, query_vectors


def directory_bytes(path):
    return sum(os.path.getsize(os.path.join(root, name))
               for root, _, names in os.walk(path) for name in names)


class Veskdb:
    name = "veskdb"
    forms = ("any word", "all words", "phrase")

    def __init__(self, docs, vectors, path=":memory:"):
        import veskdb
        self.db = veskdb.open(path)
        self.db.enable_text_search()
        started = time.perf_counter()
        chunk = 10_000
        for start in range(0, len(docs), chunk):
            self.db.set([{"id": str(i), "vector": vectors[i], "text": docs[i]}
                         for i in range(start, min(start + chunk, len(docs)))])
        self.set_seconds = time.perf_counter() - started
        committed = time.perf_counter()
        self.db.flush()
        self.commit_seconds = time.perf_counter() - committed
        self.seconds = time.perf_counter() - started

    def search(self, text):
        return [r["id"] for r in self.db.search_text(text, 10)]

    @staticmethod
    def disk_bytes(docs, vectors, directory):
        engine = Veskdb(docs, vectors, os.path.join(directory, "db"))
        engine.db.close()
        return directory_bytes(os.path.join(directory, "db", "text_index"))

    def hybrid(self, vector, text):
        return [r["id"] for r in self.db.search_hybrid(vector, text, 10)]


class Tantivy:
    name = "tantivy"
    forms = ("any word", "all words", "phrase")

    def __init__(self, docs, vectors, path=None):
        import tantivy
        builder = tantivy.SchemaBuilder()
        builder.add_text_field("id", stored=True, tokenizer_name="raw")
        builder.add_text_field("text", stored=False)
        self.index = tantivy.Index(builder.build(), path=path)
        started = time.perf_counter()
        writer = self.index.writer(50_000_000)
        for i, doc in enumerate(docs):
            writer.add_document(tantivy.Document(id=str(i), text=doc))
        writer.commit()
        writer.wait_merging_threads()
        self.index.reload()
        self.seconds = time.perf_counter() - started
        self.searcher = self.index.searcher()

    def search(self, text):
        query = self.index.parse_query(text, ["text"])
        hits = self.searcher.search(query, 10).hits
        return [self.searcher.doc(address)["id"][0] for _, address in hits]

    @staticmethod
    def disk_bytes(docs, vectors, directory):
        Tantivy(docs, vectors, directory)
        return directory_bytes(directory)


class Bm25s:
    name = "bm25s"
    forms = ("any word",)

    def __init__(self, docs, vectors):
        import bm25s
        self.bm25s = bm25s
        started = time.perf_counter()
        tokens = bm25s.tokenize(docs, stopwords=None, show_progress=False)
        self.retriever = bm25s.BM25()
        self.retriever.index(tokens, show_progress=False)
        self.seconds = time.perf_counter() - started

    def search(self, text):
        documents, _ = self.retriever.retrieve([WORD.findall(text.lower())], k=10,
                                               show_progress=False)
        return [str(i) for i in documents[0]]


def median_latency_ms(function, arguments):
    times = []
    for args in arguments:
        started = time.perf_counter()
        function(*args)
        times.append(time.perf_counter() - started)
    return statistics.median(times) * 1000, statistics.quantiles(times, n=100)[98] * 1000


def run_size(n, words, args, available):
    docs, vectors, forms, query_vectors = corpus(words, n, args.queries, args.seed)
    texts = forms["any word"]
    best = {}
    for round_number in range(args.rounds if n <= 100_000 else 1):
        order = available[round_number % len(available):] + available[:round_number % len(available)]
        for engine_class in order:
            gc.collect()
            try:
                engine = engine_class(docs, vectors)
            except Exception as error:  # noqa: BLE001 - a peer failing to build is reported
                print(f"{engine_class.name}: failed at n={n}: {error}", file=sys.stderr)
                continue
            entry = best.setdefault(engine_class.name, {"index_s": float("inf")})
            entry["index_s"] = min(entry["index_s"], engine.seconds)
            for form in engine.forms:
                latency = median_latency_ms(engine.search, [(t,) for t in forms[form]])
                if latency[0] < entry.get(form, (float("inf"),))[0]:
                    entry[form] = latency
            if isinstance(engine, Veskdb):
                entry["set_s"] = min(entry.get("set_s", float("inf")), engine.set_seconds)
                entry["commit_s"] = min(entry.get("commit_s", float("inf")), engine.commit_seconds)
                hybrid = median_latency_ms(engine.hybrid, list(zip(query_vectors, texts)))
                if hybrid[0] < entry.get("hybrid_ms", float("inf")):
                    entry["hybrid_ms"], entry["hybrid_p99_ms"] = hybrid
            print(f"n={n:,} round {round_number + 1} {engine_class.name}: index "
                  f"{engine.seconds:.1f} s, search median "
                  + ", ".join(f"{form} {entry[form][0]:.3f} ms" for form in engine.forms),
                  flush=True)
            del engine
    for engine_class in available:
        if hasattr(engine_class, "disk_bytes") and engine_class.name in best:
            with tempfile.TemporaryDirectory() as directory:
                best[engine_class.name]["disk_bytes"] = engine_class.disk_bytes(docs, vectors,
                                                                                 directory)
    return best


def main():
    args = parse_args()
    try:
        import bm25s  # noqa: F401
        import tantivy  # noqa: F401
    except ImportError:
        if not environment.running_in_venv():
            environment.reenter_in_venv([environment.PEER_REQUIREMENTS])
    environment.add_veskdb_to_path(args.build_dir.resolve())
    available = [Veskdb]
    for engine_class, module in ((Tantivy, "tantivy"), (Bm25s, "bm25s")):
        try:
            __import__(module)
            available.append(engine_class)
        except ImportError:
            print(f"{module} is not installable here; skipped", file=sys.stderr)
    words = vocabulary()
    lines = ["# Full-text search: veskdb against tantivy and bm25s", "",
             f"Short documents (6-16 Zipf-distributed words from a {len(words):,}-word vocabulary "
             f"of stdlib docstrings), {args.queries} queries of 2-3 words, top 10, one query per "
             "call from Python, in memory.", ""]
    for n in [int(s) for s in args.sizes.split(",")]:
        best = run_size(n, words, args, available)
        vesk = best.get("veskdb", {})
        lines += [f"## {n:,} documents", "",
                  "| engine | query | median ms | p99 ms | median / veskdb's |",
                  "|---|---|---|---|---|"]
        for name, entry in best.items():
            for form in ("any word", "all words", "phrase"):
                if form not in entry:
                    continue
                ratio = entry[form][0] / vesk[form][0] if form in vesk else float("nan")
                lines.append(f"| {name} | {form} | {entry[form][0]:.3f} | {entry[form][1]:.3f} | "
                             f"{ratio:.2f} |")
        lines += ["", "| engine | index s | docs/s | text index on disk MB |", "|---|---|---|---|"]
        for name, entry in best.items():
            size = entry.get("disk_bytes")
            lines.append(f"| {name} | {entry['index_s']:.1f} | {n / entry['index_s']:,.0f} | "
                         + (f"{size / 1e6:.1f} |" if size else "- |"))
        if vesk:
            lines += ["", f"- veskdb index time = `set` with vectors and texts "
                          f"{vesk['set_s']:.1f} s (vector index included) + text commit "
                          f"{vesk['commit_s']:.1f} s ({n / vesk['commit_s']:,.0f} docs/s for the "
                          "text index alone).",
                      f"- veskdb `search_hybrid` at k = 10: median {vesk['hybrid_ms']:.3f} ms, "
                      f"p99 {vesk['hybrid_p99_ms']:.3f} ms.", ""]
        RESULTS_FILE.write_text("\n".join(lines) + "\n")  # kept after every size
    print("\n".join(lines))


if __name__ == "__main__":
    main()
