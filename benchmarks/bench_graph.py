"""Adjacency files: build, read and traverse a generated graph beside scipy, igraph and networkx.

Prints one table per graph: workload, ours, reference, ratio (ours / reference; below 1 is
faster). The read baselines checksum the same file once: Python (read + zlib.crc32) and C level
(readinto a ready buffer + ISA-L's CRC-32 through ctypes, the checksum the engine uses).

    python benchmarks/bench_graph.py            # 100k vertices / 1M edges, then 1M / 10M
    python benchmarks/bench_graph.py --small    # the small graph only
"""

import argparse
import ctypes
import ctypes.util
import os
import sys
import tempfile
import zlib

import numpy as np

from bench_common import best_of, random_edges
from velmoradb import _velmoradb_native as native

try:
    import scipy.sparse
except ImportError:  # benchmarks never fail a build: missing references are skipped
    scipy = None
try:
    import igraph
except ImportError:
    igraph = None
try:
    import networkx as nx
except ImportError:
    nx = None

KHOP_SEEDS = [0, 1, 2, 3]
KHOP_DEPTH = 2
PATH_DEPTH = 12
NETWORKX_MAX_EDGES = 2_000_000


def isal_crc32():
    name = ctypes.util.find_library("isal")
    if name is None:
        return None
    library = ctypes.CDLL(name)
    function = library.crc32_gzip_refl
    function.argtypes = [ctypes.c_uint32, ctypes.c_void_p, ctypes.c_uint64]
    function.restype = ctypes.c_uint32
    return function


def khop_levels(successors, seeds, max_depth):
    """(seed, vertex, depth) pairs of the k-hop answer, from a successor-set function."""
    pairs = []
    for seed in seeds:
        level = {seed}
        pairs += [(seed, seed, 0)]
        for depth in range(1, max_depth + 1):
            level = successors(level)
            pairs += [(seed, vertex, depth) for vertex in level]
    return pairs


