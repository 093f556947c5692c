"""Stores read, written and exported through Dask, on a cluster of two worker processes."""

import os
import pickle
from types import SimpleNamespace

import dask
import dask.dataframe as dd
import duckdb
import pandas as pd
import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from dask.distributed import Client, LocalCluster

from helpers import as_seen_at, ipc, write_chunk_by_hand
from velmoradb import _velmoradb_native as native
from velmoradb import dask as vdask
from velmoradb.chunks import store_chunks

U64 = pa.uint64()
STORES = {"node": ("http://example.org/Person", "person"), "edge": ("http://example.org/knows", "knows")}


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None) as cluster:
        with Client(cluster) as connected:
            yield connected


def scan(bundle, kind, snapshot_lsn=None):
    iri, name = STORES[kind]
    scanner = native.scan_node_store if kind == "node" else native.scan_edge_store
    return as_seen_at(pa.concat_tables(pa.ipc.open_stream(s).read_all() for s in scanner(bundle, iri, name, snapshot_lsn)),
                      snapshot_lsn)


def assert_same_rows(table, expected):
    """Same columns, types and values in the same order; nullability and metadata aside."""
    assert table.column_names == expected.column_names
    for name in expected.column_names:
        assert table.column(name).type == expected.column(name).type, name
        assert table.column(name).equals(expected.column(name)), name


def frame_table(frame):
    return pa.Table.from_pandas(frame, preserve_index=False)


def populate(bundle, kind, chunks=6, rows=500):
    """A store of `chunks` chunks created at 1, 2, ...; the second (if any) rewritten with deletions."""
    iri, name = STORES[kind]
    (native.open_node_store if kind == "node" else native.open_edge_store)(bundle, iri, name, create=True)
    append = native.append_node_batch if kind == "node" else native.append_edge_batch
    for i in range(chunks):
        start = i * rows
        values = pa.array(range(start, start + rows), U64)
        append(bundle, iri, name, ipc(pa.table({"src": values, "dst": values, "label": [f"v{v}" for v in
                                                                                          range(start, start + rows)],
                                                "score": pa.array([v / 3 if v % 7 else None for v in
                                                                   range(start, start + rows)])})),
               created_lsn=i + 1)
    if chunks < 2:
        return iri, name
    directory = "nodes" if kind == "node" else "edges"
    stored = pa.ipc.open_stream((native.scan_node_store if kind == "node" else native.scan_edge_store)(
        bundle, iri, name)[1]).read_all()
    deleted = pa.array([3 + v % 4 if v % 2 else None for v in range(rows)], U64)
    stored = stored.set_column(stored.schema.get_field_index("_deleted_lsn"), "_deleted_lsn", deleted)
    write_chunk_by_hand(os.path.join(bundle, directory, name, "chunks", "00000001.col"), ipc(stored))
    return iri, name


@pytest.mark.parametrize("kind", ["node", "edge"])
@pytest.mark.parametrize("snapshot_lsn", [None, 0, 2, 4, 100])
def test_read_store_is_the_scan(client, bundle, kind, snapshot_lsn):
    iri, name = populate(bundle, kind)
    ddf = vdask.read_store(bundle, kind, iri, name, snapshot_lsn=snapshot_lsn)
    assert ddf.npartitions == 6
    expected = scan(bundle, kind, snapshot_lsn)
    assert_same_rows(frame_table(ddf.compute()), expected)
    # The metadata is the stored schema, read without rows; partitions agree with it.
    assert list(ddf.dtypes) == [pd.ArrowDtype(field.type) for field in expected.schema]
    assert_same_rows(frame_table(ddf[["label", "_deleted_lsn"]].compute()), expected.select(["label", "_deleted_lsn"]))
    # Projection in the read itself, at the same snapshot, in the order named.
    projected = vdask.read_store(bundle, kind, iri, name, snapshot_lsn=snapshot_lsn, columns=["_deleted_lsn", "label"])
    assert_same_rows(frame_table(projected.compute()), expected.select(["_deleted_lsn", "label"]))


def test_read_store_ships_descriptors_not_rows(client, bundle):
    iri, name = populate(bundle, "node", chunks=4, rows=20_000)
    ddf = vdask.read_store(bundle, "node", iri, name)
    graph_size = len(pickle.dumps(dict(ddf.__dask_graph__())))
    assert graph_size < 20_000, graph_size  # the rows take megabytes
    assert len(ddf) == 80_000


def test_read_store_without_chunks(client, bundle):
    iri, name = STORES["edge"]
    native.open_edge_store(bundle, iri, name, create=True)
    frame = vdask.read_store(bundle, "edge", iri, name).compute()
    assert len(frame) == 0 and list(frame.columns) == []


