"""VelmoraDB demo: the Les Misérables co-occurrence graph loaded into a bundle, then queried
and traversed, first through the engine's functions, then through the Python API with data
from pyarrow, polars, pandas and duckdb. Run with `make demo`."""

import pathlib
import sys
import tempfile
import threading

import duckdb
import networkx as nx
import numpy as np
import polars as pl
import pyarrow as pa

import velmoradb
from velmoradb import _velmoradb_native as native

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import demo_column  # noqa: E402
import demo_graph  # noqa: E402
import demo_query  # noqa: E402

CLASS_PREFIX = "http://example.org/"
CHARACTER = CLASS_PREFIX + "Character"
APPEARS_WITH = CLASS_PREFIX + "appearsWith"


def ipc(table: pa.Table) -> bytes:
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table)
    return bytes(sink.getvalue().to_pybytes())


def heading(text: str) -> None:
    print()
    print(text)
    print("-" * len(text))


def demo_graph_tables() -> tuple[pa.Table, pa.Table]:
    """Characters (numbered by sorted name) and one row per co-occurrence."""
    graph = nx.les_miserables_graph()
    names = sorted(graph.nodes)
    ids = {name: index for index, name in enumerate(names)}
    degree = dict(graph.degree())
    characters = pa.table({
        "name": pa.array(names, pa.string()),
        "degree": pa.array([degree[name] for name in names], pa.uint64()),
    })
    edges = sorted((ids[a], ids[b], data["weight"]) for a, b, data in graph.edges(data=True))
    co_occurrences = pa.table({
        "src": pa.array([e[0] for e in edges], pa.uint64()),
        "dst": pa.array([e[1] for e in edges], pa.uint64()),
        "weight": pa.array([e[2] for e in edges], pa.int64()),
    })
    return characters, co_occurrences


def run_bundle_and_stores(workdir: pathlib.Path) -> str:
    heading("Bundle")
    summary = native.create_bundle(str(workdir / "lesmis"))
    bundle: str = summary["path"]
    handle = native.open_database(bundle, "r")
    print(f"created {summary['path']} (format {summary['format_version']}), engine {native.native_engine_version()}")
    print(f"reopened as {type(handle).__name__}(path={handle.path!r}, mode={handle.mode!r})")

    heading("Stores")
    characters, co_occurrences = demo_graph_tables()
    native.open_node_store(bundle, CHARACTER, "Character", create=True)
    native.open_edge_store(bundle, APPEARS_WITH, "appearsWith", create=True)
    # The first half of the characters arrive at log sequence number 1, the rest at 2.
    half = characters.num_rows // 2
    for lsn, part in ((1, characters.slice(0, half)), (2, characters.slice(half))):
        appended = native.append_node_batch(bundle, CHARACTER, "Character", ipc(part), created_lsn=lsn)
        print(f"append at lsn {lsn}: {appended}")
    appended = native.append_edge_batch(bundle, APPEARS_WITH, "appearsWith", ipc(co_occurrences), created_lsn=2)
    print(f"append edges: {appended}")
    print("node stores:", native.list_node_stores(bundle), " edge stores:", native.list_edge_stores(bundle))
    print("Character summary:", native.scan_node_store_summary(bundle, CHARACTER, "Character"))
    print("appearsWith summary:", native.scan_edge_store_summary(bundle, APPEARS_WITH, "appearsWith"))
    for snapshot in (0, 1, 2):
        streams = native.scan_node_store(bundle, CHARACTER, "Character", snapshot_lsn=snapshot)
        rows = sum(pa.ipc.open_stream(stream).read_all().num_rows for stream in streams)
        print(f"characters visible at snapshot {snapshot}: {rows}")
    return bundle


def read_store(streams: list[bytes]) -> pa.Table:
    return pa.concat_tables(pa.ipc.open_stream(stream).read_all() for stream in streams)


