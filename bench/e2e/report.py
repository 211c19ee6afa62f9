"""The markdown report: the document around the sections, the unfiltered section (every figure
beside its ratio against hnswlib from the same run), and the table helpers all sections share."""

from dataclasses import dataclass

from e2e.measure import K, BATCH_THREADS, EngineRun, SweepPoint, first_reaching

REFERENCE = "hnswlib"
RECALL_TARGETS = (0.90, 0.95, 0.99)


@dataclass
class Section:
    title: str
    facts: list[str]  # bullet lines describing what this section measures and how
    parts: list[str]  # markdown blocks (tables, notes); empty ones are left out


def document(title: str, facts: list[str], sections: list[Section]) -> str:
    blocks = [f"# {title}", bullets(facts)]
    for section in sections:
        blocks += [f"## {section.title}", bullets(section.facts), *section.parts]
    return "\n\n".join(block for block in blocks if block) + "\n"


def bullets(lines):
    return "\n".join(f"- {line}" for line in lines)


def reference_run(runs, name):
    return next((run for run in runs if run.name == name and not run.problem), None)


def unfiltered_parts(runs: list[EngineRun], batch_recall: float) -> list[str]:
    reference = reference_run(runs, REFERENCE)
    return [build_table(runs, reference), search_table(runs, reference),
            batch_table(runs, reference, batch_recall),
            sweep_tables([(run.name, run.sweep) for run in measured(runs)]), notes(runs)]


def build_table(runs, reference):
    header = ["engine", "version", "bulk build s", f"x {REFERENCE}", "one-by-one rows",
              "one-by-one s", f"x {REFERENCE}", "memory bytes/vector", f"x {REFERENCE}",
              "memory measured as"]
    rows = []
    for run in runs:
        if run.problem:
            rows.append(problem_row(run, len(header)))
            continue
        rows.append([run.name, run.version,
                     figure(run.bulk_build_s), ratio(run.bulk_build_s, reference and reference.bulk_build_s),
                     f"{run.one_by_one_rows:,}" if run.one_by_one_rows else "-",
                     figure(run.one_by_one_s), ratio(run.one_by_one_s, reference and reference.one_by_one_s),
                     figure(per_vector(run)), ratio(per_vector(run), reference and per_vector(reference)),
                     run.memory_source])
    return "### Build and memory\n\n" + table(header, rows)


def search_table(runs, reference):
    header = ["engine", "recall target", "first ef reaching it", f"recall@{K}", "QPS", f"x {REFERENCE}",
              "p50 ms", f"x {REFERENCE}", "p99 ms", f"x {REFERENCE}"]
    rows = []
    for run in measured(runs):
        for target in RECALL_TARGETS:
            point = first_reaching(run.sweep, target)
            if point is None:
                rows.append([run.name, f"{target:.2f}", not_reached(run.sweep)] + ["-"] * (len(header) - 3))
                continue
            ref = reference and first_reaching(reference.sweep, target)
            rows.append([run.name, f"{target:.2f}", ef_label(point.ef), f"{point.recall:.3f}",
                         figure(point.qps), ratio(point.qps, ref and ref.qps),
                         figure(point.p50_ms), ratio(point.p50_ms, ref and ref.p50_ms),
                         figure(point.p99_ms), ratio(point.p99_ms, ref and ref.p99_ms)])
    return "### Search, single thread\n\n" + table(header, rows)


def batch_table(runs, reference, batch_recall):
    header = ["engine", f"ef (first reaching recall {batch_recall:.2f}, else the largest)",
              f"QPS, {BATCH_THREADS} threads", f"x {REFERENCE}"]
    rows = [[run.name, ef_label(run.batch_ef), figure(run.batch_qps),
             ratio(run.batch_qps, reference and reference.batch_qps)] for run in measured(runs)]
    return "### Batch search\n\n" + table(header, rows)


def sweep_tables(named_sweeps: list[tuple[str, list[SweepPoint]]]):
    """Recall and QPS at every swept ef, one row per (name, sweep) that has an ef."""
    swept = [(name, points) for name, points in named_sweeps if points and points[0].ef is not None]
    if not swept:
        return ""
    efs = sorted({point.ef for _, points in swept for point in points})
    header = ["engine"] + [f"ef {ef}" for ef in efs]

    def row(name, points, cell):
        by_ef = {point.ef: point for point in points}
        return [name] + [cell(by_ef[ef]) if ef in by_ef else "-" for ef in efs]

    recall_rows = [row(name, points, lambda point: f"{point.recall:.3f}") for name, points in swept]
    qps_rows = [row(name, points, lambda point: figure(point.qps)) for name, points in swept]
    return (f"### Recall@{K} by ef, single thread\n\n" + table(header, recall_rows)
            + "\n\n### QPS by ef, single thread\n\n" + table(header, qps_rows))


def notes(runs):
    lines = [f"- {run.name}: {run.note}" for run in runs if run.note]
    return "### Notes\n\n" + "\n".join(lines) if lines else ""


def not_reached(sweep: list[SweepPoint]) -> str:
    return f"not reached (best {best_recall(sweep)})"


def best_recall(sweep: list[SweepPoint]) -> str:
    """The highest recall of a sweep and the first ef reaching it."""
    best = max(sweep, key=lambda point: point.recall)
    return f"{best.recall:.3f} at ef {ef_label(best.ef, best.fetched)}"


def measured(runs):
    return [run for run in runs if not run.problem]


def problem_row(run, width):
    return [run.name, run.problem] + ["-"] * (width - 2)


def per_vector(run):
    return None if run.memory_bytes is None else run.memory_bytes / run.vector_count


def ef_label(ef, fetched=None):
    """The search width of a point; a post-filtering engine's also names the rows it fetched."""
    if ef is None:
        return "exact"
    return f"{ef} (F {fetched:,})" if fetched else str(ef)


def figure(value):
    if value is None:
        return "-"
    return f"{value:,.0f}" if abs(value) >= 100 else f"{value:.3g}"


def ratio(value, reference_value):
    if value is None or not reference_value:
        return "-"
    return f"{value / reference_value:.2f}"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(cells) + " |" for cells in rows]
    return "\n".join(lines)
