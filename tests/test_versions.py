"""The bundle's clock, deletes, updates, transactions, compaction and vacuum, read back through
the package, the native scans, the query layer and Dask at every snapshot."""

import os
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pytest

import velmoradb
from velmoradb import _velmoradb_native as native
from velmoradb._versions import decode_journal, encode_journal

PERSON = "http://example.org/Person"
CITY = "http://example.org/City"
KNOWS = "http://example.org/knows"


def errors(call):
    with pytest.raises(native.VelmoraDbError) as caught:
        call()
    return str(caught.value)


@pytest.fixture
def db(tmp_path):
    return velmoradb.connect(tmp_path / "db", create=True)


@pytest.fixture
def graph(db):
    """Five people (lsn 1), knows edges 0->1, 1->2, 2->3, 3->4 (lsn 2)."""
    people = db.node_store(PERSON, "Person", create=True)
    knows = db.edge_store(KNOWS, "KNOWS", src_class_iri=PERSON, dst_class_iri=PERSON, create=True)
    people.append(pa.table({"name": ["ann", "bob", "cid", "dan", "eve"], "city": ["Oslo"] * 5,
                            "age": pa.array([30, 31, 32, 33, 34], pa.int64())}))
    knows.append(pa.table({"src": pa.array([0, 1, 2, 3], pa.uint64()), "dst": pa.array([1, 2, 3, 4], pa.uint64()),
                           "since": pa.array([2000, 2001, 2002, 2003], pa.int64())}))
    return db, people, knows


def native_rows(db, store, snapshot):
    scan = native.scan_node_store if store.kind == "node" else native.scan_edge_store
    streams = scan(db.path, store.iri, store.local_name, snapshot)
    tables = [pa.ipc.open_stream(s).read_all() for s in streams]
    return pa.concat_tables(tables) if tables else None


def dask_rows(db, store, snapshot):
    pytest.importorskip("dask.dataframe")
    from velmoradb import dask as vdask

    return pa.Table.from_pandas(vdask.read_store(db.path, store.kind, store.iri, store.local_name,
                                                 snapshot_lsn=snapshot).compute(), preserve_index=False)


def chunk_rows(db, store, snapshot):
    return pa.concat_tables([store.read_chunk(c, snapshot_lsn=snapshot) for c in store.chunks()])


READERS = {
    "package": lambda db, store, snapshot: store.to_arrow(snapshot_lsn=snapshot),
    "native": native_rows,
    "chunks": chunk_rows,
    "dask": dask_rows,
}


def people_at(reader, db, store, snapshot):
    table = READERS[reader](db, store, snapshot)
    return sorted(zip(table.column("nid").to_pylist(), table.column("city").to_pylist()))


# --- the clock -----------------------------------------------------------------------------


def test_the_clock_counts_writes_and_one_append_takes_one_number(db):
    people = db.node_store(PERSON, "Person", create=True)
    assert db.lsn == 0
    people.append(pa.table({"name": ["a", "b", "c", "d", "e"]}), chunk_rows=2)
    assert db.lsn == 1
    assert len(people.chunks()) == 3
    assert set(people.to_arrow().column("_created_lsn").to_pylist()) == {1}
    people.append({"name": ["f"]})
    assert db.lsn == 2
    people.append({"name": ["g"]}, created_lsn=10)
    assert db.lsn == 10
    before = people.chunks()
    assert errors(lambda: people.append({"name": ["h"]}, created_lsn=9)) == (
        "VLM-7011: lsn 9 is below the bundle's clock 10")
    assert people.chunks() == before and db.lsn == 10


