"""Graph algorithms in the engine beside igraph, on a power-law graph and on a real one.

Prints a table: algorithm, graph, ours on one thread, ours on two, igraph (single-threaded),
the ratios (ours / igraph; below 1 is faster) and the targets (1.0 on one thread, 0.6 on two),
and for Louvain our modularity against igraph's multilevel. Never fails: without igraph only our
times are printed.

    python benchmarks/bench_algorithms.py            # 1M nodes / 10M edges, and the real graph
    python benchmarks/bench_algorithms.py --small    # 100k nodes / 1M edges
"""

import argparse
import os
import resource
import tempfile

import numpy as np

from bench_common import best_of
from velmoradb import Graph

try:
    import igraph
except ImportError:  # benchmarks never fail a build
    igraph = None
try:
    import networkx as nx
except ImportError:
    nx = None


def power_law_edges(num_vertices, num_edges, exponent=2.1, seed=7):
    """A Chung-Lu graph: both ends drawn with weights falling as rank^(-1/(exponent-1))."""
    rng = np.random.default_rng(seed)
    weights = np.arange(1, num_vertices + 1, dtype=np.float64) ** (-1.0 / (exponent - 1.0))
    cumulative = np.cumsum(weights)
    cumulative /= cumulative[-1]
    ends = np.searchsorted(cumulative, rng.random(2 * num_edges)).astype(np.uint64)
    permutation = rng.permutation(num_vertices).astype(np.uint64)  # hubs spread over the ids
    ends = permutation[np.minimum(ends, num_vertices - 1)]
    # A simple graph, so that both sides answer for the same one (igraph's multilevel and
    # coreness take simple graphs; ours would weigh parallel edges).
    pairs = np.unique(np.column_stack([ends[:num_edges], ends[num_edges:]]), axis=0)
    pairs = pairs[pairs[:, 0] != pairs[:, 1]]
    return pairs[:, 0].copy(), pairs[:, 1].copy()


def real_edges():
    """The largest real graph the test tools hold offline: the Les Misérables co-occurrences,
    repeated as disjoint copies (a route network scaled up by its flights is not at hand)."""
    graph = nx.les_miserables_graph()
    names = sorted(graph.nodes)
    index = {name: i for i, name in enumerate(names)}
    pairs = np.array([(index[a], index[b]) for a, b in graph.edges()], dtype=np.uint64)
    copies = 20_000
    offsets = (np.arange(copies, dtype=np.uint64) * len(names))[:, None]
    src = (pairs[:, 0][None, :] + offsets).ravel()
    dst = (pairs[:, 1][None, :] + offsets).ravel()
    return len(names) * copies, src, dst


def ours(graph, ugraph, threads):
    return {
        "pagerank": lambda: graph.pagerank(threads=threads),
        "wcc": lambda: graph.wcc(threads=threads),
        "scc": lambda: graph.scc(threads=threads),
        "kcore": lambda: ugraph.kcore(threads=threads),
        "triangles": lambda: ugraph.triangles(threads=threads),
        "louvain": lambda: ugraph.louvain(threads=threads),
    }


def theirs(directed, undirected):
    return {
        "pagerank": lambda: directed.pagerank(),
        "wcc": lambda: directed.connected_components(mode="weak"),
        "scc": lambda: directed.connected_components(mode="strong"),
        "kcore": lambda: undirected.coreness(),
        "triangles": lambda: undirected.transitivity_local_undirected(mode="zero"),
        "louvain": lambda: undirected.community_multilevel(),
    }


def run(label, num_vertices, src, dst, workdir, repeats):
    graph = Graph.build(os.path.join(workdir, f"{label}.csr"), num_vertices, src, dst)
    # The undirected algorithms get each pair once, as igraph's simplified undirected graph has it.
    pairs = np.unique(np.column_stack([np.minimum(src, dst), np.maximum(src, dst)]), axis=0)
    ugraph = Graph.build(os.path.join(workdir, f"{label}-undirected.csr"), num_vertices, pairs[:, 0].copy(),
                         pairs[:, 1].copy())
    print(f"\n{label}: {num_vertices:,} nodes, {len(src):,} edges (adjacency file {graph.num_edges * 8 + (num_vertices + 1) * 8:,} bytes)")
    print(f"{'algorithm':<10} {'1 thread':>10} {'2 threads':>10} {'igraph':>10} {'ratio 1t':>9} {'ratio 2t':>9}  target")
    reference = {}
    if igraph is not None:
        edges = np.column_stack([src, dst]).astype(np.int64)
        directed = igraph.Graph(n=num_vertices, edges=edges, directed=True)
        undirected = igraph.Graph(n=num_vertices, edges=pairs.astype(np.int64), directed=False)
        reference = theirs(directed, undirected)
    mine = {t: ours(graph, ugraph, t) for t in (1, 2)}
    for name in mine[1]:
        one, result = best_of(repeats, mine[1][name])
        two, _ = best_of(repeats, mine[2][name])
        line = f"{name:<10} {one:>9.3f}s {two:>9.3f}s"
        if name in reference:
            other, partition = best_of(repeats, reference[name])
            line += f" {other:>9.3f}s {one / other:>9.2f} {two / other:>9.2f}  1.0 / 0.6"
            if name == "louvain":
                ours_q = result.column("modularity")[0].as_py()
                line += f"   modularity {ours_q:.4f} vs {partition.modularity:.4f} ({ours_q / partition.modularity:.3f})"
        print(line)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(f"peak resident memory of the process so far: {peak:,} bytes")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--small", action="store_true")
    args = parser.parse_args()
    n, m = (100_000, 1_000_000) if args.small else (1_000_000, 10_000_000)
    with tempfile.TemporaryDirectory() as workdir:
        src, dst = power_law_edges(n, m)
        run("power-law", n, src, dst, workdir, 1 if not args.small else 3)
        if nx is not None:
            n, src, dst = real_edges()
            run("les-miserables x20000", n, src, dst, workdir, 1 if not args.small else 3)


if __name__ == "__main__":
    main()
