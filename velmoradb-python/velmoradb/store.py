"""Node and edge stores of a bundle, with Arrow data in and out."""

from __future__ import annotations

import json
import operator
import os
import warnings
from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, Any, ClassVar, Literal

import numpy as np
import pyarrow as pa

from . import _arrow, _html, _versions
from ._native import ext, native
from ._store_writes import StoreWrites
from .chunks import Chunk, read_store_chunk, store_chunks
from .errors import VelmoraDbError
from .graph import Graph, u64_array

if TYPE_CHECKING:
    from .bundle import Bundle

__all__ = ["NodeStore", "EdgeStore"]


class _Store(StoreWrites):
    """What node and edge stores share; they differ only in the class attributes below."""

    kind: ClassVar[Literal["node", "edge"]]
    _id_column: ClassVar[str]
    _endpoints: ClassVar[bool]

    bundle: Bundle
    iri: str
    local_name: str
    path: str

    def __init__(self, bundle: Bundle, iri: str, local_name: str, path: str) -> None:
        """A store opened by the bundle; use :meth:`Bundle.node_store` or :meth:`Bundle.edge_store`."""
        self.bundle = bundle
        self.iri = iri
        self.local_name = local_name
        self.path = path
        # The engine's handle of this store, opened on first use (see _store_handle).
        self._handle: ext.StoreHandle | None = None

    def __getstate__(self) -> dict[str, Any]:
        # The engine's handle stays in this process; a copy opens its own on first use.
        state = self.__dict__.copy()
        state["_handle"] = None
        return state

    # --- the engine's functions of this kind ---------------------------------------------------

    def _native_append(self, bundle_path: str, stream: bytes, created_lsn: int) -> dict[str, Any]:
        raise NotImplementedError

    def _endpoint_stores(self) -> tuple[str | None, str | None]:
        """The node stores whose nodes this store's endpoints must be (edge stores only)."""
        return None, None

    def _store_handle(self) -> ext.StoreHandle:
        """The engine's handle of this store: the bundle and the store's directory resolved once,
        reused by every append and schema read of this object. It keeps no answer the store could
        change behind it: every append reads the manifest again under the store's lock."""
        if self._handle is None:
            self._handle = ext.open_store_handle(self.bundle._require_open(), self.kind, self.iri, self.local_name)
        return self._handle

    def _append_stream(self, data: object, created_lsn: int, token: str | None,
                       by_key: bool = False) -> dict[str, Any]:
        # Every append of the package is checked by the engine under the store's lock: keys
        # unique among live rows, endpoints live nodes of the declared classes (or resolved from
        # key values); stores with neither are appended as they are. `data` is an Arrow C stream
        # (or IPC stream bytes).
        src_store, dst_store = self._endpoint_stores()
        result: dict[str, Any] = self._store_handle().append(data, created_lsn, token, (src_store, dst_store, by_key))
        return result

    def _native_scan(self, bundle_path: str, snapshot_lsn: int | None) -> list[bytes]:
        raise NotImplementedError

    def _native_summary(self, bundle_path: str) -> dict[str, Any]:
        raise NotImplementedError

    def _visible_reader(self, bundle_path: str, snapshot_lsn: int | None,
                        join_small: bool = False) -> pa.RecordBatchReader:
        """The stored rows visible at `snapshot_lsn` (by default the clock; a bundle without one
        is read whole) as one reader over the engine's batches: chunks stored as they are come
        as the pages of their mapped files, uncopied, and only chunks with rows to leave out are
        filtered. With `join_small`, runs of small batches come joined (for one table)."""
        snapshot = _versions.default_snapshot(bundle_path, snapshot_lsn)
        capsule = ext.scan_store_stream(bundle_path, self.kind, self.iri, self.local_name, snapshot, join_small)
        return _arrow.capsule_reader(capsule)

    # --- writing -------------------------------------------------------------------------------

    def stored_schema(self) -> pa.Schema | None:
        """The schema of the store's first chunk, identifier and version columns included, which
        every append is compared with; None while the store has no chunk."""
        self.bundle._require_open()
        message = self._store_handle().schema()
        return None if message is None else pa.ipc.read_schema(pa.py_buffer(message))

    def append(
        self,
        data: object,
        *,
        created_lsn: int | None = None,
        chunk_rows: int | None = None,
        progress: bool = False,
        token: str | None = None,
    ) -> range:
        """Appends rows and returns the range of identifiers they were given.

        `data` is anything with ``__arrow_c_stream__`` or ``__arrow_c_array__`` (pyarrow tables,
        batches and readers, polars and pandas data frames, duckdb results), a dict of columns,
        or Arrow IPC stream bytes. Once the store has a schema, columns are cast to it where no
        value is lost (Int32 to Int64, string_view or large_string to string, ...); other
        differences reach the engine, which refuses them (``VLM-7011`` / ``VLM-7021``). Before
        that, view layouts (string_view, binary_view, list_view) are stored plain. Edge
        endpoints ``src`` and ``dst`` given as other integers become UInt64 when every value
        fits. Each append becomes one chunk; `chunk_rows` splits the input into chunks of that
        many rows, one append each. `progress` shows a tqdm bar (the ``progress`` extra brings
        tqdm; without it the append warns once and goes on).

        `token` makes the append idempotent: a store that has committed an append under the same
        token answers with the range it gave then and stores nothing (a retried task lands once).
        The store remembers its last 4096 tokens; with `chunk_rows`, each chunk carries the token
        followed by "/" and its number. A token is 1 to 256 bytes of UTF-8 (with the suffix).

        A node store with a key refuses a key value that is null, repeated within `data` or
        already held by a live row, naming it (``VLM-7011``); nothing is written then.

        The rows are created at the bundle's next number (`created_lsn=None`), or at the one given,
        which must not be below the bundle's clock; one append takes one number however many
        chunks it writes, and shows in package reads once it is committed. Inside
        :meth:`Bundle.transaction` it takes the transaction's number.
        """
        return self._write_append(data, created_lsn, chunk_rows, progress, token, False)

    def _write_append(self, data: object, created_lsn: int | None, chunk_rows: int | None, progress: bool,
                      token: str | None, by_key: bool) -> range:
        with _versions.writing(self.bundle, created_lsn, self._append_code) as tx:
            tx.note_store(self)
            return self._append(data, tx, chunk_rows, progress, token, by_key)

    def _append(self, data: object, tx: _versions.Transaction, chunk_rows: int | None, progress: bool,
                token: str | None, by_key: bool = False) -> range:
        self.bundle._require_open()
        if chunk_rows is not None and (not isinstance(chunk_rows, int) or chunk_rows <= 0):
            raise ValueError(f"chunk_rows must be a positive integer, not {chunk_rows!r}")
        expected = self._expected_fields()
        if isinstance(data, (bytearray, memoryview, pa.Buffer)):
            data = bytes(data)
        if isinstance(data, bytes):
            # A stream that needs no cast, split or bar goes to the engine as it is. Any other is
            # read and validated in full here first, since the casts take their input as valid;
            # a broken one is the engine's to report (pyarrow raises OSError for some).
            plain = chunk_rows is None and not progress
            try:
                schema = pa.ipc.open_stream(data).schema
                if not plain or _arrow.planned_casts(schema, expected, self._endpoints and not by_key):
                    table = pa.ipc.open_stream(data).read_all()
                    table.validate(full=True)
                    data = table
            except (pa.ArrowException, OSError):
                pass
            if isinstance(data, bytes):
                result = self._append_stream(data, tx.lsn, token, by_key)
                return range(result["start_" + self._id_column], result["end_" + self._id_column])

        reader = _arrow.to_reader(data)
        bar = _progress_bar(progress, _arrow.row_count_hint(data))
        start: int | None = None
        end = 0
        try:
            for number, batches in enumerate(_arrow.chunks(reader, chunk_rows)):
                if expected is None and number > 0:
                    expected = self._expected_fields()  # the first piece set it
                schema = reader.schema
                plan = _arrow.planned_casts(schema, expected, self._endpoints and not by_key)
                schema, batches = _arrow.conform(schema, batches, plan)
                piece_token = token if token is None or chunk_rows is None else f"{token}/{number}"
                stream = _arrow.c_stream(schema, batches)
                result = self._append_stream(stream, tx.lsn, piece_token, by_key)
                if start is None:
                    start = result["start_" + self._id_column]
                end = result["end_" + self._id_column]
                if bar is not None:
                    bar.update(result["row_count"])
        finally:
            if bar is not None:
                bar.close()
        return range(start if start is not None else end, end)

    def _append_table(self, table: pa.Table, created_lsn: int, token: str | None) -> dict[str, Any]:
        """One chunk of `table`, cast and checked as :meth:`append` casts and checks its input, at
        `created_lsn` inside a write another process holds open (a Dask partition's append)."""
        schema = table.schema
        plan = _arrow.planned_casts(schema, self._expected_fields(), self._endpoints)
        schema, batches = _arrow.conform(schema, table.to_batches(), plan)
        return self._append_stream(_arrow.c_stream(schema, batches), created_lsn, token)

    def _expected_fields(self) -> list[pa.Field] | None:
        schema = self.stored_schema()
        return None if schema is None else _arrow.public_fields(schema, self._id_column)

    # --- reading -------------------------------------------------------------------------------

    def scan(self, *, snapshot_lsn: int | None = None, columns: Sequence[str] | None = None) -> pa.RecordBatchReader:
        """The stored rows chunk after chunk, identifier and version columns included, those
        visible at `snapshot_lsn` (by default the bundle's clock, :attr:`Bundle.lsn`; a bundle
        the package never wrote is read whole). Without chunks, a reader of no rows over the
        columns every store has. `columns` names the columns to read, in that order: only those
        are decoded from the chunk files."""
        if columns is not None:
            return self._projected_reader(list(columns), snapshot_lsn)
        return self._visible_reader(self.bundle._require_open(), snapshot_lsn)

    def to_arrow(self, *, snapshot_lsn: int | None = None, columns: Sequence[str] | None = None) -> pa.Table:
        """The stored rows as one pyarrow Table (see :meth:`scan`)."""
        if columns is not None:
            return self._projected(list(columns), snapshot_lsn)
        return self._visible_reader(self.bundle._require_open(), snapshot_lsn, join_small=True).read_all()

    def _projected_reader(self, columns: list[str], snapshot_lsn: int | None, join_small: bool = False
                          ) -> pa.RecordBatchReader:
        """Only `columns` of every chunk, from one listing of the store's chunks: the engine
        decodes nothing else, and a rewrite committed meanwhile cannot pull a chunk away."""
        bundle_path = self.bundle._require_open()
        snapshot = _versions.default_snapshot(bundle_path, snapshot_lsn)
        capsule = ext.scan_store_stream(bundle_path, self.kind, self.iri, self.local_name, snapshot, join_small,
                                        columns)
        reader = _arrow.capsule_reader(capsule)
        if reader.schema.names != columns:
            # A store without chunks has only the columns every store has.
            return self._projected_empty(columns).to_reader()
        return reader

    def _projected(self, columns: list[str], snapshot_lsn: int | None) -> pa.Table:
        return self._projected_reader(columns, snapshot_lsn, join_small=True).read_all()

    def _projected_empty(self, columns: list[str]) -> pa.Table:
        empty = self._visible_reader(self.bundle._require_open(), None).schema
        missing = [name for name in columns if empty.get_field_index(name) < 0]
        if missing:
            raise VelmoraDbError(f"VLM-7001: {self.kind} store {self.local_name!r} has no column {missing[0]!r}")
        return pa.schema([empty.field(name) for name in columns]).empty_table()

    def _take(self, ids: object, columns: Sequence[str] | None, snapshot_lsn: int | None) -> pa.Table:
        bundle_path = self.bundle._require_open()
        wanted = _u64_ids(ids, self._id_column)
        chunk_of, row_of = (np.frombuffer(b, dtype=np.uint64) for b in ext.locate_rows(
            bundle_path, self.kind, self.iri, self.local_name, wanted.tobytes(), snapshot_lsn))
        names = list(columns) if columns is not None else None
        if names is None:
            schema = self.stored_schema()
            names = [f.name for f in (schema if schema is not None else
                                      self._visible_reader(bundle_path, None).schema)]
        stored = self.stored_schema()
        missing = [name for name in names if stored is not None and stored.get_field_index(name) < 0]
        if missing:
            raise VelmoraDbError(f"VLM-7001: {self.kind} store {self.local_name!r} has no column {missing[0]!r}")
        chunks = self.chunks()
        pieces: list[pa.Table] = []
        positions: list[np.ndarray] = []
        # One read per chunk that holds an asked row; the row found by the index is the version
        # visible at the snapshot, so the chunk is read without one. A chunk file is read and
        # checksummed whole whatever is asked of it, and its stored stream, handed over as it
        # is, costs less than decoding some of its columns in the engine and encoding them
        # again: the columns are chosen here, where unused ones are never decoded.
        for number in np.unique(chunk_of):
            asked = np.flatnonzero(chunk_of == number)
            table = read_store_chunk(bundle_path, self.kind, self.iri, self.local_name, chunks[int(number)]).select(names)
            pieces.append(table.take(pa.array(row_of[asked])))
            positions.append(asked)
        if not pieces:
            return (self.read_chunk(chunks[0], columns=names) if chunks else self._projected(names, None)).slice(0, 0)
        joined = pa.concat_tables(pieces)
        order = np.empty(len(wanted), dtype=np.int64)
        order[np.concatenate(positions)] = np.arange(len(wanted), dtype=np.int64)
        return joined.take(pa.array(order))

    def count(self, *, snapshot_lsn: int | None = None) -> int:
        """How many rows are live at `snapshot_lsn` (by default the bundle's clock): the rows
        :meth:`to_arrow` would give, counted from the identifier and version columns alone."""
        return int(self._projected([self._id_column], snapshot_lsn).num_rows)

    def __len__(self) -> int:
        """The live rows at the bundle's clock (:meth:`count`)."""
        return self.count()

    def __bool__(self) -> bool:
        # A store is a handle: it stays true when it holds no rows.
        return True

    def summary(self) -> dict[str, Any]:
        """Counts of chunks, batches and rows (every stored row, visible or not) and the column
        names, after reading and verifying every chunk; :meth:`count` gives the live rows."""
        return self._native_summary(self.bundle._require_open())

    def chunks(self) -> list[Chunk]:
        """The store's chunks in append order: one per append, each readable on its own."""
        return store_chunks(self.bundle._require_open(), self.kind, self.iri, self.local_name)

    def read_chunk(self, chunk: Chunk, *, snapshot_lsn: int | None = None,
                   columns: Sequence[str] | None = None) -> pa.Table:
        """The rows of one chunk of :meth:`chunks`, or those visible at `snapshot_lsn`; the chunks
        read one by one make :meth:`to_arrow` at the same snapshot (by default the bundle's
        clock). `columns` names the columns to decode, in that order (``VLM-7001`` for one the
        store lacks)."""
        bundle_path = self.bundle._require_open()
        snapshot = _versions.default_snapshot(bundle_path, snapshot_lsn)
        return read_store_chunk(bundle_path, self.kind, self.iri, self.local_name, chunk, snapshot_lsn=snapshot,
                                columns=columns)

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        """All stored rows as an Arrow C stream, so that ``polars.DataFrame(store)``,
        ``pyarrow.table(store)`` and duckdb's ``FROM store`` read the store directly."""
        return self.scan().__arrow_c_stream__(requested_schema)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.iri!r}, {self.local_name!r})"

    def _repr_html_(self) -> str:
        """The store in a notebook: IRI, counts from its manifest, endpoint classes and the
        stored schema (read from the first chunk's header, no row read)."""
        try:
            chunks = self.chunks()
            schema = self.stored_schema()
        except (VelmoraDbError, ValueError) as error:
            return _html.table(f"{type(self).__name__} {self.local_name}", [("iri", self.iri), ("error", error)])
        facts: list[tuple[str, object]] = [("iri", self.iri), ("rows", sum(chunk.row_count for chunk in chunks)),
                                           ("chunks", len(chunks))]
        facts += self._endpoint_facts()
        fields = [] if schema is None else [(field.name, field.type, "yes" if field.nullable else "no")
                                            for field in schema]
        return _html.table(f"{type(self).__name__} {self.local_name}", facts, ("column", "type", "nullable"), fields)

    def _endpoint_facts(self) -> list[tuple[str, object]]:
        return []