def run_traversal_over_stores(bundle: str, workdir: pathlib.Path) -> None:
    heading("Traversal over the stored co-occurrences")
    characters = read_store(native.scan_node_store(bundle, CHARACTER, "Character"))
    edges = read_store(native.scan_edge_store(bundle, APPEARS_WITH, "appearsWith"))
    name_of = dict(zip(characters.column("nid").to_pylist(), characters.column("name").to_pylist()))
    nid_of = {name: nid for nid, name in name_of.items()}
    src, dst, eid = (edges.column(name).to_numpy() for name in ("src", "dst", "eid"))
    weight_of = dict(zip(edges.column("eid").to_pylist(), edges.column("weight").to_pylist()))
    # A co-occurrence has no direction: each stored edge is walked both ways, under its eid.
    path = str(workdir / "appears_with.csr")
    built = native.build_csr(path, len(name_of), np.concatenate([src, dst]), np.concatenate([dst, src]),
                             np.concatenate([eid, eid]))
    print(f"CSR over {built['num_vertices']} nids and {built['num_edges']} directed edges from the edge store")
    found = native.csr_shortest_path_row(path, nid_of["Champtercier"], nid_of["Brujon"], 10)
    assert found is not None, "the two characters are connected"
    steps = [f"{name_of[a]} -({weight_of[e]})-> {name_of[b]}"
             for a, b, e in zip(found["nodes"], found["nodes"][1:], found["eids"])]
    print("shortest path Champtercier to Brujon, with co-occurrence weights:")
    for step in steps:
        print(f"  {step}")


def run_python_api(workdir: pathlib.Path) -> None:
    heading("The Python API: Arrow in and out")
    characters, co_occurrences = demo_graph_tables()
    with velmoradb.connect(workdir / "lesmis-api", create=True) as db:
        people = db.node_store(CHARACTER, "Character", create=True)
        meetings = db.edge_store(APPEARS_WITH, "appearsWith", src_class_iri=CHARACTER, dst_class_iri=CHARACTER,
                                 create=True)
        # One store fed by four libraries; each append is cast to the first one's column types.
        first, second, third = characters.slice(0, 20), characters.slice(20, 20), characters.slice(40)
        loaded = [
            people.append(first, created_lsn=1),
            people.append(pl.from_arrow(second), created_lsn=1),
            people.append(third.slice(0, 20).to_pandas(), created_lsn=2),
            people.append(duckdb.sql("select * from third offset 20"), created_lsn=2),
        ]
        print("nids from pyarrow, polars, pandas, duckdb:", ", ".join(f"{r.start}-{r.stop - 1}" for r in loaded))
        print("co-occurrences:", meetings.append(pl.from_arrow(co_occurrences), created_lsn=2, chunk_rows=100))

        print("the store read by duckdb, most connected first:")
        for name, degree in duckdb.execute("select name, degree from people order by degree desc limit 3").fetchall():
            print(f"  {name:<10} {degree}")
        busiest = pl.DataFrame(meetings).group_by("src").len().sort("len", descending=True).row(0)
        queried = db.query("MATCH (c:Character) RETURN c.name", class_iri_prefix=CLASS_PREFIX, snapshot_lsn=1)
        print(f"Wend query at snapshot 1: {queried.num_rows} rows; busiest edge source (polars): nid {busiest[0]}")

        # Both directions of every stored edge: CSR gives the later names, CSC the earlier ones.
        names = people.to_arrow().column("name").to_pylist()
        with meetings.to_graph(workdir / "api.csr", len(names)) as out, \
                meetings.to_graph(workdir / "api.csc", len(names), kind="csc") as back:
            valjean = names.index("Valjean")
            met = sorted(names[v] for v in np.concatenate([out.neighbors(valjean), back.neighbors(valjean)]))
            print(f"Valjean met {len(met)} characters, e.g. {', '.join(met[:4])}")
            degrees = (out.to_scipy() + back.to_scipy()).sum(axis=1)
            print(f"degrees from the mapped arrays through scipy agree with the store: "
                  f"{degrees.astype(int).tolist() == characters.column('degree').to_pylist()}")
        run_graph_questions(db, names)
        run_pipelines(db)
        run_algorithms(db)
        try:
            db.node_store(CLASS_PREFIX + "Ghost", "Ghost")
        except velmoradb.VelmoraDbError as error:
            print(f"error {error.code}: {error.message} (hint: {error.hint})")


