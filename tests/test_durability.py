"""Durable commits: every file a write puts in place has its bytes flushed before its name, and
its directory flushed after the name and before the write reports; everything a write made is
flushed before its commit point (the clock for package writes, the manifest for a native
append). Checked with the development build's record of flushes and renames."""

import os

import pyarrow as pa
import pytest

import velmoradb
from helpers import ipc
from velmoradb import _velmoradb_ext as ext
from velmoradb import _velmoradb_native as native

pytestmark = pytest.mark.skipif(not hasattr(ext, "_record_io_syncs"),
                                reason="built without the I/O fault injector (make build has it)")

PERSON = "http://example.org/Person"
KNOWS = "http://example.org/knows"


@pytest.fixture
def graph(tmp_path):
    db = velmoradb.connect(tmp_path / "db", create=True)
    people = db.node_store(PERSON, "Person", create=True)
    knows = db.edge_store(KNOWS, "knows", src_class_iri=PERSON, dst_class_iri=PERSON, create=True)
    people.append({"name": ["ann", "bob", "cid", "dan"]})
    knows.append({"src": pa.array([0, 1, 2], pa.uint64()), "dst": pa.array([1, 2, 3], pa.uint64())})
    return db, people, knows


def transaction(db, people, knows):
    with db.transaction():
        people.append({"name": ["eve"]})
        knows.append({"src": pa.array([3], pa.uint64()), "dst": pa.array([4], pa.uint64())})


WRITES = {
    "append": lambda db, people, knows: people.append({"name": ["eve"]}),
    "append with token": lambda db, people, knows: people.append({"name": ["eve"]}, token="t"),
    "native append": lambda db, people, knows: native.append_node_batch(
        db.path, PERSON, "Person", ipc(pa.table({"name": ["eve"]})), created_lsn=9),
    "edge append": lambda db, people, knows: knows.append({"src": pa.array([3], pa.uint64()),
                                                           "dst": pa.array([0], pa.uint64())}),
    "delete": lambda db, people, knows: knows.delete([1]),
    "detach delete": lambda db, people, knows: people.delete([1], detach=True),
    "update": lambda db, people, knows: people.update([2], {"name": ["CID"]}),
    "transaction": transaction,
    "compact": lambda db, people, knows: (people.append({"name": ["eve"]}), people.compact()),
    "new store": lambda db, people, knows: db.node_store("http://example.org/City", "City", create=True).append(
        {"name": ["Oslo"]}),
}


def recorded(call):
    ext._record_io_syncs(True)
    try:
        call()
        return [event.split(" ") for event in ext._io_syncs()]
    finally:
        ext._record_io_syncs(False)


@pytest.mark.parametrize("write", sorted(WRITES))
def test_every_file_a_write_puts_in_place_is_flushed_before_it_reports(graph, write):
    db, people, knows = graph
    events = recorded(lambda: WRITES[write](db, people, knows))
    renames = [i for i, event in enumerate(events) if event[0] == "rename"]
    assert renames, events
    for at in renames:
        _, temporary, target = events[at]
        # Its bytes before its name ...
        assert ["datasync", temporary] in events[:at], (write, target)
        # ... and its name before the write reports.
        assert ["dirsync", os.path.dirname(target)] in events[at + 1:], (write, target)
    # Everything else the write made is flushed before its commit point is renamed in place.
    targets = [events[at][2] for at in renames]
    clock = [at for at in renames if events[at][2].endswith(os.sep + "_clock")]
    manifests = [at for at in renames if events[at][2].endswith(os.sep + "_manifest.json")]
    commit = clock[-1] if clock else manifests[-1]
    for at in renames:
        if at >= commit or events[at][2].endswith(os.sep + "_journal"):
            continue
        flushed = [i for i, event in enumerate(events) if event == ["dirsync", os.path.dirname(events[at][2])]
                   and at < i < commit]
        assert flushed, (write, events[at][2], targets)


def test_a_new_store_directory_is_flushed_with_its_parent(tmp_path):
    db = velmoradb.connect(tmp_path / "db", create=True)
    events = recorded(lambda: db.node_store(PERSON, "Person", create=True))
    synced = {event[1] for event in events if event[0] == "dirsync"}
    assert os.path.join(db.path, "nodes") in synced
    assert os.path.join(db.path, "nodes", "Person") in synced
