"""Adjacency files: layout and read checks, builders, traversals and the graph functions."""

import array
import collections
import importlib.util
import pathlib
import pickle
import random
import struct
import zlib
from collections import deque

import networkx as nx
import numpy as np
import pytest

from velmoradb import _velmoradb_native as native
from velmoradb._velmoradb_native import VelmoraDbError

U64_MAX = 2**64 - 1
HEADER_MAGIC = b"VLMR\x00\x00\x00\x01"

# Graph G: runs 0: [1, 2], 1: [2], 2: [0], 3: [].
G_SRC, G_DST = [0, 0, 1, 2], [1, 2, 2, 0]


@pytest.fixture
def graph_g(tmp_path):
    path = str(tmp_path / "g.csr")
    native.build_csr(path, 4, G_SRC, G_DST)
    return path


@pytest.fixture
def graph_g_eids(tmp_path):
    path = str(tmp_path / "g_eids.csr")
    native.build_csr(path, 4, G_SRC, G_DST, [100, 101, 102, 103])
    return path


def file_header():
    fields = HEADER_MAGIC + struct.pack("<III", 1, 16384, 0)
    return fields + struct.pack("<I", zlib.crc32(fields))


HEADER = file_header()


def raw_csr(num_vertices, num_edges, flags, words, padding=b""):
    """Bytes of an adjacency file with the given fields and arrays and a correct checksum."""
    body = struct.pack("<QQII", num_vertices, num_edges, flags, 0)
    body += struct.pack(f"<{len(words)}Q", *words) + padding
    return HEADER + body + struct.pack("<I", zlib.crc32(body))


def write_bytes(tmp_path, data, name="crafted.csr"):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


def error_text(excinfo):
    return str(excinfo.value)


# --- file layout and writing ------------------------------------------------------------------


def test_empty_record_is_sixty_bytes_and_reads_back(tmp_path):
    path = str(tmp_path / "empty.csr")
    built = native.build_csr(path, 0, [], [])
    assert built == {"num_vertices": 0, "num_edges": 0, "flags": 0, "offsets": [0], "neighbors": [], "eids": None}
    data = (tmp_path / "empty.csr").read_bytes()
    assert len(data) == 60
    assert data[:24] == HEADER
    assert struct.unpack("<I", data[-4:])[0] == zlib.crc32(data[24:-4])
    assert native.read_csr(path) == built


@pytest.mark.parametrize("eids, size", [(None, 52 + 8 * 5 + 8 * 4), ([7, 8, 9, 10], 52 + 8 * 5 + 8 * 4 * 2)])
def test_file_size_and_layout(tmp_path, eids, size):
    path = tmp_path / "g.csr"
    built = native.build_csr(str(path), 4, G_SRC, G_DST, eids)
    data = path.read_bytes()
    assert len(data) == size
    num_vertices, num_edges, flags, reserved = struct.unpack_from("<QQII", data, 24)
    assert (num_vertices, num_edges, flags, reserved) == (4, 4, 0 if eids is None else 1, 0)
    words = list(struct.unpack_from(f"<{(size - 52) // 8}Q", data, 48))
    expected = built["offsets"] + built["neighbors"] + (built["eids"] or [])
    assert words == expected
    assert native.read_csr(str(path)) == built


def test_write_creates_parents_replaces_target_and_leaves_no_temporary(tmp_path):
    path = tmp_path / "a" / "b" / "g.csr"
    native.build_csr(str(path), 4, G_SRC, G_DST)
    replaced = native.build_csr(str(path), 2, [1], [0])
    assert native.read_csr(str(path)) == replaced
    assert sorted(p.name for p in path.parent.iterdir()) == ["g.csr"]


