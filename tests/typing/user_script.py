"""A user's script over the whole public API of the package, as `mypy --strict` checks it.

tests/test_typing.py type-checks it and runs it; it must keep calling every public name of
velmoradb, velmoradb.chunks and velmoradb.dask.
"""

from __future__ import annotations

import pathlib
import sys
import tempfile

import numpy as np
import pyarrow as pa

import velmoradb
import velmoradb.chunks
import velmoradb.dask


def tour(root: pathlib.Path) -> None:
    db: velmoradb.Bundle = velmoradb.connect(root / "db", create=True)
    people: velmoradb.NodeStore = db.node_store("http://example.org/Person", "Person", create=True)
    ids: range = people.append(pa.table({"name": ["Ada", "Grace"], "age": [36, 45]}))
    people.append({"name": ["Linus"], "age": [28]}, created_lsn=2, chunk_rows=1, token="t1")
    knows: velmoradb.EdgeStore = db.edge_store("http://example.org/knows", "knows", create=True,
                                               src_class_iri="http://example.org/Person")
    knows.append({"src": [0, 1], "dst": [1, 2], "since": [2001, 2002]})
    names: list[str] = db.node_stores() + db.edge_stores()
    schema: pa.Schema | None = people.stored_schema()
    reader: pa.RecordBatchReader = people.scan(snapshot_lsn=1)
    table: pa.Table = people.to_arrow()
    summary = people.summary()
    chunks: list[velmoradb.chunks.Chunk] = knows.chunks()
    first: pa.Table = knows.read_chunk(chunks[0])
    kinds: tuple[str, str] = (people.kind, knows.kind)
    print(ids, names, kinds, schema, reader.schema, table.num_rows, summary["row_count"], first.num_rows)

    answer: pa.Table = db.query("MATCH (p:Person) WHERE p.age > $age RETURN p.name", params={"age": 30})
    plan: str = db.explain("MATCH (p:Person) RETURN p.name")
    executed: pa.Table = db.execute(velmoradb.native.lower_wend_plan("MATCH (p:Person) RETURN p.name", None))
    print(answer.num_rows, plan.count("\n") >= 0, executed.num_rows)

    store_chunks: list[velmoradb.chunks.Chunk] = velmoradb.chunks.store_chunks(db.path, "node", people.iri, "Person")
    stored: pa.Schema | None = velmoradb.chunks.store_schema(db.path, "node", people.iri, "Person")
    rows: pa.Table = velmoradb.chunks.read_store_chunk(db.path, "node", people.iri, "Person", store_chunks[0])
    print(len(store_chunks), stored is not None, rows.num_rows)

    with knows.to_graph(root / "knows.csr", num_vertices=3) as graph:
        offsets: np.ndarray = graph.offsets
        print(offsets.tolist(), graph.targets.tolist(), graph.eids is not None, graph.neighbors(0).tolist())
        print(graph.k_hop_rows([0], 1, 2), graph.k_hop_table([0], 1, 2).num_rows, graph.shortest_path(0, 2, 3))
        print(graph.typed_neighbors("knows", 0), graph.neighbor_sample_rows([0], fanout=1))
        print(graph.to_scipy().sum(), graph.closed, graph.flags)
        ranks: pa.Table = graph.pagerank(damping=0.9, seeds=[0])
        print(ranks.num_rows, graph.wcc().num_rows, graph.scc().num_rows, graph.kcore().num_rows)
        print(graph.triangles().num_rows, graph.clustering().num_rows, graph.louvain(seed=1).num_rows)
        print(graph.sssp(0, weights=np.ones(graph.num_edges)).num_rows, graph.betweenness(samples=2).num_rows)
    again: velmoradb.Graph = velmoradb.Graph.open(root / "knows.csr")
    built = velmoradb.Graph.build(root / "built.csc", 3, np.array([0, 1], dtype=np.uint64), [1, 2], kind="csc")
    print(again.num_edges, built.num_vertices)
    again.close()
    built.close()

    frame = velmoradb.dask.read_store(db.path, "node", people.iri, "Person")
    appended = velmoradb.dask.to_store(frame[["name", "age"]], db.path, "node", people.iri, "Person")
    files: list[str] = velmoradb.dask.export(knows, root / "export")
    more: list[str] = velmoradb.dask.export((db.path, "node", people.iri, "Person"), root / "arrow", "arrow")
    print(len(appended), len(files), len(more))

    # The clock, deletes, updates, transactions, compaction and vacuum.
    clock: int = db.lsn
    with db.transaction() as tx:
        changed: int = people.update([0], {"age": [37]}) + knows.update([0], {"since": [1999]})
        print(tx.lsn, changed)
    gone: int = knows.delete([1]) + people.delete([2], detach=True)
    merged: int = people.compact() + knows.compact(target_rows=1024)
    print(clock, db.lsn, gone, merged, db.vacuum(older_than=0))

    # Nodes by key, rows by id, edges by key and the store's own graph.
    cities: velmoradb.NodeStore = db.node_store("http://example.org/City", "City", create=True, key="code")
    cities.append({"code": ["PAR", "LYS"]})
    key: str | None = cities.key
    nids: np.ndarray = cities.lookup(["LYS", "PAR"])
    maybe = cities.lookup(["NCE"], missing="null")
    roads: velmoradb.EdgeStore = db.edge_store("http://example.org/road", "road", create=True,
                                               src_class_iri="http://example.org/City",
                                               dst_class_iri="http://example.org/City")
    roads.append({"src": ["PAR"], "dst": ["LYS"]}, by_key=True)
    taken: pa.Table = cities.take(nids, columns=["code"])
    edges: pa.Table = roads.take([0])
    with roads.graph(direction="in") as own:
        print(key, nids.tolist(), maybe, taken.num_rows, edges.num_rows, own.num_edges)
    components: pa.Table = db.algorithm("wcc", edges=["road"], directed=False)
    print(components.num_rows, [info.name for info in db.algorithms])

    try:
        db.node_store("http://example.org/Robot", "Robot")
    except velmoradb.VelmoraDbError as error:
        code: str = error.code
        hint: str | None = error.hint
        print(code, error.message, hint)
    db.close()
    print(db.closed, velmoradb.__version__)


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as directory:
        tour(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else directory))
