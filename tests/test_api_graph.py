"""Graph: mapped adjacency files, checked against the engine's per-path functions and scipy."""

import array
import gc
import struct
import threading
import zlib

import numpy as np
import pyarrow as pa
import pytest
import scipy.sparse

import velmoradb
from velmoradb import _velmoradb_native as native

EDGES = ([2, 0, 2, 0], [0, 1, 1, 1], [10, 11, 12, 13])


def small_graph(path):
    """Runs 0: [1, 1], 1: [], 2: [0, 1] with edge ids."""
    src, dst, eids = EDGES
    return velmoradb.Graph.build(path, 3, src, dst, eids=eids)


@pytest.fixture(scope="module")
def random_graph(tmp_path_factory):
    """A random multigraph with self-loops, isolated vertices and edge ids, built once."""
    rng = np.random.default_rng(7)
    n, m = 300, 2400
    src = rng.integers(0, n - 20, m, dtype=np.uint64)
    dst = rng.integers(0, n - 20, m, dtype=np.uint64)
    eids = rng.permutation(m).astype(np.uint64) + 1000
    path = str(tmp_path_factory.mktemp("graph") / "random.csr")
    return velmoradb.Graph.build(path, n, src, dst, eids=eids), (n, src, dst, eids)


@pytest.mark.parametrize("kind, builder", [("csr", native.build_csr), ("csc", native.build_csc)])
@pytest.mark.parametrize("with_eids", [True, False])
def test_build_writes_the_engines_file(tmp_path, kind, builder, with_eids):
    src, dst, eids = EDGES
    eids = eids if with_eids else None
    graph = velmoradb.Graph.build(tmp_path / "ours", 3, src, dst, eids=eids, kind=kind)
    expected = builder(str(tmp_path / "theirs"), 3, src, dst, eids)
    assert (tmp_path / "ours").read_bytes() == (tmp_path / "theirs").read_bytes()
    assert graph.path == str(tmp_path / "ours")
    assert (graph.num_vertices, graph.num_edges, graph.flags) == (3, 4, expected["flags"])
    assert graph.offsets.tolist() == expected["offsets"]
    assert graph.targets.tolist() == expected["neighbors"]
    assert (graph.eids.tolist() if with_eids else graph.eids) == expected["eids"]


def test_arrays_are_read_only_views_of_the_mapping(tmp_path):
    graph = small_graph(tmp_path / "g.csr")
    for view in (graph.offsets, graph.targets, graph.eids, graph.neighbors(2)):
        assert view.dtype == np.uint64 and not view.flags.writeable and not view.flags.owndata
        with pytest.raises(ValueError):
            view[0] = 1
    assert np.shares_memory(graph.neighbors(2), graph.targets)
    reopened = velmoradb.Graph.open(tmp_path / "g.csr")
    assert reopened.targets.tolist() == graph.targets.tolist()


def test_views_outlive_close_and_the_graph(tmp_path):
    graph = small_graph(tmp_path / "g.csr")
    targets, run = graph.targets, graph.neighbors(0)
    with graph:
        pass
    assert graph.closed and repr(graph).endswith("closed)")
    del graph
    gc.collect()
    (tmp_path / "g.csr").unlink()
    assert targets.tolist() == [1, 1, 0, 1] and run.tolist() == [1, 1]


@pytest.mark.parametrize(
    "call",
    [
        lambda g: g.neighbors(0),
        lambda g: g.offsets,
        lambda g: g.eids,
        lambda g: g.k_hop_rows([0], 0, 1),
        lambda g: g.shortest_path(0, 1, 1),
        lambda g: g.to_scipy(),
    ],
)
def test_closed_graph_refuses_work(tmp_path, call):
    graph = small_graph(tmp_path / "g.csr")
    graph.close()
    with pytest.raises(ValueError, match="closed graph"):
        call(graph)


