"""Per-chunk access to node and edge stores.

A store keeps each append as one chunk. These functions list the chunks a store's manifest
holds and read one of them, at a snapshot if asked, with the engine's own visibility rule: the
unit of work for readers that share a store out between threads or processes.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Literal

import pyarrow as pa

from . import _arrow
from ._native import ext as _ext

StoreKind = Literal["node", "edge"]


@dataclass(frozen=True)
class Chunk:
    """One chunk as the store manifest lists it.

    `index` is its place in the manifest, `path` its segment file relative to the store
    directory, and its rows hold the identifiers `start_id` up to, not including, `end_id`.
    """

    index: int
    path: str
    row_count: int
    start_id: int
    end_id: int


def store_chunks(bundle_path: str | os.PathLike[str], kind: StoreKind, iri: str, local_name: str) -> list[Chunk]:
    """The chunks of a store in append order (an empty list for a store without chunks)."""
    return [Chunk(*entry) for entry in _ext.list_store_chunks(os.fspath(bundle_path), kind, iri, local_name)]


def read_store_chunk(bundle_path: str | os.PathLike[str], kind: StoreKind, iri: str, local_name: str, chunk: Chunk, *,
                     snapshot_lsn: int | None = None, columns: Sequence[str] | None = None) -> pa.Table:
    """The rows of one chunk, all of them, or those visible at `snapshot_lsn`.

    The table has the stored columns: the identifier, the appended columns and the two version
    columns, or only `columns` in the order named (``VLM-7001`` for one the chunk lacks). A
    chunk with no row visible at the snapshot gives an empty table of that schema. A chunk
    stored as it is comes as the pages of its mapped file, uncopied; they stay mapped while the
    table lives.
    """
    capsule = _ext.read_chunk_stream(os.fspath(bundle_path), kind, iri, local_name, chunk.index, chunk.path,
                                     None if columns is None else list(columns), snapshot_lsn)
    return _arrow.capsule_table(capsule)




def store_schema(bundle_path: str | os.PathLike[str], kind: StoreKind, iri: str, local_name: str) -> pa.Schema | None:
    """The stored schema of a store's chunks, read without any row; None before the first append."""
    message = _ext.store_schema(os.fspath(bundle_path), kind, iri, local_name)
    return None if message is None else pa.ipc.read_schema(pa.py_buffer(message))
