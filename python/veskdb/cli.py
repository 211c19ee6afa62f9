"""The `veskdb` command line (also `python -m veskdb`): info, check, export, import and search.

Commands that read a database open it as a program would and drop it without closing it, so
they write nothing back themselves (a text search flushes first, as `search_text` always does). `check` opens nothing: it checks the files
read-only (see veskdb.check) and refuses while another process has the database open.

Exit status: 0 on success (for `check`: the database is sound), 1 when `check` finds damage,
2 when a command cannot run (no database at the path, the database locked, bad arguments).
"""
from __future__ import annotations

import json
import sys
from pathlib import Path
from typing import Any, Optional

import click

import veskdb

from . import transfer

EXIT_DAMAGED = 1
EXIT_CANNOT_RUN = 2


def database_file(path: str) -> Path:
    """The database file of base path `path` (the path itself when it names a .vesk file)."""
    p = Path(path)
    return p if p.suffix == ".vesk" and p.stem else Path(path + ".vesk")


def open_existing(path: str, **options):
    if not database_file(path).is_file():
        raise click.ClickException(f"no database at {path}")
    try:
        return veskdb.open(path, **options)
    except (RuntimeError, ValueError) as error:
        raise click.ClickException(str(error)) from error


def progress(label: str):
    """A progress bar over an iterable, on standard error and only where a person watches."""
    from tqdm import tqdm

    return lambda rows: tqdm(rows, desc=label, unit="", disable=None, file=sys.stderr)


class Main(click.Group):
    """Reports failures of the commands as exit status 2."""

    def invoke(self, ctx):
        try:
            return super().invoke(ctx)
        except click.ClickException as error:
            error.exit_code = EXIT_CANNOT_RUN
            raise


@click.group(cls=Main)
@click.version_option(veskdb.__version__, prog_name="veskdb")
def main():
    """Look into, check, export and import veskdb databases."""


# --- info ----------------------------------------------------------------------------------

def files_of(path: str) -> list[Path]:
    """The files of the database at base path `path`: its own and those beside it."""
    base = Path(path)
    parent = base.parent
    return [entry for entry in parent.iterdir()
            if entry.name == base.name or entry.name.startswith(base.name + ".")]


def bytes_on_disk(paths: list[Path]) -> int:
    total = 0
    for path in paths:
        if path.is_dir():
            total += sum(f.stat().st_size for f in path.rglob("*") if f.is_file())
        elif path.is_file():
            total += path.stat().st_size
    return total


def human(size: int) -> str:
    for unit in ("B", "KiB", "MiB", "GiB"):
        if size < 1024 or unit == "GiB":
            return f"{size} {unit}" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1024
    raise AssertionError("unreachable")


def describe(path: str, db) -> dict[str, Any]:
    info = db.info()
    return {
        "path": path,
        "records": info["vector_count"],
        "deleted": info["deleted_count"],
        "dimensions": info["dimensions"],
        "metric": info["metric"],
        "quantization": "sq8" if info["quantization"] else "none",
        "segments": {"frozen": info["frozen_segment_count"],
                     "mutable_vectors": info["mutable_segment_vectors"]},
        "bytes_on_disk": bytes_on_disk(files_of(path)),
        "bytes_in_memory": info["total_memory_bytes"],
        "features": {"text": db.has_text_search(), "sparse": db.has_sparse(),
                     "edges": db.edge_count() > 0, "multi_vector": db.is_multi_vector},
        "log_entries_pending": info["wal_entries"],
        "collections": db.collections(),
    }


@main.command()
@click.argument("path")
@click.option("--json", "as_json", is_flag=True, help="Print one JSON object.")
def info(path: str, as_json: bool):
    """Counts, settings, sizes and features of the database at PATH."""
    facts = describe(path, open_existing(path))
    if as_json:
        click.echo(json.dumps(facts, indent=2))
        return
    enabled = [name for name, on in facts["features"].items() if on]
    rows = [
        ("records", f"{facts['records']} ({facts['deleted']} deleted slots)"),
        ("dimensions", facts["dimensions"]),
        ("metric", facts["metric"]),
        ("quantization", facts["quantization"]),
        ("segments", f"{facts['segments']['frozen']} frozen, "
                     f"{facts['segments']['mutable_vectors']} vectors in the mutable one"),
        ("on disk", human(facts["bytes_on_disk"])),
        ("in memory", human(facts["bytes_in_memory"])),
        ("features", ", ".join(enabled) or "none"),
        ("log entries", facts["log_entries_pending"]),
        ("collections", ", ".join(facts["collections"]) or "none"),
    ]
    for name, value in rows:
        click.echo(f"{name:<13} {value}")


