"""Column segments: file layout and read checks, payload codecs, write/read/decode from Python."""

import inspect
import json
import os
import re
import struct
import zlib

import lz4.frame
import pyarrow as pa
import pytest
import zstandard

from velmoradb import _velmoradb_native as native
from velmoradb import VelmoraDbError

MAGIC = b"VLMR\x00\x00\x00\x01"
FOOTER_KEYS = ["format_version", "codec", "row_count", "batch_count", "schema", "uncompressed_size", "payload_size"]
INFO_KEYS = FOOTER_KEYS + ["payload_offset", "footer_offset"]
CODECS = ["none", "lz4", "zstd"]


def ipc(*batches, schema=None):
    schema = schema if schema is not None else batches[0].schema
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, schema) as writer:
        for batch in batches:
            writer.write_batch(batch)
    return sink.getvalue().to_pybytes()


def sample_batch(rows, start=0):
    return pa.record_batch(
        {
            "id": pa.array(range(start, start + rows), pa.int64()),
            "score": pa.array([i * 0.25 for i in range(start, start + rows)], pa.float64()),
            "name": pa.array([f"node-{i % 97}" for i in range(start, start + rows)], pa.string()),
        }
    )


@pytest.fixture(scope="module")
def stream():
    """Two batches of 3 and 0 rows over two columns, plus a larger third batch."""
    small = pa.record_batch({"a": pa.array([1, 2, 3], pa.uint64()), "b": pa.array(["x", None, "zz"])})
    return ipc(small, small.slice(0, 0), pa.record_batch({"a": pa.array(range(500), pa.uint64()),
                                                          "b": pa.array([str(i) for i in range(500)])}))


def split_segment(data):
    """(header, payload, footer bytes, F, stored crc) of a segment file's bytes."""
    footer_offset, crc = struct.unpack("<QI", data[-12:])
    return data[:24], data[24:footer_offset], data[footer_offset:-12], footer_offset, crc


def build_segment(header, payload, footer):
    """Segment bytes around `payload` with `footer` (a dict, serialised compactly, or raw bytes)."""
    if isinstance(footer, dict):
        footer = json.dumps(footer, separators=(",", ":")).encode()
    return header + payload + footer + struct.pack("<QI", 24 + len(payload), zlib.crc32(footer))


def rewrite_footer(path, **changes):
    """Rewrites the footer of the segment at `path` with `changes` and a re-computed checksum."""
    data = path.read_bytes()
    header, payload, footer, _, _ = split_segment(data)
    record = json.loads(footer)
    record.update(changes)
    path.write_bytes(build_segment(header, payload, record))


def write_foreign(path, payload, codec, stream_bytes, rows, batches):
    """A segment holding a payload produced by another implementation, with a correct footer."""
    footer = {"format_version": 1, "codec": codec, "row_count": rows, "batch_count": batches,
              "schema": "foreign", "uncompressed_size": len(stream_bytes), "payload_size": len(payload)}
    path.write_bytes(build_segment(MAGIC + struct.pack("<III", 1, 16384, 0) + b"\0\0\0\0", payload, footer))


def raises(code_and_message):
    return pytest.raises(VelmoraDbError, match="^" + re.escape(code_and_message) + "$")


# ---------------------------------------------------------------------------------------------
# Module surface.

def test_signatures_and_argument_conversion(tmp_path, stream):
    names = native.__all__
    at = names.index("read_column_segment_info")
    assert names[at:at + 3] == ["read_column_segment_info", "decode_column_segment", "write_column_segment_from_ipc"]
    assert str(inspect.signature(native.write_column_segment_from_ipc)) == "(path, ipc_stream, codec='none')"
    assert str(inspect.signature(native.read_column_segment_info)) == "(path)"
    assert native.decode_column_segment.__doc__ is None
    path = str(tmp_path / "s.col")
    for bad in [dict(codec=None), dict(codec=b"none"), dict(ipc_stream=bytearray(stream)),
                dict(ipc_stream=memoryview(stream)), dict(path=tmp_path / "s.col"), dict(path=path.encode())]:
        arguments = {"path": path, "ipc_stream": stream, **bad}
        with pytest.raises(TypeError):
            native.write_column_segment_from_ipc(**arguments)
    assert not os.path.exists(path)
    with pytest.raises(TypeError):
        native.read_column_segment_info(tmp_path / "s.col")
    with pytest.raises(TypeError):
        native.write_column_segment_from_ipc(path, stream, "none", "extra")
    # Omitting the codec stores the stream as is.
    assert native.write_column_segment_from_ipc(path, ipc_stream=stream)["codec"] == "none"


