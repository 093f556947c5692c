"""Adjacency files on the Les Misérables co-occurrence graph: build CSR and CSC files, then
walk them (a shortest path, a 2-hop neighbourhood and a neighbour sample)."""

import pathlib
import tempfile

import networkx as nx

from velmoradb import _velmoradb_native as native


def les_miserables_edges() -> tuple[list[str], list[int], list[int], list[int]]:
    """Character names (vertex id = position in sorted order) and the directed edge list:
    every co-occurrence in both directions, edge ids 0, 1, 2, ... in that order."""
    graph = nx.les_miserables_graph()
    names = sorted(graph.nodes)
    vertex = {name: index for index, name in enumerate(names)}
    src, dst = [], []
    for a, b in sorted(tuple(sorted((vertex[u], vertex[v]))) for u, v in graph.edges):
        src += [a, b]
        dst += [b, a]
    return names, src, dst, list(range(len(src)))


def run(workdir: pathlib.Path) -> None:
    names, src, dst, eids = les_miserables_edges()
    vertex = {name: index for index, name in enumerate(names)}
    csr_path = str(workdir / "les_miserables.csr")
    csc_path = str(workdir / "les_miserables.csc")

    print("Graph adjacency: Les Misérables co-occurrences")
    csr = native.build_csr(csr_path, len(names), src, dst, eids)
    native.build_csc(csc_path, len(names), src, dst, eids)
    print(f"  {csr['num_vertices']} characters, {csr['num_edges']} directed edges (each meeting both ways)")
    for path in (csr_path, csc_path):
        print(f"  {pathlib.Path(path).name}: {pathlib.Path(path).stat().st_size:,} bytes")

    source, target = "Napoleon", "Javert"
    found = native.csr_shortest_path_row(csr_path, vertex[source], vertex[target], 10)
    assert found is not None, "the two characters are connected"
    route = " -> ".join(names[v] for v in found["nodes"])
    print(f"  shortest path {source} to {target} ({len(found['eids'])} steps): {route}")
    print(f"    over edges {found['eids']}")

    center = "Valjean"
    rows = native.csr_k_hop_rows(csr_path, [vertex[center]], 1, 2)
    by_depth: dict[int, set[int]] = {1: set(), 2: set()}
    for row in rows:
        by_depth[row["depth"]].add(row["node"])
    # Depth 2 also lists Valjean himself: there and back is a walk of two steps.
    within_two = (by_depth[1] | by_depth[2]) - {vertex[center]}
    print(f"  {center}: {len(by_depth[1])} characters 1 step away, {len(within_two)} within 2 steps "
          f"({len(rows)} k-hop rows)")
    farther = sorted(names[v] for v in within_two - by_depth[1])
    print(f"    reached only through someone else, e.g. {', '.join(farther[:5])}")
    example = next(row for row in rows if row["depth"] == 2 and row["node"] in within_two - by_depth[1])
    print(f"    first 2-step walk to {names[example['node']]}: "
          + " -> ".join(names[v] for v in example["path_nodes"]))

    seeds = [vertex["Cosette"], vertex["Marius"]]
    print("  neighbour sample (fanout 3, deterministic):")
    for row in native.csr_neighbor_sample_rows(csr_path, seeds, 3):
        print(f"    {names[row['src']]:<10} -> {names[row['dst']]:<16} edge {row['eid']}")

    outgoing = native.csr_neighbors(csr_path, vertex["Fantine"])
    incoming = native.csr_neighbors(csc_path, vertex["Fantine"])
    same = sorted(outgoing["neighbors"]) == sorted(incoming["neighbors"])
    print(f"  Fantine: {len(outgoing['neighbors'])} out-neighbours (CSR), {len(incoming['neighbors'])} "
          f"in-neighbours (CSC), same characters: {same}")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory(prefix="demo_graph_") as directory:
        run(pathlib.Path(directory))
