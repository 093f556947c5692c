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
