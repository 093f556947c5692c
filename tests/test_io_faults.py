"""Every write path against an I/O error at each write-side system call it makes.

The development build carries the engine's fault injector: ``_arm_io_fault(n, errno_name)``
makes the n-th write-side system call from then on (an open that writes or creates, write,
close of a written file, fdatasync, rename, ftruncate, mkdir, unlink) fail with that errno instead of being
made. For each write path the calls of a successful run are counted first; then the path is run
with each of them failing in turn. Every run must fail with ``VLM-9000`` and the system's text,
leave what was committed before exactly as it was and nothing of its own visible, and leave the
files in a state the same call, run again, completes.
"""

import errno
import os
import pathlib
import tempfile
import zipfile

import numpy as np
import pyarrow as pa
import pytest

import velmoradb
from velmoradb import _velmoradb_ext as ext
from velmoradb import _velmoradb_native as native

from helpers import ipc

pytestmark = pytest.mark.skipif(not hasattr(ext, "_arm_io_fault"),
                                reason="built without the I/O fault injector (make build has it)")

ERRNOS = ("ENOSPC", "EIO", "EACCES")
# A path with more calls than this runs each call with one errno, the three taking turns.
EVERY_ERRNO_UP_TO = 40

BUNDLE = "db"
NODE_IRI = "http://example.org/Person"
EDGE_IRI = "http://example.org/knows"


def people(first, count):
    return pa.table({"age": pa.array(range(first, first + count), pa.int64()),
                     "name": pa.array([f"person {i}" for i in range(first, first + count)])})


def knows(first, count):
    return pa.table({"src": pa.array([i % 7 for i in range(first, first + count)], pa.uint64()),
                     "dst": pa.array([(i * 3) % 7 for i in range(first, first + count)], pa.uint64()),
                     "weight": pa.array([i / 2 for i in range(first, first + count)])})


def streams_table(streams):
    return pa.concat_tables([pa.ipc.open_stream(stream).read_all() for stream in streams])


# --- the write paths -------------------------------------------------------------------------
#
# Each path prepares a directory holding committed data, writes more (the call under test), and
# describes what a reader sees. `written` is what it sees once the write has succeeded.


class StoreAppend:
    """An append to a store that already holds one committed chunk."""

    def __init__(self, kind, via, rows):
        self.kind, self.via, self.rows = kind, via, rows
        self.make_rows = people if kind == "node" else knows
        self.iri = NODE_IRI if kind == "node" else EDGE_IRI

    def prepare(self, root):
        bundle = native.create_bundle(str(root / BUNDLE))["path"]
        getattr(native, f"open_{self.kind}_store")(bundle, self.iri, "s", True)
        getattr(native, f"append_{self.kind}_batch")(bundle, self.iri, "s", ipc(self.make_rows(0, 3)), 1)
        return bundle

    def write(self, bundle):
        rows = self.make_rows(3, self.rows)
        if self.via == "native":
            return getattr(native, f"append_{self.kind}_batch")(bundle, self.iri, "s", ipc(rows), 2)
        # The package's own path: casts to the stored schema (int32 to int64 or uint64) first.
        column = "age" if self.kind == "node" else "src"
        rows = rows.set_column(rows.schema.get_field_index(column), column, rows.column(column).cast(pa.int32()))
        store = velmoradb.connect(bundle)
        store = store.node_store(self.iri, "s") if self.kind == "node" else store.edge_store(self.iri, "s")
        return store.append(rows, created_lsn=2)

    def visible(self, bundle):
        scan = getattr(native, f"scan_{self.kind}_store")
        summary = getattr(native, f"scan_{self.kind}_store_summary")(bundle, self.iri, "s")
        opened = getattr(native, f"open_{self.kind}_store")(bundle, self.iri, "s")
        store = velmoradb.connect(bundle)
        store = store.node_store(self.iri, "s") if self.kind == "node" else store.edge_store(self.iri, "s")
        return {
            "scan": streams_table(scan(bundle, self.iri, "s")),
            "snapshot": streams_table(scan(bundle, self.iri, "s", 10)),
            "summary": summary,
            "opened": opened,
            "chunks": [(chunk.index, chunk.path, chunk.row_count) for chunk in store.chunks()],
            "package": store.to_arrow(),
        }

    def written(self, before):
        id_column = "nid" if self.kind == "node" else "eid"
        added = self.make_rows(3, self.rows).to_pydict()
        expected = before["scan"].to_pydict()
        for name in expected:
            if name == id_column:
                expected[name] += list(range(3, 3 + self.rows))
            elif name == "_created_lsn":
                expected[name] += [2] * self.rows
            elif name == "_deleted_lsn":
                expected[name] += [None] * self.rows
            else:
                expected[name] += added[name]
        return expected

    def check_written(self, bundle, before):
        after = self.visible(bundle)
        expected = self.written(before)
        assert after["scan"].to_pydict() == expected
        assert after["snapshot"].to_pydict() == expected
        assert after["package"].to_pydict() == expected
        assert after["summary"]["chunk_count"] == before["summary"]["chunk_count"] + 1
        assert len(after["chunks"]) == len(before["chunks"]) + 1
        # And the store goes on taking appends.
        getattr(native, f"append_{self.kind}_batch")(bundle, self.iri, "s", ipc(self.make_rows(9, 2)), 3)
        assert streams_table(getattr(native, f"scan_{self.kind}_store")(bundle, self.iri, "s")).num_rows \
            == 3 + self.rows + 2


