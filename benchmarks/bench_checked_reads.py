"""What checking a chunk costs on a scan without a snapshot: the store's scan (every chunk summed
against its checksum file as it is read) beside reading the same chunk payloads unchecked into
bytes objects, and the full validation that chunks without a checksum file get instead.

Prints: workload, ours (s), unchecked read (s), ratio, target. Never fails a build.
"""

import argparse
import json
import os
import pathlib
import shutil
import tempfile

import numpy as np
import pyarrow as pa

from bench_common import fastest, ipc_bytes
from velmoradb import _velmoradb_native as native

CLASS_IRI = "http://example.org/Item"
PAYLOAD_OFFSET = 24


def make_table(rows, seed):
    rng = np.random.default_rng(seed)
    labels = np.array(["alpha", "bravo", "charlie", "delta"])[rng.integers(0, 4, rows)]
    return pa.table({
        "key": pa.array(rng.integers(0, 2**63, rows, dtype=np.uint64)),
        "label": pa.array(labels + "-" + rng.integers(0, 10_000, rows).astype(str)),
        "score": pa.array(rng.random(rows)),
    })


def unchecked_read(chunks):
    """Each chunk's payload read into a bytes object, as the scan lands it, without any check."""
    streams = []
    for path, size in chunks:
        fd = os.open(path, os.O_RDONLY)
        try:
            streams.append(os.pread(fd, size, PAYLOAD_OFFSET))
        finally:
            os.close(fd)
    return streams


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows per chunk")
    parser.add_argument("--chunks", type=int, default=4)
    parser.add_argument("--repeats", type=int, default=15)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        bundle = native.create_bundle(str(pathlib.Path(tmp) / "bench"))["path"]
        native.open_node_store(bundle, CLASS_IRI, "Item", create=True)
        for seed in range(args.chunks):
            native.append_node_batch(bundle, CLASS_IRI, "Item", ipc_bytes(make_table(args.rows, seed)), created_lsn=1)
        directory = pathlib.Path(bundle) / "nodes" / "Item" / "chunks"
        chunks = [(str(directory / f"{i:08d}.col"), native.read_column_segment_info(str(directory / f"{i:08d}.col"))
                   ["payload_size"]) for i in range(args.chunks)]
        total = sum(size for _, size in chunks)
        assert unchecked_read(chunks) == native.scan_node_store(bundle, CLASS_IRI, "Item")

        # The same chunks again as a store of chunks without checksum files.
        legacy = pathlib.Path(bundle) / "nodes" / "Legacy"
        shutil.copytree(pathlib.Path(bundle) / "nodes" / "Item", legacy)
        manifest = json.loads((legacy / "_manifest.json").read_text())
        manifest["local_name"] = "Legacy"
        (legacy / "_manifest.json").write_text(json.dumps(manifest))
        for crc in (legacy / "chunks").glob("*.crc"):
            crc.unlink()

        def scan():
            return native.scan_node_store(bundle, CLASS_IRI, "Item")

        def scan_legacy():
            return native.scan_node_store(bundle, CLASS_IRI, "Legacy")

        def unchecked():
            return unchecked_read(chunks)

        # Alternately, so that every side sees the same machine; the fastest run of each, which
        # a busy machine disturbs least.
        times = {scan: [], unchecked: [], scan_legacy: []}
        for _ in range(args.repeats):
            for function, runs in times.items():
                runs.append(fastest(1, function))
        checked, reference, validated = (min(times[f]) for f in (scan, unchecked, scan_legacy))

    print(f"{args.chunks} chunks x {args.rows} rows, {total / 2**20:.0f} MiB of stream, page cache warm")
    print(f"{'workload':<44} {'ours (s)':>10} {'unchecked (s)':>14} {'ratio':>7} {'target':>7}")
    print(f"{'scan, checksum summed while reading':<44} {checked:>10.4f} {reference:>14.4f} "
          f"{checked / reference:>7.2f} {'<= 1.10':>7}")
    print(f"{'scan, no checksum file: full validation':<44} {validated:>10.4f} {reference:>14.4f} "
          f"{validated / reference:>7.2f} {'-':>7}")


if __name__ == "__main__":
    main()
