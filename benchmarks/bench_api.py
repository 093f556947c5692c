"""The Python API beside the libraries a user would otherwise reach for.

Prints a table: workload, ours, reference, ratio (ours / reference; below 1 is faster), and
the target ratio. Never fails: a missing reference library is skipped.

    python benchmarks/bench_api.py              # 1M vertices / 10M edges, 1M store rows
    python benchmarks/bench_api.py --small      # 100k / 1M and 100k rows
"""

import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
import pyarrow as pa

import velmoradb
from bench_common import best_of, random_edges
from velmoradb import _velmoradb_native as native

try:
    import scipy.sparse
except ImportError:  # benchmarks never fail a build
    scipy = None
try:
    import igraph
except ImportError:
    igraph = None
try:
    import polars as pl
except ImportError:
    pl = None

NEIGHBOR_CALLS = 10_000
KHOP_SEEDS = [0, 1, 2, 3]
KHOP_DEPTH = 2
PATH_DEPTH = 12
CLASS = "http://example.org/Row"


class Table:
    def __init__(self, out):
        self.out = out
        print(f"{'workload':<48} {'ours':>12} {'reference':>12} {'ratio':>7} {'target':>7}  reference", file=out)

    def row(self, workload, ours, reference=None, target=None, reference_name="", unit="ms"):
        scale = 1000 if unit == "ms" else 1
        ratio = f"{ours / reference:6.2f}x" if reference else "      -"
        target_text = f"<={target:.1f}x" if target else ""
        reference_text = f"{reference * scale:9.1f} {unit}" if reference else " " * 12
        print(f"{workload:<48} {ours * scale:9.1f} {unit} {reference_text} {ratio} {target_text:>7}  {reference_name}",
              file=self.out, flush=True)


# --- graphs ----------------------------------------------------------------------------------------