def partition(index, rows=97):
    """Partition `index` of the input; the last one is empty."""
    count = 0 if index == 20 else rows
    values = range(index * rows, index * rows + count)
    return pd.DataFrame({"src": pd.array(values, dtype="uint64"), "dst": pd.array(values, dtype="uint64"),
                         "label": pd.array([f"row {v}" for v in values], dtype=pd.ArrowDtype(pa.string()))},
                        index=pd.RangeIndex(1000 + index * rows, 1000 + index * rows + count))


@pytest.mark.parametrize("kind", ["node", "edge"])
def test_to_store_lands_every_row_once(client, bundle, kind):
    iri, name = STORES[kind]
    (native.open_node_store if kind == "node" else native.open_edge_store)(bundle, iri, name, create=True)
    append = native.append_node_batch if kind == "node" else native.append_edge_batch
    append(bundle, iri, name, ipc(pa.Table.from_pandas(partition(99, rows=5), preserve_index=False)))
    ddf = dd.from_delayed([dask.delayed(partition)(i) for i in range(21)], meta=partition(20))
    results = vdask.to_store(ddf, bundle, kind, iri, name, created_lsn=9)

    key = "nid" if kind == "node" else "eid"
    assert len(results) == 20  # the empty partition adds nothing
    assert sorted(result["path"] for result in results) == [f"chunks/{i:08d}.col" for i in range(1, 21)]
    assert sorted((r[f"start_{key}"], r[f"end_{key}"]) for r in results) == [(5 + 97 * i, 5 + 97 * (i + 1))
                                                                              for i in range(20)]
    stored = scan(bundle, kind).sort_by(key)
    assert stored.column(key).to_pylist() == list(range(5 + 20 * 97))
    new = stored.slice(5)
    assert sorted(new.column("src").to_pylist()) == list(range(20 * 97))
    assert set(new.column("_created_lsn").to_pylist()) == {9}
    # Every chunk holds one partition whole, in its order, under consecutive identifiers.
    for result in results:
        rows = stored.slice(result[f"start_{key}"], result["row_count"])
        first = rows.column("src")[0].as_py()
        assert first % 97 == 0
        assert rows.column("src").to_pylist() == list(range(first, first + 97))
        assert rows.column("label").to_pylist() == [f"row {v}" for v in range(first, first + 97)]


def test_to_store_refuses_what_the_engine_refuses(client, bundle):
    """Engine errors raised in a worker reach the client as VelmoraDbError itself."""
    iri, name = populate(bundle, "node", chunks=1, rows=10)
    ddf = vdask.read_store(bundle, "node", iri, name)
    with pytest.raises(native.VelmoraDbError, match="^VLM-7011: node batches must not include a 'nid' column"):
        vdask.to_store(ddf, bundle, "node", iri, name, created_lsn=2)
    with pytest.raises(ValueError, match="store kind must be 'node' or 'edge', not 'vertex'"):
        vdask.to_store(ddf, bundle, "vertex", iri, name, created_lsn=2)


def two_people_who_know(tmp_path):
    """A bundle with two people and an empty knows store declared between people."""
    import velmoradb

    db = velmoradb.connect(tmp_path / "db", create=True)
    person = "http://example.org/Person"
    db.node_store(person, "person", create=True).append({"name": ["ann", "bob"]})
    return db, db.edge_store("http://example.org/knows", "knows", src_class_iri=person, dst_class_iri=person,
                             create=True)


def test_to_store_checks_endpoints_and_casts_as_append_does(client, tmp_path):
    """The frame that EdgeStore.append refuses is refused, the one it takes is taken."""
    db, knows = two_people_who_know(tmp_path)
    knows.append(pa.table({"src": pa.array([0], U64), "dst": pa.array([1], U64), "label": ["a"]}))

    def frame(dst):
        # pandas keeps text as large_string; append casts it to the stored string.
        return pd.DataFrame({"src": pd.array([1], dtype="uint64"), "dst": pd.array([dst], dtype="uint64"),
                             "label": pd.array(["b"], dtype=pd.ArrowDtype(pa.large_string()))})

    unknown = dd.from_pandas(frame(7), npartitions=1)
    message = str(pytest.raises(native.VelmoraDbError, knows.append, unknown.compute()).value)
    with pytest.raises(native.VelmoraDbError) as refused:
        vdask.to_store(unknown, db.path, "edge", knows.iri, "knows")
    assert str(refused.value) == message
    assert knows.to_arrow().num_rows == 1
    vdask.to_store(dd.from_pandas(frame(0), npartitions=1), db.path, "edge", knows.iri, "knows")
    assert knows.to_arrow().column("label").to_pylist() == ["a", "b"]
    assert knows.to_arrow().schema.field("label").type == pa.string()


