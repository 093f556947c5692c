"""Graph algorithms checked against networkx and igraph: on random graphs with self loops,
parallel edges and isolated vertices (adjacency files), and over a bundle's stores at old and new
snapshots, from Python and from Wend, on one thread and on two."""

import os
import random

import igraph
import networkx as nx
import numpy as np
import pyarrow as pa
import pytest

import velmoradb
from velmoradb import Graph, VelmoraDbError

PREFIX = "http://example.org/"


def random_edges(seed, n, m):
    """`m` edges over `n` vertices with some self loops and parallel edges; the last vertices
    stay isolated."""
    rng = random.Random(seed)
    live = max(2, n - 3)
    edges = [(rng.randrange(live), rng.randrange(live)) for _ in range(m)]
    edges += [(v, v) for v in rng.sample(range(live), 2)]
    edges += edges[: m // 10]
    return edges


def build(tmp_path, n, edges, name="g.csr"):
    src = np.array([a for a, _ in edges], dtype=np.uint64)
    dst = np.array([b for _, b in edges], dtype=np.uint64)
    return Graph.build(os.path.join(tmp_path, name), n, src, dst)


def csr_edges(graph):
    """The file's edges in run order: the order `weights` follow."""
    offsets, targets = graph.offsets, graph.targets
    return [(v, int(targets[e])) for v in range(graph.num_vertices) for e in range(offsets[v], offsets[v + 1])]


def as_dict(table, column):
    return dict(zip(table.column("node").to_pylist(), table.column(column).to_pylist()))


def nx_multigraph(n, edges, directed, weights=None):
    g = nx.MultiDiGraph() if directed else nx.MultiGraph()
    g.add_nodes_from(range(n))
    for i, (a, b) in enumerate(edges):
        g.add_edge(a, b, weight=1.0 if weights is None else weights[i])
    return g


def nx_simple(n, edges):
    g = nx.Graph()
    g.add_nodes_from(range(n))
    g.add_edges_from((a, b) for a, b in edges if a != b)
    return g


def labels_by_smallest(components, n):
    label = {}
    for component in components:
        smallest = min(component)
        for v in component:
            label[v] = smallest
    return [label[v] for v in range(n)]


GRAPHS = [(seed, n, m) for seed, (n, m) in enumerate([(12, 20), (40, 90), (150, 600), (400, 900)])]


@pytest.mark.parametrize("seed,n,m", GRAPHS)
@pytest.mark.parametrize("directed", [True, False])
def test_pagerank_matches_networkx(tmp_path, seed, n, m, directed):
    edges = random_edges(seed, n, m)
    graph = build(tmp_path, n, edges)
    order = csr_edges(graph)
    weights = np.array([random.Random(seed + i).uniform(0.5, 3.0) for i in range(len(order))])
    seeds = [0, 3]
    cases = [
        ({}, None, None),
        ({"seeds": seeds}, None, {s: 1 for s in seeds}),
        ({"damping": 0.7}, weights, None),
    ]
    for extra, w, personalization in cases:
        damping = extra.get("damping", 0.85)
        ours = [graph.pagerank(tolerance=1e-14, max_iterations=2000, directed=directed, weights=w,
                               seeds=extra.get("seeds"), damping=damping, threads=t) for t in (1, 2)]
        assert ours[0].equals(ours[1])
        expected = nx.pagerank(nx_multigraph(n, order, directed, w), alpha=damping, tol=1e-14, max_iter=2000,
                               personalization=personalization)
        got = as_dict(ours[0], "score")
        assert sum(abs(got[v] - expected[v]) for v in range(n)) < 1e-9, extra


@pytest.mark.parametrize("seed,n,m", GRAPHS)
def test_components_cores_triangles_and_clustering_match_networkx(tmp_path, seed, n, m):
    edges = random_edges(seed, n, m)
    graph = build(tmp_path, n, edges)
    directed = nx_multigraph(n, edges, True)
    simple = nx_simple(n, edges)
    for threads in (1, 2):
        assert graph.wcc(threads=threads).column("component").to_pylist() == labels_by_smallest(
            nx.weakly_connected_components(directed), n)
        assert graph.scc(threads=threads).column("component").to_pylist() == labels_by_smallest(
            nx.strongly_connected_components(directed), n)
        assert graph.scc(directed=False, threads=threads).column("component").to_pylist() == labels_by_smallest(
            nx.connected_components(simple), n)
        assert as_dict(graph.kcore(threads=threads), "core") == nx.core_number(simple)
        assert as_dict(graph.triangles(threads=threads), "triangles") == nx.triangles(simple)
        got = as_dict(graph.clustering(threads=threads), "clustering")
        expected = nx.clustering(simple)
        assert all(abs(got[v] - expected[v]) < 1e-12 for v in range(n))
    # igraph agrees on the cores and the triangle total.
    ig = igraph.Graph(n=n, edges=[(a, b) for a, b in edges if a != b]).simplify()
    assert graph.kcore().column("core").to_pylist() == ig.coreness()
    assert sum(graph.triangles().column("triangles").to_pylist()) == 3 * len(ig.cliques(3, 3))


@pytest.mark.parametrize("seed,n,m", GRAPHS)
@pytest.mark.parametrize("directed", [True, False])
def test_shortest_paths_and_betweenness_match_networkx(tmp_path, seed, n, m, directed):
    edges = random_edges(seed, n, m)
    graph = build(tmp_path, n, edges)
    order = csr_edges(graph)
    rng = random.Random(seed)
    weights = np.array([float(rng.randint(1, 9)) for _ in order])  # small integers: ties happen
    multi = nx_multigraph(n, order, directed, weights)
    simple = nx.DiGraph() if directed else nx.Graph()
    simple.add_nodes_from(range(n))
    for (a, b), w in zip(order, weights):
        if a != b and (not simple.has_edge(a, b) or simple[a][b]["weight"] > w):
            simple.add_edge(a, b, weight=w)

    hops = as_dict(graph.sssp(0, directed=directed), "distance")
    assert hops == {v: float(d) for v, d in nx.single_source_shortest_path_length(multi, 0).items()}
    by_weight = as_dict(graph.sssp(0, directed=directed, weights=weights), "distance")
    assert by_weight == nx.single_source_dijkstra_path_length(multi, 0)

    for w, nx_weight in ((None, None), (weights, "weight")):
        ours = [graph.betweenness(directed=directed, weights=w, threads=t) for t in (1, 2)]
        assert ours[0].equals(ours[1])
        expected = nx.betweenness_centrality(simple, weight=nx_weight)
        got = as_dict(ours[0], "betweenness")
        assert all(abs(got[v] - expected[v]) <= 1e-9 * max(1.0, abs(expected[v])) for v in range(n))
    raw = as_dict(graph.betweenness(directed=directed, normalized=False), "betweenness")
    expected = nx.betweenness_centrality(simple, normalized=False)
    assert all(abs(raw[v] - expected[v]) <= 1e-9 * max(1.0, expected[v]) for v in range(n))
    # Sampling every source is the exact answer; a seed fixes the sample.
    full = graph.betweenness(directed=directed).column("betweenness").to_numpy()
    sampled = graph.betweenness(directed=directed, samples=n, seed=5).column("betweenness").to_numpy()
    assert np.allclose(full, sampled, rtol=1e-12, atol=1e-15)
    assert graph.betweenness(samples=n // 2, seed=9).equals(graph.betweenness(samples=n // 2, seed=9))


def planted_partition(seed, groups, size, p_in, p_out):
    rng = random.Random(seed)
    n = groups * size
    edges = [(a, b) for a in range(n) for b in range(a + 1, n)
             if rng.random() < (p_in if a // size == b // size else p_out)]
    return n, edges


@pytest.mark.parametrize("seed,groups,size,p_in,p_out", [(1, 4, 25, 0.3, 0.02), (2, 8, 40, 0.2, 0.01),
                                                          (3, 5, 60, 0.1, 0.02)])
def test_louvain_modularity_matches_networkx_and_igraph(tmp_path, seed, groups, size, p_in, p_out):
    n, edges = planted_partition(seed, groups, size, p_in, p_out)
    graph = build(tmp_path, n, edges)
    table = graph.louvain(seed=seed, threads=1)
    assert table.equals(graph.louvain(seed=seed, threads=2))
    community = table.column("community").to_pylist()
    modularity = table.column("modularity")[0].as_py()
    parts = {}
    for v, c in enumerate(community):
        parts.setdefault(c, set()).add(v)
    # Communities are numbered in order of their first vertex.
    assert [c for i, c in enumerate(community) if c not in community[:i]] == list(range(len(parts)))
    simple = nx_simple(n, edges)
    assert abs(modularity - nx.community.modularity(simple, parts.values())) < 1e-9
    # Louvain is a heuristic: over a few seeds each, ours is within 1% of igraph's multilevel.
    ours = np.mean([graph.louvain(seed=s).column("modularity")[0].as_py() for s in range(5)])
    random.seed(seed)  # igraph draws from Python's generator
    ig = igraph.Graph(n=n, edges=edges)
    theirs = np.mean([ig.community_multilevel().modularity for _ in range(5)])
    assert ours >= 0.99 * theirs


def test_louvain_weights_self_loops_and_parallel_edges(tmp_path):
    # Two heavy triangles joined by a light edge, a self loop and a parallel edge.
    edges = [(0, 1), (1, 2), (2, 0), (3, 4), (4, 5), (5, 3), (2, 3), (0, 0), (4, 5)]
    graph = build(tmp_path, 6, edges)
    order = csr_edges(graph)
    weights = np.array([0.1 if {a, b} == {2, 3} else 2.0 for a, b in order])
    table = graph.louvain(weights=weights)
    community = table.column("community").to_pylist()
    assert community == [0, 0, 0, 1, 1, 1]
    g = nx.Graph()
    for (a, b), w in zip(order, weights):
        g.add_edge(a, b, weight=g[a][b]["weight"] + w if g.has_edge(a, b) else w)
    expected = nx.community.modularity(g, [{0, 1, 2}, {3, 4, 5}], weight="weight")
    assert abs(table.column("modularity")[0].as_py() - expected) < 1e-12


# --- over a bundle's stores ----------------------------------------------------------------------


@pytest.fixture
def social(tmp_path):
    """People with isolated ones, `knows` (weighted by "w") and `follows` between them, and a
    history: an edge deleted, a person deleted, edges added after."""
    db = velmoradb.connect(tmp_path / "social", create=True)
    people = db.node_store(PREFIX + "Person", "Person", create=True)
    people.append(pa.table({"name": [f"p{i}" for i in range(30)]}))
    knows = db.edge_store(PREFIX + "knows", "knows", src_class_iri=PREFIX + "Person",
                          dst_class_iri=PREFIX + "Person", create=True)
    follows = db.edge_store(PREFIX + "follows", "follows", src_class_iri=PREFIX + "Person",
                            dst_class_iri=PREFIX + "Person", create=True)
    rng = random.Random(7)
    pairs = [(rng.randrange(25), rng.randrange(25)) for _ in range(80)]
    knows.append(pa.table({"src": pa.array([a for a, _ in pairs], pa.uint64()),
                           "dst": pa.array([b for _, b in pairs], pa.uint64()),
                           "w": [float(rng.randint(1, 5)) for _ in pairs]}))
    follows.append(pa.table({"src": pa.array([1, 2, 3], pa.uint64()), "dst": pa.array([26, 27, 26], pa.uint64())}))
    before = db.lsn
    knows.delete([0, 1, 2])
    people.delete([5], detach=True)
    knows.append(pa.table({"src": pa.array([10, 11], pa.uint64()), "dst": pa.array([12, 28], pa.uint64()),
                           "w": [1.0, 2.0]}))
    return db, before


def store_graph(db, names, snapshot, directed=True):
    """The networkx graph of the stores at `snapshot`, from their scans."""
    people = db.node_store(PREFIX + "Person", "Person").to_arrow(snapshot_lsn=snapshot)
    nodes = set(people.column("nid").to_pylist())
    g = nx.MultiDiGraph() if directed else nx.MultiGraph()
    g.add_nodes_from(nodes)
    for name in names:
        table = db.edge_store(PREFIX + name, name).to_arrow(snapshot_lsn=snapshot)
        weights = table.column("w").to_pylist() if "w" in table.column_names else [1.0] * table.num_rows
        for a, b, w in zip(table.column("src").to_pylist(), table.column("dst").to_pylist(), weights):
            if a in nodes and b in nodes:
                g.add_edge(a, b, weight=w)
    return g


@pytest.mark.parametrize("at_old", [True, False])
def test_store_algorithms_match_networkx_at_each_snapshot(social, at_old):
    db, before = social
    snapshot = before if at_old else None
    g = store_graph(db, ["knows", "follows"], before if at_old else db.lsn)
    both = ["knows", "follows"]
    pagerank = db.algorithm("pagerank", edges=both, snapshot_lsn=snapshot, tolerance=1e-14, max_iterations=3000)
    expected = nx.pagerank(g, tol=1e-14, max_iter=3000, weight=None)
    assert set(pagerank.column("node").to_pylist()) == set(g.nodes)
    assert sum(abs(v - expected[k]) for k, v in as_dict(pagerank, "score").items()) < 1e-9
    wcc = db.algorithm("wcc", edges=both, snapshot_lsn=snapshot)
    assert list(as_dict(wcc, "component").values()) == [
        min(c) for v in sorted(g.nodes) for c in nx.weakly_connected_components(g) if v in c]
    simple = nx.Graph(g.to_undirected())
    simple.remove_edges_from(list(nx.selfloop_edges(simple)))
    assert as_dict(db.algorithm("kcore", edges=both, snapshot_lsn=snapshot), "core") == nx.core_number(simple)
    knows = store_graph(db, ["knows"], before if at_old else db.lsn)
    weighted = db.algorithm("pagerank", edges="knows", weight="w", snapshot_lsn=snapshot, tolerance=1e-14,
                            max_iterations=3000)
    expected = nx.pagerank(knows, tol=1e-14, max_iter=3000, weight="weight")
    assert sum(abs(v - expected[k]) for k, v in as_dict(weighted, "score").items()) < 1e-9
    distance = db.algorithm("sssp", edges="knows", weight="w", source=10, snapshot_lsn=snapshot)
    assert as_dict(distance, "distance") == nx.single_source_dijkstra_path_length(knows, 10)


def test_store_algorithm_errors_name_what_is_wrong(social, tmp_path):
    db, _ = social
    cases = [
        (dict(name="pagernak", edges="knows"), "did you mean pagerank"),
        (dict(name="pagerank", edges="knows", dampening=0.5), "dampening"),
        (dict(name="pagerank", edges="knows", damping=1.5), "damping"),
        (dict(name="pagerank", edges="nothing"), "no edge store"),
        (dict(name="wcc", edges="knows", weight="w"), "takes no weight"),
        (dict(name="sssp", edges="knows"), "source"),
        (dict(name="sssp", edges="knows", source=5), "not in the graph"),  # deleted
        (dict(name="pagerank", edges="knows", weight="missing"), "missing"),
    ]
    for kwargs, text in cases:
        with pytest.raises(VelmoraDbError, match=text) as raised:
            db.algorithm(**kwargs)
        assert raised.value.code.startswith(("VLM-7090", "WN-3003")), kwargs
    db.node_store(PREFIX + "City", "City", create=True)
    db.edge_store(PREFIX + "lives", "lives", src_class_iri=PREFIX + "Person", dst_class_iri=PREFIX + "City",
                  create=True)
    with pytest.raises(VelmoraDbError, match="one class"):
        db.algorithm("wcc", edges="lives")
    with pytest.raises(ValueError, match="threads"):
        db.algorithm("wcc", edges="knows", threads=0)
    names = [info.name for info in db.algorithms]
    assert names == ["pagerank", "wcc", "scc", "kcore", "triangles", "clustering", "louvain", "sssp", "betweenness"]
    assert "damping" in repr(db.algorithms[0])


def test_graph_algorithm_arguments_are_checked(tmp_path):
    graph = build(tmp_path, 4, [(0, 1), (1, 2)])
    with pytest.raises(VelmoraDbError, match="one value per edge"):
        graph.pagerank(weights=np.ones(5))
    with pytest.raises(VelmoraDbError, match="at least 0"):
        graph.sssp(0, weights=np.array([1.0, -1.0]))
    with pytest.raises(VelmoraDbError, match="finite"):
        graph.pagerank(weights=np.array([1.0, np.nan]))
    with pytest.raises(VelmoraDbError, match="not in the graph"):
        graph.pagerank(seeds=[9])
    graph.close()
    with pytest.raises(ValueError, match="closed"):
        graph.wcc()


# --- from Wend ---------------------------------------------------------------------------------

WEND_CASES = [
    ("pagerank", "{edges: ['knows', 'follows'], damping: 0.8}", dict(edges=["knows", "follows"], damping=0.8), "score"),
    ("pagerank", "{edges: ['knows'], seeds: [1, 2], weight: 'w'}", dict(edges=["knows"], seeds=[1, 2], weight="w"),
     "score"),
    ("wcc", "{edges: 'knows'}", dict(edges="knows"), "component"),
    ("scc", "{edges: ['knows']}", dict(edges=["knows"]), "component"),
    ("kcore", "{edges: ['knows', 'follows']}", dict(edges=["knows", "follows"]), "core"),
    ("triangles", "{edges: ['knows']}", dict(edges=["knows"]), "triangles"),
    ("clustering", "{edges: ['knows']}", dict(edges=["knows"]), "clustering"),
    ("louvain", "{edges: ['knows'], seed: 3, weight: 'w'}", dict(edges=["knows"], seed=3, weight="w"), "community"),
    ("sssp", "{edges: ['knows'], source: $source, directed: false}", dict(edges=["knows"], source=10, directed=False),
     "distance"),
    ("betweenness", "{edges: ['knows'], samples: 10, seed: 2, threads: 1}", dict(edges=["knows"], samples=10, seed=2),
     "betweenness"),
    ("triangles", "{edges: ['knows'], threads: 2}", dict(edges=["knows"]), "triangles"),
]


@pytest.mark.parametrize("name,arguments,kwargs,column", WEND_CASES, ids=[c[0] + str(i) for i, c in enumerate(WEND_CASES)])
@pytest.mark.parametrize("at_old", [True, False])
def test_wend_call_gives_what_python_gives(social, name, arguments, kwargs, column, at_old):
    db, before = social
    snapshot = before if at_old else None
    text = f"CALL {name}({arguments}) YIELD node, {column} RETURN node, {column} ORDER BY node"
    from_wend = db.query(text, params={"source": 10}, snapshot_lsn=snapshot)
    for threads in (1, 2):
        from_python = db.algorithm(name, snapshot_lsn=snapshot, threads=threads, **kwargs).select(["node", column])
        assert from_wend.column("node").to_pylist() == from_python.column("node").to_pylist()
        assert from_wend.column(column).to_pylist() == from_python.column(column).to_pylist()


def test_wend_call_joins_filters_and_aggregates_like_a_match(social):
    db, _ = social
    ranks = as_dict(db.algorithm("pagerank", edges="knows"), "score")
    names = dict(zip(*[db.node_store(PREFIX + "Person", "Person").to_arrow().column(c).to_pylist()
                       for c in ("nid", "name")]))
    knows = db.edge_store(PREFIX + "knows", "knows").to_arrow()
    pairs = list(zip(knows.column("src").to_pylist(), knows.column("dst").to_pylist()))

    top = db.query("CALL pagerank({edges: ['knows']}) YIELD node AS p, score WHERE score > $floor "
                   "RETURN p.name AS name, score ORDER BY score DESC, name LIMIT 5", params={"floor": 0.02})
    expected = sorted(((names[v], s) for v, s in ranks.items() if s > 0.02), key=lambda x: (-x[1], x[0]))[:5]
    assert list(zip(top.column("name").to_pylist(), top.column("score").to_pylist())) == expected

    # Followed by a pattern from the yielded node, and aggregated.
    friends = db.query("CALL pagerank({edges: ['knows']}) YIELD node, score MATCH (node)-[:knows]->(f:Person) "
                       "RETURN node, count(f) AS out, sum(score) AS total ORDER BY node")
    out = {}
    for a, b in pairs:
        if a in ranks and b in ranks:
            out[a] = out.get(a, 0) + 1
    assert friends.column("node").to_pylist() == sorted(out)
    assert friends.column("out").to_pylist() == [out[v] for v in sorted(out)]
    assert friends.column("total").to_pylist() == pytest.approx([out[v] * ranks[v] for v in sorted(out)], rel=1e-12)

    # After a MATCH, joined on the node it bound.
    joined = db.query("MATCH (p:Person) WHERE p.name STARTS WITH 'p1' "
                      "CALL wcc({edges: ['knows']}) YIELD node AS p, component RETURN p.name AS name, component "
                      "ORDER BY name")
    components = as_dict(db.algorithm("wcc", edges="knows"), "component")
    assert joined.to_pylist() == [{"name": names[v], "component": components[v]}
                                  for v in sorted(components, key=lambda v: names[v]) if names[v].startswith("p1")]
    assert "AlgorithmCall wcc(edges)" in db.explain("CALL wcc({edges: ['knows']}) YIELD node RETURN node")


@pytest.mark.parametrize("text,code,where", [
    ("CALL pagerank({edges: ['knows']}) YIELD nod RETURN 1", "WN-3007", "yields node, score"),
    ("CALL pagernk({edges: ['knows']}) YIELD node RETURN 1", "WN-3007", "did you mean pagerank"),
    ("CALL pagerank({edges: ['nope']}) YIELD node RETURN node", "VLM-7090", "no edge store"),
    ("CALL pagerank({edges: ['knows'], damping: p.x}) YIELD node RETURN node", "WN-3006", "literal, a parameter"),
    ("CALL pagerank({edges: ['knows'], edges: ['x']}) YIELD node RETURN node", "WN-3007", "given twice"),
    ("CALL pagerank({edges: ['knows']}) YIELD node, node RETURN node", "WN-3007", "yielded twice"),
    ("MATCH (a:Person) CALL wcc({edges: ['knows']}) YIELD component RETURN a", "WN-2003", "joined on"),
    ("CALL wcc({edges: ['knows']}) YIELD node, component RETURN node.nope", "WN-3003", "nope"),
    ("CALL wcc({edges: ['knows']}) YIELD component RETURN component.x", "WN-3006", "no properties"),
    ("CALL wcc({edges: ['knows']) YIELD node RETURN node", "WN-2002", None),
    ("CALL wcc({edges: ['knows'], threads: 0}) YIELD node RETURN node", "VLM-7090", "threads"),
])
def test_wend_call_errors_point_at_what_is_wrong(social, text, code, where):
    db, _ = social
    with pytest.raises(VelmoraDbError) as raised:
        db.query(text)
    assert raised.value.code == code
    if where is not None:
        assert where in str(raised.value)
