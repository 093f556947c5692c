"""Column segment throughput: writing and decoding tens of MB under each codec.

Ours is the whole segment operation (inspect + validate the stream, compress, write the file
and read its footer back; or read the file, decompress, validate every batch and count). The
reference is the independent Python package doing only the codec work on the same bytes with
the same frame settings (lz4.frame, zstandard), or plain file I/O for "none".

Prints one table: workload, ours, reference, ratio (ours time / reference time). Never fails.
"""

import os
import pathlib
import sys
import tempfile
import time

import lz4.frame
import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import zstandard

from velmoradb import _velmoradb_native as native

ROWS = 1_500_000
REPEATS = 5


def table(rows):
    rng = np.random.default_rng(7)
    words = np.array(["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india"])
    names = pc.binary_join_element_wise(
        pa.array(words[rng.integers(0, len(words), rows)]),
        pa.array(rng.integers(0, 100_000, rows).astype(str)), "-")
    return pa.table({
        "id": pa.array(np.arange(rows, dtype=np.int64)),
        "community": pa.array(rng.integers(0, 64, rows, dtype=np.int32)),
        "score": pa.array(np.round(rng.normal(50, 15, rows), 3)),
        "weight": pa.array(rng.random(rows)),
        "name": names,
    })


def ipc_bytes(data):
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, data.schema) as writer:
        writer.write_table(data, max_chunksize=64 * 1024)
    return sink.getvalue().to_pybytes()


def best(function):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def lz4_settings(size):
    block = (lz4.frame.BLOCKSIZE_MAX64KB if size <= 65_536 else
             lz4.frame.BLOCKSIZE_MAX256KB if size <= 262_144 else lz4.frame.BLOCKSIZE_MAX4MB)
    return dict(block_size=block, block_linked=False, content_checksum=False, block_checksum=False,
                store_size=False, compression_level=0)


def write_file(path, data):
    temporary = path.with_name(path.name + ".tmp")
    temporary.write_bytes(data)
    temporary.replace(path)


def main():
    stream = ipc_bytes(table(ROWS))
    megabytes = len(stream) / 1e6
    compressor = zstandard.ZstdCompressor(level=3, write_content_size=True, write_checksum=False)
    decompressor = zstandard.ZstdDecompressor()
    settings = lz4_settings(len(stream))
    references = {
        "none": (lambda: None, lambda p: p),
        "lz4": (lambda: lz4.frame.compress(stream, **settings), lz4.frame.decompress),
        "zstd": (lambda: compressor.compress(stream), decompressor.decompress),
    }
    rows = []
    # A memory file system keeps disk writeback, which comes and goes, out of the figures.
    memory = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    with tempfile.TemporaryDirectory(dir=memory) as scratch:
        directory = pathlib.Path(scratch)
        for codec, (compress, decompress) in references.items():
            path = directory / f"{codec}.col"
            info = native.write_column_segment_from_ipc(str(path), stream, codec)
            payload = compress() if codec != "none" else stream
            assert decompress(payload) == stream
            ours_write = best(lambda: native.write_column_segment_from_ipc(str(path), stream, codec))
            ours_read = best(lambda: native.decode_column_segment(str(path)))
            if codec == "none":
                # Nothing to compress: the reference is writing and reading the same file bytes.
                file_bytes = path.read_bytes()
                reference_write = best(lambda: write_file(directory / "plain", file_bytes))
                reference_read = best(lambda: (directory / "plain").read_bytes())
                label = "python file I/O"
            else:
                reference_write = best(compress)
                reference_read = best(lambda: decompress(payload))
                label = f"{'lz4.frame' if codec == 'lz4' else 'zstandard'} {'compress'}"
            ratio = info["uncompressed_size"] / info["payload_size"]
            rows.append((f"write {codec} (x{ratio:.2f})", ours_write, reference_write, label))
            rows.append((f"decode {codec}", ours_read, reference_read,
                         label.replace("compress", "decompress")))
            info_time = best(lambda: native.read_column_segment_info(str(path)))
            rows.append((f"info {codec}", info_time, None, "footer only"))

    print(f"column segments: {len(stream):,} byte Arrow IPC stream ({ROWS:,} rows: int64, int32, "
          f"2 x float64, utf8), best of {REPEATS}, files in {memory or 'the system temporary directory'}")
    print(f"{'workload':<22} {'ours':>16} {'reference':>16} {'ratio':>6}  reference is")
    for workload, ours, reference, label in rows:
        ours_text = f"{megabytes / ours:8.0f} MB/s" if reference is not None else f"{ours * 1e6:8.0f} us"
        reference_text = f"{megabytes / reference:8.0f} MB/s" if reference is not None else "-"
        ratio = f"{ours / reference:6.2f}" if reference is not None else "-"
        print(f"{workload:<22} {ours_text:>16} {reference_text:>16} {ratio:>6}  {label}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as failure:  # a benchmark never fails a build
        print(f"bench_column: {failure!r}")
        sys.exit(0)
