#!/usr/bin/env python3
"""veskdb's LangChain vector store against LangChain's in-memory store and the Chroma integration.

    python3 bench/langchain_bench.py [--n N] [--queries Q] [--dim D] [--k K] [--batch B]
                                     [--rounds R] [--build-dir DIR]

Every store gets the same fake embeddings (langchain-core's DeterministicFakeEmbedding, D
dimensions) and the cosine metric, and is driven only through the LangChain interface: N texts
with ids and metadata added by add_texts calls of B texts (Chroma refuses more than 5,461 per
call), then Q similarity_search calls of k results, one query at a time. The time of the embedding model alone (the same N + Q texts) is measured too, since
it is part of every store's figures. Recall is the share of the in-memory store's (exact) top k
that a store returns. Runs in bench/.venv (made and filled on the first run from requirements.txt
and requirements-langchain.txt); an engine that does not install is reported as missing. One
round by default; with more, the engines take turns and each keeps its fastest round. Prints a
markdown report, also written to bench/results/langchain.md.
"""

import argparse
import datetime
import gc
import os
import platform
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from e2e import environment  # noqa: E402

REPO_DIR = environment.BENCH_DIR.parent
LANGCHAIN_REQUIREMENTS = environment.BENCH_DIR / "requirements-langchain.txt"
RESULTS_FILE = environment.BENCH_DIR / "results" / "langchain.md"


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=10_000, help="documents added")
    parser.add_argument("--queries", type=int, default=1_000, help="similarity searches")
    parser.add_argument("--dim", type=int, default=384, help="embedding dimensions")
    parser.add_argument("--k", type=int, default=4, help="results per search")
    parser.add_argument("--batch", type=int, default=5_000, help="texts per add_texts call")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--build-dir", type=Path, default=REPO_DIR / "build",
                        help="directory holding the built veskdb module")
    return parser.parse_args()


def make_veskdb(embedding):
    from veskdb.langchain import VeskVectorStore

    return VeskVectorStore(embedding, metric="cosine")


def make_in_memory(embedding):
    from langchain_core.vectorstores import InMemoryVectorStore

    return InMemoryVectorStore(embedding)


def make_chroma(embedding):
    from langchain_chroma import Chroma

    # A fresh collection name per round: the in-process client keeps collections across instances.
    name = f"bench_{time.monotonic_ns()}"
    return Chroma(name, embedding, collection_metadata={"hnsw:space": "cosine"})


# The exhaustive in-memory store searches slowest, so it goes last.
ENGINES = {"veskdb": make_veskdb, "chroma": make_chroma, "in-memory": make_in_memory}


def available_engines():
    found = {}
    for name, module in (("veskdb", "veskdb.langchain"),
                         ("chroma", "langchain_chroma"),
                         ("in-memory", "langchain_core.vectorstores")):
        try:
            __import__(module)
            found[name] = ENGINES[name]
        except ImportError as error:
            environment.log(f"{name} is not available: {error}")
    return found


def run_once(make, embedding, texts, metadatas, ids, queries, k, batch):
    """(add seconds, search seconds, the ids each query found) for one fresh store."""
    store = make(embedding)
    started = time.perf_counter()
    for at in range(0, len(texts), batch):
        store.add_texts(texts[at:at + batch], metadatas[at:at + batch], ids=ids[at:at + batch])
    added = time.perf_counter()
    found = [[doc.id for doc in store.similarity_search(query, k=k)] for query in queries]
    searched = time.perf_counter()
    return added - started, searched - added, found


def recall(found, exact):
    hits = sum(len(set(mine) & set(truth)) for mine, truth in zip(found, exact))
    return hits / max(1, sum(len(truth) for truth in exact))


def main():
    args = parse_args()
    if not environment.running_in_venv():
        environment.reenter_in_venv([environment.PEER_REQUIREMENTS, LANGCHAIN_REQUIREMENTS])
    environment.add_veskdb_to_path(args.build_dir.resolve())
    from langchain_core.embeddings import DeterministicFakeEmbedding

    embedding = DeterministicFakeEmbedding(size=args.dim)
    texts = [f"document {i} on topic {i % 97}" for i in range(args.n)]
    metadatas = [{"topic": i % 97, "n": i} for i in range(args.n)]
    ids = [f"doc{i}" for i in range(args.n)]
    queries = [f"question {j} on topic {j % 97}" for j in range(args.queries)]

    started = time.perf_counter()
    embedding.embed_documents(texts)
    embed_add = time.perf_counter() - started
    started = time.perf_counter()
    for query in queries:
        embedding.embed_query(query)
    embed_search = time.perf_counter() - started

    engines = available_engines()
    names = list(engines)
    best = {name: [float("inf"), float("inf")] for name in names}
    results = {}
    for round_number in range(args.rounds):
        shift = round_number % len(names)
        for name in names[shift:] + names[:shift]:
            gc.collect()
            add, search, found = run_once(engines[name], embedding, texts, metadatas, ids, queries,
                                          args.k, args.batch)
            best[name] = [min(best[name][0], add), min(best[name][1], search)]
            results[name] = found
            environment.log(f"round {round_number + 1}: {name} add {add:.2f} s, "
                            f"search {search:.2f} s")

    exact = results.get("in-memory")
    report = render(args, names, best, results, exact, embed_add, embed_search)
    print(report)
    RESULTS_FILE.write_text(report)


def render(args, names, best, results, exact, embed_add, embed_search):
    def ratio(name, column):
        return best[name][column] / best["veskdb"][column] if "veskdb" in best else float("nan")

    lines = [
        "# LangChain vector stores",
        "",
        f"`python3 bench/langchain_bench.py --n {args.n} --queries {args.queries} --dim {args.dim} "
        f"--batch {args.batch} --rounds {args.rounds}` on {platform.node() or 'this machine'}, "
        f"{os.cpu_count()} cores, {datetime.date.today().isoformat()}.",
        f"{args.n:,} documents added by add_texts calls of {args.batch:,}, then {args.queries:,} similarity_search "
        f"calls with k = {args.k}, through the LangChain interface; DeterministicFakeEmbedding of "
        f"{args.dim} dimensions, cosine metric everywhere. Seconds "
        f"({'fastest of ' + str(args.rounds) + ' rounds' if args.rounds > 1 else 'one run'}); "
        "time / veskdb's time in the ratio columns (above 1: veskdb is faster).",
        "",
        "| store | add (s) | ratio | searches (s) | ratio | searches/s | recall@k vs exact |",
        "|---|---|---|---|---|---|---|",
    ]
    for name in names:
        add, search = best[name]
        found_recall = f"{recall(results[name], exact):.3f}" if exact else "n/a"
        lines.append(f"| {name} | {add:.2f} | {ratio(name, 0):.2f} | {search:.2f} | "
                     f"{ratio(name, 1):.2f} | {args.queries / search:,.0f} | {found_recall} |")
    lines += [
        f"| embedding model alone | {embed_add:.2f} | | {embed_search:.2f} | | | |",
        "",
        "The embedding model's own time is part of every store's add and search figures.",
    ]
    if "chroma" not in names:
        lines.append("The Chroma integration (langchain-chroma) did not install here.")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    main()
