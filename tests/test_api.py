"""The Python API: connect, bundles, stores with Arrow data from every library, queries, errors."""

import multiprocessing
import pathlib
import pickle

import duckdb
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import velmoradb
from helpers import ipc
from velmoradb import _velmoradb_native as native

PERSON = "http://example.org/Person"
KNOWS = "http://example.org/knows"
PREFIX = "http://example.org/"


@pytest.fixture
def db(tmp_path):
    with velmoradb.connect(tmp_path / "db", create=True) as bundle:
        yield bundle


@pytest.fixture
def people(db):
    return db.node_store(PERSON, "Person", create=True)


def public(table):
    """The caller's columns of a stored table, as Python values."""
    return table.drop_columns(["nid", "_created_lsn", "_deleted_lsn"]).to_pydict()


# --- errors ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, code, message, hint",
    [
        ("VLM-9003: bundle directory not found: /x.vlmr", "VLM-9003", "bundle directory not found: /x.vlmr", None),
        ("VLM-9001: bundle already exists: /a: b.vlmr\nHint: pass exist_ok=True to open or reuse an existing bundle",
         "VLM-9001", "bundle already exists: /a: b.vlmr", "pass exist_ok=True to open or reuse an existing bundle"),
        ("WN-2001: expected MATCH at 0..5\nHint: check the token", "WN-2001", "expected MATCH at 0..5",
         "check the token"),
        ("not an engine text", "", "not an engine text", None),
    ],
)
def test_error_parts_come_from_its_text(text, code, message, hint):
    error = velmoradb.VelmoraDbError(text)
    assert (error.code, error.message, error.hint) == (code, message, hint)
    assert str(error) == text


def test_engine_errors_carry_code_and_hint_and_are_read_only(tmp_path):
    velmoradb.connect(tmp_path / "b", create=True)
    with pytest.raises(velmoradb.VelmoraDbError) as info:
        native.create_bundle(str(tmp_path / "b"))
    error = info.value
    assert type(error) is native.VelmoraDbError is velmoradb.VelmoraDbError
    assert error.code == "VLM-9001"
    assert error.message == f"bundle already exists: {tmp_path / 'b.vlmr'}"
    assert error.hint == "pass exist_ok=True to open or reuse an existing bundle"
    with pytest.raises(AttributeError):
        error.code = "VLM-0000"


def test_errors_survive_pickle_with_their_state(tmp_path):
    with pytest.raises(velmoradb.VelmoraDbError) as info:
        velmoradb.connect(tmp_path / "missing")
    info.value.add_note("while connecting")
    copy = pickle.loads(pickle.dumps(info.value))
    assert type(copy) is velmoradb.VelmoraDbError
    assert copy.args == info.value.args and copy.code == "VLM-9003"
    assert copy.__notes__ == ["while connecting"]


@pytest.mark.parametrize("start_method", ["fork", "spawn"])
def test_worker_errors_reach_the_parent_with_their_code(tmp_path, start_method):
    missing = str(tmp_path / "missing")
    with multiprocessing.get_context(start_method).Pool(1) as pool:
        with pytest.raises(velmoradb.VelmoraDbError) as info:
            pool.apply(velmoradb.connect, (missing,))
    assert info.value.code == "VLM-9003"
    assert info.value.message == f"bundle directory not found: {missing}.vlmr"


# --- bundles and stores --------------------------------------------------------------------------


def test_connect_takes_path_like_and_creates_or_opens(tmp_path):
    with pytest.raises(velmoradb.VelmoraDbError, match="VLM-9003"):
        velmoradb.connect(tmp_path / "db")
    created = velmoradb.connect(tmp_path / "db", create=True)
    again = velmoradb.connect(str(tmp_path / "db.vlmr"))
    assert created.path == again.path == str(tmp_path / "db.vlmr")
    assert repr(again) == f"Bundle({again.path!r})"
    assert velmoradb.connect(pathlib.Path(again.path), create=True).path == again.path


def test_closed_bundle_and_its_stores_refuse_work(tmp_path):
    with velmoradb.connect(tmp_path / "db", create=True) as bundle:
        store = bundle.node_store(PERSON, "Person", create=True)
    assert bundle.closed
    for call in (bundle.node_stores, store.to_arrow, lambda: store.append({"a": [1]}, created_lsn=0)):
        with pytest.raises(ValueError, match="closed bundle"):
            call()


