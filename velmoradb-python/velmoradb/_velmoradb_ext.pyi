# The package's own extension module: mapped adjacency files and store extras.
from collections.abc import Sequence
from typing import Any, final, overload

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
    # A graph algorithm over the file's runs: an Arrow C stream capsule of its table.
    def run_algorithm(self, name: str, params_json: str, weights: object | None = None, directed: bool = True,
                      threads: int | None = None) -> object: ...
    def k_hop_rows(self, seeds: _Ids, min_depth: int, max_depth: int) -> list[dict[str, Any]]: ...
    def k_hop_columns(
        self, seeds: _Ids, min_depth: int, max_depth: int
    ) -> tuple[bytes, bytes, bytes, bytes, bytes, bytes, bytes]: ...
    def shortest_path(self, source: int, target: int, max_depth: int) -> dict[str, list[int]] | None: ...
    def typed_neighbors(self, edge_type: str, vertex: int) -> list[dict[str, Any]]: ...
    def run(self, vertex: int) -> tuple[int, int]: ...
    def neighbor_sample_rows(
        self, seeds: _Ids, fanout: int | None = None, replace: bool = False
    ) -> list[dict[str, Any]]: ...
    # Fills int64/uint64 arrays of num_vertices + 1 and num_edges values, then checks them.
    def copy_arrays(self, offsets: Any, targets: Any) -> None: ...
    # Raises VLM-7081 once a read of the mapping found the file shrunk.
    def check_unchanged(self) -> None: ...

def open_csr(path: str) -> CsrMapping: ...
def build_adjacency(
    path: str, num_vertices: int, src: _Ids, dst: _Ids, eids: _Ids | None = None, csc: bool = False
) -> CsrMapping: ...
def build_store_adjacency(
    bundle_path: str,
    property_iri: str,
    local_name: str,
    path: str,
    num_vertices: int | None = None,
    csc: bool = False,
    with_eids: bool = True,
    snapshot_lsn: int | None = None,
) -> CsrMapping: ...
def execute_plan_stream(bundle_path: str, plan_json: str, snapshot_lsn: int | None = None) -> object: ...
def open_edge_store_with_classes(
    bundle_path: str,
    property_iri: str,
    local_name: str,
    src_class_iri: str | None = None,
    dst_class_iri: str | None = None,
    create: bool = False,
) -> dict[str, Any]: ...
def store_schema(bundle_path: str, kind: str, iri: str, local_name: str) -> bytes | None: ...
# One dict per store of the kind: local_name, iri, src_class_iri, dst_class_iri, chunk_count, row_count.
def store_manifests(bundle_path: str, kind: str) -> list[dict[str, Any]]: ...
def append_store_batch(
    bundle_path: str,
    kind: str,
    iri: str,
    local_name: str,
    ipc_stream: bytes,
    created_lsn: int,
    token: str | None = None,
) -> dict[str, Any]: ...
# The key column of a store, set to `key` first when given (only before the first append).
def store_key(bundle_path: str, kind: str, iri: str, local_name: str, key: str | None = None) -> str | None: ...
# An append checked under the store lock: unique keys, live endpoints; `endpoints` is
# (src node store, dst node store, by_key).
def checked_append(
    bundle_path: str,
    kind: str,
    iri: str,
    local_name: str,
    ipc_stream: bytes,
    created_lsn: int,
    token: str | None = None,
    endpoints: tuple[str | None, str | None, bool] | None = None,
) -> dict[str, Any]: ...
# One store of a bundle, resolved once: appends (an Arrow C stream capsule, an object with
# __arrow_c_stream__, or IPC stream bytes) and schema reads without looking the store up again.
@final
class StoreHandle:
    @overload
    def append(
        self,
        data: object,
        created_lsn: int,
        token: str | None = None,
        endpoints: tuple[str | None, str | None, bool] | None = None,
        expected_end: None = None,
    ) -> dict[str, Any]: ...
    # None, with nothing written, when the store's last chunk no longer ends at `expected_end`.
    @overload
    def append(
        self,
        data: object,
        created_lsn: int,
        token: str | None,
        endpoints: tuple[str | None, str | None, bool] | None,
        expected_end: int,
    ) -> dict[str, Any] | None: ...
    def schema(self) -> bytes | None: ...
    # (index, path, row_count, start, end) for each chunk the manifest lists now.
    def chunks(self) -> list[tuple[int, str, int, int, int]]: ...
    def end_id(self) -> int: ...

def open_store_handle(bundle_path: str, kind: str, iri: str, local_name: str) -> StoreHandle: ...
# (nids as uint64 bytes, found flags as bytes) for the keys of a one-column IPC stream.
def lookup_keys(
    bundle_path: str, iri: str, local_name: str, keys_stream: bytes, snapshot_lsn: int | None = None
) -> tuple[bytes, bytes]: ...
# (chunk numbers, rows within them) as uint64 bytes for ids given as uint64 bytes.
def locate_rows(
    bundle_path: str, kind: str, iri: str, local_name: str, ids: bytes, snapshot_lsn: int | None = None
) -> tuple[bytes, bytes]: ...
def store_rows_visible(bundle_path: str, kind: str, iri: str, local_name: str, snapshot_lsn: int) -> bool: ...
def open_store_graph(bundle_path: str, property_iri: str, local_name: str, out: bool = True) -> CsrMapping: ...
# Writes `data` to `path` through "<name>.tmp" and one rename, as the engine writes its files.
def write_file_atomic(path: str, data: Buffer) -> None: ...

def list_store_chunks(bundle_path: str, kind: str, iri: str, local_name: str) -> list[tuple[int, str, int, int, int]]: ...
# Arrow C streams (PyCapsules) of batches over the mapped chunk files.
def scan_store_stream(bundle_path: str, kind: str, iri: str, local_name: str, snapshot_lsn: int | None = None,
                      join_small: bool = False, columns: list[str] | None = None) -> object: ...
def read_chunk_stream(bundle_path: str, kind: str, iri: str, local_name: str, index: int, path: str,
                      columns: list[str] | None = None, snapshot_lsn: int | None = None) -> object: ...

def run_query(bundle_path: str, text: str, parameters: bytes | None = None, snapshot_lsn: int | None = None,
              class_iri_prefix: str | None = None, timeout_ns: int | None = None,
              max_intermediate_rows: int | None = None) -> object: ...
def explain_query(bundle_path: str, text: str, parameters: bytes | None = None,
                  class_iri_prefix: str | None = None) -> str: ...
def query_in_scan_subset(text: str) -> bool: ...
# Graph algorithms over a bundle's edge stores, and their catalogue as JSON text.
def run_algorithm(bundle_path: str, name: str, params_json: str, snapshot_lsn: int | None = None,
                  class_iri_prefix: str | None = None, threads: int | None = None) -> object: ...
def algorithm_catalog() -> str: ...

# Chunk rewrites behind deletes, updates and compaction (new files, then one manifest swap).
def write_deleted_chunk(bundle_path: str, kind: str, iri: str, local_name: str, path: str, new_path: str,
                        ids: _Ids, lsn: int) -> int: ...
def delete_store_rows(bundle_path: str, kind: str, iri: str, local_name: str, old_paths: list[str],
                      new_paths: list[str], ids: _Ids, lsn: int) -> int: ...
def write_store_chunk(bundle_path: str, kind: str, iri: str, local_name: str, new_path: str,
                      ipc_stream: bytes) -> None: ...
def replace_store_chunks(bundle_path: str, kind: str, iri: str, local_name: str, old_paths: list[str],
                         new_paths: list[str], new_row_counts: list[int], appended: int) -> None: ...