def test_open_checks_the_file_like_the_engine(tmp_path):
    path = tmp_path / "g.csr"
    small_graph(path).close()
    data = bytearray(path.read_bytes())
    data[60] ^= 1
    path.write_bytes(bytes(data))
    with pytest.raises(velmoradb.VelmoraDbError) as ours:
        velmoradb.Graph.open(path)
    with pytest.raises(velmoradb.VelmoraDbError) as theirs:
        native.read_csr(str(path))
    assert str(ours.value) == str(theirs.value) == f"VLM-7081: CSR checksum mismatch: {path}"
    with pytest.raises(velmoradb.VelmoraDbError, match="VLM-7080: CSR edge endpoint is outside num_vertices"):
        velmoradb.Graph.build(tmp_path / "bad.csr", 2, [0], [2])
    assert not (tmp_path / "bad.csr").exists()


def crafted(path, num_vertices, offsets, neighbors, eids=None):
    """An adjacency file with the given arrays and a correct checksum, whatever they hold."""
    words = offsets + neighbors + (eids or [])
    body = struct.pack("<QQII", num_vertices, len(neighbors), 1 if eids else 0, 0)
    body += struct.pack(f"<{len(words)}Q", *words)
    header = b"VLMR\x00\x00\x00\x01" + bytes(16)
    path.write_bytes(header + body + struct.pack("<I", zlib.crc32(body)))
    return path


# Files the engine's reader accepts (lengths agree, checksum right) that are not graphs.
NOT_GRAPHS = {
    "neighbour id far out": (3, [0, 1, 2, 3], [1, 10**6, 0], "CSR neighbor id is outside num_vertices: 1000000"),
    "neighbour id = n": (3, [0, 1, 2, 3], [1, 2, 3], "CSR neighbor id is outside num_vertices: 3"),
    "run backwards": (3, [0, 3, 1, 3], [1, 2, 0], "CSR offsets are inconsistent at vertex: 1"),
    "run past the edges": (3, [0, 9, 9, 3], [1, 2, 0], "CSR offsets are inconsistent at vertex: 0"),
    "first offset not 0": (3, [1, 1, 2, 3], [1, 2, 0], "CSR offsets are inconsistent at vertex: 0"),
}


@pytest.mark.parametrize("name", sorted(NOT_GRAPHS))
def test_open_refuses_arrays_that_are_not_a_graph(tmp_path, name):
    num_vertices, offsets, neighbors, message = NOT_GRAPHS[name]
    path = crafted(tmp_path / "g.csr", num_vertices, offsets, neighbors, eids=[7, 8, 9])
    assert native.read_csr(str(path))["neighbors"] == neighbors  # the engine's reader takes it
    with pytest.raises(velmoradb.VelmoraDbError) as refused:
        velmoradb.Graph.open(path)
    assert str(refused.value) == f"VLM-7081: {message}"
    # The traversal that walks the whole graph meets the same fault, in the same words.
    if name != "first offset not 0":
        with pytest.raises(velmoradb.VelmoraDbError) as walked:
            native.csr_k_hop_rows(str(path), [0, 1, 2], 0, 3)
        assert str(walked.value) == str(refused.value)


def test_to_scipy_sums_duplicate_edges(tmp_path):
    # 0 -> 1 three times, 2 -> 2 twice, 1 -> 0 once
    src, dst = [0, 2, 0, 1, 2, 0], [1, 2, 1, 0, 2, 1]
    graph = velmoradb.Graph.build(tmp_path / "g.csr", 3, src, dst)
    matrix = graph.to_scipy()
    reference = scipy.sparse.csr_array((np.ones(6), (src, dst)), shape=(3, 3))
    assert matrix.sum() == 6
    assert np.array_equal(matrix.toarray(), reference.toarray())
    assert np.array_equal(matrix @ np.ones(3), [3, 1, 2])
    matrix.sum_duplicates()
    assert matrix.nnz == 3 and graph.targets.tolist() == [1, 1, 1, 0, 2, 2]


