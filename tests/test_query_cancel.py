"""Queries that stop before their end: a signal that raises while one runs (Ctrl-C), a timeout,
and the bound on intermediate rows of a runaway cross product; the bundle answers as before
afterwards."""

from __future__ import annotations

import _thread
import os
import signal
import threading
import time

import pyarrow as pa
import pytest

import velmoradb
from velmoradb import VelmoraDbError
from velmoradb._native import ext
from velmoradb._arrow import capsule_table

PREFIX = "http://example.org/"
ITEMS = 3000
# Three scans crossed: 2.7e10 rows, hours of work; only a stop ends it in time.
ENDLESS_CROSS = "MATCH (a:Item), (b:Item), (c:Item) RETURN count(*) AS n"
# 2^30 walks each way that make no row: no bound ends them, only a stop.
ENDLESS_WALKS = "MATCH (a:Item {k: 0}), (z:Item {k: 3000}) MATCH (a)-[:next*1..30]->(z) RETURN count(*) AS n"
# Walks of up to 20 edges from three items: a second or so of work, 3 * (2^21 - 2) rows.
WALKS = "MATCH (a:Item)-[:next*1..20]->(b:Item) WHERE a.k < 3 RETURN count(*) AS n"
WALKS_ROWS = [{"n": 3 * (2**21 - 2)}]
# A check that the bundle still answers, and correctly.
CHECK = "MATCH (a:Item), (b:Item) WHERE a.k < 10 AND b.k < 20 RETURN count(*) AS n, sum(b.k) AS s"
CHECK_ROWS = [{"n": 200, "s": 10 * sum(range(20))}]
# How long after a stop was asked for the query may still run: the engine polls every few
# thousand rows and the signal check runs every 20 ms, but the machine is shared and loaded.
STOP_MARGIN = 3.0


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    """Items 0..2999 on a ring of `next` edges with a chord from each item, so that walks fan out
    two ways at every step, and an island, item 3000, with two loops of its own: walks between
    the ring and the island multiply without end and never arrive."""
    bundle = velmoradb.connect(tmp_path_factory.mktemp("cancel") / "items", create=True)
    items = bundle.node_store(PREFIX + "Item", "Item", create=True)
    items.append(pa.table({"k": pa.array(range(ITEMS + 1), pa.int64())}), created_lsn=1)
    edges = bundle.edge_store(PREFIX + "next", "next", src_class_iri=PREFIX + "Item",
                              dst_class_iri=PREFIX + "Item", create=True)
    src = [i for i in range(ITEMS) for _ in range(2)] + [ITEMS, ITEMS]
    dst = [(i + step) % ITEMS for i in range(ITEMS) for step in (1, 7)] + [ITEMS, ITEMS]
    edges.append(pa.table({"src": pa.array(src, pa.uint64()), "dst": pa.array(dst, pa.uint64())}), created_lsn=1)
    yield bundle
    bundle.close()


class Alarm(Exception):
    """What the alarm handler of the tests raises."""


def _raise_alarm(signum, frame):
    raise Alarm()


def _after(delay, action):
    timer = threading.Timer(delay, action)
    timer.start()
    return timer


def _interrupt_main(delay):
    return _after(delay, _thread.interrupt_main)


def _sigint_from_a_thread(delay):
    return _after(delay, lambda: os.kill(os.getpid(), signal.SIGINT))


class _ItimerAlarm:
    """SIGALRM from the kernel after `delay`, handled by a handler that raises Alarm."""

    def __init__(self, delay):
        self.previous = signal.signal(signal.SIGALRM, _raise_alarm)
        signal.setitimer(signal.ITIMER_REAL, delay)

    def cancel(self):
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self.previous)


@pytest.mark.parametrize("text", [pytest.param(ENDLESS_CROSS, id="cross"), pytest.param(ENDLESS_WALKS, id="walks")])
@pytest.mark.parametrize(("send", "raised"), [
    pytest.param(_interrupt_main, KeyboardInterrupt, id="interrupt_main"),
    pytest.param(_sigint_from_a_thread, KeyboardInterrupt, id="sigint"),
    pytest.param(_ItimerAlarm, Alarm, id="itimer-handler-raises"),
])
def test_a_signal_that_raises_stops_the_query_and_its_exception_propagates(db, text, send, raised):
    delay = 0.5
    start = time.monotonic()
    sender = send(delay)
    try:
        # The timeout only keeps a broken stop from running the suite for minutes.
        with pytest.raises(raised):
            db.query(text, timeout=120)
    finally:
        sender.cancel()
    elapsed = time.monotonic() - start
    assert elapsed < delay + STOP_MARGIN
    assert db.query(CHECK).to_pylist() == CHECK_ROWS


