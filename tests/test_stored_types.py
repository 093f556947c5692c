"""Every column type a store accepts reads back at every snapshot, through the native scans, the
query layer and the package: run-end encoded, dictionary, list_view and union columns included,
at the top level and nested, where Arrow's own take kernel has no support for them."""

import json
import os

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import velmoradb
from helpers import ipc, write_chunk_by_hand
from velmoradb import _velmoradb_native as native

ITEM = "http://example.org/Item"
U64 = pa.uint64()
ROWS = 6
RUNS = pc.run_end_encode(pa.array([1, 1, 2, None, 3, 3]), run_end_type=pa.int32())

COLUMNS = {
    "run_end_encoded": RUNS,
    "run_end_encoded_text": pc.run_end_encode(pa.array(["a", "a", "b", None, "c", "c"]), run_end_type=pa.int16()),
    "run_end_encoded_string_view": pa.RunEndEncodedArray.from_arrays(
        pa.array([2, 4, 6], pa.int64()), pa.array(["x", None, "y"], pa.string_view())),
    "struct_of_runs": pa.StructArray.from_arrays([RUNS], ["r"]),
    "list_of_runs": pa.ListArray.from_arrays(pa.array([0, 2, 3, 3, 5, 6, 6], pa.int32()), RUNS),
    "dictionary": pa.array(["a", "b", "a", None, "c", "a"]).dictionary_encode(),
    "list_view": pa.ListViewArray.from_arrays(pa.array([3, 0, 1, 0, 0, 2], pa.int32()),
                                              pa.array([1, 1, 2, 0, 1, 2], pa.int32()), pa.array([7, 8, 9, 10])),
    "dense_union": pa.UnionArray.from_dense(pa.array([0, 1, 0, 1, 0, 0], pa.int8()),
                                            pa.array([0, 0, 1, 1, 2, 3], pa.int32()),
                                            [pa.array([1, 2, 3, 4]), pa.array(["a", "b"])]),
    "sparse_union": pa.UnionArray.from_sparse(pa.array([0, 1, 0, 1, 0, 1], pa.int8()),
                                              [pa.array(range(ROWS)), pa.array(list("abcdef"))]),
}

CREATED = [1, 2, 3, 1, 5, None]
DELETED = [None, 4, None, 2, None, None]
SNAPSHOTS = [None, 0, 1, 2, 3, 4, 5, 100]


def visible(snapshot):
    if snapshot is None:
        return list(range(ROWS))
    return [i for i in range(ROWS) if CREATED[i] is not None and CREATED[i] <= snapshot
            and (DELETED[i] is None or snapshot < DELETED[i])]


@pytest.fixture(params=list(COLUMNS))
def typed_store(request, bundle):
    """A store of one chunk holding the column, appended by the engine, whose version columns are
    then rewritten so that each snapshot sees another subset of its rows."""
    column = COLUMNS[request.param]
    native.open_node_store(bundle, ITEM, "Item", create=True)
    native.append_node_batch(bundle, ITEM, "Item", ipc(pa.table({"c": column})), created_lsn=1)
    stored = pa.ipc.open_stream(native.scan_node_store(bundle, ITEM, "Item")[0]).read_all()
    assert stored.column("c").combine_chunks().equals(column)
    stored = stored.set_column(stored.schema.get_field_index("_created_lsn"), "_created_lsn", pa.array(CREATED, U64))
    stored = stored.set_column(stored.schema.get_field_index("_deleted_lsn"), "_deleted_lsn", pa.array(DELETED, U64))
    write_chunk_by_hand(os.path.join(bundle, "nodes", "Item", "chunks", "00000000.col"), ipc(stored))
    return bundle, column


def values(tables):
    column = pa.concat_tables(tables).column("c")
    return column.type, column.to_pylist()


@pytest.mark.parametrize("snapshot", SNAPSHOTS)
def test_every_type_reads_at_every_snapshot(typed_store, snapshot):
    bundle, column = typed_store
    expected = (column.type, [column.to_pylist()[i] for i in visible(snapshot)])
    scanned = [pa.ipc.open_stream(s).read_all() for s in native.scan_node_store(bundle, ITEM, "Item", snapshot)]
    assert values(scanned) == expected
    plan = json.dumps({"op": "node_scan", "class_iri": ITEM, "local_name": "Item", "snapshot_lsn": None})
    executed = [pa.ipc.open_stream(s).read_all() for s in native.execute_plan(bundle, plan, snapshot)]
    assert values(executed) == expected
    store = velmoradb.connect(bundle).node_store(ITEM, "Item")
    assert values([store.to_arrow(snapshot_lsn=snapshot)]) == expected
    assert values([store.read_chunk(store.chunks()[0], snapshot_lsn=snapshot)]) == expected


