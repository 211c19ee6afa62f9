#!/usr/bin/env python3
"""Full-text indexing, BM25 query latency and index size of veskdb against tantivy and bm25s;
hybrid latency.

    python3 bench/text_bench.py [--sizes 100000,1000000] [--corpora synthetic,docstrings]
                                [--queries Q] [--rounds R] [--build-dir DIR]

Two corpora. "synthetic": short documents (6 to 16 words) drawn from a Zipf distribution over
the words of the standard library's docstrings, so term frequencies look like real text, at each
of --sizes; queries are 2 or 3 words drawn the same way. "docstrings": real text, every distinct
docstring of the installed standard library (bench/docstring_corpus.py) as one document, at its
own size; queries are 2 or 3 of its words, drawn by frequency. Every engine indexes the same
documents and answers the same queries, top 10, one at a time from Python, in three forms: the
words as typed (any word may match), every word required ("+a +b"), and a two-word phrase taken
from a document ("a b"; bm25s has no phrases or required words, so it answers the first form
only):

- veskdb: `set` of items with a 4-dimensional vector and a "text" (each record also enters the
  vector index), then `flush` (the text commit); `search_text(q, 10)`; `search_hybrid(v, q, 10)`.
  The same `set` batches without texts, then `flush`, are timed too ("veskdb vectors only"): the
  difference is the text work, like for like with tantivy's add + commit.
- tantivy: a schema with a raw "id" and a default-tokenized "text", a 50 MB writer, commit and
  reload; `searcher.search(parse_query(q), 10)` with the stored ids loaded.
- bm25s (in memory, at most 100,000 documents): `tokenize` without stemming or stop words,
  `index`, `retrieve(tokens, k=10)`.

Each engine is built twice per round: in memory, and persistent in a temporary directory (veskdb
after its flush, tantivy after its commit and merges), where the index size on disk is taken too
(veskdb's "text_index" directory, tantivy's index directory). Indexing is timed like for like:
veskdb's set + flush against tantivy's add + commit, both from Python, each splitting the words
itself. Engines take turns, the first one changing every round; indexing reports its best round,
latency the best median. Each build and its queries run under the shared build lock
(/tmp/vesk_build.lock) so that no compilation runs beside them; the load average is recorded.
Results go to stdout and bench/results/text.md.
"""

import argparse
import contextlib
import fcntl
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
import docstring_corpus  # noqa: E402

REPO_DIR = environment.BENCH_DIR.parent
RESULTS_FILE = environment.BENCH_DIR / "results" / "text.md"
BUILD_LOCK = "/tmp/vesk_build.lock"
PLACES = ("in memory", "on disk")
FORMS = ("any word", "all words", "phrase")
WORD = re.compile(r"[a-z0-9]+")
DIM = 4


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--corpora", default="synthetic,docstrings")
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


def zipf_weights(count):
    import numpy as np
    weights = 1.0 / np.arange(1, count + 1)
    return weights / weights.sum()


def query_forms(docs, words, weights, queries, rng):
    """The three query forms: 2-3 words drawn by `weights` over `words` (skipping the 50 most
    frequent, as people rarely search for "the"), and two adjacent words of a document."""
    query_weights = weights.copy()
    query_weights[:50] = 0
    query_weights /= query_weights.sum()
    texts = [" ".join(words[i] for i in rng.choice(len(words), size=rng.integers(2, 4),
                                                   p=query_weights))
             for _ in range(queries)]
    phrases = []
    while len(phrases) < queries:
        doc_words = WORD.findall(docs[int(rng.integers(0, len(docs)))].lower())
        if len(doc_words) >= 2:
            at = int(rng.integers(0, len(doc_words) - 1))
            phrases.append(f'"{doc_words[at]} {doc_words[at + 1]}"')
    return {"any word": texts,
            "all words": [" ".join("+" + w for w in t.split()) for t in texts],
            "phrase": phrases}


def synthetic_corpus(words, n, queries, seed):
    import numpy as np
    rng = np.random.default_rng(seed)
    weights = zipf_weights(len(words))
    lengths = rng.integers(6, 17, n)
    picks = rng.choice(len(words), size=int(lengths.sum()), p=weights)
    docs, at = [], 0
    for length in lengths:
        docs.append(" ".join(words[i] for i in picks[at:at + length]))
        at += length
    return docs, query_forms(docs, words, weights, queries, rng)


def docstring_corpus_of(queries, seed):
    import numpy as np
    rng = np.random.default_rng(seed)
    docs = docstring_corpus.docstrings()
    counts = {}
    for doc in docs:
        for word in WORD.findall(doc.lower()):
            counts[word] = counts.get(word, 0) + 1
    words = sorted(counts, key=lambda word: -counts[word])
    weights = np.array([counts[word] for word in words], dtype=float)
    return docs, query_forms(docs, words, weights / weights.sum(), queries, rng)


def directory_bytes(path):
    return sum(os.path.getsize(os.path.join(root, name))
               for root, _, names in os.walk(path) for name in names)