@pytest.mark.parametrize("write", [
    lambda people: people.append({"name": ["h"]}, created_lsn=2**64 - 1),
    lambda people: people.append({"name": ["h"]}, created_lsn=2**64),
    lambda people: people.delete([0], lsn=2**64 - 1),
    lambda people: people.update([0], {"name": ["h"]}, lsn=2**64 - 1),
])
def test_a_number_that_leaves_no_room_for_the_next_write_is_refused(db, write):
    people = db.node_store(PERSON, "Person", create=True)
    people.append({"name": ["a"]}, created_lsn=2**64 - 2)
    assert "leaves no number for a later write" in errors(lambda: write(people))
    assert db.lsn == 2**64 - 2 and people.to_arrow().column("name").to_pylist() == ["a"]
    # The clock is at the last number a write may take: the next write is refused, not wrapped.
    assert "leaves no number for another write" in errors(lambda: people.append({"name": ["i"]}))
    assert people.delete([0], lsn=2**64 - 2) == 1


def test_package_reads_default_to_the_clock(db):
    people = db.node_store(PERSON, "Person", create=True)
    people.append({"name": ["a"]})
    # A native append beyond the clock is stored but not yet part of any package read by default.
    native.append_node_batch(db.path, PERSON, "Person", _ipc(pa.table({"name": ["b"]})), created_lsn=5)
    assert people.to_arrow().column("name").to_pylist() == ["a"]
    assert db.query("MATCH (p:Person) RETURN p.name AS name", class_iri_prefix="http://example.org/").num_rows == 1


PAST_THE_CLOCK = {
    "to_arrow": lambda db, people, s: people.to_arrow(snapshot_lsn=s),
    "to_arrow columns": lambda db, people, s: people.to_arrow(columns=["name"], snapshot_lsn=s),
    "scan": lambda db, people, s: people.scan(snapshot_lsn=s).read_all(),
    "read_chunk": lambda db, people, s: people.read_chunk(people.chunks()[0], snapshot_lsn=s),
    "take": lambda db, people, s: people.take([0], snapshot_lsn=s),
    "query": lambda db, people, s: db.query("MATCH (p:Person) RETURN p.name AS name", snapshot_lsn=s,
                                            class_iri_prefix="http://example.org/"),
    "dask": lambda db, people, s: dask_rows(db, people, s),
}


@pytest.mark.parametrize("read", sorted(PAST_THE_CLOCK))
def test_a_snapshot_past_the_clock_is_refused(db, read):
    # Rows under a number past the clock belong to a write still open (here: a native append at
    # 5 standing for it); the number may later show other rows, so no package read takes it.
    people = db.node_store(PERSON, "Person", create=True)
    people.append({"name": ["a"]})
    native.append_node_batch(db.path, PERSON, "Person", _ipc(pa.table({"name": ["b"]})), created_lsn=5)
    assert errors(lambda: PAST_THE_CLOCK[read](db, people, 5)) == (
        "VLM-9000: snapshot_lsn 5 is past the bundle's clock (1): no write has committed under that number yet")
    assert PAST_THE_CLOCK[read](db, people, 1).num_rows == 1
    # The native module keeps its answer: it reads what is stored at any number.
    assert native_rows(db, people, 5).num_rows == 2
    # The transaction open on this thread reads its own rows at its number.
    with db.transaction() as tx:
        people.append({"name": ["c"]})
        assert PAST_THE_CLOCK[read](db, people, tx.lsn).num_rows >= 1
    assert PAST_THE_CLOCK[read](db, people, tx.lsn).num_rows >= 1


def test_a_bundle_never_written_by_the_package_reads_whole(db):
    native.open_node_store(db.path, PERSON, "Person", create=True)
    native.append_node_batch(db.path, PERSON, "Person", _ipc(pa.table({"name": ["b"]})), created_lsn=7)
    assert db.lsn == 0
    assert db.node_store(PERSON, "Person").to_arrow().num_rows == 1


