"""Appends that hand the caller's Arrow data to the engine as a C stream, through the store's
native handle: what lands equals what was given, whatever the producer; invalid or failing
streams write nothing; the handle finds its files once and stays right when another writer
changes the store between its calls."""

import os

import numpy as np
import pyarrow as pa
import pytest

import velmoradb
from velmoradb import _arrow
from velmoradb._native import ext

PERSON = "http://example.org/Person"
KNOWS = "http://example.org/knows"
HIDDEN = ("nid", "eid", "_created_lsn", "_deleted_lsn")


def rows(n=5, offset=0):
    return pa.table({
        "age": pa.array(np.arange(offset, offset + n), pa.int64()),
        "name": pa.array([f"person {i}" for i in range(offset, offset + n)], pa.string()),
        "score": pa.array([None if i % 3 == 0 else i / 2 for i in range(offset, offset + n)], pa.float64()),
    })


def stored(store):
    table = store.to_arrow()
    return table.select([name for name in table.column_names if name not in HIDDEN])


@pytest.fixture
def db(tmp_path):
    return velmoradb.connect(str(tmp_path / "db"), create=True)


@pytest.fixture
def people(db):
    return db.node_store(PERSON, "person", create=True)


def ipc_bytes(table):
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table)
    return sink.getvalue().to_pybytes()


def polars_frame(table):
    polars = pytest.importorskip("polars")
    return polars.from_arrow(table)


def pandas_frame(table):
    pytest.importorskip("pandas")
    return table.to_pandas()


def duckdb_result(table):
    duckdb = pytest.importorskip("duckdb")
    connection = duckdb.connect()
    connection.register("source", table)
    return connection.sql("SELECT * FROM source ORDER BY age").arrow()


def views_with_nulls(table):
    # Long and short values, nulls, and a slice that starts inside the array: what a view
    # column's copy to the plain layout must carry over.
    names = [None if i % 4 == 1 else f"a name long enough not to be inline {i}" if i % 2 else f"n{i}"
             for i in range(table.num_rows + 3)]
    return table.set_column(1, "name", pa.array(names, pa.string_view()).slice(3))


def written(table, kind):
    """`table` as a file of `kind` (or a directory of Parquet files) in a fresh directory."""
    import tempfile

    import pyarrow.csv as csv
    import pyarrow.parquet as pq

    directory = tempfile.mkdtemp(prefix="velmora-append-")
    if kind == "parquet directory":
        for number, start in enumerate(range(0, table.num_rows, 2)):
            pq.write_table(table.slice(start, 2), os.path.join(directory, f"part-{number}.parquet"))
        return directory
    path = os.path.join(directory, {"parquet": "rows.parquet", "csv": "rows.csv", "arrow": "rows.arrow"}[kind])
    if kind == "parquet":
        pq.write_table(table, path, row_group_size=2)
    elif kind == "csv":
        csv.write_csv(table, path)
    else:
        with pa.ipc.new_file(path, table.schema) as writer:
            writer.write_table(table, max_chunksize=2)
    return path


INPUTS = {
    "table": lambda t: t,
    "parquet file": lambda t: written(t, "parquet"),
    "parquet directory": lambda t: written(t, "parquet directory"),
    "csv file": lambda t: written(t, "csv"),
    "arrow file": lambda t: written(t, "arrow"),
    "generator of batches": lambda t: (batch for batch in t.to_batches(max_chunksize=2)),
    "list of tables": lambda t: [t.slice(0, 1), t.slice(1)],
    "polars lazy frame": lambda t: polars_frame(t).lazy(),
    "reader": lambda t: t.to_reader(max_chunksize=2),
    "batch": lambda t: t.combine_chunks().to_batches()[0],
    "dict": lambda t: t.to_pydict(),
    "ipc bytes": ipc_bytes,
    "polars": polars_frame,
    "pandas": pandas_frame,
    "duckdb": duckdb_result,
    "string_view": lambda t: t.set_column(1, "name", t.column("name").cast(pa.string_view())),
}
def shared_views(table):
    """Every row a view of the same long bytes: more values than the data buffer holds."""
    data = b"a value long enough to live in the data buffer"
    views = b"".join(view(len(data), data[:4], 0, 0) for _ in range(table.num_rows))
    column = pa.Array.from_buffers(pa.string_view(), table.num_rows, [None, pa.py_buffer(views), pa.py_buffer(data)])
    return table.set_column(1, "name", column)