# --- builders -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "function, num_vertices, src, dst, eids, expected",
    [
        (native.build_csr, 3, [2, 0, 2, 0], [0, 1, 1, 1], [10, 11, 12, 13],
         {"num_vertices": 3, "num_edges": 4, "flags": 1, "offsets": [0, 2, 2, 4],
          "neighbors": [1, 1, 0, 1], "eids": [11, 13, 10, 12]}),
        (native.build_csc, 3, [2, 0, 2, 0], [0, 1, 1, 1], [10, 11, 12, 13],
         {"num_vertices": 3, "num_edges": 4, "flags": 1, "offsets": [0, 1, 4, 4],
          "neighbors": [2, 0, 2, 0], "eids": [10, 11, 12, 13]}),
        (native.build_csr, 3, [2, 0, 2, 0], [0, 1, 1, 1], None,
         {"num_vertices": 3, "num_edges": 4, "flags": 0, "offsets": [0, 2, 2, 4],
          "neighbors": [1, 1, 0, 1], "eids": None}),
        (native.build_csr, 3, [], [], None,
         {"num_vertices": 3, "num_edges": 0, "flags": 0, "offsets": [0, 0, 0, 0], "neighbors": [], "eids": None}),
        (native.build_csr, 2, [], [], [],
         {"num_vertices": 2, "num_edges": 0, "flags": 1, "offsets": [0, 0, 0], "neighbors": [], "eids": []}),
        # A self-loop is stored once, a repeated edge twice, in input order.
        (native.build_csr, 2, [1, 0, 1, 1], [1, 1, 0, 1], None,
         {"num_vertices": 2, "num_edges": 4, "flags": 0, "offsets": [0, 1, 4],
          "neighbors": [1, 1, 0, 1], "eids": None}),
    ],
)
def test_build_examples(tmp_path, function, num_vertices, src, dst, eids, expected):
    path = str(tmp_path / "built.csr")
    result = function(path, num_vertices, src, dst, eids)
    assert result == expected
    assert list(result) == ["num_vertices", "num_edges", "flags", "offsets", "neighbors", "eids"]
    assert native.read_csr(path) == expected


@pytest.mark.parametrize(
    "num_vertices, src, dst, eids, message",
    [
        (3, [0, 1], [0, 1, 2], [9], "CSR src and dst arrays must have the same length"),
        (3, [0, 1], [1, 2], [], "CSR eids must have the same length as neighbors"),
        (3, [0, 3], [1, 2], None, "CSR edge endpoint is outside num_vertices"),
        (3, [0, 1], [1, 3], [5, 6], "CSR edge endpoint is outside num_vertices"),
        (0, [0], [0], None, "CSR edge endpoint is outside num_vertices"),
    ],
)
@pytest.mark.parametrize("function", [native.build_csr, native.build_csc])
def test_build_errors_touch_no_file(tmp_path, function, num_vertices, src, dst, eids, message):
    path = tmp_path / "sub" / "bad.csr"
    with pytest.raises(VelmoraDbError) as excinfo:
        function(str(path), num_vertices, src, dst, eids)
    assert error_text(excinfo) == "VLM-7080: " + message
    assert not (tmp_path / "sub").exists()


@pytest.mark.parametrize("num_vertices", [U64_MAX, 2**62, 2**60])
def test_unallocatable_vertex_count_fails_cleanly(tmp_path, num_vertices):
    path = tmp_path / "huge.csr"
    with pytest.raises((MemoryError, VelmoraDbError)):
        native.build_csr(str(path), num_vertices, [0], [1])
    assert not path.exists()


@pytest.mark.parametrize(
    "make",
    [
        tuple,
        lambda values: array.array("Q", values),
        lambda values: array.array("l", values),
        lambda values: np.array(values, dtype=np.uint64),
        lambda values: np.array(values, dtype=np.int64),
        lambda values: np.array(values, dtype=np.int32),
        bytes,
        bytearray,
        collections.UserList,
        lambda values: memoryview(array.array("Q", values)),
    ],
    ids=["tuple", "array-Q", "array-l", "numpy-u64", "numpy-i64", "numpy-i32", "bytes", "bytearray", "user-list",
         "memoryview"],
)
def test_builders_accept_sequences_and_buffers(tmp_path, make):
    path = str(tmp_path / "seq.csr")
    result = native.build_csr(path, 3, make([2, 0, 2, 0]), make([0, 1, 1, 1]), make([10, 11, 12, 13]))
    assert result["neighbors"] == [1, 1, 0, 1] and result["eids"] == [11, 13, 10, 12]
    rows = native.csr_neighbor_sample_rows(path, make([2, 0]), 1)
    assert [(row["src"], row["dst"]) for row in rows] == [(2, 0), (0, 1)]


# --- reading ----------------------------------------------------------------------------------


def test_missing_file_is_an_io_error(tmp_path):
    with pytest.raises(VelmoraDbError) as excinfo:
        native.read_csr(str(tmp_path / "missing.csr"))
    assert error_text(excinfo) == "VLM-9000: No such file or directory (os error 2)"


def test_directory_cannot_be_mapped(tmp_path):
    with pytest.raises(VelmoraDbError) as excinfo:
        native.read_csr(str(tmp_path))
    assert error_text(excinfo).startswith("VLM-7081: CSR mmap failed: ")


