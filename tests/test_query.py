"""Queries in Wend against the Les Misérables co-appearance network, answer by answer beside
DuckDB SQL over the stores' own scans (and networkx for paths)."""

from __future__ import annotations

import math

import duckdb
import networkx as nx
import numpy as np
import pyarrow as pa
import pytest

import velmoradb
from velmoradb import VelmoraDbError

PREFIX = "http://example.org/"
CITIES = ["Paris", "Digne", "Montreuil", "Arras", "Montfermeil"]
LATE_PEOPLE = ["Yannick", "Zelda"]


@pytest.fixture(scope="module")
def lesmis(tmp_path_factory):
    """Characters (Person), the places they live (City), who appears with whom (knows, with the
    number of co-appearances as weight) and where they live (livesIn) at sequence number 1;
    two more characters and their acquaintances at 2."""
    graph = nx.les_miserables_graph()
    names = sorted(graph.nodes)
    index = {name: i for i, name in enumerate(names)}
    rng = np.random.default_rng(7)
    db = velmoradb.connect(tmp_path_factory.mktemp("query") / "lesmis", create=True)
    city = db.node_store(PREFIX + "City", "City", create=True)
    city.append(pa.table({"name": CITIES, "population": pa.array([2_000_000, 5000, 10_000, 25_000, None])}),
                created_lsn=1)
    person = db.node_store(PREFIX + "Person", "Person", create=True)
    ages = [None if i % 11 == 3 else int(a) for i, a in enumerate(rng.integers(10, 80, len(names)))]
    person.append(pa.table({"name": names, "age": pa.array(ages, pa.int64())}), created_lsn=1)
    knows = db.edge_store(PREFIX + "knows", "knows", src_class_iri=PREFIX + "Person",
                          dst_class_iri=PREFIX + "Person", create=True)
    pairs = sorted((min(index[u], index[v]), max(index[u], index[v]), int(d["weight"]))
                   for u, v, d in graph.edges(data=True))
    knows.append(pa.table({"src": pa.array([p[0] for p in pairs], pa.uint64()),
                           "dst": pa.array([p[1] for p in pairs], pa.uint64()),
                           "weight": pa.array([p[2] for p in pairs], pa.int64())}), created_lsn=1)
    lives = db.edge_store(PREFIX + "livesIn", "livesIn", src_class_iri=PREFIX + "Person",
                          dst_class_iri=PREFIX + "City", create=True)
    homes = rng.integers(0, len(CITIES), len(names))
    lives.append(pa.table({"src": pa.array(range(len(names)), pa.uint64()),
                           "dst": pa.array(homes, pa.uint64())}), created_lsn=1)
    late = person.append(pa.table({"name": LATE_PEOPLE, "age": pa.array([31, None], pa.int64())}), created_lsn=2)
    knows.append(pa.table({"src": pa.array([late[0], late[1], late[0]], pa.uint64()),
                           "dst": pa.array([index["Valjean"], index["Napoleon"], late[1]], pa.uint64()),
                           "weight": pa.array([4, 1, 2], pa.int64())}), created_lsn=2)
    yield db
    db.close()


def oracle(db, snapshot_lsn=None):
    """A DuckDB connection over the stores' scans at the snapshot (every row without one)."""
    con = duckdb.connect()
    for table, store in [("person", db.node_store(PREFIX + "Person", "Person")),
                         ("city", db.node_store(PREFIX + "City", "City")),
                         ("knows", db.edge_store(PREFIX + "knows", "knows")),
                         ("lives", db.edge_store(PREFIX + "livesIn", "livesIn"))]:
        con.register(table, store.to_arrow(snapshot_lsn=snapshot_lsn))
    # knows both ways, for patterns of either orientation
    con.execute("create view both_ways as select src as a, dst as b, eid, weight from knows "
                "union all select dst, src, eid, weight from knows")
    return con


def rows(table: pa.Table) -> list[tuple]:
    def norm(value):
        return round(value, 9) if isinstance(value, float) and not math.isnan(value) else value
    return [tuple(norm(v) for v in row.values()) for row in table.to_pylist()]