class StoreCreate:
    """Creating a store in a bundle: before it, the store is not found."""

    def prepare(self, root):
        return native.create_bundle(str(root / BUNDLE))["path"]

    def write(self, bundle):
        return native.open_node_store(bundle, NODE_IRI, "s", True)

    def visible(self, bundle):
        try:
            return native.open_node_store(bundle, NODE_IRI, "s")
        except native.VelmoraDbError as error:
            return error.code

    def check_written(self, bundle, before):
        assert before == "VLM-7012"
        assert self.visible(bundle)["chunk_count"] == 0
        native.append_node_batch(bundle, NODE_IRI, "s", ipc(people(0, 2)), 1)
        assert streams_table(native.scan_node_store(bundle, NODE_IRI, "s"))["age"].to_pylist() == [0, 1]


class BundleCreate:
    """Creating a bundle. Its subdirectories are made one by one and stay when a later step fails
    (the engine's contract), but the bundle does not open until its MANIFEST is in place, and
    creating it again with exist_ok=True completes it."""

    def prepare(self, root):
        return str(root / "nested" / BUNDLE)

    def write(self, path):
        return native.create_bundle(path)

    def visible(self, path):
        try:
            return native.open_bundle(path)
        except native.VelmoraDbError as error:
            assert error.code in ("VLM-9003", "VLM-9004", "VLM-9005"), error
            return "not a bundle"

    def retry(self, path):
        return native.create_bundle(path, exist_ok=True)

    def check_written(self, path, before):
        assert before == "not a bundle"
        bundle = self.visible(path)["path"]
        native.open_node_store(bundle, NODE_IRI, "s", True)
        native.append_node_batch(bundle, NODE_IRI, "s", ipc(people(0, 2)), 1)
        assert streams_table(native.scan_node_store(bundle, NODE_IRI, "s"))["age"].to_pylist() == [0, 1]


class SegmentWrite:
    """Replacing a column segment file that holds an older segment."""

    def __init__(self, codec, rows):
        self.codec, self.rows = codec, rows

    def prepare(self, root):
        path = root / "sub" / "segment.col"
        native.write_column_segment_from_ipc(str(path), ipc(people(0, 3)), self.codec)
        return path

    def write(self, path):
        return native.write_column_segment_from_ipc(str(path), ipc(people(0, self.rows)), self.codec)

    def visible(self, path):
        return path.read_bytes(), native.decode_column_segment(str(path))

    def check_written(self, path, before):
        assert native.decode_column_segment(str(path))["info"]["row_count"] == self.rows
        assert native.read_column_segment_info(str(path))["codec"] == self.codec