VIEW_INPUTS = {
    "string_view sharing bytes": shared_views,
    "string_view nulls sliced": views_with_nulls,
    "binary_view": lambda t: t.set_column(1, "name", t.column("name").cast(pa.binary()).cast(pa.binary_view())),
}


@pytest.mark.parametrize("make", INPUTS.values(), ids=INPUTS.keys())
def test_appended_rows_read_back_as_given(people, make):
    expected = rows(7)
    ids = people.append(make(expected))
    assert ids == range(0, 7)
    got = stored(people)
    # Types may only differ by layout: views (polars hands its strings over so) are stored plain.
    assert got.column("name").type in (pa.string(), pa.large_string())
    assert got.cast(expected.schema).equals(expected)
    # A second append, now with the stored schema to conform to, lands after the first.
    assert people.append(make(rows(3, offset=7))) == range(7, 10)
    assert stored(people).cast(expected.schema).equals(pa.concat_tables([expected, rows(3, offset=7)]))


@pytest.mark.parametrize("as_bytes", [False, True], ids=["C stream", "IPC bytes"])
@pytest.mark.parametrize("make", VIEW_INPUTS.values(), ids=VIEW_INPUTS.keys())
def test_view_columns_are_stored_plain_with_their_values(people, make, as_bytes):
    given = make(rows(9))
    people.append(ipc_bytes(given) if as_bytes else given)
    got = stored(people)
    plain = pa.binary() if pa.types.is_binary_view(given.schema.field("name").type) else pa.string()
    assert got.schema.field("name").type == plain
    assert got.equals(given.cast(got.schema))


@pytest.mark.parametrize("chunk_rows, sizes", [(3, [3, 3, 1]), (7, [7]), (100, [7])])
def test_chunk_rows_split_into_chunks_holding_the_rows_in_order(people, chunk_rows, sizes):
    assert people.append(rows(7).to_reader(max_chunksize=2), chunk_rows=chunk_rows) == range(0, 7)
    assert [chunk.row_count for chunk in people.chunks()] == sizes
    assert stored(people).equals(rows(7))


@pytest.mark.parametrize("data", [rows(0), {"age": []}, pa.RecordBatchReader.from_batches(rows(0).schema, [])],
                         ids=["table", "dict", "reader"])
def test_empty_input_is_refused_and_writes_nothing(people, data):
    with pytest.raises(velmoradb.VelmoraDbError, match="VLM-7011"):
        people.append(data)
    assert people.chunks() == []


def broken_strings():
    """A string column whose offsets go backwards: within its data, so valid to every check that
    does not read each offset."""
    offsets = pa.py_buffer(np.array([0, 2, 1, 3], np.int32).tobytes())
    data = pa.py_buffer(b"abc")
    return pa.Array.from_buffers(pa.string(), 3, [None, offsets, data])


def view(size, prefix=b"", buffer_index=0, offset=0):
    return (np.array([size], "<i4").tobytes() + prefix.ljust(4, b"\0") +
            np.array([buffer_index, offset], "<i4").tobytes())


def broken_views(which):
    """A string_view column of three values, the last one's view broken as `which` says: each
    passes the checks that do not follow the views."""
    data = b"a long value that is not inline"
    last = {
        "past its buffer": view(20, b"a lo", 0, 20),
        "no such buffer": view(20, b"a lo", 3, 0),
        "prefix differs": view(20, b"zzzz", 0, 0),
        "negative size": view(-5),
        "not UTF-8": view(2, b"\xff\xfe"),
    }[which]
    views = view(3, b"abc") + view(20, b"a lo", 0, 0) + last
    return pa.Array.from_buffers(pa.string_view(), 3, [None, pa.py_buffer(views), pa.py_buffer(data)])


BROKEN = {"offsets backwards": broken_strings,
          **{f"view {which}": (lambda which=which: broken_views(which))
             for which in ("past its buffer", "no such buffer", "prefix differs", "negative size", "not UTF-8")}}


