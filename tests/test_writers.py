"""Several writers and readers of one store at once, and writers killed mid-append."""

import json
import os
import random
import signal
import subprocess
import sys
import threading
import time

import pyarrow as pa
import pytest

from velmoradb import _velmoradb_native as native

from helpers import ipc

PERSON = "http://example.org/Person"
# `make stress` raises these; `make test` keeps them small.
STRESS = os.environ.get("VELMORA_STRESS") == "1"
WRITERS = 8 if STRESS else 4
APPENDS = 50 if STRESS else 12
KILL_TRIALS = int(os.environ.get("VELMORA_KILL_TRIALS", "300" if STRESS else "4"))

# One writer: appends `count` single-batch streams and prints each result as a JSON line.
WRITER = r"""
import json, sys
import pyarrow as pa
from velmoradb import _velmoradb_native as native
bundle, writer, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
sink = pa.BufferOutputStream()
table = pa.table({"writer": pa.array([writer] * 3, pa.uint64()), "name": ["a", "b", "c"]})
with pa.ipc.new_stream(sink, table.schema) as stream:
    stream.write_table(table)
data = sink.getvalue().to_pybytes()
for i in range(count):
    result = native.append_node_batch(bundle, "http://example.org/Person", "person", data, created_lsn=i + 1)
    print(json.dumps(result), flush=True)
"""


def rows(writer, count=3):
    return pa.table({"writer": pa.array([writer] * count, pa.uint64()), "name": ["a", "b", "c"][:count]})


def store_manifest(bundle):
    with open(os.path.join(bundle, "nodes", "person", "_manifest.json")) as source:
        return json.load(source)


def check_store(bundle, reported):
    """Every reported append is listed with its identifiers, and identifiers are unique and dense."""
    manifest = store_manifest(bundle)
    listed = {chunk["path"]: chunk for chunk in manifest["chunks"]}
    for result in reported:
        chunk = listed[result["path"]]
        assert (chunk["start_nid"], chunk["end_nid"]) == (result["start_nid"], result["end_nid"])
    table = pa.concat_tables(pa.ipc.open_stream(s).read_all() for s in native.scan_node_store(bundle, PERSON, "person"))
    nids = sorted(table.column("nid").to_pylist())
    assert nids == list(range(len(nids)))
    assert manifest["next_nid"] == len(nids)
    return table


@pytest.fixture
def person(bundle):
    native.open_node_store(bundle, PERSON, "person", create=True)
    return bundle


def test_appends_from_many_processes_all_land(person):
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, person, str(w), str(APPENDS)], stdout=subprocess.PIPE,
                                text=True) for w in range(WRITERS)]
    reported = []
    for process in writers:
        out, _ = process.communicate(timeout=600)
        assert process.returncode == 0
        reported += [json.loads(line) for line in out.splitlines()]
    assert len(reported) == WRITERS * APPENDS
    assert len({r["start_nid"] for r in reported}) == len(reported)
    table = check_store(person, reported)
    assert table.num_rows == WRITERS * APPENDS * 3
    counts = table.group_by("writer").aggregate([("writer", "count")])
    assert sorted(counts.column("writer_count").to_pylist()) == [APPENDS * 3] * WRITERS


def test_appends_from_many_threads_with_readers_beside_them(person):
    reported, failures = [], []
    lock = threading.Lock()
    stop = threading.Event()

    def write(writer):
        data = ipc(rows(writer))
        for i in range(APPENDS):
            result = native.append_node_batch(person, PERSON, "person", data, created_lsn=i + 1)
            with lock:
                reported.append(result)

    def read():
        while not stop.is_set():
            try:
                native.scan_node_store_summary(person, PERSON, "person")
                for stream in native.scan_node_store(person, PERSON, "person", snapshot_lsn=APPENDS):
                    pa.ipc.open_stream(stream).read_all()
            except Exception as failure:  # a reader must never see a torn store
                failures.append(failure)
                return

    readers = [threading.Thread(target=read) for _ in range(2)]
    writers = [threading.Thread(target=write, args=(w,)) for w in range(WRITERS)]
    for thread in readers + writers:
        thread.start()
    for thread in writers:
        thread.join()
    stop.set()
    for thread in readers:
        thread.join()
    assert failures == []
    assert len(reported) == WRITERS * APPENDS
    assert check_store(person, reported).num_rows == WRITERS * APPENDS * 3


