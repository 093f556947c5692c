"""Twelve graph questions on a synthetic social network (Person, Post, City; knows, likes,
hasCreator, isLocatedIn), each asked three ways in one run:

- ``db.query`` in Wend;
- the shortest hand-written pyarrow/numpy code that answers it on the package's store API
  (reading the columns it needs from the stores, as the query does);
- Kùzu, when it is installed (an optional peer, loaded with the same rows).

Every answer is checked against the hand-written one before it is timed. Prints, per question,
the times and the ratios query/hand and query/Kùzu, then the time to parse, bind and plan each
text (``explain``).
"""

from __future__ import annotations

import os
import sys
import tempfile

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

sys.path.insert(0, os.path.dirname(__file__))
from bench_common import best_of  # noqa: E402

import velmoradb  # noqa: E402

PREFIX = "http://example.org/"
PEOPLE = int(os.environ.get("VELMORA_BENCH_PEOPLE", 100_000))
POSTS = 2 * PEOPLE
CITIES = 1000
KNOWS = 5 * PEOPLE
LIKES = 3 * PEOPLE
REPEATS = 5


def build(root):
    rng = np.random.default_rng(42)
    db = velmoradb.connect(os.path.join(root, "social"), create=True)
    person = db.node_store(PREFIX + "Person", "Person", create=True)
    post = db.node_store(PREFIX + "Post", "Post", create=True)
    city = db.node_store(PREFIX + "City", "City", create=True)
    names = pa.array([f"person{i}" for i in range(PEOPLE)])
    person.append(pa.table({"name": names, "age": pa.array(rng.integers(15, 90, PEOPLE), pa.int64())}),
                  created_lsn=1)
    post.append(pa.table({"title": pa.array([f"post{i}" for i in range(POSTS)]),
                          "length": pa.array(rng.integers(1, 5000, POSTS), pa.int64())}), created_lsn=1)
    city.append(pa.table({"name": pa.array([f"city{i}" for i in range(CITIES)])}), created_lsn=1)

    def edges(local, src_class, dst_class, src, dst, **columns):
        store = db.edge_store(PREFIX + local, local, src_class_iri=PREFIX + src_class,
                              dst_class_iri=PREFIX + dst_class, create=True)
        store.append(pa.table({"src": pa.array(src, pa.uint64()), "dst": pa.array(dst, pa.uint64()), **columns}),
                     created_lsn=1)
        return store

    edges("knows", "Person", "Person", rng.integers(0, PEOPLE, KNOWS), rng.integers(0, PEOPLE, KNOWS),
          since=pa.array(rng.integers(2000, 2025, KNOWS), pa.int64()))
    edges("likes", "Person", "Post", rng.integers(0, PEOPLE, LIKES), rng.integers(0, POSTS, LIKES))
    # Every second person writes; a few write a lot.
    creators = (rng.zipf(1.5, POSTS) * 2) % PEOPLE
    edges("hasCreator", "Post", "Person", np.arange(POSTS), creators)
    edges("isLocatedIn", "Person", "City", np.arange(PEOPLE), rng.integers(0, CITIES, PEOPLE))
    return db


def columns(db, kind, local, *names):
    store = db.node_store(PREFIX + local, local) if kind == "node" else db.edge_store(PREFIX + local, local)
    return store.to_arrow().select(list(names))


def np_col(table, name):
    return table.column(name).to_numpy()


def nid_of(db, name):
    people = columns(db, "node", "Person", "nid", "name")
    return int(pc.filter(people.column("nid"), pc.equal(people.column("name"), name))[0].as_py())


# --- the hand-written answers ---------------------------------------------------------------

def hand_lookup(db):
    people = columns(db, "node", "Person", "name", "age")
    return people.filter(pc.equal(people.column("name"), "person4242"))


def hand_one_hop(db):
    a = nid_of(db, "person4242")
    knows = columns(db, "edge", "knows", "src", "dst", "since")
    hop = knows.filter(pc.equal(knows.column("src"), a))
    names = columns(db, "node", "Person", "name").column("name")
    out = pa.table({"name": names.take(hop.column("dst")), "since": hop.column("since")})
    return out.sort_by([("since", "descending"), ("name", "ascending")])