class AdjacencyBuild:
    """Replacing an adjacency file that holds an older graph, by the engine's module or the
    package's (``Graph.build`` and ``EdgeStore.to_graph``)."""

    def __init__(self, via, kind, edges):
        self.via, self.kind, self.edges = via, kind, edges

    def prepare(self, root):
        path = root / "graphs" / f"g.{self.kind}"
        getattr(native, f"build_{self.kind}")(str(path), 4, [0, 1], [1, 2])
        if self.via == "store":
            bundle = native.create_bundle(str(root / BUNDLE))["path"]
            native.open_edge_store(bundle, EDGE_IRI, "s", True)
            native.append_edge_batch(bundle, EDGE_IRI, "s", ipc(self.edge_table()), 1)
        return path

    def edge_table(self):
        generator = np.random.default_rng(7)
        return pa.table({"src": generator.integers(0, 1000, self.edges).astype(np.uint64),
                         "dst": generator.integers(0, 1000, self.edges).astype(np.uint64)})

    def write(self, path):
        table = self.edge_table()
        if self.via == "native":
            return getattr(native, f"build_{self.kind}")(str(path), 1000, table["src"].to_numpy(),
                                                         table["dst"].to_numpy())
        if self.via == "package":
            return velmoradb.Graph.build(path, 1000, table["src"], table["dst"], kind=self.kind)
        store = velmoradb.connect(path.parent.parent / BUNDLE).edge_store(EDGE_IRI, "s")
        return store.to_graph(path, 1000, kind=self.kind)

    def visible(self, path):
        return path.read_bytes(), native.read_csr(str(path))

    def check_written(self, path, before):
        graph = native.read_csr(str(path))
        assert (graph["num_vertices"], graph["num_edges"]) == (1000, self.edges)
        assert velmoradb.Graph.open(path).num_edges == self.edges


class StoreChange:
    """A package write that rewrites chunks: a delete, an update, or a transaction of both with
    an append, on a node store of two committed chunks and an edge store beside it."""

    def __init__(self, change):
        self.change = change

    def prepare(self, root):
        db = velmoradb.connect(root / BUNDLE, create=True)
        nodes = db.node_store(NODE_IRI, "s", create=True)
        nodes.append(people(0, 3))
        nodes.append(people(3, 2))
        db.edge_store(EDGE_IRI, "k", create=True).append(knows(0, 4))
        return db.path

    def write(self, bundle):
        db = velmoradb.connect(bundle)
        nodes, edges = db.node_store(NODE_IRI, "s"), db.edge_store(EDGE_IRI, "k")
        if self.change == "delete":
            return edges.delete([1, 3])
        if self.change == "update":
            return nodes.update([1, 4], {"name": ["one", "four"]})
        with db.transaction():
            nodes.append(people(5, 1))
            nodes.update([0], {"age": pa.array([70], pa.int64())})
            edges.delete([0])

    def visible(self, bundle):
        db = velmoradb.connect(bundle)
        seen = {"lsn": db.lsn}
        for kind, iri, name in (("node", NODE_IRI, "s"), ("edge", EDGE_IRI, "k")):
            store = db.node_store(iri, name) if kind == "node" else db.edge_store(iri, name)
            scan = getattr(native, f"scan_{kind}_store")
            seen[name] = {"scan": streams_table(scan(bundle, iri, name)),
                          "chunks": [(c.path, c.row_count, c.start_id) for c in store.chunks()],
                          "package": store.to_arrow()}
        return seen

    def check_written(self, bundle, before):
        after = self.visible(bundle)
        assert after["lsn"] == before["lsn"] + 1
        nodes, edges = after["s"]["package"], after["k"]["package"]
        if self.change == "delete":
            assert edges.column("eid").to_pylist() == [0, 2]
        elif self.change == "update":
            assert nodes.column("name").to_pylist() == ["person 0", "one", "person 2", "person 3", "four"]
        else:
            assert nodes.column("age").to_pylist() == [70, 1, 2, 3, 4, 5]
            assert edges.column("eid").to_pylist() == [1, 2, 3]
        # The snapshot before the write reads as before it.
        db = velmoradb.connect(bundle)
        old = before["lsn"]
        for name, store in (("s", db.node_store(NODE_IRI, "s")), ("k", db.edge_store(EDGE_IRI, "k"))):
            # The rows and values of then; their `_deleted_lsn` now says when they changed.
            columns = [c for c in before[name]["package"].column_names if c != "_deleted_lsn"]
            id_column = columns[0]
            assert store.to_arrow(snapshot_lsn=old).select(columns).sort_by(id_column).equals(
                before[name]["package"].select(columns))


