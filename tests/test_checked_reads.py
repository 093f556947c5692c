"""Checked reads of stored chunks: every chunk the engine writes has a checksum file beside it,
every read path checks it (or, for a chunk without one, decodes it in full) before anything
reaches Python, and a one-bit flip anywhere gives VLM-7001 or the original rows, never a
different table, a foreign exception or a crash. Every table that does reach Python passes
pyarrow's full validation and holds no null where its schema declares a field not nullable."""

import json
import os
import subprocess
import sys

import pyarrow as pa
import pytest

from helpers import drop_checksum, error_text, ipc
from velmoradb import _velmoradb_native as native

PERSON = "http://example.org/Person"

# Flips one bit of each byte of a file in turn and reads the store through every read path;
# prints, per path, how many flips gave which outcome. Run in a child process, so that a crash
# is a failed test with its output and not the end of the test run.
SWEEP = r"""
import json, os, sys
import numpy as np
import pyarrow as pa
import velmoradb
from velmoradb import _velmoradb_native as native
from velmoradb.chunks import read_store_chunk

bundle, target, person = sys.argv[1], sys.argv[2], "http://example.org/Person"
original_bytes = open(target, "rb").read()
connection = velmoradb.connect(bundle)
store = connection.node_store(person, "person")
chunk = store.chunks()[0]
plan = json.dumps({"op": "node_scan", "class_iri": person, "local_name": "person", "snapshot_lsn": None})

def tables(streams):
    read = [pa.ipc.open_stream(stream).read_all() for stream in streams]
    return pa.concat_tables(read) if read else None

# Whether a field declared not nullable holds a null that a row reaches: a struct member's
# under a valid struct slot, a list's value within a valid list.
def declared_nulls(array, field, live=None):
    live = np.ones(len(array), bool) if live is None else live
    valid = np.ones(len(array), bool)
    if array.null_count:
        valid = np.asarray(array.is_valid().to_numpy(zero_copy_only=False), bool)
    if not field.nullable and (live & ~valid).any():
        return True
    kind = array.type
    if pa.types.is_struct(kind):
        return any(declared_nulls(array.field(i), kind.field(i), live & valid) for i in range(kind.num_fields))
    if pa.types.is_list(kind) or pa.types.is_large_list(kind) or pa.types.is_map(kind):
        offsets = array.offsets.to_numpy()
        values = array.values  # not cut to the array's slice: the offsets index it as they are
        reached = np.zeros(len(values), bool)
        for i in np.flatnonzero(live & valid):
            reached[offsets[i]:offsets[i + 1]] = True
        member = pa.field("entries", values.type, False) if pa.types.is_map(kind) else kind.value_field
        return declared_nulls(values, member, reached)
    return False

def checked(table):
    table.validate(full=True)
    for field, column in zip(table.schema, table.columns):
        if any(declared_nulls(chunk, field) for chunk in column.chunks):
            raise AssertionError("declared-null")
    return table

paths = {
    "scan_node_store": lambda: tables(native.scan_node_store(bundle, person, "person")),
    "scan_node_store@5": lambda: tables(native.scan_node_store(bundle, person, "person", snapshot_lsn=5)),
    "execute_plan": lambda: tables(native.execute_plan(bundle, plan)),
    "execute_plan@5": lambda: tables(native.execute_plan(bundle, plan, 5)),
    "to_arrow": lambda: store.to_arrow(),
    "to_arrow@5": lambda: store.to_arrow(snapshot_lsn=5),
    "to_arrow columns": lambda: store.to_arrow(columns=["name"]),
    "scan": lambda: store.scan().read_all(),
    "pyarrow.table(store)": lambda: pa.table(store),
    "read_chunk": lambda: store.read_chunk(chunk),
    "read_chunk@5": lambda: store.read_chunk(chunk, snapshot_lsn=5),
    "read_store_chunk (dask)": lambda: read_store_chunk(bundle, "node", person, "person", chunk),
}
expected = {name: read() for name, read in paths.items()}
counts = {name: {} for name in paths}
for position in range(len(original_bytes)):
    flipped = bytearray(original_bytes)
    flipped[position] ^= 1 << (position % 8)
    with open(target, "wb") as out:
        out.write(flipped)
    for name, read in paths.items():
        try:
            table = checked(read())
            table.to_pylist()
            outcome = "same" if table.equals(expected[name], check_metadata=True) else "different"
        except native.VelmoraDbError as error:
            outcome = str(error).split(":")[0]
        except AssertionError as error:
            outcome = str(error)
        except Exception as error:
            outcome = "foreign " + type(error).__name__
        counts[name][outcome] = counts[name].get(outcome, 0) + 1
with open(target, "wb") as out:
    out.write(original_bytes)
print(json.dumps(counts))
"""