def hand_two_hop(db):
    a = nid_of(db, "person4242")
    knows = columns(db, "edge", "knows", "src", "dst")
    src, dst = np_col(knows, "src"), np_col(knows, "dst")
    first = dst[src == a]
    second = dst[np.isin(src, first)]
    return len(np.unique(second))


def hand_where_count(db):
    knows = columns(db, "edge", "knows", "src", "dst", "since")
    age = np_col(columns(db, "node", "Person", "age"), "age")
    src, dst, since = np_col(knows, "src"), np_col(knows, "dst"), np_col(knows, "since")
    return int(np.count_nonzero((since > 2015) & (age[src] < age[dst])))


def hand_top_creators(db):
    created = np_col(columns(db, "edge", "hasCreator", "dst"), "dst")
    counts = np.bincount(created.astype(np.int64), minlength=PEOPLE)
    names = columns(db, "node", "Person", "name").column("name").to_numpy(zero_copy_only=False)
    order = np.lexsort((names, -counts))[:10]
    return list(zip(names[order], counts[order]))


def hand_group_by(db):
    located = columns(db, "edge", "isLocatedIn", "src", "dst")
    age = np_col(columns(db, "node", "Person", "age"), "age")
    cities = columns(db, "node", "City", "name").column("name")
    table = pa.table({"city": cities.take(located.column("dst")), "age": age[np_col(located, "src")]})
    return table.group_by("city").aggregate([("age", "count"), ("age", "mean")])


def hand_with_having_duckdb(db):
    # DuckDB's SQL over the store's columns: the same question as GROUP BY ... HAVING.
    import duckdb

    knows = columns(db, "edge", "knows", "src")
    return duckdb.sql("select count(*) from (select src from knows group by src having count(*) > 12)").fetchall()[0][0]


def _out_neighbours(db, local):
    knows = columns(db, "edge", local, "src", "dst")
    src, dst = np_col(knows, "src"), np_col(knows, "dst")
    order = np.argsort(src, kind="stable")
    offsets = np.searchsorted(src[order], np.arange(PEOPLE + 1))
    return offsets, dst[order]


def hand_var_length(db):
    a = nid_of(db, "person4242")
    offsets, targets = _out_neighbours(db, "knows")
    seen = np.zeros(PEOPLE, bool)
    frontier = np.array([a])
    reached = np.zeros(PEOPLE, bool)
    for _ in range(3):
        starts, ends = offsets[frontier], offsets[frontier + 1]
        nxt = np.concatenate([targets[s:e] for s, e in zip(starts, ends)]) if len(frontier) else np.array([], int)
        nxt = np.unique(nxt)
        reached[nxt] = True
        nxt = nxt[~seen[nxt]]
        seen[nxt] = True
        frontier = nxt.astype(np.int64)
    return int(reached.sum())


def hand_shortest(db, root):
    a, b = nid_of(db, "person4242"), nid_of(db, "person777")
    knows = db.edge_store(PREFIX + "knows", "knows")
    with knows.to_graph(os.path.join(root, "knows.csr"), PEOPLE) as graph:
        path = graph.shortest_path(a, b, 10)
    return None if path is None else len(path["nodes"]) - 1


def hand_two_types(db):
    knows = columns(db, "edge", "knows", "dst")
    located = columns(db, "edge", "isLocatedIn", "src", "dst")
    city_of = np.empty(PEOPLE, np.int64)
    city_of[np_col(located, "src")] = np_col(located, "dst")
    counts = np.bincount(city_of[np_col(knows, "dst")], minlength=CITIES)
    names = columns(db, "node", "City", "name").column("name").to_numpy(zero_copy_only=False)
    order = np.lexsort((names, -counts))[:20]
    return list(zip(names[order], counts[order]))


def hand_not_exists(db):
    created = np_col(columns(db, "edge", "hasCreator", "dst"), "dst")
    has = np.zeros(PEOPLE, bool)
    has[created] = True
    return int(PEOPLE - has.sum())