def test_threads_run_during_a_long_call(tmp_path):
    edges = 4_000_000
    src = pa.array(range(edges), pa.uint64()).to_numpy() % 1000
    dst = (src * 7 + 1) % 1000
    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    time.sleep(0.01)
    started = time.perf_counter()
    native.build_csc(str(tmp_path / "g.csc"), 1000, src, dst)
    finished = time.perf_counter()
    done.set()
    counter.join()
    during = [t for t in ticks if started < t < finished]
    # With the interpreter lock held for the whole call the counter would not tick at all.
    assert finished - started > 0.05
    assert len(during) >= 10


def kill_trial(bundle, seed):
    """Starts a writer, kills it at a random moment, and checks what it reported."""
    rng = random.Random(seed)
    process = subprocess.Popen([sys.executable, "-c", WRITER, bundle, str(seed), "1000"], stdout=subprocess.PIPE,
                               text=True)
    # Wait for the first report so the kill lands among appends, not during interpreter start-up.
    first = process.stdout.readline()
    time.sleep(rng.uniform(0, 0.05))
    process.send_signal(signal.SIGKILL)
    out, _ = process.communicate()
    reported = [json.loads(line) for line in (first + out).splitlines() if line.endswith("}")]
    check_store(bundle, reported)
    # The store still opens, takes an append and scans.
    native.open_node_store(bundle, PERSON, "person")
    native.append_node_batch(bundle, PERSON, "person", ipc(rows(10**6, 1)), created_lsn=1)
    check_store(bundle, [])
    return len(reported)


def test_writers_killed_mid_append_lose_nothing_they_reported(person):
    landed = sum(kill_trial(person, seed) for seed in range(KILL_TRIALS))
    assert landed >= KILL_TRIALS


# --- package writes killed mid-commit ----------------------------------------------------------

MEMBER, TAG, LAST = "http://example.org/Member", "http://example.org/Tag", "http://example.org/Last"

# One package writer: each transaction appends the value v to two stores, updates the one row of
# a third to v, and deletes the value v - 3 from the first two; now and then it compacts and
# vacuums. It reports v and the transaction's number before the commit, and again after.
PACKAGE_WRITER = r"""
import json, sys
import pyarrow as pa
import velmoradb
db = velmoradb.connect(sys.argv[1])
members = db.node_store("http://example.org/Member", "member")
tags = db.node_store("http://example.org/Tag", "tag")
last = db.node_store("http://example.org/Last", "last")
v = int(sys.argv[2]) * 100000
placed = {}
while True:
    v += 1
    with db.transaction() as tx:
        print(json.dumps({"begin": v, "lsn": tx.lsn}), flush=True)
        value = {"v": pa.array([v], pa.uint64())}
        placed[v] = (members.append(value).start, tags.append(value).start)
        last.update([0], value)
        if v - 3 in placed:
            member, tag = placed.pop(v - 3)
            members.delete([member])
            tags.delete([tag])
    print(json.dumps({"done": v, "lsn": tx.lsn}), flush=True)
    if v % 4 == 0:
        members.compact(target_rows=8)
    if v % 7 == 0:
        db.vacuum(older_than=0)
"""


def values_at(store, snapshot):
    return set(store.to_arrow(snapshot_lsn=snapshot).column("v").to_pylist())


def stored_values_at(store, snapshot):
    """What the store holds at any number, the clock aside (package reads refuse one past it)."""
    streams = native.scan_node_store(store.bundle.path, store.iri, store.local_name, snapshot_lsn=snapshot)
    return {v for s in streams for v in pa.ipc.open_stream(s).read_all().column("v").to_pylist()}


def check_package_state(db, snapshot):
    """At `snapshot`, both stores hold the same values and the updated row names the newest."""
    members, tags, last = (db.node_store(iri, name) for iri, name in ((MEMBER, "member"), (TAG, "tag"), (LAST, "last")))
    held = values_at(members, snapshot)
    assert held == values_at(tags, snapshot)
    assert values_at(last, snapshot) == {max(held, default=0)}
    return held


