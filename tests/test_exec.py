"""Plan execution: operators, plan decoding, execute_plan, and the module's full function table."""

import json
import os
import random

import pyarrow as pa
import pytest

from velmoradb import _velmoradb_native as native

from helpers import broken_after_first_batch, drop_checksum, error_text, ipc, rewrite_segment_payload, write_chunk_by_hand

PREFIX = "http://example.org/"
ITEM = PREFIX + "Item"
U64_MAX = 2**64 - 1


def batch(**columns):
    return pa.record_batch(columns)


def u64(values):
    return pa.array(values, pa.uint64())


def scan(local_name="Item", class_iri=ITEM):
    return {"op": "node_scan", "class_iri": class_iri, "local_name": local_name, "snapshot_lsn": None}


def run(bundle, plan, snapshot_lsn=None):
    """execute_plan of a plan given as a dict (or text); the result as (schema, batches)."""
    text = plan if isinstance(plan, str) else json.dumps(plan)
    result = native.execute_plan(bundle, text, snapshot_lsn)
    assert isinstance(result, list)
    if not result:
        return None
    assert len(result) == 1 and type(result[0]) is bytes
    reader = pa.ipc.open_stream(result[0])
    return reader.schema, list(reader)


def rows(bundle, plan, snapshot_lsn=None):
    """Every batch of the result as a dict of Python lists."""
    result = run(bundle, plan, snapshot_lsn)
    return None if result is None else [b.to_pydict() for b in result[1]]


def plan_error(bundle, plan):
    text = plan if isinstance(plan, str) else json.dumps(plan)
    return error_text(lambda: native.execute_plan(bundle, text))


def store_with(bundle, *appends, local_name="Item", class_iri=ITEM):
    """A node store holding one chunk per append; each append is (batches, created_lsn)."""
    native.open_node_store(bundle, class_iri, local_name, create=True)
    for batches, created_lsn in appends:
        native.append_node_batch(bundle, class_iri, local_name, ipc(batches), created_lsn)
    return bundle


def bundle_files(bundle):
    """Every file and directory of the bundle with its bytes and modification time."""
    found = {}
    for directory, directories, files in os.walk(bundle):
        for name in directories:
            path = os.path.join(directory, name)
            found[os.path.relpath(path, bundle)] = ("dir", os.stat(path).st_mtime_ns)
        for name in files:
            path = os.path.join(directory, name)
            with open(path, "rb") as handle:
                found[os.path.relpath(path, bundle)] = (handle.read(), os.stat(path).st_mtime_ns)
    return found


@pytest.fixture
def items(bundle):
    """Two chunks: the first with two batches, the second with one; "score" has a null."""
    first = [
        batch(score=u64([5, None, 3, 5]), name=pa.array(["a", "b", "c", "d"]), small=pa.array([1, 2, 3, 4], pa.uint32())),
        batch(score=u64([9, 1]), name=pa.array(["e", "f"]), small=pa.array([5, 6], pa.uint32())),
    ]
    second = [batch(score=u64([U64_MAX, None, 0]), name=pa.array(["g", "h", "i"]), small=pa.array([7, 8, 9], pa.uint32()))]
    return store_with(bundle, (first, 5), (second, 10))


# ---------------------------------------------------------------------------------------------
# Node scan, snapshots, batch source


def test_node_scan_returns_every_stored_column_and_batch(items):
    schema, batches = run(items, scan())
    assert schema.names == ["nid", "score", "name", "small", "_created_lsn", "_deleted_lsn"]
    assert [b.num_rows for b in batches] == [4, 2, 3]
    assert [b.to_pydict()["nid"] for b in batches] == [[0, 1, 2, 3], [4, 5], [6, 7, 8]]
    assert batches[2].to_pydict()["_created_lsn"] == [10, 10, 10]


@pytest.mark.parametrize(
    "snapshot, expected_rows",
    [(None, [4, 2, 3]), (4, [0, 0, 0]), (5, [4, 2, 0]), (9, [4, 2, 0]), (10, [4, 2, 3]), (U64_MAX, [4, 2, 3])],
)
def test_node_scan_at_snapshot(items, snapshot, expected_rows):
    _, batches = run(items, scan(), snapshot)
    assert [b.num_rows for b in batches] == expected_rows


def test_snapshot_argument_is_the_only_snapshot(items):
    plan = dict(scan(), snapshot_lsn=4)
    assert [b.num_rows for b in run(items, plan)[1]] == [4, 2, 3]


