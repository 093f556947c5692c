"""Plan execution against pyarrow doing the same work on the same chunk files.

A node store of 1,000,000 rows in 10 chunks (UInt64 "key", Utf8 "label", Float64 "weight").
Each workload runs through execute_plan, and beside it pyarrow reads the chunks' IPC streams
from the segment files, computes the same result and encodes it as one IPC stream of bytes,
as execute_plan returns it. Prints the best and the median of several runs; never fails.
"""

import json
import os
import statistics
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from velmoradb import _velmoradb_native as native

ROWS = 1_000_000
CHUNKS = 10
REPEATS = 15
CLASS_IRI = "http://example.org/Thing"
LOCAL_NAME = "Thing"
FILTER_VALUE = 4242


def ipc_bytes(batches, schema):
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, schema) as writer:
        for batch in batches:
            writer.write_batch(batch)
    return sink.getvalue().to_pybytes()


def build_store(directory):
    bundle = native.create_bundle(os.path.join(directory, "bench"))["path"]
    native.open_node_store(bundle, CLASS_IRI, LOCAL_NAME, create=True)
    generator = np.random.default_rng(7)
    per_chunk = ROWS // CHUNKS
    for chunk in range(CHUNKS):
        start = chunk * per_chunk
        keys = generator.integers(0, 100_000, per_chunk, dtype=np.uint64)
        table = pa.table({
            "key": pa.array(keys, pa.uint64()),
            "label": pa.array([f"item-{i}" for i in range(start, start + per_chunk)], pa.string()),
            "weight": pa.array(generator.random(per_chunk), pa.float64()),
        })
        native.append_node_batch(bundle, CLASS_IRI, LOCAL_NAME, ipc_bytes(table.to_batches(), table.schema), 1)
    return bundle


def chunk_paths(bundle):
    directory = os.path.join(bundle, "nodes", LOCAL_NAME, "chunks")
    return [os.path.join(directory, name) for name in sorted(os.listdir(directory))]


def read_chunk_batches(paths, validate=False):
    """Every batch of every chunk, through the segment payload (codec "none": bytes 24 up to the footer).
    `validate` adds the full check (offsets, UTF-8) that execute_plan gives every stored batch."""
    batches = []
    for path in paths:
        info = native.read_column_segment_info(path)
        assert info["codec"] == "none"
        with open(path, "rb") as handle:
            handle.seek(info["payload_offset"])
            payload = handle.read(info["footer_offset"] - info["payload_offset"])
        batches.extend(pa.ipc.open_stream(pa.py_buffer(payload)))
    if validate:
        for batch in batches:
            batch.validate(full=True)
    return batches


def encode(batches):
    return ipc_bytes(batches, batches[0].schema)


def reference_project(paths):
    return encode([batch.select(["key", "label"]) for batch in read_chunk_batches(paths)])


def reference_filter(paths, validate=False):
    batches = read_chunk_batches(paths, validate)
    return encode([batch.filter(pc.equal(batch.column("key"), FILTER_VALUE)) for batch in batches])


def reference_top_k(paths):
    out = []
    for batch in read_chunk_batches(paths):
        order = pc.sort_indices(batch, sort_keys=[("key", "ascending", "at_end")])
        out.append(batch.take(order[:10]))
    return encode(out)


def reference_top_k_select(paths):
    out = []
    for batch in read_chunk_batches(paths):
        order = pc.select_k_unstable(batch, k=10, sort_keys=[("key", "ascending")])
        out.append(batch.take(order))
    return encode(out)


def reference_count(paths, validate=False):
    total = sum(batch.num_rows for batch in read_chunk_batches(paths, validate))
    schema = pa.schema([pa.field("count", pa.uint64(), nullable=False)])
    return encode([pa.record_batch([pa.array([total], pa.uint64())], schema=schema)])


def timings(ours, reference):
    """Times of each, the two run alternately so that a busy moment of the machine hits both."""
    ours(), reference()  # warm the page cache and the allocators
    times = ([], [])
    for _ in range(REPEATS):
        for slot, function in enumerate((ours, reference)):
            started = time.perf_counter()
            function()
            times[slot].append(time.perf_counter() - started)
    return times


def same_result(ours, reference):
    ours_table = pa.ipc.open_stream(ours[0]).read_all()
    reference_table = pa.ipc.open_stream(reference).read_all()
    return ours_table.equals(reference_table)


def main():
    with tempfile.TemporaryDirectory(prefix="velmoradb-bench-exec-") as directory:
        bundle = build_store(directory)
        paths = chunk_paths(bundle)
        scan = {"op": "node_scan", "class_iri": CLASS_IRI, "local_name": LOCAL_NAME}
        lowered = native.lower_wend_plan(f"MATCH (t:{LOCAL_NAME}) RETURN t.key, t.label", "http://example.org/")
        workloads = [
            ("lowered MATCH..RETURN key, label", lowered, reference_project),
            ("filter_eq_u64 key", json.dumps({"op": "filter_eq_u64", "input": scan, "column": "key",
                                               "value": FILTER_VALUE}), reference_filter),
            ("top_k key limit 10 (sort_indices)", json.dumps({"op": "top_k", "input": scan, "order_by": "key",
                                                              "limit": 10}), reference_top_k),
            ("top_k key limit 10 (select_k)", json.dumps({"op": "top_k", "input": scan, "order_by": "key",
                                                          "limit": 10}), reference_top_k_select),
            ("hash_aggregate_count", json.dumps({"op": "hash_aggregate_count", "input": scan}), reference_count),
            # The same two beside pyarrow that also validates what it read, as the engine does.
            ("filter_eq_u64 (pyarrow validating)", json.dumps({"op": "filter_eq_u64", "input": scan, "column": "key",
                                                              "value": FILTER_VALUE}),
             lambda paths: reference_filter(paths, validate=True)),
            ("hash_aggregate_count (pyarrow validating)", json.dumps({"op": "hash_aggregate_count", "input": scan}),
             lambda paths: reference_count(paths, validate=True)),
        ]
        print(f"{ROWS:,} rows in {CHUNKS} chunks, {REPEATS} alternating runs; times in ms")
        print(f"{'workload':<41} {'ours best':>9} {'pyarrow best':>12} {'ratio':>6} "
              f"{'ours median':>11} {'pyarrow median':>14} {'ratio':>6}  same result")
        for name, plan, reference in workloads:
            ours = native.execute_plan(bundle, plan)
            # select_k is not stable: among equal keys it may pick other rows than a stable sort.
            agreed = same_result(ours, reference(paths)) if "select_k" not in name else "n/a"
            ours_times, reference_times = timings(lambda: native.execute_plan(bundle, plan), lambda: reference(paths))
            best = min(ours_times) * 1e3, min(reference_times) * 1e3
            median = statistics.median(ours_times) * 1e3, statistics.median(reference_times) * 1e3
            print(f"{name:<41} {best[0]:>9.2f} {best[1]:>12.2f} {best[0] / best[1]:>5.2f}x "
                  f"{median[0]:>11.2f} {median[1]:>14.2f} {median[0] / median[1]:>5.2f}x  {agreed}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