@pytest.fixture
def three_rows(bundle):
    """A node store of one chunk of three rows; returns the bundle and the chunk's file."""
    native.open_node_store(bundle, PERSON, "person", create=True)
    table = pa.table({"name": ["ada", None, "grace"], "age": pa.array([36, 41, None], pa.int32()),
                      "tags": pa.array([["x"], [], None], pa.list_(pa.string()))})
    native.append_node_batch(bundle, PERSON, "person", ipc(table), created_lsn=1)
    return bundle, os.path.join(bundle, "nodes", "person", "chunks", "00000000.col")


@pytest.fixture
def declared(bundle):
    """A node store of one chunk whose schema declares fields not nullable: at the top, in a
    struct (with a null under a null struct slot, which no row reaches) and as list items (one
    inside a null list); beside them a nullable field holding a null, whose nullability is one
    bit of the chunk. Returns the bundle and the chunk's file."""
    native.open_node_store(bundle, PERSON, "person", create=True)
    where = pa.StructArray.from_arrays(
        [pa.array(["x", None, "z"]), pa.array([1, 2, None], pa.int32())],
        fields=[pa.field("city", pa.string(), False), pa.field("zip", pa.int32())], mask=pa.array([False, True, False]))
    tags = pa.ListArray.from_arrays(pa.array([0, 1, 2, 2], pa.int32()), pa.array(["t", None]),
                                    type=pa.list_(pa.field("item", pa.string(), False)), mask=pa.array([False, True, False]))
    table = pa.Table.from_arrays([pa.array(["ada", "bob", "cy"]), pa.array(["a", None, "c"]), where, tags],
                                 schema=pa.schema([pa.field("name", pa.string(), False), pa.field("nick", pa.string()),
                                                   pa.field("where", where.type), pa.field("tags", tags.type)]))
    native.append_node_batch(bundle, PERSON, "person", ipc(table), created_lsn=1)
    return bundle, os.path.join(bundle, "nodes", "person", "chunks", "00000000.col")


def sweep(bundle, target):
    run = subprocess.run([sys.executable, "-c", SWEEP, bundle, target], capture_output=True, text=True, timeout=900)
    assert run.returncode == 0, run.stderr[-3000:]
    return json.loads(run.stdout)


def test_every_bit_flip_of_a_checksummed_chunk_is_refused(three_rows):
    bundle, chunk = three_rows
    size = os.path.getsize(chunk)
    for path, outcomes in sweep(bundle, chunk).items():
        # With the checksum, not even a flip the segment's own checks miss gets through.
        assert outcomes == {"VLM-7001": size}, path


def test_every_bit_flip_of_the_checksum_file_is_refused(three_rows):
    bundle, chunk = three_rows
    for path, outcomes in sweep(bundle, chunk + ".crc").items():
        assert outcomes == {"VLM-7001": 40}, path


