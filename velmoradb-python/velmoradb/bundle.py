"""Bundles: ``connect`` opens or creates one, ``Bundle`` reaches its stores and runs queries."""

from __future__ import annotations

import os
from types import TracebackType

import pyarrow as pa

from . import _arrow
from . import _velmoradb_ext as ext
from . import _velmoradb_native as native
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

    def node_store(self, class_iri: str, local_name: str, *, create: bool = False) -> NodeStore:
        """The node store of `class_iri` under `local_name`, created when missing if `create`.
        Refused with ``VLM-7012`` when absent, ``VLM-7013`` when it holds another class."""
        info = native.open_node_store(self._require_open(), class_iri, local_name, create)
        return NodeStore(self, info["class_iri"], info["local_name"], info["path"])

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
        info = ext.open_edge_store(self._require_open(), property_iri, local_name, src_class_iri, dst_class_iri,
                                   create)
        return EdgeStore(self, info["property_iri"], info["local_name"], info["path"], info["src_class_iri"],
                         info["dst_class_iri"])

    def node_stores(self) -> list[str]:
        """The local names of the node stores, sorted bytewise."""
        return native.list_node_stores(self._require_open())

    def edge_stores(self) -> list[str]:
        """The local names of the edge stores, sorted bytewise."""
        return native.list_edge_stores(self._require_open())

    # --- queries -------------------------------------------------------------------------------

    def query(self, text: str, *, class_iri_prefix: str | None = None, snapshot_lsn: int | None = None) -> pa.Table:
        """Runs a Wend query (``MATCH (v:Class) RETURN v.a, v.b``) and returns its result.

        The class IRI is `class_iri_prefix` followed by the class name. Text outside the
        supported subset raises ``WN-2001`` with the span at fault.
        """
        plan = native.lower_wend_plan(text, class_iri_prefix)
        return self.execute(plan, snapshot_lsn=snapshot_lsn)

    def execute(self, plan_json: str, *, snapshot_lsn: int | None = None) -> pa.Table:
        """Executes an engine plan (JSON text) against this bundle, node scans at `snapshot_lsn`.

        A plan that produces no batch gives a table of no rows with the columns the plan names
        (typed as far as the plan tells: null where it does not).
        """
        result = native.execute_plan(self._require_open(), plan_json, snapshot_lsn)
        if not result:
            return _arrow.plan_result_schema(plan_json).empty_table()
        return pa.ipc.open_stream(result[0]).read_all()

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
