"""Moving a database's contents out to a file and back: the model the command line's export and
import share, and the three file formats (Parquet, NumPy .npz, JSON lines).

A dump is the database's settings, its records and its edges. A record is a dict with "id",
"vector" (a list of floats), "metadata" (a dict), and, where the record has them, "text" (its
full-text document) and "sparse" (a pair of index and value lists). Everything round-trips: a
database read out, written to any format, read back and written into a new database holds the
same records, texts, sparse vectors and edges.
"""
from __future__ import annotations

import json
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterable, Optional

import numpy as np

# Records written per call while importing: one batch write (and one sync) each.
IMPORT_BATCH = 1000


@dataclass
class Dump:
    settings: dict[str, Any]
    records: list[dict[str, Any]] = field(default_factory=list)
    edges: list[dict[str, Any]] = field(default_factory=list)


def read_database(db, progress: Callable[[Iterable], Iterable] = lambda rows: rows) -> Dump:
    info = db.info()
    settings = {
        "dimensions": info["dimensions"],
        "metric": info["metric"],
        "quantization": info["quantization"],
        "text_search": db.has_text_search(),
        "sparse": db.has_sparse(),
    }
    from .veskdb import _sparse_vectors

    sparse = _sparse_vectors(db)
    dump = Dump(settings)
    for item in progress(db.items()):
        record = {"id": item["id"], "vector": list(item["vector"]), "metadata": item["metadata"]}
        text = item["metadata"].get("text") if settings["text_search"] else None
        if isinstance(text, str):
            record["text"] = text
        if item["id"] in sparse:
            indices, values = sparse[item["id"]]
            record["sparse"] = [list(indices), list(values)]
        dump.records.append(record)
    for node in db.node_ids():
        dump.edges.extend(db.get_edges(node, "outgoing"))
    return dump


def write_database(dump: Dump, db, progress: Callable[[Iterable], Iterable] = lambda rows: rows):
    """Writes the dump into `db` (opened with the dump's dimensions and metric)."""
    if dump.settings.get("text_search"):
        db.enable_text_search()
    if dump.settings.get("sparse"):
        db.enable_sparse()
    dense = [r for r in dump.records if "sparse" not in r]
    batches = [dense[i:i + IMPORT_BATCH] for i in range(0, len(dense), IMPORT_BATCH)]
    for batch in progress(batches):
        db.set([_batch_item(record) for record in batch])
    for record in (r for r in dump.records if "sparse" in r):
        indices, values = record["sparse"]
        if any(record["vector"]):
            db.set_hybrid_sparse(record["id"], record["vector"], indices, values, record["metadata"])
        else:
            db.set_sparse(record["id"], indices, values, record["metadata"])
    if dump.edges:
        db.add_edges(dump.edges)


def _batch_item(record: dict[str, Any]) -> dict[str, Any]:
    item = {"id": record["id"], "vector": record["vector"], "metadata": record["metadata"]}
    if "text" in record:
        # A write with text keeps the text in the metadata itself.
        item["metadata"] = {k: v for k, v in record["metadata"].items() if k != "text"}
        item["text"] = record["text"]
    return item


# --- formats -------------------------------------------------------------------------------

FORMATS = ("parquet", "npz", "jsonl")


def format_of(path: Path, given: Optional[str]) -> str:
    name = given or {".parquet": "parquet", ".npz": "npz", ".jsonl": "jsonl"}.get(path.suffix)
    if name not in FORMATS:
        raise ValueError(f"cannot tell the format of {path}: name it with --format "
                         f"({', '.join(FORMATS)}) or use one of .parquet, .npz, .jsonl")
    return name


def save(dump: Dump, path: Path, fmt: str) -> None:
    {"parquet": _save_parquet, "npz": _save_npz, "jsonl": _save_jsonl}[fmt](dump, path)


