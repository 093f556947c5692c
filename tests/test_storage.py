"""Node and edge stores: layout, manifests, append, scan, visibility, summary."""

import json
import os
import pathlib
import re
import struct
import sys
import unicodedata

import pyarrow as pa
import pytest

from velmoradb import _velmoradb_native as native

from helpers import broken_after_first_batch, error_text, ipc, rewrite_segment_payload, write_chunk_by_hand

PERSON = "http://example.org/Person"
KNOWS = "http://example.org/knows"
NAME_HINT = "local names must match [A-Za-z_][A-Za-z0-9_-]*"


def people(names, ages=None):
    ages = ages if ages is not None else list(range(len(names)))
    return ipc(pa.table({"name": pa.array(names, pa.string()), "age": pa.array(ages, pa.int64())}))


def read_stream(data):
    return pa.ipc.open_stream(data).read_all()


@pytest.fixture
def person_store(bundle):
    native.open_node_store(bundle, PERSON, "person", create=True)
    return bundle


@pytest.fixture
def knows_store(bundle):
    native.open_edge_store(bundle, KNOWS, "knows", create=True)
    return bundle


def snapshot_of_store_files(bundle, kind, name):
    """Every file of a store with its bytes, to prove a refused operation changed nothing."""
    root = os.path.join(bundle, kind, name)
    files = {}
    for directory, _, names in os.walk(root):
        for file_name in names:
            path = os.path.join(directory, file_name)
            files[os.path.relpath(path, root)] = open(path, "rb").read()
    return files


# ---------------------------------------------------------------------------------------------
# Layout, names and manifests


def test_create_node_store_layout(bundle):
    with pytest.raises(native.VelmoraDbError) as info:
        native.open_node_store(bundle, PERSON, "person")
    assert str(info.value) == (
        f'VLM-7012: node store not found for class "{PERSON}"\n'
        "Hint: pass create=True to initialise a fresh node store"
    )
    opened = native.open_node_store(bundle, PERSON, "person", create=True)
    store_dir = os.path.join(bundle, "nodes", "person")
    assert opened == {"path": store_dir, "class_iri": PERSON, "local_name": "person", "next_nid": 0, "chunk_count": 0}
    assert list(opened) == ["path", "class_iri", "local_name", "next_nid", "chunk_count"]
    assert os.path.isdir(os.path.join(store_dir, "chunks"))
    assert sorted(os.listdir(store_dir)) == ["_manifest.json", "chunks"]
    manifest = open(os.path.join(store_dir, "_manifest.json")).read()
    assert manifest == (
        "{\n"
        f'  "class_iri": "{PERSON}",\n'
        '  "local_name": "person",\n'
        '  "schema": "",\n'
        '  "next_nid": 0,\n'
        '  "chunks": []\n'
        "}\n"
    )
    assert native.open_node_store(bundle, PERSON, "person") == opened


def test_create_edge_store_manifest(bundle):
    opened = native.open_edge_store(bundle, KNOWS, "knows", True)
    assert list(opened) == ["path", "property_iri", "local_name", "next_eid", "chunk_count"]
    manifest = open(os.path.join(bundle, "edges", "knows", "_manifest.json")).read()
    assert manifest == (
        "{\n"
        f'  "property_iri": "{KNOWS}",\n'
        '  "local_name": "knows",\n'
        '  "src_class_iri": null,\n'
        '  "dst_class_iri": null,\n'
        '  "next_eid": 0,\n'
        '  "chunks": []\n'
        "}\n"
    )
    error = error_text(lambda: native.scan_edge_store(bundle, KNOWS, "other"))
    assert error == (
        f'VLM-7022: edge store not found for property "{KNOWS}"\n'
        "Hint: pass create=True to initialise a fresh edge store"
    )


@pytest.mark.parametrize("name", ["_a", "a-b", "A1", "x", "Z_9-z"])
def test_valid_local_names(bundle, name):
    assert native.open_node_store(bundle, PERSON, name, create=True)["local_name"] == name


