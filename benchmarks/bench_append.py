"""Appends beside their peers, in one run:

  - NodeStore.append of a 1M-row polars frame (7 columns, strings among them) against
    polars.DataFrame.write_ipc of the same frame to a file;
  - NodeStore.append of 1, 8 and 1000 rows, time per call; with --before PYTHON the same calls
    are also timed by another installation's interpreter (an older build) and the ratio printed;
  - the engine module's append_node_batch, 10 x 100k rows to a new store, against pyarrow writing
    the same batches as IPC stream files.

Prints: workload, ours, peer, ratio. Never fails a build.
"""

import argparse
import itertools
import json
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa

from bench_common import best_of, fastest, ipc_bytes
from bench_storage import make_table, stored_layout

import velmoradb
from velmoradb import _velmoradb_native as native

CLASS_IRI = "http://example.org/Item"
SMALL_SIZES = (1, 8, 1000)


def polars_frame(rows, seed=11):
    import polars as pl

    rng = np.random.default_rng(seed)
    words = np.array(["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"])
    return pl.DataFrame({
        "id": np.arange(rows, dtype=np.int64),
        "label": words[rng.integers(0, len(words), rows)],
        "city": np.char.add("city-", rng.integers(0, 5000, rows).astype(str)),
        "score": rng.random(rows),
        "count": rng.integers(0, 1000, rows, dtype=np.int32),
        "flag": rng.random(rows) < 0.5,
        "seen": rng.integers(0, 2**40, rows, dtype=np.int64),
    })


def small_appends(root, calls):
    """Seconds per NodeStore.append call of each small size (best of three runs of `calls`)."""
    bundle = velmoradb.connect(str(root / "small"), create=True)
    lsn = itertools.count(1)  # given, so that older builds (where it is required) run this too
    figures = {}
    for size in SMALL_SIZES:
        store = bundle.node_store(CLASS_IRI, f"rows{size}", create=True)
        data = pa.table({"key": pa.array(np.arange(size), pa.int64()), "name": [f"n{i}" for i in range(size)]})
        store.append(data, created_lsn=next(lsn))  # the schema is set; what follows is the steady state
        best = float("inf")
        for _ in range(3):
            start = time.perf_counter()
            for _ in range(calls):
                store.append(data, created_lsn=next(lsn))
            best = min(best, (time.perf_counter() - start) / calls)
        figures[size] = best
    return figures


def scratch_dir():
    # Memory-backed storage when there is some, so disk writeback does not swamp either side.
    return tempfile.TemporaryDirectory(dir="/dev/shm" if pathlib.Path("/dev/shm").is_dir() else None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--before", help="another installation's python, timed on the small appends")
    parser.add_argument("--small-only", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.small_only:
        with scratch_dir() as directory:
            print(json.dumps(small_appends(pathlib.Path(directory), args.calls)))
        return

    results = []
    with scratch_dir() as directory:
        root = pathlib.Path(directory)
        counter = itertools.count()

        frame = polars_frame(args.rows)

        store = None

        def new_store():
            # Untimed: the peer writes into a directory that is there already.
            nonlocal store
            bundle = velmoradb.connect(str(root / f"frame{next(counter)}"), create=True)
            store = bundle.node_store(CLASS_IRI, "Item", create=True)

        def ours_frame():
            store.append(frame, created_lsn=1)

        def polars_write():
            frame.write_ipc(str(root / f"frame{next(counter)}.arrow"))

        results.append(("append 1M-row polars frame / write_ipc", best_of(args.repeats, ours_frame, new_store)[0],
                        fastest(args.repeats, polars_write)))

        table = make_table(1_000_000)
        chunks = [table.slice(offset, 100_000) for offset in range(0, table.num_rows, 100_000)]
        payloads = [ipc_bytes(chunk) for chunk in chunks]

        def ours_native():
            bundle = native.create_bundle(str(root / f"native{next(counter)}"))["path"]
            native.open_node_store(bundle, CLASS_IRI, "Item", create=True)
            for lsn, payload in enumerate(payloads):
                native.append_node_batch(bundle, CLASS_IRI, "Item", payload, created_lsn=lsn)

        # The stored layout adds identifier and version columns (about 16 bytes a row) that the
        # input does not carry; the second peer writes them too.
        layouts = [stored_layout(chunk, index * 100_000, index) for index, chunk in enumerate(chunks)]

        def pyarrow_files(tables):
            target = root / f"pa{next(counter)}"
            target.mkdir()
            for index, chunk in enumerate(tables):
                with pa.OSFile(str(target / f"{index:08d}.arrow"), "wb") as sink:
                    with pa.ipc.new_stream(sink, chunk.schema) as writer:
                        writer.write_table(chunk)

        ours = fastest(args.repeats, ours_native)
        results.append(("append_node_batch 10x100k / pyarrow IPC files", ours,
                        fastest(args.repeats, lambda: pyarrow_files(chunks))))
        results.append(("  the same / stored layout as IPC files", ours,
                        fastest(args.repeats, lambda: pyarrow_files(layouts))))

        now = small_appends(root, args.calls)

    before = None
    if args.before:
        here = pathlib.Path(__file__).resolve()
        out = subprocess.run([args.before, str(here), "--small-only", "--calls", str(args.calls)], check=True,
                             capture_output=True, text=True, cwd=here.parent).stdout
        before = {int(size): seconds for size, seconds in json.loads(out.splitlines()[-1]).items()}

    print(f"{'workload (peer)':<48}{'ours (s)':>12}{'peer (s)':>12}{'ratio':>8}")
    for name, ours, theirs in results:
        print(f"{name:<48}{ours:>12.4f}{theirs:>12.4f}{ours / theirs:>8.2f}")
    for size in SMALL_SIZES:
        name = f"NodeStore.append {size} rows, per call" + (" / before" if before else "")
        theirs = before[size] if before else float("nan")
        print(f"{name:<48}{now[size]:>12.6f}{theirs:>12.6f}{now[size] / theirs:>8.2f}")


if __name__ == "__main__":
    main()
