"""Benchmark data sets, cached under bench/data as raw float32 files with JSON sidecars.

File format (shared with the C++ graph benchmark): NAME.f32 holds rows x dimensions little-endian
float32 values, row-major, nothing else; NAME.json beside it records "rows", "dimensions" and how
the data was made. A cached file is reused only when its sidecar matches the request exactly.
"""

import json
from dataclasses import dataclass
from pathlib import Path

import numpy as np

DATA_DIR = Path(__file__).resolve().parent.parent / "data"
FLOAT32_LE = np.dtype("<f4")


@dataclass
class Dataset:
    description: str
    metric: str
    base: np.ndarray      # rows to index, float32 C-contiguous
    queries: np.ndarray   # held-out rows from the same distribution


def clustered(rows: int, dimensions: int, queries: int, clusters: int, seed: int,
              metric: str) -> Dataset:
    """Gaussian clusters, deterministic from `seed`; base and queries come from separate streams."""
    generator = ClusteredGenerator(dimensions, clusters, seed)

    def stored(name, count, stream):
        recipe = {"generator": "clustered", "clusters": clusters, "seed": seed, "stream": stream}
        return cached_matrix(name, count, dimensions, recipe, lambda: generator.sample(count, stream))

    base = stored(f"clustered_{rows}x{dimensions}_seed{seed}", rows, stream=1)
    held_out = stored(f"clustered_queries_{queries}x{dimensions}_seed{seed}", queries, stream=2)
    description = (f"clustered: {rows:,} x {dimensions}, {clusters} Gaussian clusters, seed {seed}, "
                   f"{queries:,} held-out queries from the same clusters")
    return Dataset(description, metric, base, held_out)


class ClusteredGenerator:
    """Cluster centres drawn N(0, 1) per axis; points spread around them with per-axis deviations
    falling as 1/sqrt(axis + 1) in a random rotation, so the data has a low intrinsic dimension
    inside each cluster, as embeddings of real text or images do, instead of filling all axes."""

    CENTRE_DEVIATION = 1.0
    SPREAD = 0.5

    def __init__(self, dimensions: int, clusters: int, seed: int):
        shared = np.random.default_rng([seed, 0])
        self._centres = shared.normal(0.0, self.CENTRE_DEVIATION, (clusters, dimensions))
        self._axis_deviation = self.SPREAD / np.sqrt(np.arange(1, dimensions + 1))
        self._rotation, _ = np.linalg.qr(shared.normal(size=(dimensions, dimensions)))
        self._seed = seed

    def sample(self, rows: int, stream: int) -> np.ndarray:
        rng = np.random.default_rng([self._seed, stream])
        members = rng.integers(len(self._centres), size=rows)
        offsets = (rng.normal(size=(rows, len(self._axis_deviation))) * self._axis_deviation) @ self._rotation
        return np.ascontiguousarray(self._centres[members] + offsets, dtype=np.float32)


def cached_matrix(name: str, rows: int, dimensions: int, recipe: dict, make) -> np.ndarray:
    """The matrix stored as `name`, made by `make()` and written first when missing or stale."""
    sidecar = {"rows": rows, "dimensions": dimensions, "dtype": "float32", "byte_order": "little",
               "layout": "row-major", **recipe}
    stored = read_matrix(name, sidecar)
    if stored is not None:
        return stored
    matrix = make()
    write_matrix(name, matrix, sidecar)
    return matrix


def read_matrix(name: str, sidecar: dict):
    data_path, sidecar_path = DATA_DIR / f"{name}.f32", DATA_DIR / f"{name}.json"
    if not (data_path.exists() and sidecar_path.exists()):
        return None
    if json.loads(sidecar_path.read_text()) != sidecar:
        return None
    values = np.fromfile(data_path, dtype=FLOAT32_LE)
    if values.size != sidecar["rows"] * sidecar["dimensions"]:
        return None
    return values.astype(np.float32).reshape(sidecar["rows"], sidecar["dimensions"])


def write_matrix(name: str, matrix: np.ndarray, sidecar: dict):
    DATA_DIR.mkdir(parents=True, exist_ok=True)
    # Data before sidecar, each renamed into place, so a matching sidecar always has its data.
    _replace(DATA_DIR / f"{name}.f32", matrix.astype(FLOAT32_LE).tobytes())
    _replace(DATA_DIR / f"{name}.json", (json.dumps(sidecar, indent=1) + "\n").encode())


def _replace(path: Path, content: bytes):
    partial = path.with_name(path.name + ".partial")
    partial.write_bytes(content)
    partial.replace(path)