# ---------------------------------------------------------------------------------------------
# Round trips and the bytes on disk.

@pytest.mark.parametrize("codec", CODECS)
def test_round_trip_and_layout(tmp_path, stream, codec):
    path = tmp_path / "deep" / "er" / f"{codec}.col"  # parents are created
    info = native.write_column_segment_from_ipc(str(path), stream, codec)
    assert list(info) == INFO_KEYS
    assert info["format_version"] == 1 and info["codec"] == codec
    assert (info["row_count"], info["batch_count"]) == (503, 3)
    assert info["schema"] == '["a": UInt64, "b": Utf8] metadata {}'
    assert info["uncompressed_size"] == len(stream)
    assert info["payload_offset"] == 24
    assert info["footer_offset"] == 24 + info["payload_size"]
    assert native.read_column_segment_info(str(path)) == info

    data = path.read_bytes()
    header, payload, footer, footer_offset, crc = split_segment(data)
    # Header: magic, version 1, 16384, 0, then the CRC-32 of the first 20 bytes.
    assert header[:8] == MAGIC
    assert struct.unpack("<III", header[8:20]) == (1, 16384, 0)
    assert struct.unpack("<I", header[20:24])[0] == zlib.crc32(header[:20])
    # Footer: compact JSON in key order, protected by zlib's CRC-32.
    assert list(json.loads(footer)) == FOOTER_KEYS
    assert footer == json.dumps({k: info[k] for k in FOOTER_KEYS}, separators=(",", ":")).encode()
    assert crc == zlib.crc32(footer)
    assert footer_offset == info["footer_offset"] and len(payload) == info["payload_size"]

    # The payload decodes to exactly the given stream with the independent implementations.
    restored = {"none": lambda p: p, "lz4": lz4.frame.decompress,
                "zstd": lambda p: zstandard.ZstdDecompressor().decompress(p)}[codec](payload)
    assert restored == stream
    if codec == "none":
        assert info["payload_size"] == info["uncompressed_size"]

    decoded = native.decode_column_segment(str(path))
    assert list(decoded) == ["info", "field_names", "batches"]
    assert decoded["info"] == info
    assert decoded["field_names"] == ["a", "b"]
    assert decoded["batches"] == [{"row_count": 3, "column_count": 2}, {"row_count": 0, "column_count": 2},
                                  {"row_count": 500, "column_count": 2}]
    assert [list(batch) for batch in decoded["batches"]] == [["row_count", "column_count"]] * 3


def test_schema_text_and_zero_row_batches(tmp_path):
    schema = pa.schema([pa.field("id", pa.uint64(), nullable=False), pa.field("tags", pa.list_(pa.string())),
                        pa.field("t", pa.timestamp("us", tz="UTC"))], metadata={"k": "v"})
    empty = pa.record_batch([pa.array([], t.type) for t in schema], schema=schema)
    info = native.write_column_segment_from_ipc(str(tmp_path / "z.col"), ipc(empty, empty), "zstd")
    assert (info["row_count"], info["batch_count"]) == (0, 2)  # batches of zero rows are accepted
    assert info["schema"] == ('["id": UInt64 not null, "tags": List("item": Utf8), '
                              '"t": Timestamp(Microsecond, Some("UTC"))] metadata {"k": "v"}')
    assert "\n" not in info["schema"]