# (Wend text, parameters, DuckDB SQL giving the same rows, whether the order is part of the answer)
CASES = [
    pytest.param("MATCH (p:Person {name: $name}) RETURN p.name, p.age", {"name": "Valjean"},
                 "select name, age from person where name = 'Valjean'", False, id="lookup-by-name"),
    pytest.param("MATCH (p:Person) WHERE p.age > 60 AND p.name STARTS WITH 'M' RETURN p.name ORDER BY p.name", None,
                 "select name from person where age > 60 and name like 'M%' order by name", True, id="filter"),
    pytest.param("MATCH (p:Person)\nRETURN p.name AS who, p.age\nORDER BY p.age DESC, who\nLIMIT 7", None,
                 "select name, age from person order by age desc nulls first, name limit 7", True,
                 id="order-desc-limit-nulls-first"),
    pytest.param("MATCH (p:Person) RETURN p.name ORDER BY p.age, p.name SKIP $skip LIMIT $limit",
                 {"skip": 3, "limit": 4},
                 "select name from person order by age nulls last, name limit 4 offset 3", True,
                 id="order-by-unreturned-skip-limit"),
    pytest.param("MATCH (a:Person {name: 'Valjean'})-[k:knows]-(b) RETURN b.name, k.weight "
                 "ORDER BY k.weight DESC, b.name", None,
                 "select p2.name, w.weight from both_ways w join person p1 on p1.nid = w.a "
                 "join person p2 on p2.nid = w.b where p1.name = 'Valjean' order by w.weight desc, p2.name", True,
                 id="one-hop-edge-property"),
    pytest.param("MATCH (a:Person {name: 'Valjean'})-[:knows]->(b)-[:knows]->(c) RETURN count(DISTINCT c) AS n",
                 None,
                 "select count(distinct k2.dst) from knows k1 join knows k2 on k2.src = k1.dst "
                 "join person p on p.nid = k1.src where p.name = 'Valjean'", False, id="two-hop-count-distinct"),
    pytest.param("MATCH (a:Person)-[k:knows]->(b:Person) WHERE k.weight >= 3 AND a.age < b.age RETURN count(*) AS n",
                 None,
                 "select count(*) from knows k join person a on a.nid = k.src join person b on b.nid = k.dst "
                 "where k.weight >= 3 and a.age < b.age", False, id="edge-and-node-conditions"),
    pytest.param("MATCH (p:Person)-[:livesIn]->(c:City) RETURN c.name AS city, count(*) AS n, avg(p.age) AS mean, "
                 "min(p.age) AS youngest, max(p.age) AS oldest, sum(p.age) AS total, count(p.age) AS known "
                 "ORDER BY city", None,
                 "select c.name, count(*), avg(p.age), min(p.age), max(p.age), sum(p.age), count(p.age) "
                 "from lives l join person p on p.nid = l.src join city c on c.nid = l.dst group by c.name "
                 "order by c.name", True, id="group-by-aggregates"),
    pytest.param("MATCH (a:Person)-[:knows]-(b:Person) RETURN a.name, count(b) AS degree "
                 "ORDER BY degree DESC, a.name LIMIT 10", None,
                 "select p.name, count(*) as degree from both_ways w join person p on p.nid = w.a "
                 "group by p.name order by degree desc, p.name limit 10", True, id="aggregate-order-limit"),
    pytest.param("MATCH (a:Person {name: 'Napoleon'})-[:knows*1..3]-(b:Person) RETURN DISTINCT b.name "
                 "ORDER BY b.name", None,
                 "with recursive walk(node, depth) as (select nid, 0 from person where name = 'Napoleon' "
                 "union select w.b, walk.depth + 1 from walk join both_ways w on w.a = walk.node "
                 "where walk.depth < 3) select distinct p.name from walk join person p on p.nid = walk.node "
                 "where depth >= 1 order by p.name", True, id="variable-length-distinct"),
    pytest.param("MATCH (a:Person {name: 'Napoleon'})-[:knows*2..2]-(b:Person) RETURN count(*) AS walks", None,
                 "select count(*) from person p join both_ways w1 on w1.a = p.nid join both_ways w2 "
                 "on w2.a = w1.b where p.name = 'Napoleon'", False, id="variable-length-walks-counted"),
    pytest.param("MATCH (p:Person) WHERE NOT EXISTS { MATCH (p)-[:livesIn]->(:City) } RETURN p.name ORDER BY p.name",
                 None, "select name from person where nid not in (select src from lives) order by name", True,
                 id="not-exists"),
    pytest.param("MATCH (p:Person) WHERE EXISTS { MATCH (p)-[k:knows]->(:Person) WHERE k.weight > 10 } "
                 "RETURN p.name ORDER BY p.name", None,
                 "select name from person where nid in (select src from knows where weight > 10) order by name",
                 True, id="exists-with-where"),
    pytest.param("MATCH (c:City) OPTIONAL MATCH (p:Person)-[:livesIn]->(c) WHERE p.age > 50 "
                 "RETURN c.name, count(p) AS n ORDER BY c.name", None,
                 "select c.name, count(p.nid) from city c left join (lives l join person p on p.nid = l.src "
                 "and p.age > 50) on l.dst = c.nid group by c.name order by c.name", True,
                 id="optional-match-count"),
    pytest.param("MATCH (a:Person)-[:knows]->(b:Person)-[:livesIn]->(c:City {name: 'Paris'}) "
                 "RETURN a.name, count(*) AS n ORDER BY n DESC, a.name LIMIT 20", None,
                 "select a.name, count(*) as n from knows k join person a on a.nid = k.src "
                 "join lives l on l.src = k.dst join city c on c.nid = l.dst where c.name = 'Paris' "
                 "group by a.name order by n desc, a.name limit 20", True, id="two-edge-types-top-20"),
    pytest.param("MATCH (p:Person) WHERE p.age IS NULL OR p.name IN $names RETURN p.name ORDER BY p.name",
                 {"names": ["Cosette", "Marius", "Nobody"]},
                 "select name from person where age is null or name in ('Cosette', 'Marius', 'Nobody') order by name",
                 True, id="is-null-or-in-list"),
    pytest.param("MATCH (p:Person) WHERE p.age > 1000 RETURN count(*) AS n, sum(p.age) AS s", None,
                 "select count(*), coalesce(sum(age), 0) from person where age > 1000", False, id="count-of-nothing"),
    pytest.param("MATCH (p:Person), (c:City) WHERE p.name = 'Valjean' RETURN c.name ORDER BY c.name", None,
                 "select c.name from person p, city c where p.name = 'Valjean' order by c.name", True,
                 id="cross-product"),
    pytest.param("MATCH (a:Person)-[:knows]->(b:Person) WHERE a.name CONTAINS 'ar' AND NOT b.name ENDS WITH 'e' "
                 "RETURN DISTINCT lower(a.name) AS who ORDER BY who", None,
                 "select distinct lower(a.name) as who from knows k join person a on a.nid = k.src "
                 "join person b on b.nid = k.dst where a.name like '%ar%' and not b.name like '%e' order by who",
                 True, id="string-predicates-distinct"),
    pytest.param("MATCH (a:Person)-[:knows]->(b:Person) WHERE a.age + 10 > b.age * 2 RETURN a.name, b.name, "
                 "b.age - a.age AS gap ORDER BY gap, a.name, b.name", None,
                 "select a.name as a, b.name as b, b.age - a.age as gap from knows k join person a on a.nid = k.src "
                 "join person b on b.nid = k.dst where a.age + 10 > b.age * 2 order by gap, a.name, b.name", True,
                 id="arithmetic"),
    # Pipelines: WITH and UNWIND.
    pytest.param("MATCH (a:Person)-[:knows]-(b:Person) WITH a, count(b) AS degree WHERE degree >= 10 "
                 "RETURN a.name, degree ORDER BY degree DESC, a.name", None,
                 "select p.name, count(*) as degree from both_ways w join person p on p.nid = w.a "
                 "group by p.nid, p.name having count(*) >= 10 order by degree desc, p.name", True,
                 id="with-aggregate-then-filter"),
    pytest.param("MATCH (p:Person) WITH p ORDER BY p.age DESC, p.name LIMIT 5 MATCH (p)-[:livesIn]->(c:City) "
                 "RETURN p.name, c.name AS city ORDER BY p.name", None,
                 "select p.name as who, c.name as city from (select * from person order by age desc nulls first, name limit 5) p "
                 "join lives l on l.src = p.nid join city c on c.nid = l.dst order by p.name", True,
                 id="with-top-k-then-expand"),
    pytest.param("MATCH (p:Person)-[:livesIn]->(c:City) WITH c, count(*) AS n, avg(p.age) AS mean "
                 "WITH c.name AS city, n, mean WHERE n > 5 RETURN city, n, mean ORDER BY city", None,
                 "select c.name, count(*), avg(p.age) from lives l join person p on p.nid = l.src "
                 "join city c on c.nid = l.dst group by c.nid, c.name having count(*) > 5 order by c.name", True,
                 id="with-chained"),
    pytest.param("MATCH (p:Person) WITH DISTINCT p.age / 10 AS decade WHERE decade IS NOT NULL "
                 "RETURN decade ORDER BY decade", None,
                 "select distinct age // 10 as decade from person where age is not null order by decade", True,
                 id="with-distinct"),
    pytest.param("UNWIND $names AS who MATCH (p:Person {name: who})-[:knows]-(q:Person) "
                 "RETURN who, count(q) AS friends ORDER BY who", {"names": ["Valjean", "Javert", "Nobody"]},
                 "select p.name, count(*) from both_ways w join person p on p.nid = w.a "
                 "where p.name in ('Valjean', 'Javert') group by p.name order by p.name", True,
                 id="unwind-parameter-then-match"),
    pytest.param("MATCH (c:City) WITH collect(c.name) AS names UNWIND names AS name "
                 "MATCH (x:City {name: name}) RETURN name, x.population ORDER BY name", None,
                 "select name, population from city order by name", True, id="collect-then-unwind"),
    pytest.param("UNWIND range(1, 4) AS i UNWIND range(1, 4) AS j WITH i, j WHERE j >= i "
                 "RETURN i, j, i * j AS product ORDER BY i, j",
                 None,
                 "select i, j, i * j from range(1, 5) a(i), range(1, 5) b(j) where j >= i order by i, j", True,
                 id="unwind-ranges"),
]


