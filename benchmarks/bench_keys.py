"""Keys, rows by id, edges by key and the store's own graph, beside pandas and pyarrow.

Prints one line per workload: ours, reference, ratio (ours / reference; below 1 is faster).

    lookup    NodeStore.lookup of 100k keys       pandas Index.get_indexer on a prebuilt Index
    by_key    EdgeStore.append(by_key=True)       pandas map of keys to nids + append by nid
    take      NodeStore.take of 10k random ids    pyarrow Table.take on the table in memory
              (first call after connect: the row index file is read; then warm)
    graph     EdgeStore.graph() after 1% more edges   to_graph of the whole store

    python benchmarks/bench_keys.py            # 10M nodes; 10M edges over 1M nodes
    python benchmarks/bench_keys.py --small    # 1M nodes; 1M edges over 100k nodes
"""

import argparse
import os
import tempfile
import time

import numpy as np
import pandas as pd
import pyarrow as pa

import velmoradb
from bench_common import best_of

PERSON = "http://example.org/Person"
KNOWS = "http://example.org/knows"


def line(name, ours, reference):
    print(f"{name:<8} ours {ours * 1000:10.1f} ms   reference {reference * 1000:10.1f} ms   ratio {ours / reference:6.2f}")


def keyed_store(db, name, keys, chunk_rows):
    store = db.node_store(PERSON, name, create=True, key="code")
    store.append(pa.table({"code": keys, "score": np.arange(len(keys), dtype=np.float64)}), created_lsn=1,
                 chunk_rows=chunk_rows)
    return store


def bench_lookup_and_take(db, rows):
    rng = np.random.default_rng(5)
    keys = pa.array([f"k{i:09d}" for i in range(rows)])
    store = keyed_store(db, "people", keys, 1_000_000)
    store.lookup(keys[:1].to_pylist())  # builds the index once, as the appends' next use would
    asked = keys.take(pa.array(rng.integers(0, rows, 100_000))).to_pylist()
    index = pd.Index(keys.to_pandas())
    ours, got = best_of(3, lambda: store.lookup(asked))
    reference, expected = best_of(3, lambda: index.get_indexer(asked))
    assert (got == expected).all()
    line("lookup", ours, reference)

    ids = rng.integers(0, rows, 10_000)
    table = store.to_arrow()
    reference, expected = best_of(3, lambda: table.take(pa.array(ids)))
    fresh = velmoradb.connect(db.path).node_store(PERSON, "people")
    start = time.perf_counter()
    first = fresh.take(ids)
    cold = time.perf_counter() - start
    warm, got = best_of(3, lambda: fresh.take(ids))
    assert got.equals(expected) and first.equals(expected)
    line("take1st", cold, reference)
    line("take", warm, reference)


def bench_by_key(db, nodes, edges):
    rng = np.random.default_rng(9)
    keys = pa.array([f"n{i:08d}" for i in range(nodes)])
    people = keyed_store(db, "nodes", keys, None)
    src = keys.take(pa.array(rng.integers(0, nodes, edges)))
    dst = keys.take(pa.array(rng.integers(0, nodes, edges)))
    by_key = db.edge_store(KNOWS, "by_key", src_class_iri=PERSON, dst_class_iri=PERSON, create=True)
    by_nid = db.edge_store(KNOWS + "2", "by_nid", create=True)
    people.lookup(keys[:1].to_pylist())
    start = time.perf_counter()
    by_key.append(pa.table({"src": src, "dst": dst}), created_lsn=2, by_key=True)
    ours = time.perf_counter() - start
    start = time.perf_counter()
    mapping = pd.Series(np.arange(nodes, dtype=np.uint64), index=keys.to_pandas())
    src_ids = src.to_pandas().map(mapping).to_numpy(np.uint64)
    dst_ids = dst.to_pandas().map(mapping).to_numpy(np.uint64)
    by_nid.append(pa.table({"src": src_ids, "dst": dst_ids}), created_lsn=2)
    reference = time.perf_counter() - start
    for side in ("src", "dst"):
        assert np.array_equal(by_key.to_arrow(columns=[side]).column(0).to_numpy(),
                              by_nid.to_arrow(columns=[side]).column(0).to_numpy())
    line("by_key", ours, reference)


def bench_graph(db, nodes, edges):
    rng = np.random.default_rng(3)
    store = db.edge_store(KNOWS + "3", "graph", create=True)
    store.append({"src": rng.integers(0, nodes, edges, dtype=np.uint64),
                  "dst": rng.integers(0, nodes, edges, dtype=np.uint64)}, created_lsn=1)
    store.graph()  # the index and the file of the store as it was
    extra = edges // 100
    store.append({"src": rng.integers(0, nodes, extra, dtype=np.uint64),
                  "dst": rng.integers(0, nodes, extra, dtype=np.uint64)}, created_lsn=2)
    start = time.perf_counter()
    graph = store.graph()
    ours = time.perf_counter() - start
    path = os.path.join(db.path, "full.csr")
    start = time.perf_counter()
    full = store.to_graph(path, graph.num_vertices)
    reference = time.perf_counter() - start
    assert np.array_equal(graph.offsets, full.offsets) and np.array_equal(graph.targets, full.targets)
    line("graph", ours, reference)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--small", action="store_true")
    args = parser.parse_args()
    rows, nodes, edges = (1_000_000, 100_000, 1_000_000) if args.small else (10_000_000, 1_000_000, 10_000_000)
    with tempfile.TemporaryDirectory() as directory:
        db = velmoradb.connect(os.path.join(directory, "bench"), create=True)
        print(f"keys: {rows:,} keyed rows; {edges:,} edges over {nodes:,} nodes")
        bench_lookup_and_take(db, rows)
        bench_by_key(db, nodes, edges)
        bench_graph(db, nodes, edges)


if __name__ == "__main__":
    main()
