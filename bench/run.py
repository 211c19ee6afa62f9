#!/usr/bin/env python3
"""End-to-end benchmark: veskdb against hnswlib, faiss, usearch and chromadb on the same data.

    python3 bench/run.py [--quick | --smoke] [--n N] [--dim D] [--queries Q] [--peers a,b,...]
                         [--embeddings] [--metric l2|cosine|ip] [--efs 10,16,...]

Builds one index per engine with the same M and ef_construction, sweeps ef, and prints a markdown
report (also written to bench/results/latest.md). The peers run from bench/.venv, which the first
run creates and fills from bench/requirements.txt; this script then re-runs itself inside it.
--smoke runs veskdb and brute force only on a tiny data set with the current interpreter.
"""

import argparse
import datetime
import os
import platform
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from e2e import environment  # noqa: E402  (needs the path above)

REPO_DIR = environment.BENCH_DIR.parent
RESULTS_FILE = environment.BENCH_DIR / "results" / "latest.md"
DEFAULT_EFS = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256]
BATCH_RECALL = 0.95
SIZES = {  # rows, dimensions, queries, rows inserted one by one
    "full": dict(n=100_000, dim=128, queries=1_000, one_by_one=10_000),
    "quick": dict(n=20_000, dim=128, queries=200, one_by_one=2_000),
    "smoke": dict(n=2_000, dim=32, queries=50, one_by_one=500),
}
PEER_NAMES = ("hnswlib", "faiss", "usearch", "chromadb")


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--quick", action="store_true", help="small sizes, about two minutes")
    mode.add_argument("--smoke", action="store_true",
                      help="tiny check: veskdb and brute force only, current interpreter, no venv")
    parser.add_argument("--n", type=int, help="rows to index")
    parser.add_argument("--dim", type=int, help="dimensions of the clustered data")
    parser.add_argument("--queries", type=int, help="held-out query rows")
    parser.add_argument("--one-by-one", type=int, help="rows inserted one by one (a prefix of the data)")
    parser.add_argument("--clusters", type=int, default=100)
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--metric", choices=("l2", "cosine", "ip"), default="l2",
                        help="metric for the clustered data (sentence embeddings always use cosine)")
    parser.add_argument("--efs", type=comma_ints, default=DEFAULT_EFS, help="ef values to sweep")
    parser.add_argument("--peers", type=comma_peers, default=list(PEER_NAMES),
                        help=f"comma-separated subset of {','.join(PEER_NAMES)}, or none")
    parser.add_argument("--embeddings", action="store_true",
                        help="index all-MiniLM-L6-v2 embeddings of standard-library docstring sentences")
    parser.add_argument("--build-dir", type=Path, default=REPO_DIR / "build",
                        help="directory holding the built veskdb module")
    args = parser.parse_args(argv)
    size = SIZES["smoke" if args.smoke else "quick" if args.quick else "full"]
    for key, value in size.items():
        if getattr(args, key) is None:
            setattr(args, key, value)
    if args.smoke:
        args.peers = []
    return args


def comma_ints(text):
    return sorted(int(part) for part in text.split(","))


def comma_peers(text):
    names = [] if text == "none" else [part for part in text.split(",") if part]
    unknown = set(names) - set(PEER_NAMES)
    if unknown:
        raise argparse.ArgumentTypeError(f"unknown peers: {', '.join(sorted(unknown))}")
    return names


def main(argv):
    args = parse_args(argv)
    if not args.smoke and not environment.running_in_venv():
        extra = [environment.EMBEDDING_REQUIREMENTS] if args.embeddings else []
        environment.reenter_in_venv([environment.PEER_REQUIREMENTS, *extra])
    environment.add_veskdb_to_path(args.build_dir.resolve())

    from e2e import engines, measure, report
    from e2e.exact_search import ExactSearch

    data = load_data(args)
    started = time.perf_counter()
    truth = ExactSearch(data.base, data.metric).nearest(data.queries, measure.K)
    environment.log(f"ground truth in {time.perf_counter() - started:.1f} s")
    plan = measure.Plan(efs=args.efs, one_by_one_rows=args.one_by_one, batch_recall=BATCH_RECALL,
                        highest_recall=max(report.RECALL_TARGETS))
    runs = [run_engine(engines, measure, name, data, truth, plan)
            for name in ["veskdb", *args.peers, "exact"]]
    text = report.render(report.Context("veskdb end-to-end benchmark", facts(args, data)),
                         runs, BATCH_RECALL)
    print(text)
    if not args.smoke:
        RESULTS_FILE.parent.mkdir(exist_ok=True)
        RESULTS_FILE.write_text(text)
        environment.log(f"written to {RESULTS_FILE}")


def load_data(args):
    from e2e import datasets

    started = time.perf_counter()
    if args.embeddings:
        from e2e import sentences

        data = sentences.sentence_embeddings(args.n, args.queries, args.seed)
    else:
        data = datasets.clustered(args.n, args.dim, args.queries, args.clusters, args.seed, args.metric)
    environment.log(f"data ready in {time.perf_counter() - started:.1f} s: {data.description}")
    return data


def run_engine(engines, measure, name, data, truth, plan):
    run = measure.EngineRun(name)
    try:
        engine = engines.load(name)
    except engines.EngineUnavailable as error:
        run.problem = f"unavailable ({error})"
        environment.log(f"{name}: {run.problem}")
        return run
    run.version = engines.version(engine)
    started = time.perf_counter()
    try:
        measure.measure(engine, run, data, truth, plan)
    except Exception as error:  # one engine's fault must not cost the other engines' figures
        run.problem = f"failed ({type(error).__name__}: {error})"
    environment.log(f"{name}: {run.problem or 'done'} in {time.perf_counter() - started:.1f} s")
    return run


def facts(args, data):
    import numpy

    from e2e.measure import K

    return [
        f"data: {data.description}; metric {data.metric}; recall@{K} against exact numpy search",
        "every graph: M = 16, ef_construction = 100; ef swept over "
        + ", ".join(str(ef) for ef in args.efs) + "; the first swept ef reaching each recall "
        "target is reported, never an interpolation",
        f"one-by-one build: the first {min(args.one_by_one, len(data.base)):,} rows, one insert "
        "call per row from Python; bulk build: one call (chromadb: its largest accepted batches) "
        "on every core",
        "single-thread search: one query per call, timed one by one; hnswlib num_threads=1, faiss "
        "omp_set_num_threads(1), usearch threads=1, numpy BLAS limited to 1 thread; veskdb "
        "searches on the calling thread; chromadb picks its own threads",
        "batch search: all queries in one call on 2 threads (veskdb search_batch on its own pool, "
        f"sized by the machine's {os.cpu_count()} cores; hnswlib num_threads=2; faiss OpenMP 2; "
        "usearch threads=2; numpy BLAS 2; chromadb one query call), best of 3",
        "ratios (columns \"x hnswlib\") are this engine's figure divided by hnswlib's from the "
        "same run, at the same recall target; chromadb applies ef_search only when it builds an "
        "index, so it is rebuilt at each ef and its sweep stops at the highest recall target",
        f"machine: {os.cpu_count()} cores ({cpu_model()}), Python {platform.python_version()}, "
        f"numpy {numpy.__version__}; other processes may share the cores; "
        f"run {datetime.datetime.now().isoformat(timespec='minutes')}",
    ]


def cpu_model():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown processor"


if __name__ == "__main__":
    main(sys.argv[1:])
