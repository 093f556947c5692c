"""Adjacency files held open: ``Graph`` maps a CSR or CSC file once and reads it in place."""

from __future__ import annotations

import operator
import os
from types import TracebackType
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import numpy.typing as npt
import pyarrow as pa

from . import _html
from ._native import ext
from .errors import VelmoraDbError

if TYPE_CHECKING:
    import scipy.sparse

__all__ = ["Graph", "u64_array"]

U64Array = npt.NDArray[np.uint64]

_U64_MAX = 2**64 - 1


def u64_array(values: object, name: str) -> U64Array:
    """`values` as a one-dimensional, contiguous numpy uint64 array, without a copy when it is
    one already. Takes numpy arrays, pyarrow arrays, ``array.array`` and sequences of integers;
    refuses other kinds (TypeError), negative or too large values (OverflowError) and nulls
    (ValueError)."""
    if isinstance(values, np.ndarray) and values.dtype == np.uint64 and values.ndim == 1:
        return np.ascontiguousarray(values)
    if isinstance(values, (str, bytes)):
        raise TypeError(f"{name} must be a sequence of integers, not {type(values).__name__}")
    if isinstance(values, (pa.Array, pa.ChunkedArray)):
        if values.null_count:
            raise ValueError(f"{name} must not hold nulls")
        if not pa.types.is_integer(values.type):
            raise TypeError(f"{name} must hold integers, not {values.type}")
        values = values.to_numpy()
    array = np.asarray(values)
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, not of shape {array.shape}")
    if array.size == 0:
        return np.empty(0, dtype=np.uint64)
    kind = array.dtype.kind
    if kind == "i":
        if int(array.min()) < 0:
            raise OverflowError(f"{name} must hold integers from 0 to {_U64_MAX}")
        return array.astype(np.uint64)
    if kind == "u":
        return np.ascontiguousarray(array, dtype=np.uint64)
    if kind == "O":
        # Python integers beyond int64 (or mixed with other objects) arrive as objects.
        if not all(isinstance(value, int) and not isinstance(value, bool) for value in array):
            raise TypeError(f"{name} must be a sequence of integers")
        try:
            return np.array(array.tolist(), dtype=np.uint64)
        except OverflowError:
            raise OverflowError(f"{name} must hold integers from 0 to {_U64_MAX}") from None
    raise TypeError(f"{name} must be a sequence of integers, not of {array.dtype}")


def _u64_view(mapping: ext.CsrMapping, position: int, count: int) -> U64Array:
    # Little-endian on disk and in memory (the engine refuses other hosts).
    return np.frombuffer(memoryview(mapping), dtype=np.uint64, count=count, offset=position)