@pytest.mark.parametrize(
    "name, shown",
    [
        ("", '""'),
        ("1abc", '"1abc"'),
        ("-a", '"-a"'),
        ("a b", '"a b"'),
        ("a/b", '"a/b"'),
        ("..", '".."'),
        ("caf\u00e9\U0001F600", '"caf\u00e9\U0001F600"'),
        ('a"b\\c', '"a\\"b\\\\c"'),
        ("a\nb\t\0", '"a\\nb\\t\\0"'),
        ("a\x01", '"a\\u{1}"'),
        ("a\x85\u00a0\u200b\u2028\ufeff\ue000\ufffe", '"a\\u{85}\\u{a0}\\u{200b}\\u{2028}\\u{feff}\\u{e000}\\u{fffe}"'),
        # Unassigned code points (U+0378, U+1FFFD, plane 14 past its tags).
        ("a\u0378\U0001fffd\U000e01f0b", '"a\\u{378}\\u{1fffd}\\u{e01f0}b"'),
    ],
)
def test_invalid_local_names(bundle, name, shown):
    node = error_text(lambda: native.open_node_store(bundle, PERSON, name, create=True))
    assert node == f"VLM-7010: invalid class local name: {shown}\nHint: {NAME_HINT}"
    edge = error_text(lambda: native.append_edge_batch(bundle, KNOWS, name, b"x"))
    assert edge == f"VLM-7020: invalid property local name: {shown}\nHint: {NAME_HINT}"
    assert os.listdir(os.path.join(bundle, "nodes")) == []


NON_PRINTABLE_TABLE = pathlib.Path(__file__).parent.parent / "velmoradb-core/src/velmoradb/core/non_printable.h"
QUOTE_ESCAPES = {'"': '\\"', "\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t", "\0": "\\0"}


def quoted(text):
    """The quoted form of names in messages, with Python's idea of what is printable."""
    return '"' + "".join(
        QUOTE_ESCAPES.get(c) or (c if c.isprintable() else f"\\u{{{ord(c):x}}}") for c in text) + '"'


def test_quoted_names_escape_what_python_does_not_print(bundle):
    version = re.search(r'kNonPrintableUnicodeVersion\[\] = "([^"]+)"', NON_PRINTABLE_TABLE.read_text()).group(1)
    if version != unicodedata.unidata_version:
        pytest.skip(f"the engine's table follows Unicode {version}, this Python {unicodedata.unidata_version}: "
                    "regenerate it with tools/gen_printable_table.py")
    # Every code point but the surrogates, which a str holding them cannot pass as an argument.
    code_points = [c for c in range(sys.maxunicode + 1) if not 0xD800 <= c <= 0xDFFF]
    step = 0x8000
    for start in range(0, len(code_points), step):
        name = "".join(map(chr, code_points[start:start + step]))
        shown = error_text(lambda: native.open_node_store(bundle, PERSON, name)).split("\n")[0]
        expected = f"VLM-7010: invalid class local name: {quoted(name)}"
        if shown != expected:  # show where, not both megabytes
            at = next((i for i, (a, b) in enumerate(zip(shown, expected)) if a != b), min(len(shown), len(expected)))
            around = slice(max(at - 30, 0), at + 30)
            assert shown[around] == expected[around]


def test_iri_mismatch_leaves_manifest(person_store):
    path = os.path.join(person_store, "nodes", "person", "_manifest.json")
    before = open(path, "rb").read()
    error = error_text(lambda: native.open_node_store(person_store, "urn:other", "person", create=True))
    assert error == f'VLM-7013: node store "person" class mismatch: expected urn:other, found {PERSON}'
    assert open(path, "rb").read() == before
    native.open_edge_store(person_store, KNOWS, "k", create=True)
    error = error_text(lambda: native.open_edge_store(person_store, "urn:p", "k"))
    assert error == f'VLM-7023: edge store "k" property mismatch: expected urn:p, found {KNOWS}'


def test_listing(bundle):
    for name in ["b", "a", "B"]:
        native.open_node_store(bundle, PERSON, name, create=True)
    os.mkdir(os.path.join(bundle, "nodes", "no-manifest"))
    open(os.path.join(bundle, "nodes", "a-file"), "w").close()
    os.symlink(os.path.join(bundle, "nodes", "a"), os.path.join(bundle, "nodes", "link"))
    assert native.list_node_stores(bundle) == ["B", "a", "b", "no-manifest"]
    assert native.list_edge_stores(bundle) == []
    os.rmdir(os.path.join(bundle, "edges"))
    # The bundle check comes first: a bundle without its edges directory is not a bundle.
    assert error_text(lambda: native.list_edge_stores(bundle)).startswith("VLM-9005")