def test_empty_store_yields_no_batches(bundle):
    store_with(bundle)
    assert native.execute_plan(bundle, json.dumps(scan())) == []
    assert native.execute_plan(bundle, json.dumps(scan()), 3) == []


def test_batch_source_empty_never_opens_the_bundle(tmp_path):
    assert native.execute_plan(str(tmp_path / "missing"), '{"op": "batch_source_empty"}') == []
    plan = {"op": "project", "columns": ["x"], "input": {"op": "top_k", "order_by": "x", "input": {"op": "batch_source_empty"}}}
    assert native.execute_plan("", json.dumps(plan)) == []


@pytest.mark.parametrize("codec", ["lz4", "zstd", "none"])
def test_node_scan_reads_chunks_of_any_codec(items, codec):
    expected, expected_at_5 = rows(items, scan()), rows(items, scan(), 5)
    chunk = os.path.join(items, "nodes", "Item", "chunks", "00000000.col")
    stored = native.scan_node_store(items, ITEM, "Item")[0]
    write_chunk_by_hand(chunk, stored, codec)
    assert native.read_column_segment_info(chunk)["codec"] == codec
    assert rows(items, scan()) == expected
    assert rows(items, scan(), 5) == expected_at_5


def test_result_stream_is_encoded_like_stored_chunks(bundle):
    store_with(bundle, ([batch(v=u64([1, None, 3]), s=pa.array(["x", None, "zz"]))], 2))
    assert native.execute_plan(bundle, json.dumps(scan())) == native.scan_node_store(bundle, ITEM, "Item")


def test_snapshot_scan_reports_problems_in_stream_order(bundle):
    # A mistyped _created_lsn in the first batch is met before the broken second batch.
    store_with(bundle, ([batch(v=u64([1]))], 0))
    schema = pa.schema([("name", pa.string()), ("_created_lsn", pa.int64())])
    first, second = (pa.record_batch([pa.array([text]), pa.array([7], pa.int64())], schema=schema)
                     for text in ("ab", "cd"))
    chunk = os.path.join(bundle, "nodes", "Item", "chunks", "00000000.col")
    rewrite_segment_payload(chunk, broken_after_first_batch(first, second), rows=2, batches=2)
    assert error_text(lambda: native.execute_plan(bundle, json.dumps(scan()), 1)) == (
        "VLM-7001: _created_lsn must be UInt64"
    )
    assert error_text(lambda: native.execute_plan(bundle, json.dumps(scan()))).startswith(
        "VLM-6001: invalid NodeScan batch: "
    )


def corrupt_payload(bundle, chunk, old, new):
    """Rewrites bytes of a chunk's stream in place, as by hand (without its checksum file); the
    footer checksum does not cover them."""
    path = os.path.join(bundle, "nodes", "Item", "chunks", chunk)
    drop_checksum(path)
    data = open(path, "rb").read()
    assert data.count(old) == 1
    with open(path, "wb") as handle:
        handle.write(data.replace(old, new))


def test_node_scan_reports_undecodable_streams(bundle):
    store_with(bundle, ([batch(tag=pa.array(["MARKERX"]))], 1), ([batch(tag=pa.array(["y"]))], 1))
    corrupt_payload(bundle, "00000000.col", b"MARKERX", b"\xff" * 7)
    assert plan_error(bundle, scan()).startswith("VLM-6001: invalid NodeScan batch: ")
    # At a snapshot the visibility filter decodes the chunk first and keeps its own wording.
    error = error_text(lambda: native.execute_plan(bundle, json.dumps(scan()), 5))
    assert error.startswith("VLM-7001: invalid Arrow IPC batch: ")


def test_node_scan_reads_every_chunk_before_decoding(bundle):
    store_with(bundle, ([batch(tag=pa.array(["MARKERX"]))], 1), ([batch(tag=pa.array(["y"]))], 1))
    corrupt_payload(bundle, "00000000.col", b"MARKERX", b"\xff" * 7)
    os.remove(os.path.join(bundle, "nodes", "Item", "chunks", "00000001.col"))
    assert plan_error(bundle, scan()) == "VLM-9000: No such file or directory (os error 2)"


def test_node_scan_refuses_unreadable_stream(bundle):
    store_with(bundle, ([batch(tag=pa.array(["x"]))], 1))
    path = os.path.join(bundle, "nodes", "Item", "chunks", "00000000.col")
    data = bytearray(open(path, "rb").read())
    data[24:32] = b"\xff\xff\xff\xff\xff\xff\xff\x7f"  # a schema message far longer than the stream
    open(path, "wb").write(bytes(data))
    drop_checksum(path)
    assert plan_error(bundle, scan()).startswith("VLM-6001: invalid NodeScan Arrow stream: ")