class Graph:
    """A CSR or CSC adjacency file, checked once (header, checksum, array lengths, every run in
    order and every neighbour id below ``num_vertices``) and mapped until :meth:`close` or the
    end of a ``with`` block.

    ``offsets``, ``targets`` and ``eids`` are read-only numpy views of the mapped arrays: the
    run of vertex ``v`` is ``targets[offsets[v]:offsets[v + 1]]`` (out-neighbours in a CSR
    file, in-neighbours in a CSC file). A view keeps the mapping alive by itself: closing the
    graph while views exist leaves the file mapped until the last of them is gone. The
    traversals give the same results as the engine's per-path functions (``csr_k_hop_rows``
    and the others) and let other threads run meanwhile.

    Files are replaced by renaming a new file over them, which leaves an open graph reading the
    file it opened. When another process instead truncates the file (``cp new.csr g.csr`` does)
    or rewrites it in place, no signal reaches the interpreter: once a read finds the file
    shrunk, the whole mapping reads as zeros, in the views too, and every method of the graph
    raises ``VLM-7081: CSR file changed while mapped``; bytes rewritten in place show in the
    views as they are, and the traversals still check every run and id they follow.

    Make one with :meth:`build` or :meth:`open`.
    """

    __slots__ = ("_mapping", "_offsets", "_targets", "_eids", "path", "num_vertices", "num_edges", "flags")

    path: str
    num_vertices: int
    num_edges: int
    flags: int

    def __init__(self, mapping: ext.CsrMapping) -> None:
        """Wraps an opened mapping; use :meth:`build` or :meth:`open` instead."""
        self._mapping: ext.CsrMapping | None = mapping
        self.path = mapping.path
        self.num_vertices = mapping.num_vertices
        self.num_edges = mapping.num_edges
        self.flags = mapping.flags
        offsets_at, targets_at, eids_at = mapping.array_positions
        self._offsets: U64Array | None = _u64_view(mapping, offsets_at, self.num_vertices + 1)
        self._targets: U64Array | None = _u64_view(mapping, targets_at, self.num_edges)
        self._eids: U64Array | None = None if eids_at is None else _u64_view(mapping, eids_at, self.num_edges)

    @classmethod
    def build(
        cls,
        path: str | os.PathLike[str],
        num_vertices: int,
        src: object,
        dst: object,
        *,
        eids: object | None = None,
        kind: Literal["csr", "csc"] = "csr",
    ) -> Graph:
        """Builds an adjacency file at `path` from an edge list and opens it.

        `src`, `dst` and `eids` are numpy arrays, pyarrow arrays, ``array.array`` or sequences
        of integers; uint64 numpy arrays are read in place. ``kind="csr"`` groups the edges by
        source (out-neighbours), ``kind="csc"`` by destination (in-neighbours). The file is
        replaced atomically; the engine's checks and messages apply (``VLM-7080`` for an
        endpoint outside `num_vertices`, arrays of different lengths, or a `num_vertices` beyond
        2**24, or 16 a edge past that, whose offsets would be out of all proportion to the edges).
        """
        if kind not in ("csr", "csc"):
            raise ValueError(f'kind must be "csr" or "csc", not {kind!r}')
        mapping = ext.build_adjacency(
            os.fspath(path),
            operator.index(num_vertices),
            u64_array(src, "src"),
            u64_array(dst, "dst"),
            None if eids is None else u64_array(eids, "eids"),
            kind == "csc",
        )
        return cls(mapping)

    @classmethod
    def open(cls, path: str | os.PathLike[str]) -> Graph:
        """Opens the adjacency file at `path` (``VLM-7081`` when it is not a readable one)."""
        return cls(ext.open_csr(os.fspath(path)))

    # --- the mapped arrays ---------------------------------------------------------------------

    def _require_mapping(self) -> ext.CsrMapping:
        if self._mapping is None:
            raise ValueError("operation on a closed graph")
        return self._mapping

    @property
    def offsets(self) -> U64Array:
        """Start of every vertex's run in ``targets``, ``num_vertices + 1`` values (read-only)."""
        self._require_mapping().check_unchanged()
        assert self._offsets is not None
        return self._offsets

    @property
    def targets(self) -> U64Array:
        """The neighbour vertex ids, run after run (read-only)."""
        self._require_mapping().check_unchanged()
        assert self._targets is not None
        return self._targets

    @property
    def eids(self) -> U64Array | None:
        """The edge id beside every entry of ``targets`` (read-only), or None when the file
        carries no edge ids."""
        self._require_mapping().check_unchanged()
        return self._eids

    def neighbors(self, vertex: int) -> U64Array:
        """The run of `vertex`: a read-only view into the mapping, no file access. The engine
        checks the vertex and its run (``VLM-7083`` for a vertex outside the graph)."""
        mapping = self._mapping
        targets = self._targets
        if mapping is None or targets is None:
            raise ValueError("operation on a closed graph")
        begin, end = mapping.run(vertex)
        return targets[begin:end]

    # --- traversals ----------------------------------------------------------------------------

    def k_hop_rows(self, seeds: object, min_depth: int, max_depth: int) -> list[dict[str, Any]]:
        """Every (vertex, depth) reachable from each seed by a walk of `min_depth` to `max_depth`
        steps, with the first walk found breadth-first: one dict per row, keys "seed", "node",
        "depth", "path_nodes", "path_eids" (as ``csr_k_hop_rows``)."""
        return self._require_mapping().k_hop_rows(u64_array(seeds, "seeds"), min_depth, max_depth)

    def k_hop_table(self, seeds: object, min_depth: int, max_depth: int) -> pa.Table:
        """The rows of :meth:`k_hop_rows` as a pyarrow Table: "seed", "node" (uint64), "depth"
        (uint32), "path_nodes" and "path_eids" (lists of uint64), built without Python objects
        per row."""
        columns = self._require_mapping().k_hop_columns(u64_array(seeds, "seeds"), min_depth, max_depth)
        seed, node, depth, node_offsets, path_nodes, eid_offsets, path_eids = columns
        rows = len(seed) // 8
        return pa.Table.from_arrays(
            [
                _arrow_array(pa.uint64(), seed),
                _arrow_array(pa.uint64(), node),
                _arrow_array(pa.uint32(), depth),
                _list_array(rows, node_offsets, path_nodes),
                _list_array(rows, eid_offsets, path_eids),
            ],
            names=["seed", "node", "depth", "path_nodes", "path_eids"],
        )

    def shortest_path(self, source: int, target: int, max_depth: int) -> dict[str, list[int]] | None:
        """The first shortest path from `source` to `target` within `max_depth` steps, as
        ``{"nodes": [...], "eids": [...]}``, or None (as ``csr_shortest_path_row``)."""
        return self._require_mapping().shortest_path(source, target, max_depth)

    def typed_neighbors(self, edge_type: str, vertex: int) -> list[dict[str, Any]]:
        """The run of `vertex` labelled with `edge_type`: dicts with "edge_type", "dst" and "eid"
        (as ``csr_typed_neighbors``)."""
        return self._require_mapping().typed_neighbors(edge_type, vertex)

    def neighbor_sample_rows(
        self, seeds: object, fanout: int | None = None, replace: bool = False
    ) -> list[dict[str, Any]]:
        """A deterministic sample of up to `fanout` neighbours per seed (cycling through the run
        when `replace`): dicts with "src", "dst" and "eid" (as ``csr_neighbor_sample_rows``)."""
        return self._require_mapping().neighbor_sample_rows(u64_array(seeds, "seeds"), fanout, replace)

    def to_scipy(self, dtype: npt.DTypeLike = np.float64) -> scipy.sparse.csr_array:
        """The adjacency as a ``scipy.sparse.csr_array`` (row v holds the run of v), with ones of
        `dtype` as values. The matrix owns writable int64 copies of the index arrays, checked
        by the engine after copying (scipy's kernels trust them, and sum duplicate edges in
        place), so it stays valid whatever happens to the file later."""
        import scipy.sparse

        mapping = self._require_mapping()
        indptr = np.empty(self.num_vertices + 1, dtype=np.int64)
        indices = np.empty(self.num_edges, dtype=np.int64)
        mapping.copy_arrays(indptr, indices)
        matrix = scipy.sparse.csr_array((self.num_vertices, self.num_vertices), dtype=dtype)
        # Assigned after construction: the constructor would narrow small indices to int32,
        # copying them once more.
        matrix.data = np.ones(self.num_edges, dtype=dtype)
        matrix.indices = indices
        matrix.indptr = indptr
        matrix.check_format(full_check=False)
        return matrix

    # --- algorithms ----------------------------------------------------------------------------
    # Each runs in the engine over the file's edges (vertex v's run holds the far ends of its
    # edges), on `threads` worker threads (by default the cores available), and returns a table
    # of "node" (the vertex id) and its answer. `weights` (one number per edge, in the order of
    # ``targets``) weighs the edges; ``directed=False`` drops their direction. The same
    # algorithms run over a bundle's stores: Bundle.algorithm and Wend's CALL.

    def _algorithm(self, name: str, params: dict[str, object], *, directed: bool = True,
                   weights: object | None = None, threads: int | None = None) -> pa.Table:
        from . import _algorithms

        mapping = self._require_mapping()
        weight_array = None
        if weights is not None:
            if isinstance(weights, (pa.Array, pa.ChunkedArray)):
                if weights.null_count:
                    raise ValueError("weights must not hold nulls")
                weights = weights.to_numpy()
            weight_array = np.ascontiguousarray(weights, dtype=np.float64)
            if weight_array.ndim != 1:
                raise ValueError(f"weights must be one-dimensional, not of shape {weight_array.shape}")
        stream = mapping.run_algorithm(name, _algorithms.encode_params(params), weight_array, bool(directed),
                                       _algorithms.check_threads(threads))
        return _algorithms.read_table(stream)

    def pagerank(self, *, damping: float = 0.85, tolerance: float = 1e-6, max_iterations: int = 100,
                 seeds: object | None = None, directed: bool = True, weights: object | None = None,
                 threads: int | None = None) -> pa.Table:
        """PageRank ("score"): power iteration until an iteration changes the scores by less
        than ``num_vertices * tolerance`` (L1); dangling vertices and teleports go to `seeds`
        (personalised PageRank) or to every vertex."""
        seed_list = None if seeds is None else u64_array(seeds, "seeds").tolist()
        return self._algorithm("pagerank", {"damping": damping, "tolerance": tolerance,
                                            "max_iterations": max_iterations, "seeds": seed_list},
                               directed=directed, weights=weights, threads=threads)

    def wcc(self, *, threads: int | None = None) -> pa.Table:
        """Weakly connected components ("component": the smallest vertex of each)."""
        return self._algorithm("wcc", {}, threads=threads)

    def scc(self, *, directed: bool = True, threads: int | None = None) -> pa.Table:
        """Strongly connected components ("component": the smallest vertex of each)."""
        return self._algorithm("scc", {}, directed=directed, threads=threads)

    def kcore(self, *, threads: int | None = None) -> pa.Table:
        """Core numbers ("core") of the simple undirected graph: direction dropped, parallel
        edges once, self loops ignored."""
        return self._algorithm("kcore", {}, threads=threads)

    def triangles(self, *, threads: int | None = None) -> pa.Table:
        """Triangles through each vertex ("triangles"), on the graph :meth:`kcore` uses."""
        return self._algorithm("triangles", {}, threads=threads)

    def clustering(self, *, threads: int | None = None) -> pa.Table:
        """Local clustering coefficients ("clustering"), on the graph :meth:`kcore` uses."""
        return self._algorithm("clustering", {}, threads=threads)

    def louvain(self, *, resolution: float = 1.0, seed: int = 0, max_levels: int = 32, tolerance: float = 1e-7,
                weights: object | None = None, threads: int | None = None) -> pa.Table:
        """Louvain communities ("community", numbered in order of their first vertex) and the
        partition's "modularity"; direction dropped, parallel edges' weights added. The same
        `seed` gives the same answer."""
        return self._algorithm("louvain", {"resolution": resolution, "seed": seed, "max_levels": max_levels,
                                           "tolerance": tolerance}, weights=weights, threads=threads)

    def sssp(self, source: int, *, directed: bool = True, weights: object | None = None,
             threads: int | None = None) -> pa.Table:
        """Shortest path lengths from `source` ("distance") to every vertex it reaches: by weight
        (Dijkstra; weights of at least 0) when `weights` is given, else in hops."""
        return self._algorithm("sssp", {"source": operator.index(source)}, directed=directed, weights=weights,
                               threads=threads)

    def betweenness(self, *, normalized: bool = True, samples: int | None = None, seed: int = 0,
                    directed: bool = True, weights: object | None = None, threads: int | None = None) -> pa.Table:
        """Betweenness centrality ("betweenness", Brandes): exact, or from `samples` sources
        chosen by `seed` and scaled up. Normalised by (n - 1)(n - 2) unless `normalized` is
        false; parallel edges count once (the lightest)."""
        return self._algorithm("betweenness", {"normalized": normalized, "samples": samples, "seed": seed},
                               directed=directed, weights=weights, threads=threads)

    # --- lifetime ------------------------------------------------------------------------------

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` was called."""
        return self._mapping is None

    def close(self) -> None:
        """Lets go of the mapping; it is unmapped now, or when the last view of it is gone."""
        self._mapping = None
        self._offsets = self._targets = self._eids = None

    def __enter__(self) -> Graph:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, traceback: TracebackType | None
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"num_vertices={self.num_vertices}, num_edges={self.num_edges}"
        return f"Graph({self.path!r}, {state})"

    def __reduce__(self) -> tuple[Any, ...]:
        """Pickles as the file's path with what identifies its content (the counts, the flags
        and the stored checksum): the receiving process opens and checks the file anew, and
        refuses it when it is no longer the file this graph mapped."""
        mapping = self._require_mapping()
        mapping.check_unchanged()
        return _reopen, (self.path, self.num_vertices, self.num_edges, self.flags, _stored_checksum(mapping))

    def _repr_html_(self) -> str:
        """The graph in a notebook: its file, counts and a summary of the degrees, computed from
        the offsets alone."""
        if self._mapping is None:
            return _html.table("Graph (closed)", [("path", self.path)])
        degrees = np.diff(self.offsets)
        facts: list[tuple[str, object]] = [("path", self.path), ("vertices", self.num_vertices),
                                           ("edges", self.num_edges),
                                           ("edge ids", "yes" if self._eids is not None else "no")]
        if self.num_vertices:
            facts += [("degree min / mean / max",
                       f"{int(degrees.min())} / {self.num_edges / self.num_vertices:.2f} / {int(degrees.max())}"),
                      ("vertices without neighbours", int(np.count_nonzero(degrees == 0)))]
        return _html.table("Graph", facts)


def _stored_checksum(mapping: ext.CsrMapping) -> bytes:
    # The file ends in the CRC-32 of its body.
    return bytes(memoryview(mapping)[-4:])


def _reopen(path: str, num_vertices: int, num_edges: int, flags: int, checksum: bytes) -> Graph:
    graph = Graph.open(path)
    mapping = graph._require_mapping()
    if (graph.num_vertices, graph.num_edges, graph.flags, _stored_checksum(mapping)) != (
            num_vertices, num_edges, flags, checksum):
        graph.close()
        raise VelmoraDbError(f"VLM-7081: CSR file changed since the graph was pickled: {path}")
    return graph


def _arrow_array(type_: pa.DataType, data: bytes) -> pa.Array:
    return pa.Array.from_buffers(type_, len(data) // type_.byte_width, [None, pa.py_buffer(data)])


def _list_array(rows: int, offsets: bytes, values: bytes) -> pa.Array:
    # The offsets come 32-bit while the values fit them (a list column), 64-bit beyond.
    type_ = pa.list_(pa.uint64()) if len(offsets) == 4 * (rows + 1) else pa.large_list(pa.uint64())
    return pa.Array.from_buffers(type_, rows, [None, pa.py_buffer(offsets)],
                                 children=[_arrow_array(pa.uint64(), values)])