def test_the_clock_is_shared_across_processes(db):
    db.node_store(PERSON, "Person", create=True).append({"name": ["a"]})
    script = ("import sys, velmoradb\n"
              "db = velmoradb.connect(sys.argv[1])\n"
              "s = db.node_store(sys.argv[2], 'Person')\n"
              "for i in range(3): s.append({'name': ['x']})\n"
              "print(db.lsn)\n")
    out = subprocess.run([sys.executable, "-c", script, db.path, PERSON], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "4"
    assert db.lsn == 4


def _fifo(path):
    os.remove(path)
    os.mkfifo(path)


def _dangling(path):
    os.remove(path)
    os.symlink(path + ".gone", path)


def _rewrite(change):
    def damage(path):
        with open(path, "rb") as file:
            data = file.read()
        with open(path, "wb") as file:
            file.write(change(data))
    return damage


CLOCK_DAMAGE = {
    "truncated": (_rewrite(lambda b: b[:-1]), "bundle clock file is corrupt"),
    "bit flipped": (_rewrite(lambda b: b[:8] + bytes([b[8] ^ 1]) + b[9:]), "bundle clock file is corrupt"),
    "garbage": (_rewrite(lambda b: b"x" * len(b)), "bundle clock file is corrupt"),
    "fifo": (_fifo, "not a regular file"),
    "dangling link": (_dangling, "bundle clock file is a link to nothing"),
}


def _engine_query(db):
    from velmoradb import _velmoradb_ext as ext

    capsule = ext.run_query(db.path, "MATCH (p:Person) RETURN p.name AS name", class_iri_prefix="http://example.org/")
    return pa.RecordBatchReader._import_from_c_capsule(capsule).read_all()


@pytest.mark.parametrize("damage", sorted(CLOCK_DAMAGE))
def test_a_damaged_clock_is_refused_by_every_read_and_write(db, damage):
    people = db.node_store(PERSON, "Person", create=True)
    people.append({"name": ["a", "b"]})
    people.delete([1])
    clock = os.path.join(db.path, "_clock")
    make, message = CLOCK_DAMAGE[damage]
    make(clock)
    expected = f"VLM-9000: {message}: {clock}"
    for call in (people.to_arrow, lambda: _engine_query(db), lambda: people.append({"name": ["c"]}),
                 lambda: people.delete([0]), lambda: db.lsn):
        assert errors(call) == expected
    # Nothing was written past the damage.
    assert native_rows(db, people, None).num_rows == 2


def test_a_damaged_journal_is_refused():
    for damage in (lambda b: b[:-1], lambda b: b[:8] + bytes([b[8] ^ 1]) + b[9:], lambda b: b"x" * len(b)):
        journal = encode_journal(4, 2, [])
        assert decode_journal(journal, "j") == (4, 2, [])
        with pytest.raises(native.VelmoraDbError, match="VLM-9000: bundle journal file is corrupt"):
            decode_journal(damage(journal), "j")


def test_a_lost_clock_is_rebuilt_from_the_stores(db):
    # Without its clock the bundle must not read as never written: deleted rows would come back
    # and the next write would take a number that old snapshots already show.
    people = db.node_store(PERSON, "Person", create=True)
    people.append({"name": ["a", "b", "c"]})
    people.delete([1])
    people.update([2], {"name": ["C"]})
    assert db.lsn == 3
    os.remove(os.path.join(db.path, "_clock"))
    assert db.lsn == 3
    assert sorted(people.to_arrow().column("name").to_pylist()) == ["C", "a"]
    assert sorted(_engine_query(db).column("name").to_pylist()) == ["C", "a"]
    people.append({"name": ["d"]})
    assert db.lsn == 4 and os.path.exists(os.path.join(db.path, "_clock"))
    assert sorted(people.to_arrow(snapshot_lsn=3).column("name").to_pylist()) == ["C", "a"]
    assert sorted(people.to_arrow(snapshot_lsn=1).column("name").to_pylist()) == ["a", "b", "c"]


def test_engine_queries_without_a_snapshot_read_at_the_clock(db):
    # The engine's own query entry point, as any client calls it: an updated row comes back
    # once, at its new value; a deleted one not at all; rows of an open write stay hidden.
    people = db.node_store(PERSON, "Person", create=True)
    people.append({"name": ["a", "b", "c"]})
    people.delete([1])
    people.update([2], {"name": ["C"]})
    assert sorted(_engine_query(db).column("name").to_pylist()) == ["C", "a"]
    other = velmoradb.connect(db.path)
    with db.transaction():
        people.append({"name": ["open"]})
        assert sorted(_engine_query(other).column("name").to_pylist()) == ["C", "a"]
    assert sorted(_engine_query(other).column("name").to_pylist()) == ["C", "a", "open"]


def test_the_first_write_sets_the_clock_before_its_rows_land(db):
    # A bundle filled by native appends alone has no clock; the first transaction sets it before
    # it writes, so that a reader meanwhile does not take the transaction's rows for committed.
    native.open_node_store(db.path, PERSON, "Person", create=True)
    native.append_node_batch(db.path, PERSON, "Person", _ipc(pa.table({"name": ["b"]})), created_lsn=7)
    people = db.node_store(PERSON, "Person")
    reader = velmoradb.connect(db.path).node_store(PERSON, "Person")
    with db.transaction() as tx:
        people.append({"name": ["c"]})
        assert tx.lsn == 8
        assert reader.to_arrow().column("name").to_pylist() == ["b"]
    assert reader.to_arrow().column("name").to_pylist() == ["b", "c"]


def test_an_open_delete_does_not_show_its_number(graph):
    db, people, _ = graph
    reader = velmoradb.connect(db.path)
    readers = {
        "package": lambda: reader.node_store(PERSON, "Person").to_arrow(columns=["name", "_deleted_lsn"]),
        "query": lambda: reader.query("MATCH (p:Person) RETURN p.name AS name, p._deleted_lsn AS gone",
                                      class_iri_prefix="http://example.org/"),
    }
    with db.transaction() as tx:
        people.delete([1], detach=True)
        for read in readers.values():
            table = read()
            assert table.num_rows == 5 and table.column(1).null_count == 5
    for read in readers.values():
        assert read().num_rows == 4
    # At an older snapshot the row was not deleted yet, and reads so.
    old = people.to_arrow(snapshot_lsn=2)
    assert old.num_rows == 5 and old.column("_deleted_lsn").null_count == 5
    assert people.to_arrow(snapshot_lsn=tx.lsn - 1, columns=["_deleted_lsn"]).column(0).null_count == 5


@pytest.mark.parametrize("planted", ["dangling link", "fifo"])
def test_a_planted_write_lock_is_refused_and_nothing_is_created_outside(db, tmp_path, planted):
    people = db.node_store(PERSON, "Person", create=True)
    people.append({"name": ["a"]})
    lock = os.path.join(db.path, "_write.lock")
    outside = tmp_path / "outside"
    os.remove(lock)
    if planted == "fifo":
        os.mkfifo(lock)
    else:
        os.symlink(outside, lock)
    message = errors(lambda: people.append({"name": ["b"]}))
    assert message.startswith("VLM-9000: ") and lock in message
    assert not outside.exists() and people.to_arrow().num_rows == 1


@pytest.mark.parametrize("name", ["_journal", "nodes/Person/_manifest.json"])
def test_a_fifo_among_the_trusted_files_is_refused_without_waiting(db, name):
    people = db.node_store(PERSON, "Person", create=True)
    people.append({"name": ["a"]})
    path = os.path.join(db.path, name)
    if os.path.exists(path):
        os.remove(path)
    os.mkfifo(path)
    # The engine calls a manifest that is no regular file missing; either way it names the file.
    message = errors(lambda: people.append({"name": ["b"]}))
    assert ("not a regular file" in message or "manifest missing" in message) and path in message


def _ipc(table):
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table)
    return sink.getvalue().to_pybytes()


