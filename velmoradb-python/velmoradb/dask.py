"""Node and edge stores as Dask DataFrames.

`read_store` makes one partition per chunk, read inside the worker that computes it: only the
chunk descriptors travel from the client. `to_store` appends every partition from the worker
that holds it, each as one chunk; the engine's store lock gives every append its own chunk and
identifiers, so workers in any number of processes may append to one store at once. `export`
writes one Parquet or Arrow file per chunk for DuckDB, Spark or Polars.

Columns come out as pandas' Arrow-backed dtypes (`pandas.ArrowDtype`), so unsigned identifiers
and nullable columns keep their exact types on the way out and back in.
"""

from __future__ import annotations

import os
import uuid
from typing import TYPE_CHECKING, Any, Literal, Protocol

import pyarrow as pa

from ._native import ext as _ext
from ._native import native as _native
from ._versions import default_snapshot as _default_snapshot
from .chunks import Chunk, StoreKind, read_store_chunk, store_chunks, store_schema

if TYPE_CHECKING:
    import dask.dataframe as dd
    import pandas as pd

ExportFormat = Literal["parquet", "arrow"]
_EXTENSIONS = {"parquet": ".parquet", "arrow": ".arrow"}


# Read-only members: a protocol's plain attributes would have to match the stores' own types
# exactly (a NodeStore's bundle is a Bundle, its kind a class constant), and mypy would refuse
# the real stores.
class _Bundle(Protocol):
    @property
    def path(self) -> str:
        """The bundle directory."""


class StoreLike(Protocol):
    """What `export` needs of a store: its bundle's path, its kind, IRI and local name."""

    @property
    def bundle(self) -> _Bundle:
        """The bundle holding the store."""

    @property
    def kind(self) -> StoreKind:
        """"node" or "edge"."""

    @property
    def iri(self) -> str:
        """The class or property IRI."""

    @property
    def local_name(self) -> str:
        """The store's local name."""


# The same four as a tuple: (bundle path, kind, IRI, local name).
StoreAddress = tuple["str | os.PathLike[str]", StoreKind, str, str]


def _check_kind(kind: str) -> StoreKind:
    if kind not in ("node", "edge"):
        raise ValueError(f"store kind must be 'node' or 'edge', not {kind!r}")
    return kind  # type: ignore[return-value]


def _to_pandas(table: pa.Table) -> pd.DataFrame:
    import pandas as pd

    return table.to_pandas(types_mapper=pd.ArrowDtype)


def _read_columns(chunk: Chunk, bundle_path: str, kind: StoreKind, iri: str, local_name: str,
                  snapshot_lsn: int | None, columns: list[str] | None) -> pa.Table:
    """One chunk's rows; with `columns`, only those are decoded from the chunk file."""
    return read_store_chunk(bundle_path, kind, iri, local_name, chunk, snapshot_lsn=snapshot_lsn, columns=columns)


def _read_partition(chunk: Chunk, bundle_path: str, kind: StoreKind, iri: str, local_name: str,
                    snapshot_lsn: int | None, read_columns: list[str] | None = None,
                    columns: list[str] | None = None) -> pd.DataFrame:
    # `columns` is Dask's own projection of the frame (a selection of `read_columns`): only those
    # are decoded then.
    names = list(columns) if columns is not None else read_columns
    return _to_pandas(_read_columns(chunk, bundle_path, kind, iri, local_name, snapshot_lsn, names))


