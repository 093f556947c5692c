"""Store append and scan beside pyarrow writing and reading the same data as IPC stream files.

Prints: workload, ours (s), pyarrow (s), ratio. Never fails a build.
"""

import argparse
import pathlib
import tempfile
import time

import numpy as np
import pyarrow as pa

from velmoradb import _velmoradb_native as native

CLASS_IRI = "http://example.org/Item"


def make_table(rows, seed=7):
    rng = np.random.default_rng(seed)
    ids = rng.integers(0, 2**63, rows, dtype=np.uint64)
    words = np.array(["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"])
    labels = words[rng.integers(0, len(words), rows)] + "-" + rng.integers(0, 10_000, rows).astype(str)
    return pa.table({
        "key": pa.array(ids, pa.uint64()),
        "label": pa.array(labels, pa.string()),
        "score": pa.array(rng.random(rows), pa.float64()),
    })


def ipc_bytes(table):
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table)
    return sink.getvalue().to_pybytes()


def best_of(repeats, function):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--chunk", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    table = make_table(args.rows)
    chunks = [table.slice(offset, args.chunk) for offset in range(0, args.rows, args.chunk)]
    payloads = [ipc_bytes(chunk) for chunk in chunks]
    results = []

    with tempfile.TemporaryDirectory() as directory:
        root = pathlib.Path(directory)
        counter = iter(range(10**6))

        def ours_append():
            bundle = native.create_bundle(str(root / f"db{next(counter)}"))["path"]
            native.open_node_store(bundle, CLASS_IRI, "Item", create=True)
            for lsn, payload in enumerate(payloads):
                native.append_node_batch(bundle, CLASS_IRI, "Item", payload, created_lsn=lsn)
            return bundle

        def pyarrow_append():
            target = root / f"pa{next(counter)}"
            target.mkdir()
            for index, chunk in enumerate(chunks):
                with pa.OSFile(str(target / f"{index:08d}.arrow"), "wb") as sink:
                    with pa.ipc.new_stream(sink, chunk.schema) as writer:
                        writer.write_table(chunk)
            return target

        results.append(("append 1M rows in 10 chunks", best_of(args.repeats, ours_append),
                        best_of(args.repeats, pyarrow_append)))

        bundle = ours_append()
        reference = pyarrow_append()
        files = sorted(reference.iterdir())
        snapshot = len(payloads) // 2

        def ours_scan():
            return native.scan_node_store(bundle, CLASS_IRI, "Item")

        def pyarrow_read():
            return [open(path, "rb").read() for path in files]

        def ours_snapshot_scan():
            return native.scan_node_store(bundle, CLASS_IRI, "Item", snapshot_lsn=snapshot)

        def pyarrow_filter_rewrite():
            # Read, filter half of the chunks away by a version column, and re-encode each stream.
            out = []
            for index, path in enumerate(files):
                with pa.OSFile(str(path), "rb") as source:
                    batches = pa.ipc.open_stream(source).read_all()
                keep = pa.array(np.full(batches.num_rows, index <= snapshot))
                out.append(ipc_bytes(batches.filter(keep)))
            return out

        results.append(("scan whole (stored bytes)", best_of(args.repeats, ours_scan),
                        best_of(args.repeats, pyarrow_read)))
        results.append(("scan at snapshot (decode, filter, encode)", best_of(args.repeats, ours_snapshot_scan),
                        best_of(args.repeats, pyarrow_filter_rewrite)))

    print(f"{'workload':<44}{'ours (s)':>10}{'pyarrow (s)':>13}{'ratio':>8}")
    for name, ours, theirs in results:
        print(f"{name:<44}{ours:>10.4f}{theirs:>13.4f}{ours / theirs:>8.2f}")


if __name__ == "__main__":
    main()