def test_rewrite_replaces_and_reuses_leftover_temporary(tmp_path, stream):
    path = tmp_path / "s.col"
    leftover = tmp_path / "s.col.tmp"
    leftover.write_bytes(b"x" * 100_000)  # from an earlier failed write: truncated and reused
    native.write_column_segment_from_ipc(str(path), stream, "none")
    assert not leftover.exists()
    second = ipc(sample_batch(10))
    info = native.write_column_segment_from_ipc(str(path), second, "lz4")
    assert info["row_count"] == 10
    assert lz4.frame.decompress(split_segment(path.read_bytes())[1]) == second
    assert sorted(os.listdir(tmp_path)) == ["s.col"]


def test_relative_path_without_parent(tmp_path, monkeypatch, stream):
    monkeypatch.chdir(tmp_path)
    assert native.write_column_segment_from_ipc("plain.col", stream)["row_count"] == 503
    assert native.decode_column_segment("plain.col")["info"]["row_count"] == 503


def test_failed_write_leaves_older_file_intact(tmp_path, stream):
    path = tmp_path / "s.col"
    native.write_column_segment_from_ipc(str(path), stream, "zstd")
    before = path.read_bytes()
    (tmp_path / "s.col.tmp").mkdir()  # the temporary file cannot be opened
    with raises("VLM-9000: Is a directory (os error 21)"):
        native.write_column_segment_from_ipc(str(path), ipc(sample_batch(5)), "none")
    assert path.read_bytes() == before
    # A parent that is a file cannot be created.
    with pytest.raises(VelmoraDbError, match=r"^VLM-9000: .*\(os error \d+\)$"):
        native.write_column_segment_from_ipc(str(path / "child.col"), stream)


# ---------------------------------------------------------------------------------------------
# Codec frame settings, read back from the bytes written.

def padded_stream(length):
    """A valid stream of exactly `length` bytes: readers stop at the end-of-stream marker, so
    bytes after it are carried along but never read."""
    base = ipc(sample_batch(4))
    assert len(base) < length
    return base + b"\xab" * (length - len(base))


@pytest.mark.parametrize("length, block_id", [(65_536, 4), (65_537, 5), (262_144, 5), (262_145, 7),
                                              (5_000_000, 7)])
def test_lz4_frame_descriptor(tmp_path, length, block_id):
    stream = padded_stream(length)
    path = tmp_path / "l.col"
    native.write_column_segment_from_ipc(str(path), stream, "lz4")
    payload = split_segment(path.read_bytes())[1]
    assert payload[:4] == b"\x04\x22\x4d\x18"
    flg, bd = payload[4], payload[5]
    assert flg >> 6 == 0b01           # version
    assert flg & 0b0010_0000          # independent blocks
    assert not flg & 0b0001_0000      # no block checksums
    assert not flg & 0b0000_1000      # no content size
    assert not flg & 0b0000_0100      # no content checksum
    assert not flg & 0b0000_0001      # no dictionary id
    assert (bd >> 4) & 0b111 == block_id
    assert payload[-4:] == b"\0\0\0\0"  # end mark directly, no content checksum after it
    assert lz4.frame.decompress(payload) == stream
    assert native.decode_column_segment(str(path))["info"]["uncompressed_size"] == length


@pytest.mark.parametrize("length", [1000, 65_537, 3_000_000])
def test_zstd_frame_header(tmp_path, length):
    stream = padded_stream(length)
    path = tmp_path / "z.col"
    native.write_column_segment_from_ipc(str(path), stream, "zstd")
    payload = split_segment(path.read_bytes())[1]
    parameters = zstandard.get_frame_parameters(payload)
    assert parameters.content_size == length
    assert not parameters.has_checksum
    assert parameters.dict_id == 0
    assert zstandard.ZstdDecompressor().decompress(payload) == stream


# ---------------------------------------------------------------------------------------------
# Payloads produced elsewhere decode with ours.