def package_kill_trial(db, seed):
    rng = random.Random(seed)
    process = subprocess.Popen([sys.executable, "-c", PACKAGE_WRITER, db.path, str(seed + 1)], stdout=subprocess.PIPE,
                               text=True)
    # The kill lands after the first commit, at a random moment of the ones that follow.
    first = ""
    while '"done"' not in first:
        line = process.stdout.readline()
        if not line:
            break
        first += line
    time.sleep(rng.uniform(0, 0.3))
    process.send_signal(signal.SIGKILL)
    out, _ = process.communicate()
    reports = [json.loads(line) for line in (first + out).splitlines() if line.endswith("}")]
    clock = db.lsn
    done = [r for r in reports if "done" in r]
    for report in done:
        assert report["lsn"] <= clock
        assert report["done"] in check_package_state(db, report["lsn"])
    check_package_state(db, clock)
    pending = [r for r in reports if "begin" in r and not any(d["done"] == r["begin"] for d in done)]
    members = db.node_store(MEMBER, "member")
    for report in pending:
        if report["lsn"] <= clock:  # committed, killed before it said so
            assert report["begin"] in values_at(members, report["lsn"])
        else:
            assert report["begin"] not in values_at(members, None)
    # The next write takes the dead one's number; what the dead one wrote never shows.
    members.append({"v": pa.array([0], pa.uint64())})
    db.node_store(TAG, "tag").append({"v": pa.array([0], pa.uint64())})
    for report in pending:
        if report["lsn"] > clock:
            assert report["begin"] not in values_at(members, db.lsn)
            # Not merely hidden by the clock: past it, the stored rows hold none of it either.
            assert report["begin"] not in stored_values_at(members, db.lsn + 10)
    return len(done)


def test_package_writers_killed_mid_commit_keep_what_they_committed(tmp_path):
    import velmoradb

    db = velmoradb.connect(tmp_path / "db", create=True)
    for iri, name in ((MEMBER, "member"), (TAG, "tag")):
        db.node_store(iri, name, create=True).append({"v": pa.array([0], pa.uint64())})
    db.node_store(LAST, "last", create=True).append({"v": pa.array([0], pa.uint64())})
    # A package writer starts slower than the engine-only one: a third as many trials.
    trials = max(4, KILL_TRIALS // 3)
    landed = sum(package_kill_trial(db, seed) for seed in range(trials))
    assert landed >= trials


# A writer of a keyed store through the package: keys "w{writer}-{i}", and every few appends one
# that repeats a key it stored before (refused); each landed range is printed as a JSON line.
KEYED_WRITER = r"""
import json, sys
import velmoradb
path, writer = sys.argv[1], int(sys.argv[2])
store = velmoradb.connect(path).node_store("http://example.org/Person", "keyed")
for i in range(100000):
    keys = [f"w{writer}-{i}-{j}" for j in range(50)]
    landed = store.append({"name": keys})
    print(json.dumps([landed.start, landed.stop]), flush=True)
    try:
        store.append({"name": [f"w{writer}-new-{i}", keys[0]]})
        raise SystemExit("a held key was accepted")
    except velmoradb.VelmoraDbError:
        pass
"""


def keyed_kill_trial(path, seed):
    rng = random.Random(seed)
    process = subprocess.Popen([sys.executable, "-c", KEYED_WRITER, path, str(seed)], stdout=subprocess.PIPE, text=True)
    first = process.stdout.readline()
    assert first, "the writer reported nothing"
    time.sleep(rng.uniform(0, 0.2))
    process.send_signal(signal.SIGKILL)
    out, _ = process.communicate()
    return [json.loads(line) for line in (first + out).splitlines() if line.endswith("]")]


def test_keyed_writers_killed_mid_append_leave_index_and_store_agreeing(tmp_path):
    import velmoradb

    db = velmoradb.connect(tmp_path / "keyed", create=True)
    store = db.node_store(PERSON, "keyed", create=True, key="name")
    reported = []
    for seed in range(KILL_TRIALS):
        reported += keyed_kill_trial(db.path, seed)
    table = store.to_arrow()
    names = table.column("name").to_pylist()
    assert len(set(names)) == len(names)
    assert store.lookup(names).tolist() == table.column("nid").to_pylist()
    for start, stop in reported:
        assert set(range(start, stop)) <= set(table.column("nid").to_pylist())
    # Every stored key is still refused, a new one still lands.
    with pytest.raises(velmoradb.VelmoraDbError, match="already held"):
        store.append({"name": [names[-1]]})
    store.append({"name": ["after"]})
    assert store.lookup(["after"]).tolist() == [table.num_rows]
