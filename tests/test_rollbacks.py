"""Unfinished writes rolled back: in the writing process when a write is refused or fails, and by
the next writer when one died. A rollback removes what that write itself made and nothing that
other writers committed meanwhile, whatever the store object that wrote had seen of the store."""

import json
import os
import struct
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pyarrow as pa
import pytest

import velmoradb
from helpers import ipc
from velmoradb import _velmoradb_native as native

PERSON = "http://example.org/Person"
KNOWS = "http://example.org/knows"


def people(*names):
    return pa.table({"name": list(names), "age": pa.array([len(n) for n in names], pa.int64())})


def names_at(store, snapshot=None):
    return sorted(store.to_arrow(snapshot_lsn=snapshot).column("name").to_pylist())


@pytest.fixture
def db(tmp_path):
    db = velmoradb.connect(tmp_path / "db", create=True)
    db.node_store(PERSON, "person", create=True, key="name").append(people("ann", "bob"), token="first")
    db.edge_store(KNOWS, "knows", src_class_iri=PERSON, dst_class_iri=PERSON, create=True).append(
        pa.table({"src": pa.array([0], pa.uint64()), "dst": pa.array([1], pa.uint64())}))
    return db


def stale_store(db, kind):
    """A store object of another connection that has seen the store, then another writer's commit
    behind its back: what it noted of the store's end is stale."""
    other = velmoradb.connect(db.path)
    store = other.node_store(PERSON, "person") if kind == "node" else other.edge_store(KNOWS, "knows")
    store.stored_schema()  # the handle has read the manifest
    if kind == "node":
        db.node_store(PERSON, "person").append(people("cid"))
    else:
        db.edge_store(KNOWS, "knows").append(pa.table({"src": pa.array([1], pa.uint64()),
                                                       "dst": pa.array([0], pa.uint64())}))
    return store


REFUSED = [
    ("node", "a column's type drifts", {"name": ["dan"], "age": ["old"]}),
    ("node", "an extra column", {"name": ["dan"], "age": pa.array([3], pa.int64()), "city": ["Oslo"]}),
    ("edge", "an unknown endpoint", {"src": pa.array([0], pa.uint64()), "dst": pa.array([77], pa.uint64())}),
    ("edge", "endpoints of a wrong type", {"src": pa.array([0.5]), "dst": pa.array([1.0])}),
]


@pytest.mark.parametrize("kind, why, data", REFUSED, ids=[case[1] for case in REFUSED])
def test_a_refused_append_keeps_what_another_writer_committed(db, kind, why, data):
    store = stale_store(db, kind)
    before = store.to_arrow()
    with pytest.raises(velmoradb.VelmoraDbError):
        store.append(pa.table(data))
    assert store.to_arrow().equals(before)
    # The identifiers of the committed rows are not handed out again.
    fresh = store.bundle.node_store(PERSON, "person") if kind == "node" else None
    if fresh is not None:
        assert list(fresh.append(people("eve"))) == [3]
        assert names_at(fresh) == ["ann", "bob", "cid", "eve"]


CHILD = textwrap.dedent("""
    import os, sys
    import pyarrow as pa
    import velmoradb
    from velmoradb import store as store_module

    path, where = sys.argv[1], sys.argv[2]
    db = velmoradb.connect(path)
    person = db.node_store("http://example.org/Person", "person")
    person.stored_schema()
    print("ready", flush=True)
    sys.stdin.readline()  # another writer commits meanwhile
    original = store_module._Store._append_stream

    def dies(self, *args, **kwargs):
        if where == "after":
            original(self, *args, **kwargs)
        os._exit(9)

    store_module._Store._append_stream = dies
    person.append(pa.table({"name": ["zed"], "age": pa.array([3], pa.int64())}))
""")