# The reader maps a file by its reported length: a device and a /proc file report 0.
@pytest.mark.parametrize("path", ["/dev/null", "/dev/zero", "/proc/self/status"])
def test_special_files_map_as_their_reported_length(path):
    for function in (native.read_csr, lambda p: native.csr_neighbors(p, 0)):
        with pytest.raises(VelmoraDbError) as excinfo:
            function(path)
        assert error_text(excinfo) == f"VLM-7081: CSR file too small: {path}"


def g_words():
    return [0, 2, 3, 4, 4] + [1, 2, 2, 0]


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: b"", "CSR file too small: {path}"),
        (lambda: raw_csr(0, 0, 0, [0])[:51], "CSR file too small: {path}"),
        # The magic is checked before the checksum, which is also wrong here.
        (lambda: b"VLMX" + raw_csr(4, 4, 0, g_words())[4:-1] + b"\x00", "invalid CSR magic: {path}"),
        (lambda: raw_csr(4, 4, 0, g_words())[:-1] + b"\x00", "CSR checksum mismatch: {path}"),
        (lambda: raw_csr(4, 4, 0, g_words()) + b"\x00", "CSR checksum mismatch: {path}"),
        (lambda: raw_csr(4, 4, 0, g_words())[:-12] + raw_csr(4, 4, 0, g_words())[-4:],
         "CSR checksum mismatch: {path}"),
        # Correct checksums over arrays that do not fit the counts.
        (lambda: raw_csr(5, 4, 0, g_words()), "CSR file truncated: {path}"),
        (lambda: raw_csr(4, 5, 0, g_words()), "CSR file truncated: {path}"),
        (lambda: raw_csr(4, 4, 1, g_words()), "CSR file truncated: {path}"),
        (lambda: raw_csr(2**61 - 2, 0, 0, [0]), "CSR file truncated: {path}"),
        (lambda: raw_csr(2**61 - 1, 0, 0, [0]), "CSR array is too large"),
        (lambda: raw_csr(0, U64_MAX, 0, [0]), "CSR array is too large"),
        # num_vertices + 1 wraps to zero offsets, which validation refuses.
        (lambda: raw_csr(U64_MAX, 0, 0, []), "CSR offsets[-1] must equal num_edges"),
        (lambda: raw_csr(2, 1, 0, [0, 1, 2, 0, 0]), "CSR offsets[-1] must equal num_edges"),
    ],
    ids=["empty", "51-bytes", "magic", "flipped-checksum", "appended", "cut", "offsets-short",
         "neighbors-short", "eids-missing", "array-end-overflows", "offsets-too-large",
         "neighbors-too-large", "wrapped-offsets", "last-offset"],
)
def test_read_checks(tmp_path, make, message):
    path = write_bytes(tmp_path, make())
    code = "VLM-7080" if message.startswith("CSR offsets[-1]") else "VLM-7081"
    for function in (native.read_csr, lambda p: native.csr_neighbors(p, 0)):
        with pytest.raises(VelmoraDbError) as excinfo:
            function(path)
        assert error_text(excinfo) == f"{code}: " + message.format(path=path)


def test_every_body_byte_is_checksummed_and_header_bytes_are_not(tmp_path):
    good = raw_csr(4, 4, 1, g_words() + [5, 6, 7, 8])
    for position in range(8, len(good)):
        data = bytearray(good)
        data[position] ^= 0x40
        path = write_bytes(tmp_path, bytes(data))
        if position < 24:
            assert native.read_csr(path)["neighbors"] == [1, 2, 2, 0]
        else:
            with pytest.raises(VelmoraDbError, match="^VLM-7081: CSR checksum mismatch: "):
                native.read_csr(path)


def test_bytes_after_the_arrays_are_ignored(tmp_path):
    expected = {"num_vertices": 4, "num_edges": 4, "flags": 0, "offsets": [0, 2, 3, 4, 4],
                "neighbors": [1, 2, 2, 0], "eids": None}
    # Flag bit 0 clear: what follows the neighbours is never decoded as edge ids.
    path = write_bytes(tmp_path, raw_csr(4, 4, 0, g_words() + [5, 6, 7, 8], padding=b"xyz"))
    assert native.read_csr(path) == expected
    # The reserved word is never looked at.
    data = bytearray(raw_csr(4, 4, 0, g_words()))
    data[44:48] = b"\xff\xff\xff\xff"
    body = bytes(data[24:-4])
    data[-4:] = struct.pack("<I", zlib.crc32(body))
    assert native.read_csr(write_bytes(tmp_path, bytes(data), "reserved.csr")) == expected