def test_to_scipy_refuses_a_file_rewritten_out_of_range_after_open(tmp_path):
    """Bytes changed in place after the open (same length, so no signal) are checked in the copy."""
    path = crafted(tmp_path / "g.csr", 3, [0, 1, 2, 3], [1, 2, 0])
    graph = velmoradb.Graph.open(path)
    crafted(tmp_path / "bad.csr", 3, [0, 1, 2, 3], [1, 10**6, 0])
    with open(path, "r+b") as file:
        file.write((tmp_path / "bad.csr").read_bytes())
    assert graph.targets.tolist() == [1, 10**6, 0]  # the views show the file as it is now
    for call in (graph.to_scipy, lambda: graph.k_hop_rows([0, 1], 0, 2), lambda: graph.shortest_path(1, 0, 3)):
        with pytest.raises(velmoradb.VelmoraDbError, match="^VLM-7081: CSR neighbor id is outside num_vertices: "):
            call()


# --- differential checks against the engine's per-path functions ---------------------------------

SEEDS = [0, 5, 5, 299, 17]


@pytest.mark.parametrize(
    "ours, theirs",
    [
        (lambda g: g.k_hop_rows(SEEDS, 0, 2), lambda p: native.csr_k_hop_rows(p, SEEDS, 0, 2)),
        (lambda g: g.k_hop_rows([3], 2, 3), lambda p: native.csr_k_hop_rows(p, [3], 2, 3)),
        (lambda g: [g.shortest_path(s, t, d) for s, t, d in [(0, 1, 9), (4, 4, 0), (1, 299, 9), (2, 3, 1)]],
         lambda p: [native.csr_shortest_path_row(p, s, t, d) for s, t, d in [(0, 1, 9), (4, 4, 0), (1, 299, 9), (2, 3, 1)]]),
        (lambda g: g.typed_neighbors("knows", 5), lambda p: native.csr_typed_neighbors(p, "knows", 5)),
        (lambda g: g.neighbor_sample_rows(SEEDS), lambda p: native.csr_neighbor_sample_rows(p, SEEDS)),
        (lambda g: g.neighbor_sample_rows(SEEDS, 3, True), lambda p: native.csr_neighbor_sample_rows(p, SEEDS, 3, True)),
        (lambda g: g.neighbor_sample_rows(SEEDS, fanout=2), lambda p: native.csr_neighbor_sample_rows(p, SEEDS, 2)),
    ],
)
def test_traversals_equal_the_engines(random_graph, ours, theirs):
    graph, _ = random_graph
    assert ours(graph) == theirs(graph.path)


def test_neighbors_equal_the_engines_runs(random_graph):
    graph, (n, *_) = random_graph
    for vertex in range(n):
        expected = native.csr_neighbors(graph.path, vertex)
        assert graph.neighbors(vertex).tolist() == expected["neighbors"]
        begin, end = graph.offsets[vertex], graph.offsets[vertex + 1]
        assert graph.eids[begin:end].tolist() == expected["eids"]


@pytest.mark.parametrize(
    "ours, theirs",
    [
        (lambda g: g.neighbors(300), lambda p: native.csr_neighbors(p, 300)),
        (lambda g: g.k_hop_rows([0, 300], 0, 1), lambda p: native.csr_k_hop_rows(p, [0, 300], 0, 1)),
        (lambda g: g.k_hop_rows([0], 2, 1), lambda p: native.csr_k_hop_rows(p, [0], 2, 1)),
        (lambda g: g.shortest_path(0, 300, 1), lambda p: native.csr_shortest_path_row(p, 0, 300, 1)),
        (lambda g: g.typed_neighbors("t", 301), lambda p: native.csr_typed_neighbors(p, "t", 301)),
        (lambda g: g.neighbor_sample_rows([400]), lambda p: native.csr_neighbor_sample_rows(p, [400])),
    ],
)
def test_traversal_errors_equal_the_engines(random_graph, ours, theirs):
    graph, _ = random_graph
    with pytest.raises(velmoradb.VelmoraDbError) as mine:
        ours(graph)
    with pytest.raises(velmoradb.VelmoraDbError) as engine:
        theirs(graph.path)
    assert str(mine.value) == str(engine.value)


