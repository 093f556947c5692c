"""Package reads over the mapped chunk files: scan, to_arrow and read_chunk give the rows the
engine module's byte streams give (and pyarrow reads from the chunk files themselves), their
buffers are the files' pages rather than copies, those pages outlive the files and the bundle,
and a damaged chunk is refused with the code the byte readers give it."""

import gc
import json
import os
import struct
import zlib

import numpy as np
import pyarrow as pa
import pytest

import velmoradb
from helpers import as_seen_at, drop_checksum, ipc, rewrite_segment_payload, write_chunk_by_hand
from velmoradb import _velmoradb_native as native

PERSON = "http://example.org/Person"


@pytest.fixture
def db(tmp_path):
    return velmoradb.connect(tmp_path / "db", create=True)


def people(db, tables):
    store = db.node_store(PERSON, "person", create=True)
    for table in tables:
        store.append(table)
    return store


def chunk_path(store, chunk):
    return os.path.join(store.bundle.path, "nodes", store.local_name, chunk.path)


def native_table(store, snapshot=None):
    """The rows as the engine module's scan hands them over, one IPC stream of bytes per chunk
    (with a delete made after the snapshot read as not made, as the package reads it)."""
    streams = native.scan_node_store(store.bundle.path, PERSON, store.local_name, snapshot)
    return as_seen_at(pa.concat_tables([pa.ipc.open_stream(stream).read_all() for stream in streams]), snapshot)


def file_stream(path):
    """The IPC stream of a stored ("none") segment file, cut out of the file by its trailer."""
    with open(path, "rb") as segment:
        data = segment.read()
    footer_offset, _ = struct.unpack("<QI", data[-12:])
    assert json.loads(data[footer_offset:-12])["codec"] == "none"
    return pa.ipc.open_stream(data[24:footer_offset]).read_all()


def error_code(call):
    with pytest.raises(native.VelmoraDbError) as info:
        call()
    return str(info.value).split(":")[0]


PLAIN = pa.table({"name": ["ada", None, "grace"], "age": pa.array([36, 41, None], pa.int32()),
                  "score": pa.array([1.5, 2.5, None], pa.float64())})
DICTIONARY = pa.table({"city": pa.array(["Oslo", "Rome", "Oslo", None]).dictionary_encode(),
                       "n": pa.array([1, 2, 3, 4], pa.int16())})
NESTED = pa.table({
    "tags": pa.array([["x"], [], None, ["y", "z"]], pa.list_(pa.string())),
    "where": pa.array([{"lat": 1.0, "city": "a"}, None, {"lat": 3.0, "city": None}, {"lat": 4.0, "city": "d"}]),
    "props": pa.array([[("a", 1)], [], None, [("b", 2), ("c", 3)]], pa.map_(pa.string(), pa.int64())),
    "big": pa.array([b"\x00" * 100, b"", None, b"\xff"], pa.large_binary()),
    "money": pa.array([1, 2, None, 4], pa.decimal128(20, 2)),
})


@pytest.mark.parametrize("tables", [
    pytest.param([PLAIN], id="plain"),
    pytest.param([PLAIN, PLAIN.slice(1)], id="plain-two-chunks"),
    pytest.param([DICTIONARY, DICTIONARY.slice(2)], id="dictionary"),
    pytest.param([NESTED, NESTED.slice(1, 2)], id="nested"),
    pytest.param([pa.table({"i": pa.array([k], pa.int64())}) for k in range(60)], id="many-small"),
])
def test_reads_equal_the_byte_streams_and_the_chunk_files(db, tables):
    store = people(db, tables)
    expected = native_table(store)
    from_files = pa.concat_tables([file_stream(chunk_path(store, chunk)) for chunk in store.chunks()])
    assert from_files.equals(expected, check_metadata=True)
    table = store.to_arrow()
    table.validate(full=True)
    assert table.equals(expected, check_metadata=True)
    assert store.scan().read_all().equals(expected)
    assert pa.table(store).equals(expected)
    chunks = [store.read_chunk(chunk) for chunk in store.chunks()]
    assert pa.concat_tables(chunks).equals(expected)
    assert store.read_chunk(store.chunks()[-1], columns=["nid", "_created_lsn"]).equals(
        chunks[-1].select(["nid", "_created_lsn"]))


