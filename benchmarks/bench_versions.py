"""Deletes, scans of a store with deletes, and compaction, each beside its reference.

- delete 1% of the rows of a store spread over 100 chunks, against pyarrow rewriting those
  chunks (read the IPC stream, set `_deleted_lsn`, write the IPC stream): target <= 1.0x
- scan (at the clock) of a store with 1% of its rows deleted, against the same scan of the same
  rows with none deleted: target <= 1.2x
- 400 chunks of 8 rows (eight writers x 50 appends), compacted, then scanned, against a store
  holding the same rows in one chunk: target <= 1.2x

VELMORA_BENCH_ROWS sets the row count of the first two (10,000,000 by default). Prints workload,
ours (s), reference (s), ratio and target; never fails a build.
"""

import os
import pathlib
import tempfile
import threading

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from bench_common import fastest
import velmoradb

ROWS = int(os.environ.get("VELMORA_BENCH_ROWS", "10000000"))
CHUNKS = 100
ITEM = "http://example.org/Item"


def make_table(rows, seed=11):
    rng = np.random.default_rng(seed)
    return pa.table({"key": pa.array(rng.integers(0, 2**62, rows, dtype=np.uint64)),
                     "score": pa.array(rng.random(rows))})


def loaded_store(db, name, table):
    store = db.node_store(ITEM, name, create=True)
    store.append(table, chunk_rows=-(-table.num_rows // CHUNKS))
    return store


def pyarrow_rewrite(files, out_dir, ids, lsn):
    """The reference: each chunk's IPC stream read, its `_deleted_lsn` set for `ids`, written."""
    for number, path in enumerate(files):
        with pa.memory_map(str(path)) as source:
            table = pa.ipc.open_stream(source).read_all()
        hit = pc.is_in(table.column("nid"), value_set=ids).to_numpy(zero_copy_only=False)
        old = table.column("_deleted_lsn").combine_chunks()
        values = np.where(hit, lsn, old.fill_null(0).to_numpy())
        column = pa.array(values, pa.uint64(), mask=~(hit | old.is_valid().to_numpy(zero_copy_only=False)))
        table = table.set_column(table.schema.get_field_index("_deleted_lsn"), table.schema.field("_deleted_lsn"), column)
        with pa.OSFile(str(out_dir / f"{number}.arrows"), "wb") as sink, pa.ipc.new_stream(sink, table.schema) as writer:
            writer.write_table(table)


def row(workload, ours, reference, target):
    print(f"{workload:<58} {ours:9.4f} {reference:9.4f} {ours / reference:7.2f}x  (target <= {target})")


def main():
    rng = np.random.default_rng(3)
    print(f"{'workload':<58} {'ours (s)':>9} {'ref (s)':>9} {'ratio':>8}")
    with tempfile.TemporaryDirectory(prefix="velmora-bench-versions-") as directory:
        work = pathlib.Path(directory)
        db = velmoradb.connect(work / "db", create=True)
        table = make_table(ROWS)
        store = loaded_store(db, "items", table)
        # The reference reads the same chunks as plain IPC streams (what a chunk's payload is).
        reference_dir = work / "reference"
        reference_dir.mkdir()
        files = []
        for chunk in store.chunks():
            path = reference_dir / f"chunk{chunk.index}.arrows"
            stored = store.read_chunk(chunk, snapshot_lsn=None)
            with pa.OSFile(str(path), "wb") as sink, pa.ipc.new_stream(sink, stored.schema) as writer:
                writer.write_table(stored)
            files.append(path)
        out_dir = work / "out"
        out_dir.mkdir()
        # Each run deletes another 1%, spread over every chunk.
        order = rng.permutation(ROWS).astype(np.uint64)
        batches = iter(np.array_split(order, 50))
        ours = fastest(3, lambda: store.delete(next(batches)))
        theirs = fastest(3, lambda: pyarrow_rewrite(files, out_dir, pa.array(next(batches)), db.lsn + 1))
        row(f"delete 1% of {ROWS:,} rows over {CHUNKS} chunks", ours, theirs, "1.0x")

        plain = loaded_store(db, "plain", table)
        deleted = loaded_store(db, "deleted", table)
        deleted.delete(order[: ROWS // 100])
        ours = fastest(5, lambda: deleted.to_arrow())
        theirs = fastest(5, lambda: plain.to_arrow())
        row(f"scan with {100 * (1 - deleted.to_arrow().num_rows / ROWS):.0f}% deleted vs none", ours, theirs, "1.2x")

        small = make_table(400 * 8, seed=5)
        many = db.node_store(ITEM, "many", create=True)

        def writer(offset):
            for i in range(50):
                start = (offset * 50 + i) * 8
                many.append(small.slice(start, 8))

        threads = [threading.Thread(target=writer, args=(w,)) for w in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        before = fastest(5, lambda: many.to_arrow())
        many.compact()
        one = db.node_store(ITEM, "one", create=True)
        one.append(many.to_arrow().select(["key", "score"]))
        ours = fastest(5, lambda: many.to_arrow())
        theirs = fastest(5, lambda: one.to_arrow())
        row(f"scan after compact() of 400x8-row chunks (was {before:.4f}s)", ours, theirs, "1.2x")


if __name__ == "__main__":
    main()
