"""Byte builders shared by the test files."""

import contextlib
import json
import os
import struct
import zlib

import pyarrow as pa
import pytest

from velmoradb import _velmoradb_native as native


def ipc(table_or_batches, schema=None):
    """Arrow IPC stream bytes of a table, or of a list of batches (with `schema` when empty)."""
    if isinstance(table_or_batches, pa.Table):
        batches, schema = table_or_batches.to_batches(), table_or_batches.schema
    else:
        batches = table_or_batches
        schema = schema or batches[0].schema
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, schema) as writer:
        for batch in batches:
            writer.write_batch(batch)
    return sink.getvalue().to_pybytes()


def as_seen_at(table, snapshot_lsn):
    """A native scan's rows as the package and the query layer read them at `snapshot_lsn`: a
    `_deleted_lsn` past the snapshot (a delete made later) reads as null."""
    if snapshot_lsn is None or "_deleted_lsn" not in table.column_names:
        return table
    import pyarrow.compute as pc

    at = table.schema.get_field_index("_deleted_lsn")
    deleted = table.column(at)
    later = pc.fill_null(pc.greater(deleted, pa.scalar(snapshot_lsn, pa.uint64())), False)
    return table.set_column(at, table.schema.field(at), pc.if_else(later, pa.scalar(None, pa.uint64()), deleted))


def drop_checksum(chunk):
    """Makes the chunk file `chunk` one written by hand: without the checksum file the engine keeps
    beside every chunk it writes, readers validate the chunk in full instead."""
    with contextlib.suppress(FileNotFoundError):
        os.remove(os.fspath(chunk) + ".crc")


def write_chunk_by_hand(chunk, stream, codec="none"):
    """Replaces a store's chunk file by a segment of `stream` that the store did not write."""
    native.write_column_segment_from_ipc(os.fspath(chunk), stream, codec)
    drop_checksum(chunk)


def rewrite_segment_payload(path, payload, rows=0, batches=0):
    """Replaces the payload of the stored segment at `path` by raw bytes, with a consistent footer
    (and, for a chunk, without its checksum file)."""
    drop_checksum(path)
    with open(path, "rb") as source:
        header = source.read(24)
    footer = json.dumps({"format_version": 1, "codec": "none", "row_count": rows, "batch_count": batches,
                         "schema": "raw", "uncompressed_size": len(payload), "payload_size": len(payload)},
                        separators=(",", ":")).encode()
    with open(path, "wb") as out:
        out.write(header + payload + footer + struct.pack("<QI", 24 + len(payload), zlib.crc32(footer)))


def broken_after_first_batch(first, second):
    """A stream of two batches that breaks off inside the second one."""
    schema = first.schema
    return ipc([first, second], schema)[: len(ipc([first], schema)) - 8 + 40]


def error_text(call):
    """The text of the VelmoraDbError that `call()` raises."""
    with pytest.raises(native.VelmoraDbError) as info:
        call()
    return str(info.value)