@pytest.mark.parametrize("codec, body", [("lz4", None), ("zstd", None), ("none", "zstd"), ("none", "lz4")])
def test_compressed_chunks_read_as_the_byte_streams(db, codec, body):
    store = people(db, [PLAIN, PLAIN])
    first = store.chunks()[0]
    stored = native_table(store).slice(0, 3)
    options = pa.ipc.IpcWriteOptions(compression=body) if body else None
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, stored.schema, options=options) as writer:
        writer.write_table(stored)
    write_chunk_by_hand(chunk_path(store, first), sink.getvalue().to_pybytes(), codec)
    expected = native_table(store)
    assert store.to_arrow().equals(expected)
    assert store.read_chunk(first).equals(stored)
    assert store.read_chunk(first, columns=["age", "name"]).equals(stored.select(["age", "name"]))


def test_empty_stores_and_chunks(db):
    store = db.node_store(PERSON, "person", create=True)
    assert store.to_arrow().num_rows == 0
    assert store.to_arrow().schema.names == ["nid", "_created_lsn", "_deleted_lsn"]
    assert store.scan().read_all().equals(store.to_arrow())
    store.append(PLAIN)
    store.append(PLAIN)
    second = store.chunks()[1]
    # A chunk of one batch without rows, as another writer may leave one.
    write_chunk_by_hand(chunk_path(store, second), ipc([native_table(store).to_batches()[0].slice(0, 0)]))
    assert native_table(store).num_rows == 3
    assert store.to_arrow().equals(native_table(store))
    empty = store.read_chunk(second)
    assert empty.num_rows == 0 and empty.schema.equals(native_table(store).schema)


def test_snapshots_with_deletes_and_updates(db):
    store = people(db, [PLAIN, PLAIN, PLAIN])
    store.delete([1, 4])
    store.update([6], {"name": ["new"]})
    for snapshot in range(0, db.lsn + 1):
        expected = native_table(store, snapshot)
        assert store.to_arrow(snapshot_lsn=snapshot).equals(expected), snapshot
        assert store.scan(snapshot_lsn=snapshot).read_all().equals(expected), snapshot
        chunks = [store.read_chunk(chunk, snapshot_lsn=snapshot) for chunk in store.chunks()]
        assert pa.concat_tables(chunks).equals(expected), snapshot
        projected = store.to_arrow(snapshot_lsn=snapshot, columns=["name", "nid"])
        assert projected.equals(expected.select(["name", "nid"])), snapshot


def test_a_column_the_chunk_lacks_is_refused(db):
    store = people(db, [PLAIN])
    with pytest.raises(native.VelmoraDbError, match='^VLM-7001: node store "person" has no column "absent"'):
        store.read_chunk(store.chunks()[0], columns=["name", "absent"])


def test_chunks_differing_in_nullability_read_under_nullable_fields(db):
    # A store whose column is non-nullable keeps it so for later chunks that allow it; nulls given
    # for it make a chunk that differs.
    strict = pa.table({"name": pa.array(["x"]), "age": pa.array([1], pa.int32()), "score": pa.array([0.5])},
                      schema=pa.schema([pa.field("name", pa.string(), nullable=False),
                                        pa.field("age", pa.int32()), pa.field("score", pa.float64())]))
    store = people(db, [strict, PLAIN])
    table = store.to_arrow()
    assert all(field.nullable for field in table.schema)
    assert table.column("name").to_pylist() == ["x", "ada", None, "grace"]


def mapped_range(table):
    """The lowest and highest address of every data buffer of the table."""
    spans = [(buffer.address, buffer.address + buffer.size)
             for column in table.columns for chunk in column.chunks for buffer in chunk.buffers()
             if buffer is not None and buffer.size > 0]
    return min(start for start, _ in spans), max(end for _, end in spans)


