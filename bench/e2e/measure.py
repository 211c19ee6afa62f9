"""Measures one engine on one data set: build times, memory, the ef sweep and batch throughput.

Timing rules: single-thread figures come from one search call per query, timed one by one with
perf_counter, after a warm-up that is not counted, in the fastest of a few passes; QPS is the number of queries over the sum
of their times. Recall@k is the mean fraction of the exact k nearest found. Build times cover
only the insert calls: bulk on every core, one by one from a single Python loop.
"""

import gc
import time
from dataclasses import dataclass, field
from types import ModuleType

import numpy as np

from e2e.datasets import Dataset

K = 10
BATCH_THREADS = 2
WARM_UP_QUERIES = 20
BATCH_REPEATS = 3
SWEEP_PASSES = 3


@dataclass
class SweepPoint:
    ef: int | None  # None for exact search
    recall: float
    qps: float
    p50_ms: float
    p99_ms: float
    fetched: int | None = None  # rows fetched per search, for a post-filtering engine


@dataclass
class EngineRun:
    name: str
    version: str = ""
    problem: str = ""  # why the engine has no figures ("unavailable: ..." or "failed: ..."), else ""
    note: str = ""
    vector_count: int = 0
    bulk_build_s: float | None = None
    one_by_one_s: float | None = None
    one_by_one_rows: int = 0
    memory_bytes: int | None = None
    memory_source: str = ""
    stored_vector_bytes: int = 0  # full-precision vectors kept beside the index, if any
    sweep: list[SweepPoint] = field(default_factory=list)
    batch_ef: int | None = None
    batch_qps: float | None = None


@dataclass
class Plan:
    efs: list[int]
    one_by_one_rows: int  # 0 skips the one-by-one build
    batch_recall: float | None  # batch throughput is measured at the first ef reaching this
                                # recall; None skips it
    highest_recall: float  # the highest recall target reported


def measure(engine: ModuleType, run: EngineRun, data: Dataset, truth: np.ndarray, plan: Plan):
    """Fills `run` with the engine's figures; exceptions propagate to the caller."""
    run.vector_count = len(data.base)
    index = engine.Index(data.base.shape[1], data.metric, run.vector_count)
    try:
        build_s = timed(lambda: index.add_bulk(data.base))
        # For exact search the "build" only keeps a reference to the array: not a figure to report.
        run.bulk_build_s = build_s if engine.APPROXIMATE else None
        run.memory_bytes, run.memory_source = index.memory()
        if hasattr(index, "stored_vector_bytes"):
            run.stored_vector_bytes = index.stored_vector_bytes()
        run.sweep = sweep(engine, index, data, truth, plan)
        if plan.batch_recall is not None:
            run.batch_ef = batch_ef(run.sweep, plan.batch_recall)
            run.batch_qps = batch_qps(index, data.queries, run.batch_ef)
        run.note = index.note() if hasattr(index, "note") else ""
    finally:
        index.close()
        del index
        gc.collect()
    if engine.APPROXIMATE and plan.one_by_one_rows:
        run.one_by_one_rows = min(plan.one_by_one_rows, len(data.base))
        run.one_by_one_s = one_by_one_build(engine, data, run.one_by_one_rows)


def timed(action) -> float:
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def one_by_one_build(engine: ModuleType, data: Dataset, rows: int) -> float:
    index = engine.Index(data.base.shape[1], data.metric, rows)
    try:
        vectors = data.base[:rows]
        return timed(lambda: [index.add_one(row, vectors[row]) for row in range(rows)])
    finally:
        index.close()


def sweep(engine: ModuleType, index, data: Dataset, truth: np.ndarray, plan: Plan) -> list[SweepPoint]:
    if not engine.APPROXIMATE:
        return [sweep_point(index, data.queries, truth, None)]
    points = []
    for ef in plan.efs:
        points.append(sweep_point(index, data.queries, truth, ef))
        # An engine that rebuilds its index for every ef sweeps only as far as the report needs.
        if getattr(engine, "REBUILDS_PER_EF", False) and points[-1].recall >= plan.highest_recall:
            break
    return points


def sweep_point(index, queries: np.ndarray, truth: np.ndarray, ef: int | None) -> SweepPoint:
    index.configure_search(ef, threads=1)
    return timed_point(index, queries, truth, ef)


def timed_point(index, queries: np.ndarray, truth: np.ndarray, ef: int | None,
                passes: int = SWEEP_PASSES) -> SweepPoint:
    """Figures of the fastest of a few passes over the queries, which evens out interference."""
    for query in queries[:WARM_UP_QUERIES]:
        index.search(query, K)
    latencies, found = min((timed_pass(index, queries) for _ in range(passes)),
                           key=lambda result: result[0].sum())
    return SweepPoint(ef=ef, recall=recall(found, truth), qps=len(queries) / latencies.sum(),
                      p50_ms=1e3 * np.percentile(latencies, 50),
                      p99_ms=1e3 * np.percentile(latencies, 99))


def timed_pass(index, queries: np.ndarray):
    latencies = np.empty(len(queries))
    found = []
    for i, query in enumerate(queries):
        start = time.perf_counter()
        rows = index.search(query, K)
        latencies[i] = time.perf_counter() - start
        found.append(rows)
    return latencies, found


def recall(found, truth: np.ndarray) -> float:
    hits = sum(len(np.intersect1d(np.asarray(rows)[:K], nearest)) for rows, nearest in zip(found, truth))
    return hits / (K * len(truth))


def first_reaching(sweep: list[SweepPoint], target: float) -> SweepPoint | None:
    """The first swept point whose recall reaches `target`; never an interpolation."""
    return next((point for point in sweep if point.recall >= target), None)


def batch_ef(sweep: list[SweepPoint], target: float) -> int | None:
    """The ef for batch throughput: the first reaching `target`, else the largest swept."""
    point = first_reaching(sweep, target) or sweep[-1]
    return point.ef


def batch_qps(index, queries: np.ndarray, ef: int | None) -> float:
    """Best of a few whole-batch runs, which evens out interference from other processes."""
    index.configure_search(ef, threads=BATCH_THREADS)
    index.search_batch(queries[:WARM_UP_QUERIES], K)
    best = min(timed(lambda: index.search_batch(queries, K)) for _ in range(BATCH_REPEATS))
    return len(queries) / best
