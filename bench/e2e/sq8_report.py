"""The SQ8 section of the report: veskdb's quantized store against its full-precision store and
faiss's SQ8 graph, every figure beside its ratio against the full-precision veskdb store."""

from e2e.measure import K, EngineRun, first_reaching
from e2e.report import (best_recall, figure, measured, not_reached, per_vector, problem_row, ratio,
                        reference_run, sweep_tables, table)

REFERENCE = "veskdb"
RECALL_TARGET = 0.95


def parts(runs: list[EngineRun]) -> list[str]:
    reference = reference_run(runs, REFERENCE)
    return [summary_table(runs, reference),
            sweep_tables([(run.name, run.sweep) for run in measured(runs)])]


def summary_table(runs, reference):
    header = ["engine", "version", "bulk build s", f"x {REFERENCE}", "index bytes/vector",
              "with stored full-precision vectors, bytes/vector", f"x {REFERENCE}", "memory measured as",
              f"first ef reaching {RECALL_TARGET:.2f}", f"recall@{K}", "QPS", f"x {REFERENCE}", "best recall"]
    rows = []
    for run in runs:
        if run.problem:
            rows.append(problem_row(run, len(header)))
            continue
        point = first_reaching(run.sweep, RECALL_TARGET)
        ref = reference and first_reaching(reference.sweep, RECALL_TARGET)
        search = ([str(point.ef), f"{point.recall:.3f}", figure(point.qps), ratio(point.qps, ref and ref.qps)]
                  if point else [not_reached(run.sweep), "-", "-", "-"])
        rows.append([run.name, run.version, figure(run.bulk_build_s),
                     ratio(run.bulk_build_s, reference and reference.bulk_build_s),
                     figure(per_vector(run)), figure(footprint_per_vector(run)),
                     ratio(footprint_per_vector(run), reference and footprint_per_vector(reference)),
                     run.memory_source, *search, best_recall(run.sweep)])
    return "### Build, memory and search, single thread\n\n" + table(header, rows)


def footprint_per_vector(run):
    """Index memory plus the full-precision vectors an engine keeps outside it."""
    return (run.memory_bytes + run.stored_vector_bytes) / run.vector_count