def test_every_type_is_reordered_by_the_query_layer(typed_store):
    # top_k takes rows in an order of its own, not in runs of rising indices.
    bundle, column = typed_store
    order = [5, 3, 1, 0, 4, 2]
    scores = pa.array([order.index(i) for i in range(ROWS)], U64)
    native.open_node_store(bundle, ITEM, "Sorted", create=True)
    native.append_node_batch(bundle, ITEM, "Sorted", ipc(pa.table({"score": scores, "c": column})), created_lsn=1)
    scan = {"op": "node_scan", "class_iri": ITEM, "local_name": "Sorted", "snapshot_lsn": None}
    plan = json.dumps({"op": "top_k", "order_by": "score", "input": scan})
    for snapshot in (None, 1):
        result = [pa.ipc.open_stream(s).read_all() for s in native.execute_plan(bundle, plan, snapshot)]
        assert values(result) == (column.type, [column.to_pylist()[i] for i in order])


# ---------------------------------------------------------------------------------------------
# The package's own conversions on the way in


OUT_OF_ORDER_VIEWS = pa.ListViewArray.from_arrays(pa.array([3, 0, 1, 0], pa.int32()), pa.array([1, 1, 2, 0], pa.int32()),
                                                  pa.array([7, 8, 9, 10]), mask=pa.array([False, False, False, True]))


@pytest.mark.parametrize("as_bytes", [False, True])
@pytest.mark.parametrize("chunk_rows", [None, 3])
def test_list_views_out_of_order_are_stored_plain(bundle, as_bytes, chunk_rows):
    store = velmoradb.connect(bundle).node_store(ITEM, "Item", create=True)
    data = pa.table({"c": OUT_OF_ORDER_VIEWS})
    appended = store.append(ipc(data) if as_bytes else data, created_lsn=1, chunk_rows=chunk_rows)
    assert appended == range(0, 4)
    stored = store.to_arrow().column("c")
    assert stored.type == pa.list_(pa.int64())
    assert stored.to_pylist() == [[10], [7], [8, 9], None]
    # Once the store is plain, later view columns are cast to it.
    large = pa.LargeListViewArray.from_arrays(pa.array([3, 0, 1, 0], pa.int64()), pa.array([1, 1, 2, 0], pa.int64()),
                                              pa.array([7, 8, 9, 10]), mask=pa.array([False, False, False, True]))
    store.append(pa.table({"c": large}), created_lsn=1)
    assert store.to_arrow().column("c").to_pylist()[4:] == [[10], [7], [8, 9], None]


def broken_streams():
    good = ipc(pa.table({"c": pa.array([1, 2, 3])}))
    strings = ipc(pa.table({"c": pa.array(["ab", "cd"])}))
    offsets = b"\0\0\0\0\x02\0\0\0\x04\0\0\0"
    assert strings.count(offsets) == 1
    return {
        "flatbuffers": b"\xff\xff\xff\xff\x10\x00\x00\x00" + b"\x00" * 16,
        "cut in a batch": good[:-20],
        "offsets past the data": strings.replace(offsets, offsets[:-4] + b"\xff\0\0\0"),
    }


@pytest.mark.parametrize("name", list(broken_streams()))
@pytest.mark.parametrize("options", [{}, {"chunk_rows": 1}, {"progress": True}])
def test_broken_bytes_are_the_engines_error(bundle, name, options):
    data = broken_streams()[name]
    store = velmoradb.connect(bundle).node_store(ITEM, "Item", create=True)
    with pytest.raises(velmoradb.VelmoraDbError) as package:
        store.append(data, created_lsn=1, **options)
    with pytest.raises(velmoradb.VelmoraDbError) as engine:
        native.append_node_batch(bundle, ITEM, "Item", data, created_lsn=1)
    assert str(package.value) == str(engine.value)
    assert str(package.value).startswith("VLM-7001: ")
    assert store.chunks() == []
