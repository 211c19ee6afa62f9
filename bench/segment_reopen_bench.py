#!/usr/bin/env python3
"""Reopen of a flushed persistent database: segments mapped from the segment directory versus
the vector index rebuilt from the records, and the first queries after each.

    PYTHONPATH=build python3 bench/segment_reopen_bench.py [--n N] [--dim D] [--rounds R] [--dir DIR]

Builds a database of N random vectors (one batch write), flushes it, then per round opens it
twice, alternating: once as it is (segments mapped) and once with the segment directory moved
aside (index rebuilt). Each open is dropped without a flush, so no round changes the files. For
scale it also times reading "manifest.json" and every segment file's auxiliary block alone (the
part of a mapped open that grows with the segments besides the mappings); both opens also load
the records (identifiers and the vectors file). Files are in the page cache (just written):
cold-cache numbers would add the disk reads of the first queries.
Prints a markdown table with the median and best of R rounds.
"""

import argparse
import gc
import json
import os
import shutil
import statistics
import struct
import tempfile
import time

import numpy as np

import veskdb


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def read_manifest_and_auxiliary(segments_dir):
    """Reads what a mapped open reads besides the mappings: the manifest and each auxiliary block."""
    with open(os.path.join(segments_dir, "manifest.json"), "rb") as f:
        manifest = json.loads(f.read())
    total = 0
    for segment_id in manifest["segment_ids"]:
        with open(os.path.join(segments_dir, f"segment_{segment_id}.bin"), "rb") as f:
            head = f.read(8192)
            at = 21 + (4 if head[20] == 1 else 0)
            metric_length = struct.unpack_from("<I", head, at)[0]
            at += 4 + metric_length
            params_length = struct.unpack_from("<I", head, at)[0]
            at += 4 + params_length
            count, node_size = struct.unpack_from("<II", head, at)
            data_offset = (at + 28 + 63) // 64 * 64
            f.seek(data_offset + count * node_size)
            length = struct.unpack("<Q", f.read(8))[0]
            total += len(f.read(length))
    return total


def open_and_query(path, queries, mapped):
    """Seconds of the open, of the first query and (median) of the next ones; the open is dropped
    without a flush."""
    seconds, db = timed(lambda: veskdb.open(path))
    assert (db.info()["frozen_segment_count"] > 0) == mapped, "unexpected kind of open"
    first, _ = timed(lambda: db.search(queries[0], 10))
    rest = statistics.median(timed(lambda q=q: db.search(q, 10))[0] for q in queries[1:])
    del db
    gc.collect()
    return seconds, first, rest


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dir")
    args = parser.parse_args()
    directory = args.dir or tempfile.mkdtemp(prefix="vesk_segment_bench_")
    path = os.path.join(directory, "db")
    segments = path + ".segments"
    aside = path + ".segments.aside"
    rng = np.random.default_rng(1)
    vectors = rng.standard_normal((args.n, args.dim)).astype(np.float32)
    queries = rng.standard_normal((101, args.dim)).astype(np.float32)

    db = veskdb.open(path, dimensions=args.dim)
    build, _ = timed(lambda: db.set(ids=[f"r{i}" for i in range(args.n)], vectors=vectors))
    flush, _ = timed(db.flush)
    db.close()
    del vectors

    mapped, rebuilt, side_reads = [], [], []
    for _ in range(args.rounds):
        mapped.append(open_and_query(path, queries, mapped=True))
        side_reads.append(timed(lambda: read_manifest_and_auxiliary(segments))[0])
        os.rename(segments, aside)
        rebuilt.append(open_and_query(path, queries, mapped=False))
        shutil.rmtree(segments, ignore_errors=True)
        os.rename(aside, segments)

    def row(name, values, scale=1.0):
        return f"| {name} | {statistics.median(values) * scale:.3f} | {min(values) * scale:.3f} |"

    print(f"N = {args.n:,}, dimension {args.dim}, {args.rounds} rounds\n")
    print("| operation | median | best |\n|---|---|---|")
    print(row("batch write of N (index build included), once, s", [build]))
    print(row("first flush (segment files written), once, s", [flush]))
    for name, runs in (("segments mapped", mapped), ("index rebuilt from the records", rebuilt)):
        print(row(f"reopen, {name}, s", [r[0] for r in runs]))
        print(row(f"first query after the open ({name}), ms", [r[1] for r in runs], 1e3))
        print(row(f"median of the next 100 queries ({name}), ms", [r[2] for r in runs], 1e3))
    print(row("reading manifest.json and the auxiliary blocks alone, ms", side_reads, 1e3))
    ratio = statistics.median(r[0] for r in rebuilt) / statistics.median(r[0] for r in mapped)
    print(f"\nrebuilt / mapped reopen: {ratio:.1f}x")
    if not args.dir:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
