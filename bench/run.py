#!/usr/bin/env python3
"""End-to-end benchmark: veskdb against hnswlib, faiss, usearch and chromadb on the same data.

    python3 bench/run.py [--quick | --smoke] [--sections unfiltered,filtered,sq8] [--n N] [--dim D]
                         [--queries Q] [--peers a,b,...] [--embeddings] [--metric l2|cosine|ip]
                         [--efs 10,16,...]

Builds one index per engine with the same M and ef_construction, sweeps ef, and prints a markdown
report (also written to bench/results/latest.md) with up to three sections: unfiltered search;
filtered search at 50%, 10% and 1% selectivity; and SQ8 quantization (L2 data only). Beside the
report go recall-QPS charts of the data set (bench/results/recall_qps_<data set>.png, and
recall_qps_filtered_<data set>.png with one panel per selectivity). The peers
run from bench/.venv, which the first run creates and fills from bench/requirements.txt; this
script then re-runs itself inside it. --smoke runs veskdb and brute force only on a tiny data set
with the current interpreter.
"""

import argparse
import datetime
import json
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
SECTION_NAMES = ("unfiltered", "filtered", "sq8")
# The filtered and SQ8 sections report the first ef reaching this recall; costly filtered sweeps
# stop there.
SECTION_RECALL = 0.95


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--quick", action="store_true", help="small sizes, a few minutes")
    mode.add_argument("--smoke", action="store_true",
                      help="tiny check: veskdb and brute force only, current interpreter, no venv")
    parser.add_argument("--sections", type=comma_sections, default=list(SECTION_NAMES),
                        help=f"comma-separated subset of {','.join(SECTION_NAMES)}")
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
    return comma_names([] if text == "none" else text.split(","), PEER_NAMES, "peers")


def comma_sections(text):
    return comma_names(text.split(","), SECTION_NAMES, "sections")


def comma_names(parts, known, what):
    names = [part for part in parts if part]
    unknown = set(names) - set(known)
    if unknown:
        raise argparse.ArgumentTypeError(f"unknown {what}: {', '.join(sorted(unknown))}")
    return names


def main(argv):
    args = parse_args(argv)
    if not args.smoke and not environment.running_in_venv():
        extra = [environment.EMBEDDING_REQUIREMENTS] if args.embeddings else []
        environment.reenter_in_venv([environment.PEER_REQUIREMENTS, *extra])
    environment.add_veskdb_to_path(args.build_dir.resolve())

    from e2e import report

    started = time.perf_counter()
    data = load_data(args)
    truth = unfiltered_truth(data) if {"unfiltered", "sq8"} & set(args.sections) else None
    runners = {"unfiltered": lambda: unfiltered_section(args, data, truth),
               "filtered": lambda: filtered_section(args, data),
               "sq8": lambda: sq8_section(args, data, truth)}
    sections = [runners[name]() for name in SECTION_NAMES if name in args.sections]
    text = report.document("veskdb end-to-end benchmark", facts(args, data), sections)
    print(text)
    environment.log(f"all sections in {time.perf_counter() - started:.0f} s")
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


def unfiltered_truth(data):
    from e2e import measure
    from e2e.exact_search import ExactSearch

    started = time.perf_counter()
    truth = ExactSearch(data.base, data.metric).nearest(data.queries, measure.K)
    environment.log(f"ground truth in {time.perf_counter() - started:.1f} s")
    return truth


def data_set_name(args, data):
    return "embeddings" if args.embeddings else f"clustered_{data.metric}"


def chart_title(args, data):
    rows, dimensions = data.base.shape
    kind = "sentence embeddings" if args.embeddings else "clustered"
    return f"{rows:,} x {dimensions} {kind}, {data.metric}"


def chart_path(args, data, kind):
    """Where a chart goes: beside the markdown results; nowhere for a smoke run."""
    if args.smoke:
        return None
    return RESULTS_FILE.parent / f"recall_qps{kind}_{data_set_name(args, data)}.png"


def unfiltered_section(args, data, truth):
    from e2e import measure, report

    plan = measure.Plan(efs=args.efs, one_by_one_rows=args.one_by_one, batch_recall=BATCH_RECALL,
                        highest_recall=max(report.RECALL_TARGETS))
    runs = measured_runs(["veskdb", *args.peers, "exact"], data, truth, plan)
    if path := chart_path(args, data, ""):
        from e2e import charts

        environment.log(f"chart written to {charts.unfiltered_chart(runs, chart_title(args, data), path)}")
    return report.Section("Unfiltered search", unfiltered_facts(args, data),
                          report.unfiltered_parts(runs, BATCH_RECALL))