# --- deletes -------------------------------------------------------------------------------


@pytest.mark.parametrize("reader", sorted(READERS))
def test_deletes_and_updates_show_at_their_snapshots_only(graph, reader):
    db, people, knows = graph
    assert knows.delete([3]) == 1  # lsn 3: the edge 3->4
    assert people.delete([4]) == 1  # lsn 4: eve, now without edges
    assert people.update([1], {"city": ["Rome"]}) == 1  # lsn 5
    start = [(i, "Oslo") for i in range(5)]
    assert people_at(reader, db, people, 3) == start
    assert people_at(reader, db, people, 4) == start[:4]
    assert people_at(reader, db, people, 5) == [(0, "Oslo"), (1, "Rome"), (2, "Oslo"), (3, "Oslo")]
    assert people_at(reader, db, people, None if reader != "native" else 5) == people_at(reader, db, people, 5)
    assert READERS[reader](db, knows, 2).num_rows == 4
    assert READERS[reader](db, knows, 3).column("eid").to_pylist() == [0, 1, 2]


def test_a_delete_counts_rows_newly_deleted_and_keeps_their_first_number(graph):
    db, people, knows = graph
    assert knows.delete([0, 1, 99]) == 2
    assert knows.delete(np.array([1, 2], np.uint64)) == 1
    table = knows.to_arrow(snapshot_lsn=0 + 2)
    assert table.num_rows == 4
    deleted = dict(zip(*native_rows(db, knows, None).select(["eid", "_deleted_lsn"]).to_pydict().values()))
    assert deleted == {0: 3, 1: 3, 2: 4, 3: None}


