"""Query answers where openCypher's semantics are easy to get wrong: stores of several chunks,
edge stores between two classes, correlated subpatterns, NULLs, signed zeros and guarded
arithmetic. Each answer is checked beside DuckDB SQL over the stores' own scans, or against
values worked out by hand where SQL's semantics differ."""

from __future__ import annotations

import math

import duckdb
import pyarrow as pa
import pytest

import velmoradb
from velmoradb import VelmoraDbError

PREFIX = "http://example.org/"


@pytest.fixture(scope="module")
def town(tmp_path_factory):
    """People in three appends (so three chunks), cities, who lives where (Person -> City) and
    who knows whom (Person -> Person)."""
    db = velmoradb.connect(tmp_path_factory.mktemp("semantics") / "town", create=True)
    person = db.node_store(PREFIX + "Person", "Person", create=True)
    for names, ages, scores in [
        (["Ann", "Bob", "Cid"], [5, 9, 1], [0.0, -0.0, 1.5]),
        (["Dee", "Eve"], [2, 3], [-0.0, 2.5]),
        (["Fay", "Gus", "Hal"], [0, None, 40], [None, 0.0, 1.5]),
    ]:
        person.append(pa.table({"name": names, "age": pa.array(ages, pa.int64()),
                                "score": pa.array(scores, pa.float64())}))
    city = db.node_store(PREFIX + "City", "City", create=True)
    city.append(pa.table({"name": ["Paris", "Lyon", "Nice"]}))
    lives = db.edge_store(PREFIX + "livesIn", "livesIn", src_class_iri=PREFIX + "Person",
                          dst_class_iri=PREFIX + "City", create=True)
    # Person ids 0..7 and City ids 0..2 overlap: a walk that confuses the two finds ghosts.
    lives.append(pa.table({"src": pa.array([0, 1, 2, 3], pa.uint64()), "dst": pa.array([0, 0, 1, 2], pa.uint64())}))
    lives.append(pa.table({"src": pa.array([4, 7], pa.uint64()), "dst": pa.array([1, 0], pa.uint64())}))
    knows = db.edge_store(PREFIX + "knows", "knows", src_class_iri=PREFIX + "Person",
                          dst_class_iri=PREFIX + "Person", create=True)
    knows.append(pa.table({"src": pa.array([0, 1, 2, 5], pa.uint64()), "dst": pa.array([1, 2, 0, 6], pa.uint64())}))
    knows.append(pa.table({"src": pa.array([3, 0], pa.uint64()), "dst": pa.array([4, 0], pa.uint64())}))
    yield db
    db.close()


@pytest.fixture(scope="module")
def sql(town):
    con = duckdb.connect()
    for table, store in [("person", town.node_store(PREFIX + "Person", "Person")),
                         ("city", town.node_store(PREFIX + "City", "City")),
                         ("lives", town.edge_store(PREFIX + "livesIn", "livesIn")),
                         ("knows", town.edge_store(PREFIX + "knows", "knows"))]:
        con.register(table, store.to_arrow())
    return con


def bag(rows) -> list[tuple]:
    """Rows as a sorted list of tuples, NULLs and NaNs sorting first."""
    def key(row):
        return [(value is not None and not (isinstance(value, float) and math.isnan(value)), value)
                for value in row]
    return sorted((tuple(row) for row in rows), key=key)


def table_rows(table: pa.Table) -> list[tuple]:
    return list(zip(*(column.to_pylist() for column in table.columns)))