# ---------------------------------------------------------------------------------------------
# Filter


@pytest.mark.parametrize(
    "value, expected",
    [
        (5, [["a", "d"], [], []]),
        (1, [[], ["f"], []]),
        (U64_MAX, [[], [], ["g"]]),
        (42, [[], [], []]),
    ],
)
def test_filter_eq_u64(items, value, expected):
    plan = {"op": "filter_eq_u64", "input": scan(), "column": "score", "value": value}
    schema, batches = run(items, plan)
    assert schema.names == ["nid", "score", "name", "small", "_created_lsn", "_deleted_lsn"]
    assert [b.column("name").to_pylist() for b in batches] == expected


def test_filter_never_matches_null_slots(bundle):
    # The data buffer holds 7 behind the null slot.
    values = pa.py_buffer(u64([7, 7, 8]).buffers()[1])
    validity = pa.py_buffer(bytes([0b101]))
    column = pa.Array.from_buffers(pa.uint64(), 3, [validity, values])
    assert column.to_pylist() == [7, None, 8]
    store_with(bundle, ([batch(v=column)], 0))
    plan = {"op": "filter_eq_u64", "input": scan(), "column": "v", "value": 7}
    assert [b["nid"] for b in rows(bundle, plan)] == [[0]]


def test_filter_mask_over_many_rows_with_nulls(bundle):
    generator = random.Random(3)
    values = [generator.choice([1, 2, None]) for _ in range(1003)]
    store_with(bundle, ([batch(v=u64(values))], 0))
    plan = {"op": "filter_eq_u64", "input": {"op": "top_k", "order_by": "nid", "skip": 3, "input": scan()},
            "column": "v", "value": 2}
    assert rows(bundle, plan)[0]["nid"] == [i for i, v in enumerate(values) if v == 2 and i >= 3]


@pytest.mark.parametrize(
    "column, error",
    [
        ("missing", "VLM-6001: filter column not found: missing"),
        ("Score", "VLM-6001: filter column not found: Score"),
        ("small", "VLM-6001: Filter currently supports UInt64 equality"),
        ("name", "VLM-6001: Filter currently supports UInt64 equality"),
    ],
)
def test_filter_errors(items, column, error):
    assert plan_error(items, {"op": "filter_eq_u64", "input": scan(), "column": column, "value": 1}) == error


def test_filter_on_int64_column(bundle):
    store_with(bundle, ([batch(v=pa.array([1], pa.int64()))], 0))
    plan = {"op": "filter_eq_u64", "input": scan(), "column": "v", "value": 1}
    assert plan_error(bundle, plan) == "VLM-6001: Filter currently supports UInt64 equality"


def test_repeated_column_names_resolve_to_the_first(bundle):
    schema = pa.schema([("a", pa.uint64()), ("a", pa.string())])
    store_with(bundle, ([pa.record_batch([u64([2, 1, 2]), pa.array(["x", "y", "z"])], schema=schema)], 0))
    filtered = run(bundle, {"op": "filter_eq_u64", "input": scan(), "column": "a", "value": 2})[1][0]
    assert filtered.column(2).to_pylist() == ["x", "z"]
    projected = run(bundle, {"op": "project", "columns": ["a"], "input": scan()})[1][0]
    assert projected.schema.field(0).type == pa.uint64()
    ordered = run(bundle, {"op": "top_k", "order_by": "a", "input": scan()})[1][0]
    assert ordered.column(2).to_pylist() == ["y", "x", "z"]


# ---------------------------------------------------------------------------------------------
# Project


@pytest.mark.parametrize(
    "columns, names",
    [
        (["name", "score"], ["name", "score"]),
        (["score", "score", "nid"], ["score", "score", "nid"]),
        (["_deleted_lsn"], ["_deleted_lsn"]),
    ],
)
def test_project_selects_and_orders_columns(items, columns, names):
    schema, batches = run(items, {"op": "project", "columns": columns, "input": scan()})
    assert schema.names == names
    assert batches[0].column(0).to_pylist() == batches[0].to_pydict()[names[0]]
    assert [b.num_rows for b in batches] == [4, 2, 3]


def test_project_without_columns_keeps_row_counts(items):
    schema, batches = run(items, {"op": "project", "columns": [], "input": scan()})
    assert schema.names == []
    assert [b.num_rows for b in batches] == [4, 2, 3]