@pytest.mark.parametrize("broken", BROKEN.values(), ids=BROKEN.keys())
@pytest.mark.parametrize("as_capsule", [False, True], ids=["store.append", "handle capsule"])
@pytest.mark.parametrize("kind, code", [("node", "VLM-7011"), ("edge", "VLM-7021")])
def test_invalid_stream_data_is_refused_and_writes_nothing(db, kind, code, as_capsule, broken):
    if kind == "node":
        store = db.node_store(PERSON, "person", create=True)
        batch = pa.RecordBatch.from_arrays([broken()], names=["name"])
    else:
        store = db.edge_store(KNOWS, "knows", create=True)
        ids = pa.array([0, 1, 2], pa.uint64())
        batch = pa.RecordBatch.from_arrays([ids, ids, broken()], names=["src", "dst", "name"])
    with pytest.raises(velmoradb.VelmoraDbError, match=code):
        if as_capsule:
            reader = pa.RecordBatchReader.from_batches(batch.schema, [batch])
            store._store_handle().append(reader.__arrow_c_stream__(), 1)
        else:
            store.append(batch)
    assert store.chunks() == []
    assert not os.listdir(os.path.join(store.path, "chunks"))


def test_a_producer_failing_midway_writes_nothing(people):
    def batches():
        yield rows(2).to_batches()[0]
        raise RuntimeError("the producer gave up")

    reader = pa.RecordBatchReader.from_batches(rows(0).schema, batches())
    with pytest.raises(velmoradb.VelmoraDbError, match="VLM-7011.*the producer gave up"):
        people._store_handle().append(reader, 1)
    with pytest.raises(RuntimeError, match="the producer gave up"):
        people.append(pa.RecordBatchReader.from_batches(rows(0).schema, batches()))
    assert people.chunks() == []


@pytest.mark.parametrize("source, message", [
    ("missing.parquet", "VLM-9000: No such file or directory"),
    ("damaged.parquet", "VLM-9000: cannot read .* as parquet"),
    ("ragged.csv", "VLM-7001: the data to append cannot be read"),
])
def test_a_file_that_cannot_be_read_is_refused_and_writes_nothing(people, tmp_path, source, message):
    with open(tmp_path / "damaged.parquet", "wb") as out:
        out.write(b"PAR1 not a parquet file")
    with open(tmp_path / "ragged.csv", "w") as out:
        out.write("age,name\n" + "1,a\n" * 400000 + "2,b,extra\n")
    with pytest.raises(velmoradb.VelmoraDbError, match=message):
        people.append(str(tmp_path / source))
    with pytest.raises(TypeError, match="cannot tell the format"):
        people.append(str(tmp_path / "rows.xlsx"))
    assert people.chunks() == []


def test_a_consumed_stream_or_other_object_is_refused(people):
    capsule = rows(2).__arrow_c_stream__()
    people._store_handle().append(capsule, 1)
    with pytest.raises(velmoradb.VelmoraDbError, match="VLM-7011.*already consumed"):
        people._store_handle().append(capsule, 1)
    with pytest.raises(TypeError, match="__arrow_c_stream__"):
        people._store_handle().append([1, 2], 1)
    assert [chunk.row_count for chunk in people.chunks()] == [2]


# --- files the handle opens --------------------------------------------------------------------

needs_counter = pytest.mark.skipif(not hasattr(ext, "_record_io_opens"),
                                   reason="built without the I/O fault injector (make build has it)")


def opened_during(action):
    ext._record_io_opens(True)
    try:
        action()
        return [os.path.relpath(path) if not os.path.isabs(path) else path for path in ext._io_opens()]
    finally:
        ext._record_io_opens(False)


def named(paths, name):
    return [path for path in paths if os.path.basename(path) == name]


@needs_counter
def test_appends_find_their_files_once(db, tmp_path):
    db.node_store(PERSON, "person", create=True)
    store = velmoradb.connect(str(tmp_path / "db")).node_store(PERSON, "person")
    first = opened_during(lambda: store.append(rows(3)))
    # Once when the handle opens the store, once for the end the write records before it appends
    # (a rollback looks past it), once again under the store's lock; and, for the bundle's first
    # write, once to set its clock from the highest number the stores hold.
    assert len(named(first, "_manifest.json")) == 4, first
    assert named(first, "MANIFEST") == named(first, "MANIFEST")[:1], first
    assert not [path for path in first if path.endswith(".col")], first  # written through its temporary file
    steady = opened_during(lambda: store.append(rows(3, offset=3)))
    assert len(named(steady, "_manifest.json")) == 2, steady
    assert not named(steady, "MANIFEST"), steady
    assert stored(store).equals(pa.concat_tables([rows(3), rows(3, offset=3)]))


# --- another writer between the handle's calls -------------------------------------------------