# (Wend, DuckDB SQL, whether the order is part of the answer)
AGREEMENT = [
    # A top-k whose first batch holds exactly k rows, in no order.
    pytest.param("MATCH (p:Person) WHERE p.age IS NOT NULL RETURN p.age ORDER BY p.age LIMIT 3",
                 "select age from person where age is not null order by age limit 3", True, id="top-k-first-batch"),
    pytest.param("MATCH (p:Person) RETURN p.age ORDER BY p.age DESC LIMIT 3",
                 "select age from person order by age desc nulls first limit 3", True, id="top-k-desc"),
    pytest.param("MATCH (p:Person) RETURN p.age ORDER BY p.age SKIP 1 LIMIT 2",
                 "select age from person order by age nulls last offset 1 limit 2", True, id="top-k-skip"),
    # Walks over Person -> City: a directed walk ends at its first City.
    pytest.param("MATCH (p:Person)-[:livesIn*2..2]->(c) RETURN p.name, c.name",
                 "select 1 where false", False, id="directed-walk-two-classes"),
    pytest.param("MATCH (p:Person)-[:livesIn*1..3]->(c:City) RETURN p.name, c.name",
                 "select p.name, c.name from lives l join person p on p.nid = l.src join city c on c.nid = l.dst",
                 False, id="directed-walk-stops-at-city"),
    pytest.param("MATCH (a:Person)-[:livesIn*2..2]-(b:Person) RETURN a.name, b.name",
                 "select a.name, b.name from lives l1 join lives l2 on l1.dst = l2.dst "
                 "join person a on a.nid = l1.src join person b on b.nid = l2.src",
                 False, id="undirected-walk-alternates"),
    pytest.param("MATCH (a:Person)-[:livesIn*1..3]-(c:City) RETURN a.name, c.name, count(*)",
                 "with w1 as (select src as a, dst as c from lives), "
                 "w3 as (select l1.src as a, l3.dst as c from lives l1 join lives l2 on l1.dst = l2.dst "
                 "join lives l3 on l2.src = l3.src), walks as (select * from w1 union all select * from w3) "
                 "select p.name, c.name, count(*) from walks join person p on p.nid = walks.a "
                 "join city c on c.nid = walks.c group by all", False, id="undirected-walk-odd-lengths"),
    pytest.param("MATCH (a:Person)-[:livesIn*1..3]-(c:City) RETURN DISTINCT a.name, c.name",
                 "with w1 as (select src as a, dst as c from lives), "
                 "w3 as (select l1.src as a, l3.dst as c from lives l1 join lives l2 on l1.dst = l2.dst "
                 "join lives l3 on l2.src = l3.src), walks as (select * from w1 union all select * from w3) "
                 "select distinct p.name, c.name from walks join person p on p.nid = walks.a "
                 "join city c on c.nid = walks.c", False, id="undirected-walk-distinct-ends"),
    # An outer node that the subpattern names only in its condition.
    pytest.param("MATCH (a:Person) WHERE EXISTS { MATCH (b:Person)-[:knows]->(c:Person) WHERE c.age > a.age } "
                 "RETURN a.name",
                 "select a.name from person a where exists (select 1 from knows k join person c on c.nid = k.dst "
                 "where c.age > a.age)", False, id="exists-correlated"),
    pytest.param("MATCH (a:Person) WHERE NOT EXISTS { MATCH (b:Person)-[:livesIn]->(:City) WHERE b.age > a.age } "
                 "RETURN a.name",
                 "select a.name from person a where not exists (select 1 from lives l join person b on b.nid = l.src "
                 "where b.age > a.age)", False, id="not-exists-correlated"),
    pytest.param("MATCH (a:Person) OPTIONAL MATCH (b:Person)-[:knows]->(c:Person) WHERE b.age > a.age "
                 "RETURN a.name, count(b)",
                 "select a.name, count(b.nid) from person a left join (knows k join person b on b.nid = k.src) "
                 "on b.age > a.age group by a.nid, a.name", False, id="optional-correlated"),
    # The optional part's condition on a bound node leaves the node's own values alone.
    pytest.param("MATCH (a:Person) OPTIONAL MATCH (a)-[:livesIn]->(c:City) WHERE a.age > 4 RETURN a.name, a.age, c.name",
                 "select a.name, a.age, c.name from person a left join (lives l join city c on c.nid = l.dst) "
                 "on l.src = a.nid and a.age > 4", False, id="optional-keeps-outer-values"),
    pytest.param("MATCH (a:Person) OPTIONAL MATCH (a)-[:livesIn]->(c:City) WHERE a.age > 4 RETURN sum(a.age)",
                 "select sum(a.age) from person a left join (lives l join city c on c.nid = l.dst) "
                 "on l.src = a.nid and a.age > 4", False, id="optional-sum-outer"),
    # Guards evaluated before what they guard.
    pytest.param("MATCH (p:Person) WHERE p.age <> 0 AND 100 / p.age > 20 RETURN p.name",
                 "select name from person where age <> 0 and 100 // age > 20", False, id="and-guards-division"),
    pytest.param("MATCH (p:Person) WHERE p.age = 0 OR 100 / p.age > 20 RETURN p.name",
                 "select name from person where age = 0 or (age <> 0 and 100 // age > 20)", False,
                 id="or-guards-division"),
    # Grouping keys inside an item that aggregates.
    pytest.param("MATCH (a:Person)-[:knows]->(b:Person) RETURN a.age, a.age + count(*)",
                 "select a.age, a.age + count(*) from knows k join person a on a.nid = k.src group by a.age",
                 False, id="key-inside-aggregate-item"),
    pytest.param("MATCH (a:Person)-[:knows]->(b:Person) RETURN a.age, count(*) * 10 - a.age AS x ORDER BY x DESC",
                 "select a.age, count(*) * 10 - a.age as x from knows k join person a on a.nid = k.src "
                 "group by a.age order by x desc", True, id="key-inside-ordered-item"),
    # CASE: the first true condition wins, a null condition is not true, no ELSE gives NULL.
    pytest.param("MATCH (p:Person) RETURN p.name, CASE WHEN p.age > 4 THEN 'old' WHEN p.age > 1 THEN 'mid' "
                 "WHEN p.age IS NULL THEN 'unknown' END",
                 "select name, case when age > 4 then 'old' when age > 1 then 'mid' when age is null then 'unknown' "
                 "end from person", False, id="case-searched"),
    pytest.param("MATCH (p:Person) RETURN p.name, CASE p.age WHEN 5 THEN 'five' WHEN 0 THEN 'zero' ELSE 'other' END",
                 "select name, case age when 5 then 'five' when 0 then 'zero' else 'other' end from person",
                 False, id="case-simple-null-operand-takes-else"),
    pytest.param("MATCH (p:Person) RETURN CASE WHEN p.score > 1 THEN p.age ELSE p.score END AS v",
                 "select case when score > 1 then age else score end from person", False, id="case-common-type"),
    pytest.param("MATCH (p:Person) RETURN p.name, CASE WHEN p.age = 0 THEN -1 ELSE 100 / p.age END",
                 "select name, case when age = 0 then -1 else 100 // age end from person", False,
                 id="case-guards-division"),
    pytest.param("MATCH (p:Person) RETURN CASE WHEN p.age > 2 THEN 'a' ELSE 'b' END AS g, count(*), "
                 "sum(CASE WHEN p.score > 0 THEN 1 ELSE 0 END) ORDER BY g",
                 "select case when age > 2 then 'a' else 'b' end as g, count(*), "
                 "sum(case when score > 0 then 1 else 0 end) from person group by g order by g", True,
                 id="case-as-grouping-key-and-inside-sum"),
    pytest.param("MATCH (p:Person) WHERE CASE WHEN p.age IS NULL THEN false ELSE p.age % 2 = 1 END RETURN p.name",
                 "select name from person where case when age is null then false else age % 2 = 1 end", False,
                 id="case-in-where"),
]