def filtered_section(args, data):
    from e2e import filtered, filtered_report, report

    chosen = filtered.selections(len(data.base))
    truths = filtered.ground_truth(data, chosen)
    plan = filtered.FilteredPlan(efs=args.efs, highest_recall=SECTION_RECALL)
    names = [name for name in filtered.ENGINES if name not in PEER_NAMES or name in args.peers]
    contenders = []

    def built(engine, run):
        contender = filtered.Contender(engine, run)
        contenders.append(contender)
        filtered.build(contender, data)

    runs = [run_engine(filtered.FilteredRun(name), built) for name in names]
    for round_number in range(filtered.ROUNDS):
        # The engines take turns, starting one further each round.
        shift = round_number % max(len(contenders), 1)
        for contender in contenders[shift:] + contenders[:shift]:
            if contender.run.problem:
                continue
            run_engine_round(contender, lambda: filtered.measure_round(contender, data, chosen,
                                                                       truths, plan))
    for contender in contenders:
        filtered.close(contender)
    if path := chart_path(args, data, "_filtered"):
        from e2e import charts

        labels = [selection.label for selection in chosen]
        environment.log("chart written to "
                        f"{charts.filtered_chart(runs, labels, chart_title(args, data), path)}")
    return report.Section("Filtered search", filtered_facts(chosen),
                          filtered_report.parts(runs))


def run_engine_round(contender, measure):
    """One round of a built engine; a failure is recorded in its run, which then sits out."""
    started = time.perf_counter()
    try:
        measure()
    except Exception as error:  # one engine's fault must not cost the other engines' figures
        contender.run.problem = f"failed ({type(error).__name__}: {error})"
    environment.log(f"{contender.run.name}: {contender.run.problem or 'round done'} in "
                    f"{time.perf_counter() - started:.1f} s")


def sq8_section(args, data, truth):
    from e2e import measure, report, sq8_report

    if data.metric != "l2":
        return report.Section("SQ8 quantization", [f"skipped: veskdb quantizes L2 stores only, the "
                                                   f"data's metric is {data.metric}"], [])
    plan = measure.Plan(efs=args.efs, one_by_one_rows=0, batch_recall=None, highest_recall=SECTION_RECALL)
    names = ["veskdb", "veskdb-sq8"] + (["faiss-sq8"] if "faiss" in args.peers else [])
    runs = measured_runs(names, data, truth, plan)
    return report.Section("SQ8 quantization", sq8_facts(), sq8_report.parts(runs))


def measured_runs(names, data, truth, plan):
    """One unfiltered run per engine name, measured by the same plan."""
    from e2e import measure

    def measure_into(engine, run):
        measure.measure(engine, run, data, truth, plan)

    return [run_engine(measure.EngineRun(name), measure_into) for name in names]


def run_engine(run, measure_into):
    """Loads the engine named by `run` and lets measure_into(engine, run) fill it; a missing or
    failing engine is recorded in run.problem."""
    from e2e import engines

    try:
        engine = engines.load(run.name)
    except engines.EngineUnavailable as error:
        run.problem = f"unavailable ({error})"
        environment.log(f"{run.name}: {run.problem}")
        return run
    run.version = engines.version(engine)
    started = time.perf_counter()
    try:
        measure_into(engine, run)
    except Exception as error:  # one engine's fault must not cost the other engines' figures
        run.problem = f"failed ({type(error).__name__}: {error})"
    environment.log(f"{run.name}: {run.problem or 'done'} in {time.perf_counter() - started:.1f} s")
    return run


def facts(args, data):
    import numpy

    from e2e.measure import K

    return [
        f"data: {data.description}; metric {data.metric}; recall@{K} against exact numpy search",
        "every graph: M = 16, ef_construction = 100; ef swept over "
        + ", ".join(str(ef) for ef in args.efs) + "; the first swept ef reaching each recall "
        "target is reported, never an interpolation",
        "single-thread search: one query per call, timed one by one, fastest of 3 passes; hnswlib "
        "num_threads=1, faiss omp_set_num_threads(1), usearch threads=1, numpy BLAS limited to 1 "
        "thread; veskdb searches on the calling thread; chromadb picks its own threads",
        f"machine: {os.cpu_count()} cores ({cpu_model()}), Python {platform.python_version()}, "
        f"numpy {numpy.__version__}; other processes may share the cores; "
        f"run {datetime.datetime.now().isoformat(timespec='minutes')}",
    ]