@pytest.mark.parametrize("missing", ['x"y', "line\nbreak", "zero\u200bwidth", "back\\slash"])
def test_project_missing_column_lists_valid_fields(items, missing):
    # The lookup text names the field as it is, between plain double quotes: no escaping.
    plan = {"op": "project", "columns": ["name", missing], "input": scan()}
    assert plan_error(items, plan) == (
        f'VLM-6001: Project failed: Schema error: Unable to get field named "{missing}". Valid fields: '
        '["nid", "score", "name", "small", "_created_lsn", "_deleted_lsn"]'
    )


# ---------------------------------------------------------------------------------------------
# Top-k


def top_k(column="score", skip=None, limit=None, input_plan=None):
    plan = {"op": "top_k", "order_by": column, "input": input_plan or scan()}
    if skip is not None:
        plan["skip"] = skip
    if limit is not None:
        plan["limit"] = limit
    return plan


@pytest.mark.parametrize(
    "skip, limit, expected",
    [
        (None, None, [[3, 5, 5, None], [1, 9], [0, U64_MAX, None]]),
        (0, 2, [[3, 5], [1, 9], [0, U64_MAX]]),
        (1, 2, [[5, 5], [9], [U64_MAX, None]]),
        (3, None, [[None], [], []]),
        (4, 1, [[], [], []]),
        (100, None, [[], [], []]),
        (0, 0, [[], [], []]),
        (5, U64_MAX, [[], [], []]),
        (1, U64_MAX, [[5, 5, None], [9], [U64_MAX, None]]),
        (U64_MAX, U64_MAX, [[], [], []]),
    ],
)
def test_top_k_sorts_and_cuts_each_batch(items, skip, limit, expected):
    schema, batches = run(items, top_k(skip=skip, limit=limit))
    assert schema.names == ["nid", "score", "name", "small", "_created_lsn", "_deleted_lsn"]
    assert [b.column("score").to_pylist() for b in batches] == expected


def test_top_k_is_stable_and_keeps_nulls_with_the_largest_value(items):
    _, batches = run(items, top_k())
    assert batches[0].column("name").to_pylist() == ["c", "a", "d", "b"]
    assert batches[2].column("name").to_pylist() == ["i", "g", "h"]


@pytest.mark.parametrize("skip, limit", [(0, 1), (0, 10), (7, 30), (0, 1024), (100, 2000), (0, 4999), (10, None)])
def test_top_k_matches_a_stable_sort(bundle, skip, limit):
    generator = random.Random(11)
    values = [generator.choice([None, U64_MAX, *range(40)]) for _ in range(5000)]
    store_with(bundle, ([batch(v=u64(values))], 0))
    order = sorted(range(len(values)), key=lambda i: U64_MAX if values[i] is None else values[i])
    end = len(values) if limit is None else skip + limit
    assert rows(bundle, top_k("v", skip, limit))[0]["nid"] == order[skip:end]


@pytest.mark.parametrize(
    "column, error",
    [
        ("missing", "VLM-6001: TopK column not found: missing"),
        ("small", "VLM-6001: TopK currently supports UInt64 ordering"),
        ("name", "VLM-6001: TopK currently supports UInt64 ordering"),
    ],
)
def test_top_k_errors(items, column, error):
    assert plan_error(items, top_k(column)) == error


def test_filter_then_top_k_yields_zero_row_batches(items):
    plan = top_k(input_plan={"op": "filter_eq_u64", "input": scan(), "column": "score", "value": 77})
    schema, batches = run(items, plan)
    assert schema.names[0] == "nid"
    assert [b.num_rows for b in batches] == [0, 0, 0]


# ---------------------------------------------------------------------------------------------
# Hash aggregate


@pytest.mark.parametrize(
    "input_plan, count",
    [
        (scan(), 9),
        ({"op": "filter_eq_u64", "input": scan(), "column": "score", "value": 5}, 2),
        (top_k(limit=1), 3),
        ({"op": "batch_source_empty"}, 0),
    ],
)
def test_hash_aggregate_count(items, input_plan, count):
    schema, batches = run(items, {"op": "hash_aggregate_count", "input": input_plan})
    assert schema == pa.schema([pa.field("count", pa.uint64(), nullable=False)])
    assert schema.metadata is None
    assert [b.to_pydict() for b in batches] == [{"count": [count]}]


def test_hash_aggregate_over_empty_store(bundle):
    store_with(bundle)
    assert rows(bundle, {"op": "hash_aggregate_count", "input": scan()}) == [{"count": [0]}]


def test_hash_aggregate_at_snapshot(items):
    assert rows(items, {"op": "hash_aggregate_count", "input": scan()}, 9) == [{"count": [6]}]