def test_a_node_with_live_edges_is_kept_unless_detached(graph):
    db, people, knows = graph
    other = db.edge_store("http://example.org/livesIn", "LIVES_IN", src_class_iri=PERSON, dst_class_iri=CITY,
                          create=True)
    loose = db.edge_store("http://example.org/likes", "LIKES", create=True)
    other.append({"src": pa.array([4], pa.uint64()), "dst": pa.array([2], pa.uint64())})  # dst 2 is a city
    loose.append({"src": pa.array([4], pa.uint64()), "dst": pa.array([2], pa.uint64())})
    lsn = db.lsn
    text = errors(lambda: people.delete([2]))
    assert text.startswith("VLM-7011: node 'Person' rows are still referenced by live edges of edge store ")
    assert "KNOWS" in text or "LIKES" in text
    assert db.lsn == lsn and people.to_arrow().num_rows == 5
    assert people.delete([2], detach=True) == 1
    assert db.lsn == lsn + 1
    assert knows.to_arrow().column("eid").to_pylist() == [0, 3]
    assert loose.to_arrow().num_rows == 0  # no declared classes: its dst 2 is taken as this node
    assert other.to_arrow().num_rows == 1  # dst declared as another class
    assert set(knows.to_arrow(snapshot_lsn=lsn + 1).column("eid").to_pylist()) == {0, 3}
    assert knows.to_arrow(snapshot_lsn=lsn).num_rows == 4


# --- updates -------------------------------------------------------------------------------


def test_updates_keep_identity_and_adjacency(graph):
    db, people, knows = graph
    prefix = "http://example.org/"
    query = "MATCH (a:Person)-[k:KNOWS]->(b:Person) WHERE a.name = 'bob' RETURN b.name AS name, b.city AS city, k.since AS since"
    people.update(pa.array([2], pa.uint64()), pa.table({"city": ["Rome"], "age": pa.array([40], pa.int32())}))
    knows.update([1], {"since": [1999]})
    result = db.query(query, class_iri_prefix=prefix).to_pylist()
    assert result == [{"name": "cid", "city": "Rome", "since": 1999}]
    old = db.query(query, class_iri_prefix=prefix, snapshot_lsn=2).to_pylist()
    assert old == [{"name": "cid", "city": "Oslo", "since": 2001}]
    row = people.to_arrow().filter(pa.compute.equal(people.to_arrow().column("nid"), 2)).to_pylist()[0]
    assert (row["name"], row["city"], row["age"], row["_created_lsn"]) == ("cid", "Rome", 40, 3)
    # A second update of the same row leaves each version at its own snapshot.
    people.update([2], {"city": ["Lima"]})
    cities = [people_at("package", db, people, s)[2][1] for s in (2, 3, 4, 5)]
    assert cities == ["Oslo", "Rome", "Rome", "Lima"]
    assert people.to_arrow().num_rows == 5


