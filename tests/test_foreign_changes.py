"""Adjacency files changed by another process while the engine reads or maps them.

Each case runs the reader in a child process, so that a signal fails the test instead of ending
pytest: the child opens a graph and says so, this process truncates or rewrites the file, and the
child then calls every traversal and reads the views it held, reporting what each gave.
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import velmoradb
from velmoradb import _velmoradb_native as native

N, M = 2000, 20000

CHILD = textwrap.dedent("""
    import faulthandler, json, sys
    import numpy as np
    import velmoradb

    path, first, enable_faulthandler = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
    graph = velmoradb.Graph.open(path)
    n = graph.num_vertices
    views = {"offsets": graph.offsets, "targets": graph.targets, "eids": graph.eids, "run": graph.neighbors(5)}
    calls = {
        "neighbors": lambda: graph.neighbors(5).tolist(),
        "targets[i]": lambda: int(graph.targets[7]),
        "offsets": lambda: int(graph.offsets[-1]),
        "k_hop_rows": lambda: len(graph.k_hop_rows([0, 1, 2], 0, 2)),
        "k_hop_table": lambda: graph.k_hop_table([0, 1, 2], 0, 2).num_rows,
        "shortest_path": lambda: graph.shortest_path(0, n - 1, 8),
        "neighbor_sample_rows": lambda: len(graph.neighbor_sample_rows([0, 1, 2], 3)),
        "typed_neighbors": lambda: len(graph.typed_neighbors("knows", 5)),
        "to_scipy": lambda: float((graph.to_scipy() @ np.ones(n)).sum()),
        # a view held from before the change, read first
        "held targets[-1]": lambda: int(views["targets"][-1]),
    }
    if enable_faulthandler:
        faulthandler.enable()  # installed after the graph's guard, in front of it
    print("ready", flush=True)
    sys.stdin.readline()

    outcomes = {}
    for name in [first] + [name for name in calls if name != first]:
        try:
            calls[name]()
            outcomes[name] = "returned"
        except velmoradb.VelmoraDbError as error:
            outcomes[name] = str(error)
    sums = {name: int(view.sum()) for name, view in views.items()}
    print(json.dumps({"outcomes": outcomes, "sums": sums}), flush=True)
""")


def edges(seed, n=N, m=M):
    rng = np.random.default_rng(seed)
    return rng.integers(0, n, m, dtype=np.uint64), rng.integers(0, n, m, dtype=np.uint64)


def build(path, seed, n=N, m=M):
    src, dst = edges(seed, n, m)
    velmoradb.Graph.build(path, n, src, dst, eids=np.arange(m, dtype=np.uint64)).close()


def run_child(path, change, first="k_hop_rows", faulthandler=False):
    """Starts the child on `path`, applies `change()` once the graph is open, returns its report."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, path, first, "1" if faulthandler else "0"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "ready\n", child.stderr.read()
    change()
    out, err = child.communicate("go\n", timeout=120)
    assert child.returncode == 0, f"the child ended with {child.returncode}: {err}"
    return json.loads(out)


def truncate_to(size):
    return lambda path, tmp_path: os.truncate(path, size)


def copy_smaller(path, tmp_path):
    """What `cp small.csr g.csr` does: truncate, then write a shorter file."""
    build(str(tmp_path / "small.csr"), 9, n=10, m=20)
    shutil.copyfile(tmp_path / "small.csr", path)


# Bytes past the end of a file but on its last page read as zeros without a fault; pages wholly
# past it fault. Every shrink here leaves the end of the targets on a page past the end.
SHRINKS = {"truncate to 0": truncate_to(0), "truncate inside the targets": truncate_to(20 * 4096),
           "cp smaller": copy_smaller}
FIRST_CALLS = ["neighbors", "k_hop_rows", "k_hop_table", "shortest_path", "neighbor_sample_rows", "typed_neighbors",
               "to_scipy", "targets[i]", "held targets[-1]"]


@pytest.mark.parametrize(
    "shrink, first",
    [("truncate to 0", first) for first in FIRST_CALLS] + [("truncate inside the targets", "held targets[-1]"),
                                                          ("cp smaller", "held targets[-1]")],
)
def test_a_shrunk_file_gives_errors_and_zeros_not_a_signal(tmp_path, shrink, first):
    path = str(tmp_path / "g.csr")
    build(path, 1)
    report = run_child(path, lambda: SHRINKS[shrink](path, tmp_path), first)
    changed = f"VLM-7081: CSR file changed while mapped: {path}"
    outcomes = report["outcomes"]
    # A read of a view the caller holds cannot raise: it reads zeros, and the mapping is marked
    # (so does a view just taken from a graph that had not noticed the change yet).
    expected = {name: changed for name in outcomes}
    expected["held targets[-1]"] = "returned"
    if first == "targets[i]":
        expected[first] = "returned"
    assert outcomes == expected
    assert report["sums"] == {"offsets": 0, "targets": 0, "eids": 0, "run": 0}