def bench_graph(directory, num_vertices, num_edges, repeats, table):
    src, dst, eids = random_edges(num_vertices, num_edges)
    path = os.path.join(directory, "api.csr")

    def remove_file():
        if os.path.exists(path):
            os.remove(path)

    def build():
        return velmoradb.Graph.build(path, num_vertices, src, dst, eids=eids)

    ours, graph = best_of(repeats, build, setup=remove_file)
    graph.close()
    reference = None
    if scipy is not None:
        reference, _ = best_of(repeats, lambda: scipy.sparse.csr_array((eids, (src, dst)), shape=(num_vertices,) * 2))
    table.row(f"Graph.build ({num_edges:,} edges, numpy, eids)", ours, reference, 1.0,
              "scipy csr_array((eids, (src, dst)))")

    vertices = np.random.default_rng(5).integers(0, num_vertices, NEIGHBOR_CALLS).tolist()

    def open_and_walk():
        with velmoradb.Graph.open(path) as opened:
            for vertex in vertices:
                opened.neighbors(vertex)

    ours, _ = best_of(repeats, open_and_walk)
    graph = velmoradb.Graph.open(path)
    walk_only, _ = best_of(repeats, lambda: [graph.neighbors(vertex) for vertex in vertices])
    if scipy is not None:
        matrix = scipy.sparse.csr_array((eids, (src, dst)), shape=(num_vertices,) * 2)
        indptr, indices = matrix.indptr, matrix.indices

        def scipy_walk():
            for vertex in vertices:
                indices[indptr[vertex]:indptr[vertex + 1]]

        reference, _ = best_of(repeats, scipy_walk)
        del matrix, indptr, indices
    table.row(f"Graph.open + {NEIGHBOR_CALLS:,} neighbors(v)", ours, reference, 2.0,
              "numpy slices of an in-memory scipy csr_array")
    if scipy is not None:
        # The same question asked of a file in scipy's own format (uncompressed, no checksum).
        saved = os.path.join(directory, "api.npz")
        scipy.sparse.save_npz(saved, scipy.sparse.csr_array((eids, (src, dst)), shape=(num_vertices,) * 2),
                              compressed=False)

        def scipy_load_and_walk():
            loaded = scipy.sparse.load_npz(saved)
            indptr, indices = loaded.indptr, loaded.indices
            for vertex in vertices:
                indices[indptr[vertex]:indptr[vertex + 1]]

        from_file, _ = best_of(repeats, scipy_load_and_walk)
        os.remove(saved)
        table.row(f"Graph.open + {NEIGHBOR_CALLS:,} neighbors(v)", ours, from_file, None,
                  "scipy load_npz (uncompressed) + the same slices")
    table.row(f"{NEIGHBOR_CALLS:,} neighbors(v) on an open graph", walk_only, reference, 2.0,
              "numpy slices of an in-memory scipy csr_array")

    if scipy is not None:
        # to_scipy copies the index arrays out of the mapping and checks the copy; the reference
        # builds the same matrix from index arrays already in memory (scipy checks them too).
        ours_scipy, _ = best_of(repeats, graph.to_scipy)
        indptr, indices = graph.offsets.astype(np.int64), graph.targets.astype(np.int64)
        reference, _ = best_of(repeats, lambda: scipy.sparse.csr_array(
            (np.ones(num_edges), indices, indptr), shape=(num_vertices,) * 2))
        del indptr, indices
        table.row("to_scipy (checked copies of the index arrays)", ours_scipy, reference, None,
                  "scipy csr_array((ones, indices, indptr)) in memory")

    ours_khop, rows = best_of(repeats, lambda: graph.k_hop_rows(KHOP_SEEDS, 0, KHOP_DEPTH))
    ours_table, _ = best_of(repeats, lambda: graph.k_hop_table(KHOP_SEEDS, 0, KHOP_DEPTH))
    ours_path, found = best_of(repeats, lambda: graph.shortest_path(0, num_vertices - 1, PATH_DEPTH))
    khop_reference = path_reference = None
    if igraph is not None:
        loaded = igraph.Graph(n=num_vertices, edges=np.column_stack((src, dst)).astype(np.int64), directed=True)

        def igraph_khop():
            # Every (seed, vertex, depth) with a walk of exactly that length, as k_hop_rows lists them.
            pairs = []
            for seed in KHOP_SEEDS:
                level = {seed}
                pairs.append((seed, seed, 0))
                for depth in range(1, KHOP_DEPTH + 1):
                    level = {w for lists in loaded.neighborhood(list(level), order=1, mode="out", mindist=1)
                             for w in lists} | {v for v in level if loaded.are_adjacent(v, v)}
                    pairs += [(seed, vertex, depth) for vertex in level]
            return pairs

        khop_reference, pairs = best_of(repeats, igraph_khop)
        assert sorted(pairs) == sorted((r["seed"], r["node"], r["depth"]) for r in rows)
        path_reference, theirs = best_of(
            repeats, lambda: loaded.get_shortest_paths(0, to=num_vertices - 1, mode="out", output="vpath")[0])
        assert (len(theirs) if theirs else 0) == (len(found["nodes"]) if found else 0)
        del loaded
    table.row(f"k_hop_rows ({len(rows)} rows, depth {KHOP_DEPTH})", ours_khop, khop_reference, 1.0,
              "igraph neighborhood levels (loaded)")
    table.row("k_hop_table (the same, as Arrow)", ours_table, khop_reference, 1.0, "igraph neighborhood levels")
    hops = len(found["nodes"]) - 1 if found else None
    table.row(f"shortest_path ({hops} hops)", ours_path, path_reference, 1.0, "igraph get_shortest_paths (loaded)")
    graph.close()
    os.remove(path)


def memory_child(kind, num_vertices, num_edges, path):
    """Runs one build in a fresh process; prints the peak resident growth over the process
    before the inputs existed, and the sizes of inputs and file."""
    def resident(field):
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith(field):
                    return int(line.split()[1]) * 1024
        return 0

    before = resident("VmRSS:")
    src, dst, eids = random_edges(num_vertices, num_edges)
    inputs = src.nbytes + dst.nbytes + eids.nbytes
    if kind == "ours":
        graph = velmoradb.Graph.build(path, num_vertices, src, dst, eids=eids)
        graph.close()
        output = os.path.getsize(path)
    else:
        matrix = scipy.sparse.csr_array((eids, (src, dst)), shape=(num_vertices,) * 2)
        output = matrix.data.nbytes + matrix.indices.nbytes + matrix.indptr.nbytes
    print(resident("VmHWM:") - before, inputs, output)


