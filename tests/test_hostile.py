"""Hostile directories and inputs: planted links and FIFOs, lost manifests, bombs, odd streams."""

import json
import os
import struct
import subprocess
import sys
import threading
import zlib

import pyarrow as pa
import pytest

from velmoradb import _velmoradb_native as native

from helpers import drop_checksum, error_text, ipc

PERSON = "http://example.org/Person"
TABLE = pa.table({"name": ["Ada", "Grace"], "age": pa.array([36, 45], pa.uint64())})


def finishes(call, seconds=20):
    """Runs `call` in a thread; fails if it is still blocked after `seconds`. Returns its outcome."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except BaseException as failure:  # noqa: BLE001 - handed back to the test
            outcome["error"] = failure

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), "the call blocked"
    return outcome


@pytest.fixture
def store(bundle):
    native.open_node_store(bundle, PERSON, "person", create=True)
    return bundle


def store_path(bundle, *parts):
    return os.path.join(bundle, "nodes", "person", *parts)


# Each kind of temporary name, and the call that writes through it.
def write_store_manifest(bundle, tmp_path):
    native.append_node_batch(bundle, PERSON, "person", ipc(TABLE), created_lsn=1)
    return store_path(bundle, "_manifest.json")


def write_chunk(bundle, tmp_path):
    native.append_node_batch(bundle, PERSON, "person", ipc(TABLE), created_lsn=1)
    return store_path(bundle, "chunks", "00000000.col")


def write_bundle_manifest(bundle, tmp_path):
    os.remove(os.path.join(bundle, "MANIFEST"))
    native.create_bundle(bundle, exist_ok=True)
    return os.path.join(bundle, "MANIFEST")


def write_segment(bundle, tmp_path):
    native.write_column_segment_from_ipc(str(tmp_path / "s.col"), ipc(TABLE), "zstd")
    return str(tmp_path / "s.col")


def write_adjacency(bundle, tmp_path):
    native.build_csr(str(tmp_path / "g.csr"), 3, [0, 1], [1, 2])
    return str(tmp_path / "g.csr")


def export_as(file_format):
    def write_export(bundle, tmp_path):
        from velmoradb import dask as vdask

        native.append_node_batch(bundle, PERSON, "person", ipc(TABLE), created_lsn=1)
        [path] = vdask.export((bundle, "node", PERSON, "person"), tmp_path / "export", file_format)
        return path

    write_export.__name__ = f"write_export_{file_format}"
    return write_export


write_export_parquet = export_as("parquet")
write_export_arrow = export_as("arrow")

WRITES = [write_store_manifest, write_chunk, write_bundle_manifest, write_segment, write_adjacency,
          write_export_parquet, write_export_arrow]


def temporary_name(write, bundle, tmp_path):
    target = {
        write_store_manifest: store_path(bundle, "_manifest.json"),
        write_chunk: store_path(bundle, "chunks", "00000000.col"),
        write_bundle_manifest: os.path.join(bundle, "MANIFEST"),
        write_segment: str(tmp_path / "s.col"),
        write_adjacency: str(tmp_path / "g.csr"),
        write_export_parquet: str(tmp_path / "export" / "chunk-00000000.parquet"),
        write_export_arrow: str(tmp_path / "export" / "chunk-00000000.arrow"),
    }[write]
    os.makedirs(os.path.dirname(target), exist_ok=True)
    return target + ".tmp"


def readable(path):
    if path.endswith(".col"):
        return native.decode_column_segment(path)
    if path.endswith(".csr"):
        return native.read_csr(path)
    if path.endswith(".parquet"):
        import pyarrow.parquet as pq

        return pq.read_table(path).select(["name", "age"]).equals(TABLE)
    if path.endswith(".arrow"):
        return pa.ipc.open_file(path).read_all().select(["name", "age"]).equals(TABLE)
    with open(path) as source:
        return json.load(source)


@pytest.mark.parametrize("write", WRITES, ids=lambda w: w.__name__)
def test_a_symlink_at_a_temporary_name_is_not_written_through(store, tmp_path, write):
    victim = tmp_path / "victim.txt"
    victim.write_text("untouched")
    os.symlink(victim, temporary_name(write, store, tmp_path))
    target = write(store, tmp_path)
    assert victim.read_text() == "untouched"
    assert not os.path.islink(target) and readable(target)
    assert not os.path.lexists(temporary_name(write, store, tmp_path))


@pytest.mark.parametrize("write", WRITES, ids=lambda w: w.__name__)
def test_a_fifo_at_a_temporary_name_is_replaced(store, tmp_path, write):
    os.mkfifo(temporary_name(write, store, tmp_path))
    outcome = finishes(lambda: write(store, tmp_path))
    assert "error" not in outcome, outcome.get("error")
    assert readable(outcome["value"])


READS = [
    ("bundle manifest", lambda b, t: os.path.join(b, "MANIFEST"), lambda b, t: native.open_bundle(b)),
    ("store manifest", lambda b, t: store_path(b, "_manifest.json"),
     lambda b, t: native.scan_node_store(b, PERSON, "person")),
    ("chunk", lambda b, t: store_path(b, "chunks", "00000000.col"),
     lambda b, t: native.scan_node_store(b, PERSON, "person")),
    ("chunk at a snapshot", lambda b, t: store_path(b, "chunks", "00000000.col"),
     lambda b, t: native.scan_node_store(b, PERSON, "person", snapshot_lsn=1)),
    ("chunk under append", lambda b, t: store_path(b, "chunks", "00000000.col"),
     lambda b, t: native.append_node_batch(b, PERSON, "person", ipc(TABLE), created_lsn=2)),
    ("segment", lambda b, t: str(t / "s.col"), lambda b, t: native.decode_column_segment(str(t / "s.col"))),
    ("segment info", lambda b, t: str(t / "s.col"), lambda b, t: native.read_column_segment_info(str(t / "s.col"))),
    ("adjacency", lambda b, t: str(t / "g.csr"), lambda b, t: native.csr_neighbors(str(t / "g.csr"), 0)),
]


@pytest.mark.parametrize("place, read", [(p, r) for _, p, r in READS], ids=[n for n, _, _ in READS])
def test_a_fifo_at_a_data_file_is_refused_by_name(store, tmp_path, place, read):
    native.append_node_batch(store, PERSON, "person", ipc(TABLE), created_lsn=1)
    path = place(store, tmp_path)
    if os.path.exists(path):
        os.remove(path)
    os.mkfifo(path)
    outcome = finishes(lambda: read(store, tmp_path))
    assert isinstance(outcome.get("error"), native.VelmoraDbError)
    # A manifest that is not a regular file has always counted as missing.
    if path.endswith("MANIFEST"):
        assert str(outcome["error"]) == f"VLM-9004: manifest not found: {path}"
    elif path.endswith("_manifest.json"):
        assert str(outcome["error"]).startswith(f'VLM-7012: node store not found for class "{PERSON}"')
    else:
        assert str(outcome["error"]) == f"VLM-9000: not a regular file: {path}"


def test_a_lost_manifest_does_not_let_an_append_replace_a_chunk(store):
    native.append_node_batch(store, PERSON, "person", ipc(TABLE), created_lsn=1)
    chunk = store_path(store, "chunks", "00000000.col")
    before = open(chunk, "rb").read()
    os.remove(store_path(store, "_manifest.json"))
    native.open_node_store(store, PERSON, "person", create=True)
    manifest = open(store_path(store, "_manifest.json")).read()
    assert error_text(lambda: native.append_node_batch(store, PERSON, "person", ipc(TABLE), created_lsn=2)) == (
        f"VLM-7011: node chunk file already exists but the store manifest does not list it: {chunk}")
    assert open(chunk, "rb").read() == before
    assert open(store_path(store, "_manifest.json")).read() == manifest


def test_an_append_interrupted_after_its_chunk_is_completed_by_the_next(store):
    """A chunk renamed into place whose manifest never was: the pending manifest names it as next."""
    native.append_node_batch(store, PERSON, "person", ipc(TABLE), created_lsn=1)
    manifest_path = store_path(store, "_manifest.json")
    chunk = store_path(store, "chunks", "00000000.col")
    listed = open(manifest_path).read()
    # Roll back to just before the manifest rename: the old manifest and the new one pending.
    os.rename(manifest_path, manifest_path + ".tmp")
    with open(manifest_path, "w") as out:
        manifest = json.loads(listed)
        manifest.update(chunks=[], next_nid=0)
        json.dump(manifest, out)
    assert os.path.exists(chunk)
    result = native.append_node_batch(store, PERSON, "person", ipc(TABLE), created_lsn=2)
    assert (result["path"], result["start_nid"]) == ("chunks/00000000.col", 0)


def test_a_long_legal_name_can_be_written(tmp_path):
    path = tmp_path / ("g" * 251 + ".csr")  # 255 bytes: its ".tmp" name would be too long
    native.build_csr(str(path), 2, [0], [1])
    assert native.read_csr(str(path))["neighbors"] == [1]
    assert os.listdir(tmp_path) == [path.name]


def test_nul_in_an_adjacency_path_leaves_no_directories(tmp_path):
    text = error_text(lambda: native.build_csr(str(tmp_path / "a\0b" / "g.csr"), 2, [0], [1]))
    assert text.startswith("VLM-9000: ")
    assert os.listdir(tmp_path) == []


# --- input that could not be read back is refused before anything is written ----------------

def with_non_utf8_field_name():
    data = ipc(pa.table({"nameXYZ": ["Ada"]}))
    assert data.count(b"nameXYZ") == 1
    return data.replace(b"nameXYZ", b"name\xff\xfe\xfd")


def test_non_utf8_field_names_are_refused_before_writing(store, tmp_path):
    text = error_text(lambda: native.append_node_batch(store, PERSON, "person", with_non_utf8_field_name()))
    assert text.startswith("VLM-7001: invalid Arrow IPC stream: field name is not valid UTF-8")
    assert os.listdir(store_path(store, "chunks")) == []
    segment = tmp_path / "s.col"
    native.write_column_segment_from_ipc(str(segment), ipc(TABLE))
    before = segment.read_bytes()
    text = error_text(lambda: native.write_column_segment_from_ipc(str(segment), with_non_utf8_field_name()))
    assert text.startswith("VLM-7001: invalid Arrow IPC stream: field name is not valid UTF-8")
    assert segment.read_bytes() == before


def with_odd_metadata_lengths(data):
    """The same stream with every message's metadata one byte longer: every body lands at an odd address."""
    out, at = bytearray(), 0
    while at < len(data):
        continuation, length = struct.unpack_from("<Ii", data, at)
        assert continuation == 0xFFFFFFFF
        if length == 0:
            out += data[at:at + 8]
            break
        metadata = data[at + 8:at + 8 + length]
        body_length = _body_length(metadata)
        out += struct.pack("<Ii", continuation, length + 1) + metadata + b"\0"
        out += data[at + 8 + length:at + 8 + length + body_length]
        at += 8 + length + body_length
    return bytes(out)