def test_uncompressed_chunks_are_not_copied(db):
    rows = 400_000
    data = pa.table({"a": np.arange(rows, dtype=np.int64), "b": np.arange(rows, dtype=np.float64),
                     "s": pa.array([f"v{i % 1000}" for i in range(rows)])})
    store = people(db, [data])
    size = os.path.getsize(chunk_path(store, store.chunks()[0]))
    before = pa.total_allocated_bytes()
    table = store.to_arrow()
    grown = pa.total_allocated_bytes() - before
    assert table.num_rows == rows
    # A copy would take the whole data size from Arrow's pool; the mapping takes none of it.
    assert grown < size // 20, (grown, size)
    # Every buffer of every column lies inside the one mapped file.
    low, high = mapped_range(table)
    assert high - low <= size
    chunk = store.read_chunk(store.chunks()[0])
    low, high = mapped_range(chunk)
    assert high - low <= size


def test_tables_outlive_their_files_and_bundle(tmp_path):
    db = velmoradb.connect(tmp_path / "db", create=True)
    store = people(db, [PLAIN.slice(i % 3, 1) for i in range(12)])
    expected = native_table(store)
    table = store.to_arrow()
    chunk = store.read_chunk(store.chunks()[0])
    store.compact(target_rows=100)
    assert db.vacuum(older_than=0) > 0
    for name in os.listdir(os.path.join(db.path, "nodes", "person", "chunks")):
        os.remove(os.path.join(db.path, "nodes", "person", "chunks", name))
    db.close()
    del store, db
    gc.collect()
    table.validate(full=True)
    assert table.equals(expected)
    assert chunk.equals(expected.slice(0, 1))


def flip_payload_byte(path):
    with open(path, "r+b") as segment:
        segment.seek(100)
        byte = segment.read(1)
        segment.seek(100)
        segment.write(bytes([byte[0] ^ 0x40]))


def truncate(path):
    os.truncate(path, os.path.getsize(path) - 7)


@pytest.mark.parametrize("checksum", [True, False], ids=["checksum", "no-checksum"])
@pytest.mark.parametrize("damage", [flip_payload_byte, truncate], ids=["flip", "truncate"])
def test_a_damaged_chunk_is_refused_with_the_byte_readers_code(db, damage, checksum):
    store = people(db, [PLAIN, PLAIN])
    chunk = store.chunks()[1]
    path = chunk_path(store, chunk)
    if not checksum:
        drop_checksum(path)
    damage(path)
    expected = error_code(lambda: native.scan_node_store(db.path, PERSON, "person"))
    assert expected.startswith("VLM-")
    assert error_code(store.to_arrow) == expected
    assert error_code(store.scan) == expected
    assert error_code(lambda: store.read_chunk(chunk)) == expected
    assert error_code(lambda: store.read_chunk(chunk, columns=["name"], snapshot_lsn=1)) == expected
    assert store.read_chunk(store.chunks()[0]).num_rows == 3


def test_a_chunk_without_checksum_is_held_to_its_footer_counts(db):
    store = people(db, [PLAIN])
    path = chunk_path(store, store.chunks()[0])
    # Three rows claimed, four stored: only the full decode without a checksum can tell.
    stream = ipc(native_table(store).slice(0, 3))
    write_chunk_by_hand(path, stream)
    with open(path, "rb") as segment:
        data = bytearray(segment.read())
    footer_offset, _ = struct.unpack("<QI", data[-12:])
    footer = json.loads(data[footer_offset:-12])
    footer["row_count"] = 4
    text = json.dumps(footer, separators=(",", ":")).encode()
    data = data[:footer_offset] + text + struct.pack("<QI", footer_offset, zlib.crc32(text))
    with open(path, "wb") as segment:
        segment.write(data)
    message = "VLM-7001: column row count mismatch: footer=4, decoded=3"
    with pytest.raises(native.VelmoraDbError, match=f"^{message}"):
        native.scan_node_store(db.path, PERSON, "person")
    with pytest.raises(native.VelmoraDbError, match=f"^{message}"):
        store.to_arrow()


def not_null_top(table):
    """`name` declared not nullable while it holds the nulls of PLAIN's second row."""
    at = table.schema.get_field_index("name")
    return table.set_column(at, pa.field("name", pa.string(), nullable=False), table.column("name"))


def not_null_member(table):
    """A struct whose member declared not nullable holds a null under a valid slot (row 1)."""
    cities = pa.array([None if i == 1 else "x" for i in range(table.num_rows)])
    where = pa.StructArray.from_arrays([cities, pa.array(range(table.num_rows), pa.int32())],
                                       fields=[pa.field("city", pa.string(), False), pa.field("zip", pa.int32())])
    return table.append_column("where", where)