@pytest.mark.parametrize("where", ["before", "after"])
def test_a_writer_killed_in_its_append_leaves_others_commits_to_recovery(db, where):
    child = subprocess.Popen([sys.executable, "-c", CHILD, db.path, where], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "ready\n", child.stderr.read()
    person = db.node_store(PERSON, "person")
    person.append(people("cid"))
    child.communicate("go\n", timeout=120)
    assert child.returncode == 9
    assert os.path.exists(os.path.join(db.path, "_journal"))
    assert list(person.append(people("dan"))) == [3]  # recovers first
    assert names_at(person) == ["ann", "bob", "cid", "dan"]
    assert not os.path.exists(os.path.join(db.path, "_journal"))


def test_a_native_append_made_while_a_write_is_open_survives_its_rollback(db):
    person = db.node_store(PERSON, "person")
    with pytest.raises(RuntimeError):
        with db.transaction():
            person.append(people("cid"))
            native.append_node_batch(db.path, PERSON, "person", ipc(people("dan")), 1)
            raise RuntimeError("the write fails")
    assert names_at(person) == ["ann", "bob", "dan"]
    # The rolled-back rows stay out of every later snapshot, and identifiers stay unique.
    person.append(people("eve"))
    assert names_at(person) == ["ann", "bob", "dan", "eve"]
    rows = person.to_arrow()
    assert len(np.unique(rows.column("nid").to_numpy())) == rows.num_rows


def plant_journal(db, body):
    data = body.encode()
    with open(os.path.join(db.path, "_journal"), "wb") as out:
        out.write(struct.pack("<8sII", b"VLMRJRN1", zlib.crc32(data), len(data)) + data)


def swap_naming(path, local_name="person"):
    return json.dumps({"lsn": 9, "commits": 9, "stores": [
        {"kind": "node", "iri": PERSON, "local_name": local_name, "next_id": 0,
         "swaps": [[["chunks/00000000.col"], [path]]]}]})


@pytest.mark.parametrize("body", [
    swap_naming("_manifest.json"),
    swap_naming("_key.json"),
    swap_naming("_tokens.json"),
    swap_naming("chunks/../_manifest.json"),
    swap_naming("chunks/00000000.col", local_name="../edges/knows"),
    '{"lsn": 9, "commits": 9, "stores": ' + "[" * 100000 + "]" * 100000 + "}",
], ids=["manifest", "key", "tokens", "climbs", "store outside", "nested"])
def test_a_planted_journal_naming_anything_but_chunk_files_is_refused(db, body):
    person = db.node_store(PERSON, "person")
    store_dir = os.path.join(db.path, "nodes", "person")
    before = sorted(os.listdir(store_dir))
    plant_journal(db, body)
    with pytest.raises(velmoradb.VelmoraDbError, match="VLM-9000: bundle journal file is corrupt"):
        person.append(people("cid"))
    assert sorted(os.listdir(store_dir)) == before
    assert names_at(person) == ["ann", "bob"]


def chunk_files(store_dir):
    return sorted(f"chunks/{name}" for name in os.listdir(os.path.join(store_dir, "chunks")) if name.endswith(".col"))


def listed_files(store_dir):
    with open(os.path.join(store_dir, "_manifest.json")) as file:
        return sorted(chunk["path"] for chunk in json.load(file)["chunks"])


@pytest.mark.parametrize("rewrite", [
    lambda person: person.delete([2]),
    lambda person: person.update([1], {"age": pa.array([9], pa.int64())}),
    lambda person: person.compact(target_rows=100),
])
def test_a_rewrite_after_an_interrupted_append_leaves_no_unlisted_chunk(db, rewrite):
    person = db.node_store(PERSON, "person")
    person.append(people("cid"))
    store_dir = os.path.join(db.path, "nodes", "person")
    manifest = os.path.join(store_dir, "_manifest.json")
    with open(manifest) as file:
        listed = file.read()
    # An append that died between its chunk and its manifest: the chunk in place, the manifest
    # that lists it still at its temporary name.
    native.append_node_batch(db.path, PERSON, "person", ipc(people("dan")), 1)
    os.rename(manifest, manifest + ".tmp")
    with open(manifest, "w") as file:
        file.write(listed)
    rewrite(person)
    assert chunk_files(store_dir) == listed_files(store_dir) or all(
        os.path.exists(os.path.join(store_dir, path + ".retired"))
        for path in set(chunk_files(store_dir)) - set(listed_files(store_dir)))
    native.append_node_batch(db.path, PERSON, "person", ipc(people("eve")), 1)
    person.append(people("fay"))
    assert "dan" not in names_at(person) and {"eve", "fay"} <= set(names_at(person))


def truncate(manifest):
    with open(manifest, "r+") as file:
        file.truncate(20)


def test_a_damaged_store_blocks_no_write_to_the_others(db):
    person = db.node_store(PERSON, "person")
    person.stored_schema()  # the handle has seen the store before the damage
    truncate(os.path.join(db.path, "nodes", "person", "_manifest.json"))
    with pytest.raises(velmoradb.VelmoraDbError):
        person.append(people("cid"))
    assert not os.path.exists(os.path.join(db.path, "_journal"))
    city = db.node_store("http://example.org/City", "city", create=True)
    city.append({"name": ["Oslo"]})
    assert city.to_arrow().column("name").to_pylist() == ["Oslo"]