def test_flags_without_eids_fail_only_the_whole_file_readers(tmp_path):
    path = write_bytes(tmp_path, raw_csr(4, 4, 2, g_words()))
    with pytest.raises(VelmoraDbError) as excinfo:
        native.read_csr(path)
    assert error_text(excinfo) == "VLM-7081: CSR flags indicate eids but no eid array was decoded"
    assert native.csr_neighbors(path, 0) == {"vertex": 0, "neighbors": [1, 2], "eids": None}
    assert native.csr_shortest_path_row(path, 1, 0, 5) == {"nodes": [1, 2, 0], "eids": []}


# --- files that pass validation but break the order of the runs or the id range ----------------

BROKEN_FILES = {
    # vertex 1's run would run backwards (3 to 1)
    "decreasing": (3, 3, [0, 3, 1, 3], [1, 2, 0]),
    # vertex 0's run would end past the three neighbours
    "beyond-edges": (3, 3, [0, 9, 9, 3], [1, 2, 0]),
    # vertex 1 lists neighbour 7 of a three-vertex graph
    "neighbor-id": (3, 3, [0, 1, 2, 3], [1, 7, 0]),
}


@pytest.mark.parametrize("name", sorted(BROKEN_FILES))
def test_broken_invariants_give_orderly_errors(tmp_path, name):
    num_vertices, num_edges, offsets, neighbors = BROKEN_FILES[name]
    path = write_bytes(tmp_path, raw_csr(num_vertices, num_edges, 1, offsets + neighbors + [10, 11, 12]))
    assert native.read_csr(path)["offsets"] == offsets  # passes the reader's own checks
    calls = [
        lambda: native.csr_neighbors(path, 0),
        lambda: native.csr_neighbors(path, 1),
        lambda: native.csr_typed_neighbors(path, "T", 1),
        lambda: native.csr_k_hop_rows(path, [0, 1, 2], 0, 3),
        lambda: native.csr_shortest_path_row(path, 0, 2, 5),
        lambda: native.csr_neighbor_sample_rows(path, [0, 1, 2], 4, True),
        lambda: native.csr_neighbor_sample_rows(path, [0, 1, 2]),
    ]
    failures = 0
    for call in calls:
        try:
            call()
        except VelmoraDbError as error:
            assert str(error).startswith("VLM-7081: CSR "), str(error)
            failures += 1
    # Every file breaks a run or an id that a k-hop from all vertices walks through.
    assert failures >= 2
    with pytest.raises(VelmoraDbError, match="^VLM-7081: "):
        calls[3]()


def test_out_of_range_neighbor_is_returned_as_stored(tmp_path):
    num_vertices, num_edges, offsets, neighbors = BROKEN_FILES["neighbor-id"]
    path = write_bytes(tmp_path, raw_csr(num_vertices, num_edges, 0, offsets + neighbors))
    assert native.csr_neighbors(path, 1)["neighbors"] == [7]
    assert native.csr_k_hop_rows(path, [1], 0, 0)[0]["node"] == 1


# --- traversals on graph G ----------------------------------------------------------------------


def hop_triples(rows):
    return [(row["node"], row["depth"], row["path_nodes"]) for row in rows]


def test_neighbors_and_typed_neighbors(graph_g, graph_g_eids):
    assert native.csr_neighbors(graph_g, 0) == {"vertex": 0, "neighbors": [1, 2], "eids": None}
    assert native.csr_neighbors(graph_g, 3) == {"vertex": 3, "neighbors": [], "eids": None}
    assert native.csr_neighbors(graph_g_eids, 0) == {"vertex": 0, "neighbors": [1, 2], "eids": [100, 101]}
    assert native.csr_typed_neighbors(graph_g, "KNOWS", 0) == [
        {"edge_type": "KNOWS", "dst": 1, "eid": None},
        {"edge_type": "KNOWS", "dst": 2, "eid": None},
    ]
    assert native.csr_typed_neighbors(graph_g_eids, "", 2) == [{"edge_type": "", "dst": 0, "eid": 103}]
    assert native.csr_typed_neighbors(graph_g, "x", 3) == []


@pytest.mark.parametrize(
    "call",
    [
        lambda p: native.csr_neighbors(p, 4),
        lambda p: native.csr_typed_neighbors(p, "L", 4),
        lambda p: native.csr_neighbor_sample_rows(p, [0, 4]),
        lambda p: native.csr_k_hop_rows(p, [0, 4], 0, 1),
    ],
)
def test_vertex_out_of_range(graph_g, call):
    with pytest.raises(VelmoraDbError) as excinfo:
        call(graph_g)
    assert error_text(excinfo) == "VLM-7083: vertex id out of range: 4 (n=4)"


