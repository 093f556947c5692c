"""Deletes, updates and compaction of node and edge stores, each one write of the bundle (see
_versions.py): the methods the store classes of store.py take from here."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import pyarrow.compute as pc

from . import _versions
from ._native import native
from .errors import VelmoraDbError

if TYPE_CHECKING:
    from .bundle import Bundle
    from .store import EdgeStore, _Store

__all__ = ["StoreWrites"]

# Chunks below this many rows are merged by compact() unless told otherwise.
DEFAULT_COMPACT_ROWS = 1 << 20


class StoreWrites:
    """Deletes, updates and compaction, shared by node and edge stores."""

    @property
    def _append_code(self) -> str:
        return "VLM-7011" if cast("_Store", self).kind == "node" else "VLM-7021"

    def _delete(self, ids: object, lsn: int | None, detach: bool) -> int:
        this = cast("_Store", self)
        with _versions.writing(this.bundle, lsn, self._append_code) as tx:
            wanted = _versions.id_array(ids, this._id_column)
            if this.kind == "node" and wanted.size:
                live = _versions.live_ids(this, tx.lsn, ["nid"]).column("nid").to_numpy()
                wanted_live = wanted[np.isin(wanted, live)]
                for store, eids in _referencing_edges(this.bundle, this.iri, wanted_live, tx.lsn):
                    if not detach:
                        raise VelmoraDbError(
                            f"VLM-7011: node {this.local_name!r} rows are still referenced by live edges of edge store "
                            f"{store.local_name!r}, such as eid {int(eids[0])}\n"
                            "Hint: delete those edges first, or pass detach=True to delete them with the nodes")
                    _versions.delete_rows(tx, store, eids)
            return _versions.delete_rows(tx, this, wanted)

    def update(self, ids: object, data: object, *, lsn: int | None = None) -> int:
        """Gives rows new values for some columns and returns how many rows changed.

        `ids` are the identifiers of live rows (each once), `data` anything :meth:`append` takes
        with one row per identifier, in the same order, and only columns the store has (not the
        identifier, the version columns, or an edge's ``src``/``dst``). Values are cast to the
        stored types where nothing is lost; otherwise the update is refused and nothing written.
        The rows keep their identifiers, so edges and indexes still reach them; snapshots before
        the update's number still read the old values, later ones the new. Columns not given keep
        their values. An identifier that is not a live row refuses the whole update.
        """
        this = cast("_Store", self)
        with _versions.writing(this.bundle, lsn, self._append_code) as tx:
            return _versions.update_rows(tx, this, ids, data, self._append_code)

    def compact(self, *, target_rows: int = DEFAULT_COMPACT_ROWS) -> int:
        """Merges runs of neighbouring chunks smaller than `target_rows` rows into chunks of up to
        that many, written as new files (the old ones stay until :meth:`Bundle.vacuum`); returns
        how many chunks fewer the store has. Identifiers, version columns and so every
        snapshot's rows stay exactly as they were."""
        if not isinstance(target_rows, int) or target_rows <= 0:
            raise ValueError(f"target_rows must be a positive integer, not {target_rows!r}")
        this = cast("_Store", self)
        return _versions.compact_store(this.bundle, this, target_rows)


def _edge_manifest(bundle_path: str, local_name: str) -> dict[str, Any]:
    return _versions.read_manifest(os.path.join(bundle_path, "edges", local_name))


def _referencing_edges(bundle: Bundle, class_iri: str, nids: np.ndarray, snapshot: int) -> list[tuple[EdgeStore, Any]]:
    """The edge stores with live edges whose endpoint is one of `nids` of class `class_iri`, each
    with those edges' eids. An endpoint is checked where its store declares `class_iri` for it or
    declares no class at all."""
    found: list[tuple[EdgeStore, Any]] = []
    if nids.size == 0:
        return found
    for local_name in native.list_edge_stores(bundle.path):
        manifest = _edge_manifest(bundle.path, local_name)
        sides = [side for side in ("src", "dst") if manifest.get(f"{side}_class_iri") in (None, class_iri)]
        if not sides or not manifest.get("chunks"):
            continue
        store = bundle.edge_store(manifest["property_iri"], local_name)
        edges = _versions.live_ids(store, snapshot, ["eid", *sides])
        hit = None
        for side in sides:
            touches = pc.is_in(edges.column(side), value_set=native_ids(nids))
            hit = touches if hit is None else pc.or_(hit, touches)
        eids = edges.column("eid").filter(hit).to_numpy()
        if eids.size:
            found.append((store, eids))
    return found


def native_ids(ids: np.ndarray) -> Any:
    import pyarrow as pa

    return pa.array(ids, pa.uint64())