def read_store(bundle_path: str | os.PathLike[str], store_kind: StoreKind, iri: str, local_name: str, *,
               snapshot_lsn: int | None = None, columns: list[str] | None = None) -> dd.DataFrame:
    """The store as a Dask DataFrame with one partition per chunk, in append order.

    Rows are the stored rows (identifier, appended columns, `_created_lsn`, `_deleted_lsn`),
    those visible at `snapshot_lsn`, by default the bundle's clock; `columns` names the columns
    to read (only those are decoded from the chunk files), in that order. The chunk list is taken
    now; chunks appended later are not part of the frame. A store without chunks gives one empty
    partition without columns.
    """
    import dask.dataframe as dd
    import pandas as pd

    bundle_path = os.fspath(bundle_path)
    kind = _check_kind(store_kind)
    snapshot_lsn = _default_snapshot(bundle_path, snapshot_lsn)
    chunks = store_chunks(bundle_path, kind, iri, local_name)
    schema = store_schema(bundle_path, kind, iri, local_name)
    if not chunks or schema is None:
        return dd.from_pandas(pd.DataFrame(), npartitions=1)
    if columns is not None:
        columns = list(columns)
        missing = [name for name in columns if schema.get_field_index(name) < 0]
        if missing:
            raise _native.VelmoraDbError(f"VLM-7001: {kind} store {local_name!r} has no column {missing[0]!r}")
        schema = pa.schema([schema.field(name) for name in columns])
    return dd.from_map(_read_partition, chunks, args=(bundle_path, kind, iri, local_name, snapshot_lsn, columns),
                       meta=_to_pandas(schema.empty_table()), label="velmoradb-read-store")


# For tests: names a file. The first worker to finish an append while the file is absent creates
# it and dies before Dask hears of the result, so that Dask runs the partition again.
_DIE_AFTER_APPEND = "VELMORADB_TEST_DIE_AFTER_APPEND"