def load(path: Path, fmt: str) -> Dump:
    return {"parquet": _load_parquet, "npz": _load_npz, "jsonl": _load_jsonl}[fmt](path)


def _header(dump: Dump) -> str:
    return json.dumps({"settings": dump.settings, "edges": dump.edges})


def _from_header(text: str) -> Dump:
    header = json.loads(text)
    return Dump(header["settings"], edges=header["edges"])


def _save_jsonl(dump: Dump, path: Path) -> None:
    with open(path, "w", encoding="utf-8") as out:
        out.write(json.dumps({"settings": dump.settings}) + "\n")
        for record in dump.records:
            out.write(json.dumps({"record": record}) + "\n")
        for edge in dump.edges:
            out.write(json.dumps({"edge": edge}) + "\n")


def _load_jsonl(path: Path) -> Dump:
    dump = Dump({})
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            row = json.loads(line)
            if "settings" in row:
                dump.settings = row["settings"]
            elif "record" in row:
                dump.records.append(row["record"])
            else:
                dump.edges.append(row["edge"])
    return dump


# Per-record extras (text, sparse vector) that not every record has, as one JSON text each.
def _extras(record: dict[str, Any]) -> str:
    return json.dumps({key: record[key] for key in ("text", "sparse") if key in record})


def _save_npz(dump: Dump, path: Path) -> None:
    dimensions = dump.settings["dimensions"]
    with open(path, "wb") as out:
        np.savez_compressed(
            out,
            header=np.array(_header(dump)),
            ids=np.array([r["id"] for r in dump.records], dtype=str),
            vectors=np.array([r["vector"] for r in dump.records], dtype=np.float32).reshape(-1, dimensions),
            metadata=np.array([json.dumps(r["metadata"]) for r in dump.records], dtype=str),
            extras=np.array([_extras(r) for r in dump.records], dtype=str),
        )


def _load_npz(path: Path) -> Dump:
    with np.load(path, allow_pickle=False) as arrays:
        dump = _from_header(str(arrays["header"]))
        for id_, vector, metadata, extras in zip(arrays["ids"], arrays["vectors"], arrays["metadata"],
                                                 arrays["extras"]):
            record = {"id": str(id_), "vector": vector.tolist(), "metadata": json.loads(str(metadata))}
            record.update(json.loads(str(extras)))
            dump.records.append(record)
    return dump


def _pyarrow():
    try:
        import pyarrow
        import pyarrow.parquet
    except ImportError as error:
        raise ValueError("Parquet needs pyarrow: pip install 'veskdb[parquet]'") from error
    return pyarrow


def _save_parquet(dump: Dump, path: Path) -> None:
    pa = _pyarrow()
    table = pa.table({
        "id": [r["id"] for r in dump.records],
        "vector": pa.array([r["vector"] for r in dump.records], type=pa.list_(pa.float32())),
        "metadata": [json.dumps(r["metadata"]) for r in dump.records],
        "text": [r.get("text") for r in dump.records],
        "sparse_indices": pa.array([r["sparse"][0] if "sparse" in r else None for r in dump.records],
                                   type=pa.list_(pa.uint32())),
        "sparse_values": pa.array([r["sparse"][1] if "sparse" in r else None for r in dump.records],
                                  type=pa.list_(pa.float32())),
    })
    table = table.replace_schema_metadata({"veskdb": _header(dump)})
    pa.parquet.write_table(table, path)


def _load_parquet(path: Path) -> Dump:
    pa = _pyarrow()
    table = pa.parquet.read_table(path)
    dump = _from_header(table.schema.metadata[b"veskdb"].decode())
    for row in table.to_pylist():
        record = {"id": row["id"], "vector": row["vector"], "metadata": json.loads(row["metadata"])}
        if row["text"] is not None:
            record["text"] = row["text"]
        if row["sparse_indices"] is not None:
            record["sparse"] = [row["sparse_indices"], row["sparse_values"]]
        dump.records.append(record)
    return dump
