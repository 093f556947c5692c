"""Per-chunk access: the chunk list of a store's manifest, its schema, and single chunks read at a
snapshot with the engine's visibility rule, for node and edge stores alike."""

import json
import os

import pyarrow as pa
import pytest

from helpers import as_seen_at, ipc, write_chunk_by_hand
from velmoradb import _velmoradb_native as native
from velmoradb.chunks import Chunk, read_store_chunk, store_chunks, store_schema

U64 = pa.uint64()
STORES = {"node": ("http://example.org/Person", "person"), "edge": ("http://example.org/knows", "knows")}
SNAPSHOTS = [None, 0, 1, 3, 4, 5, 6, 7, 100]


def open_store(bundle, kind, create=False):
    iri, name = STORES[kind]
    opener = native.open_node_store if kind == "node" else native.open_edge_store
    return opener(bundle, iri, name, create=create)


def scan(bundle, kind, snapshot_lsn=None):
    iri, name = STORES[kind]
    scanner = native.scan_node_store if kind == "node" else native.scan_edge_store
    return [as_seen_at(pa.ipc.open_stream(stream).read_all(), snapshot_lsn)
            for stream in scanner(bundle, iri, name, snapshot_lsn)]


def rows(count, offset):
    values = list(range(offset, offset + count))
    return {"weight": pa.array(values, pa.int64()), "src": pa.array(values, U64), "dst": pa.array(values[::-1], U64)}


@pytest.fixture(params=["node", "edge"])
def populated(request, bundle):
    """A store of three chunks created at 1, 4 and 4 (the last of two batches), whose second
    chunk is rewritten to hold deletions and a row never created."""
    kind = request.param
    iri, name = STORES[kind]
    open_store(bundle, kind, create=True)
    append = native.append_node_batch if kind == "node" else native.append_edge_batch
    append(bundle, iri, name, ipc(pa.table(rows(3, 0))), created_lsn=1)
    append(bundle, iri, name, ipc(pa.table(rows(4, 3))), created_lsn=4)
    last = pa.table(rows(5, 7))
    append(bundle, iri, name, ipc(last.to_batches(max_chunksize=2)[:1] + pa.table(rows(3, 9)).to_batches()),
           created_lsn=4)
    second = scan(bundle, kind)[1]
    second = second.set_column(second.schema.get_field_index("_created_lsn"), "_created_lsn",
                               pa.array([2, None, 4, 4], U64))
    second = second.set_column(second.schema.get_field_index("_deleted_lsn"), "_deleted_lsn",
                               pa.array([5, 7, None, 4], U64))
    directory = "nodes" if kind == "node" else "edges"
    write_chunk_by_hand(os.path.join(bundle, directory, name, "chunks", "00000001.col"), ipc(second))
    return bundle, kind, iri, name


def test_chunk_list_is_the_manifest(populated):
    bundle, kind, iri, name = populated
    directory = "nodes" if kind == "node" else "edges"
    with open(os.path.join(bundle, directory, name, "_manifest.json"), encoding="utf-8") as file:
        manifest = json.load(file)
    key = "nid" if kind == "node" else "eid"
    expected = [Chunk(i, c["path"], c["row_count"], c[f"start_{key}"], c[f"end_{key}"])
                for i, c in enumerate(manifest["chunks"])]
    assert store_chunks(bundle, kind, iri, name) == expected
    assert [(c.start_id, c.end_id) for c in expected] == [(0, 3), (3, 7), (7, 12)]


@pytest.mark.parametrize("snapshot_lsn", SNAPSHOTS)
def test_chunks_read_one_by_one_are_the_scan(populated, snapshot_lsn):
    bundle, kind, iri, name = populated
    chunks = store_chunks(bundle, kind, iri, name)
    tables = [read_store_chunk(bundle, kind, iri, name, chunk, snapshot_lsn=snapshot_lsn) for chunk in chunks]
    expected = scan(bundle, kind, snapshot_lsn)
    assert len(tables) == len(expected) == 3
    for table, reference in zip(tables, expected):
        assert table.equals(reference, check_metadata=True)