def refused_empty_append(store):
    with pytest.raises(velmoradb.VelmoraDbError, match="VLM-7011"):
        store.append(rows(0))


@pytest.mark.parametrize("look", [lambda store: store.stored_schema(), refused_empty_append],
                         ids=["schema read", "refused append"])
def test_schema_set_by_another_writer_is_found(db, tmp_path, look):
    mine = db.node_store(PERSON, "person", create=True)
    look(mine)  # the handle has seen the store empty
    other = velmoradb.connect(str(tmp_path / "db")).node_store(PERSON, "person")
    other.append(rows(2))
    # Int32 ages are cast to the Int64 the other writer stored; the identifiers follow its rows.
    assert mine.append(rows(2, offset=2).cast(pa.schema([("age", pa.int32()), ("name", pa.string()),
                                                         ("score", pa.float64())]))) == range(2, 4)
    assert stored(mine).equals(pa.concat_tables([rows(2), rows(2, offset=2)]))


def test_chunks_rewritten_by_another_writer_leave_the_handle_working(db, tmp_path):
    mine = db.node_store(PERSON, "person", create=True)
    for offset in range(0, 6, 2):
        mine.append(rows(2, offset=offset))
    assert mine.stored_schema() is not None
    other = velmoradb.connect(str(tmp_path / "db")).node_store(PERSON, "person")
    other.delete([0, 3])
    assert other.compact() > 0
    velmoradb.connect(str(tmp_path / "db")).vacuum(older_than=0)
    assert mine.append(rows(2, offset=6)) == range(6, 8)
    assert mine.stored_schema().names[:4] == ["nid", "age", "name", "score"]
    expected = pa.concat_tables([rows(8)]).filter(pa.array([i not in (0, 3) for i in range(8)]))
    assert stored(mine).equals(expected)


def test_rollback_keeps_rows_another_writer_appended_after_the_handle_last_looked(db, tmp_path):
    mine = db.node_store(PERSON, "person", create=True)
    mine.append(rows(2))
    other = velmoradb.connect(str(tmp_path / "db")).node_store(PERSON, "person")
    other.append(rows(2, offset=2))  # the handle of `mine` still has the store ending at 2
    with pytest.raises(KeyError):
        with db.transaction():
            assert mine.append(rows(2, offset=4)) == range(4, 6)
            raise KeyError("abandoned")
    assert stored(mine).equals(rows(4))
    assert mine.append(rows(1, offset=4)) == range(4, 5)


@pytest.mark.parametrize("same_object", [True, False], ids=["this store object", "another writer"])
def test_a_first_append_rolled_back_sets_no_schema(db, tmp_path, same_object):
    mine = db.node_store(PERSON, "person", create=True)
    writer = mine if same_object else velmoradb.connect(str(tmp_path / "db")).node_store(PERSON, "person")
    if not same_object:
        mine.stored_schema()  # the handle has seen the store empty
    with pytest.raises(KeyError):
        with writer.bundle.transaction():
            writer.append(rows(2))
            assert mine.stored_schema().field("age").type == pa.int64()
            raise KeyError("abandoned")
    # The store is empty again: Int32 ages are what this append stores, not cast to what the
    # rolled-back rows had.
    given = rows(2).cast(pa.schema([("age", pa.int32()), ("name", pa.string()), ("score", pa.float64())]))
    assert mine.append(given) == range(0, 2)
    assert stored(mine).equals(given)
    assert mine.stored_schema().field("age").type == pa.int32()


def test_c_stream_is_made_without_ipc_bytes(monkeypatch, people):
    def refuse(*args, **kwargs):
        raise AssertionError("an append made IPC bytes")

    monkeypatch.setattr(_arrow, "ipc_stream", refuse)
    assert people.append(rows(4), chunk_rows=3) == range(0, 4)
    assert stored(people).equals(rows(4))


def test_threads_appending_through_one_store_object_all_land(people):
    from concurrent.futures import ThreadPoolExecutor

    def work(writer):
        return [people.append(rows(3, offset=100 * writer + 3 * i)) for i in range(10)]

    with ThreadPoolExecutor(4) as pool:
        ranges = [r for result in pool.map(work, range(4)) for r in result]
    assert sorted(i for r in ranges for i in r) == list(range(120))
    got = stored(people)
    assert sorted(got.column("age").to_pylist()) == sorted(100 * w + i for w in range(4) for i in range(30))