def test_a_failed_to_store_leaves_nothing_for_a_later_write_to_publish(client, tmp_path):
    # One partition fails at once while the others are still on their way: none of their rows
    # may land after the rollback and show up with the next write's number.
    import time

    db, knows = two_people_who_know(tmp_path)

    def partition(number):
        if number:
            time.sleep(0.5)
        return pd.DataFrame({"src": pd.array([1] * 100, dtype="uint64"),
                             "dst": pd.array([7 if number == 0 else 0] * 100, dtype="uint64")})

    ddf = dd.from_map(partition, range(4), meta=partition(1).iloc[:0])
    with pytest.raises(native.VelmoraDbError, match="^VLM-7021: dst 7 "):
        vdask.to_store(ddf, db.path, "edge", knows.iri, "knows")
    time.sleep(1.0)
    knows.append(pa.table({"src": pa.array([0], U64), "dst": pa.array([1], U64)}))
    assert knows.to_arrow().num_rows == 1
    assert knows.count() == 1


@pytest.mark.parametrize("file_format", ["parquet", "arrow"])
@pytest.mark.parametrize("snapshot_lsn", [None, 3])
def test_export_reads_back_as_the_store(client, bundle, tmp_path, file_format, snapshot_lsn):
    iri, name = populate(bundle, "edge", chunks=4, rows=300)
    store = SimpleNamespace(bundle=SimpleNamespace(path=bundle), kind="edge", iri=iri, local_name=name)
    directory = tmp_path / "export"
    paths = vdask.export(store, directory, file_format, snapshot_lsn=snapshot_lsn, internal=True)
    assert paths == [str(directory / f"chunk-{i:08d}.{file_format}") for i in range(4)]
    assert sorted(os.listdir(directory)) == [os.path.basename(path) for path in paths]

    expected = scan(bundle, "edge", snapshot_lsn)
    if file_format == "parquet":
        assert_same_rows(pa.concat_tables(pq.read_table(path) for path in paths), expected)
        from_duckdb = duckdb.sql(f"SELECT * FROM read_parquet('{directory}/*.parquet') ORDER BY eid").arrow()
        assert_same_rows(pa.table(from_duckdb), expected)
    else:
        assert_same_rows(pa.concat_tables(pa.ipc.open_file(path).read_all() for path in paths), expected)
        from_polars = pl.read_ipc(str(directory / "*.arrow")).sort("eid").to_arrow()
        assert from_polars.num_rows == expected.num_rows
        assert from_polars.column("label").to_pylist() == expected.column("label").to_pylist()


def test_export_takes_a_tuple_and_checks_its_arguments(client, bundle, tmp_path):
    iri, name = populate(bundle, "node", chunks=2, rows=10)
    paths = vdask.export((bundle, "node", iri, name), tmp_path / "out")
    assert pq.read_table(paths[1]).column("nid").to_pylist() == list(range(10, 20))
    # The version columns stay in the store unless asked for.
    assert pq.read_table(paths[1]).schema.names == [n for n in scan(bundle, "node", None).schema.names
                                                    if n not in ("_created_lsn", "_deleted_lsn")]
    with pytest.raises(ValueError, match="export format must be 'parquet' or 'arrow', not 'csv'"):
        vdask.export((bundle, "node", iri, name), tmp_path / "out", "csv")
    with pytest.raises(native.VelmoraDbError, match="^VLM-7012: "):
        vdask.export((bundle, "node", iri, "absent"), tmp_path / "out")


def test_to_store_lands_a_retried_partition_once(bundle, tmp_path, monkeypatch):
    # The worker that finishes the first append dies before it reports back, so Dask runs that
    # partition again on a new worker: the store answers the repeated token with the first
    # append's result instead of storing the partition twice.
    marker = tmp_path / "died"
    monkeypatch.setenv("VELMORADB_TEST_DIE_AFTER_APPEND", str(marker))
    iri, name = STORES["node"]
    native.open_node_store(bundle, iri, name, create=True)
    ddf = dd.from_delayed([dask.delayed(partition)(i, rows=100) for i in range(4)], meta=partition(20))
    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=":0") as cluster:
        with Client(cluster):
            results = vdask.to_store(ddf, bundle, "node", iri, name, created_lsn=3)
    assert marker.exists()
    stored = scan(bundle, "node")
    assert stored.num_rows == 400
    assert sorted(stored.column("src").to_pylist()) == list(range(400))
    assert sorted((r["start_nid"], r["end_nid"]) for r in results) == [(100 * i, 100 * (i + 1)) for i in range(4)]
    assert len(store_chunks(bundle, "node", iri, name)) == 4