def bench_graph(directory, num_vertices, num_edges, repeats, out):
    print(f"\n== {num_vertices:,} vertices, {num_edges:,} edges ==", file=out)
    rows = []

    def row(workload, ours, reference=None, reference_name=""):
        ratio = f"{ours / reference:6.2f}x" if reference else "      -"
        reference_text = f"{reference * 1000:10.1f} ms" if reference else " " * 13
        rows.append(f"{workload:<34} {ours * 1000:10.1f} ms {reference_text} {ratio}  {reference_name}")
        print(rows[-1], file=out, flush=True)

    print(f"{'workload':<34} {'ours':>13} {'reference':>13} {'ratio':>7}  reference", file=out)
    src, dst, eids = random_edges(num_vertices, num_edges)
    path = os.path.join(directory, f"graph_{num_vertices}.csr")

    def build():
        return native.build_csr(path, num_vertices, src, dst, eids)

    def remove_file():
        if os.path.exists(path):
            os.remove(path)

    # Renaming over an existing file can cost more than the write itself (ext4 starts writing
    # the new file back at once when it replaces another), so both cases are shown.
    replace_ours, built = best_of(repeats, build)
    del built
    build_ours, built = best_of(repeats, build, setup=remove_file)
    assert built["num_edges"] == num_edges
    del built
    build_reference = None
    if scipy is not None:
        build_reference, matrix = best_of(
            repeats, lambda: scipy.sparse.csr_matrix((eids, (src, dst)), shape=(num_vertices, num_vertices)))
        del matrix
    row("build_csr (numpy, with eids)", build_ours, build_reference, "scipy.sparse.csr_matrix")
    row("build_csr replacing the file", replace_ours, build_reference, "scipy.sparse.csr_matrix")

    file_size = os.path.getsize(path)
    print(f"   file: {file_size / 2**20:.1f} MiB", file=out)

    def python_baseline():
        with open(path, "rb") as file:
            return zlib.crc32(file.read())

    python_read, _ = best_of(repeats, python_baseline)
    crc = isal_crc32()
    c_read = None
    if crc is not None:
        buffer = bytearray(file_size)
        address = ctypes.addressof((ctypes.c_char * file_size).from_buffer(buffer))

        def c_baseline():
            with open(path, "rb", buffering=0) as file:
                file.readinto(buffer)
            return crc(0, address, file_size)

        c_read, _ = best_of(repeats, c_baseline)
    row("baseline: Python read + zlib.crc32", python_read)
    if c_read is not None:
        row("baseline: readinto + ISA-L crc", c_read)
    file_baseline = c_read or python_read
    file_baseline_name = "readinto + ISA-L" if c_read else "read + zlib"

    def python_lists():
        # What a Python reader does to hand out the same lists: read, checksum, convert.
        with open(path, "rb") as file:
            data = file.read()
        zlib.crc32(memoryview(data)[24:-4])
        words = np.frombuffer(data, dtype="<u8", count=num_vertices + 1 + 2 * num_edges, offset=48)
        return [part.tolist() for part in np.split(words, [num_vertices + 1, num_vertices + 1 + num_edges])]

    ours_read, whole = best_of(repeats, lambda: native.read_csr(path))
    del whole
    reference, lists = best_of(repeats, python_lists)
    del lists
    row("read_csr (whole file to lists)", ours_read, reference, "read + zlib.crc32 + numpy tolist")
    # build_csr returns the file as read_csr would: without that part, the build and the write.
    row("build_csr minus read_csr", build_ours - ours_read, build_reference, "scipy.sparse.csr_matrix")

    vertex = num_vertices // 2
    ours, answer = best_of(repeats * 2, lambda: native.csr_neighbors(path, vertex))
    neighbors_ours = ours
    row("csr_neighbors (one vertex)", ours, file_baseline, file_baseline_name)

    ours_path, found = best_of(repeats, lambda: native.csr_shortest_path_row(path, 0, num_vertices - 1, PATH_DEPTH))
    hops = None if found is None else len(found["nodes"]) - 1
    row(f"csr_shortest_path_row ({hops} hops)", ours_path, file_baseline, file_baseline_name)
    ours_khop, khop = best_of(repeats, lambda: native.csr_k_hop_rows(path, KHOP_SEEDS, 0, KHOP_DEPTH))
    row(f"csr_k_hop_rows ({len(khop)} rows)", ours_khop, file_baseline, file_baseline_name)
    expected_pairs = sorted((r["seed"], r["node"], r["depth"]) for r in khop)

    if igraph is not None:
        edge_pairs = np.column_stack((src, dst)).astype(np.int64)

        def igraph_load():
            return igraph.Graph(n=num_vertices, edges=edge_pairs, directed=True)

        load, graph = best_of(1, igraph_load)
        row("igraph: load edges", load)

        def igraph_neighbors():
            return igraph_load().successors(vertex)

        reference, theirs = best_of(1, igraph_neighbors)
        assert sorted(theirs) == sorted(answer["neighbors"])
        row("csr_neighbors vs igraph", neighbors_ours, reference, "igraph load + successors")

        def igraph_path():
            loaded = igraph_load()
            return loaded.get_shortest_paths(0, to=num_vertices - 1, mode="out", output="vpath")[0]

        reference, theirs = best_of(1, igraph_path)
        assert (len(theirs) - 1 if theirs else None) == hops
        row("csr_shortest_path_row vs igraph", ours_path, reference, "igraph load + get_shortest_paths")

        def igraph_khop():
            loaded = igraph_load()

            def successors(level):
                found = set()
                for lists in loaded.neighborhood(list(level), order=1, mode="out", mindist=1):
                    found.update(lists)
                # neighborhood() drops a vertex's own self-loop at distance 0
                found.update(v for v in level if loaded.are_adjacent(v, v))
                return found

            return khop_levels(successors, KHOP_SEEDS, KHOP_DEPTH)

        reference, theirs = best_of(1, igraph_khop)
        assert sorted(theirs) == expected_pairs
        row("csr_k_hop_rows vs igraph", ours_khop, reference, "igraph load + neighborhood levels")
        del graph, edge_pairs

    if nx is not None and num_edges <= NETWORKX_MAX_EDGES:
        def networkx_load():
            graph = nx.DiGraph()
            graph.add_nodes_from(range(num_vertices))
            graph.add_edges_from(zip(src.tolist(), dst.tolist()))
            return graph

        load, graph = best_of(1, networkx_load)
        row("networkx: load edges", load)
        reference, theirs = best_of(1, lambda: nx.shortest_path_length(graph, 0, num_vertices - 1))
        assert theirs == hops
        row("csr_shortest_path_row vs networkx", ours_path, load + reference, "networkx load + shortest_path")

        def networkx_khop():
            return khop_levels(lambda level: {w for v in level for w in graph.successors(v)}, KHOP_SEEDS, KHOP_DEPTH)

        reference, theirs = best_of(1, networkx_khop)
        assert sorted(theirs) == expected_pairs
        row("csr_k_hop_rows vs networkx", ours_khop, load + reference, "networkx load + successor levels")
        del graph
    os.remove(path)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--small", action="store_true", help="run the small graph only")
    parser.add_argument("--repeats", type=int, default=3)
    options = parser.parse_args()
    sizes = [(100_000, 1_000_000)] if options.small else [(100_000, 1_000_000), (1_000_000, 10_000_000)]
    missing = [name for name, module in (("scipy", scipy), ("igraph", igraph), ("networkx", nx)) if module is None]
    if missing:
        print("references not installed (skipped): " + ", ".join(missing))
    with tempfile.TemporaryDirectory(prefix="bench_graph_") as directory:
        for num_vertices, num_edges in sizes:
            bench_graph(directory, num_vertices, num_edges, options.repeats, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