# One U+FFFD per maximal ill-formed subpart, as Python's "replace" decoder gives.
@pytest.mark.parametrize(
    "name, shown",
    [
        (b"\xe0\x80\x80x", "\ufffd\ufffd\ufffdx"),       # overlong form
        (b"s\xed\xa0\x80", "s\ufffd\ufffd\ufffd"),       # surrogate
        (b"\xf4\x90\x80\x80", "\ufffd" * 4),             # past U+10FFFF
        (b"cut\xe2\x82", "cut\ufffd"),                     # cut short
        (b"\xe2\x82\xc3\xa9", "\ufffd\u00e9"),            # cut short by the next character
        (b"\xff\xfe", "\ufffd\ufffd"),
    ],
)
def test_listing_replaces_invalid_utf8(bundle, name, shown):
    os.mkdir(os.path.join(os.fsencode(bundle), b"nodes", name))
    assert name.decode("utf-8", "replace") == shown
    assert native.list_node_stores(bundle) == [shown]


def test_listing_requires_a_bundle(tmp_path):
    assert error_text(lambda: native.list_node_stores(str(tmp_path / "nothing"))).startswith("VLM-9003")


@pytest.mark.parametrize(
    "manifest, expected",
    [
        ({"class_iri": PERSON, "local_name": "person", "schema": ""}, {"next_nid": 0, "chunk_count": 0}),
        ({"class_iri": PERSON, "local_name": "other", "schema": "", "next_nid": 9, "extra": [1]},
         {"next_nid": 9, "chunk_count": 0}),
    ],
)
def test_manifest_defaults(person_store, manifest, expected):
    path = os.path.join(person_store, "nodes", "person", "_manifest.json")
    with open(path, "w") as out:
        json.dump(manifest, out)
    opened = native.open_node_store(person_store, PERSON, "person")
    assert {key: opened[key] for key in expected} == expected
    assert opened["local_name"] == manifest["local_name"]


@pytest.mark.parametrize(
    "text, message",
    [
        ('{"class_iri": "%s", "local_name": "person"}' % PERSON, "missing field `schema`"),
        ('{"class_iri": "%s", "schema": ""}' % PERSON, "missing field `local_name`"),
        ('{"class_iri": "%s", "local_name": "p", "schema": "", "next_nid": -1}' % PERSON, "expected u64"),
        ('{"class_iri": "%s", "local_name": "p", "local_name": "q", "schema": ""}' % PERSON,
         "duplicate field `local_name`"),
        ('{"class_iri": "%s", "local_name": "p", "schema": "", "chunks": [{"path": "x"}]}' % PERSON,
         "missing field `row_count`"),
        ("{", "EOF while parsing an object"),
        ('{"class_iri": "%s", "local_name": "p", "schema": "", "next_nid": 2e308}' % PERSON,
         "number out of range at line 1 column 93"),
    ],
)
def test_corrupt_manifests(person_store, text, message):
    path = os.path.join(person_store, "nodes", "person", "_manifest.json")
    with open(path, "w") as out:
        out.write(text)
    error = error_text(lambda: native.scan_node_store_summary(person_store, PERSON, "person"))
    assert error.startswith("VLM-9000: ") and message in error


def test_chunk_paths_cannot_leave_the_store(person_store, tmp_path):
    native.append_node_batch(person_store, PERSON, "person", people(["a"]))
    path = os.path.join(person_store, "nodes", "person", "_manifest.json")
    manifest = json.load(open(path))
    for forged in ["../../../../etc/passwd", "/etc/passwd", "chunks/../../x.col"]:
        manifest["chunks"][0]["path"] = forged
        with open(path, "w") as out:
            json.dump(manifest, out)
        for call in (
            lambda: native.scan_node_store(person_store, PERSON, "person"),
            lambda: native.scan_node_store_summary(person_store, PERSON, "person"),
            lambda: native.append_node_batch(person_store, PERSON, "person", people(["b"])),
        ):
            error = error_text(call)
            assert error.startswith("VLM-7001: ") and json.dumps(forged) in error