def test_a_signal_whose_handler_returns_lets_the_query_go_on(db):
    """Only a handler that raises stops a query; one that returns leaves it running."""
    seen = []
    previous = signal.signal(signal.SIGALRM, lambda signum, frame: seen.append(signum))
    signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
    try:
        walks = db.query(WALKS)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert seen
    assert walks.to_pylist() == WALKS_ROWS


def test_a_query_on_another_thread_is_not_stopped_by_the_main_threads_signal(db):
    """Signal handlers run on the main thread: a query on another thread runs to its end."""
    answers = []
    worker = threading.Thread(target=lambda: answers.append(db.query(WALKS).to_pylist()))
    previous = signal.signal(signal.SIGALRM, _raise_alarm)
    try:
        worker.start()
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(Alarm):
            time.sleep(30)
        worker.join()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert answers == [WALKS_ROWS]


# Long runs of each kind of work the engine polls inside.
LONG_QUERIES = [
    pytest.param(ENDLESS_CROSS, id="cross-product-count"),
    pytest.param("MATCH (a:Item), (b:Item), (c:Item) RETURN a.k, b.k, c.k ORDER BY c.k DESC LIMIT 3",
                 id="cross-product-top"),
    pytest.param("MATCH (a:Item), (b:Item), (c:Item) RETURN DISTINCT a.k + b.k + c.k AS s", id="cross-product-distinct"),
    pytest.param("MATCH (a:Item)-[:next*1..30]->(b:Item) RETURN count(*) AS n", id="walks"),
    pytest.param(ENDLESS_WALKS, id="walks-that-never-arrive"),
    pytest.param("MATCH (a:Item), (b:Item) MATCH p = (a)-[:next* SHORTEST 1..30]->(b) RETURN count(*) AS n",
                 id="shortest-paths"),
]


@pytest.mark.parametrize("text", LONG_QUERIES)
def test_timeout_stops_the_query_with_wn_4003(db, text):
    start = time.monotonic()
    with pytest.raises(VelmoraDbError) as raised:
        db.query(text, timeout=0.5)
    elapsed = time.monotonic() - start
    assert raised.value.code == "WN-4003"
    assert raised.value.message == "the query ran past its timeout of 0.5 s"
    assert elapsed < 0.5 + STOP_MARGIN
    assert db.query(CHECK, timeout=60).to_pylist() == CHECK_ROWS


@pytest.mark.parametrize("timeout", [0, -1.0, float("nan"), float("inf"), "1", True, None])
def test_timeout_must_be_a_positive_number_of_seconds(db, timeout):
    if timeout is None:
        assert db.query(CHECK, timeout=timeout).to_pylist() == CHECK_ROWS
        return
    with pytest.raises(ValueError, match="timeout must be a positive number of seconds"):
        db.query(CHECK, timeout=timeout)


def _run(db, text, **options):
    stream = ext.run_query(db.path, text, None, None, None, **options)
    return capsule_table(stream)


def test_runaway_cross_product_stops_soon_after_the_intermediate_row_bound(db):
    bound = 20_000_000  # a second or two of a cross product; the default bound is 4e9
    start = time.monotonic()
    with pytest.raises(VelmoraDbError) as raised:
        _run(db, "MATCH (a:Item), (b:Item), (c:Item), (d:Item) RETURN count(*) AS n", max_intermediate_rows=bound)
    elapsed = time.monotonic() - start
    assert raised.value.code == "WN-4001"
    assert raised.value.message == (f"HashJoin: the query produced more than {bound} intermediate rows "
                                    "(max_intermediate_rows)")
    assert elapsed < 30
    # Just under the bound the same kind of query runs to its end.
    pairs = (ITEMS + 1) ** 2
    assert _run(db, "MATCH (a:Item), (b:Item) RETURN count(*) AS n",
                max_intermediate_rows=pairs).to_pylist() == [{"n": pairs}]