@pytest.mark.parametrize("data, message", [
    ({"age": [1.5]}, "update column 'age' cannot be cast losslessly from double to int64"),
    ({"nid": pa.array([1], pa.uint64())}, "update cannot change column 'nid'"),
    ({"height": [1]}, "update column 'height' is not a column of node store 'Person'"),
    ({"city": ["a", "b"]}, "update data holds 2 rows for 1 nids"),
])
def test_an_update_that_cannot_apply_writes_nothing(graph, data, message):
    db, people, _ = graph
    before = (db.lsn, people.chunks())
    assert errors(lambda: people.update([1], data)) == f"VLM-7011: {message}"
    assert (db.lsn, people.chunks()) == before


def test_deleted_rows_cannot_be_updated(graph):
    db, people, knows = graph
    people.delete([4], detach=True)
    assert errors(lambda: people.update([3, 4], {"city": ["x", "y"]})) == (
        "VLM-7011: node 4 is not a live row of store 'Person'")
    assert set(people.to_arrow().column("city").to_pylist()) == {"Oslo"}


# --- transactions --------------------------------------------------------------------------


def test_a_transaction_commits_everything_under_one_number(graph):
    db, people, knows = graph
    with db.transaction() as tx:
        assert tx.lsn == 3
        new = people.append({"name": ["fay"], "city": ["Bern"], "age": pa.array([20], pa.int64())})
        knows.append({"src": pa.array([new.start], pa.uint64()), "dst": pa.array([0], pa.uint64()),
                      "since": pa.array([2020], pa.int64())})
        people.update([0], {"city": ["Bern"]})
        knows.delete([0])
        assert db.lsn == 2  # nothing published yet
        assert people.to_arrow().num_rows == 5
    assert db.lsn == 3
    assert people.to_arrow().num_rows == 6
    assert set(knows.to_arrow().column("_created_lsn").to_pylist()) == {2, 3}
    assert set(native_rows(db, knows, 3).column("eid").to_pylist()) == {1, 2, 3, 4}


def test_a_transaction_that_raises_leaves_nothing_even_after_later_writes(graph):
    db, people, knows = graph
    manifests = _manifests(db)
    with pytest.raises(RuntimeError):
        with db.transaction():
            people.append({"name": ["ghost"], "city": ["Nowhere"], "age": pa.array([1], pa.int64())})
            people.update([0], {"city": ["Nowhere"]})
            knows.delete([0, 1])
            raise RuntimeError("stop")
    assert _manifests(db) == manifests and db.lsn == 2
    people.append({"name": ["fay"], "city": ["Bern"], "age": pa.array([20], pa.int64())})  # takes number 3 again
    for snapshot in (3, 100):
        table = native_rows(db, people, snapshot)
        assert "ghost" not in table.column("name").to_pylist() and "Nowhere" not in table.column("city").to_pylist()
        assert native_rows(db, knows, snapshot).num_rows == 4
    assert _chunk_files(db) == _listed_files(db)


def _manifests(db):
    out = {}
    for kind in ("nodes", "edges"):
        for name in os.listdir(os.path.join(db.path, kind)):
            with open(os.path.join(db.path, kind, name, "_manifest.json")) as f:
                out[(kind, name)] = f.read()
    return out


def _listed_files(db):
    import json

    listed = set()
    for (kind, name), text in _manifests(db).items():
        listed |= {os.path.join(kind, name, c["path"]) for c in json.loads(text)["chunks"]}
    return listed


def _chunk_files(db):
    found = set()
    for kind in ("nodes", "edges"):
        for name in os.listdir(os.path.join(db.path, kind)):
            directory = os.path.join(db.path, kind, name, "chunks")
            found |= {os.path.join(kind, name, "chunks", f) for f in os.listdir(directory) if f.endswith(".col")}
    return found


# --- compaction and vacuum -----------------------------------------------------------------