# ---------------------------------------------------------------------------------------------
# Append


def test_appends_assign_dense_identifiers(person_store):
    first = native.append_node_batch(person_store, PERSON, "person", people(["a", "b", "c"]))
    assert first == {"path": "chunks/00000000.col", "row_count": 3, "start_nid": 0, "end_nid": 3}
    assert list(first) == ["path", "row_count", "start_nid", "end_nid"]
    two_batches = ipc(
        [pa.record_batch({"name": ["d", "e"], "age": pa.array([1, 2], pa.int64())}),
         pa.record_batch({"name": ["f", "g", "h"], "age": pa.array([3, 4, 5], pa.int64())})]
    )
    second = native.append_node_batch(person_store, PERSON, "person", two_batches, created_lsn=7)
    assert second == {"path": "chunks/00000001.col", "row_count": 5, "start_nid": 3, "end_nid": 8}
    opened = native.open_node_store(person_store, PERSON, "person")
    assert (opened["next_nid"], opened["chunk_count"]) == (8, 2)

    streams = native.scan_node_store(person_store, PERSON, "person")
    assert len(streams) == 2
    reader = pa.ipc.open_stream(streams[1])
    batches = list(reader)
    assert [batch.num_rows for batch in batches] == [2, 3]
    table = pa.Table.from_batches(batches)
    assert table.column("nid").to_pylist() == [3, 4, 5, 6, 7]
    assert table.column("_created_lsn").to_pylist() == [7] * 5
    assert table.column("_deleted_lsn").to_pylist() == [None] * 5
    assert table.column("_deleted_lsn").null_count == 5

    manifest = json.load(open(os.path.join(person_store, "nodes", "person", "_manifest.json")))
    assert manifest["next_nid"] == 8
    assert manifest["chunks"] == [
        {"path": "chunks/00000000.col", "row_count": 3, "start_nid": 0, "end_nid": 3},
        {"path": "chunks/00000001.col", "row_count": 5, "start_nid": 3, "end_nid": 8},
    ]
    assert json.loads(manifest["schema"]) == [
        {"name": "nid", "nullable": False, "type": "UInt64"},
        {"name": "name", "nullable": True, "type": "Utf8"},
        {"name": "age", "nullable": True, "type": "Int64"},
        {"name": "_created_lsn", "nullable": False, "type": "UInt64"},
        {"name": "_deleted_lsn", "nullable": True, "type": "UInt64"},
    ]
    assert " " not in manifest["schema"]


def test_stored_layout_keeps_fields_and_drops_schema_metadata(person_store):
    field = pa.field("name", pa.string(), nullable=False, metadata={b"unit": b"text"})
    schema = pa.schema([field, pa.field("when", pa.timestamp("us"))], metadata={b"origin": b"test"})
    batch = pa.record_batch([pa.array(["x", "y"]), pa.array([1, 2], pa.timestamp("us"))], schema=schema)
    native.append_node_batch(person_store, PERSON, "person", ipc([batch], schema))
    stored = pa.ipc.open_stream(native.scan_node_store(person_store, PERSON, "person")[0]).schema
    assert stored.names == ["nid", "name", "when", "_created_lsn", "_deleted_lsn"]
    assert stored.metadata is None
    assert stored.field("nid").nullable is False and stored.field("nid").type == pa.uint64()
    assert stored.field("name").metadata == {b"unit": b"text"} and stored.field("name").nullable is False
    assert stored.field("_created_lsn").nullable is False
    assert stored.field("_deleted_lsn").nullable is True
    manifest = json.load(open(os.path.join(person_store, "nodes", "person", "_manifest.json")))
    assert json.loads(manifest["schema"])[2]["type"] == "Timestamp(Microsecond, None)"


def empty_stream():
    return ipc([], pa.schema([("name", pa.string())]))


