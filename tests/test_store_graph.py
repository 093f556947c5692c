"""EdgeStore.graph: the engine's adjacency of a store as a Graph, current with the store."""

import os
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pytest

import velmoradb

KNOWS = "http://example.org/knows"

# One writer process: appends `count` batches of random edges through the package.
WRITER = r"""
import sys
import numpy as np
import velmoradb
path, seed, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
store = velmoradb.connect(path).edge_store("http://example.org/knows", "knows")
rng = np.random.default_rng(seed)
for _ in range(count):
    n = int(rng.integers(1, 300))
    store.append({"src": rng.integers(0, 500, n).astype(np.uint64), "dst": rng.integers(0, 700, n).astype(np.uint64)},
                 created_lsn=1)
"""


def expected_runs(table, direction):
    """Per vertex, (neighbour, eid) pairs in eid order, from the scanned edges."""
    key, other = ("src", "dst") if direction == "out" else ("dst", "src")
    runs = {}
    for k, o, e in zip(table.column(key).to_pylist(), table.column(other).to_pylist(), table.column("eid").to_pylist()):
        runs.setdefault(k, []).append((o, e))
    return {k: sorted(v, key=lambda pair: pair[1]) for k, v in runs.items()}


def assert_graph_is_the_store(graph, table, direction):
    runs = expected_runs(table, direction)
    top = max([*table.column("src").to_pylist(), *table.column("dst").to_pylist()], default=-1)
    assert graph.num_vertices == top + 1 and graph.num_edges == table.num_rows
    for vertex in range(graph.num_vertices):
        start, end = int(graph.offsets[vertex]), int(graph.offsets[vertex + 1])
        got = list(zip(graph.targets[start:end].tolist(), graph.eids[start:end].tolist()))
        assert got == runs.get(vertex, []), vertex


@pytest.fixture
def knows(tmp_path):
    db = velmoradb.connect(tmp_path / "g", create=True)
    return db.edge_store(KNOWS, "knows", create=True)


def test_graph_follows_appends_from_several_processes(knows):
    for round_ in range(2):
        writers = [subprocess.Popen([sys.executable, "-c", WRITER, knows.bundle.path, str(10 * round_ + w), "6"])
                   for w in range(3)]
        for process in writers:
            assert process.wait(timeout=300) == 0
        table = knows.to_arrow()
        for direction in ("out", "in"):
            assert_graph_is_the_store(knows.graph(direction=direction), table, direction)
    # The Graph API over it: neighbours and a traversal agree with the file built by to_graph.
    graph = knows.graph()
    own = knows.to_graph(knows.path + "/../own.csr", graph.num_vertices)
    for vertex in (0, 17, 499):
        assert graph.neighbors(vertex).tolist() == own.neighbors(vertex).tolist()
    assert graph.k_hop_rows([3], 1, 2) == own.k_hop_rows([3], 1, 2)


def test_graph_after_a_small_append_reuses_the_index_and_older_graphs_stay_readable(knows):
    rng = np.random.default_rng(1)
    knows.append({"src": rng.integers(0, 50, 2000).astype(np.uint64),
                  "dst": rng.integers(0, 50, 2000).astype(np.uint64)}, created_lsn=1)
    before = knows.graph()
    first = before.neighbors(7).tolist()
    knows.append({"src": pa.array([7, 60], pa.uint64()), "dst": pa.array([60, 7], pa.uint64())}, created_lsn=2)
    after = knows.graph()
    assert after.neighbors(7).tolist() == first + [60]
    assert after.num_vertices == 61
    assert before.neighbors(7).tolist() == first  # its file was replaced, its mapping is kept
    # At a snapshot, only the edges visible then.
    assert knows.graph(snapshot_lsn=1).neighbors(7).tolist() == first
    assert knows.graph(snapshot_lsn=2, direction="in").neighbors(60).tolist() == [7]
    with pytest.raises(ValueError, match='direction must be "out" or "in"'):
        knows.graph(direction="both")


def test_graph_of_an_empty_store(knows):
    graph = knows.graph()
    assert graph.num_vertices == 0 and graph.num_edges == 0


@pytest.mark.parametrize("damage", ["flip", "truncate", "swap"])
def test_a_damaged_earlier_graph_file_is_not_built_on(knows, damage):
    import glob
    import os

    rng = np.random.default_rng(2)
    knows.append({"src": rng.integers(0, 40, 500).astype(np.uint64),
                  "dst": rng.integers(0, 40, 500).astype(np.uint64)}, created_lsn=1)
    knows.graph().close()
    (path,) = glob.glob(os.path.join(knows.path, "_graph_out_*.csr"))
    data = bytearray(open(path, "rb").read())
    if damage == "flip":
        data[len(data) // 2] ^= 0x40
    elif damage == "truncate":
        del data[len(data) // 3:]
    else:  # a valid adjacency file of another graph under the earlier name
        other = velmoradb.Graph.build(path + ".other", 3, [0, 1], [1, 2], eids=[0, 1])
        other.close()
        data = bytearray(open(path + ".other", "rb").read())
    with open(path, "wb") as out:
        out.write(bytes(data))
    knows.append({"src": pa.array([1], pa.uint64()), "dst": pa.array([39], pa.uint64())}, created_lsn=2)
    assert_graph_is_the_store(knows.graph(), knows.to_arrow(), "out")


def test_graph_reads_at_the_clock_after_deletes_and_updates(knows):
    knows.append({"src": pa.array([0, 0, 1, 2], pa.uint64()), "dst": pa.array([1, 2, 2, 0], pa.uint64()),
                  "w": [1.0, 2.0, 3.0, 4.0]})
    before = knows.bundle.lsn
    knows.delete([1])
    knows.update([3], {"w": [9.0]})
    for direction in ("out", "in"):
        # The deleted edge is gone at the clock, the updated one keeps its place, the past still
        # holds every edge; each answer is the scan's at the same snapshot.
        with knows.graph(direction=direction) as graph:
            assert_graph_is_the_store(graph, knows.to_arrow(), direction)
            assert graph.num_edges == 3
        with knows.graph(direction=direction, snapshot_lsn=before) as graph:
            assert_graph_is_the_store(graph, knows.to_arrow(snapshot_lsn=before), direction)
            assert graph.num_edges == 4
    # Files built for snapshots are the vacuum's to remove.
    assert any("_at_" in name for name in os.listdir(knows.path))
    knows.bundle.vacuum(older_than=0)
    assert not any("_at_" in name for name in os.listdir(knows.path))