class NodeStore(_Store):
    """The nodes of one class in a bundle, identified by ``nid`` (``kind`` is "node", ``iri``
    the class IRI)."""

    kind = "node"
    _id_column = "nid"
    _endpoints = False

    @property
    def key(self) -> str | None:
        """The column that identifies the store's nodes, or None (see :meth:`Bundle.node_store`)."""
        if not hasattr(self, "_key"):
            self._key = ext.store_key(self.bundle._require_open(), self.kind, self.iri, self.local_name)
        return self._key

    def lookup(
        self, keys: object, *, snapshot_lsn: int | None = None, missing: Literal["raise", "null"] = "raise"
    ) -> np.ndarray | pa.UInt64Array:
        """The ``nid`` of the node holding each key value (a sequence, numpy or pyarrow array),
        from the engine's key index without reading the chunks: of the live nodes, or of those
        visible at `snapshot_lsn`.

        With ``missing="raise"`` the result is a numpy uint64 array and a value no node holds is
        refused naming it (``VLM-7012``); with ``missing="null"`` it is a pyarrow UInt64Array with
        a null where no node holds the value."""
        if missing not in ("raise", "null"):
            raise ValueError(f'missing must be "raise" or "null", not {missing!r}')
        snapshot = _versions.default_snapshot(self.bundle._require_open(), snapshot_lsn)
        array = _key_array(keys)
        sink = pa.BufferOutputStream()
        batch = pa.record_batch([array], names=["key"])
        with pa.ipc.new_stream(sink, batch.schema) as writer:
            writer.write_batch(batch)
        nids_bytes, found_bytes = ext.lookup_keys(self.bundle._require_open(), self.iri, self.local_name,
                                                  sink.getvalue().to_pybytes(), snapshot)
        nids = np.frombuffer(nids_bytes, dtype=np.uint64)
        found = np.frombuffer(found_bytes, dtype=np.bool_)
        if missing == "null":
            return pa.array(nids, type=pa.uint64(), mask=~found)
        if not found.all():
            position = int(np.argmin(found))
            raise VelmoraDbError(f"VLM-7012: key {array[position].as_py()!r} (position {position}) is held by no "
                                 f"{'live' if snapshot is None else 'visible'} node of store {self.local_name!r}")
        return nids

    def take(self, nids: object, *, columns: Sequence[str] | None = None,
             snapshot_lsn: int | None = None) -> pa.Table:
        """The rows of `nids` in the order asked (repeats repeated), reading only the chunks that
        hold them, with `columns` (every stored column by default; ``VLM-7001`` for one the
        store lacks). An id with no live row, or
        none visible at `snapshot_lsn`, is refused naming it (``VLM-7012``)."""
        return self._take(nids, columns, _versions.default_snapshot(self.bundle._require_open(), snapshot_lsn))

    def _native_append(self, bundle_path: str, stream: bytes, created_lsn: int) -> dict[str, Any]:
        return native.append_node_batch(bundle_path, self.iri, self.local_name, stream, created_lsn)

    def _native_scan(self, bundle_path: str, snapshot_lsn: int | None) -> list[bytes]:
        return native.scan_node_store(bundle_path, self.iri, self.local_name, snapshot_lsn)

    def _native_summary(self, bundle_path: str) -> dict[str, Any]:
        return native.scan_node_store_summary(bundle_path, self.iri, self.local_name)

    def delete(self, nids: object, *, lsn: int | None = None, detach: bool = False) -> int:
        """Deletes nodes and returns how many were live until now (others are left as they are).

        A node that live edges still reference is refused, naming an edge store and one such
        edge, unless `detach`: then those edges are deleted at the same number. The edges looked
        at are those of edge stores that declare this store's class for ``src`` or ``dst`` (that
        side), and of stores that declare no class for a side (that side). Deleted rows stay in
        older snapshots until :meth:`Bundle.vacuum` has nothing left that needs them.
        """
        return self._delete(nids, lsn, detach)


