"""Reading a store through Dask beside reading it whole in one process.

Workloads, each on a node store of --rows rows in chunks of --chunk rows:
- full read: read_store(...).compute() against the native scan of every chunk, concatenated and
  turned into the same pandas frame (Arrow-backed columns) in this process;
- snapshot read: the same at a snapshot that hides a quarter of the rows, which makes every
  chunk go through the visibility filter;
- column sum: read_store(...)["score"].sum().compute() against the same sum over the one-process
  read, so that only one number per chunk comes back to the client;
- snapshot column sum: the same at the snapshot, the workers filtering chunks side by side.

Gathering every row to the client (the two read workloads) is bound by moving the frames
through the cluster's sockets, a few hundred MB/s, where the one-process read hands over
column buffers read from the page cache without a copy: there Dask cannot be faster. It wins
where the workers do the work and little comes back (the sums), by as much as the cores left
free by the rest of the machine allow.

Dask runs on a local cluster of worker processes (cluster) and on threads of this process
(threads): the chunk reads and the visibility filter run without the interpreter lock, so
threads read chunks side by side too.

Prints: workload, cluster (s), threads (s), one process (s), and the ratios one process / Dask
(above 1 means Dask is faster). Never fails a build.
"""

import argparse
import pathlib
import tempfile

import numpy as np
import pandas as pd
import pyarrow as pa
from dask.distributed import Client, LocalCluster

from bench_common import fastest, ipc_bytes
from velmoradb import _velmoradb_native as native
from velmoradb import dask as vdask

CLASS_IRI = "http://example.org/Item"


def make_chunk(rows, seed):
    rng = np.random.default_rng(seed)
    words = np.array(["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"])
    labels = words[rng.integers(0, len(words), rows)]
    return pa.table({
        "key": pa.array(rng.integers(0, 2**63, rows, dtype=np.uint64), pa.uint64()),
        "label": pa.array(labels, pa.string()),
        "score": pa.array(rng.random(rows), pa.float64()),
    })


def one_process_frame(bundle, snapshot_lsn):
    streams = native.scan_node_store(bundle, CLASS_IRI, "Item", snapshot_lsn)
    table = pa.concat_tables(pa.ipc.open_stream(stream).read_all() for stream in streams)
    return table.to_pandas(types_mapper=pd.ArrowDtype)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--chunk", type=int, default=500_000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    scratch = "/dev/shm" if pathlib.Path("/dev/shm").is_dir() else None
    with tempfile.TemporaryDirectory(dir=scratch) as directory:
        bundle = native.create_bundle(str(pathlib.Path(directory) / "db"))["path"]
        native.open_node_store(bundle, CLASS_IRI, "Item", create=True)
        chunks = range(0, args.rows, args.chunk)
        # Creation numbers 1..n: the snapshot at three quarters of n hides the last quarter.
        for index, offset in enumerate(chunks):
            chunk = make_chunk(min(args.chunk, args.rows - offset), seed=index)
            native.append_node_batch(bundle, CLASS_IRI, "Item", ipc_bytes(chunk), created_lsn=index + 1)
        snapshot = max(1, len(chunks) * 3 // 4)

        def read(snapshot_lsn=None):
            return vdask.read_store(bundle, "node", CLASS_IRI, "Item", snapshot_lsn=snapshot_lsn)

        # Each workload: the Dask collection, and the same result computed in one process.
        workloads = [
            ("full read", lambda: read(), lambda: one_process_frame(bundle, None)),
            (f"snapshot read (lsn {snapshot})", lambda: read(snapshot), lambda: one_process_frame(bundle, snapshot)),
            ("column sum", lambda: read()["score"].sum(), lambda: one_process_frame(bundle, None)["score"].sum()),
            (f"snapshot column sum (lsn {snapshot})", lambda: read(snapshot)["score"].sum(),
             lambda: one_process_frame(bundle, snapshot)["score"].sum()),
        ]
        with LocalCluster(n_workers=args.workers, processes=True, threads_per_worker=1,
                          dashboard_address=None) as cluster, Client(cluster):
            # Every side once before timing: worker imports, page cache, allocator warm-up.
            assert len(read().compute()) == len(one_process_frame(bundle, None)) == args.rows
            read().compute(scheduler="threads", num_workers=args.workers)
            print(f"{args.rows:,} rows in {len(chunks)} chunks; Dask on {args.workers} worker processes "
                  f"(cluster) and on {args.workers} threads of this process (threads)")
            print(f"{'workload':<34} {'cluster (s)':>11} {'threads (s)':>11} {'one process (s)':>15} "
                  f"{'ratio cluster':>13} {'ratio threads':>13}")
            for name, collection, reference in workloads:
                cluster_time = fastest(args.repeats, lambda: collection().compute())
                threads_time = fastest(args.repeats,
                                       lambda: collection().compute(scheduler="threads", num_workers=args.workers))
                one_time = fastest(args.repeats, reference)
                print(f"{name:<34} {cluster_time:>11.3f} {threads_time:>11.3f} {one_time:>15.3f} "
                      f"{one_time / cluster_time:>13.2f} {one_time / threads_time:>13.2f}")

if __name__ == "__main__":
    main()