def test_compaction_keeps_every_snapshot_and_vacuum_removes_only_unlisted_files(graph):
    db, people, knows = graph
    for i in range(30):
        people.append({"name": [f"p{i}"], "city": ["Oslo"], "age": pa.array([i], pa.int64())})
    people.delete([5, 6], )
    people.update([7, 0], {"city": ["Rome", "Lima"]})
    snapshots = range(0, db.lsn + 1)
    before = {s: people.to_arrow(snapshot_lsn=s).sort_by("nid") for s in snapshots}
    whole = native_rows(db, people, None).sort_by([("nid", "ascending"), ("_created_lsn", "ascending")])
    chunks = len(people.chunks())
    assert people.compact(target_rows=16) > 0
    assert len(people.chunks()) < chunks
    for s in snapshots:
        assert people.to_arrow(snapshot_lsn=s).sort_by("nid").equals(before[s])
    assert native_rows(db, people, None).sort_by([("nid", "ascending"), ("_created_lsn", "ascending")]).equals(whole)
    # Appends go on past the names compaction left behind, natively and through the package.
    native.append_node_batch(db.path, PERSON, "Person", _ipc(people.to_arrow().select(["name", "city", "age"]).slice(0, 1)),
                             created_lsn=db.lsn + 1)
    people.append({"name": ["last"], "city": ["Oslo"], "age": pa.array([1], pa.int64())})
    assert db.vacuum(older_than=3600) == 0
    assert _chunk_files(db) > _listed_files(db)
    assert db.vacuum(older_than=0) > 0
    assert _chunk_files(db) == _listed_files(db)
    for s in snapshots:
        assert people.to_arrow(snapshot_lsn=s).sort_by("nid").equals(before[s])
    knows.compact()
    result = db.query("MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.name AS a, b.name AS b ORDER BY a",
                      class_iri_prefix="http://example.org/").to_pylist()
    assert result[0] == {"a": "ann", "b": "bob"} and len(result) == 4


@pytest.mark.parametrize("changes", [
    [("update", [1], {"since": [1999]})],
    [("update", [0], {"since": [1990]}), ("update", [0], {"since": [1991]}), ("delete", [3])],
    [("delete", [2]), ("update", [1, 3], {"since": [1, 3]})],
], ids=["one update", "two updates of one edge and a delete", "delete then update"])
def test_an_edge_store_compacted_after_edge_updates_answers_at_every_snapshot(graph, changes):
    # Compaction merges an older version's fresh place into the chunk of the edge it names.
    db, people, knows = graph
    for change in changes:
        getattr(knows, change[0])(*change[1:])
    query = ("MATCH (a:Person)-[k:KNOWS]->(b:Person) RETURN id(k) AS k, a.name AS a, b.name AS b, k.since AS since "
             "ORDER BY k")
    walks = "MATCH (a:Person)-[:KNOWS*1..4]->(b:Person) RETURN a.name AS a, b.name AS b ORDER BY a, b"
    snapshots = range(2, db.lsn + 1)
    before = {s: (db.query(query, class_iri_prefix="http://example.org/", snapshot_lsn=s).to_pylist(),
                  db.query(walks, class_iri_prefix="http://example.org/", snapshot_lsn=s).to_pylist()) for s in snapshots}
    assert knows.compact() > 0
    assert len(knows.chunks()) == 1
    for s in snapshots:
        after = (db.query(query, class_iri_prefix="http://example.org/", snapshot_lsn=s).to_pylist(),
                 db.query(walks, class_iri_prefix="http://example.org/", snapshot_lsn=s).to_pylist())
        assert after == before[s], s
    # The stored rows agree: each live edge once, at its latest values.
    live = knows.to_arrow().sort_by("eid")
    assert [row["k"] for row in before[db.lsn][0]] == live.column("eid").to_pylist()
    assert [row["since"] for row in before[db.lsn][0]] == live.column("since").to_pylist()


