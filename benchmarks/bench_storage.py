"""Store append and scan beside pyarrow writing and reading the same data as IPC stream files,
both the input table as given and the layout a store keeps (identifier and version columns added).

Prints: workload, ours (s), pyarrow (s), ratio. Never fails a build.
"""

import argparse
import pathlib
import tempfile

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from bench_common import fastest, ipc_bytes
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


def stored_layout(chunk, start, lsn):
    """The columns a store keeps for a chunk: identifiers first, version columns last."""
    rows = chunk.num_rows
    table = chunk.add_column(0, pa.field("nid", pa.uint64(), False), pa.array(np.arange(start, start + rows, dtype=np.uint64)))
    table = table.append_column(pa.field("_created_lsn", pa.uint64(), False), pa.array(np.full(rows, lsn, np.uint64)))
    return table.append_column(pa.field("_deleted_lsn", pa.uint64()), pa.nulls(rows, pa.uint64()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--chunk", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    table = make_table(args.rows)
    chunks = [table.slice(offset, args.chunk) for offset in range(0, args.rows, args.chunk)]
    payloads = [ipc_bytes(chunk) for chunk in chunks]
    results = []

    # Files live in memory-backed storage when there is some, so disk writeback does not
    # swamp the figures of both sides.
    scratch = "/dev/shm" if pathlib.Path("/dev/shm").is_dir() else None
    with tempfile.TemporaryDirectory(dir=scratch) as directory:
        root = pathlib.Path(directory)
        counter = iter(range(10**6))

        def ours_append():
            bundle = native.create_bundle(str(root / f"db{next(counter)}"))["path"]
            native.open_node_store(bundle, CLASS_IRI, "Item", create=True)
            for lsn, payload in enumerate(payloads):
                native.append_node_batch(bundle, CLASS_IRI, "Item", payload, created_lsn=lsn)
            return bundle

        def pyarrow_write(layout):
            target = root / f"pa{next(counter)}"
            target.mkdir()
            start = 0
            for index, payload in enumerate(payloads):
                chunk = pa.ipc.open_stream(payload).read_all()
                if layout:
                    chunk = stored_layout(chunk, start, index)
                    start += chunk.num_rows
                with pa.OSFile(str(target / f"{index:08d}.arrow"), "wb") as sink:
                    with pa.ipc.new_stream(sink, chunk.schema) as writer:
                        writer.write_table(chunk)
            return target

        ours = fastest(args.repeats, ours_append)
        results.append(("append: input table as IPC files", ours, fastest(args.repeats, lambda: pyarrow_write(False))))
        results.append(("append: stored layout as IPC files", ours, fastest(args.repeats, lambda: pyarrow_write(True))))

        bundle = ours_append()
        plain_files = sorted(pyarrow_write(False).iterdir())
        layout_files = sorted(pyarrow_write(True).iterdir())
        snapshot = len(payloads) // 2

        def ours_scan():
            return native.scan_node_store(bundle, CLASS_IRI, "Item")

        def pyarrow_read(files):
            return [open(path, "rb").read() for path in files]

        def ours_snapshot_scan():
            return native.scan_node_store(bundle, CLASS_IRI, "Item", snapshot_lsn=snapshot)

        def pyarrow_filter_rewrite():
            # Read each stored-layout file, keep the rows visible at the snapshot, re-encode.
            out = []
            for path in layout_files:
                with pa.OSFile(str(path), "rb") as source:
                    chunk = pa.ipc.open_stream(source).read_all()
                created = chunk.column("_created_lsn")
                deleted = chunk.column("_deleted_lsn")
                keep = pc.and_(pc.less_equal(created, snapshot),
                               pc.or_kleene(pc.is_null(deleted), pc.greater(deleted, snapshot)))
                out.append(ipc_bytes(chunk.filter(keep)))
            return out

        ours = fastest(args.repeats, ours_scan)
        results.append(("scan whole: input table IPC files", ours, fastest(args.repeats, lambda: pyarrow_read(plain_files))))
        results.append(("scan whole: stored layout IPC files", ours,
                        fastest(args.repeats, lambda: pyarrow_read(layout_files))))
        results.append(("scan at snapshot: decode, filter, encode", fastest(args.repeats, ours_snapshot_scan),
                        fastest(args.repeats, pyarrow_filter_rewrite)))

    print(f"{'workload (pyarrow reference)':<44}{'ours (s)':>10}{'pyarrow (s)':>13}{'ratio':>8}")
    for name, ours, theirs in results:
        print(f"{name:<44}{ours:>10.4f}{theirs:>13.4f}{ours / theirs:>8.2f}")


if __name__ == "__main__":
    main()