def test_foreign_frames_decode(tmp_path, stream):
    half = len(stream) // 2
    unsized = zstandard.ZstdCompressor(write_content_size=False).compressobj()
    cases = {
        # lz4's defaults: linked blocks, content size recorded.
        "lz4 defaults": ("lz4", lz4.frame.compress(stream)),
        "lz4 checksums": ("lz4", lz4.frame.compress(stream, content_checksum=True, block_checksum=True,
                                                    block_size=lz4.frame.BLOCKSIZE_MAX64KB)),
        "lz4 two frames": ("lz4", lz4.frame.compress(stream[:half])
                           + lz4.frame.compress(stream[half:], store_size=False)),
        "zstd checksum": ("zstd", zstandard.ZstdCompressor(level=19, write_checksum=True).compress(stream)),
        "zstd no size": ("zstd", unsized.compress(stream) + unsized.flush()),
        "zstd two frames": ("zstd", zstandard.ZstdCompressor().compress(stream[:half])
                            + zstandard.ZstdCompressor().compress(stream[half:])),
    }
    assert zstandard.get_frame_parameters(cases["zstd no size"][1]).content_size == zstandard.CONTENTSIZE_UNKNOWN
    for name, (codec, payload) in cases.items():
        path = tmp_path / f"{name}.col"
        write_foreign(path, payload, codec, stream, rows=503, batches=3)
        decoded = native.decode_column_segment(str(path))
        assert [b["row_count"] for b in decoded["batches"]] == [3, 0, 500], name


def test_highly_compressible_stream_grows_output(tmp_path):
    # Far beyond any first guess of the output size: the decoders must grow as they go, with
    # and without a content size in the frame header.
    batch = pa.record_batch({"zero": pa.nulls(1_000_000, pa.int64()).fill_null(0),
                             "flag": pa.nulls(1_000_000, pa.bool_())})
    stream = ipc(batch)
    expected = [{"row_count": 1_000_000, "column_count": 2}]
    for codec in ["lz4", "zstd"]:
        path = tmp_path / f"{codec}.col"
        info = native.write_column_segment_from_ipc(str(path), stream, codec)
        assert info["payload_size"] * 100 < info["uncompressed_size"]
        assert native.decode_column_segment(str(path))["batches"] == expected
    unsized = zstandard.ZstdCompressor(write_content_size=False).compressobj()
    for codec, payload in [("zstd", unsized.compress(stream) + unsized.flush()),
                           ("lz4", lz4.frame.compress(stream, store_size=True))]:
        write_foreign(tmp_path / "f.col", payload, codec, stream, rows=1_000_000, batches=1)
        assert native.decode_column_segment(str(tmp_path / "f.col"))["batches"] == expected


# ---------------------------------------------------------------------------------------------
# Structural read checks, in order.

@pytest.fixture
def segment(tmp_path):
    path = tmp_path / "seg.col"
    native.write_column_segment_from_ipc(str(path), ipc(sample_batch(20)), "zstd")
    return path


def patched(data, offset, value):
    return data[:offset] + value + data[offset + len(value):]


def set_footer_offset(data, value):
    return data[:-12] + struct.pack("<Q", value) + data[-4:]


READ_CASES = [
    # (name, transform of the file bytes, expected error text after the path placeholder)
    ("35 bytes", lambda d: d[:35], "VLM-7001: column segment is too small: {p}"),
    ("empty file", lambda d: b"", "VLM-7001: column segment is too small: {p}"),
    ("36 zero bytes", lambda d: b"\0" * 36, "VLM-7001: invalid column segment magic: {p}"),
    ("magic byte 7", lambda d: patched(d, 7, b"\x02"), "VLM-7001: invalid column segment magic: {p}"),
    ("magic byte 0", lambda d: patched(d, 0, b"v"), "VLM-7001: invalid column segment magic: {p}"),
    ("36 bytes with magic", lambda d: d[:8] + b"\0" * 28, "VLM-7001: invalid column footer offset: {p}"),
    ("offset 23", lambda d: set_footer_offset(d, 23), "VLM-7001: invalid column footer offset: {p}"),
    ("offset L-11", lambda d: set_footer_offset(d, len(d) - 11), "VLM-7001: invalid column footer offset: {p}"),
    ("offset 2**64-1", lambda d: set_footer_offset(d, 2**64 - 1), "VLM-7001: invalid column footer offset: {p}"),
    ("truncated by one", lambda d: d[:-1], "VLM-7001: invalid column footer offset: {p}"),
    ("padded by eight", lambda d: d + b"\0" * 8, "VLM-7001: invalid column footer offset: {p}"),
    ("offset 24, payload in footer", lambda d: set_footer_offset(d, 24),
     "VLM-7001: column footer checksum mismatch: {p}"),
    ("footer byte flipped", lambda d: patched(d, split_segment(d)[3] + 2, b"X"),
     "VLM-7001: column footer checksum mismatch: {p}"),
    ("checksum flipped", lambda d: d[:-1] + bytes([d[-1] ^ 1]), "VLM-7001: column footer checksum mismatch: {p}"),
    # An empty footer (F = L - 12) passes the offset check, and its checksum is the CRC of nothing.
    ("empty footer", lambda d: d[:24] + struct.pack("<QI", 24, 0),
     "VLM-9000: EOF while parsing a value at line 1 column 0"),
]


