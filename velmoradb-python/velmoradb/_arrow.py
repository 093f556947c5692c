"""Arrow at the edge of the package: whatever a caller hands in becomes a record batch reader
once, with the columns a store expects; what the engine hands back (Arrow IPC stream bytes)
becomes readers and tables without copying the data.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Iterator, Sequence

import pyarrow as pa
import pyarrow.compute as pc

from .errors import VelmoraDbError

# Columns the engine adds to every stored row, and the type of every identifier.
VERSION_COLUMNS = ("_created_lsn", "_deleted_lsn")
ENDPOINT_COLUMNS = ("src", "dst")
ID_TYPE = pa.uint64()


# File name endings read as data, and how.
FILE_KINDS = {".parquet": "parquet", ".pq": "parquet", ".csv": "csv", ".csv.gz": "csv", ".tsv": "tsv",
              ".arrow": "arrow", ".feather": "arrow", ".ipc": "arrow", ".arrows": "arrows"}


def _file_reader(path: str) -> pa.RecordBatchReader:
    """A Parquet, CSV/TSV or Arrow file (or a directory of Parquet files) read batch by batch."""
    if os.path.isdir(path):
        import pyarrow.dataset as ds

        return ds.dataset(path, format="parquet").scanner().to_reader()
    lowered = path.lower()
    kind = next((kind for ending, kind in sorted(FILE_KINDS.items(), key=lambda e: -len(e[0]))
                 if lowered.endswith(ending)), None)
    if kind is None:
        raise TypeError(f"cannot tell the format of {path!r} from its name: give a file ending in "
                        + ", ".join(sorted(FILE_KINDS)) + ", or a directory of Parquet files")
    if not os.path.exists(path):
        raise VelmoraDbError(f"VLM-9000: No such file or directory: {path}")
    try:
        if kind == "parquet":
            import pyarrow.parquet as pq

            parquet = pq.ParquetFile(path)
            return pa.RecordBatchReader.from_batches(parquet.schema_arrow, parquet.iter_batches())
        if kind in ("csv", "tsv"):
            import pyarrow.csv as csv

            options = csv.ParseOptions(delimiter="\t" if kind == "tsv" else ",")
            return csv.open_csv(path, parse_options=options)
        if kind == "arrows":
            return pa.ipc.open_stream(pa.memory_map(path))
        file = pa.ipc.open_file(pa.memory_map(path))
        return pa.RecordBatchReader.from_batches(file.schema, (file.get_batch(i) for i in range(file.num_record_batches)))
    except (pa.ArrowException, OSError) as error:
        raise VelmoraDbError(f"VLM-9000: cannot read {path} as {kind}: {error}") from None


def _batches_of(item: object) -> Iterator[pa.RecordBatch]:
    if isinstance(item, pa.RecordBatch):
        yield item
    elif isinstance(item, pa.Table):
        yield from item.to_batches()
    else:
        yield from to_reader(item)


def _iterable_reader(items: Iterator[object]) -> pa.RecordBatchReader:
    """Batches, tables or frames from an iterator (a generator of Parquet row groups, say), read
    lazily under the schema of the first."""
    first_batches = None
    for item in items:
        first_batches = list(_batches_of(item))
        if first_batches:
            break
    if not first_batches:
        raise ValueError("the iterable gave no rows to append")
    schema = first_batches[0].schema

    def rest() -> Iterator[pa.RecordBatch]:
        yield from first_batches
        for item in items:
            for batch in _batches_of(item):
                if not batch.schema.equals(schema):
                    raise VelmoraDbError(f"VLM-7001: a later item's schema differs from the first's: {batch.schema}")
                yield batch

    return pa.RecordBatchReader.from_batches(schema, rest())


def to_reader(data: object) -> pa.RecordBatchReader:
    """Any Arrow producer, a dict of columns, Arrow IPC stream bytes, a file path (Parquet, CSV,
    Arrow), a polars LazyFrame, or an iterable of any of these, as one reader."""
    if isinstance(data, pa.RecordBatchReader):
        return data
    if isinstance(data, (str, os.PathLike)):
        return _file_reader(os.fsdecode(os.fspath(data)))
    if type(data).__name__ == "LazyFrame" and hasattr(data, "collect"):
        return to_reader(data.collect())
    if isinstance(data, (bytes, bytearray, memoryview, pa.Buffer)):
        return pa.ipc.open_stream(data)
    if isinstance(data, dict):
        return pa.table(data).to_reader()
    if hasattr(data, "__arrow_c_stream__"):
        return pa.RecordBatchReader.from_stream(data)
    if hasattr(data, "__arrow_c_array__"):
        batch = pa.record_batch(data)
        return pa.RecordBatchReader.from_batches(batch.schema, [batch])
    if isinstance(data, (Iterator, list, tuple)) and not isinstance(data, dict):
        return _iterable_reader(iter(data))
    raise TypeError(
        f"cannot read {type(data).__name__} as Arrow data: pass an object with __arrow_c_stream__ or "
        "__arrow_c_array__ (a pyarrow, polars, pandas or duckdb table), a dict of columns, Arrow IPC "
        "stream bytes, a Parquet, CSV or Arrow file, or an iterable of these"
    )


def row_count_hint(data: object) -> int | None:
    """The number of rows of `data` when it is known without reading or querying anything
    (pyarrow's num_rows, polars' height, the length of a pandas frame or a dict's columns)."""
    for attribute in ("num_rows", "height"):
        value = getattr(data, attribute, None)
        if isinstance(value, int):
            return value
    if type(data).__module__.startswith("pandas."):
        return len(data)  # type: ignore[arg-type]
    if isinstance(data, dict) and data:
        first = next(iter(data.values()))
        return len(first) if hasattr(first, "__len__") else None
    return None


def _read(reader: pa.RecordBatchReader) -> Iterator[pa.RecordBatch]:
    """The reader's batches; a source that breaks off (a malformed line of a CSV file, a damaged
    Parquet page) is a VelmoraDbError naming what the reader found."""
    while True:
        try:
            batch = reader.read_next_batch()
        except StopIteration:
            return
        except pa.ArrowException as error:
            raise VelmoraDbError(f"VLM-7001: the data to append cannot be read: {error}") from None
        yield batch


def chunks(reader: pa.RecordBatchReader, chunk_rows: int | None) -> Iterator[list[pa.RecordBatch]]:
    """The reader's batches in groups of `chunk_rows` rows (the last may be shorter), or all in
    one group. Always at least one group, so that an empty input still reaches the engine."""
    if chunk_rows is None:
        yield list(_read(reader))
        return
    pending: list[pa.RecordBatch] = []
    pending_rows = 0
    produced = False
    for batch in _read(reader):
        offset = 0
        while offset < batch.num_rows:
            take = min(chunk_rows - pending_rows, batch.num_rows - offset)
            pending.append(batch if take == batch.num_rows else batch.slice(offset, take))
            pending_rows += take
            offset += take
            if pending_rows == chunk_rows:
                yield pending
                produced = True
                pending, pending_rows = [], 0
    if pending_rows or not produced:
        yield pending


def public_fields(schema: pa.Schema, id_column: str) -> list[pa.Field]:
    """The columns a caller supplies: the stored schema without identifier and version columns."""
    hidden = {id_column, *VERSION_COLUMNS}
    return [field for field in schema if field.name not in hidden]


def _is_string(type_: pa.DataType) -> bool:
    return bool(pa.types.is_string(type_) or pa.types.is_large_string(type_) or pa.types.is_string_view(type_))


def _is_binary(type_: pa.DataType) -> bool:
    return bool(pa.types.is_binary(type_) or pa.types.is_large_binary(type_) or pa.types.is_binary_view(type_))


def _is_list(type_: pa.DataType) -> bool:
    return bool(
        pa.types.is_list(type_)
        or pa.types.is_large_list(type_)
        or pa.types.is_list_view(type_)
        or pa.types.is_large_list_view(type_)
    )


def castable(source: pa.DataType, target: pa.DataType) -> bool:
    """Whether a cast from `source` to `target` can keep every value: the same kind of data in
    another width or layout. Whether it does, for the values at hand, is left to a safe cast."""
    if source == target:
        return False
    if pa.types.is_null(source):
        return True
    if pa.types.is_integer(source) and pa.types.is_integer(target):
        return True
    if pa.types.is_floating(source) and pa.types.is_floating(target):
        return bool(source.bit_width < target.bit_width)
    if (_is_string(source) and _is_string(target)) or (_is_binary(source) and _is_binary(target)):
        return True
    if pa.types.is_dictionary(source) and pa.types.is_dictionary(target):
        return bool(source.index_type == target.index_type and (
            source.value_type == target.value_type or castable(source.value_type, target.value_type)))
    if pa.types.is_dictionary(source):
        return bool(source.value_type == target or castable(source.value_type, target))
    if pa.types.is_timestamp(source) and pa.types.is_timestamp(target):
        return bool(source.tz == target.tz)
    if _is_list(source) and _is_list(target):
        return bool(source.value_type == target.value_type or castable(source.value_type, target.value_type))
    if pa.types.is_struct(source) and pa.types.is_struct(target):
        if [f.name for f in source] != [f.name for f in target]:
            return False
        return all(a.type == b.type or castable(a.type, b.type) for a, b in zip(source, target))
    return False


def plain_type(type_: pa.DataType) -> pa.DataType:
    """`type_` with view layouts (string_view, binary_view, list_view) replaced by the plain
    ones, at any depth. A store keeps plain layouts: every reader takes them, and the engine
    checks and copies them faster."""
    if pa.types.is_string_view(type_):
        return pa.string()
    if pa.types.is_binary_view(type_):
        return pa.binary()
    if pa.types.is_list_view(type_) or pa.types.is_list(type_):
        return pa.list_(type_.value_field.with_type(plain_type(type_.value_type)))
    if pa.types.is_large_list_view(type_) or pa.types.is_large_list(type_):
        return pa.large_list(type_.value_field.with_type(plain_type(type_.value_type)))
    if pa.types.is_struct(type_):
        return pa.struct([field.with_type(plain_type(field.type)) for field in type_])
    if pa.types.is_dictionary(type_):
        return pa.dictionary(type_.index_type, plain_type(type_.value_type), type_.ordered)
    return type_


def _plain_list(column: pa.Array, target: pa.DataType) -> pa.Array:
    """A list_view column as a plain list: each row's values gathered in row order. pyarrow's own
    cast assumes views that follow one another and builds an invalid array from others."""
    values = pc.list_flatten(column)
    if values.type != target.value_type:
        values = _cast(values, target.value_type)
    offset_type = pa.int64() if pa.types.is_large_list(target) else pa.int32()
    sizes = pc.fill_null(pc.list_value_length(column), 0).cast(offset_type)
    offsets = pa.concat_arrays([pa.array([0], offset_type), pc.cumulative_sum(sizes).cast(offset_type)])
    array_type = pa.LargeListArray if pa.types.is_large_list(target) else pa.ListArray
    mask = column.is_null() if column.null_count else None
    return array_type.from_arrays(offsets, values, type=target, mask=mask)


def _cast(column: pa.Array, target: pa.DataType) -> pa.Array:
    if pa.types.is_dictionary(column.type) and not pa.types.is_dictionary(target):
        column = column.dictionary_decode()
        if column.type == target:
            return column
    list_view = pa.types.is_list_view(column.type) or pa.types.is_large_list_view(column.type)
    if list_view and (pa.types.is_list(target) or pa.types.is_large_list(target)):
        return _plain_list(column, target)
    return pc.cast(column, target, safe=True)


# View layouts of whole columns the engine's append puts in the plain layout itself, in one copy;
# nested ones (a list of string_view) are cast here.
_ENGINE_PLAIN = {pa.string_view(): pa.string(), pa.binary_view(): pa.binary()}


def planned_casts(schema: pa.Schema, expected: Sequence[pa.Field] | None, endpoints: bool) -> dict[int, pa.DataType]:
    """Column positions of `schema` to cast, and to what: to the store's types where the column
    names line up (to plain layouts while the store has none), and edge endpoints to UInt64.
    Columns that do not line up are left alone, for the engine to report."""
    plan = _planned_casts(schema, expected, endpoints)
    return {position: target for position, target in plan.items()
            if _ENGINE_PLAIN.get(schema.field(position).type) != target}


def _planned_casts(schema: pa.Schema, expected: Sequence[pa.Field] | None, endpoints: bool) -> dict[int, pa.DataType]:
    plan: dict[int, pa.DataType] = {}
    if expected is None:
        for position, field in enumerate(schema):
            plain = plain_type(field.type)
            if plain != field.type:
                plan[position] = plain
    elif [f.name for f in expected] == [f.name for f in schema if f.name not in VERSION_COLUMNS]:
        positions = [i for i, f in enumerate(schema) if f.name not in VERSION_COLUMNS]
        for position, field in zip(positions, expected):
            if castable(schema.field(position).type, field.type):
                plan[position] = field.type
    if endpoints:
        for name in ENDPOINT_COLUMNS:
            position = schema.get_field_index(name)
            if position >= 0 and pa.types.is_integer(schema.field(position).type) and schema.field(position).type != ID_TYPE:
                plan[position] = ID_TYPE
    return plan


def conform(
    schema: pa.Schema, batches: list[pa.RecordBatch], plan: dict[int, pa.DataType]
) -> tuple[pa.Schema, list[pa.RecordBatch]]:
    """The batches with the planned casts applied. A column whose values do not all survive the
    cast keeps its own type, for the engine to refuse with its own message."""
    if not plan:
        return schema, batches
    columns = [batch.columns for batch in batches]
    fields = list(schema)
    for position, target in plan.items():
        try:
            cast = [_cast(batch_columns[position], target) for batch_columns in columns]
            # A cast kernel that built something invalid has not kept the values.
            for column in cast:
                column.validate(full=True)
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError, pa.ArrowTypeError):
            continue
        for batch_columns, column in zip(columns, cast):
            batch_columns[position] = column
        fields[position] = fields[position].with_type(target)
    new_schema = pa.schema(fields, metadata=schema.metadata)
    return new_schema, [pa.RecordBatch.from_arrays(cols, schema=new_schema) for cols in columns]


def c_stream(schema: pa.Schema, batches: list[pa.RecordBatch]) -> pa.Table:
    """The batches as one table, handed to the engine through ``__arrow_c_stream__``: each call
    gives a new stream over the same memory, so an append made again reads the same rows."""
    return pa.Table.from_batches(batches, schema=schema)


def ipc_stream(schema: pa.Schema, batches: Iterable[pa.RecordBatch]) -> bytes:
    """Arrow IPC stream bytes of `batches`, the form the engine reads."""
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, schema) as writer:
        for batch in batches:
            writer.write_batch(batch)
    return bytes(sink.getvalue().to_pybytes())


class CapsuleStream:
    """Hands an engine stream capsule (an Arrow C stream) to pyarrow, once."""

    def __init__(self, capsule: object) -> None:
        self._capsule = capsule

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        return self._capsule


def capsule_reader(capsule: object) -> pa.RecordBatchReader:
    """A reader over an engine stream capsule."""
    return pa.RecordBatchReader.from_stream(CapsuleStream(capsule))


def capsule_table(capsule: object) -> pa.Table:
    """The whole table of an engine stream capsule."""
    return capsule_reader(capsule).read_all()