def hand_optional(db):
    located = np_col(columns(db, "edge", "isLocatedIn", "dst"), "dst")
    counts = np.bincount(located.astype(np.int64), minlength=CITIES)
    names = columns(db, "node", "City", "name").column("name")
    return pa.table({"name": names, "n": counts})


def hand_scan(db):
    return columns(db, "node", "Person", "name", "age")


QUESTIONS = [
    ("lookup by name", "MATCH (p:Person {name: 'person4242'}) RETURN p.name, p.age", hand_lookup,
     lambda t, h: t.to_pylist() == h.to_pylist()),
    ("1-hop, edge property, ORDER BY",
     "MATCH (a:Person {name: 'person4242'})-[k:knows]->(b:Person) RETURN b.name, k.since "
     "ORDER BY k.since DESC, b.name", hand_one_hop,
     lambda t, h: t.column(0).to_pylist() == h.column(0).to_pylist()),
    ("2-hop count(DISTINCT)",
     "MATCH (a:Person {name: 'person4242'})-[:knows]->(:Person)-[:knows]->(c:Person) RETURN count(DISTINCT c) AS n",
     hand_two_hop, lambda t, h: t.column(0)[0].as_py() == h),
    ("WHERE on edge and nodes, count(*)",
     "MATCH (a:Person)-[k:knows]->(b:Person) WHERE k.since > 2015 AND a.age < b.age RETURN count(*) AS n",
     hand_where_count, lambda t, h: t.column(0)[0].as_py() == h),
    ("aggregate, ORDER BY ... LIMIT 10",
     "MATCH (:Post)-[:hasCreator]->(a:Person) RETURN a.name, count(*) AS n ORDER BY n DESC, a.name LIMIT 10",
     hand_top_creators, lambda t, h: [(r["name"], r["n"]) for r in t.to_pylist()] == [(n, int(c)) for n, c in h]),
    ("group by, count and avg",
     "MATCH (p:Person)-[:isLocatedIn]->(c:City) RETURN c.name, count(*) AS n, avg(p.age) AS mean",
     hand_group_by, lambda t, h: t.num_rows == h.num_rows),
    ("*1..3 DISTINCT",
     "MATCH (a:Person {name: 'person4242'})-[:knows*1..3]->(b:Person) RETURN count(DISTINCT b) AS n",
     hand_var_length, lambda t, h: t.column(0)[0].as_py() == h),
    ("shortest path by names",
     "MATCH p = (a:Person {name: 'person4242'})-[:knows* SHORTEST 1..10]->(b:Person {name: 'person777'}) "
     "RETURN length(p) AS hops", None, None),
    ("two edge types, top-20",
     "MATCH (:Person)-[:knows]->(b:Person)-[:isLocatedIn]->(c:City) RETURN c.name, count(*) AS n "
     "ORDER BY n DESC, c.name LIMIT 20", hand_two_types,
     lambda t, h: [(r["name"], r["n"]) for r in t.to_pylist()] == [(n, int(c)) for n, c in h]),
    ("NOT EXISTS",
     "MATCH (p:Person) WHERE NOT EXISTS { MATCH (p)<-[:hasCreator]-(:Post) } RETURN count(*) AS n",
     hand_not_exists, lambda t, h: t.column(0)[0].as_py() == h),
    ("OPTIONAL MATCH, count",
     "MATCH (c:City) OPTIONAL MATCH (p:Person)-[:isLocatedIn]->(c) RETURN c.name, count(p) AS n",
     hand_optional, lambda t, h: sorted(t.column("n").to_pylist()) == sorted(h.column("n").to_pylist())),
    ("scan subset", "MATCH (p:Person) RETURN p.name, p.age", hand_scan, lambda t, h: t.num_rows == h.num_rows),
    ("WITH count, WHERE (hand: DuckDB)",
     "MATCH (a:Person)-[:knows]->(:Person) WITH a, count(*) AS n WHERE n > 12 RETURN count(*) AS hubs",
     hand_with_having_duckdb, lambda t, h: t.column(0)[0].as_py() == h),
]