@pytest.mark.parametrize("name, transform, expected", READ_CASES, ids=[c[0] for c in READ_CASES])
def test_structural_read_checks(segment, name, transform, expected):
    segment.write_bytes(transform(segment.read_bytes()))
    message = expected.format(p=str(segment))
    for read in (native.read_column_segment_info, native.decode_column_segment):
        with raises(message):
            read(str(segment))


def test_header_words_and_payload_are_not_checked_by_the_reader(segment):
    data = segment.read_bytes()
    info = native.read_column_segment_info(str(segment))
    segment.write_bytes(patched(data, 8, struct.pack("<I", 2)))   # version word
    assert native.read_column_segment_info(str(segment)) == info
    segment.write_bytes(patched(data, 20, b"\0\0\0\0"))           # header checksum
    assert native.decode_column_segment(str(segment))["info"] == info
    segment.write_bytes(patched(data, 30, b"\xff\xff\xff"))        # inside the payload
    assert native.read_column_segment_info(str(segment)) == info
    with pytest.raises(VelmoraDbError, match="^VLM-7001: zstd column decompression failed: "):
        native.decode_column_segment(str(segment))


def test_missing_and_directory_paths(tmp_path):
    with raises("VLM-9000: No such file or directory (os error 2)"):
        native.read_column_segment_info(str(tmp_path / "absent.col"))
    with raises("VLM-9000: No such file or directory (os error 2)"):
        native.decode_column_segment(str(tmp_path / "absent.col"))
    with raises("VLM-9000: Is a directory (os error 21)"):
        native.read_column_segment_info(str(tmp_path))
    with raises("VLM-9000: Is a directory (os error 21)"):
        native.decode_column_segment(str(tmp_path))


# Files whose reported size is not where they end: the length is what reading finds, and what
# would never end is refused.
SPECIAL_FILE_CASES = [
    ("/proc/self/status", "VLM-7001: invalid column segment magic: {p}"),  # reports 0, holds a page
    ("/dev/null", "VLM-7001: column segment is too small: {p}"),
    ("/dev/zero", "VLM-9000: not a regular file: {p}"),
]


@pytest.mark.parametrize("path, expected", SPECIAL_FILE_CASES, ids=[c[0] for c in SPECIAL_FILE_CASES])
def test_special_files_are_read_to_their_end(path, expected):
    for read in (native.read_column_segment_info, native.decode_column_segment):
        with raises(expected.format(p=path)):
            read(path)


FOOTER_CASES = [
    ("payload_size + 1", {"payload_size": "+1"}, "VLM-7001: column payload size mismatch: {p}"),
    ("payload_size 0", {"payload_size": 0}, "VLM-7001: column payload size mismatch: {p}"),
    ("codec LZ4", {"codec": "LZ4"}, "VLM-7002: unknown column codec: LZ4"),
    ("codec empty", {"codec": ""}, "VLM-7002: unknown column codec: "),
    ("codec gzip", {"codec": "gzip"}, "VLM-7002: unknown column codec: gzip"),
]