@pytest.mark.parametrize(
    "stream, message",
    [
        (empty_stream(), "VLM-7011: cannot append empty node batch"),
        (ipc(pa.table({"name": pa.array([], pa.string())})), "VLM-7011: cannot append empty node batch"),
        (ipc(pa.table({"nid": [1], "_created_lsn": pa.array([1], pa.uint64())})),
         "VLM-7011: node batches must not include a 'nid' column; it is assigned by the store"),
        (ipc(pa.table({"_deleted_lsn": [1], "_created_lsn": [1]})),
         "VLM-7011: node batches must not include reserved column '_created_lsn'"),
        (ipc(pa.table({"_deleted_lsn": [1]})),
         "VLM-7011: node batches must not include reserved column '_deleted_lsn'"),
    ],
)
def test_node_append_refusals(person_store, stream, message):
    assert error_text(lambda: native.append_node_batch(person_store, PERSON, "person", stream)) == message
    assert native.open_node_store(person_store, PERSON, "person")["chunk_count"] == 0
    assert os.listdir(os.path.join(person_store, "nodes", "person", "chunks")) == []


U64 = pa.uint64()


@pytest.mark.parametrize(
    "columns, message",
    [
        ({"x": [1]}, 'VLM-7021: edge batch is missing required column "src"'),
        ({"dst": pa.array([1], U64)}, 'VLM-7021: edge batch is missing required column "src"'),
        ({"src": pa.array([1], pa.int64()), "dst": pa.array([1], U64)},
         "VLM-7021: edge 'src' and 'dst' must be UInt64 (nid) columns"),
        ({"src": pa.array([1], U64)}, 'VLM-7021: edge batch is missing required column "dst"'),
        ({"src": pa.array([1], U64), "dst": pa.array([1], pa.uint32())},
         "VLM-7021: edge 'src' and 'dst' must be UInt64 (nid) columns"),
        ({"eid": [1], "src": pa.array([1], U64)},
         "VLM-7021: edge batches must not include an 'eid' column; it is assigned by the store"),
        ({"_created_lsn": [1]}, "VLM-7021: edge batches must not include reserved column '_created_lsn'"),
    ],
)
def test_edge_append_refusals(knows_store, columns, message):
    stream = ipc(pa.table(columns))
    assert error_text(lambda: native.append_edge_batch(knows_store, KNOWS, "knows", stream)) == message


def test_edges_append_with_null_endpoints(knows_store):
    table = pa.table({"weight": [0.5, 1.5], "dst": pa.array([2, None], U64), "src": pa.array([1, 0], U64)})
    result = native.append_edge_batch(knows_store, KNOWS, "knows", ipc(table))
    assert list(result) == ["path", "row_count", "start_eid", "end_eid"]
    assert (result["start_eid"], result["end_eid"]) == (0, 2)
    stored = read_stream(native.scan_edge_store(knows_store, KNOWS, "knows")[0])
    assert stored.column_names == ["eid", "weight", "dst", "src", "_created_lsn", "_deleted_lsn"]
    assert stored.column("dst").to_pylist() == [2, None]
    summary = native.scan_edge_store_summary(knows_store, KNOWS, "knows")
    assert summary == {"chunk_count": 1, "batch_count": 1, "row_count": 2, "field_names": stored.column_names}


@pytest.mark.parametrize(
    "second, message",
    [
        (pa.table({"age": pa.array([1], pa.int64()), "name": ["x"]}),
         'VLM-7011: node batch column drift: expected ["name", "age"], got ["age", "name"]'),
        (pa.table({"name": ["x"]}), 'VLM-7011: node batch column drift: expected ["name", "age"], got ["name"]'),
        (pa.table({"name": ["x"], "age": pa.array([1], pa.int32())}),
         'VLM-7011: node batch column "age" type mismatch: Int64 vs Int32'),
        (pa.table({"name": pa.array(["x"], pa.large_string()), "age": pa.array([1], pa.int32())}),
         'VLM-7011: node batch column "name" type mismatch: Utf8 vs LargeUtf8'),
    ],
)
def test_refused_append_keeps_the_store(person_store, second, message):
    native.append_node_batch(person_store, PERSON, "person", people(["a", "b"]))
    before_files = snapshot_of_store_files(person_store, "nodes", "person")
    before_rows = read_stream(native.scan_node_store(person_store, PERSON, "person")[0])
    assert error_text(lambda: native.append_node_batch(person_store, PERSON, "person", ipc(second))) == message
    assert snapshot_of_store_files(person_store, "nodes", "person") == before_files
    assert read_stream(native.scan_node_store(person_store, PERSON, "person")[0]).equals(before_rows)