def run_by_names(workdir: pathlib.Path) -> None:
    heading("Loading by names: a keyed node store and edges by key")
    graph = nx.les_miserables_graph()
    with velmoradb.connect(workdir / "lesmis-keys", create=True) as db:
        people = db.node_store(CHARACTER, "Character", create=True, key="name")
        people.append({"name": sorted(graph.nodes)}, created_lsn=1)
        meetings = db.edge_store(APPEARS_WITH, "appearsWith", src_class_iri=CHARACTER, dst_class_iri=CHARACTER,
                                 create=True)
        # The edges name their characters; the engine resolves the names through the key index.
        pairs = sorted(graph.edges(data="weight"))
        meetings.append({"src": [a for a, _, _ in pairs], "dst": [b for _, b, _ in pairs],
                         "weight": [w for _, _, w in pairs]}, created_lsn=1, by_key=True)
        print(f"key {people.key!r}; lookup of Valjean, Javert: {people.lookup(['Valjean', 'Javert']).tolist()}")
        try:
            meetings.append({"src": ["Valjean"], "dst": ["Jean Valjean"]}, created_lsn=2, by_key=True)
        except velmoradb.VelmoraDbError as error:
            print(f"refused: {error}")
        valjean = int(people.lookup(["Valjean"])[0])
        out, back = meetings.graph(), meetings.graph(direction="in")
        met = np.concatenate([out.neighbors(valjean), back.neighbors(valjean)])
        names = people.take(met, columns=["name"]).column("name").to_pylist()
        print(f"Valjean met {len(names)} characters by the store's own graph, e.g. {', '.join(sorted(names)[:4])}")


def run_graph_questions(db: velmoradb.Bundle, names: list[str]) -> None:
    heading("Graph questions in Wend")
    prefix = CLASS_PREFIX
    most = db.query("MATCH (a:Character)-[:appearsWith]-(b) RETURN a.name AS name, count(b) AS met "
                    "ORDER BY met DESC, name LIMIT 3", class_iri_prefix=prefix)
    print("most connected:", ", ".join(f"{r['name']} ({r['met']})" for r in most.to_pylist()))
    close = db.query("MATCH (v:Character {name: $name})-[m:appearsWith]-(other)\n"
                     "WHERE m.weight >= 5\n"
                     "RETURN other.name AS name, m.weight AS scenes ORDER BY scenes DESC, name LIMIT 4",
                     params={"name": "Valjean"}, class_iri_prefix=prefix)
    print("Valjean's closest companions:", ", ".join(f"{r['name']} ({r['scenes']})" for r in close.to_pylist()))
    reach = db.query("MATCH (n:Character {name: 'Napoleon'})-[:appearsWith*1..2]-(c) RETURN count(DISTINCT c) AS n",
                     class_iri_prefix=prefix)
    print(f"characters within two meetings of Napoleon: {reach.column('n')[0]}")
    path = db.query("MATCH p = (a:Character {name: $from})-[:appearsWith* SHORTEST 1..10]-(b:Character {name: $to}) "
                    "RETURN nodes(p) AS nodes", params={"from": "Napoleon", "to": "Javert"}, class_iri_prefix=prefix)
    print("shortest chain Napoleon to Javert in Wend:", " - ".join(names[n] for n in path.column("nodes")[0].as_py()))
    lonely = db.query("MATCH (c:Character) WHERE NOT EXISTS { MATCH (c)-[m:appearsWith]-() WHERE m.weight > 1 } "
                      "RETURN count(*) AS n", class_iri_prefix=prefix)
    print(f"characters who never met anyone twice: {lonely.column('n')[0]}")
    # The subpattern names v only in its condition: each outer row's Valjean is joined in.
    often = db.query("MATCH (v:Character {name: 'Valjean'}), (c:Character) "
                     "WHERE EXISTS { MATCH (c)-[m:appearsWith]-(x) WHERE x = v AND m.weight >= 5 } "
                     "RETURN count(c) AS n", class_iri_prefix=prefix)
    print(f"characters who shared five scenes or more with Valjean: {often.column('n')[0]}")
    print("the plan of the companions question:")
    for line in db.explain("MATCH (v:Character {name: $name})-[m:appearsWith]-(other) WHERE m.weight >= 5 "
                           "RETURN other.name", params={"name": "Valjean"}, class_iri_prefix=prefix).splitlines():
        print(f"  {line}")