def test_writers_on_threads_with_deletes_all_land(db):
    import threading

    people = db.node_store(PERSON, "Person", create=True)
    people.append({"name": [f"n{i}" for i in range(40)]})
    failures = []

    def write(worker):
        try:
            for i in range(5):
                people.append({"name": [f"w{worker}-{i}"]})
                people.delete([worker * 5 + i])
        except Exception as error:  # pragma: no cover - reported below
            failures.append(error)

    threads = [threading.Thread(target=write, args=(w,)) for w in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures
    assert db.lsn == 1 + 4 * 10
    names = people.to_arrow().column("name").to_pylist()
    assert len(names) == 40 + 20 - 20
    assert sum(name.startswith("w") for name in names) == 20


def test_every_bundle_object_of_the_directory_joins_the_open_transaction(graph):
    db, people, knows = graph
    other = velmoradb.connect(db.path)
    with db.transaction() as tx:
        # Another object of the same bundle on this thread joins instead of waiting on the lock.
        other.node_store(PERSON, "Person").delete([4], detach=True)
        with pytest.raises(ValueError, match="a transaction is already open"):
            other.transaction()
        for call in (people.compact, lambda: db.vacuum(older_than=0)):
            with pytest.raises(ValueError, match="cannot run inside a transaction"):
                call()
    assert tx.lsn == db.lsn == 3
    assert people.to_arrow().num_rows == 4 and knows.to_arrow().num_rows == 3


def test_a_rolled_back_append_token_does_not_match_a_later_chunk(db):
    people = db.node_store(PERSON, "Person", create=True)
    people.append({"name": ["a"]})
    with pytest.raises(RuntimeError):
        with db.transaction():
            people.append({"name": ["lost"]}, token="task-1")
            raise RuntimeError("stop")
    people.append({"name": ["b"]})  # the same size, at the same identifiers the lost one had
    again = people.append({"name": ["lost"]}, token="task-1")
    assert list(again) == [2]
    assert people.to_arrow().column("name").to_pylist() == ["a", "b", "lost"]


@pytest.mark.parametrize("first_nullable", [False, True])
def test_chunks_differing_only_in_nullability_are_stored_alike(db, first_nullable):
    people = db.node_store(PERSON, "Person", create=True)

    def table(nullable, names):
        return pa.table({"name": pa.array(names, pa.string())},
                        schema=pa.schema([pa.field("name", pa.string(), nullable=nullable)]))

    people.append(table(first_nullable, ["a", "b"]))
    people.append(table(not first_nullable, ["c"]))
    stored = people.stored_schema()
    assert all(people.read_chunk(c).schema.equals(stored) for c in people.chunks())
    assert people.to_arrow(columns=["name"]).column("name").to_pylist() == ["a", "b", "c"]
    assert people.update([2], {"name": ["d"]}) == 1
    assert people.compact(target_rows=10) >= 1
    assert people.to_arrow().column("name").to_pylist() == ["a", "b", "d"]


def test_count_gives_the_live_rows_at_a_snapshot(graph):
    db, people, knows = graph
    people.delete([4], detach=True)
    people.update([1], {"city": ["Rome"]})
    for snapshot in range(0, db.lsn + 1):
        assert people.count(snapshot_lsn=snapshot) == people.to_arrow(snapshot_lsn=snapshot).num_rows, snapshot
        assert knows.count(snapshot_lsn=snapshot) == knows.to_arrow(snapshot_lsn=snapshot).num_rows, snapshot
    assert len(people) == people.count() == 4 and len(knows) == 3
    empty = db.node_store("http://example.org/City", "City", create=True)
    assert len(empty) == 0 and bool(empty)


def test_projected_reads_never_meet_a_chunk_pulled_away_by_a_rewrite(db):
    # A compaction committed between listing the chunks and reading them used to fail the read
    # (IndexError); a projected read now lists and reads in one engine call.
    import threading
    import time

    people = db.node_store(PERSON, "Person", create=True)
    for i in range(8):
        people.append({"name": [f"p{i}"], "city": ["Oslo"]})
    stop = threading.Event()
    failures = []

    def churn():
        other = velmoradb.connect(db.path).node_store(PERSON, "Person")
        try:
            while not stop.is_set():
                other.append({"name": ["late"], "city": ["Rome"]})
                other.compact(target_rows=4)
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(error)

    writer = threading.Thread(target=churn)
    writer.start()
    try:
        seen = []
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            table = people.to_arrow(columns=["name"])
            assert table.column_names == ["name"]
            seen.append(table.num_rows)
            assert people.scan(columns=["city", "name"]).read_all().column_names == ["city", "name"]
    finally:
        stop.set()
        writer.join()
    assert not failures
    assert seen == sorted(seen) and seen[-1] > 8