@pytest.mark.parametrize("snapshot_lsn", [None, 1])
@pytest.mark.parametrize(("text", "params", "sql", "ordered"), CASES)
def test_answers_match_duckdb(lesmis, text, params, sql, ordered, snapshot_lsn):
    got = rows(lesmis.query(text, params=params, snapshot_lsn=snapshot_lsn))
    want = rows(oracle(lesmis, snapshot_lsn).sql(sql).to_arrow_table())
    if not ordered:
        got, want = sorted(got, key=repr), sorted(want, key=repr)
    assert got == want


def test_shortest_paths_match_networkx(lesmis):
    graph = nx.les_miserables_graph()
    text = ("MATCH p = (a:Person {name: $a})-[:knows* SHORTEST 1..10]-(b:Person {name: $b}) "
            "RETURN length(p) AS hops, nodes(p) AS nodes, rels(p) AS rels")
    people = lesmis.node_store(PREFIX + "Person", "Person").to_arrow(snapshot_lsn=1)
    name_of = dict(zip(people.column("nid").to_pylist(), people.column("name").to_pylist()))
    edges = lesmis.edge_store(PREFIX + "knows", "knows").to_arrow(snapshot_lsn=1).to_pylist()
    for a, b in [("Napoleon", "Brujon"), ("Child1", "Valjean"), ("Myriel", "Myriel"), ("Marius", "Cosette")]:
        result = lesmis.query(text, params={"a": a, "b": b}, snapshot_lsn=1).to_pylist()
        if a == b:
            assert result == [] or result[0]["hops"] >= 1  # a walk back to itself needs an edge
            continue
        [row] = result
        assert row["hops"] == nx.shortest_path_length(graph, a, b)
        names = [name_of[n] for n in row["nodes"]]
        assert names[0] == a and names[-1] == b and len(names) == row["hops"] + 1
        for (u, v), eid in zip(zip(names, names[1:]), row["rels"]):
            assert graph.has_edge(u, v)
            edge = edges[eid]
            assert {name_of[edge["src"]], name_of[edge["dst"]]} == {u, v}