def run_pipelines(db: velmoradb.Bundle) -> None:
    heading("Pipelines in Wend: WITH and UNWIND")
    prefix = CLASS_PREFIX
    # Aggregate, then filter on the aggregate (SQL's HAVING), then go on from the nodes kept.
    hubs = db.query("MATCH (a:Character)-[:appearsWith]-(b) WITH a, count(b) AS met WHERE met >= 15\n"
                    "MATCH (a)-[m:appearsWith]-(c) WITH a, met, max(m.weight) AS most\n"
                    "RETURN a.name AS name, met, most ORDER BY met DESC, name", class_iri_prefix=prefix)
    print("characters who met 15 or more, with their most scenes shared with one other:")
    for row in hubs.to_pylist():
        print(f"  {row['name']:<12} met {row['met']:>2}, at most {row['most']} scenes with one")
    # A list of names as a parameter, one row per name; a name that is not there gives no row.
    asked = db.query("UNWIND $names AS who MATCH (c:Character {name: who})-[:appearsWith]-(other)\n"
                     "RETURN who, count(other) AS met ORDER BY who",
                     params={"names": ["Cosette", "Javert", "Nobody"]}, class_iri_prefix=prefix)
    print("asked by a list:", ", ".join(f"{r['who']} met {r['met']}" for r in asked.to_pylist()))
    shared = db.query("UNWIND range(1, 5) AS scenes\n"
                      "MATCH (:Character)-[m:appearsWith]->(:Character) WHERE m.weight >= scenes\n"
                      "RETURN scenes, count(*) AS pairs ORDER BY scenes", class_iri_prefix=prefix)
    print("pairs who shared at least 1..5 scenes:", ", ".join(str(r["pairs"]) for r in shared.to_pylist()))


def run_algorithms(db: velmoradb.Bundle) -> None:
    heading("Graph algorithms in the engine")
    prefix = CLASS_PREFIX
    ranked = db.query("CALL pagerank({edges: ['appearsWith'], directed: false, weight: 'weight'}) YIELD node, score\n"
                      "RETURN node.name AS name, score ORDER BY score DESC LIMIT 5", class_iri_prefix=prefix)
    print("PageRank (scenes shared as weights):", ", ".join(f"{r['name']} {r['score']:.3f}" for r in ranked.to_pylist()))
    communities = db.query("CALL louvain({edges: ['appearsWith'], weight: 'weight', seed: 1}) "
                           "YIELD node, community, modularity\n"
                           "RETURN community, count(*) AS size, collect(node.name) AS members, min(modularity) AS q "
                           "ORDER BY size DESC", class_iri_prefix=prefix)
    rows = communities.to_pylist()
    print(f"{len(rows)} communities by Louvain, modularity {rows[0]['q']:.3f}:")
    for row in rows[:4]:
        print(f"  {row['size']:>2} characters: {', '.join(sorted(row['members'])[:5])}, ...")
    # The same from Python, checked against networkx: the graph's own communities score alike.
    table = db.algorithm("louvain", edges="appearsWith", weight="weight", seed=1)
    graph = nx.les_miserables_graph()
    names = sorted(graph.nodes)
    parts: dict[int, set[str]] = {}
    for node, community in zip(table.column("node").to_pylist(), table.column("community").to_pylist()):
        parts.setdefault(community, set()).add(names[node])
    print(f"networkx scores that partition at {nx.community.modularity(graph, parts.values()):.3f}")
    bridges = db.query("CALL betweenness({edges: ['appearsWith'], directed: false}) YIELD node, betweenness\n"
                       "MATCH (node)-[:appearsWith]-(other)\n"
                       "RETURN node.name AS name, betweenness, count(other) AS met ORDER BY betweenness DESC LIMIT 3",
                       class_iri_prefix=prefix)
    print("go-betweens:", ", ".join(f"{r['name']} ({r['betweenness']:.2f}, met {r['met']})" for r in bridges.to_pylist()))


