"""What a package read of stored chunks costs beside pyarrow reading the same table: to_arrow of
one large chunk against feather read into memory and feather memory-mapped, and what each extra
chunk adds to a scan (a store of many 8-row chunks against one chunk of the same rows).

Prints: workload, ours, peer, ratio (or extra microseconds per chunk), target. Never fails a
build.
"""

import argparse
import pathlib
import shutil
import tempfile

import numpy as np
import pyarrow as pa
import pyarrow.feather as feather

import velmoradb
from bench_common import fastest

CLASS_IRI = "http://example.org/Item"


def make_table(rows, seed=7):
    """Seven columns of the usual kinds: integers, floats, strings, a bool, a timestamp."""
    rng = np.random.default_rng(seed)
    return pa.table({
        "a": pa.array(rng.integers(0, 2**62, rows, dtype=np.int64)),
        "b": pa.array(rng.random(rows)),
        "c": pa.array(rng.integers(0, 1000, rows, dtype=np.int32)),
        "d": pa.array(np.char.add("k", rng.integers(0, 100_000, rows).astype(str))),
        "e": pa.array(rng.random(rows) < 0.5),
        "f": pa.array(rng.integers(0, 2**40, rows, dtype=np.int64).astype("datetime64[us]")),
        "g": pa.array(rng.random(rows).astype(np.float32)),
    })


def store_of(root, name, pieces):
    db = velmoradb.connect(root / name, create=True)
    store = db.node_store(CLASS_IRI, "item", create=True)
    for piece in pieces:
        store.append(piece)
    return db, store


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--chunks", type=int, default=400)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    root = pathlib.Path(tempfile.mkdtemp(prefix="velmora-zero-copy-"))
    try:
        print(f"{'workload':<44} {'ours':>10} {'peer':>10} {'ratio':>8}  target")
        table = make_table(args.rows)
        _, store = store_of(root, "large", [table])
        # The peer reads the same rows with the store's identifier and version columns.
        stored = store.to_arrow()
        path = root / "large.feather"
        feather.write_feather(stored, path, compression="uncompressed")
        ours = fastest(args.repeats, store.to_arrow)
        for label, memory_map, target in (("feather read into memory", False, 1.1), ("feather mapped", True, 3.0)):
            peer = fastest(args.repeats, lambda m=memory_map: feather.read_table(path, memory_map=m))
            print(f"{f'to_arrow {args.rows} x 7 vs {label}':<44} {ours * 1e3:>8.2f}ms {peer * 1e3:>8.2f}ms "
                  f"{ours / peer:>7.2f}x  <= {target}x")

        small = make_table(args.chunks * 8, seed=8)
        _, many = store_of(root, "many", [small.slice(i * 8, 8) for i in range(args.chunks)])
        _, one = store_of(root, "one", [small])
        # scan keeps each chunk's stored batches; to_arrow joins runs of small ones.
        for label, read in (("scan", lambda store: store.scan().read_all()),
                            ("to_arrow", lambda store: store.to_arrow())):
            many_time = fastest(args.repeats, lambda: read(many))
            one_time = fastest(args.repeats, lambda: read(one))
            extra = (many_time - one_time) / (args.chunks - 1) * 1e6
            print(f"{f'{label} {args.chunks} chunks of 8 rows vs one chunk':<44} {many_time * 1e3:>8.2f}ms "
                  f"{one_time * 1e3:>8.2f}ms {extra:>6.1f}us  <= 10us per extra chunk")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