def _body_length(metadata):
    message = pa.ipc.read_message(struct.pack("<Ii", 0xFFFFFFFF, len(metadata)) + metadata + b"\0" * (1 << 20))
    return message.body.size if message.body is not None else 0


def test_streams_with_odd_metadata_lengths_read_the_same(store, tmp_path):
    table = pa.table({"name": ["Ada", "Grace", None], "age": pa.array([36, 45, 7], pa.uint64())})
    odd = with_odd_metadata_lengths(ipc(table))
    assert odd != ipc(table)
    native.append_node_batch(store, PERSON, "person", odd, created_lsn=1)
    [stream] = native.scan_node_store(store, PERSON, "person", snapshot_lsn=1)
    assert pa.ipc.open_stream(stream).read_all().select(["name", "age"]).equals(table)
    native.write_column_segment_from_ipc(str(tmp_path / "s.col"), odd)
    assert native.decode_column_segment(str(tmp_path / "s.col"))["info"]["row_count"] == 3


# --- view types stay readable -------------------------------------------------------------------

def test_view_type_columns_scan_filter_and_sort_at_a_snapshot(store):
    table = pa.table({
        "name": pa.array(["Ada", "Grace", "Linus"], pa.string_view()),
        "blob": pa.array([b"a", b"bb", b"ccc"], pa.binary_view()),
        "age": pa.array([36, 45, 28], pa.uint64()),
    })
    native.append_node_batch(store, PERSON, "person", ipc(table), created_lsn=5)
    assert native.scan_node_store(store, PERSON, "person", snapshot_lsn=4) != []
    [stream] = native.scan_node_store(store, PERSON, "person", snapshot_lsn=5)
    seen = pa.ipc.open_stream(stream).read_all()
    assert seen.schema.field("name").type == pa.string_view()
    assert seen.column("blob").to_pylist() == [b"a", b"bb", b"ccc"]
    scan = {"op": "node_scan", "class_iri": PERSON, "local_name": "person", "snapshot_lsn": None}
    plans = [
        ({"op": "filter_eq_u64", "column": "age", "value": 45, "input": scan}, ["Grace"]),
        ({"op": "top_k", "order_by": "age", "limit": 2, "input": scan}, ["Linus", "Ada"]),
    ]
    for plan, names in plans:
        [result] = native.execute_plan(store, json.dumps(plan), snapshot_lsn=5)
        assert pa.ipc.open_stream(result).read_all().column("name").to_pylist() == names