@pytest.mark.parametrize("text,query,ordered", AGREEMENT)
def test_answers_match_duckdb(town, sql, text, query, ordered):
    got = table_rows(town.query(text))
    want = [tuple(row) for row in sql.execute(query).fetchall()]
    if ordered:
        assert got == want
    else:
        assert bag(got) == bag(want)


def test_shortest_between_two_classes_alternates(town):
    # Ann and Bob share Paris: two steps; Ann and Dee (Nice, where nobody else lives) have none.
    text = ("MATCH (a:Person {name: $a}), (b:Person {name: $b}) "
            "MATCH p = (a)-[:livesIn* SHORTEST 1..6]-(b) RETURN length(p), nodes(p)")
    one = town.query(text, params={"a": "Ann", "b": "Bob"}).to_pylist()
    assert one == [{"length(p)": 2, "nodes(p)": [0, 0, 1]}]
    assert town.query(text, params={"a": "Ann", "b": "Dee"}).num_rows == 0
    # Person 1 and City 1 share an id, never a walk of one class's id through the other.
    directed = town.query("MATCH (a:Person {name: 'Bob'}), (c:City {name: 'Lyon'}) "
                          "MATCH p = (a)-[:livesIn* SHORTEST 1..6]->(c) RETURN length(p)")
    assert directed.num_rows == 0


def test_signed_zeros_are_one_value(town):
    distinct = town.query("MATCH (p:Person) RETURN DISTINCT p.score").column(0).to_pylist()
    assert sorted((v for v in distinct if v is not None)) == [0.0, 1.5, 2.5] and None in distinct
    groups = dict(table_rows(town.query("MATCH (p:Person) WHERE p.score = 0 RETURN p.score, count(*)")))
    assert list(groups.values()) == [4]
    counted = town.query("MATCH (p:Person) RETURN count(DISTINCT p.score) AS n, collect(DISTINCT p.score) AS c")
    assert counted.column("n").to_pylist() == [3]
    assert sorted(counted.column("c").to_pylist()[0]) == [0.0, 1.5, 2.5]


def test_node_comparison_across_stores_is_null_with_a_null_side(town):
    rows = town.query("MATCH (a:Person) OPTIONAL MATCH (a)-[:livesIn]->(c:City) "
                      "RETURN a.name, a = c AS same, a <> c AS other").to_pylist()
    assert len(rows) == 8
    for row in rows:
        found = row["name"] not in ("Fay", "Gus")
        assert row["same"] == (False if found else None)
        assert row["other"] == (True if found else None)