def test_k_hop_table_holds_the_k_hop_rows(random_graph):
    graph, _ = random_graph
    table = graph.k_hop_table(SEEDS, 1, 2)
    assert table.schema == pa.schema([("seed", pa.uint64()), ("node", pa.uint64()), ("depth", pa.uint32()),
                                      ("path_nodes", pa.list_(pa.uint64())), ("path_eids", pa.list_(pa.uint64()))])
    assert table.to_pylist() == graph.k_hop_rows(SEEDS, 1, 2)
    assert graph.k_hop_table([], 0, 1).num_rows == 0


def test_traversals_run_in_threads(random_graph):
    graph, _ = random_graph
    expected = graph.k_hop_rows(SEEDS, 0, 3)
    results = []
    threads = [threading.Thread(target=lambda: results.append(graph.k_hop_rows(SEEDS, 0, 3))) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [expected] * 4


# --- against scipy ---------------------------------------------------------------------------------


def test_to_scipy_owns_its_arrays_and_equals_scipys_build(random_graph):
    graph, (n, src, dst, _) = random_graph
    ours = graph.to_scipy()
    reference = scipy.sparse.csr_array((np.ones(len(src)), (src.astype(np.int64), dst.astype(np.int64))), shape=(n, n))
    assert ours.shape == (n, n) and ours.nnz == len(src)
    assert abs(ours - reference).sum() == 0  # duplicates counted alike
    assert not np.shares_memory(ours.indices, graph.targets) and not np.shares_memory(ours.indptr, graph.offsets)
    assert ours.indices.flags.writeable and ours.indptr.flags.writeable
    for vertex in (0, 5, 17, 299):
        run = reference.indices[reference.indptr[vertex]:reference.indptr[vertex + 1]]
        assert sorted(set(graph.neighbors(vertex).tolist())) == run.tolist()
    vector = np.arange(n, dtype=np.float64)
    assert np.array_equal(ours @ vector, reference @ vector)


# --- inputs ------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "convert",
    [
        lambda values: values,
        lambda values: tuple(values),
        lambda values: np.array(values, dtype=np.uint64),
        lambda values: np.array(values, dtype=np.int32),
        lambda values: np.array(values, dtype=np.uint8),
        lambda values: np.repeat(np.array(values, dtype=np.uint64), 2)[::2],  # strided
        lambda values: array.array("q", values),
        lambda values: pa.array(values, pa.int64()),
        lambda values: pa.chunked_array([values[:2], values[2:]], pa.uint32()),
    ],
)
def test_inputs_of_every_kind_build_the_same_file(tmp_path, convert):
    src, dst, eids = EDGES
    graph = velmoradb.Graph.build(tmp_path / "g.csr", 3, convert(src), convert(dst), eids=convert(eids))
    assert graph.targets.tolist() == [1, 1, 0, 1] and graph.eids.tolist() == [11, 13, 10, 12]
    assert graph.k_hop_rows(convert([2, 0]), 0, 1) == native.csr_k_hop_rows(graph.path, [2, 0], 0, 1)


@pytest.mark.parametrize(
    "src, error",
    [
        ("0123", TypeError),
        (b"\x00\x01", TypeError),
        ([0, -1, 0, 0], OverflowError),
        (np.array([0, -1, 0, 0]), OverflowError),
        ([0, 2**64, 0, 0], OverflowError),
        ([0.0, 1.0, 0.0, 0.0], TypeError),
        ([0, "1", 0, 0], TypeError),
        (pa.array([0, None, 0, 0]), ValueError),
        (np.zeros((2, 2), dtype=np.uint64), ValueError),
    ],
)
def test_bad_inputs_are_refused_before_any_file_is_written(tmp_path, src, error):
    with pytest.raises(error):
        velmoradb.Graph.build(tmp_path / "g.csr", 3, src, [0, 1, 1, 1])
    assert not (tmp_path / "g.csr").exists()