def run_many_writers(workdir: pathlib.Path) -> None:
    heading("Several writers at once")
    characters, _ = demo_graph_tables()
    with velmoradb.connect(workdir / "lesmis-writers", create=True) as db:
        people = db.node_store(CHARACTER, "Character", create=True)
        given: list[range] = []

        # Eight threads append side by side; the store lock orders them, and the engine lets
        # the other threads run while one of them writes.
        def write(offset: int) -> None:
            for start in range(offset, characters.num_rows, 8):
                given.append(people.append(characters.slice(start, 1), created_lsn=1))

        threads = [threading.Thread(target=write, args=(offset,)) for offset in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        nids = sorted(nid for ids in given for nid in ids)
        print(f"{len(threads)} threads, {len(given)} appends: {len(people.chunks())} chunks, "
              f"identifiers 0-{nids[-1]} each given once: {nids == list(range(characters.num_rows))}")


def run_changes(workdir: pathlib.Path) -> None:
    heading("Changes: deletes, updates, transactions and the bundle's clock")
    characters, co_occurrences = demo_graph_tables()
    with velmoradb.connect(workdir / "lesmis-changes", create=True) as db:
        people = db.node_store(CHARACTER, "Character", create=True)
        meetings = db.edge_store(APPEARS_WITH, "appearsWith", src_class_iri=CHARACTER, dst_class_iri=CHARACTER,
                                 create=True)
        # The clock hands out the numbers: one per write, shared by everything a transaction does.
        with db.transaction() as tx:
            people.append(characters.append_column("city", pa.array(["Paris"] * characters.num_rows)))
            meetings.append(co_occurrences)
        print(f"loaded in one transaction at lsn {tx.lsn}; the bundle's clock is at {db.lsn}")
        names = people.to_arrow().column("name").to_pylist()
        leaving = names.index("Champmathieu")
        try:
            people.delete([leaving])
        except velmoradb.VelmoraDbError as error:
            print(f"refused while meetings remain: {error.message}")
        before = db.lsn
        left = people.delete([leaving], detach=True)
        remaining = db.query("MATCH (c:Character) RETURN count(*) AS n", class_iri_prefix=CLASS_PREFIX)
        print(f"Champmathieu leaves at lsn {db.lsn}: {left} character and "
              f"{meetings.to_arrow(snapshot_lsn=before).num_rows - meetings.to_arrow().num_rows} meetings deleted, "
              f"{remaining.column('n')[0]} characters remain (still {people.to_arrow(snapshot_lsn=before).num_rows} "
              f"at lsn {before})")
        valjean = names.index("Valjean")
        people.update([valjean], {"city": ["Montreuil-sur-Mer"]})
        city = "MATCH (c:Character {name: 'Valjean'})-[:appearsWith]-(o) RETURN c.city AS city, count(o) AS met"
        now = db.query(city, class_iri_prefix=CLASS_PREFIX).to_pylist()[0]
        then = db.query(city, class_iri_prefix=CLASS_PREFIX, snapshot_lsn=before).to_pylist()[0]
        print(f"Valjean moves at lsn {db.lsn}: lives in {now['city']} (was {then['city']} at lsn {before}), "
              f"still met {now['met']} characters")
        for name in ("Cosette", "Marius", "Gavroche"):
            people.update([names.index(name)], {"degree": pa.array([0], pa.uint64())})
        merged = people.compact()
        print(f"chunks after compaction: {len(people.chunks())} ({merged} merged away); "
              f"vacuum removed {db.vacuum(older_than=0)} unlisted chunk files")
        # Live rows, not stored versions; an edge updated, then compacted, still answers.
        weight = meetings.to_arrow(columns=["weight"]).schema.field("weight").type
        meetings.update([0], {"weight": pa.array([99], weight)})
        meetings.compact()
        strongest = db.query("MATCH (a:Character)-[m:appearsWith]->(b:Character) RETURN a.name AS a, b.name AS b, "
                             "m.weight AS w ORDER BY w DESC LIMIT 1", class_iri_prefix=CLASS_PREFIX).to_pylist()[0]
        print(f"live rows: {len(people)} characters, {len(meetings)} meetings "
              f"({people.summary()['row_count']} stored character versions); after an edge update and compaction "
              f"the heaviest meeting is {strongest['a']} - {strongest['b']} ({strongest['w']})")
        late = {"name": ["Fantine's sister"], "degree": pa.array([0], pa.uint64()), "city": ["Paris"]}
        token = people.append(late, token="late-arrival")
        people.compact()
        again = people.append(late, token="late-arrival")
        print(f"an append retried with its token after compaction stores nothing: {again == token}, "
              f"{len(people)} characters")
        try:
            people.to_arrow(snapshot_lsn=db.lsn + 1)
        except velmoradb.VelmoraDbError as error:
            print(f"refused: {error.message}")


def run_files_and_shell(workdir: pathlib.Path) -> None:
    heading("Files in, a shell out")
    import subprocess

    import pyarrow.parquet as pq

    characters, _ = demo_graph_tables()
    path = workdir / "characters.parquet"
    pq.write_table(characters, path, row_group_size=20)
    with velmoradb.connect(workdir / "from-files", create=True) as db:
        people = db.node_store(CHARACTER, "Character", create=True)
        people.append(path)
        print(f"loaded {len(people)} characters from {path.name} ({pq.ParquetFile(path).num_row_groups} row groups)")
        query = "MATCH (c:Character) WHERE c.name STARTS WITH 'Th' RETURN c.name AS name ORDER BY name"
        shell = subprocess.run([sys.executable, "-m", "velmoradb", db.path, "--prefix", CLASS_PREFIX, "-c", query],
                               capture_output=True, text=True, check=True)
        print(f"$ python -m velmoradb {pathlib.Path(db.path).name} -c \"{query}\"")
        print("\n".join(line for line in shell.stdout.splitlines() if not line.startswith("(")))


def run_boundary(workdir: pathlib.Path) -> None:
    heading("Arrow across the boundary, without copies")
    rng = np.random.default_rng(11)
    rows = 200_000
    frame = pl.DataFrame({"score": rng.random(rows), "label": [f"item{i % 997}" for i in range(rows)]})
    with velmoradb.connect(workdir / "boundary", create=True) as db:
        items = db.node_store(CLASS_PREFIX + "Item", "Item", create=True)
        # The frame reaches the engine as an Arrow C stream: no IPC bytes are made in Python.
        loaded = items.append(frame)
        before = pa.total_allocated_bytes()
        table = items.to_arrow()
        allocated = pa.total_allocated_bytes() - before
        print(f"appended {len(loaded):,} rows from polars; read back {table.nbytes / 2**20:.1f} MiB of columns "
              f"with {allocated / 2**10:.0f} KiB allocated by Arrow: the columns are the chunk file's mapped pages")
        print("read back equal to the frame:", pl.DataFrame(table.select(["score", "label"])).equals(frame))
        links = db.edge_store(CLASS_PREFIX + "linksTo", "linksTo", create=True)
        links.append({"src": rng.integers(0, rows, 500_000).astype(np.uint64),
                      "dst": rng.integers(0, rows, 500_000).astype(np.uint64)}, chunk_rows=100_000)
        # Built in the engine from the stored src, dst and eid columns, chunk by chunk.
        with links.to_graph(workdir / "links.csr", rows) as graph:
            busiest = int(np.argmax(np.diff(graph.offsets)))
            print(f"adjacency of {graph.num_edges:,} stored edges over {graph.num_vertices:,} items, built in the "
                  f"engine; item {busiest} links most, to items {graph.neighbors(busiest).tolist()}")


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="velmoradb-demo-") as directory:
        workdir = pathlib.Path(directory)
        bundle = run_bundle_and_stores(workdir)
        run_traversal_over_stores(bundle, workdir)
        run_python_api(workdir)
        run_by_names(workdir)
        run_many_writers(workdir)
        run_changes(workdir)
        run_files_and_shell(workdir)
        run_boundary(workdir)
        demo_query.run(bundle, CLASS_PREFIX, "Character")
        for section, name in ((demo_column, "segments"), (demo_graph, "adjacency")):
            print()
            (workdir / name).mkdir()
            section.run(workdir / name)


if __name__ == "__main__":
    main()