@pytest.mark.parametrize("text,expected", [
    ("MATCH (p:Person) WHERE p.age > 1000 RETURN sum(p.age) AS s, count(*) AS n", [{"s": 0, "n": 0}]),
    ("MATCH (p:Person) WHERE p.age > 1000 RETURN sum(p.score) AS s", [{"s": 0.0}]),
    ("MATCH (p:Person) WHERE p.age IS NULL RETURN sum(p.age) AS s", [{"s": 0}]),
])
def test_sum_of_nothing_is_zero(town, text, expected):
    assert town.query(text).to_pylist() == expected


def test_float_division_follows_ieee_and_integer_division_by_zero_fails(town):
    row = town.query("RETURN 1.0 / 0.0 AS a, -1.0 / 0.0 AS b, 0.0 / 0.0 AS c, 1 / 0.0 AS d").to_pylist()[0]
    assert row["a"] == math.inf and row["b"] == -math.inf and math.isnan(row["c"]) and row["d"] == math.inf
    per_row = town.query("MATCH (p:Person) WHERE p.age = 0 RETURN p.score / p.age AS q").to_pylist()
    assert per_row == [{"q": None}]  # Fay's score is null
    with pytest.raises(VelmoraDbError) as error:
        town.query("MATCH (p:Person) RETURN 100 / p.age")
    assert error.value.code == "WN-4002"


@pytest.mark.parametrize("text,fragment", [
    ("MATCH (p:Person) RETURN CASE WHEN p.age THEN 1 END", "a WHEN condition is of type int64, not boolean"),
    ("MATCH (p:Person) RETURN CASE WHEN p.age > 1 THEN p.name ELSE 0 END", "no common type"),
])
def test_case_types_are_checked(town, text, fragment):
    with pytest.raises(VelmoraDbError) as caught:
        town.query(text)
    assert caught.value.code == "WN-3006" and fragment in str(caught.value)


def test_case_evaluates_a_value_only_where_it_is_chosen(town):
    # Division by zero in a branch no row takes, and in a condition after one that is true.
    got = town.query("MATCH (p:Person) WHERE p.age IS NOT NULL RETURN p.name AS n, "
                     "CASE WHEN p.age = 0 THEN 'zero' WHEN 10 / p.age > 2 THEN 'small' ELSE 'large' END AS k "
                     "ORDER BY n").to_pylist()
    assert got == [{"n": "Ann", "k": "large"}, {"n": "Bob", "k": "large"}, {"n": "Cid", "k": "small"},
                   {"n": "Dee", "k": "small"}, {"n": "Eve", "k": "small"}, {"n": "Fay", "k": "zero"},
                   {"n": "Hal", "k": "large"}]
    with pytest.raises(VelmoraDbError, match="WN-4002"):
        town.query("MATCH (p:Person) RETURN CASE WHEN 10 / p.age > 2 THEN 1 END")


@pytest.mark.parametrize("text,code,fragment", [
    ("MATCH (a:Person) RETURN b.name", "WN-3004", "unknown variable b"),
    ("MATCH (a:Person) RETURN a.nope", "WN-3003", "unknown property"),
    ("MATCH (a:Airport) RETURN a.name", "WN-3001", "unknown label"),
    ("MATCH (a:Person) RETURN a.name, a.age + count(*)", "WN-3008", "grouping key"),
])
def test_names_are_checked_on_every_query(town, text, code, fragment):
    with pytest.raises(VelmoraDbError) as error:
        town.query(text)
    assert error.value.code == code and fragment in str(error.value)


def test_pandas_strings_take_every_string_function(tmp_path):
    """pandas frames store their strings as large_string; the language reads them as strings."""
    pd = pytest.importorskip("pandas")
    with velmoradb.connect(tmp_path / "frames", create=True) as db:
        store = db.node_store(PREFIX + "Airport", "Airport", create=True)
        store.append(pd.DataFrame({"faa": ["ANC", "HNL", "JFK"], "name": ["Anchorage", "Honolulu", None]}))
        assert store.to_arrow().schema.field("faa").type == pa.large_string()
        table = db.query("MATCH (a:Airport) WHERE a.name CONTAINS 'o' OR a.faa STARTS WITH 'J' OR a.faa ENDS WITH 'C' "
                         "RETURN a.faa + ':' + a.name AS label, lower(a.faa) AS code ORDER BY code")
        assert table.schema.types == [pa.string(), pa.string()]
        assert table.to_pylist() == [{"label": "ANC:Anchorage", "code": "anc"},
                                     {"label": "HNL:Honolulu", "code": "hnl"},
                                     {"label": None, "code": "jfk"}]
