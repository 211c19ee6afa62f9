"""Filtered search: the clustered data with an integer "bucket" field per row, searched under
filters that keep 50%, 10% and 1% of the rows.

bucket is drawn uniformly from 0..99 for every row by a seeded generator of its own, so it is
independent of the clusters and of the row number: a filter says nothing about where a vector
lies, as with metadata such as a date or an owner, and the matching rows near a query are as
rare as the filter is selective. (A bucket of row % 100 would line up with any sampling of the
rows at a step that is a multiple of 100.)

Every engine first builds its index with the metadata. Then, round after round, each engine in
turn sweeps ef (the order of the engines rotating from round to round), and every point keeps
the fastest of its rounds, so that interference from the shared machine falls on all engines
alike. At every ef an engine searches under each filter in turn. The ground truth is an exact
search over the matching rows. Two kinds of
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
from e2e.measure import K, SweepPoint, timed, timed_point

FIELD = "bucket"
BUCKETS = 100
BUCKET_SEED = 20261212
ROUNDS = 3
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


def buckets_of(row_count: int) -> np.ndarray:
    return np.random.default_rng(BUCKET_SEED).integers(0, BUCKETS, size=row_count)


def selections(row_count: int) -> list[Selection]:
    buckets = buckets_of(row_count)
    chosen = []
    for label, operator, operand in FILTERS:
        mask = COMPARISONS[operator](buckets, operand)
        chosen.append(Selection(label, {FIELD: {operator: operand}}, np.flatnonzero(mask), mask))
    return chosen


def metadatas(row_count: int) -> list[dict]:
    return [{FIELD: bucket} for bucket in buckets_of(row_count).tolist()]


def ground_truth(data: Dataset, chosen: list[Selection]) -> dict[str, np.ndarray]:
    return {selection.label: SubsetSearch(data.base, selection.rows, data.metric).nearest(data.queries, K)
            for selection in chosen}


@dataclass
class Contender:
    engine: ModuleType
    run: FilteredRun
    index: object = None


def build(contender: Contender, data: Dataset):
    """Builds the contender's index with the metadata; exceptions propagate to the caller."""
    engine, run = contender.engine, contender.run
    contender.index = engine.FilteredIndex(data.base.shape[1], data.metric, len(data.base))
    row_metadata = metadatas(len(data.base))
    build_s = timed(lambda: contender.index.add_bulk(data.base, row_metadata))
    run.build_s = build_s if engine.APPROXIMATE else None


def measure_round(contender: Contender, data: Dataset, chosen: list[Selection],
                  truths: dict[str, np.ndarray], plan: FilteredPlan):
    """One sweep of the contender; each point replaces the run's when it is faster. A slow engine
    is swept in the first round only."""
    engine = contender.engine
    if getattr(engine, "SLOW_FILTERED_SEARCH", False) and contender.run.sweeps:
        return
    queries = data.queries
    if getattr(engine, "SLOW_FILTERED_SEARCH", False):
        queries = queries[:SLOW_ENGINE_QUERIES]
    stop_at = plan.highest_recall if costly_sweep(engine) else None
    swept = sweep(contender.index, queries, chosen, truths, plan.efs if engine.APPROXIMATE else [None],
                  stop_at, passes=1)
    for label, points in swept.items():
        kept = {point.ef: point for point in contender.run.sweeps.get(label, [])}
        for point in points:
            if point.ef not in kept or point.qps > kept[point.ef].qps:
                kept[point.ef] = point
        contender.run.sweeps[label] = [kept[ef] for ef in sorted(kept, key=lambda ef: (ef is not None, ef))]


def close(contender: Contender):
    if contender.index is not None:
        contender.index.close()
        contender.index = None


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