def test_operator_errors_pass_through_the_aggregate(items):
    plan = {"op": "hash_aggregate_count", "input": top_k("missing")}
    assert plan_error(items, plan) == "VLM-6001: TopK column not found: missing"


# ---------------------------------------------------------------------------------------------
# Plan decoding


def nested_filters(depth):
    """A chain of `depth` plan objects: filters over an empty source."""
    plan = {"op": "batch_source_empty"}
    for _ in range(depth - 1):
        plan = {"op": "filter_eq_u64", "input": plan, "column": "x", "value": 1}
    return json.dumps(plan)


JSON_ERRORS = [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("   ", "EOF while parsing a value at line 1 column 3"),
    ('{"op": "batch_source_empty"} x', "trailing characters at line 1 column 30"),
    ('{"op": "batch_source_empty"}{}', "trailing characters at line 1 column 29"),
    ("\n\n  x", "expected value at line 3 column 3"),
    ("[" * 129 + "]" * 129, "recursion limit exceeded at line 1 column 129"),
    # Every number beyond the range of a double, whatever its exponent says, is the reader's to refuse.
    ('{"op": "top_k", "limit": 1e309}', "number out of range at line 1 column 30"),
    ('{"op": "top_k", "limit": 2e308}', "number out of range at line 1 column 30"),
    ('{"op": "top_k", "limit": 10e308}', "number out of range at line 1 column 31"),
    ('{"op": "top_k", "limit": 1.8e308}', "number out of range at line 1 column 32"),
    ('{"op": "top_k", "limit": -2e308}', "number out of range at line 1 column 31"),
    (nested_filters(129), "recursion limit exceeded"),
]


@pytest.mark.parametrize("text, description", JSON_ERRORS)
def test_invalid_plan_json(tmp_path, text, description):
    error = error_text(lambda: native.execute_plan(str(tmp_path), text))
    assert error.startswith("VLM-6020: invalid native execution plan JSON: " + description)
    assert " at line " in error and "\n" not in error


@pytest.mark.parametrize(
    "text",
    # a lone trailing surrogate escape would otherwise become bytes that are not UTF-8
    ["{", '{"op": "x"', '{"op" "x"}', '{"op": "x",}', '["a" "b"]', '"\\q"', "01", '{"op": "\\udc00"}', '{"\\udfff": 1}'],
)
def test_other_json_faults_keep_the_message_form(tmp_path, text):
    error = error_text(lambda: native.execute_plan(str(tmp_path), text))
    assert error.startswith("VLM-6020: invalid native execution plan JSON: ")
    assert " at line 1 column " in error


def test_the_largest_double_is_still_a_number(tmp_path):
    plan = '{"op": "top_k", "order_by": "x", "limit": 1.7976931348623157e308, "input": {"op": "batch_source_empty"}}'
    assert plan_error(str(tmp_path), plan) == "VLM-6020: plan field must be a non-negative integer: limit"


def test_plan_nesting_up_to_the_limit_runs(tmp_path):
    assert native.execute_plan(str(tmp_path), nested_filters(128)) == []
    deep = "[" * 128 + "]" * 128
    assert plan_error(str(tmp_path), deep) == "VLM-6020: missing required plan field: op"


M = "VLM-6020: missing required plan field: "
S = "VLM-6020: plan field must be a string: "
N = "VLM-6020: plan field must be a non-negative integer: "
A = "VLM-6020: plan field must be an array: "
EMPTY = {"op": "batch_source_empty"}