def test_k_hop_on_g(graph_g):
    assert hop_triples(native.csr_k_hop_rows(graph_g, [0], 0, 2)) == [
        (0, 0, [0]), (1, 1, [0, 1]), (2, 1, [0, 2]), (2, 2, [0, 1, 2]), (0, 2, [0, 2, 0]),
    ]
    assert hop_triples(native.csr_k_hop_rows(graph_g, [0], 2, 2)) == [(2, 2, [0, 1, 2]), (0, 2, [0, 2, 0])]
    assert hop_triples(native.csr_k_hop_rows(graph_g, [3], 0, 5)) == [(3, 0, [3])]
    assert native.csr_k_hop_rows(graph_g, [], 0, 0) == []
    rows = native.csr_k_hop_rows(graph_g, [3, 3], 0, 0)
    assert rows == [{"seed": 3, "node": 3, "depth": 0, "path_nodes": [3], "path_eids": []}] * 2
    assert list(rows[0]) == ["seed", "node", "depth", "path_nodes", "path_eids"]


def test_k_hop_errors(graph_g):
    with pytest.raises(VelmoraDbError) as excinfo:
        native.csr_k_hop_rows(graph_g, [], 3, 1)
    assert error_text(excinfo) == "VLM-7083: min_depth must be <= max_depth"
    # Decided before any seed is looked at.
    with pytest.raises(VelmoraDbError, match="min_depth must be <= max_depth"):
        native.csr_k_hop_rows(graph_g, [99], 3, 1)
    with pytest.raises(VelmoraDbError) as excinfo:
        native.csr_k_hop_rows(graph_g, [0, 9], 0, 1)
    assert error_text(excinfo) == "VLM-7083: vertex id out of range: 9 (n=4)"


def test_k_hop_paths_carry_edge_ids(graph_g_eids):
    rows = native.csr_k_hop_rows(graph_g_eids, [0], 2, 2)
    assert [(row["path_nodes"], row["path_eids"]) for row in rows] == [
        ([0, 1, 2], [100, 102]), ([0, 2, 0], [101, 103]),
    ]


def test_shortest_path_on_g(graph_g, graph_g_eids):
    assert native.csr_shortest_path_row(graph_g, 1, 0, 5) == {"nodes": [1, 2, 0], "eids": []}
    assert native.csr_shortest_path_row(graph_g, 1, 0, 1) is None
    assert native.csr_shortest_path_row(graph_g, 1, 0, 2) == {"nodes": [1, 2, 0], "eids": []}
    assert native.csr_shortest_path_row(graph_g, 3, 3, 0) == {"nodes": [3], "eids": []}
    assert native.csr_shortest_path_row(graph_g, 0, 3, 10) is None
    assert native.csr_shortest_path_row(graph_g, 0, 1, 0) is None
    assert native.csr_shortest_path_row(graph_g_eids, 1, 0, 5) == {"nodes": [1, 2, 0], "eids": [102, 103]}
    for source, target in [(0, 7), (7, 0), (4, 4)]:
        with pytest.raises(VelmoraDbError) as excinfo:
            native.csr_shortest_path_row(graph_g, source, target, 1)
        assert error_text(excinfo) == "VLM-7083: vertex id out of range"


def test_shortest_path_prefers_the_earlier_run_position(tmp_path):
    path = str(tmp_path / "tie.csr")
    native.build_csr(path, 4, [0, 0, 1, 2], [1, 2, 3, 3], [5, 6, 7, 8])
    assert native.csr_shortest_path_row(path, 0, 3, 2) == {"nodes": [0, 1, 3], "eids": [5, 7]}
    native.build_csr(path, 4, [0, 0, 2, 1], [2, 1, 3, 3])
    assert native.csr_shortest_path_row(path, 0, 3, 2)["nodes"] == [0, 2, 3]
    # Parallel edges: the lowest run position's edge id is the one on the path.
    native.build_csr(path, 2, [0, 0], [1, 1], [9, 4])
    assert native.csr_shortest_path_row(path, 0, 1, 1) == {"nodes": [0, 1], "eids": [9]}


def test_csc_walks_edges_backwards(tmp_path):
    path = str(tmp_path / "g.csc")
    native.build_csc(path, 4, G_SRC, G_DST, [100, 101, 102, 103])
    assert native.csr_neighbors(path, 2) == {"vertex": 2, "neighbors": [0, 1], "eids": [101, 102]}
    assert native.csr_shortest_path_row(path, 0, 1, 5) == {"nodes": [0, 2, 1], "eids": [103, 102]}