@pytest.mark.parametrize("name, changes, expected", FOOTER_CASES, ids=[c[0] for c in FOOTER_CASES])
def test_footer_consistency_checks(segment, name, changes, expected):
    if changes.get("payload_size") == "+1":
        changes = {"payload_size": native.read_column_segment_info(str(segment))["payload_size"] + 1}
    rewrite_footer(segment, **changes)
    with raises(expected.format(p=str(segment))):
        native.read_column_segment_info(str(segment))


def test_payload_size_check_comes_before_codec(segment):
    size = native.read_column_segment_info(str(segment))["payload_size"]
    rewrite_footer(segment, payload_size=size + 1, codec="bogus")
    with raises(f"VLM-7001: column payload size mismatch: {segment}"):
        native.read_column_segment_info(str(segment))


def raw_footer_cases():
    good = ('{"format_version":1,"codec":"zstd","row_count":20,"batch_count":1,"schema":"s",'
            '"uncompressed_size":100,"payload_size":PS}')
    return [
        ("missing key", good.replace('"batch_count":1,', ""), r"missing field `batch_count` at line 1 column \d+"),
        ("repeated key", good.replace('"schema":"s"', '"schema":"s","codec":"zstd"'),
         r"duplicate field `codec` at line 1 column \d+"),
        ("negative", good.replace('"row_count":20', '"row_count":-20'), r"invalid .* at line 1 column \d+"),
        ("fractional", good.replace('"row_count":20', '"row_count":20.0'), r"invalid .* at line 1 column \d+"),
        ("exponent", good.replace('"row_count":20', '"row_count":2e1'), r"invalid .* at line 1 column \d+"),
        ("u64 overflow", good.replace('"row_count":20', '"row_count":18446744073709551616'),
         r"invalid value: integer `18446744073709551616`, expected u64 at line 1 column \d+"),
        ("u32 overflow", good.replace('"format_version":1', '"format_version":4294967296'),
         r"invalid value: integer `4294967296`, expected u32 at line 1 column \d+"),
        ("string count", good.replace('"batch_count":1', '"batch_count":"1"'),
         r"invalid type: .* at line 1 column \d+"),
        ("null schema", good.replace('"schema":"s"', '"schema":null'), r"invalid type: .* at line 1 column \d+"),
        ("array", "[" + good + "]", r"invalid type: .* at line 1 column \d+"),
        ("trailing text", good + "x", r"trailing characters at line 1 column \d+"),
        ("two objects", good + good, r"trailing characters at line 1 column \d+"),
        ("not UTF-8", good.replace('"s"', '"\xff"'), r".* at line 1 column \d+"),
    ]


@pytest.mark.parametrize("name, text, pattern", raw_footer_cases(), ids=[c[0] for c in raw_footer_cases()])
def test_footer_json_is_read_strictly(segment, name, text, pattern):
    header, payload, _, _, _ = split_segment(segment.read_bytes())
    footer = text.replace("PS", str(len(payload))).encode("latin-1" if name == "not UTF-8" else "utf-8")
    segment.write_bytes(build_segment(header, payload, footer))
    with pytest.raises(VelmoraDbError, match="^VLM-9000: " + pattern + "$"):
        native.read_column_segment_info(str(segment))


def test_unknown_footer_keys_are_ignored(segment):
    info = native.read_column_segment_info(str(segment))
    rewrite_footer(segment, extra={"nested": [1, 2]}, zzz=-1.5)
    assert native.read_column_segment_info(str(segment)) == info
    assert native.decode_column_segment(str(segment))["info"] == info


def test_footer_values_are_reported_as_found(segment):
    # format_version and uncompressed_size are informational: never compared on read or decode.
    rewrite_footer(segment, format_version=7, uncompressed_size=2**64 - 1, schema="anything \u00e9\n")
    info = native.decode_column_segment(str(segment))["info"]
    assert (info["format_version"], info["uncompressed_size"], info["schema"]) == (7, 2**64 - 1, "anything \u00e9\n")


# ---------------------------------------------------------------------------------------------
# Decoding: counts, payloads and streams.

