"""Filtered search: the clustered data with an integer "bucket" field per row, searched under
filters that keep 50%, 10% and 1% of the rows.

bucket = row % 100. The generator assigns rows to clusters at random, so every bucket is spread
evenly over all clusters: a filter says nothing about where a vector lies, as with metadata such
as a date or an owner, and the matching rows near a query are as rare as the filter is selective.

Each engine builds one index with the metadata, then sweeps ef; at every ef it searches under
each filter in turn. The ground truth is an exact search over the matching rows. Two kinds of
engine are cut short so that the section stays within minutes: one whose sweep grows costly
(a rebuild per ef, or a post-filter fetching ef / selectivity rows) stops a filter's sweep at
the first ef reaching the highest recall target; one whose filtered search takes milliseconds
to seconds per query (its module sets SLOW_FILTERED_SEARCH) is timed on the first
SLOW_ENGINE_QUERIES queries in a single pass, its recall then being the mean over those.
"""

from dataclasses import dataclass, field
from types import ModuleType

import numpy as np

from e2e.datasets import Dataset
from e2e.exact_search import SubsetSearch
from e2e.measure import K, SWEEP_PASSES, SweepPoint, timed, timed_point

FIELD = "bucket"
BUCKETS = 100
# (label, operator, operand): the filter {FIELD: {operator: operand}} and the fraction it keeps.
FILTERS = (("50%", "$lt", 50), ("10%", "$lt", 10), ("1%", "$eq", 0))
COMPARISONS = {"$lt": np.less, "$eq": np.equal}
ENGINES = ("veskdb", "veskdb-postfilter", "hnswlib", "faiss", "chromadb", "exact")
SLOW_ENGINE_QUERIES = 50


@dataclass
class Selection:
    label: str
    where: dict          # the filter, in the syntax veskdb and chromadb share
    rows: np.ndarray     # the matching base rows, ascending
    mask: np.ndarray     # True for every matching base row


@dataclass
class FilteredRun:
    name: str
    version: str = ""
    problem: str = ""
    build_s: float | None = None
    sweeps: dict[str, list[SweepPoint]] = field(default_factory=dict)  # by selection label


@dataclass
class FilteredPlan:
    efs: list[int]
    highest_recall: float  # a costly sweep stops at the first ef reaching this recall


def bucket_of(rows: np.ndarray) -> np.ndarray:
    return rows % BUCKETS


def selections(row_count: int) -> list[Selection]:
    buckets = bucket_of(np.arange(row_count))
    chosen = []
    for label, operator, operand in FILTERS:
        mask = COMPARISONS[operator](buckets, operand)
        chosen.append(Selection(label, {FIELD: {operator: operand}}, np.flatnonzero(mask), mask))
    return chosen


def metadatas(row_count: int) -> list[dict]:
    return [{FIELD: bucket} for bucket in bucket_of(np.arange(row_count)).tolist()]


def ground_truth(data: Dataset, chosen: list[Selection]) -> dict[str, np.ndarray]:
    return {selection.label: SubsetSearch(data.base, selection.rows, data.metric).nearest(data.queries, K)
            for selection in chosen}


def measure(engine: ModuleType, run: FilteredRun, data: Dataset, chosen: list[Selection],
            truths: dict[str, np.ndarray], plan: FilteredPlan):
    """Fills `run` with the engine's filtered figures; exceptions propagate to the caller."""
    index = engine.FilteredIndex(data.base.shape[1], data.metric, len(data.base))
    try:
        row_metadata = metadatas(len(data.base))
        build_s = timed(lambda: index.add_bulk(data.base, row_metadata))
        run.build_s = build_s if engine.APPROXIMATE else None
        queries, passes = data.queries, SWEEP_PASSES
        if getattr(engine, "SLOW_FILTERED_SEARCH", False):
            queries, passes = queries[:SLOW_ENGINE_QUERIES], 1
        stop_at = plan.highest_recall if costly_sweep(engine) else None
        run.sweeps = sweep(index, queries, chosen, truths, plan.efs if engine.APPROXIMATE else [None],
                           stop_at, passes)
    finally:
        index.close()


def costly_sweep(engine: ModuleType) -> bool:
    return getattr(engine, "REBUILDS_PER_EF", False) or getattr(engine, "FETCHES_EF_PER_SELECTIVITY", False)


def sweep(index, queries: np.ndarray, chosen: list[Selection], truths: dict[str, np.ndarray],
          efs: list[int | None], stop_at: float | None, passes: int) -> dict[str, list[SweepPoint]]:
    """The ef loop is the outer one because changing ef can cost a rebuild (chromadb). A
    selection leaves the sweep once its recall reaches `stop_at`, when that is given."""
    sweeps = {selection.label: [] for selection in chosen}
    pending = list(chosen)
    for ef in efs:
        index.configure_search(ef, threads=1)
        for selection in list(pending):
            index.use_filter(selection)
            point = timed_point(index, queries, truths[selection.label][:len(queries)], ef, passes)
            if hasattr(index, "fetched"):
                point.fetched = index.fetched()
            sweeps[selection.label].append(point)
            if stop_at is not None and point.recall >= stop_at:
                pending.remove(selection)
        if not pending:
            break
    return sweeps