def test_snapshot_hides_later_rows_and_edges(lesmis):
    text = "MATCH (a:Person)-[:knows]->(b:Person {name: 'Valjean'}) RETURN a.name ORDER BY a.name"
    now = lesmis.query(text).column("name").to_pylist()
    before = lesmis.query(text, snapshot_lsn=1).column("name").to_pylist()
    assert "Yannick" in now and "Yannick" not in before
    assert sorted(set(now) - set(before)) == ["Yannick"]


def test_lone_return_evaluates_literals_and_parameters(lesmis):
    table = lesmis.query("RETURN 1 + 2 AS three, 7 / 2 AS half, -7 % 3 AS rest, 'Abc' STARTS WITH 'A' AS s, "
                         "coalesce(null, $x) AS c, abs(-3) AS a, upper('abc') AS u, null IS NULL AS n, "
                         "[1, 2, 3] AS list", params={"x": 5})
    assert table.to_pylist() == [{"three": 3, "half": 3, "rest": -1, "s": True, "c": 5, "a": 3, "u": "ABC",
                                  "n": True, "list": [1, 2, 3]}]
    assert table.schema.field("three").type == pa.int64()
    assert lesmis.query("RETURN count(*) AS one").to_pylist() == [{"one": 1}]


@pytest.mark.parametrize(("text", "expected"), [
    ("RETURN true AND null AS v", None), ("RETURN false AND null AS v", False), ("RETURN true OR null AS v", True),
    ("RETURN false OR null AS v", None), ("RETURN true XOR false AS v", True), ("RETURN NOT null AS v", None),
    ("RETURN 1 = null AS v", None), ("RETURN 2 IN [1, null] AS v", None), ("RETURN 1 IN [1, null] AS v", True),
])
def test_three_valued_logic(lesmis, text, expected):
    assert lesmis.query(text).column("v").to_pylist() == [expected]