DECODING_ERRORS = [
    # the node itself and its "op"
    ([], M + "op"),
    ('"node_scan"', M + "op"),
    ("null", M + "op"),
    ({}, M + "op"),
    ({"op": 3}, S + "op"),
    ({"op": None}, S + "op"),
    ({"op": "sort"}, "VLM-6020: unsupported native execution op: sort"),
    ({"op": "Top_k"}, "VLM-6020: unsupported native execution op: Top_k"),
    ({"op": " top_k"}, "VLM-6020: unsupported native execution op:  top_k"),
    ('{"op": "batch_source_empty", "op": "scan"}', "VLM-6020: unsupported native execution op: scan"),
    # filter: input, child, column, value
    ({"op": "filter_eq_u64", "column": "a", "value": 1}, M + "input"),
    ({"op": "filter_eq_u64", "input": {"op": "x"}}, "VLM-6020: unsupported native execution op: x"),
    ({"op": "filter_eq_u64", "input": EMPTY, "value": 1}, M + "column"),
    ({"op": "filter_eq_u64", "input": EMPTY, "column": 1, "value": 1}, S + "column"),
    ({"op": "filter_eq_u64", "input": EMPTY, "column": "a"}, M + "value"),
    ('{"op": "filter_eq_u64", "input": {"op": "batch_source_empty"}, "column": "a", "value": 5.0}', N + "value"),
    ('{"op": "filter_eq_u64", "input": {"op": "batch_source_empty"}, "column": "a", "value": 1e3}', N + "value"),
    ('{"op": "filter_eq_u64", "input": {"op": "batch_source_empty"}, "column": "a", "value": -1}', N + "value"),
    ('{"op": "filter_eq_u64", "input": {"op": "batch_source_empty"}, "column": "a", "value": -0}', N + "value"),
    ('{"op": "filter_eq_u64", "input": {"op": "batch_source_empty"}, "column": "a", "value": 2.5}', N + "value"),
    ('{"op": "filter_eq_u64", "input": {"op": "batch_source_empty"}, "column": "a", "value": 18446744073709551616}',
     N + "value"),
    ({"op": "filter_eq_u64", "input": EMPTY, "column": "a", "value": "1"}, N + "value"),
    ({"op": "filter_eq_u64", "input": EMPTY, "column": "a", "value": None}, N + "value"),
    # project: columns (and their elements) before input
    ({"op": "project", "input": EMPTY}, M + "columns"),
    ({"op": "project", "columns": "a", "input": EMPTY}, A + "columns"),
    ({"op": "project", "columns": {"a": 1}, "input": EMPTY}, A + "columns"),
    ({"op": "project", "columns": ["a", 1]}, "VLM-6020: project columns must be an array of strings"),
    ({"op": "project", "columns": [None]}, "VLM-6020: project columns must be an array of strings"),
    ({"op": "project", "columns": ["a"]}, M + "input"),
    ({"op": "project", "columns": [], "input": 7}, M + "op"),
    # top_k: input and child first, then order_by, skip, limit
    ({"op": "top_k", "input": {"op": "filter_eq_u64", "input": EMPTY}}, M + "column"),
    ({"op": "top_k", "order_by": "a"}, M + "input"),
    ({"op": "top_k", "input": EMPTY}, M + "order_by"),
    ({"op": "top_k", "input": EMPTY, "order_by": None}, A + "order_by"),
    ({"op": "top_k", "input": EMPTY, "order_by": 3}, A + "order_by"),
    ({"op": "top_k", "input": EMPTY, "order_by": {"expr": {"kind": "column", "name": "a"}}}, A + "order_by"),
    ({"op": "top_k", "input": EMPTY, "order_by": []}, "VLM-6020: top_k requires at least one order_by expression"),
    ({"op": "top_k", "input": EMPTY, "order_by": ["a"]}, M + "expr"),
    ({"op": "top_k", "input": EMPTY, "order_by": [{"name": "a"}]}, M + "expr"),
    ({"op": "top_k", "input": EMPTY, "order_by": [{"expr": "a"}]}, M + "kind"),
    ({"op": "top_k", "input": EMPTY, "order_by": [{"expr": {"name": "a"}}]}, M + "kind"),
    ({"op": "top_k", "input": EMPTY, "order_by": [{"expr": {"kind": 1, "name": "a"}}]}, S + "kind"),
    ({"op": "top_k", "input": EMPTY, "order_by": [{"expr": {"kind": "literal", "name": "a"}}]},
     "VLM-6020: top_k currently supports column order expressions"),
    ({"op": "top_k", "input": EMPTY, "order_by": [{"expr": {"kind": "Column", "name": "a"}}]},
     "VLM-6020: top_k currently supports column order expressions"),
    ({"op": "top_k", "input": EMPTY, "order_by": [{"expr": {"kind": "column"}}]}, M + "name"),
    ({"op": "top_k", "input": EMPTY, "order_by": [{"expr": {"kind": "column", "name": 2}}]}, S + "name"),
    ({"op": "top_k", "input": EMPTY, "order_by": "a", "skip": -1, "limit": "x"}, N + "skip"),
    ({"op": "top_k", "input": EMPTY, "order_by": "a", "skip": "1"}, N + "skip"),
    ({"op": "top_k", "input": EMPTY, "order_by": "a", "limit": -1}, N + "limit"),
    ('{"op": "top_k", "input": {"op": "batch_source_empty"}, "order_by": "a", "limit": 2.5}', N + "limit"),
    ({"op": "top_k", "input": EMPTY, "order_by": "a", "limit": False}, N + "limit"),
    # hash aggregate
    ({"op": "hash_aggregate_count"}, M + "input"),
    ({"op": "hash_aggregate_count", "input": "batch_source_empty"}, M + "op"),
]


