# The package's own extension module: mapped adjacency files and store extras.
from collections.abc import Sequence
from typing import Any, final

import numpy as np
import numpy.typing as npt
from typing_extensions import Buffer

__all__: list[str]

_Ids = Sequence[int] | Buffer | npt.NDArray[np.integer[Any]]

@final
class CsrMapping:
    # One adjacency file mapped read-only; the buffer is the whole file.
    @property
    def path(self) -> str: ...
    @property
    def num_vertices(self) -> int: ...
    @property
    def num_edges(self) -> int: ...
    @property
    def flags(self) -> int: ...
    @property
    def array_positions(self) -> tuple[int, int, int | None]: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...
    def k_hop_rows(self, seeds: _Ids, min_depth: int, max_depth: int) -> list[dict[str, Any]]: ...
    def k_hop_columns(
        self, seeds: _Ids, min_depth: int, max_depth: int
    ) -> tuple[bytes, bytes, bytes, bytes, bytes, bytes, bytes]: ...
    def shortest_path(self, source: int, target: int, max_depth: int) -> dict[str, list[int]] | None: ...
    def typed_neighbors(self, edge_type: str, vertex: int) -> list[dict[str, Any]]: ...
    def neighbor_sample_rows(
        self, seeds: _Ids, fanout: int | None = None, replace: bool = False
    ) -> list[dict[str, Any]]: ...

def open_csr(path: str) -> CsrMapping: ...
def build_csr(
    path: str, num_vertices: int, src: _Ids, dst: _Ids, eids: _Ids | None = None, csc: bool = False
) -> CsrMapping: ...
def open_edge_store(
    bundle_path: str,
    property_iri: str,
    local_name: str,
    src_class_iri: str | None = None,
    dst_class_iri: str | None = None,
    create: bool = False,
) -> dict[str, Any]: ...
def store_schema(bundle_path: str, kind: str, iri: str, local_name: str) -> bytes | None: ...
def append_store_batch(
    bundle_path: str,
    kind: str,
    iri: str,
    local_name: str,
    ipc_stream: bytes,
    created_lsn: int,
    token: str | None = None,
) -> dict[str, Any]: ...

@final
class StreamBytes:
    """A read-only Arrow IPC stream in engine memory, bytes-like through the buffer protocol."""

    def __len__(self) -> int: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...

def list_store_chunks(bundle_path: str, kind: str, iri: str, local_name: str) -> list[tuple[int, str, int, int, int]]: ...
def read_store_chunk(bundle_path: str, kind: str, iri: str, local_name: str, index: int, path: str,
                     snapshot_lsn: int | None = None) -> StreamBytes: ...