# --- check ---------------------------------------------------------------------------------

@main.command()
@click.argument("path")
@click.option("--json", "as_json", is_flag=True, help="Print the report as one JSON object.")
def check(path: str, as_json: bool):
    """Checks every file of the database at PATH without changing any of them.

    Exit status 0 when the database is sound, 1 when damage was found.
    """
    try:
        report = veskdb.check(path)
    except (RuntimeError, ValueError) as error:
        raise click.ClickException(str(error)) from error
    if as_json:
        click.echo(json.dumps(report, indent=2))
    else:
        for finding in report["findings"]:
            mark = "ok  " if finding["sound"] else "FAIL"
            where = f"  [{finding['file']}]" if finding["file"] else ""
            click.echo(f"{mark} {finding['area']:<16} {finding['detail']}{where}")
        problems = sum(not f["sound"] for f in report["findings"])
        click.echo("sound" if report["sound"] else f"damaged: {problems} problem(s) found")
    sys.exit(0 if report["sound"] else EXIT_DAMAGED)


# --- export and import ---------------------------------------------------------------------

FORMAT_OPTION = click.option("--format", "fmt", type=click.Choice(transfer.FORMATS),
                             help="File format; by default told by OUT's suffix.")


@main.command()
@click.argument("path")
@click.argument("out", type=click.Path(dir_okay=False, path_type=Path))
@FORMAT_OPTION
def export(path: str, out: Path, fmt: Optional[str]):
    """Writes every record (ids, vectors, metadata, texts, sparse vectors) and edge of the
    database at PATH to OUT (.parquet, .npz or .jsonl)."""
    try:
        fmt = transfer.format_of(out, fmt)
        dump = transfer.read_database(open_existing(path), progress("export"))
        transfer.save(dump, out, fmt)
    except ValueError as error:
        raise click.ClickException(str(error)) from error
    click.echo(f"exported {len(dump.records)} records and {len(dump.edges)} edges to {out}")


@main.command(name="import")
@click.argument("source", type=click.Path(exists=True, dir_okay=False, path_type=Path))
@click.argument("path")
@FORMAT_OPTION
def import_(source: Path, path: str, fmt: Optional[str]):
    """Writes the records and edges of SOURCE (an export) into the database at PATH, created
    with the exported settings when it does not exist."""
    try:
        dump = transfer.load(source, transfer.format_of(source, fmt))
        settings = dump.settings
        db = veskdb.open(path, dimensions=settings["dimensions"], metric=settings["metric"],
                         quantization=settings["quantization"])
        transfer.write_database(dump, db, progress("import"))
        db.close()
    except (RuntimeError, ValueError) as error:
        raise click.ClickException(str(error)) from error
    click.echo(f"imported {len(dump.records)} records and {len(dump.edges)} edges into {path}")


# --- search --------------------------------------------------------------------------------

def parse_vector(text: str) -> list[float]:
    """A JSON list, or numbers separated by commas or spaces."""
    text = text.strip()
    if text.startswith("["):
        return [float(x) for x in json.loads(text)]
    return [float(x) for x in text.replace(",", " ").split()]


@main.command()
@click.argument("path")
@click.option("--vector", help="Query vector: a JSON list or comma-separated numbers.")
@click.option("--text", help="Full-text query.")
@click.option("-k", default=10, show_default=True, help="How many results.")
@click.option("--filter", "filter_json", help="Metadata filter as JSON (vector searches).")
@click.option("--json", "as_json", is_flag=True, help="Print the results as JSON.")
def search(path: str, vector: Optional[str], text: Optional[str], k: int,
           filter_json: Optional[str], as_json: bool):
    """A quick search of the database at PATH by --vector or by --text."""
    if (vector is None) == (text is None):
        raise click.UsageError("give exactly one of --vector and --text")
    if text is not None and filter_json:
        raise click.UsageError("--filter applies to --vector searches")
    db = open_existing(path)
    try:
        if text is not None:
            hits = db.search_text(text, k)
        else:
            query_filter = json.loads(filter_json) if filter_json else None
            hits = db.search(parse_vector(vector), k, filter=query_filter)
    except (RuntimeError, ValueError) as error:
        raise click.ClickException(str(error)) from error
    if as_json:
        click.echo(json.dumps(hits, indent=2))
        return
    for hit in hits:
        measure = f"score {hit['score']:.4f}" if "distance" not in hit else f"{hit['distance']:.4f}"
        click.echo(f"{hit['id']}\t{measure}\t{json.dumps(hit.get('metadata', {}))}")