@pytest.mark.parametrize(
    "seeds, fanout, replace, expected",
    [
        ([0], 1, False, [(0, 1)]),
        ([0], 5, True, [(0, 1), (0, 2), (0, 1), (0, 2), (0, 1)]),
        ([0], None, False, [(0, 1), (0, 2)]),
        ([0], None, True, [(0, 1), (0, 2)]),
        ([0], 0, True, []),
        ([3], 2, True, []),
        ([3], None, False, []),
        ([2, 0, 2], None, False, [(2, 0), (0, 1), (0, 2), (2, 0)]),
    ],
)
def test_neighbor_sample_on_g(graph_g, seeds, fanout, replace, expected):
    rows = native.csr_neighbor_sample_rows(graph_g, seeds, fanout, replace)
    assert [(row["src"], row["dst"]) for row in rows] == expected
    assert all(list(row) == ["src", "dst", "eid"] and row["eid"] is None for row in rows)
    assert native.csr_neighbor_sample_rows(graph_g, seeds, fanout=fanout, replace=replace) == rows


def test_neighbor_sample_edge_ids_and_huge_fanout(graph_g_eids):
    rows = native.csr_neighbor_sample_rows(graph_g_eids, [0], 3, True)
    assert [row["eid"] for row in rows] == [100, 101, 100]
    with pytest.raises((MemoryError, VelmoraDbError)):
        native.csr_neighbor_sample_rows(graph_g_eids, [0], U64_MAX, True)
    assert len(native.csr_neighbor_sample_rows(graph_g_eids, [0], U64_MAX)) == 2


# --- module surface and arguments --------------------------------------------------------------

class LengthFails:
    """A sequence whose length cannot be had."""

    def __getitem__(self, index):
        return 0

    def __len__(self):
        raise ValueError("no length today")


@pytest.mark.parametrize(
    "call, error, argument",
    [
        (lambda p: native.build_csr(p, 3, "012", [1]), TypeError, "src"),
        (lambda p: native.build_csr(p, 3, [0], "1"), TypeError, "dst"),
        (lambda p: native.build_csr(p, 3, [0], [1], "7"), TypeError, "eids"),
        (lambda p: native.build_csc(p, -1, [0], [1]), OverflowError, "num_vertices"),
        (lambda p: native.build_csr(p, 3, [0, -1], [1, 1]), OverflowError, "src"),
        (lambda p: native.build_csr(p, 3, np.array([0, -1]), [1, 1]), OverflowError, "src"),
        (lambda p: native.build_csr(p, 3, [0.5], [1]), TypeError, "src"),
        (lambda p: native.build_csr(p.encode(), 3, [0], [1]), TypeError, "path"),
        (lambda p: native.csr_neighbors(p, -1), OverflowError, "vertex"),
        (lambda p: native.csr_neighbors(p, 2**64), OverflowError, "vertex"),
        (lambda p: native.csr_k_hop_rows(p, "01", 0, 1), TypeError, "seeds"),
        (lambda p: native.csr_k_hop_rows(p, [0], 0, 2**32), OverflowError, "max_depth"),
        (lambda p: native.csr_k_hop_rows(p, [0], -1, 2), OverflowError, "min_depth"),
        (lambda p: native.csr_shortest_path_row(p, 0, 1, 2**32), OverflowError, "max_depth"),
        (lambda p: native.csr_shortest_path_row(p, 0, "1", 2), TypeError, "target"),
        (lambda p: native.csr_typed_neighbors(p, 5, 0), TypeError, "edge_type"),
        (lambda p: native.csr_neighbor_sample_rows(p, "0"), TypeError, "seeds"),
        (lambda p: native.csr_neighbor_sample_rows(p, [0], -1), OverflowError, "fanout"),
        (lambda p: native.csr_neighbor_sample_rows(p, [0], 1, 1), TypeError, "replace"),
        (lambda p: native.csr_neighbor_sample_rows(p, [0], 1, None), TypeError, "replace"),
        (lambda p: native.hnsw_boundary("idx", None), TypeError, "vector_column"),
        # A buffer that is no sequence, a sequence without a length: the argument's error.
        (lambda p: native.csr_neighbor_sample_rows(p, pickle.PickleBuffer(array.array("Q", [0]))), TypeError,
         "seeds"),
        (lambda p: native.build_csr(p, 3, pickle.PickleBuffer(b"\0"), [1]), TypeError, "src"),
        (lambda p: native.csr_k_hop_rows(p, np.array(0), 0, 1), TypeError, "seeds"),
        (lambda p: native.csr_k_hop_rows(p, LengthFails(), 0, 1), TypeError, "seeds"),
        # Text that UTF-8 cannot hold: the host's encoding error, naming the argument.
        (lambda p: native.read_csr(p + "\udcff"), UnicodeEncodeError, "path"),
        (lambda p: native.csr_typed_neighbors(p, "\ud800", 0), UnicodeEncodeError, "edge_type"),
    ],
)
def test_argument_errors_open_no_file(tmp_path, call, error, argument):
    path = str(tmp_path / "missing" / "g.csr")
    with pytest.raises(error, match=f"'{argument}'"):
        call(path)
    assert not (tmp_path / "missing").exists()