def test_nullability_and_metadata_are_not_compared(person_store):
    native.append_node_batch(person_store, PERSON, "person", people(["a"]))
    schema = pa.schema([pa.field("name", pa.string(), False, {b"k": b"v"}), pa.field("age", pa.int64(), False)])
    table = pa.table({"name": ["b"], "age": [1]}, schema=schema)
    assert native.append_node_batch(person_store, PERSON, "person", ipc(table))["start_nid"] == 1


@pytest.mark.parametrize("stream", [b"", b"not arrow at all", b"\xff\xff\xff\xff" + b"\x00" * 20])
def test_garbage_streams(person_store, stream):
    error = error_text(lambda: native.append_node_batch(person_store, PERSON, "person", stream))
    assert error.startswith("VLM-7001: invalid Arrow IPC stream: ")


def test_corrupt_batch_is_refused_before_use(person_store):
    good = people(["alpha", "beta"])
    # Point the last string offset far past the data buffer.
    table = pa.table({"name": ["alpha", "beta"], "age": pa.array([1, 2], pa.int64())})
    offsets = table.column("name").chunk(0).buffers()[1].to_pybytes()
    patched_offsets = offsets[:8] + (10_000_000).to_bytes(4, "little") + offsets[12:]
    assert good.count(offsets) == 1
    bad = good.replace(offsets, patched_offsets)
    error = error_text(lambda: native.append_node_batch(person_store, PERSON, "person", bad))
    assert error.startswith("VLM-7001: invalid Arrow IPC batch: ")
    assert native.open_node_store(person_store, PERSON, "person")["chunk_count"] == 0


def test_argument_conversion_comes_before_any_file(tmp_path):
    missing = str(tmp_path / "nothing")
    with pytest.raises(TypeError):
        native.append_node_batch(missing, PERSON, "person", bytearray(b"x"))
    with pytest.raises(TypeError):
        native.append_node_batch(missing, PERSON, "person", memoryview(b"x"))
    with pytest.raises(TypeError):
        native.append_node_batch(missing, PERSON, "person", b"x", created_lsn=None)
    with pytest.raises(OverflowError):
        native.append_node_batch(missing, PERSON, "person", b"x", created_lsn=-1)
    with pytest.raises(OverflowError):
        native.scan_node_store(missing, PERSON, "person", snapshot_lsn=2**64)
    with pytest.raises(TypeError):
        native.open_node_store(missing, PERSON, "person", create=1)
    with pytest.raises(TypeError, match="class_iri"):
        native.open_node_store(missing, b"iri", "person")
    with pytest.raises(TypeError, match="property_iri"):
        native.open_edge_store(missing, None, "knows")
    assert not os.path.exists(missing) and not os.path.exists(missing + ".vlmr")


def test_bytes_subclass_is_accepted(person_store):
    class Blob(bytes):
        pass

    result = native.append_node_batch(person_store, PERSON, "person", Blob(people(["a"])), created_lsn=2**64 - 1)
    assert result["row_count"] == 1


def test_keyword_arguments(bundle):
    native.open_node_store(bundle_path=bundle, class_iri=PERSON, local_name="p", create=True)
    native.append_node_batch(bundle_path=bundle, class_iri=PERSON, local_name="p", ipc_stream=people(["a"]), created_lsn=1)
    assert len(native.scan_node_store(bundle_path=bundle, class_iri=PERSON, local_name="p", snapshot_lsn=None)) == 1


# ---------------------------------------------------------------------------------------------
# Scan, visibility and summary


def visible_names(bundle, snapshot):
    streams = native.scan_node_store(bundle, PERSON, "person", snapshot_lsn=snapshot)
    return [name for stream in streams for name in read_stream(stream).column("name").to_pylist()]


def test_snapshot_visibility(person_store):
    native.append_node_batch(person_store, PERSON, "person", people(["zero"]))
    native.append_node_batch(person_store, PERSON, "person", people(["five"]), created_lsn=5)
    assert visible_names(person_store, 0) == ["zero"]
    assert visible_names(person_store, 4) == ["zero"]
    assert visible_names(person_store, 5) == ["zero", "five"]
    assert visible_names(person_store, 2**64 - 1) == ["zero", "five"]
    whole = native.scan_node_store(person_store, PERSON, "person")
    assert whole == native.scan_node_store(person_store, PERSON, "person", None)
    stored = [open(os.path.join(person_store, "nodes", "person", "chunks", name), "rb").read()
              for name in ("00000000.col", "00000001.col")]
    assert all(stream in file for stream, file in zip(whole, stored))


