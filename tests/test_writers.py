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


# A writer of a keyed store through the package: keys "w{writer}-{i}", and every few appends one
# that repeats a key it stored before (refused); each landed range is printed as a JSON line.
KEYED_WRITER = r"""
import json, sys
import velmoradb
path, writer = sys.argv[1], int(sys.argv[2])
store = velmoradb.connect(path).node_store("http://example.org/Person", "keyed")
for i in range(100000):
    keys = [f"w{writer}-{i}-{j}" for j in range(50)]
    landed = store.append({"name": keys}, created_lsn=1)
    print(json.dumps([landed.start, landed.stop]), flush=True)
    try:
        store.append({"name": [f"w{writer}-new-{i}", keys[0]]}, created_lsn=1)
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
        store.append({"name": [names[-1]]}, created_lsn=2)
    store.append({"name": ["after"]}, created_lsn=2)
    assert store.lookup(["after"]).tolist() == [table.num_rows]