@pytest.mark.parametrize("codec", CODECS)
def test_count_mismatches(tmp_path, stream, codec):
    path = tmp_path / "c.col"
    native.write_column_segment_from_ipc(str(path), stream, codec)
    rewrite_footer(path, row_count=504)
    assert native.read_column_segment_info(str(path))["row_count"] == 504
    with raises("VLM-7001: column row count mismatch: footer=504, decoded=503"):
        native.decode_column_segment(str(path))
    rewrite_footer(path, row_count=503, batch_count=4)
    with raises("VLM-7001: column batch count mismatch: footer=4, decoded=3"):
        native.decode_column_segment(str(path))
    rewrite_footer(path, row_count=0, batch_count=0)  # the row check comes first
    with raises("VLM-7001: column row count mismatch: footer=0, decoded=503"):
        native.decode_column_segment(str(path))


def zstd_forged_content_size(data):
    """A zstd frame (not single-segment, 1 MiB window) claiming 2**60 bytes, holding one raw block."""
    descriptor = 0b1100_0000  # 8-byte content size, no checksum, no dictionary
    window = (20 - 10) << 3   # 1 MiB
    block = struct.pack("<I", (len(data) << 3) | 1)[:3]  # last, raw
    return b"\x28\xb5\x2f\xfd" + bytes([descriptor, window]) + struct.pack("<Q", 2**60) + block + data


PAYLOAD_CASES = [
    ("zstd labelled lz4", "lz4", lambda s: zstandard.ZstdCompressor().compress(s),
     "VLM-7001: lz4 column decompression failed: ERROR_frameType_unknown"),
    ("lz4 labelled zstd", "zstd", lambda s: lz4.frame.compress(s),
     "VLM-7001: zstd column decompression failed: Unknown frame descriptor"),
    ("zstd truncated", "zstd", lambda s: zstandard.ZstdCompressor().compress(s)[:-7],
     "VLM-7001: zstd column decompression failed: Src size is incorrect"),
    ("zstd header only", "zstd", lambda s: zstandard.ZstdCompressor().compress(s)[:6],
     "VLM-7001: zstd column decompression failed: Src size is incorrect"),
    ("zstd and junk", "zstd", lambda s: zstandard.ZstdCompressor().compress(s) + b"junk",
     "VLM-7001: zstd column decompression failed: Unknown frame descriptor"),
    # The declared 2**60 bytes must not be allocated; the frame then fails on its own.
    ("zstd forged size", "zstd", zstd_forged_content_size, "VLM-7001: zstd column decompression failed: "),
    ("zstd bad checksum", "zstd", lambda s: (lambda p: p[:-1] + bytes([p[-1] ^ 1]))(
        zstandard.ZstdCompressor(write_checksum=True).compress(s)),
     "VLM-7001: zstd column decompression failed: Restored data doesn't match checksum"),
    ("lz4 truncated", "lz4", lambda s: lz4.frame.compress(s)[:-9],
     "VLM-7001: lz4 column decompression failed: ERROR_frameSize_wrong"),
    ("lz4 magic only", "lz4", lambda s: lz4.frame.compress(s)[:4],
     "VLM-7001: lz4 column decompression failed: ERROR_frameSize_wrong"),
    ("lz4 and junk", "lz4", lambda s: lz4.frame.compress(s) + b"junk after the frame",
     "VLM-7001: lz4 column decompression failed: ERROR_frameType_unknown"),
    ("lz4 bad checksum", "lz4", lambda s: (lambda p: p[:-1] + bytes([p[-1] ^ 1]))(
        lz4.frame.compress(s, content_checksum=True)),
     "VLM-7001: lz4 column decompression failed: ERROR_contentChecksum_invalid"),
    ("empty lz4 payload", "lz4", lambda s: b"",
     "VLM-7001: invalid Arrow IPC stream: Invalid: Tried reading schema message, was null or length 0"),
    ("empty zstd payload", "zstd", lambda s: b"",
     "VLM-7001: invalid Arrow IPC stream: Invalid: Tried reading schema message, was null or length 0"),
    ("none garbage", "none", lambda s: b"\x01\x02\x03\x04garbage!", "VLM-7001: invalid Arrow IPC stream: "),
]