@pytest.mark.parametrize("stored", ["three_rows", "declared"])
def test_bit_flips_of_a_chunk_without_checksum_are_caught_by_full_validation(stored, request):
    # A chunk written by hand has no checksum: a flipped value may read back as another valid
    # value, but nothing invalid reaches Python (neither what pyarrow's full validation refuses
    # nor a null in a field declared not nullable, as a flipped nullability bit would make) and
    # nothing foreign is raised.
    bundle, chunk = request.getfixturevalue(stored)
    drop_checksum(chunk)
    for path, outcomes in sweep(bundle, chunk).items():
        # The query layer reports a stream it cannot decode with its own operator code.
        allowed = {"VLM-7001", "same", "different"} | ({"VLM-6001"} if path.startswith("execute_plan") else set())
        assert set(outcomes) <= allowed, (path, outcomes)
        assert outcomes.get("VLM-7001", 0) > 0, (path, outcomes)


def test_checksum_file_is_written_with_every_chunk(three_rows):
    bundle, chunk = three_rows
    native.append_node_batch(bundle, PERSON, "person", ipc(pa.table({"name": ["x"], "age": pa.array([1], pa.int32()),
                                                                      "tags": pa.array([None], pa.list_(pa.string()))})))
    chunks = os.path.dirname(chunk)
    assert sorted(os.listdir(chunks)) == ["00000000.col", "00000000.col.crc", "00000001.col", "00000001.col.crc"]
    # The chunk's own bytes are those of any segment of its stream.
    stored = native.scan_node_store(bundle, PERSON, "person")[0]
    assert open(chunk, "rb").read()[24:24 + len(stored)] == stored
    assert native.read_column_segment_info(chunk)["payload_size"] == len(stored)


@pytest.mark.parametrize(
    "damage",
    [
        pytest.param(lambda path: os.truncate(path, 39), id="short"),
        pytest.param(lambda path: open(path, "ab").write(b"\0"), id="long"),
        pytest.param(lambda path: (os.remove(path), os.mkdir(path)), id="directory"),
        pytest.param(lambda path: (os.remove(path), os.mkfifo(path)), id="fifo"),
    ],
)
def test_a_damaged_checksum_file_is_refused_without_reading_the_chunk(three_rows, damage):
    bundle, chunk = three_rows
    damage(chunk + ".crc")
    assert error_text(lambda: native.scan_node_store(bundle, PERSON, "person")) == (
        f"VLM-7001: chunk checksum file is corrupt: {chunk}.crc"
    )


def test_a_replaced_chunk_no_longer_matches(three_rows):
    # A chunk replaced by another valid segment (a different table) fails the check everywhere.
    bundle, chunk = three_rows
    native.write_column_segment_from_ipc(chunk, ipc(pa.table({"name": ["mallory"]})))
    message = f"VLM-7001: column segment checksum mismatch: {chunk}"
    assert error_text(lambda: native.scan_node_store(bundle, PERSON, "person")) == message
    assert error_text(lambda: native.scan_node_store(bundle, PERSON, "person", snapshot_lsn=1)) == message
    assert error_text(lambda: native.scan_node_store_summary(bundle, PERSON, "person")) == message


@pytest.mark.parametrize("escape", ["../../outside/x.col", "/tmp/x.col"])
def test_append_refuses_a_manifest_the_readers_refuse(three_rows, escape):
    bundle, chunk = three_rows
    store = os.path.dirname(os.path.dirname(chunk))
    manifest_path = os.path.join(store, "_manifest.json")
    manifest = json.load(open(manifest_path))
    manifest["chunks"].insert(0, dict(manifest["chunks"][0], path=escape))
    with open(manifest_path, "w") as out:
        json.dump(manifest, out)
    before = sorted(os.listdir(os.path.dirname(chunk)))
    read = error_text(lambda: native.scan_node_store(bundle, PERSON, "person"))
    assert read == f'VLM-7001: store manifest lists a chunk outside the store directory: "{escape}"'
    appended = error_text(lambda: native.append_node_batch(bundle, PERSON, "person", ipc(pa.table({"name": ["x"]}))))
    assert appended == read
    assert sorted(os.listdir(os.path.dirname(chunk))) == before
    assert json.load(open(manifest_path)) == manifest