def test_visibility_of_the_rewritten_chunk(populated):
    bundle, kind, iri, name = populated
    chunk = store_chunks(bundle, kind, iri, name)[1]
    visible = {lsn: read_store_chunk(bundle, kind, iri, name, chunk, snapshot_lsn=lsn).column("weight").to_pylist()
               for lsn in (1, 2, 4, 5, 7)}
    # created 2 and deleted 5; never created; created 4; created and deleted at 4
    assert visible == {1: [], 2: [3], 4: [3, 5], 5: [5], 7: [5]}
    assert read_store_chunk(bundle, kind, iri, name, chunk).column("weight").to_pylist() == [3, 4, 5, 6]


def test_schema_without_reading_rows(populated, tmp_path):
    bundle, kind, iri, name = populated
    assert store_schema(bundle, kind, iri, name) == scan(bundle, kind)[0].schema
    other = native.create_bundle(str(tmp_path / "empty"))["path"]
    open_store(other, kind, create=True)
    assert store_chunks(other, kind, iri, name) == []
    assert store_schema(other, kind, iri, name) is None


@pytest.mark.parametrize("chunk, error, text", [
    (Chunk(3, "chunks/00000003.col", 1, 12, 13), IndexError, "read_store_chunk() chunk 3 is beyond the 3 chunks"),
    (Chunk(1, "chunks/00000002.col", 5, 7, 12), ValueError,
     "read_store_chunk() chunk 1 of the store is 'chunks/00000001.col', not 'chunks/00000002.col'"),
])
def test_a_chunk_the_store_does_not_list_is_refused(populated, chunk, error, text):
    bundle, kind, iri, name = populated
    with pytest.raises(error) as info:
        read_store_chunk(bundle, kind, iri, name, chunk)
    assert str(info.value).startswith(text)


def test_store_errors_are_the_engine_errors(populated):
    bundle, kind, iri, name = populated
    chunk = store_chunks(bundle, kind, iri, name)[0]
    missing = "VLM-7012: node store not found for class" if kind == "node" else "VLM-7022: edge store not found"
    for call in (lambda: store_chunks(bundle, kind, iri, "absent"),
                 lambda: read_store_chunk(bundle, kind, iri, "absent", chunk),
                 lambda: store_schema(bundle, kind, iri, "absent")):
        with pytest.raises(native.VelmoraDbError, match=f"^{missing}"):
            call()
    with pytest.raises(native.VelmoraDbError, match="^VLM-70[12]3: "):
        store_chunks(bundle, kind, iri + "/other", name)
    directory = "nodes" if kind == "node" else "edges"
    os.remove(os.path.join(bundle, directory, name, chunk.path))
    with pytest.raises(native.VelmoraDbError, match="^VLM-9000: "):
        read_store_chunk(bundle, kind, iri, name, chunk)
    with pytest.raises(ValueError, match="argument 'kind' must be 'node' or 'edge', not 'nodes'"):
        store_chunks(bundle, "nodes", iri, name)


def test_threads_read_chunks_side_by_side(populated):
    """Chunk reads run without the interpreter lock; threads get the same tables as one reader."""
    from concurrent.futures import ThreadPoolExecutor

    bundle, kind, iri, name = populated
    work = [(chunk, lsn) for chunk in store_chunks(bundle, kind, iri, name) for lsn in SNAPSHOTS] * 8
    with ThreadPoolExecutor(4) as pool:
        tables = list(pool.map(lambda item: read_store_chunk(bundle, kind, iri, name, item[0],
                                                             snapshot_lsn=item[1]), work))
    for (chunk, lsn), table in zip(work, tables):
        assert table.equals(scan(bundle, kind, lsn)[chunk.index])


def test_store_objects_read_their_chunks(tmp_path):
    import velmoradb

    with velmoradb.connect(tmp_path / "db", create=True) as db:
        people = db.node_store("http://example.org/Person", "person", create=True)
        for lsn, names in enumerate([["a", "b"], ["c"], ["d", "e", "f"]], start=1):
            people.append({"name": names}, created_lsn=lsn)
        chunks = people.chunks()
        assert [(c.index, c.row_count, c.start_id, c.end_id) for c in chunks] == [(0, 2, 0, 2), (1, 1, 2, 3),
                                                                                   (2, 3, 3, 6)]
        for snapshot in [None, 1, 2, 3]:
            parts = [people.read_chunk(c, snapshot_lsn=snapshot) for c in chunks]
            assert pa.concat_tables(parts).equals(people.to_arrow(snapshot_lsn=snapshot))