@pytest.mark.parametrize("name, codec, make, expected", PAYLOAD_CASES, ids=[c[0] for c in PAYLOAD_CASES])
def test_bad_payloads(tmp_path, stream, name, codec, make, expected):
    path = tmp_path / "p.col"
    write_foreign(path, make(stream), codec, stream, rows=503, batches=3)
    native.read_column_segment_info(str(path))  # the structure itself is sound
    # A message ending in ": " is a prefix, the reason being the library's own.
    pattern = "^" + re.escape(expected) + ("" if expected.endswith(": ") else "$")
    with pytest.raises(VelmoraDbError, match=pattern):
        native.decode_column_segment(str(path))


# ---------------------------------------------------------------------------------------------
# Arrow data from outside is validated before use.

def corrupt_string_offsets():
    """A real stream whose string offsets point beyond the data buffer."""
    batch = pa.record_batch({"s": pa.array(["abc", "defg"])})
    data = bytearray(ipc(batch))
    offsets = struct.pack("<iii", 0, 3, 7)
    at = data.find(offsets)
    assert at > 0 and data.find(offsets, at + 1) == -1
    data[at + 8:at + 12] = struct.pack("<i", 1 << 20)
    return bytes(data)


def corrupt_body_length():
    """A real stream whose record-batch message claims a longer body than the stream holds."""
    batch = pa.record_batch({"v": pa.array(range(64), pa.int64())})
    data = ipc(batch)
    return data[: len(data) - 8 - 256]  # cut inside the batch body (and drop the end marker)


STREAM_CASES = [
    ("empty bytes", b"", "VLM-7001: invalid Arrow IPC stream: "),
    ("not IPC", b"definitely not an Arrow stream", "VLM-7001: invalid Arrow IPC stream: "),
    ("a Parquet-like header", b"PAR1" + b"\0" * 64, "VLM-7001: invalid Arrow IPC stream: "),
    ("string offsets beyond data", corrupt_string_offsets(), "VLM-7001: invalid Arrow IPC batch: "),
    ("body cut short", corrupt_body_length(), "VLM-7001: invalid Arrow IPC batch: "),
]


@pytest.mark.parametrize("name, data, prefix", STREAM_CASES, ids=[c[0] for c in STREAM_CASES])
def test_invalid_streams(tmp_path, name, data, prefix):
    path = tmp_path / "w.col"
    for codec in CODECS:
        with pytest.raises(VelmoraDbError, match="^" + re.escape(prefix)):
            native.write_column_segment_from_ipc(str(path), data, codec)
    assert os.listdir(tmp_path) == []  # nothing written, not even a temporary file
    # The same bytes inside a structurally sound segment fail the decode with the same wording.
    for codec, compress in [("none", bytes), ("lz4", lz4.frame.compress),
                            ("zstd", zstandard.ZstdCompressor().compress)]:
        write_foreign(path, compress(data), codec, data, rows=2, batches=1)
        with pytest.raises(VelmoraDbError, match="^" + re.escape(prefix)):
            native.decode_column_segment(str(path))


def test_write_refusals_create_nothing(tmp_path, stream):
    schema_only = ipc(schema=pa.schema([("a", pa.int64())]))
    with raises("VLM-7001: cannot write an empty column segment"):
        native.write_column_segment_from_ipc(str(tmp_path / "sub" / "e.col"), schema_only, "zstd")
    for codec in ["LZ4", "Zstd", "", "gzip", "none "]:
        with raises(f"VLM-7002: unknown column codec: {codec}"):
            native.write_column_segment_from_ipc(str(tmp_path / "sub" / "c.col"), stream, codec)
    # The codec is checked before the stream is looked at.
    with raises("VLM-7002: unknown column codec: LZ4"):
        native.write_column_segment_from_ipc(str(tmp_path / "sub" / "c.col"), b"junk", "LZ4")
    assert os.listdir(tmp_path) == []