def test_arguments_by_keyword(graph_g):
    rows = native.csr_k_hop_rows(max_depth=1, min_depth=1, seeds=(2,), path=graph_g)
    assert hop_triples(rows) == [(0, 1, [2, 0])]
    with pytest.raises(TypeError):
        native.csr_neighbors(graph_g, 0, 1)
    with pytest.raises(TypeError):
        native.read_csr(graph_g, vertex=0)


def test_hnsw_boundary():
    result = native.hnsw_boundary("", "")
    assert list(result.items()) == [("index_name", ""), ("storage_boundary", "manifest-only"), ("vector_column", "")]
    assert native.hnsw_boundary("docs", "embedding") == {
        "index_name": "docs", "storage_boundary": "manifest-only", "vector_column": "embedding"}


# --- differential check against the algorithms written plainly ------------------------------------


def reference_build(num_vertices, keys, others, eids):
    triples = sorted(
        ((keys[i], others[i], None if eids is None else eids[i]) for i in range(len(keys))),
        key=lambda triple: triple[0],
    )
    offsets = [0] * (num_vertices + 1)
    for key, _, _ in triples:
        offsets[key + 1] += 1
    for v in range(1, num_vertices + 1):
        offsets[v] += offsets[v - 1]
    return {
        "num_vertices": num_vertices, "num_edges": len(triples), "flags": 0 if eids is None else 1,
        "offsets": offsets, "neighbors": [t[1] for t in triples],
        "eids": None if eids is None else [t[2] for t in triples],
    }


def reference_k_hop(csr, seeds, min_depth, max_depth):
    offsets, neighbors, eids = csr["offsets"], csr["neighbors"], csr["eids"]
    rows = []
    for seed in seeds:
        queue = deque([(seed, 0, [seed], [])])
        visited = {(seed, 0)}
        while queue:
            v, d, nodes, path_eids = queue.popleft()
            if min_depth <= d <= max_depth:
                rows.append({"seed": seed, "node": v, "depth": d, "path_nodes": nodes, "path_eids": path_eids})
            if d != max_depth:
                for i in range(offsets[v], offsets[v + 1]):
                    w = neighbors[i]
                    if (w, d + 1) not in visited:
                        visited.add((w, d + 1))
                        queue.append((w, d + 1, nodes + [w], path_eids + ([eids[i]] if eids is not None else [])))
    return rows


def reference_shortest_path(csr, source, target, max_depth):
    offsets, neighbors, eids = csr["offsets"], csr["neighbors"], csr["eids"]
    queue = deque([(source, [source], [])])
    visited = {source}
    while queue:
        v, nodes, path_eids = queue.popleft()
        if v == target:
            return {"nodes": nodes, "eids": path_eids}
        if len(nodes) - 1 < max_depth:
            for i in range(offsets[v], offsets[v + 1]):
                w = neighbors[i]
                if w not in visited:
                    visited.add(w)
                    queue.append((w, nodes + [w], path_eids + ([eids[i]] if eids is not None else [])))
    return None


def reference_sample(csr, seeds, fanout, replace):
    offsets, neighbors, eids = csr["offsets"], csr["neighbors"], csr["eids"]
    rows = []
    for seed in seeds:
        run = list(range(offsets[seed], offsets[seed + 1]))
        n = len(run) if fanout is None else fanout
        if not run or n == 0:
            continue
        positions = [run[k % len(run)] for k in range(n)] if replace else run[:min(n, len(run))]
        rows += [{"src": seed, "dst": neighbors[i], "eid": None if eids is None else eids[i]} for i in positions]
    return rows


def random_graph(rng):
    num_vertices = rng.randint(1, 9)
    num_edges = rng.randint(0, 3 * num_vertices)
    src = [rng.randrange(num_vertices) for _ in range(num_edges)]
    dst = [rng.randrange(num_vertices) for _ in range(num_edges)]
    eids = rng.sample(range(1000), num_edges) if rng.random() < 0.5 else None
    return num_vertices, src, dst, eids