def test_snapshot_below_everything_keeps_schema_and_batches(person_store):
    for lsn in (3, 4, 5):
        native.append_node_batch(person_store, PERSON, "person", people(["a", "b"]), created_lsn=lsn)
    streams = native.scan_node_store(person_store, PERSON, "person", snapshot_lsn=2)
    assert len(streams) == 3
    for stream in streams:
        reader = pa.ipc.open_stream(stream)
        batches = list(reader)
        assert reader.schema.names == ["nid", "name", "age", "_created_lsn", "_deleted_lsn"]
        assert [batch.num_rows for batch in batches] == [0]


def forge_chunk(bundle, table):
    """Replaces the store's only chunk by a segment holding `table`, written by the engine."""
    chunk = os.path.join(bundle, "nodes", "person", "chunks", "00000000.col")
    write_chunk_by_hand(chunk, ipc(table))


def test_visibility_rule_on_version_columns(person_store):
    native.append_node_batch(person_store, PERSON, "person", people(["a", "b", "c", "d"]))
    table = pa.table({
        "nid": pa.array([0, 1, 2, 3], U64),
        "name": ["deleted-at-7", "never-created", "live", "deleted-null"],
        "_created_lsn": pa.array([0, None, 3, 1], U64),
        "_deleted_lsn": pa.array([7, None, None, None], U64),
    })
    forge_chunk(person_store, table)
    assert visible_names(person_store, 6) == ["deleted-at-7", "live", "deleted-null"]
    assert visible_names(person_store, 7) == ["live", "deleted-null"]
    assert visible_names(person_store, 2) == ["deleted-at-7", "deleted-null"]
    assert visible_names(person_store, 0) == ["deleted-at-7"]
    assert read_stream(native.scan_node_store(person_store, PERSON, "person")[0]).num_rows == 4


def test_batches_without_created_lsn_pass_whole(person_store):
    native.append_node_batch(person_store, PERSON, "person", people(["a"]))
    forge_chunk(person_store, pa.table({"name": ["x", "y"], "_deleted_lsn": pa.array([0, 0], U64)}))
    assert visible_names(person_store, 0) == ["x", "y"]


@pytest.mark.parametrize(
    "columns, message",
    [
        ({"_created_lsn": pa.array([1], pa.int64())}, "VLM-7001: _created_lsn must be UInt64"),
        ({"_created_lsn": pa.array([1], U64), "_deleted_lsn": pa.array([1], pa.uint32())},
         "VLM-7001: _deleted_lsn must be UInt64"),
    ],
)
def test_version_column_types(person_store, columns, message):
    native.append_node_batch(person_store, PERSON, "person", people(["a"]))
    forge_chunk(person_store, pa.table(columns))
    assert error_text(lambda: native.scan_node_store(person_store, PERSON, "person", snapshot_lsn=1)) == message
    assert len(native.scan_node_store(person_store, PERSON, "person")) == 1


def test_summary_counts(person_store):
    empty = native.scan_node_store_summary(person_store, PERSON, "person")
    assert empty == {"chunk_count": 0, "batch_count": 0, "row_count": 0, "field_names": []}
    assert list(empty) == ["chunk_count", "batch_count", "row_count", "field_names"]
    native.append_node_batch(person_store, PERSON, "person", people(["a", "b", "c"]))
    two = ipc([pa.record_batch({"name": ["d", "e"], "age": pa.array([1, 2], pa.int64())}),
               pa.record_batch({"name": ["f", "g", "h"], "age": pa.array([3, 4, 5], pa.int64())})])
    native.append_node_batch(person_store, PERSON, "person", two)
    summary = native.scan_node_store_summary(person_store, PERSON, "person")
    assert summary == {
        "chunk_count": 2, "batch_count": 3, "row_count": 8,
        "field_names": ["nid", "name", "age", "_created_lsn", "_deleted_lsn"],
    }


