"""Column segments: one small real table stored under each payload codec.

The table is the cast of Les Misérables (networkx's co-appearance graph): each character's
name and degree. Every codec gets its own segment file; the demo prints what the engine reports
about each file, the compression ratio, and checks that decoding gives back the same shape.

Run standalone (`python examples/demo_column.py`) or call `run(workdir)`.
"""

import pathlib
import sys
import tempfile

import networkx as nx
import pyarrow as pa

from velmoradb import _velmoradb_native as native

CODECS = ["none", "lz4", "zstd"]


def characters_stream() -> tuple[pa.Table, bytes]:
    graph = nx.les_miserables_graph()
    ranked = sorted(graph.degree, key=lambda item: (-item[1], item[0]))
    table = pa.table({
        "name": pa.array([name for name, _ in ranked], pa.string()),
        "degree": pa.array([degree for _, degree in ranked], pa.uint64()),
    })
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        # Two batches, so the decoded shape shows more than one entry.
        for batch in table.to_batches(max_chunksize=(table.num_rows + 1) // 2):
            writer.write_batch(batch)
    return table, sink.getvalue().to_pybytes()


def run(workdir: pathlib.Path) -> None:
    table, stream = characters_stream()
    print(f"Column segments: {table.num_rows} Les Misérables characters (name, degree), "
          f"{len(stream):,} bytes of Arrow IPC")
    top = ", ".join(f"{name} ({degree})" for name, degree in
                    zip(table["name"][:3].to_pylist(), table["degree"][:3].to_pylist()))
    print(f"  most connected: {top}")
    for codec in CODECS:
        path = pathlib.Path(workdir) / "segments" / f"characters.{codec}.col"
        written = native.write_column_segment_from_ipc(str(path), stream, codec)
        info = native.read_column_segment_info(str(path))
        assert info == written
        decoded = native.decode_column_segment(str(path))
        ratio = info["uncompressed_size"] / info["payload_size"]
        print(f"\n  [{codec}] {path.name}: {path.stat().st_size:,} bytes on disk, "
              f"compression ratio {ratio:.2f}")
        width = max(len(key) for key in info)
        for key, value in info.items():
            shown = f"{value:,}" if isinstance(value, int) and key != "format_version" else value
            print(f"    {key:<{width}}  {shown}")
        shapes = ", ".join(f"{b['row_count']} rows x {b['column_count']} columns" for b in decoded["batches"])
        print(f"    {'decoded':<{width}}  fields {decoded['field_names']}; batches: {shapes}")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as scratch:
        run(pathlib.Path(scratch))
    sys.exit(0)