# --- a compressed payload that inflates far beyond its size -------------------------------------

def zstd_zero_bomb(inflated):
    """A zstd frame of raw-length RLE blocks of zero bytes: 4 bytes of payload per 128 KiB."""
    block = 128 * 1024
    frame = b"\x28\xb5\x2f\xfd" + bytes([0x00, (17 - 10) << 3])
    count = inflated // block
    rle = struct.pack("<I", (block << 3) | (1 << 1))[:3] + b"\0"
    last = struct.pack("<I", (block << 3) | (1 << 1) | 1)[:3] + b"\0"
    return frame + rle * (count - 1) + last


def bomb_segment(path, payload):
    footer = json.dumps({"format_version": 1, "codec": "zstd", "row_count": 1, "batch_count": 1, "schema": "x",
                         "uncompressed_size": 100, "payload_size": len(payload)}, separators=(",", ":")).encode()
    header = b"VLMR" + struct.pack("<IIII", 1, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(header + struct.pack("<I", zlib.crc32(header)) + payload + footer
                  + struct.pack("<QI", 24 + len(payload), zlib.crc32(footer)))


BOMB_READS = r"""
import resource, sys
from velmoradb import _velmoradb_native as native
segment, bundle = sys.argv[1], sys.argv[2]
person = "http://example.org/Person"
# Address space beyond what is mapped now is capped at 1 GiB: inflating the payload would not fit.
mapped_kib = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, ((mapped_kib << 10) + (1 << 30),) * 2)
calls = [lambda: native.decode_column_segment(segment),
         lambda: native.scan_node_store(bundle, person, "person"),
         lambda: native.scan_node_store(bundle, person, "person", snapshot_lsn=1),
         lambda: native.execute_plan(bundle, '{"op":"node_scan","class_iri":"%s","local_name":"person","snapshot_lsn":null}' % person)]
for call in calls:
    try:
        call()
        print("ok")
    except native.VelmoraDbError as error:
        print(str(error).split(":")[0])
    except MemoryError:
        print("MemoryError")
"""


def test_a_zstd_bomb_stays_bounded(store, tmp_path):
    native.append_node_batch(store, PERSON, "person", ipc(TABLE), created_lsn=1)
    header = open(store_path(store, "chunks", "00000000.col"), "rb").read(24)
    payload = zstd_zero_bomb(3 << 30)  # 3 GiB of zeros in under 100 KiB
    assert len(payload) < 100_000
    bomb_segment(tmp_path / "bomb.col", payload)
    assert open(tmp_path / "bomb.col", "rb").read(24)[:4] == header[:4]
    os.replace(tmp_path / "bomb.col", store_path(store, "chunks", "00000000.col"))
    drop_checksum(store_path(store, "chunks", "00000000.col"))
    bomb_segment(tmp_path / "bomb.col", payload)
    out = subprocess.run([sys.executable, "-c", BOMB_READS, str(tmp_path / "bomb.col"), store], check=True,
                         capture_output=True, text=True, timeout=300).stdout.split()
    assert out == ["VLM-7001"] * 4


# ---------------------------------------------------------------------------------------------
# A thread inside an engine call while the interpreter exits

# A daemon thread calls one kind of engine call over and over; the main thread returns once
# the thread is well into it, so that the interpreter finalizes while the thread is inside a
# call (with the interpreter lock released) or about to take the lock back. CPython 3.11 to
# 3.13 end such a thread with pthread_exit, which C++ cannot unwind through the lock's guard.
AT_EXIT = r"""
import sys, threading, time
import numpy as np
import velmoradb
from velmoradb import native

kind, path, graph = sys.argv[1], sys.argv[2], sys.argv[3]
db = velmoradb.connect(path)
people = db.node_store("http://example.org/Person", "Person")
knows = db.edge_store("http://example.org/knows", "knows")
calls = {
    "append": lambda: people.append({"name": ["x"] * 2000, "age": np.arange(2000, dtype=np.int64)}),
    "to_arrow": lambda: people.to_arrow(),
    "scan": lambda: people.scan().read_all(),
    "scan_columns": lambda: people.scan(columns=["age"]).read_all(),
    "read_chunk": lambda: people.read_chunk(people.chunks()[0], columns=["age"], snapshot_lsn=1),
    "native_scan": lambda: native.scan_node_store(db.path, "http://example.org/Person", "Person"),
    "query": lambda: db.query("MATCH (a:Person)-[:knows]->(b:Person) RETURN count(*)"),
    "compact": lambda: (people.append({"name": ["y"], "age": np.array([1], dtype=np.int64)}), people.compact()),
    "to_graph": lambda: knows.to_graph(graph, num_vertices=20000).close(),
}
call = calls[kind]
busy = threading.Semaphore(0)
durations = []

def work():
    while True:
        start = time.perf_counter()
        call()
        durations.append(time.perf_counter() - start)
        busy.release()

threading.Thread(target=work, daemon=True).start()
for _ in range(3):
    busy.acquire()
# The thread has begun its next call: the interpreter exits `fraction` of a call's time into it.
time.sleep(float(sys.argv[4]) * min(durations))
"""
EXIT_KINDS = ["append", "to_arrow", "scan", "scan_columns", "read_chunk", "native_scan", "query", "compact", "to_graph"]


@pytest.fixture(scope="module")
def busy_bundle(tmp_path_factory):
    import numpy as np

    import velmoradb

    path = tmp_path_factory.mktemp("exit") / "db"
    with velmoradb.connect(path, create=True) as db:
        people = db.node_store(PERSON, "Person", create=True)
        people.append({"name": [f"p{i}" for i in range(20000)], "age": np.arange(20000, dtype=np.int64)})
        knows = db.edge_store("http://example.org/knows", "knows", create=True)
        rng = np.random.default_rng(7)
        knows.append({"src": rng.integers(0, 20000, 60000, dtype=np.uint64),
                      "dst": rng.integers(0, 20000, 60000, dtype=np.uint64)})
        return str(db.path)


@pytest.mark.parametrize("kind", EXIT_KINDS)
def test_a_thread_inside_an_engine_call_at_exit_does_not_abort(busy_bundle, tmp_path, kind):
    # Each run exits at another point of the call: early, in the middle, late.
    runs = int(os.environ.get("VELMORA_EXIT_RUNS", "5"))
    for run in range(runs):
        fraction = str((run + 0.5) / runs)
        done = subprocess.run([sys.executable, "-c", AT_EXIT, kind, busy_bundle, str(tmp_path / f"g{run}.csr"), fraction],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, (run, done.returncode, done.stderr[-2000:])
        assert "terminate called" not in done.stderr, done.stderr[-2000:]


# ---------------------------------------------------------------------------------------------
# Allocations sized by an argument


@pytest.mark.parametrize("build", ["to_graph", "Graph.build"])
def test_a_vertex_count_out_of_all_proportion_to_the_edges_is_refused(tmp_path, build):
    # Three edges and a billion vertices would be 8 GB of offsets: refused before any is
    # allocated, as the store's own adjacency refuses such ids. The bound is 2**24 vertices, or
    # 16 a edge beyond that. (The low-level build_csr/build_csc keep their contract: any bound
    # whose offsets can be allocated.)
    import velmoradb

    path = tmp_path / "g.csr"
    src, dst = [0, 1, 2], [1, 2, 0]
    with velmoradb.connect(tmp_path / "db", create=True) as db:
        knows = db.edge_store("http://example.org/knows", "knows", create=True)
        knows.append({"src": src, "dst": dst})
        builds = {
            "to_graph": lambda n: knows.to_graph(path, num_vertices=n),
            "Graph.build": lambda n: velmoradb.Graph.build(path, n, src, dst),
        }
        for num_vertices in [10**9, 2**24 + 1]:
            assert error_text(lambda: builds[build](num_vertices)).splitlines() == [
                f"VLM-7080: CSR num_vertices {num_vertices} is beyond the 16777216 vertices an adjacency of "
                "3 edges may have", "Hint: give num_vertices as one past the largest vertex id the edges use"]
            assert not path.exists()
        built = builds[build](5)
        if hasattr(built, "close"):
            assert built.num_vertices == 5
            built.close()
        assert native.read_csr(str(path))["num_vertices"] == 5


def _package_bundle(tmp_path):
    import velmoradb

    db = velmoradb.connect(tmp_path / "pkg", create=True)
    people = db.node_store(PERSON, "person", create=True)
    people.append({"name": ["Ada", "Grace"]})
    db.edge_store("http://example.org/knows", "knows", create=True).append(
        {"src": pa.array([0], pa.uint64()), "dst": pa.array([1], pa.uint64())})
    return db, people


def _lock_file_a_directory(db):
    lock = os.path.join(db.path, "_write.lock")
    os.remove(lock)
    os.mkdir(lock)


def _damage_edge_manifest(db):
    with open(os.path.join(db.path, "edges", "knows", "_manifest.json"), "w") as out:
        out.write('{"chunks": [')


@pytest.mark.parametrize("damage, write", [
    (_lock_file_a_directory, lambda db, people: people.append({"name": ["Cy"]})),
    (_damage_edge_manifest, lambda db, people: people.delete([0])),
    (_damage_edge_manifest, lambda db, people: db.vacuum(older_than=0)),
], ids=["write lock", "delete", "vacuum"])
def test_package_files_that_cannot_be_read_raise_velmoradb_errors(tmp_path, damage, write):
    db, people = _package_bundle(tmp_path)
    damage(db)
    with pytest.raises(native.VelmoraDbError, match="^VLM-9000: "):
        write(db, people)
    assert people.to_arrow().column("name").to_pylist() == ["Ada", "Grace"]