@pytest.mark.parametrize("plan, error", DECODING_ERRORS)
def test_plan_decoding_errors(tmp_path, plan, error):
    assert plan_error(str(tmp_path), plan) == error


ACCEPTED = [
    {"op": "batch_source_empty", "extra": [1, 2]},
    '{"op": "filter_eq_u64", "input": {"op": "batch_source_empty"}, "column": "a", "value": 18446744073709551615}',
    '{"op": "filter_eq_u64", "input": {"op": "batch_source_empty"}, "column": "a", "value": 5}',
    '{"op": "filter_eq_u64", "input": {"op": "batch_source_empty"}, "column": "a", "value": 0}',
    '{"op": "filter_eq_u64", "input": {"op": "batch_source_empty"}, "column": "a", "value": 5.0, "value": 5}',
    {"op": "project", "columns": [], "input": EMPTY},
    {"op": "top_k", "input": EMPTY, "order_by": "a", "skip": None, "limit": None},
    {"op": "top_k", "input": EMPTY, "order_by": [{"expr": {"kind": "column", "name": "a"}}, "junk"]},
    '{"op": "top_k", "input": {"op": "batch_source_empty"}, "order_by": [], "order_by": "a"}',
    '{"op": 3, "op": "batch_source_empty"}',
]


@pytest.mark.parametrize("plan", ACCEPTED)
def test_plans_accepted_by_the_decoder(tmp_path, plan):
    assert native.execute_plan(str(tmp_path), plan if isinstance(plan, str) else json.dumps(plan)) == []


@pytest.mark.parametrize(
    "order_by",
    ["score", [{"expr": {"kind": "column", "name": "score"}, "direction": "desc"}, {"expr": {"kind": "column", "name": "nid"}}]],
)
def test_order_by_forms_are_equivalent(items, order_by):
    plan = {"op": "top_k", "input": scan(), "order_by": order_by, "limit": 2}
    assert rows(items, plan) == rows(items, top_k(limit=2))


@pytest.mark.parametrize("skip, limit", [(None, None), ("absent", "absent"), (0, None)])
def test_absent_and_null_skip_and_limit_mean_the_same(items, skip, limit):
    plan = {"op": "top_k", "input": scan(), "order_by": "score"}
    if skip != "absent":
        plan["skip"] = skip
    if limit != "absent":
        plan["limit"] = limit
    assert rows(items, plan) == rows(items, top_k())


def test_child_errors_come_before_the_parents(items, tmp_path):
    # top_k over an invalid child, its own order_by missing too
    assert plan_error(items, {"op": "top_k", "input": {"op": "filter_eq_u64", "input": scan()}}) == M + "column"
    # the bundle is opened before "class_iri" is read
    missing = str(tmp_path / "nowhere")
    assert plan_error(missing, {"op": "node_scan"}) == f"VLM-9003: bundle directory not found: {missing}.vlmr"
    assert plan_error(items, {"op": "node_scan", "local_name": "Item"}) == M + "class_iri"
    assert plan_error(items, {"op": "node_scan", "class_iri": ITEM}) == M + "local_name"
    assert plan_error(items, {"op": "node_scan", "class_iri": ITEM, "local_name": 5}) == S + "local_name"


@pytest.mark.parametrize(
    "class_iri, local_name, error",
    [
        (PREFIX + "Other", "Other",
         f'VLM-7012: node store not found for class "{PREFIX}Other"\nHint: pass create=True to initialise a fresh node store'),
        ("urn:x:Item", "Item", None),
        (ITEM, "bad name", None),
    ],
)
def test_store_errors_pass_through_unchanged(items, class_iri, local_name, error):
    expected = error or error_text(lambda: native.open_node_store(items, class_iri, local_name))
    assert expected.startswith("VLM-70")
    assert plan_error(items, scan(local_name, class_iri)) == expected


def test_argument_conversion(items):
    text = json.dumps(scan())
    assert native.execute_plan(bundle_path=items, plan_json=text, snapshot_lsn=None) == native.execute_plan(items, text)
    with pytest.raises(OverflowError):
        native.execute_plan(items, text, -1)
    with pytest.raises(OverflowError):
        native.execute_plan(items, text, 2**64)
    with pytest.raises(TypeError):
        native.execute_plan(items, text.encode())
    with pytest.raises(TypeError):
        native.execute_plan(items, text, "1")
    with pytest.raises(TypeError):
        native.execute_plan(items)


