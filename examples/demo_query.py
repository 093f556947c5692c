"""Queries over a node store: a Wend query lowered to a plan and executed, hand-written plans
(top-k, count), and the diagnostic of a broken query.

`run(bundle, class_iri_prefix, local_name)` works on a bundle whose node store
{class_iri_prefix}{local_name} has the columns `name` (Utf8) and `degree` (UInt64). Run as a
script, it builds a small bundle of its own in a temporary directory first.
"""

import json
import sys
import tempfile
from typing import Any

import pyarrow as pa

from velmoradb import _velmoradb_native as native

SHOWN_ROWS = 10


def heading(text: str) -> None:
    print()
    print(text)
    print("-" * len(text))


def result_table(result: list[bytes]) -> pa.Table | None:
    """execute_plan's result (an empty list, or one IPC stream) as a table."""
    if not result:
        return None
    return pa.ipc.open_stream(result[0]).read_all()


def print_table(table: pa.Table | None, limit: int = SHOWN_ROWS) -> None:
    if table is None:
        print("(no batches)")
        return
    names = table.column_names
    shown = table.slice(0, limit).to_pylist()
    cells = [[("" if row[name] is None else str(row[name])) for name in names] for row in shown]
    widths = [max([len(name)] + [len(row[i]) for row in cells]) for i, name in enumerate(names)]
    print("  ".join(name.ljust(width) for name, width in zip(names, widths)))
    print("  ".join("-" * width for width in widths))
    for row in cells:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)))
    if table.num_rows > limit:
        print(f"... {table.num_rows - limit} more rows ({table.num_rows} in {len(table.to_batches())} batches)")


def count_rows(bundle: str, source: dict[str, Any], snapshot_lsn: int | None = None) -> int:
    """The rows `source` yields, counted by a hash_aggregate_count plan (always one row)."""
    plan = json.dumps({"op": "hash_aggregate_count", "input": source})
    [stream] = native.execute_plan(bundle, plan, snapshot_lsn)
    return int(pa.ipc.open_stream(stream).read_all().column("count")[0].as_py())


def run(bundle: str, class_iri_prefix: str, local_name: str) -> None:
    heading("Wend query")
    query = f"MATCH (c:{local_name}) RETURN c.name, c.degree"
    plan = native.lower_wend_plan(query, class_iri_prefix)
    print(query)
    print(f"plan: {plan}")
    print_table(result_table(native.execute_plan(bundle, plan)))

    scan = json.loads(plan)["input"]
    heading("Top-k: the 5 lowest degrees of each batch (hand-written plan)")
    # top_k sorts each batch on its own, ascending, nulls last; skip and limit cut each batch.
    top = {
        "op": "project",
        "columns": ["name", "degree"],
        "input": {"op": "top_k", "order_by": "degree", "limit": 5, "input": scan},
    }
    print(f"plan: {json.dumps(top)}")
    ranked = result_table(native.execute_plan(bundle, json.dumps(top)))
    if ranked is None:
        print("(the store holds no batches)")
        return
    for number, batch in enumerate(ranked.to_batches(), start=1):
        print(f"batch {number}:")
        print_table(pa.Table.from_batches([batch]))

    lowest = ranked.column("degree")[0].as_py()
    heading(f"Filter degree = {lowest}, and counts")
    filtered = {"op": "filter_eq_u64", "column": "degree", "value": lowest, "input": scan}
    print_table(result_table(native.execute_plan(bundle, json.dumps({
        "op": "project", "columns": ["nid", "name", "degree"], "input": filtered}))))
    for label, source in (("all rows", scan), (f"rows with degree {lowest}", filtered)):
        print(f"hash_aggregate_count of {label}: {count_rows(bundle, source)}")
    print(f"hash_aggregate_count of all rows at snapshot_lsn 1: {count_rows(bundle, scan, snapshot_lsn=1)}")

    heading("A broken query")
    broken = "MATCH (c) RETURN c.name"
    print(broken)
    print(native.wend_diagnostic(broken))
    try:
        native.execute_plan(bundle, native.lower_wend_plan(f"MATCH (c:{local_name}) RETURN c.missing", class_iri_prefix))
    except native.VelmoraDbError as error:
        print(f"executing RETURN c.missing: {error}")


def build_demo_bundle(directory: str, class_iri_prefix: str, local_name: str) -> str:
    """A bundle with one small store of characters, appended in two chunks."""
    bundle: str = native.create_bundle(f"{directory}/demo")["path"]
    native.open_node_store(bundle, class_iri_prefix + local_name, local_name, create=True)
    chunks = [
        (["Valjean", "Javert", "Cosette", "Marius", "Fantine", "Thenardier"], [36, 17, 11, 19, 15, 16]),
        (["Gavroche", "Enjolras", "Myriel", "Eponine", "Courfeyrac", "Combeferre"], [22, 15, 10, 11, 13, 11]),
    ]
    for lsn, (names, degrees) in enumerate(chunks, start=1):
        table = pa.table({"name": pa.array(names, pa.string()), "degree": pa.array(degrees, pa.uint64())})
        sink = pa.BufferOutputStream()
        with pa.ipc.new_stream(sink, table.schema) as writer:
            writer.write_table(table)
        native.append_node_batch(bundle, class_iri_prefix + local_name, local_name, sink.getvalue().to_pybytes(), lsn)
    return bundle


def main() -> int:
    prefix, local_name = "http://example.org/", "Character"
    with tempfile.TemporaryDirectory(prefix="velmoradb-demo-query-") as directory:
        run(build_demo_bundle(directory, prefix, local_name), prefix, local_name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