def test_stores_are_opened_created_and_listed(db):
    with pytest.raises(velmoradb.VelmoraDbError) as info:
        db.node_store(PERSON, "Person")
    assert info.value.code == "VLM-7012"
    assert info.value.hint == "pass create=True to initialise a fresh node store"
    store = db.node_store(PERSON, "Person", create=True)
    assert (store.bundle, store.kind, store.iri, store.local_name) == (db, "node", PERSON, "Person")
    assert store.path == str(pathlib.Path(db.path) / "nodes" / "Person")
    with pytest.raises(velmoradb.VelmoraDbError, match="VLM-7013"):
        db.node_store(PERSON + "2", "Person", create=True)
    edges = db.edge_store(KNOWS, "knows", src_class_iri=PERSON, create=True)
    assert (edges.kind, edges.iri, edges.src_class_iri, edges.dst_class_iri) == ("edge", KNOWS, PERSON, None)
    # An existing store keeps the endpoint classes it was created with.
    reopened = db.edge_store(KNOWS, "knows", dst_class_iri=PERSON)
    assert (reopened.src_class_iri, reopened.dst_class_iri) == (PERSON, None)
    assert native.open_edge_store(db.path, KNOWS, "knows")["next_eid"] == 0
    assert db.node_stores() == ["Person"] and db.edge_stores() == ["knows"]


# --- appends from every library, reads through every library ------------------------------------

ROWS = {"name": ["Ada", "Grace", "Linus"], "age": [36, 45, 28]}


def producers():
    table = pa.table({"name": ROWS["name"], "age": pa.array(ROWS["age"], pa.int64())})
    return {
        "pyarrow table": lambda: table,
        "pyarrow batch": lambda: table.to_batches()[0],
        "pyarrow reader": lambda: table.to_reader(),
        "polars": lambda: pl.DataFrame(ROWS),
        "pandas": lambda: pd.DataFrame(ROWS),
        "duckdb": lambda: duckdb.sql("select * from (values ('Ada', 36), ('Grace', 45), ('Linus', 28)) t(name, age)"),
        "dict": lambda: dict(ROWS),
        "ipc bytes": lambda: ipc(table),
    }


CONSUMERS = {
    "to_arrow": lambda store: public(store.to_arrow()),
    "scan": lambda store: public(store.scan().read_all()),
    "pyarrow C stream": lambda store: public(pa.table(store)),
    "polars": lambda store: pl.DataFrame(store).select("name", "age").to_dict(as_series=False),
    "pandas": lambda store: store.to_arrow().to_pandas()[["name", "age"]].to_dict(orient="list"),
    "duckdb": lambda store: {
        name: list(values)
        for name, values in zip(["name", "age"], zip(*duckdb.sql("select name, age from store order by nid").fetchall()))
    },
}


@pytest.mark.parametrize("producer", list(producers()))
@pytest.mark.parametrize("consumer", list(CONSUMERS))
def test_round_trip_between_libraries(people, producer, consumer):
    assert people.append(producers()[producer](), created_lsn=1) == range(0, 3)
    store = people  # noqa: F841 - duckdb finds the store by its variable name
    result = CONSUMERS[consumer](people)
    assert result["name"] == ROWS["name"]
    assert [int(age) for age in result["age"]] == ROWS["age"]


def test_mixed_library_appends_share_one_store(people):
    ranges = [
        people.append(pa.table({"name": ["a"], "age": pa.array([1], pa.int64())}), created_lsn=1),
        people.append(pl.DataFrame({"name": ["b", "c"], "age": [2, 3]}), created_lsn=2),  # string_view
        people.append(pd.DataFrame({"name": ["d"], "age": [4]}), created_lsn=3),  # large_string
        people.append(duckdb.sql("select 'e' as name, 5::integer as age"), created_lsn=4),  # int32
    ]
    assert ranges == [range(0, 1), range(1, 3), range(3, 4), range(4, 5)]
    table = people.to_arrow()
    assert table.schema.field("name").type == pa.string() and table.schema.field("age").type == pa.int64()
    assert public(table) == {"name": list("abcde"), "age": [1, 2, 3, 4, 5]}
    assert table.column("_created_lsn").to_pylist() == [1, 2, 2, 3, 4]
    assert public(people.to_arrow(snapshot_lsn=2)) == {"name": ["a", "b", "c"], "age": [1, 2, 3]}


def test_view_layouts_are_stored_plain(people):
    frame = pl.DataFrame({"name": ["a"], "tags": [["x", "y"]], "kind": pl.Series(["k"], dtype=pl.Categorical)})
    assert "view" in str(pa.RecordBatchReader.from_stream(frame).schema)
    people.append(frame, created_lsn=0)
    people.append(frame, created_lsn=0)  # cast again, to the stored plain layouts
    table = people.to_arrow()
    assert "view" not in str(table.schema)
    assert public(table) == {"name": ["a", "a"], "tags": [["x", "y"]] * 2, "kind": ["k", "k"]}