# ---------------------------------------------------------------------------------------------
# The result, the bundle, and lowered plans


def test_result_is_one_stream_of_all_batches(items):
    result = native.execute_plan(items, json.dumps(top_k(limit=1)))
    assert len(result) == 1
    table = pa.ipc.open_stream(result[0]).read_all()
    assert table.column("score").to_pylist() == [3, 1, 0]


def test_execution_never_writes_to_the_bundle(items):
    before = bundle_files(items)
    plans = [
        scan(),
        top_k(limit=2),
        {"op": "hash_aggregate_count", "input": {"op": "filter_eq_u64", "input": scan(), "column": "score", "value": 5}},
        {"op": "project", "columns": ["nope"], "input": scan()},
        scan("Missing", PREFIX + "Missing"),
        {"op": "top_k", "input": scan()},
    ]
    for plan in plans:
        for snapshot in (None, 7):
            try:
                native.execute_plan(items, json.dumps(plan), snapshot)
            except native.VelmoraDbError:
                pass
    assert bundle_files(items) == before


def test_lowered_plan_runs_end_to_end(bundle):
    characters = batch(name=pa.array(["Valjean", "Javert", "Cosette"]), degree=u64([36, 17, 9]))
    store_with(bundle, ([characters], 1), local_name="Character", class_iri=PREFIX + "Character")
    plan = native.lower_wend_plan("MATCH (c:Character) RETURN c.name, c.degree", PREFIX)
    schema, batches = run(bundle, plan)
    assert schema.names == ["name", "degree"]
    assert batches[0].to_pydict() == {"name": ["Valjean", "Javert", "Cosette"], "degree": [36, 17, 9]}
    assert run(bundle, plan, 0)[1][0].num_rows == 0

    other_prefix = native.lower_wend_plan("MATCH (c:Character) RETURN c.name", "urn:x:")
    assert plan_error(bundle, other_prefix).startswith('VLM-7013: ')
    whole_variable = native.lower_wend_plan("MATCH (c:Character) RETURN c", PREFIX)
    assert plan_error(bundle, whole_variable).startswith('VLM-6001: Project failed: Schema error: Unable to get field named "c".')


# ---------------------------------------------------------------------------------------------
# Chunks that differ only in nullability


@pytest.fixture
def mixed_nullability(bundle):
    """A store whose first chunk declares `x` non-nullable and whose second holds a null in it."""
    native.open_node_store(bundle, ITEM, "Item", create=True)
    strict = pa.schema([pa.field("x", pa.uint64(), nullable=False), pa.field("tag", pa.string(), nullable=False)])
    native.append_node_batch(bundle, ITEM, "Item", ipc(pa.table({"x": [1, 2], "tag": ["a", "b"]}, schema=strict)),
                             created_lsn=1)
    native.append_node_batch(bundle, ITEM, "Item", ipc(pa.table({"x": pa.array([3, None], pa.uint64()),
                                                                 "tag": ["c", "d"]})), created_lsn=2)
    return bundle


@pytest.mark.parametrize("snapshot_lsn", [None, 2])
@pytest.mark.parametrize("project", [False, True])
def test_chunks_differing_in_nullability_make_one_result(mixed_nullability, snapshot_lsn, project):
    plan = scan()
    if project:
        plan = {"op": "project", "columns": ["x", "tag"], "input": plan}
    schema, batches = run(mixed_nullability, plan, snapshot_lsn)
    table = pa.Table.from_batches(batches, schema)
    assert table.column("x").to_pylist() == [1, 2, 3, None]
    assert table.column("tag").to_pylist() == ["a", "b", "c", "d"]
    # The field the second chunk holds nulls in is widened; the other keeps the first schema's form.
    assert schema.field("x").nullable and not schema.field("tag").nullable
    table.validate(full=True)


def test_a_result_keeps_the_first_schema_when_later_batches_fit_it(bundle):
    native.open_node_store(bundle, ITEM, "Item", create=True)
    strict = pa.schema([pa.field("x", pa.uint64(), nullable=False)])
    native.append_node_batch(bundle, ITEM, "Item", ipc(pa.table({"x": [1]}, schema=strict)), created_lsn=1)
    native.append_node_batch(bundle, ITEM, "Item", ipc(pa.table({"x": pa.array([2], pa.uint64())})), created_lsn=1)
    schema, batches = run(bundle, scan())
    assert not schema.field("x").nullable
    assert [b.num_rows for b in batches] == [1, 1]