def _append_partition(frame: pd.DataFrame, bundle_path: str, kind: StoreKind, iri: str, local_name: str,
                      created_lsn: int, schema: pa.Schema | None, token: str) -> dict[str, Any] | None:
    if len(frame) == 0:
        return None  # an empty append is refused, and there is nothing to store
    from .bundle import connect

    table = pa.Table.from_pandas(frame, schema=schema, preserve_index=False)
    # The store object's own append: the casts to the stored types, keys unique among live rows
    # and endpoints live nodes of the declared classes, as for an append of the same frame.
    bundle = connect(bundle_path)
    store = bundle.node_store(iri, local_name) if kind == "node" else bundle.edge_store(iri, local_name)
    result = store._append_table(table, created_lsn, token)
    marker = os.environ.get(_DIE_AFTER_APPEND)
    if marker:
        try:
            os.close(os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        except FileExistsError:
            pass
        else:
            os._exit(1)
    return result


def _append_partition_settled(*args: Any) -> tuple[dict[str, Any] | None, Exception | None]:
    # A failure is returned, not raised, so that the call waits for every partition to settle
    # before it rolls back: a partition still appending when the write rolled back would land
    # afterwards, under the number the next write takes.
    try:
        return _append_partition(*args), None
    except Exception as error:
        return None, error


def to_store(ddf: dd.DataFrame, bundle_path: str | os.PathLike[str], store_kind: StoreKind, iri: str,
             local_name: str, *, created_lsn: int | None = None) -> list[dict[str, Any]]:
    """Appends every non-empty partition as one chunk, from the worker that holds it.

    The store must exist. Returns the append results (chunk path, row count, identifier range)
    of the non-empty partitions in partition order; chunks land in whatever order the workers
    finish. The index is not stored. Every partition is converted with the Arrow schema of the
    frame's metadata, so all chunks agree on their column types, unless a column's type cannot be
    told from the metadata alone (an object column), when each partition's own values decide.

    Each partition lands once, even when Dask runs it again (a worker lost after its append but
    before it reported back): its append carries a token made of an identifier of this call and
    the partition's number, and the store answers a repeated token with the original result.

    The whole call is one write of the bundle: its rows are created at the bundle's next number
    (`created_lsn=None`) or the one given (not below the clock), which is published when every
    partition has landed. When a partition fails, the call waits for the others to settle and
    rolls back every chunk they appended (the first failure is raised); when the calling process
    dies first, its chunks are rolled back as those of any unfinished write.
    """
    from . import _versions
    from .bundle import connect
    from dask.base import compute
    from dask.delayed import delayed

    bundle_path = os.fspath(bundle_path)
    kind = _check_kind(store_kind)
    meta_schema = pa.Schema.from_pandas(ddf._meta, preserve_index=False)
    schema = None if any(pa.types.is_null(field.type) for field in meta_schema) else meta_schema
    call = uuid.uuid4().hex
    bundle = connect(bundle_path)
    store = bundle.node_store(iri, local_name) if kind == "node" else bundle.edge_store(iri, local_name)
    with _versions.writing(bundle, created_lsn, store._append_code) as tx:
        tx.note_store(store)
        # Partition keys are (collection name, partition number); the number names a partition of
        # this call and keeps the token short whatever the collection's name.
        appends = [delayed(_append_partition_settled)(part, bundle.path, kind, iri, local_name, tx.lsn, schema,
                                                      f"to_store:{call}:{number}")
                   for number, part in enumerate(ddf.to_delayed())]
        settled = compute(*appends)
        for _, error in settled:
            if error is not None:
                raise error
        return [result for result, _ in settled if result is not None]


def _store_address(store: StoreLike | StoreAddress) -> tuple[str, StoreKind, str, str]:
    if isinstance(store, tuple):
        bundle_path, kind, iri, local_name = store
    else:
        bundle_path, kind, iri, local_name = store.bundle.path, store.kind, store.iri, store.local_name
    return os.fspath(bundle_path), _check_kind(kind), iri, local_name


def _export_chunk(chunk: Chunk, bundle_path: str, kind: StoreKind, iri: str, local_name: str, target: str,
                  file_format: ExportFormat, snapshot_lsn: int | None, columns: list[str] | None) -> str:
    table = _read_columns(chunk, bundle_path, kind, iri, local_name, snapshot_lsn, columns)
    sink = pa.BufferOutputStream()
    if file_format == "parquet":
        import pyarrow.parquet as pq

        pq.write_table(table, sink)
    else:
        with pa.ipc.new_file(sink, table.schema) as writer:
            writer.write_table(table)
    # The engine writes "<target>.tmp" and renames it, as it writes its own files: readers given
    # the directory never see a half-written file, and nothing planted at the temporary name
    # is written through or waited on.
    _ext.write_file_atomic(target, sink.getvalue())
    return target


def export(store: StoreLike | StoreAddress, directory: str | os.PathLike[str], format: ExportFormat = "parquet", *,
           snapshot_lsn: int | None = None, internal: bool = False) -> list[str]:
    """Writes one file per chunk into `directory`, each from a Dask task, and returns their paths.

    `store` is an object with `bundle.path`, `kind`, `iri` and `local_name`, or a tuple of those
    four. Files are named chunk-NNNNNNNN.parquet (or .arrow, the Arrow IPC file format) after
    the chunk's index and hold its stored rows, all of them or those visible at `snapshot_lsn`;
    a chunk with no visible row still gets its file, with the schema and no rows. The version
    columns `_created_lsn` and `_deleted_lsn` are left out unless `internal` is true.
    """
    from dask.base import compute
    from dask.delayed import delayed

    if format not in _EXTENSIONS:
        raise ValueError(f"export format must be 'parquet' or 'arrow', not {format!r}")
    bundle_path, kind, iri, local_name = _store_address(store)
    directory = os.fspath(directory)
    snapshot_lsn = _default_snapshot(bundle_path, snapshot_lsn)
    os.makedirs(directory, exist_ok=True)
    columns = None
    schema = store_schema(bundle_path, kind, iri, local_name)
    if not internal and schema is not None:
        columns = [name for name in schema.names if name not in ("_created_lsn", "_deleted_lsn")]
    writes = [delayed(_export_chunk)(chunk, bundle_path, kind, iri, local_name,
                                     os.path.join(directory, f"chunk-{chunk.index:08d}{_EXTENSIONS[format]}"),
                                     format, snapshot_lsn, columns)
              for chunk in store_chunks(bundle_path, kind, iri, local_name)]
    return list(compute(*writes))