@pytest.mark.parametrize(
    "stored, given",
    [
        (pa.array([1], pa.int64()), pa.array([7], pa.int32())),
        (pa.array([1], pa.int32()), pa.array([7], pa.int64())),  # fits
        (pa.array([1], pa.uint64()), pa.array([7], pa.int64())),
        (pa.array(["x"]), pa.array(["y"], pa.large_string())),
        (pa.array(["x"]), pa.array(["y"], pa.string_view())),
        (pa.array(["x"]), pa.array(["y"]).dictionary_encode()),
        (pa.array([1.5], pa.float64()), pa.array([2.5], pa.float32())),
        (pa.array([1], pa.timestamp("ns")), pa.array([7], pa.timestamp("us"))),
        (pa.array([[1]], pa.list_(pa.int64())), pa.array([[7]], pa.large_list(pa.int32()))),
        (pa.array([1], pa.int64()), pa.nulls(1)),
    ],
)
def test_lossless_differences_are_cast_to_the_stored_type(people, stored, given):
    people.append({"value": stored}, created_lsn=0)
    people.append({"value": given}, created_lsn=0)
    column = people.to_arrow().column("value")
    assert column.type == stored.type
    assert column.to_pylist()[1:] == given.cast(stored.type).to_pylist()


@pytest.mark.parametrize(
    "stored, given, message",
    [
        (pa.array([1], pa.int32()), pa.array([2**40], pa.int64()), 'column "value" type mismatch: Int32 vs Int64'),
        (pa.array([1], pa.uint64()), pa.array([-1], pa.int64()), 'column "value" type mismatch: UInt64 vs Int64'),
        (pa.array([1], pa.int64()), pa.array([1.5]), 'column "value" type mismatch: Int64 vs Float64'),
        (pa.array([1.5], pa.float32()), pa.array([1.5], pa.float64()), "type mismatch: Float32 vs Float64"),
        (pa.array(["x"]), pa.array([b"x"]), "type mismatch: Utf8 vs Binary"),
    ],
)
def test_lossy_differences_reach_the_engine(people, stored, given, message):
    people.append({"value": stored}, created_lsn=0)
    with pytest.raises(velmoradb.VelmoraDbError) as info:
        people.append({"value": given}, created_lsn=0)
    assert info.value.code == "VLM-7011"
    assert message in info.value.message
    assert people.summary()["chunk_count"] == 1


def test_column_drift_is_the_engines_error(people):
    people.append({"a": [1], "b": [2]}, created_lsn=0)
    with pytest.raises(velmoradb.VelmoraDbError) as info:
        people.append({"b": [2], "a": [1]}, created_lsn=0)
    assert str(info.value) == 'VLM-7011: node batch column drift: expected ["a", "b"], got ["b", "a"]'


def test_edge_endpoints_become_uint64_when_they_fit(db):
    knows = db.edge_store(KNOWS, "knows", create=True)
    assert knows.append(pl.DataFrame({"src": [0, 1], "dst": [1, 2], "since": [2001, 2002]}), created_lsn=1) == range(2)
    table = knows.to_arrow()
    assert table.schema.field("src").type == table.schema.field("dst").type == pa.uint64()
    assert table.column("eid").to_pylist() == [0, 1]
    with pytest.raises(velmoradb.VelmoraDbError) as info:
        knows.append({"src": [-1], "dst": [0], "since": [1]}, created_lsn=1)
    assert str(info.value) == ("VLM-7021: edge 'src' and 'dst' must be UInt64 (nid) columns, not int64; "
                               "by_key=True loads edges by the key values of their nodes")


def test_chunk_rows_splits_one_input_into_appends(people):
    table = pa.table({"n": pa.array(range(10), pa.int64())})
    batches = pa.RecordBatchReader.from_batches(table.schema, table.slice(0, 3).to_batches() + table.slice(3).to_batches())
    assert people.append(batches, created_lsn=0, chunk_rows=4) == range(0, 10)
    summary = people.summary()
    assert (summary["chunk_count"], summary["row_count"]) == (3, 10)
    assert [len(batch) for batch in people.scan()] == [3, 1, 4, 2]
    assert people.to_arrow().column("n").to_pylist() == list(range(10))
    for bad in (0, -1, 2.5):
        with pytest.raises(ValueError, match="chunk_rows"):
            people.append(table, created_lsn=0, chunk_rows=bad)


