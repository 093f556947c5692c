"""Bundles: ``connect`` opens or creates one, ``Bundle`` reaches its stores and runs queries."""

from __future__ import annotations

import datetime
import math
import numbers
import os
from collections.abc import Mapping, Sequence
from types import TracebackType

import pyarrow as pa

from . import _algorithms, _arrow, _html, _versions
from ._native import ext, native
from .errors import VelmoraDbError
from .store import EdgeStore, NodeStore

__all__ = ["Bundle", "connect"]


def connect(path: str | os.PathLike[str], *, create: bool = False) -> Bundle:
    """Opens the bundle at `path` (the extension ".vlmr" is added when missing).

    With ``create=True`` the bundle is created, or completed and reused when it exists;
    otherwise a missing or broken bundle raises ``VelmoraDbError`` (``VLM-9003`` and others).
    """
    text = os.fsdecode(os.fspath(path))
    summary = native.create_bundle(text, exist_ok=True) if create else native.open_bundle(text)
    return Bundle(summary["path"], summary["format_version"])


class Bundle:
    """An opened bundle: a ``*.vlmr`` directory of node and edge stores.

    The engine holds no file open between calls, so a bundle costs nothing to keep; ``close()``
    (or leaving a ``with`` block) only makes later use of it an error.
    """

    path: str
    format_version: int

    def __init__(self, path: str, format_version: int = 1) -> None:
        """Wraps a bundle already opened at its normalised `path`; use :func:`connect`."""
        self.path = path
        self.format_version = format_version
        self._closed = False

    def _require_open(self) -> str:
        if self._closed:
            raise ValueError(f"operation on a closed bundle: {self.path}")
        return self.path

    # --- stores --------------------------------------------------------------------------------

    def node_store(self, class_iri: str, local_name: str, *, create: bool = False, key: str | None = None) -> NodeStore:
        """The node store of `class_iri` under `local_name`, created when missing if `create`.
        Refused with ``VLM-7012`` when absent, ``VLM-7013`` when it holds another class.

        `key` names a column whose values identify the nodes (integers or text): appends refuse
        null, repeated and already held values, and :meth:`NodeStore.lookup` maps values to
        ``nid``s. It is given when the store is created (before its first append); an existing
        store keeps its key, and asking it for another is refused (``VLM-7013``)."""
        info = native.open_node_store(self._require_open(), class_iri, local_name, create)
        store = NodeStore(self, info["class_iri"], info["local_name"], info["path"])
        if key is not None:
            store._key = ext.store_key(self.path, "node", store.iri, store.local_name, key)
        return store

    def edge_store(
        self,
        property_iri: str,
        local_name: str,
        *,
        src_class_iri: str | None = None,
        dst_class_iri: str | None = None,
        create: bool = False,
    ) -> EdgeStore:
        """The edge store of `property_iri` under `local_name`, created when missing if `create`.
        The endpoint classes are recorded when the store is created; an existing store keeps
        the ones it has. Refused with ``VLM-7022`` when absent, ``VLM-7023`` when it holds
        another property."""
        info = ext.open_edge_store_with_classes(self._require_open(), property_iri, local_name, src_class_iri,
                                                dst_class_iri, create)
        return EdgeStore(self, info["property_iri"], info["local_name"], info["path"], info["src_class_iri"],
                         info["dst_class_iri"])

    def node_stores(self) -> list[str]:
        """The local names of the node stores, sorted bytewise."""
        return native.list_node_stores(self._require_open())

    def edge_stores(self) -> list[str]:
        """The local names of the edge stores, sorted bytewise."""
        return native.list_edge_stores(self._require_open())

    # --- queries -------------------------------------------------------------------------------

    def query(
        self,
        text: str,
        *,
        params: Mapping[str, object] | None = None,
        snapshot_lsn: int | None = None,
        class_iri_prefix: str | None = None,
        timeout: float | None = None,
    ) -> pa.Table:
        """Runs a Wend query and returns its result as a pyarrow Table.

        ``MATCH`` / ``OPTIONAL MATCH`` over node labels (node stores by local name, class IRI
        `class_iri_prefix` + label) and relationship types (edge stores by local name),
        ``WHERE``, ``RETURN [DISTINCT]`` with aggregates, ``ORDER BY``, ``SKIP`` and ``LIMIT``.
        `params` gives the values of ``$name`` parameters (None, bool, int, float, str, dates,
        datetimes, times, timedeltas or lists of these); they are bound as values, never spliced
        into the text. The query reads one
        state of the bundle: the rows visible at `snapshot_lsn`, by default at the bundle's clock
        (:attr:`lsn`). Errors are ``VelmoraDbError`` with a ``WN-`` code that points at line and
        column.

        A query that runs longer than `timeout` seconds stops with ``WN-4003``. A signal that
        raises while it runs (Ctrl-C's ``KeyboardInterrupt``) stops it within a few hundredths of
        a second, and that exception propagates; the bundle is left as it was either way.
        """
        timeout_ns = _timeout_ns(timeout)
        bundle_path = self._require_open()
        snapshot_lsn = _versions.default_snapshot(bundle_path, snapshot_lsn)
        stream = ext.run_query(bundle_path, text, _parameters(params), snapshot_lsn, class_iri_prefix, timeout_ns)
        return _arrow.capsule_table(stream)

    def explain(
        self, text: str, *, params: Mapping[str, object] | None = None, class_iri_prefix: str | None = None
    ) -> str:
        """The physical plan of a query, one operator per line (inputs indented under their
        consumer), naming the stores, indexes and pushed-down conditions it uses."""
        return ext.explain_query(self._require_open(), text, _parameters(params), class_iri_prefix)

    def execute(self, plan_json: str, *, snapshot_lsn: int | None = None) -> pa.Table:
        """Executes an engine plan (JSON text) against this bundle, node scans at `snapshot_lsn`.

        A plan that produces no batch gives a table of no rows with the columns the plan names
        (typed as far as the plan tells: null where it does not).
        """
        stream = ext.execute_plan_stream(self._require_open(), plan_json, snapshot_lsn)
        return _arrow.capsule_table(stream)

    # --- graph algorithms ----------------------------------------------------------------------

    @property
    def algorithms(self) -> tuple[_algorithms.AlgorithmInfo, ...]:
        """The graph algorithms :meth:`algorithm` and Wend's ``CALL`` run, with their parameters
        (name, type, default, description) and result columns."""
        return _algorithms.catalog()

    def algorithm(
        self,
        name: str,
        *,
        edges: str | Sequence[str],
        directed: bool = True,
        weight: str | None = None,
        snapshot_lsn: int | None = None,
        threads: int | None = None,
        class_iri_prefix: str | None = None,
        **params: object,
    ) -> pa.Table:
        """Runs the graph algorithm `name` over the edge stores `edges` (local names) as they
        stand at `snapshot_lsn` (by default the bundle's clock), and returns one row per node:
        ``node`` (its ``nid``) and the algorithm's columns (:attr:`algorithms` lists them).

        The nodes are the live nodes of the class the edge stores declare for both ends,
        isolated ones included (stores without declared classes: the endpoints of their edges);
        ``directed=False`` drops the direction; `weight` names a numeric edge property the
        weighted algorithms (pagerank, louvain, sssp, betweenness) use. The other keywords are
        the algorithm's own parameters, for example ``damping=0.9`` or ``seeds=[3, 7]`` for
        pagerank, ``source=0`` for sssp. It runs in the engine on `threads` worker threads (by
        default the cores available); the answer does not depend on their number.

        Wend runs the same: ``CALL pagerank({edges: ['knows']}) YIELD node, score``."""
        bundle_path = self._require_open()
        snapshot = _versions.default_snapshot(bundle_path, snapshot_lsn)
        payload = dict(params, edges=[edges] if isinstance(edges, str) else list(edges), directed=bool(directed),
                       weight=weight)
        stream = ext.run_algorithm(bundle_path, name, _algorithms.encode_params(payload), snapshot,
                                   class_iri_prefix, _algorithms.check_threads(threads))
        return _algorithms.read_table(stream)

    # --- the clock, transactions and old files -------------------------------------------------

    @property
    def lsn(self) -> int:
        """The bundle's clock: the number of its last committed write (0 for a new bundle).
        Package reads without `snapshot_lsn` read at it."""
        clock = _versions.read_clock(self._require_open())
        return 0 if clock is None else clock.lsn

    def transaction(self, *, lsn: int | None = None) -> _versions.Transaction:
        """A write of several stores under one number (``tx.lsn``), for a ``with`` block.

        The bundle's write lock is held for the whole block; store methods ``append``,
        ``delete`` and ``update`` called in it on this thread join the transaction. Everything
        becomes visible at once when the block ends, and nothing does if it raises or the
        process dies first. `lsn` picks the number (not below the clock) instead of the next.
        """
        if lsn is not None and (not isinstance(lsn, int) or isinstance(lsn, bool) or lsn < 0):
            raise ValueError(f"lsn must be a non-negative integer, not {lsn!r}")
        if _versions.active_transaction(self) is not None:
            raise ValueError("a transaction is already open on this thread")
        return _versions.Transaction(self, lsn).begin()

    def vacuum(self, *, older_than: float = 3600.0) -> int:
        """Removes chunk files that no manifest lists any more (left by deletes, updates and
        compaction, or by writes that were rolled back) once they have been unlisted for more
        than `older_than` seconds, so that readers that began before are not cut short; returns
        how many chunk files it removed."""
        if isinstance(older_than, bool) or not isinstance(older_than, (int, float)) or older_than < 0:
            raise ValueError(f"older_than must be a non-negative number of seconds, not {older_than!r}")
        self._require_open()
        return _versions.vacuum_bundle(self, float(older_than))

    # --- lifetime ------------------------------------------------------------------------------

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` was called."""
        return self._closed

    def close(self) -> None:
        """Marks the bundle closed; stores obtained from it refuse further use."""
        self._closed = True

    def __enter__(self) -> Bundle:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        state = ", closed" if self._closed else ""
        return f"Bundle({self.path!r}{state})"

    def _repr_html_(self) -> str:
        """The bundle in a notebook: every store with its IRI, endpoint classes and the row and
        chunk counts its manifest lists (no chunk is read)."""
        if self._closed:
            return _html.table("Bundle (closed)", [("path", self.path)])
        try:
            stores = [("node", entry) for entry in ext.store_manifests(self.path, "node")]
            stores += [("edge", entry) for entry in ext.store_manifests(self.path, "edge")]
        except VelmoraDbError as error:
            return _html.table("Bundle", [("path", self.path), ("error", error)])
        rows = [(kind, entry["local_name"], entry["iri"], entry["row_count"], entry["chunk_count"],
                 "" if kind == "node" else f"{entry['src_class_iri'] or 'any'} -> {entry['dst_class_iri'] or 'any'}")
                for kind, entry in stores]
        facts = [("path", self.path), ("format version", self.format_version), ("stores", len(rows))]
        return _html.table("Bundle", facts, ("kind", "name", "iri", "rows", "chunks", "endpoints"), rows)


_INT64 = (-(2**63), 2**63 - 1)


def _timeout_ns(timeout: float | None) -> int | None:
    """A query's timeout in whole nanoseconds (at least one), or None for none."""
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, numbers.Real) or not 0 < timeout < math.inf:
        raise ValueError(f"timeout must be a positive number of seconds, not {timeout!r}")
    return min(max(1, round(float(timeout) * 1e9)), _INT64[1])


def _check_parameter(name: str, value: object) -> None:
    if isinstance(value, bool) or value is None or isinstance(value, (str, float)):
        return
    if isinstance(value, (datetime.date, datetime.time, datetime.timedelta)):
        return
    if isinstance(value, int):
        if not _INT64[0] <= value <= _INT64[1]:
            raise VelmoraDbError(f"WN-3005: parameter ${name}: {value} is outside the 64-bit integer range")
        return
    if isinstance(value, (list, tuple)):
        for item in value:
            if isinstance(item, (list, tuple)):
                raise VelmoraDbError(f"WN-3005: parameter ${name}: lists of lists are not supported")
            _check_parameter(name, item)
        return
    raise VelmoraDbError(
        f"WN-3005: parameter ${name}: {type(value).__name__} is not a query value "
        "(None, bool, int, float, str, a date, datetime, time or timedelta, or a list of these)"
    )


def _parameters(params: Mapping[str, object] | None) -> bytes | None:
    """The parameters as one Arrow row, a column per name, in IPC stream bytes."""
    if not params:
        return None
    columns = {}
    for name, value in params.items():
        if not isinstance(name, str):
            raise VelmoraDbError(f"WN-3005: parameter names must be str, not {type(name).__name__}")
        _check_parameter(name, value)
        try:
            columns[name] = pa.array([list(value) if isinstance(value, tuple) else value])
        except (pa.ArrowException, ValueError, TypeError, OverflowError) as error:
            raise VelmoraDbError(f"WN-3005: parameter ${name}: {error}") from None
    batch = pa.record_batch(list(columns.values()), names=list(columns))
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    return bytes(sink.getvalue().to_pybytes())
