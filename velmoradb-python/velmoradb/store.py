"""Node and edge stores of a bundle, with Arrow data in and out."""

from __future__ import annotations

import os
import warnings
from typing import TYPE_CHECKING, Any, ClassVar, Literal

import pyarrow as pa

from . import _arrow, _html
from . import _velmoradb_ext as ext
from . import _velmoradb_native as native
from .chunks import Chunk, read_store_chunk, store_chunks
from .errors import VelmoraDbError
from .graph import Graph, u64_array

if TYPE_CHECKING:
    from .bundle import Bundle

__all__ = ["NodeStore", "EdgeStore"]


class _Store:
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
        # The first chunk's schema never changes once it exists, so it is looked up until found.
        self._schema: pa.Schema | None = None

    # --- the engine's functions of this kind ---------------------------------------------------

    def _native_append(self, bundle_path: str, stream: bytes, created_lsn: int) -> dict[str, Any]:
        raise NotImplementedError

    def _append_stream(self, bundle_path: str, stream: bytes, created_lsn: int, token: str | None) -> dict[str, Any]:
        if token is None:
            return self._native_append(bundle_path, stream, created_lsn)
        return ext.append_store_batch(bundle_path, self.kind, self.iri, self.local_name, stream, created_lsn, token)

    def _native_scan(self, bundle_path: str, snapshot_lsn: int | None) -> list[bytes]:
        raise NotImplementedError

    def _native_summary(self, bundle_path: str) -> dict[str, Any]:
        raise NotImplementedError

    # --- writing -------------------------------------------------------------------------------

    def stored_schema(self) -> pa.Schema | None:
        """The schema of the store's first chunk, identifier and version columns included, which
        every append is compared with; None while the store has no chunk."""
        if self._schema is None:
            message = ext.store_schema(self.bundle._require_open(), self.kind, self.iri, self.local_name)
            if message is not None:
                self._schema = pa.ipc.read_schema(pa.py_buffer(message))
        return self._schema

    def append(
        self,
        data: object,
        *,
        created_lsn: int,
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
        """
        bundle_path = self.bundle._require_open()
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
                if not plain or _arrow.planned_casts(schema, expected, self._endpoints):
                    table = pa.ipc.open_stream(data).read_all()
                    table.validate(full=True)
                    data = table
            except (pa.ArrowException, OSError):
                pass
            if isinstance(data, bytes):
                result = self._append_stream(bundle_path, data, created_lsn, token)
                return range(result["start_" + self._id_column], result["end_" + self._id_column])

        reader = _arrow.to_reader(data)
        bar = _progress_bar(progress, _arrow.row_count_hint(data))
        start: int | None = None
        end = 0
        try:
            for number, batches in enumerate(_arrow.chunks(reader, chunk_rows)):
                schema = reader.schema
                plan = _arrow.planned_casts(schema, expected, self._endpoints)
                schema, batches = _arrow.conform(schema, batches, plan)
                piece_token = token if token is None or chunk_rows is None else f"{token}/{number}"
                result = self._append_stream(bundle_path, _arrow.ipc_stream(schema, batches), created_lsn, piece_token)
                if start is None:
                    start = result["start_" + self._id_column]
                end = result["end_" + self._id_column]
                if expected is None:
                    expected = self._expected_fields()
                if bar is not None:
                    bar.update(result["row_count"])
        finally:
            if bar is not None:
                bar.close()
        return range(start if start is not None else end, end)

    def _expected_fields(self) -> list[pa.Field] | None:
        schema = self.stored_schema()
        return None if schema is None else _arrow.public_fields(schema, self._id_column)

    # --- reading -------------------------------------------------------------------------------

    def scan(self, *, snapshot_lsn: int | None = None) -> pa.RecordBatchReader:
        """The stored rows chunk after chunk, identifier and version columns included; at
        `snapshot_lsn` only the rows visible then. Without chunks, a reader of no rows over the
        columns every store has."""
        streams = self._native_scan(self.bundle._require_open(), snapshot_lsn)
        return _arrow.reader_from_streams(streams, _arrow.store_empty_schema(self._id_column, self._endpoints))

    def to_arrow(self, *, snapshot_lsn: int | None = None) -> pa.Table:
        """The stored rows as one pyarrow Table (see :meth:`scan`)."""
        streams = self._native_scan(self.bundle._require_open(), snapshot_lsn)
        return _arrow.table_from_streams(streams, _arrow.store_empty_schema(self._id_column, self._endpoints))

    def summary(self) -> dict[str, Any]:
        """Counts of chunks, batches and rows (every stored row, visible or not) and the column
        names, after reading and verifying every chunk."""
        return self._native_summary(self.bundle._require_open())

    def chunks(self) -> list[Chunk]:
        """The store's chunks in append order: one per append, each readable on its own."""
        return store_chunks(self.bundle._require_open(), self.kind, self.iri, self.local_name)

    def read_chunk(self, chunk: Chunk, *, snapshot_lsn: int | None = None) -> pa.Table:
        """The rows of one chunk of :meth:`chunks`, or those visible at `snapshot_lsn`; the chunks
        read one by one make :meth:`to_arrow` at the same snapshot."""
        return read_store_chunk(self.bundle._require_open(), self.kind, self.iri, self.local_name, chunk,
                                snapshot_lsn=snapshot_lsn)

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

    def _native_append(self, bundle_path: str, stream: bytes, created_lsn: int) -> dict[str, Any]:
        return native.append_node_batch(bundle_path, self.iri, self.local_name, stream, created_lsn)

    def _native_scan(self, bundle_path: str, snapshot_lsn: int | None) -> list[bytes]:
        return native.scan_node_store(bundle_path, self.iri, self.local_name, snapshot_lsn)

    def _native_summary(self, bundle_path: str) -> dict[str, Any]:
        return native.scan_node_store_summary(bundle_path, self.iri, self.local_name)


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

    def _native_append(self, bundle_path: str, stream: bytes, created_lsn: int) -> dict[str, Any]:
        return native.append_edge_batch(bundle_path, self.iri, self.local_name, stream, created_lsn)

    def _native_scan(self, bundle_path: str, snapshot_lsn: int | None) -> list[bytes]:
        return native.scan_edge_store(bundle_path, self.iri, self.local_name, snapshot_lsn)

    def _native_summary(self, bundle_path: str) -> dict[str, Any]:
        return native.scan_edge_store_summary(bundle_path, self.iri, self.local_name)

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
        Endpoints must be below `num_vertices` (``VLM-7080``); a null endpoint is refused."""
        table = self.to_arrow(snapshot_lsn=snapshot_lsn)
        src = u64_array(table.column("src"), "src")
        dst = u64_array(table.column("dst"), "dst")
        eids = u64_array(table.column("eid"), "eid") if with_eids else None
        del table
        return Graph.build(path, num_vertices, src, dst, eids=eids, kind=kind)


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
                      RuntimeWarning, stacklevel=4)