def unfiltered_facts(args, data):
    return [
        f"one-by-one build: the first {min(args.one_by_one, len(data.base)):,} rows, one insert "
        "call per row from Python; bulk build: one call (chromadb: its largest accepted batches) "
        "on every core",
        "batch search: all queries in one call on 2 threads (veskdb search_batch on its own pool, "
        f"sized by the machine's {os.cpu_count()} cores; hnswlib num_threads=2; faiss OpenMP 2; "
        "usearch threads=2; numpy BLAS 2; chromadb one query call), best of 3",
        "ratios (columns \"x hnswlib\") are this engine's figure divided by hnswlib's from the "
        "same run, at the same recall target; chromadb applies ef_search only when it builds an "
        "index, so it is rebuilt at each ef and its sweep stops at the highest recall target",
    ]


def filtered_facts(chosen):
    from e2e import filtered

    shares = ", ".join(f"{json.dumps(selection.where)} keeps {len(selection.rows):,} rows ({selection.label})"
                       for selection in chosen)
    return [
        f"metadata: every base row gets {{\"{filtered.FIELD}\": b}} with b drawn uniformly from "
        f"0..{filtered.BUCKETS - 1} by a generator of its own (seed {filtered.BUCKET_SEED}), so the "
        "filter is independent of the clusters and of the row number; " + shares,
        "veskdb: db.search(q, k=10, ef=E, filter=...) with the metadata given at insert; "
        "veskdb-postfilter: unfiltered db.search(q, k=F, ef=F) on the same store with "
        "F = ceil(E / selectivity) (at most every row), keeping the first 10 matching hits; "
        "hnswlib: knn_query's filter callable (a Python list lookup per candidate); faiss: "
        "SearchParametersHNSW with an IDSelectorBitmap; chromadb: query's where; exact: numpy "
        "brute force over the matching rows, which is also the ground truth; usearch has no "
        "filtered adapter here",
        "build time: the bulk insert with the metadata (made beforehand) on every core; hnswlib and "
        "faiss take no metadata, the selection is handed to them at search time",
        f"rounds: every engine is built first; then in each of {filtered.ROUNDS} rounds every engine "
        "sweeps in turn (the order rotating by one each round) and each point keeps its fastest "
        "round; a slow engine (chromadb) is swept in the first round only",
        "every engine sweeps the whole ef list, except that veskdb-postfilter (whose fetch grows "
        f"as ef / selectivity) and chromadb (rebuilt at each ef) stop a filter's sweep at the first "
        f"ef reaching recall {SECTION_RECALL:.2f}; chromadb, at tens of filtered queries per second "
        f"or fewer, is timed on the first {filtered.SLOW_ENGINE_QUERIES} queries in one pass",
        "goal: at 1% selectivity veskdb's filtered search reaches at least 3x the QPS of "
        "post-filtering at equal recall; at every selectivity at least the QPS of faiss with its "
        "bitmap selector at equal recall",
        "ratios (\"x hnswlib\") divide by hnswlib's filtered figure at the same selectivity and "
        "recall target from the same run",
    ]


def sq8_facts():
    return [
        "veskdb-sq8: veskdb.open(\":memory:\", quantization=\"sq8\") with its defaults, rescoring on "
        "and oversample 3.0; veskdb: the full-precision store; faiss-sq8: IndexHNSWSQ(d, QT_8bit, 16), "
        "efConstruction 100, trained on the whole base inside the timed build",
        "index bytes: veskdb info()[\"total_memory_bytes\"], faiss its serialized size; veskdb's "
        "figure is the graph with its vectors or codes, except that info() reports the record "
        "store's vectors (vector_bytes) instead when the index is smaller, as a quantized index "
        "can be: then it is only an upper bound; the store also keeps every full-precision vector "
        "in its records (info()[\"vector_bytes\"], used for rescoring), which the next column adds",
        "ratios (\"x veskdb\") divide by the full-precision veskdb store's figure at the same "
        "recall target; every engine sweeps the whole ef list",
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