@contextlib.contextmanager
def build_lock():
    """Holds the shared build lock, so that no compilation runs beside a measurement."""
    with open(BUILD_LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


class Veskdb:
    name = "veskdb"
    forms = FORMS
    places = PLACES
    max_docs = None

    def __init__(self, docs, vectors, directory=None):
        import veskdb
        self.path = os.path.join(directory, "db") if directory else ":memory:"
        self.db = veskdb.open(self.path)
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

    def disk_bytes(self):
        return directory_bytes(os.path.join(self.path, "text_index"))

    def hybrid(self, vector, text):
        return [r["id"] for r in self.db.search_hybrid(vector, text, 10)]

    def close(self):
        self.db.close()


class VeskdbVectorsOnly:
    """veskdb's build without the texts (the same `set` batches and flush), so that the text
    work of the Veskdb build is its time less this one's."""
    name = "veskdb vectors only"
    forms = ()
    places = PLACES
    max_docs = None

    def __init__(self, docs, vectors, directory=None):
        import veskdb
        self.path = os.path.join(directory, "db") if directory else ":memory:"
        self.db = veskdb.open(self.path)
        started = time.perf_counter()
        chunk = 10_000
        for start in range(0, len(docs), chunk):
            self.db.set([{"id": str(i), "vector": vectors[i]}
                         for i in range(start, min(start + chunk, len(docs)))])
        self.db.flush()
        self.seconds = time.perf_counter() - started

    def disk_bytes(self):
        return None

    def close(self):
        self.db.close()


class Tantivy:
    name = "tantivy"
    forms = FORMS
    places = PLACES
    max_docs = None

    def __init__(self, docs, vectors, directory=None):
        import tantivy
        builder = tantivy.SchemaBuilder()
        builder.add_text_field("id", stored=True, tokenizer_name="raw")
        builder.add_text_field("text", stored=False)
        self.directory = directory
        self.index = tantivy.Index(builder.build(), path=directory)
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

    def disk_bytes(self):
        return directory_bytes(self.directory)

    def close(self):
        pass


class Bm25s:
    name = "bm25s"
    forms = ("any word",)
    places = ("in memory",)
    max_docs = 100_000

    def __init__(self, docs, vectors, directory=None):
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

    def close(self):
        pass


def median_latency_ms(function, arguments):
    times = []
    for args in arguments:
        started = time.perf_counter()
        function(*args)
        times.append(time.perf_counter() - started)
    return statistics.median(times) * 1000, statistics.quantiles(times, n=100)[98] * 1000


def measure(engine, entry, forms, vectors_and_texts):
    """Keeps in `entry` the best latency of every form (and veskdb's hybrid search)."""
    for form in engine.forms:
        latency = median_latency_ms(engine.search, [(t,) for t in forms[form]])
        if latency[0] < entry.get(form, (float("inf"),))[0]:
            entry[form] = latency
    if isinstance(engine, Veskdb):
        entry["set_s"] = min(entry.get("set_s", float("inf")), engine.set_seconds)
        entry["commit_s"] = min(entry.get("commit_s", float("inf")), engine.commit_seconds)
        hybrid = median_latency_ms(engine.hybrid, vectors_and_texts)
        if hybrid[0] < entry.get("hybrid", (float("inf"),))[0]:
            entry["hybrid"] = hybrid


def run_corpus(docs, forms, args, available, rounds):
    """{(engine name, place): best figures} over `rounds` rounds, engines alternating."""
    import numpy as np
    rng = np.random.default_rng(args.seed)
    vectors = rng.standard_normal((len(docs), DIM)).astype(np.float32)
    query_vectors = rng.standard_normal((args.queries, DIM)).astype(np.float32)
    vectors_and_texts = list(zip(query_vectors, forms["any word"]))
    engines = [e for e in available if e.max_docs is None or len(docs) <= e.max_docs]
    best = {}
    for round_number in range(rounds):
        turn = round_number % len(engines)
        for engine_class in engines[turn:] + engines[:turn]:
            for place in engine_class.places:
                gc.collect()
                with tempfile.TemporaryDirectory() as directory, build_lock():
                    loads = os.getloadavg()[0]
                    try:
                        engine = engine_class(docs, vectors,
                                              directory if place == "on disk" else None)
                    except Exception as error:  # noqa: BLE001 - a peer failing is reported
                        print(f"{engine_class.name} {place}: failed: {error}", file=sys.stderr)
                        continue
                    entry = best.setdefault((engine_class.name, place),
                                            {"index_s": float("inf"), "load": []})
                    entry["index_s"] = min(entry["index_s"], engine.seconds)
                    measure(engine, entry, forms, vectors_and_texts)
                    if place == "on disk":
                        entry["disk_bytes"] = engine.disk_bytes()
                    engine.close()
                    del engine
                    entry["load"] += [loads, os.getloadavg()[0]]
                print(f"{len(docs):,} docs, round {round_number + 1}, {engine_class.name} "
                      f"{place}: index {entry['index_s']:.1f} s, search median "
                      + ", ".join(f"{form} {entry[form][0]:.3f} ms" for form in engine_class.forms),
                      flush=True)
    return best


def ratio(peer, ours):
    return f"{peer / ours:.2f}x" if ours > 0 else "-"


def report(title, n, best):
    """The markdown section of one corpus: latencies, indexing, sizes, hybrid search; every
    ratio is tantivy's figure over veskdb's (above 1: veskdb is faster or smaller)."""
    loads = [load for entry in best.values() for load in entry["load"]]
    lines = [f"## {title}: {n:,} documents", "",
             f"Load average (1 min) during the measurements: {min(loads):.1f} to "
             f"{max(loads):.1f}.", "",
             "| engine | store | query | median ms | p99 ms | tantivy / veskdb |",
             "|---|---|---|---|---|---|"]
    for (name, place), entry in best.items():
        for form in FORMS:
            if form not in entry:
                continue
            peer, ours = best.get(("tantivy", place), {}), best.get(("veskdb", place), {})
            versus = ratio(peer[form][0], ours[form][0]) if form in peer and form in ours else "-"
            lines.append(f"| {name} | {place} | {form} | {entry[form][0]:.3f} | "
                         f"{entry[form][1]:.3f} | {versus if name == 'veskdb' else ''} |")
    lines += ["", "| engine | store | index s | docs/s | tantivy s / veskdb s | "
                  "text index on disk MB | veskdb MB / tantivy MB |",
              "|---|---|---|---|---|---|---|"]
    for (name, place), entry in best.items():
        peer, ours = best.get(("tantivy", place), {}), best.get(("veskdb", place), {})
        rate = ratio(peer["index_s"], ours["index_s"]) if peer and ours else "-"
        size = entry.get("disk_bytes")
        size_ratio = (f"{ours['disk_bytes'] / peer['disk_bytes']:.2f}"
                      if "disk_bytes" in peer and "disk_bytes" in ours else "-")
        lines.append(f"| {name} | {place} | {entry['index_s']:.1f} | {n / entry['index_s']:,.0f} "
                     f"| {rate if name == 'veskdb' else ''} | "
                     + (f"{size / 1e6:.1f}" if size else "-")
                     + f" | {size_ratio if name == 'veskdb' and size else ''} |")
    for place in PLACES:
        vesk = best.get(("veskdb", place))
        vectors_only = best.get(("veskdb vectors only", place))
        peer = best.get(("tantivy", place))
        if vesk and vectors_only:
            text_s = vesk["index_s"] - vectors_only["index_s"]
            versus = f", tantivy s / text s {ratio(peer['index_s'], text_s)}" if peer else ""
            lines.append(f"- veskdb {place}, text work alone: {text_s:.2f} s (set + flush "
                         f"{vesk['index_s']:.2f} s less {vectors_only['index_s']:.2f} s for the "
                         f"same writes without texts){versus}.")
        if vesk:
            lines.append(f"- veskdb {place}: `set` with vectors and texts {vesk['set_s']:.1f} s "
                         f"(vector index included) + text commit {vesk['commit_s']:.1f} s "
                         f"({n / vesk['commit_s']:,.0f} docs/s); `search_hybrid` at k = 10: "
                         f"median {vesk['hybrid'][0]:.3f} ms, p99 {vesk['hybrid'][1]:.3f} ms.")
    return lines + [""]


def main():
    args = parse_args()
    try:
        import bm25s  # noqa: F401
        import tantivy  # noqa: F401
    except ImportError:
        if not environment.running_in_venv():
            environment.reenter_in_venv([environment.PEER_REQUIREMENTS])
    environment.add_veskdb_to_path(args.build_dir.resolve())
    available = [Veskdb, VeskdbVectorsOnly]
    for engine_class, module in ((Tantivy, "tantivy"), (Bm25s, "bm25s")):
        try:
            __import__(module)
            available.append(engine_class)
        except ImportError:
            print(f"{module} is not installable here; skipped", file=sys.stderr)
    corpora = args.corpora.split(",")
    lines = ["# Full-text search: veskdb against tantivy and bm25s", "",
             f"{args.queries} queries per form, top 10, one query per call from Python; see "
             "bench/text_bench.py for the corpora and the engines' settings.", ""]
    jobs = []
    if "synthetic" in corpora:
        words = vocabulary()
        for n in [int(size) for size in args.sizes.split(",")]:
            jobs.append((f"Synthetic ({len(words):,}-word Zipf vocabulary)",
                         lambda n=n: synthetic_corpus(words, n, args.queries, args.seed)))
    if "docstrings" in corpora:
        jobs.append(("Standard-library docstrings",
                     lambda: docstring_corpus_of(args.queries, args.seed)))
    for title, make in jobs:
        docs, forms = make()
        rounds = args.rounds if len(docs) <= 100_000 else 1
        lines += report(title, len(docs), run_corpus(docs, forms, args, available, rounds))
        RESULTS_FILE.write_text("\n".join(lines) + "\n")  # kept after every corpus
    print("\n".join(lines))


if __name__ == "__main__":
    main()