def not_null_item(table):
    """A list whose items are declared not nullable holds a null in a valid list (row 1)."""
    offsets = pa.array([0, 1] + [3 + i for i in range(table.num_rows - 1)], pa.int32())
    items = pa.array(["t", "u", None] + ["v"] * (table.num_rows - 2))
    tags = pa.ListArray.from_arrays(offsets, items, type=pa.list_(pa.field("item", pa.string(), False)))
    return table.append_column("tags", tags)


@pytest.mark.parametrize("declare", [not_null_top, not_null_member, not_null_item])
@pytest.mark.parametrize("rows", [3, 6000], ids=["read-whole", "mapped"])
def test_a_null_in_a_field_declared_not_nullable_is_refused(db, declare, rows):
    # A chunk without checksum file whose schema says a field holds no null where it holds one
    # (a flipped nullability bit, or a writer that lies) reaches no read path; pyarrow's own full
    # validation would let such a table through. Chunks of a few pages are read whole, larger
    # ones over their mapping: both are checked.
    store = people(db, [pa.concat_tables([PLAIN] * (rows // 3))])
    chunk = store.chunks()[0]
    path = chunk_path(store, chunk)
    lying = declare(native_table(store)).combine_chunks()
    lying.validate(full=True)
    # Written around the engine's writers, which refuse such a stream as its readers do.
    rewrite_segment_payload(path, ipc(lying), rows=lying.num_rows, batches=1)
    if rows > 3:
        assert os.path.getsize(path) > 64 << 10
    lied_about = "name" if declare is not_null_top else lying.schema.names[-1]
    message = "VLM-7001: invalid Arrow IPC batch: Invalid: field "
    for read in [lambda: native.scan_node_store(db.path, PERSON, "person"), store.to_arrow,
                 lambda: store.to_arrow(snapshot_lsn=1), lambda: store.scan().read_all(), lambda: pa.table(store),
                 lambda: store.read_chunk(chunk), lambda: store.read_chunk(chunk, columns=["age", lied_about])]:
        with pytest.raises(native.VelmoraDbError, match=f"^{message}"):
            read()
    # The plan executor reports what its scan could not read with its operator's code.
    scan = json.dumps({"op": "node_scan", "class_iri": PERSON, "local_name": "person", "snapshot_lsn": None})
    with pytest.raises(native.VelmoraDbError, match="is declared not null but holds a null"):
        db.execute(scan)
    # The engine takes no such data in either: an append of it is refused before anything is written.
    fresh = db.node_store(PERSON, "other", create=True)
    appended = declare(PLAIN)
    with pytest.raises(native.VelmoraDbError, match=r"^VLM-7011: invalid Arrow batch: .*is declared not null"):
        fresh.append(appended)
    with pytest.raises(native.VelmoraDbError, match=r"^VLM-7001: invalid Arrow IPC batch: .*is declared not null"):
        native.append_node_batch(db.path, PERSON, "other", ipc(appended))
    assert fresh.chunks() == []


def test_nulls_no_row_reaches_keep_a_field_not_nullable(db):
    # Under a null struct slot, or inside a null list, a member declared not nullable may hold
    # a null: no row has the value. Such data is taken, stored and read back as it is.
    where = pa.StructArray.from_arrays(
        [pa.array(["x", None, "z"]), pa.array([1, 2, None], pa.int32())],
        fields=[pa.field("city", pa.string(), False), pa.field("zip", pa.int32())], mask=pa.array([False, True, False]))
    tags = pa.ListArray.from_arrays(pa.array([0, 1, 2, 2], pa.int32()), pa.array(["t", None]),
                                    type=pa.list_(pa.field("item", pa.string(), False)), mask=pa.array([False, True, False]))
    table = pa.table({"where": where, "tags": tags})
    store = people(db, [table])
    drop_checksum(chunk_path(store, store.chunks()[0]))
    read = store.to_arrow()
    assert read.column("where").to_pylist() == where.to_pylist()
    assert read.column("tags").to_pylist() == tags.to_pylist()
    assert read.schema.field("where").type == where.type