@pytest.mark.parametrize("vertex, error", [(-1, OverflowError), (1.0, TypeError), (3, velmoradb.VelmoraDbError)])
def test_neighbors_refuses_bad_vertices(tmp_path, vertex, error):
    graph = small_graph(tmp_path / "g.csr")
    with pytest.raises(error):
        graph.neighbors(vertex)
    with pytest.raises(ValueError, match='kind must be "csr" or "csc"'):
        velmoradb.Graph.build(tmp_path / "h.csr", 3, *EDGES[:2], kind="coo")


# --- from an edge store ----------------------------------------------------------------------------


def test_edge_store_to_graph(tmp_path):
    db = velmoradb.connect(tmp_path / "db", create=True)
    knows = db.edge_store("http://example.org/knows", "knows", create=True)
    knows.append({"src": [2, 0], "dst": [0, 1]}, created_lsn=1)
    knows.append({"src": [2, 0], "dst": [1, 1]}, created_lsn=2)
    graph = knows.to_graph(tmp_path / "k.csr", 3)
    assert graph.offsets.tolist() == [0, 2, 2, 4] and graph.eids.tolist() == [1, 3, 0, 2]
    csc = knows.to_graph(tmp_path / "k.csc", 3, kind="csc", with_eids=False, snapshot_lsn=1)
    assert csc.offsets.tolist() == [0, 1, 2, 2] and csc.targets.tolist() == [2, 0] and csc.eids is None
    assert db.edge_store("http://example.org/likes", "likes", create=True).to_graph(tmp_path / "e.csr", 2).num_edges == 0
    knows.append(pa.table({"src": pa.array([None], pa.uint64()), "dst": pa.array([0], pa.uint64())}), created_lsn=3)
    with pytest.raises(velmoradb.VelmoraDbError, match='VLM-7080: edge store "knows" holds a null src endpoint'):
        knows.to_graph(tmp_path / "n.csr", 3)
    assert not (tmp_path / "n.csr").exists()


@pytest.mark.parametrize("kind, with_eids", [("csr", True), ("csc", True), ("csr", False)])
def test_to_graph_matches_a_graph_built_from_the_scanned_edges(tmp_path, kind, with_eids):
    # Many chunks, deletes and a snapshot before them: the file built in the engine equals the
    # one Graph.build makes from the same edges read back through pyarrow.
    rng = np.random.default_rng(7)
    db = velmoradb.connect(tmp_path / "db", create=True)
    knows = db.edge_store("http://example.org/knows", "knows", create=True)
    for _ in range(6):
        size = int(rng.integers(1, 40))
        knows.append({"src": rng.integers(0, 30, size).astype(np.uint64),
                      "dst": rng.integers(0, 30, size).astype(np.uint64)})
    before = db.lsn
    knows.delete(rng.choice(int(knows.to_arrow().num_rows), 25, replace=False))
    for snapshot in (before, None):
        edges = knows.to_arrow(snapshot_lsn=snapshot)
        expected = velmoradb.Graph.build(tmp_path / f"expected-{snapshot}.{kind}", 30, edges.column("src"),
                                         edges.column("dst"), eids=edges.column("eid") if with_eids else None,
                                         kind=kind)
        built = knows.to_graph(tmp_path / f"built-{snapshot}.{kind}", 30, kind=kind, with_eids=with_eids,
                               snapshot_lsn=snapshot)
        assert built.offsets.tolist() == expected.offsets.tolist()
        assert built.targets.tolist() == expected.targets.tolist()
        assert (built.eids is None) == (not with_eids)
        if with_eids:
            assert built.eids.tolist() == expected.eids.tolist()


def test_to_graph_refuses_endpoints_beyond_the_bound_before_writing(tmp_path):
    db = velmoradb.connect(tmp_path / "db", create=True)
    knows = db.edge_store("http://example.org/knows", "knows", create=True)
    knows.append({"src": [0, 1], "dst": [1, 5]})
    with pytest.raises(velmoradb.VelmoraDbError, match="VLM-7080: CSR edge endpoint is outside num_vertices"):
        knows.to_graph(tmp_path / "g.csr", 5)
    assert not (tmp_path / "g.csr").exists()
    assert knows.to_graph(tmp_path / "g.csr", 6).num_edges == 2