@pytest.mark.parametrize("chunk_rows", [None, 5])
def test_empty_input_is_the_engines_error(people, chunk_rows):
    with pytest.raises(velmoradb.VelmoraDbError) as info:
        people.append(pa.table({"n": pa.array([], pa.int64())}), created_lsn=0, chunk_rows=chunk_rows)
    assert str(info.value) == "VLM-7011: cannot append empty node batch"


@pytest.mark.parametrize("options", [{}, {"chunk_rows": 2}, {"progress": True}])
@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
def test_broken_ipc_bytes_are_the_engines_to_report(people, kind, options):
    with pytest.raises(velmoradb.VelmoraDbError) as info:
        people.append(kind(b"not a stream"), created_lsn=0, **options)
    assert info.value.code == "VLM-7001" and info.value.message.startswith("invalid Arrow IPC stream: ")
    with pytest.raises(TypeError, match="cannot read int as Arrow data"):
        people.append(5, created_lsn=0)


def test_progress_bar_counts_rows(people, capsys):
    people.append(pa.table({"n": pa.array(range(6), pa.int64())}), created_lsn=0, chunk_rows=4, progress=True)
    assert "6/6" in capsys.readouterr().err


def test_scans_at_a_snapshot_and_of_an_empty_store(db, people):
    assert people.to_arrow().schema.names == ["nid", "_created_lsn", "_deleted_lsn"]
    assert db.edge_store(KNOWS, "knows", create=True).to_arrow().schema.names == [
        "eid", "src", "dst", "_created_lsn", "_deleted_lsn"]
    people.append(pa.table({"n": [1, 2]}), created_lsn=5)
    hidden = people.to_arrow(snapshot_lsn=4)
    assert hidden.num_rows == 0 and hidden.schema.names == ["nid", "n", "_created_lsn", "_deleted_lsn"]
    assert people.to_arrow(snapshot_lsn=5).num_rows == 2
    assert pl.DataFrame(people).height == 2


def test_scan_tolerates_chunks_that_differ_in_nullability(people):
    people.append(pa.table({"n": [1]}, schema=pa.schema([pa.field("n", pa.int64(), nullable=False)])), created_lsn=0)
    people.append(pa.table({"n": [None]}, schema=pa.schema([pa.field("n", pa.int64())])), created_lsn=0)
    assert people.to_arrow().column("n").to_pylist() == [1, None]


# --- queries ---------------------------------------------------------------------------------------


def test_query_and_execute_return_tables(db, people):
    people.append(pa.table({"name": ["Ada", "Grace"], "age": pa.array([36, 45], pa.uint64())}), created_lsn=3)
    table = db.query("MATCH (p:Person) RETURN p.name, p.age", class_iri_prefix=PREFIX)
    assert table.to_pydict() == {"name": ["Ada", "Grace"], "age": [36, 45]}
    assert db.query("MATCH (p:Person) RETURN p.name", class_iri_prefix=PREFIX, snapshot_lsn=2).num_rows == 0
    plan = '{"op": "hash_aggregate_count", "input": {"op": "node_scan", "class_iri": "%s", "local_name": "Person"}}'
    assert db.execute(plan % PERSON).to_pydict() == {"count": [2]}
    # Outside the scan subset, a text is read by the full language's parser.
    with pytest.raises(velmoradb.VelmoraDbError) as info:
        db.query("MATCH p RETURN p")
    assert info.value.code == "WN-2002" and "at line 1, column 7" in info.value.message


def test_empty_results_keep_the_columns_the_plan_names(db):
    db.node_store(PERSON, "Person", create=True)
    table = db.query("MATCH (p:Person) RETURN p.name, p.nid", class_iri_prefix=PREFIX)
    assert table.num_rows == 0
    assert table.schema == pa.schema([pa.field("name", pa.null()), pa.field("nid", pa.uint64())])
    assert db.execute('{"op": "batch_source_empty"}').num_columns == 0
    # The engine reports each operator's columns: a scan of a store without chunks has the
    # columns of every stored row, a projection those it names, a count its one column.
    scan = '{"op": "node_scan", "class_iri": "%s", "local_name": "Person"}' % PERSON
    assert db.execute(scan).schema == pa.schema([pa.field("nid", pa.uint64(), nullable=False),
                                                 pa.field("_created_lsn", pa.uint64(), nullable=False),
                                                 pa.field("_deleted_lsn", pa.uint64())])
    projected = db.execute('{"op": "project", "columns": ["nid", "age"], "input": %s}' % scan)
    assert projected.schema == pa.schema([pa.field("nid", pa.uint64(), nullable=False), pa.field("age", pa.null())])
    assert db.execute('{"op": "hash_aggregate_count", "input": %s}' % scan).to_pydict() == {"count": [0]}