def test_builders_and_traversals_match_the_plain_algorithms(tmp_path):
    rng = random.Random(20240611)
    path = str(tmp_path / "random.csr")
    for _ in range(60):
        num_vertices, src, dst, eids = random_graph(rng)
        for function, keys, others in ((native.build_csr, src, dst), (native.build_csc, dst, src)):
            csr = function(path, num_vertices, src, dst, eids)
            assert csr == reference_build(num_vertices, keys, others, eids)
            vertices = range(num_vertices)
            for vertex in vertices:
                run = slice(csr["offsets"][vertex], csr["offsets"][vertex + 1])
                assert native.csr_neighbors(path, vertex) == {
                    "vertex": vertex, "neighbors": csr["neighbors"][run],
                    "eids": None if eids is None else csr["eids"][run]}
            seeds = [rng.randrange(num_vertices) for _ in range(rng.randint(0, 3))]
            min_depth = rng.randint(0, 3)
            max_depth = min_depth + rng.randint(0, 3)
            assert native.csr_k_hop_rows(path, seeds, min_depth, max_depth) == \
                reference_k_hop(csr, seeds, min_depth, max_depth)
            max_depth = rng.randint(0, num_vertices)
            for source in vertices:
                for target in vertices:
                    assert native.csr_shortest_path_row(path, source, target, max_depth) == \
                        reference_shortest_path(csr, source, target, max_depth)
            fanout = rng.choice([None, 0, 1, 2, 5])
            replace = rng.random() < 0.5
            assert native.csr_neighbor_sample_rows(path, seeds, fanout, replace) == \
                reference_sample(csr, seeds, fanout, replace)


@pytest.mark.parametrize("num_vertices, num_edges", [(1, 50), (1023, 5000), (1500, 20000), (70000, 30000)])
def test_large_builds_match_a_stable_sort(tmp_path, num_vertices, num_edges):
    rng = np.random.default_rng(num_vertices)
    # Half the edges leave a few busy vertices, so some runs are long and most are short.
    src = np.where(rng.random(num_edges) < 0.5, rng.integers(0, min(num_vertices, 5), num_edges),
                   rng.integers(0, num_vertices, num_edges)).astype(np.uint64)
    dst = rng.integers(0, num_vertices, num_edges, dtype=np.uint64)
    eids = rng.permutation(num_edges).astype(np.uint64)
    path = str(tmp_path / "large.csr")
    for function, keys, others in ((native.build_csr, src, dst), (native.build_csc, dst, src)):
        order = np.argsort(keys, kind="stable")
        csr = function(path, num_vertices, src, dst, eids)
        assert csr["neighbors"] == others[order].tolist()
        assert csr["eids"] == eids[order].tolist()
        assert csr["offsets"] == [0] + np.cumsum(np.bincount(keys, minlength=num_vertices)).tolist()


def test_shortest_path_lengths_match_networkx(tmp_path):
    rng = random.Random(7)
    for trial in range(8):
        num_vertices = rng.randint(20, 60)
        src = [rng.randrange(num_vertices) for _ in range(2 * num_vertices)]
        dst = [rng.randrange(num_vertices) for _ in range(2 * num_vertices)]
        graph = nx.DiGraph()
        graph.add_nodes_from(range(num_vertices))
        graph.add_edges_from(zip(src, dst))
        for function, expected_graph in ((native.build_csr, graph), (native.build_csc, graph.reverse())):
            path = str(tmp_path / f"nx{trial}.csr")
            function(path, num_vertices, src, dst)
            for source in range(0, num_vertices, 7):
                lengths = nx.single_source_shortest_path_length(expected_graph, source)
                for target in range(num_vertices):
                    found = native.csr_shortest_path_row(path, source, target, num_vertices)
                    if target not in lengths:
                        assert found is None
                        continue
                    assert len(found["nodes"]) - 1 == lengths[target]
                    steps = list(zip(found["nodes"], found["nodes"][1:]))
                    assert all(expected_graph.has_edge(a, b) for a, b in steps)


def test_demo_walks_the_les_miserables_graph(tmp_path, capsys):
    demo_path = pathlib.Path(__file__).resolve().parent.parent / "examples" / "demo_graph.py"
    location = importlib.util.spec_from_file_location("demo_graph", demo_path)
    demo = importlib.util.module_from_spec(location)
    location.loader.exec_module(demo)
    demo.run(tmp_path)
    output = capsys.readouterr().out
    graph = nx.les_miserables_graph()
    hops = nx.shortest_path_length(graph, "Napoleon", "Javert")
    assert f"shortest path Napoleon to Javert ({hops} steps): Napoleon -> " in output
    assert (tmp_path / "les_miserables.csr").stat().st_size == 52 + 8 * 78 + 16 * 2 * graph.number_of_edges()