def test_summary_detects_schema_drift_and_missing_chunks(person_store):
    native.append_node_batch(person_store, PERSON, "person", people(["a"]))
    native.append_node_batch(person_store, PERSON, "person", people(["b"]))
    chunk = os.path.join(person_store, "nodes", "person", "chunks", "00000001.col")
    write_chunk_by_hand(chunk, ipc(pa.table({"other": [1]})))
    error = error_text(lambda: native.scan_node_store_summary(person_store, PERSON, "person"))
    assert error == "VLM-7001: column segment schema drift while scanning store"
    os.remove(chunk)
    error = error_text(lambda: native.scan_node_store(person_store, PERSON, "person"))
    assert error == "VLM-9000: No such file or directory (os error 2)"


def test_failed_chunk_write_leaves_the_store(person_store):
    native.append_node_batch(person_store, PERSON, "person", people(["a", "b"]))
    store_dir = os.path.join(person_store, "nodes", "person")
    os.mkdir(os.path.join(store_dir, "chunks", "00000001.col.tmp"))
    before = open(os.path.join(store_dir, "_manifest.json"), "rb").read()
    error = error_text(lambda: native.append_node_batch(person_store, PERSON, "person", people(["c"])))
    assert error == "VLM-9000: Is a directory (os error 21)"
    assert open(os.path.join(store_dir, "_manifest.json"), "rb").read() == before
    assert not os.path.exists(os.path.join(store_dir, "chunks", "00000001.col"))
    assert visible_names(person_store, 0) == ["a", "b"]
    os.rmdir(os.path.join(store_dir, "chunks", "00000001.col.tmp"))
    assert native.append_node_batch(person_store, PERSON, "person", people(["c"]))["path"] == "chunks/00000001.col"


def test_snapshot_filter_reports_problems_in_stream_order(person_store):
    # The first batch has a mistyped _created_lsn and the stream breaks off inside the second:
    # a batch-by-batch filter meets the type error first.
    native.append_node_batch(person_store, PERSON, "person", people(["a"]))
    schema = pa.schema([("name", pa.string()), ("_created_lsn", pa.int64())])
    first, second = (pa.record_batch([pa.array([text]), pa.array([7], pa.int64())], schema=schema)
                     for text in ("ab", "cd"))
    chunk = os.path.join(person_store, "nodes", "person", "chunks", "00000000.col")
    rewrite_segment_payload(chunk, broken_after_first_batch(first, second), rows=2, batches=2)
    assert error_text(lambda: native.scan_node_store(person_store, PERSON, "person", snapshot_lsn=1)) == (
        "VLM-7001: _created_lsn must be UInt64"
    )
    # Without a snapshot the stored bytes are handed over only once they have decoded in full.
    assert error_text(lambda: native.scan_node_store(person_store, PERSON, "person")).startswith(
        "VLM-7001: invalid Arrow IPC batch: "
    )


def string_column(data, offsets, large=False):
    offset_type = "q" if large else "i"
    buffers = [None, pa.py_buffer(struct.pack(f"<{len(offsets)}{offset_type}", *offsets)), pa.py_buffer(data)]
    return pa.Array.from_buffers(pa.large_string() if large else pa.string(), len(offsets) - 1, buffers)


@pytest.mark.parametrize("large", [False, True])
@pytest.mark.parametrize(
    "data, offsets, accepted",
    [
        (b"abcdef", [0, 3, 6], True),
        ("café€".encode(), [0, 5, 8], True),
        (b"ab\xffcd", [0, 2, 5], False),          # not UTF-8 at all
        ("é".encode(), [0, 1, 2], False),         # offsets split a character
        (b"abc", [0, 2, 1], False),               # offsets going backwards
    ],
)
def test_string_columns_are_checked_in_full(person_store, data, offsets, accepted, large):
    column = string_column(data, offsets, large)
    stream = ipc(pa.table({"name": column, "age": pa.array([1] * (len(offsets) - 1), pa.int64())}))
    if accepted:
        native.append_node_batch(person_store, PERSON, "person", stream)
        stored = read_stream(native.scan_node_store(person_store, PERSON, "person")[0])
        assert stored.column("name").to_pylist() == column.to_pylist()
    else:
        error = error_text(lambda: native.append_node_batch(person_store, PERSON, "person", stream))
        assert error.startswith("VLM-7001: invalid Arrow IPC batch: ")