class EdgeStore(_Store):
    """The edges of one property in a bundle, identified by ``eid``, each with UInt64 endpoints
    ``src`` and ``dst`` (``kind`` is "edge", ``iri`` the property IRI)."""

    kind = "edge"
    _id_column = "eid"
    _endpoints = True

    src_class_iri: str | None
    dst_class_iri: str | None

    def __init__(
        self,
        bundle: Bundle,
        iri: str,
        local_name: str,
        path: str,
        src_class_iri: str | None = None,
        dst_class_iri: str | None = None,
    ) -> None:
        """A store opened by the bundle; use :meth:`Bundle.edge_store`."""
        super().__init__(bundle, iri, local_name, path)
        self.src_class_iri = src_class_iri
        self.dst_class_iri = dst_class_iri

    def append(
        self,
        data: object,
        *,
        created_lsn: int | None = None,
        by_key: bool = False,
        chunk_rows: int | None = None,
        progress: bool = False,
        token: str | None = None,
    ) -> range:
        """Appends edges as :meth:`NodeStore.append` appends nodes.

        With ``by_key=True``, ``src`` and ``dst`` hold key values of the node stores of the
        declared ``src_class_iri`` / ``dst_class_iri`` (which must have keys); the engine
        resolves them to ``nid``s and refuses a value no live node holds, naming it and its
        column, before anything is written (``VLM-7021``). Without it, a store with declared
        endpoint classes refuses ``src`` / ``dst`` ids that no live node of that class has,
        naming the first one; stores without declared classes take any ids."""
        return self._write_append(data, created_lsn, chunk_rows, progress, token, by_key)

    def _endpoint_stores(self) -> tuple[str | None, str | None]:
        return (_node_store_of_class(self.bundle._require_open(), self.src_class_iri),
                _node_store_of_class(self.bundle._require_open(), self.dst_class_iri))

    def take(self, eids: object, *, columns: Sequence[str] | None = None,
             snapshot_lsn: int | None = None) -> pa.Table:
        """The rows of `eids` in the order asked (see :meth:`NodeStore.take`)."""
        return self._take(eids, columns, _versions.default_snapshot(self.bundle._require_open(), snapshot_lsn))

    def graph(self, *, snapshot_lsn: int | None = None, direction: Literal["out", "in"] = "out") -> Graph:
        """The store's adjacency as a :class:`Graph`, edge ids included: ``out`` groups edges by
        ``src`` (neighbours are destinations), ``in`` by ``dst``. It is the engine's own
        adjacency index (kept current by the engine, extended after appends) as an adjacency
        file the store keeps and maps; vertex ids are the endpoint ``nid``s and ``num_vertices``
        covers both endpoints. It reads at `snapshot_lsn`, by default the bundle's clock: when an
        edge was deleted by then or created after it, the graph is built from the edges visible
        then, into a file of the store's that :meth:`Bundle.vacuum` removes once old enough."""
        if direction not in ("out", "in"):
            raise ValueError(f'direction must be "out" or "in", not {direction!r}')
        bundle_path = self.bundle._require_open()
        snapshot = _versions.default_snapshot(bundle_path, snapshot_lsn)
        # The engine's adjacency holds every stored edge: it is the graph at the snapshot when
        # no edge was deleted by then and none was created after it.
        if snapshot is None or ext.store_rows_visible(bundle_path, self.kind, self.iri, self.local_name, snapshot):
            return Graph(ext.open_store_graph(bundle_path, self.iri, self.local_name, direction == "out"))
        path = os.path.join(self.path, f"_graph_{direction}_at_{snapshot}.csr")
        return Graph(ext.build_store_adjacency(bundle_path, self.iri, self.local_name, path, None, direction == "in",
                                               True, snapshot))

    def _native_append(self, bundle_path: str, stream: bytes, created_lsn: int) -> dict[str, Any]:
        return native.append_edge_batch(bundle_path, self.iri, self.local_name, stream, created_lsn)

    def _native_scan(self, bundle_path: str, snapshot_lsn: int | None) -> list[bytes]:
        return native.scan_edge_store(bundle_path, self.iri, self.local_name, snapshot_lsn)

    def _native_summary(self, bundle_path: str) -> dict[str, Any]:
        return native.scan_edge_store_summary(bundle_path, self.iri, self.local_name)

    def delete(self, eids: object, *, lsn: int | None = None) -> int:
        """Deletes edges and returns how many were live until now (others are left as they are)."""
        return self._delete(eids, lsn, False)

    def _endpoint_facts(self) -> list[tuple[str, object]]:
        return [("source class", self.src_class_iri or "any"), ("target class", self.dst_class_iri or "any")]

    def to_graph(
        self,
        path: str | os.PathLike[str],
        num_vertices: int,
        *,
        kind: Literal["csr", "csc"] = "csr",
        with_eids: bool = True,
        snapshot_lsn: int | None = None,
    ) -> Graph:
        """Builds an adjacency file from the stored ``src`` and ``dst`` columns (and ``eid`` as
        edge ids unless `with_eids` is false), at `snapshot_lsn` when given, and opens it.
        Endpoints must be below `num_vertices`, and a null endpoint is refused (both ``VLM-7080``).
        Only those columns are read, chunk by chunk, in the engine."""
        if kind not in ("csr", "csc"):
            raise ValueError(f'kind must be "csr" or "csc", not {kind!r}')
        bundle_path = self.bundle._require_open()
        snapshot = _versions.default_snapshot(bundle_path, snapshot_lsn)
        # Built in the engine from the stored columns: no edge crosses to Python.
        return Graph(ext.build_store_adjacency(bundle_path, self.iri, self.local_name, os.fspath(path),
                                               operator.index(num_vertices), kind == "csc", bool(with_eids), snapshot))