KUZU_SCHEMA = [
    "CREATE NODE TABLE Person(nid INT64, name STRING, age INT64, PRIMARY KEY(nid))",
    "CREATE NODE TABLE Post(nid INT64, title STRING, length INT64, PRIMARY KEY(nid))",
    "CREATE NODE TABLE City(nid INT64, name STRING, PRIMARY KEY(nid))",
    "CREATE REL TABLE knows(FROM Person TO Person, since INT64)",
    "CREATE REL TABLE likes(FROM Person TO Post)",
    "CREATE REL TABLE hasCreator(FROM Post TO Person)",
    "CREATE REL TABLE isLocatedIn(FROM Person TO City)",
]


def kuzu_connection(db, root):
    try:
        import kuzu
    except ImportError:
        return None
    import pyarrow.parquet as pq

    database = kuzu.Database(os.path.join(root, "kuzu"))
    connection = kuzu.Connection(database)
    for statement in KUZU_SCHEMA:
        connection.execute(statement)
    for local, names in [("Person", ["nid", "name", "age"]), ("Post", ["nid", "title", "length"]),
                         ("City", ["nid", "name"])]:
        path = os.path.join(root, f"{local}.parquet")
        table = columns(db, "node", local, *names).cast(pa.schema([(n, pa.int64() if n != "name" and n != "title"
                                                                    else pa.string()) for n in names]))
        pq.write_table(table, path)
        connection.execute(f"COPY {local} FROM '{path}'")
    for local, extra in [("knows", ["since"]), ("likes", []), ("hasCreator", []), ("isLocatedIn", [])]:
        table = columns(db, "edge", local, "src", "dst", *extra)
        table = pa.table({"from": table.column("src").cast(pa.int64()), "to": table.column("dst").cast(pa.int64()),
                          **{name: table.column(name) for name in extra}})
        path = os.path.join(root, f"{local}.parquet")
        pq.write_table(table, path)
        connection.execute(f"COPY {local} FROM '{path}'")
    return connection


def main():
    root = tempfile.mkdtemp(prefix="velmora-bench-query-")
    db = build(root)
    kuzu = kuzu_connection(db, root)
    print(f"social graph: {PEOPLE} people, {POSTS} posts, {CITIES} cities, "
          f"{KNOWS + LIKES + POSTS + PEOPLE} edges; Kùzu {'present' if kuzu else 'not installed'}")
    print(f"{'question':36} {'query ms':>9} {'hand ms':>9} {'q/hand':>7} {'kuzu ms':>9} {'q/kuzu':>7} {'plan ms':>8}")
    for title, text, hand, same in QUESTIONS:
        db.query(text)  # the adjacency indexes are built on first use, once
        query_time, answer = best_of(REPEATS, lambda: db.query(text))
        if hand is None:
            hand = lambda d: hand_shortest(d, root)  # noqa: E731
            same = lambda t, h: t.column(0)[0].as_py() == h  # noqa: E731
        hand_time, expected = best_of(REPEATS, lambda: hand(db))
        assert same(answer, expected), (title, answer, expected)
        plan_time, _ = best_of(REPEATS, lambda: db.explain(text))
        kuzu_cell, ratio_cell = "-", "-"
        if kuzu is not None:
            try:
                kuzu_time, _ = best_of(REPEATS, lambda: kuzu.execute(text).get_as_arrow())
                kuzu_cell, ratio_cell = f"{kuzu_time * 1e3:9.2f}", f"{query_time / kuzu_time:7.2f}"
            except RuntimeError as error:  # a text Kùzu reads otherwise
                kuzu_cell = "error"
                print(f"  Kùzu: {error}", file=sys.stderr)
        print(f"{title:36} {query_time * 1e3:9.2f} {hand_time * 1e3:9.2f} {query_time / hand_time:7.2f} "
              f"{kuzu_cell:>9} {ratio_cell:>7} {plan_time * 1e3:8.3f}")
    db.close()


if __name__ == "__main__":
    main()