def bench_build_memory(directory, num_vertices, num_edges, table):
    def measure(kind):
        path = os.path.join(directory, "memory.csr")
        result = subprocess.run([sys.executable, __file__, "--memory-child", kind, str(num_vertices), str(num_edges),
                                 path], capture_output=True, text=True, check=True)
        if os.path.exists(path):
            os.remove(path)
        return [int(value) for value in result.stdout.split()]

    peak, inputs, output = measure("ours")
    table.row(f"Graph.build peak / (inputs + file)", peak / (inputs + output), None, None,
              f"peak {peak / 2**20:.0f} MiB, inputs {inputs / 2**20:.0f} MiB, file {output / 2**20:.0f} MiB "
              "(target <= 1.5)", unit="x ")
    if scipy is not None:
        theirs, inputs, output = measure("scipy")
        table.row("scipy csr_array peak / (inputs + matrix)", theirs / (inputs + output), None, None,
                  f"peak {theirs / 2**20:.0f} MiB", unit="x ")


# --- stores ----------------------------------------------------------------------------------------


def rows_table(num_rows):
    rng = np.random.default_rng(11)
    return pa.table({
        "name": pa.array([f"name-{i}" for i in range(num_rows)]),
        "value": pa.array(rng.integers(0, 1 << 40, num_rows)),
        "score": pa.array(rng.random(num_rows)),
    })


def bench_stores(directory, num_rows, repeats, table):
    data = rows_table(num_rows)
    bundle = velmoradb.connect(os.path.join(directory, "stores"), create=True)
    store = bundle.node_store(CLASS, "Rows", create=True)
    for part in range(4):
        store.append(data.slice(part * num_rows // 4, num_rows // 4), created_lsn=part)

    ours, result = best_of(repeats, store.to_arrow)
    assert result.num_rows == num_rows // 4 * 4

    def reference_read():
        streams = native.scan_node_store(bundle.path, CLASS, "Rows")
        return pa.concat_tables(pa.ipc.open_stream(stream).read_all() for stream in streams)

    reference, _ = best_of(repeats, reference_read)
    table.row(f"store.to_arrow() ({num_rows:,} rows, 4 chunks)", ours, reference, 1.1, "scan_node_store + pyarrow.ipc")

    counter = iter(range(10**6))

    def fresh_store():
        return bundle.node_store(CLASS, f"s{next(counter)}", create=True)

    target = {}
    ours_arrow, _ = best_of(repeats, lambda: target["store"].append(data, created_lsn=1),
                            setup=lambda: target.update(store=fresh_store()))
    table.row(f"append from pyarrow ({num_rows:,} rows)", ours_arrow, None, None)
    if pl is not None:
        frame = pl.from_arrow(data)
        ours_polars, _ = best_of(repeats, lambda: target["store"].append(frame, created_lsn=1),
                                 setup=lambda: target.update(store=fresh_store()))
        table.row("append from polars (its own types)", ours_polars, ours_arrow, 1.1, "append from pyarrow")
        typed = bundle.node_store(CLASS, "typed", create=True)
        typed.append(data.slice(0, 1), created_lsn=0)
        cast, _ = best_of(repeats, lambda: typed.append(frame, created_lsn=1))
        table.row("append from polars into a pyarrow-typed store", cast, ours_arrow, 1.1, "append from pyarrow")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--memory-child":
        memory_child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
        return 0
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--small", action="store_true", help="smaller graph and store")
    parser.add_argument("--repeats", type=int, default=3)
    options = parser.parse_args()
    num_vertices, num_edges, num_rows = (100_000, 1_000_000, 100_000) if options.small else (
        1_000_000, 10_000_000, 1_000_000)
    missing = [name for name, module in (("scipy", scipy), ("igraph", igraph), ("polars", pl)) if module is None]
    if missing:
        print("references not installed (skipped): " + ", ".join(missing))
    table = Table(sys.stdout)
    with tempfile.TemporaryDirectory(prefix="bench_api_") as directory:
        bench_graph(directory, num_vertices, num_edges, options.repeats, table)
        bench_build_memory(directory, num_vertices, num_edges, table)
        bench_stores(directory, num_rows, options.repeats, table)
    return 0


if __name__ == "__main__":
    sys.exit(main())