def _key_array(keys: object) -> pa.Array:
    if isinstance(keys, pa.ChunkedArray):
        return keys.combine_chunks()
    if isinstance(keys, pa.Array):
        return keys
    if isinstance(keys, (str, bytes)) or not hasattr(keys, "__len__"):
        raise TypeError(f"keys must be a sequence or an array of key values, not {type(keys).__name__}")
    return pa.array(keys)


def _u64_ids(ids: object, name: str) -> np.ndarray:
    try:
        return u64_array(ids, name + "s")
    except OverflowError as error:
        raise VelmoraDbError(f"VLM-7012: {error}") from None


def _node_store_of_class(bundle_path: str, class_iri: str | None) -> str | None:
    """The local name of a node store of `class_iri`: the first with a key, else the first."""
    if class_iri is None:
        return None
    chosen = None
    for name in native.list_node_stores(bundle_path):
        directory = os.path.join(bundle_path, "nodes", name)
        try:
            with open(os.path.join(directory, "_manifest.json"), encoding="utf-8") as file:
                if json.load(file).get("class_iri") != class_iri:
                    continue
        except (OSError, ValueError):
            continue
        if os.path.exists(os.path.join(directory, "_key.json")):
            return name
        chosen = chosen or name
    return chosen


def _progress_bar(progress: bool, total: int | None) -> Any:
    if not progress:
        return None
    try:
        from tqdm.auto import tqdm
    except ImportError:
        _warn_without_tqdm()
        return None
    return tqdm(total=total, unit="rows")


_tqdm_warned = False


def _warn_without_tqdm() -> None:
    # Once per process: a loop of appends would otherwise repeat it for every call.
    global _tqdm_warned
    if not _tqdm_warned:
        _tqdm_warned = True
        warnings.warn('progress=True shows a bar only with tqdm installed: pip install "velmoradb[progress]"',
                      RuntimeWarning, stacklevel=6)