def test_faulthandler_enabled_later_does_not_turn_the_fault_fatal(tmp_path):
    path = str(tmp_path / "g.csr")
    build(path, 1)
    report = run_child(path, lambda: os.truncate(path, 0), faulthandler=True)
    assert set(report["outcomes"].values()) == {"returned", f"VLM-7081: CSR file changed while mapped: {path}"}
    assert report["outcomes"]["k_hop_rows"].startswith("VLM-7081")


def rewrite_in_place(path, data):
    with open(path, "r+b") as file:
        file.write(data)


def test_a_file_rewritten_in_place_shows_through_and_stays_checked(tmp_path):
    """Same length, other bytes: no signal; the views show the new graph, the traversals check it."""
    path = str(tmp_path / "g.csr")
    build(path, 1)
    other = str(tmp_path / "other.csr")
    build(other, 2)
    new_bytes = open(other, "rb").read()
    assert len(new_bytes) == os.path.getsize(path)
    report = run_child(path, lambda: rewrite_in_place(path, new_bytes))
    assert set(report["outcomes"].values()) == {"returned"}
    expected = native.read_csr(other)
    assert report["sums"]["targets"] == sum(expected["neighbors"])
    assert report["sums"]["offsets"] == sum(expected["offsets"])


def test_neighbour_ids_rewritten_out_of_range_are_refused(tmp_path):
    """A rewrite in place that breaks the graph: every call that reads the bad ids refuses it."""
    path = str(tmp_path / "g.csr")
    build(path, 1)
    data = bytearray(open(path, "rb").read())
    targets_at = 48 + 8 * (N + 1)
    data[targets_at:targets_at + 8 * M] = np.full(M, 10**6, dtype="<u8").tobytes()
    report = run_child(path, lambda: rewrite_in_place(path, bytes(data)))
    outcomes = report["outcomes"]
    for name in ("k_hop_rows", "k_hop_table", "shortest_path", "to_scipy"):
        assert outcomes[name] == "VLM-7081: CSR neighbor id is outside num_vertices: 1000000", name
    assert report["sums"]["targets"] == 10**6 * M


# --- readers racing a writer ---------------------------------------------------------------------

MUTATOR = textwrap.dedent("""
    import os, shutil, sys
    path, full, small = sys.argv[1:4]
    data = open(full, "rb").read()
    step = 0
    while True:  # until killed
        step += 1
        # cp: truncated, then a short file; then the whole file written back in place, piece by
        # piece, from the start or from wherever a truncation left it
        shutil.copyfile(small, path)
        start = 0 if step % 2 else (step * 7919) % len(data)
        os.truncate(path, start)
        with open(path, "r+b", buffering=0) as target:
            for at in range(start - start % 4096, len(data), 4096):
                target.seek(at)
                target.write(data[at:at + 4096])
""")


RACER = textwrap.dedent("""
    import json, sys
    import velmoradb
    from velmoradb import _velmoradb_native as native

    path, rounds = sys.argv[1], int(sys.argv[2])
    def graph_open():
        with velmoradb.Graph.open(path) as graph:
            graph.k_hop_rows([0, 1], 0, 2)
            return graph.to_scipy().nnz
    readers = {
        "read_csr": lambda: native.read_csr(path)["num_edges"],
        "csr_neighbors": lambda: native.csr_neighbors(path, 5)["vertex"],
        "csr_k_hop_rows": lambda: len(native.csr_k_hop_rows(path, [0, 1], 0, 2)),
        "csr_shortest_path_row": lambda: native.csr_shortest_path_row(path, 0, 7, 6),
        "csr_typed_neighbors": lambda: len(native.csr_typed_neighbors(path, "knows", 5)),
        "csr_neighbor_sample_rows": lambda: len(native.csr_neighbor_sample_rows(path, [0, 1], 2)),
        "Graph.open": graph_open,
    }
    errors, edge_counts = set(), set()
    for _ in range(rounds):
        for name, read in readers.items():
            try:
                result = read()
            except velmoradb.VelmoraDbError as error:
                errors.add(str(error).replace(path, "{path}"))
                continue
            if name in ("read_csr", "Graph.open"):
                edge_counts.add(result)
    print(json.dumps({"errors": sorted(errors), "edge_counts": sorted(edge_counts)}), flush=True)
""")


def test_readers_racing_truncations_and_rewrites_survive(tmp_path):
    path = str(tmp_path / "g.csr")
    full = str(tmp_path / "full.csr")
    small = str(tmp_path / "small.csr")
    build(full, 1)
    build(small, 9, n=10, m=20)
    shutil.copyfile(full, path)
    mutator = subprocess.Popen([sys.executable, "-c", MUTATOR, path, full, small])
    try:
        racer = subprocess.run([sys.executable, "-c", RACER, path, "150"], capture_output=True, text=True,
                               timeout=600)
    finally:
        mutator.kill()
        mutator.wait()
    assert racer.returncode == 0, f"the reader ended with {racer.returncode}: {racer.stderr}"
    report = json.loads(racer.stdout)
    # Whatever the race gave, it was one of the two whole files or an error of the engine's.
    assert set(report["edge_counts"]) <= {M, 20}
    for text in report["errors"]:
        assert text.startswith(("VLM-7081: CSR", "VLM-7080: CSR", "VLM-9000")), text