def test_columns_are_named_and_typed(lesmis):
    table = lesmis.query("MATCH (p:Person)-[k:knows]->(q:Person) WHERE p.age > 1000 "
                         "RETURN p.name, q.name AS other, p, k, k.weight + 1, avg(p.age) AS mean")
    assert table.num_rows == 0
    assert table.schema.names == ["name", "other", "p", "k", "k.weight + 1", "mean"]
    assert [str(t) for t in table.schema.types] == ["string", "string", "uint64", "uint64", "int64", "double"]


def test_scan_subset_keeps_its_path(lesmis):
    text = "MATCH (p:Person) RETURN p.name, p.age"
    plan = velmoradb.native.lower_wend_plan(text, None)
    assert lesmis.query(text).equals(lesmis.execute(plan))
    ordered = lesmis.query("MATCH (p:Person) RETURN p.name ORDER BY p.name").column("name").to_pylist()
    assert ordered == sorted(ordered)
    limited = lesmis.query("MATCH (p:Person) RETURN p.name ORDER BY p.name LIMIT 2")
    assert limited.column_names == ["name"] and limited.num_rows == 2


def test_explain_names_stores_and_pushed_conditions(lesmis):
    plan = lesmis.explain("MATCH (a:Person {name: 'Valjean'})-[:knows]->(b:Person) WHERE b.age > 30 RETURN b.name")
    lines = plan.splitlines()
    assert any("NodeScan" in line and "Person" in line and "Valjean" in line for line in lines)
    assert any("Expand" in line and "knows" in line for line in lines)
    # the consumer comes first, its inputs indented below it
    assert not lines[0].startswith(" ") and lines[-1].startswith("  ")


@pytest.mark.parametrize(("text", "code", "fragment"), [
    ("MATCH (p:Person RETURN p", "WN-2002", "line 1, column 17"),
    ("MATCH (p:Person)\nWHERE p.age >\nRETURN p", "WN-2002", "line 3, column 1"),
    ("MATCH (p:Nobody) RETURN p", "WN-3001", "Nobody"),
    ("MATCH (p:Person)-[:hates]->(q:Person) RETURN p", "WN-3002", "hates"),
    # (plain v.key items alone are the scan subset, answered as they always were)
    ("MATCH (p:Person) RETURN p.salary AS pay", "WN-3003", "salary"),
    ("MATCH (p:Person) RETURN q.name AS name", "WN-3004", "q"),
    ("MATCH (p:Person) WHERE p.name = $who RETURN p", "WN-3005", "$who"),
    ("MATCH (p:Person)-[:livesIn]->(c:Person) RETURN c", "WN-3007", "livesIn"),
    ("MATCH (p)-[:knows]->(q) RETURN p", None, None),
    ("MATCH (p:Person)-[:knows*1..31]->(q) RETURN q", "WN-3007", "30"),
    ("MATCH (p:Person) WHERE count(*) > 1 RETURN p", "WN-3008", "count"),
    ("CREATE (p:Person)", "WN-2003", "CREATE"),
    ("MATCH (p:Person) WITH p.name RETURN 1", "WN-2002", "named with AS"),
    ("MATCH (p:Person) WITH p.name AS n, p.age AS n RETURN n", "WN-2002", "names two columns n"),
    ("MATCH (p:Person) WITH p.name AS n RETURN p.age", "WN-3004", "p"),
    ("MATCH (p:Person) UNWIND [1] AS p RETURN p", "WN-2002", "already bound"),
    ("UNWIND range(1, 10, 0) AS i RETURN i", "WN-3006", "step"),
    ("UNWIND range(0, 1000000000) AS i RETURN i", "WN-4001", "range()"),
    ("MATCH p = (a:Person)-[:knows]->(b) WITH p RETURN 1", "WN-2003", "path"),
    ("UNWIND [1, 2] AS x MERGE (p:Person)", "WN-2003", "MERGE"),
    ("MATCH (p:Person) RETURN p.name + 1", "WN-3006", None),
])
def test_errors_name_the_fault(lesmis, text, code, fragment):
    if code is None:  # labels taken from the declared endpoint classes
        assert lesmis.query(text).num_rows > 0
        return
    with pytest.raises(VelmoraDbError) as caught:
        lesmis.query(text)
    assert caught.value.code == code
    if fragment is not None:
        assert fragment in str(caught.value)