# Large variants send more than the writers' 256 KiB buffers, so that writes fail in the middle
# of an Arrow stream or of an array and not only at its end.
PATHS = {
    "append node, native": StoreAppend("node", "native", 4),
    "append node, native, large": StoreAppend("node", "native", 20_000),
    "append edge, native": StoreAppend("edge", "native", 4),
    "append node, package": StoreAppend("node", "package", 4),
    "append edge, package, large": StoreAppend("edge", "package", 12_000),
    "delete edges, package": StoreChange("delete"),
    "update nodes, package": StoreChange("update"),
    "transaction, package": StoreChange("transaction"),
    "create store": StoreCreate(),
    "create bundle": BundleCreate(),
    "segment, none": SegmentWrite("none", 5),
    "segment, none, large": SegmentWrite("none", 20_000),
    "segment, lz4": SegmentWrite("lz4", 5),
    "segment, zstd": SegmentWrite("zstd", 5),
    "build_csr, native": AdjacencyBuild("native", "csr", 50),
    "build_csc, native, large": AdjacencyBuild("native", "csc", 40_000),
    "Graph.build csc, package": AdjacencyBuild("package", "csc", 50),
    "EdgeStore.to_graph csr, package": AdjacencyBuild("store", "csr", 50),
}


def count_calls(path):
    """The write-side calls of a successful run of `path`."""
    with tempfile.TemporaryDirectory() as root:
        state = path.prepare(pathlib.Path(root))
        ext._arm_io_fault(0, "EIO")
        path.write(state)
        return ext._io_fault_calls()


def cases():
    if not hasattr(ext, "_arm_io_fault"):
        return []
    table = []
    for name, path in PATHS.items():
        calls = count_calls(path)
        for call in range(1, calls + 1):
            errnos = ERRNOS if calls <= EVERY_ERRNO_UP_TO else (ERRNOS[call % len(ERRNOS)],)
            table += [pytest.param(name, call, errno_name, id=f"{name}-{call}of{calls}-{errno_name}")
                      for errno_name in errnos]
    return table


def fail_at(call, errno_name, write):
    """Runs `write` with its `call`-th write-side call failing; returns the VelmoraDbError."""
    ext._arm_io_fault(call, errno_name)
    try:
        with pytest.raises(native.VelmoraDbError) as info:
            write()
        assert ext._io_fault_calls() >= call, "the armed call was never made"
    finally:
        ext._arm_io_fault(0, "EIO")
    return info.value


@pytest.mark.parametrize(("name", "call", "errno_name"), cases())
def test_write_fails_cleanly_at_every_call(name, call, errno_name, tmp_path):
    path = PATHS[name]
    state = path.prepare(tmp_path)
    before = path.visible(state)
    error = fail_at(call, errno_name, lambda: path.write(state))
    number = getattr(errno, errno_name)
    assert (error.code, error.message) == ("VLM-9000", f"{os.strerror(number)} (os error {number})")
    # Nothing committed is lost and nothing of the failed write shows.
    assert path.visible(state) == before
    # What the failure left behind does not stand in the way of the same call.
    getattr(path, "retry", path.write)(state)
    path.check_written(state, before)


def append_call_counts():
    path = PATHS["append node, native"]
    return count_calls(path) if hasattr(ext, "_arm_io_fault") else 0


@pytest.mark.parametrize("first", range(1, append_call_counts() + 1))
def test_appends_recover_from_two_faults_in_a_row(first, tmp_path):
    """An append fails at one call, the next at each of its calls in turn, and the third one,
    unarmed, lands: no leftover of either failure blocks a later append or shows."""
    path = PATHS["append node, native"]
    calls = append_call_counts()
    for second in range(1, calls + 1):
        root = tmp_path / str(second)
        root.mkdir()
        state = path.prepare(root)
        before = path.visible(state)
        fail_at(first, "ENOSPC", lambda: path.write(state))
        fail_at(second, "EIO", lambda: path.write(state))
        assert path.visible(state) == before
        path.write(state)
        path.check_written(state, before)


def test_released_wheel_has_no_fault_injector():
    """The wheel `make wheel` builds leaves the injector out (its hooks and its library)."""
    wheels = sorted(pathlib.Path(__file__).resolve().parent.parent.glob("dist/velmoradb-*.whl"))
    if not wheels:
        pytest.skip("no wheel in dist/ (make wheel builds it)")
    with zipfile.ZipFile(max(wheels, key=lambda wheel: wheel.stat().st_mtime)) as archive:
        names = archive.namelist()
        assert not [name for name in names if "io_faults" in name], names
        for name in names:
            if name.endswith(".so") and "_velmoradb_" in name:
                assert b"_arm_io_fault" not in archive.read(name), name