@pytest.mark.parametrize("params", [{"x": 2**70}, {"x": object()}, {"x": [1, "a"]}, {"x": [[1]]}])
def test_bad_parameters_are_refused(lesmis, params):
    with pytest.raises(VelmoraDbError) as caught:
        lesmis.query("RETURN $x AS x", params=params)
    assert caught.value.code == "WN-3005"


def test_temporal_parameters_compare_with_stored_columns_like_duckdb(tmp_path):
    # pandas stores nanosecond timestamps, pyarrow dates and microsecond datetimes; a Python
    # date or datetime parameter compares with each as DuckDB compares them.
    import datetime

    import duckdb
    import pandas as pd

    days = [datetime.date(2024, 1, d) for d in (1, 5, 9, 20)]
    frame = pd.DataFrame({"day": days, "at": pd.to_datetime([f"2024-01-{d:02d} 10:30" for d in (1, 5, 9, 20)]),
                          "took": pd.to_timedelta([1, 5, 9, 20], unit="h")})
    events = pa.Table.from_pandas(frame, preserve_index=False).cast(pa.schema([
        pa.field("day", pa.date32()), pa.field("at", pa.timestamp("ns")), pa.field("took", pa.duration("ns"))]))
    with velmoradb.connect(tmp_path / "db", create=True) as db:
        db.node_store("http://example.org/Event", "Event", create=True).append(events)
        cases = [
            ("e.day >= $p", "day >= $p", datetime.date(2024, 1, 5)),
            ("e.at < $p", "\"at\" < $p", datetime.datetime(2024, 1, 9, 10, 30)),
            ("e.at > $p", "\"at\" > $p", datetime.datetime(2024, 1, 5, 10, 29, 59, 999999)),
            ("e.took <= $p", "took <= $p", datetime.timedelta(hours=9)),
        ]
        for wend, sql, value in cases:
            got = db.query(f"MATCH (e:Event) WHERE {wend} RETURN e.day AS day ORDER BY day", params={"p": value})
            want = duckdb.sql(f"SELECT day FROM events WHERE {sql.replace('$p', '?')} ORDER BY day", params=[value])
            assert got.column("day").to_pylist() == [row[0] for row in want.fetchall()], wend
        back = db.query("RETURN $d AS d, $t AS t", params={"d": days[0], "t": datetime.datetime(2024, 1, 1, 8)})
        assert back.to_pylist() == [{"d": days[0], "t": datetime.datetime(2024, 1, 1, 8)}]


# Every pyarrow the wheel supports sorts alike: older Arrow places the nulls of all keys at once,
# and the engine orders by null and NaN flags there instead.
@pytest.mark.parametrize("wend_order, sql_order", [
    ("r.g DESC, r.score", "g desc nulls first, score asc nulls last"),
    ("r.g, r.score DESC", "g asc nulls last, score desc nulls first"),
    ("r.score DESC, r.g DESC", "score desc nulls first, g desc nulls first"),
])
def test_order_by_places_nulls_and_nans_per_key_like_duckdb(tmp_path, wend_order, sql_order):
    rows = pa.table({"g": pa.array([1, None, 1, 2, None, 2, 1, 2], pa.int64()),
                      "score": pa.array([1.5, float("nan"), None, -2.0, 3.0, float("nan"), None, 0.5])})
    db = velmoradb.connect(tmp_path / "sorted", create=True)
    db.node_store(PREFIX + "R", "R", create=True).append(rows, created_lsn=1)
    answer = db.query(f"MATCH (r:R) RETURN r.g, r.score ORDER BY {wend_order}")
    expected = duckdb.sql(f"select g, score from rows order by {sql_order}").fetchall()
    got = list(zip(answer.column("g").to_pylist(), answer.column("score").to_pylist()))
    assert [(g, "nan" if isinstance(s, float) and math.isnan(s) else s) for g, s in got] == \
        [(g, "nan" if isinstance(s, float) and math.isnan(s) else s) for g, s in expected]
