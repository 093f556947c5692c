"""Keyed node stores, lookups, rows by identifier, edges by key and endpoint checks."""

import os

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import velmoradb
from velmoradb import VelmoraDbError

PERSON = "http://example.org/Person"
CITY = "http://example.org/City"
KNOWS = "http://example.org/knows"


@pytest.fixture
def db(tmp_path):
    return velmoradb.connect(tmp_path / "keys", create=True)


def people(db, names, key="name", lsn=1):
    store = db.node_store(PERSON, "person", create=True, key=key)
    store.append({"name": names, "age": list(range(len(names)))}, created_lsn=lsn)
    return store


@pytest.mark.parametrize("values, kind", [(["ann", "bob", "cy"], "text"), ([10, -3, 2**40], "int")])
def test_lookup_maps_keys_to_nids_and_refuses_missing_ones(db, values, kind):
    store = db.node_store(PERSON, "person", create=True, key="k")
    ids = store.append({"k": values, "x": [1, 2, 3]}, created_lsn=1)
    assert store.key == "k"
    got = store.lookup([values[2], values[0], values[2]])
    assert got.dtype == np.uint64 and got.tolist() == [ids[2], ids[0], ids[2]]
    absent = "zed" if kind == "text" else 7
    with pytest.raises(VelmoraDbError, match=f"VLM-7012: key {absent!r} \\(position 1\\)"):
        store.lookup([values[1], absent])
    nullable = store.lookup([absent, values[1], None], missing="null")
    assert isinstance(nullable, pa.UInt64Array) and nullable.to_pylist() == [None, ids[1], None]


@pytest.mark.parametrize(
    "names, message",
    [
        (["dan", None], "null value null \\(row 1\\)"),
        (["dan", "eve", "dan"], "repeated value \"dan\" \\(row 2\\)"),
        (["dan", "bob"], "value already held by live nid 1: \"bob\" \\(row 1\\)"),
    ],
)
def test_appends_refuse_bad_keys_and_write_nothing(db, names, message):
    store = people(db, ["ann", "bob"])
    before = store.to_arrow()
    with pytest.raises(VelmoraDbError, match="VLM-7011: key column \"name\": " + message):
        store.append({"name": names, "age": list(range(len(names)))}, created_lsn=2)
    assert store.to_arrow().equals(before)
    assert store.lookup(["ann", "bob"]).tolist() == [0, 1]


def test_store_keeps_its_key(db):
    people(db, ["ann"])
    assert db.node_store(PERSON, "person").key == "name"
    with pytest.raises(VelmoraDbError, match="VLM-7013: .*has key \"name\", not \"age\""):
        db.node_store(PERSON, "person", key="age")
    plain = db.node_store(CITY, "city", create=True)
    plain.append({"name": ["x"]}, created_lsn=1)
    assert plain.key is None
    with pytest.raises(VelmoraDbError, match="VLM-7013: .*a key is given at creation"):
        db.node_store(CITY, "city", key="name")


def test_lookup_and_take_agree_with_pandas_and_pyarrow(db):
    rng = np.random.default_rng(7)
    store = db.node_store(PERSON, "person", create=True, key="code")
    codes = [f"c{i:05d}" for i in rng.permutation(5000)]
    for start in range(0, 5000, 1250):  # several chunks
        part = codes[start:start + 1250]
        store.append({"code": part, "score": rng.random(len(part))}, created_lsn=1)
    table = store.to_arrow()
    asked = [codes[i] for i in rng.integers(0, 5000, 800)] + ["nope"]
    expected = pd.Index(table.column("code").to_pylist()).get_indexer(asked)
    got = store.lookup(asked, missing="null")
    nids = table.column("nid").to_numpy()
    assert got.to_pylist() == [None if e < 0 else int(nids[e]) for e in expected]

    picked = rng.integers(0, 5000, 600)
    assert store.take(picked).equals(table.take(pa.array(picked)))
    assert store.take(picked, columns=["score", "nid"]).equals(table.select(["score", "nid"]).take(pa.array(picked)))
    with pytest.raises(VelmoraDbError, match="VLM-7012: nid 5000 is no visible row"):
        store.take([3, 5000])
    with pytest.raises(VelmoraDbError, match="VLM-7001: node store 'person' has no column 'height'"):
        store.take([3], columns=["height"])
    assert store.take([]).schema == table.schema and store.take(np.array([], np.uint64)).num_rows == 0


def test_projection_reads_only_the_named_columns(db):
    store = people(db, ["ann", "bob", "cy"])
    store.append({"name": ["dee"], "age": [9]}, created_lsn=5)
    full = store.to_arrow()
    assert store.to_arrow(columns=["age", "nid"]).equals(full.select(["age", "nid"]))
    assert store.scan(columns=["name"]).read_all().equals(full.select(["name"]))
    assert store.to_arrow(columns=["name"], snapshot_lsn=1).column("name").to_pylist() == ["ann", "bob", "cy"]
    assert store.read_chunk(store.chunks()[1], columns=["_created_lsn"]).column(0).to_pylist() == [5]
    with pytest.raises(VelmoraDbError, match="has no column \"height\""):
        store.to_arrow(columns=["height"])


@pytest.fixture
def social(db):
    people(db, [f"p{i}" for i in range(100)])
    db.node_store(CITY, "city", create=True, key="id").append({"id": [5, 6]}, created_lsn=1)
    return db.edge_store(KNOWS, "knows", src_class_iri=PERSON, dst_class_iri=PERSON, create=True)


def test_edges_by_key_resolve_through_the_key_index(social):
    social.append({"src": ["p3", "p0"], "dst": ["p99", "p3"], "w": [1.0, 2.0]}, created_lsn=2, by_key=True)
    table = social.to_arrow()
    assert table.column("src").to_pylist() == [3, 0] and table.column("dst").to_pylist() == [99, 3]
    assert table.column("w").to_pylist() == [1.0, 2.0]


@pytest.mark.parametrize("side", ["src", "dst"])
def test_a_dangling_key_in_a_large_input_writes_nothing(social, side):
    n = 200_000
    names = np.array([f"p{i % 100}" for i in range(n)], dtype=object)
    columns = {"src": names.copy(), "dst": names[::-1].copy()}
    columns[side][n // 2 + 17] = "ghost"
    with pytest.raises(VelmoraDbError, match=f"VLM-7021: {side} value \"ghost\" \\(row {n // 2 + 17}\\) matches no "
                                             "live node of store \"person\""):
        social.append(pa.table(columns), created_lsn=2, by_key=True)
    assert social.chunks() == []


def test_declared_classes_refuse_ids_no_live_node_has(social):
    with pytest.raises(VelmoraDbError, match="VLM-7021: dst 100 \\(row 1\\) is no live node of store \"person\""):
        social.append({"src": [1, 2, 3], "dst": pa.array([2, 100, 2**63], pa.uint64())}, created_lsn=2)
    assert social.chunks() == []
    social.append({"src": [1, 2], "dst": [2, 99]}, created_lsn=2)
    free = social.bundle.edge_store("http://example.org/any", "any", create=True)
    free.append({"src": [10**6], "dst": [7]}, created_lsn=2)  # no classes: any ids
    assert free.to_arrow().column("src").to_pylist() == [10**6]


def test_wrong_endpoint_type_points_at_by_key(social):
    with pytest.raises(VelmoraDbError, match="VLM-7021: .*by_key=True loads edges by the key values"):
        social.append({"src": ["p1"], "dst": ["p2"]}, created_lsn=2)


def test_by_key_needs_keyed_endpoint_stores(db):
    db.node_store(CITY, "city", create=True).append({"name": ["x"]}, created_lsn=1)
    roads = db.edge_store("http://example.org/road", "road", src_class_iri=CITY, dst_class_iri=CITY, create=True)
    with pytest.raises(VelmoraDbError, match="node store \"city\" has no key"):
        roads.append({"src": ["x"], "dst": ["x"]}, created_lsn=2, by_key=True)
    loose = db.edge_store("http://example.org/loose", "loose", create=True)
    with pytest.raises(VelmoraDbError, match="by_key needs the edge store to declare its src class"):
        loose.append({"src": ["x"], "dst": ["x"]}, created_lsn=2, by_key=True)


def test_index_rebuilt_after_native_appends_and_damage(db):
    store = people(db, ["ann", "bob"])
    store.lookup(["ann"])
    index = os.path.join(store.path, "_rows.idx")
    assert os.path.exists(index)
    # An append the package did not make leaves the index behind the manifest: it is extended.
    sink = pa.BufferOutputStream()
    extra = pa.table({"name": ["cy"], "age": pa.array([7], pa.int64())})
    with pa.ipc.new_stream(sink, extra.schema) as writer:
        writer.write_table(extra)
    velmoradb._velmoradb_native.append_node_batch(db.path, PERSON, "person", sink.getvalue().to_pybytes(), 1)
    assert store.lookup(["cy", "ann"]).tolist() == [2, 0]
    # A damaged file is never read as an index.
    with open(index, "r+b") as file:
        file.seek(os.path.getsize(index) // 2)
        byte = file.read(1)
        file.seek(-1, 1)
        file.write(bytes([byte[0] ^ 0xFF]))
    assert store.lookup(["bob", "cy"]).tolist() == [1, 2]
    with pytest.raises(VelmoraDbError, match="already held"):
        store.append({"name": ["cy"], "age": [1]}, created_lsn=4)


PREFIX = "http://example.org/"


@pytest.fixture
def twins(db):
    """The same people in a keyed store (Keyed) and a plain one (Plain), with knows edges among
    the keyed ones."""
    names = [f"n{i}" for i in range(300)]
    stores = [db.node_store(PREFIX + label, label, create=True, key=key) for label, key in (("Keyed", "name"),
                                                                                            ("Plain", None))]
    for start in range(0, 300, 100):
        with db.transaction():  # both stores' rows at the same numbers 1, 2, 3
            for store in stores:
                store.append({"name": names[start:start + 100], "num": list(range(start, start + 100))})
    numbered = db.node_store(PREFIX + "Numbered", "Numbered", create=True, key="num")
    numbered.append({"num": list(range(300)), "name": names}, created_lsn=3)
    edges = db.edge_store(PREFIX + "knows", "knows", create=True)
    edges.append({"src": pa.array(range(299), pa.uint64()), "dst": pa.array(range(1, 300), pa.uint64())},
                 created_lsn=3)
    return db


@pytest.mark.parametrize(
    "query, params, snapshot",
    [
        ("MATCH (v:{label} {{name: 'n150'}}) RETURN v.num", None, None),
        ("MATCH (v:{label}) WHERE v.name = $who RETURN v.num, v.name", {"who": "n7"}, None),
        ("MATCH (v:{label}) WHERE v.name = 'n250' AND v.num > 1000 RETURN v.num", None, None),
        ("MATCH (v:{label} {{name: 'n250'}}) RETURN v.num", None, 2),
        ("MATCH (v:{label} {{name: 'n150'}}) RETURN v.num", None, 2),
        ("MATCH (v:{label} {{name: 'nobody'}}) RETURN count(*) AS n", None, None),
        ("MATCH (v:{label} {{name: 'n5'}})-[:knows]->(w:Keyed) RETURN w.name", None, None),
    ],
)
def test_key_seeks_answer_as_scans(twins, query, params, snapshot):
    seek = twins.query(query.format(label="Keyed"), params=params, snapshot_lsn=snapshot, class_iri_prefix=PREFIX)
    scan = twins.query(query.format(label="Plain"), params=params, snapshot_lsn=snapshot, class_iri_prefix=PREFIX)
    assert seek.equals(scan)
    assert "KeySeek (v:Keyed) key name" in twins.explain(query.format(label="Keyed"), params=params,
                                                          class_iri_prefix=PREFIX)
    assert "KeySeek" not in twins.explain(query.format(label="Plain"), params=params, class_iri_prefix=PREFIX)


def test_integer_key_seek_and_mismatched_literal_falls_back_to_a_scan(twins):
    found = twins.query("MATCH (v:Numbered {num: 42}) RETURN v.name", class_iri_prefix=PREFIX)
    assert found.column(0).to_pylist() == ["n42"]
    assert "KeySeek" in twins.explain("MATCH (v:Numbered {num: 42}) RETURN v.name", class_iri_prefix=PREFIX)
    text = "MATCH (v:Numbered) WHERE v.num = 4.0 RETURN v.name"
    assert "KeySeek" not in twins.explain(text, class_iri_prefix=PREFIX)
    assert twins.query(text, class_iri_prefix=PREFIX).column(0).to_pylist() == ["n4"]


def test_a_deleted_key_may_be_used_again_and_lookups_see_the_past(db):
    store = people(db, ["ann", "bob", "cy"])
    assert store.lookup(["bob"]).tolist() == [1]
    store.delete([1], lsn=4)
    assert store.lookup(["bob", "cy"], missing="null").to_pylist() == [None, 2]
    with pytest.raises(VelmoraDbError, match="VLM-7012: nid 1 is no visible row"):
        store.take([1])
    again = store.append({"name": ["bob"], "age": [99]}, created_lsn=5)
    assert store.lookup(["bob"]).tolist() == [again.start]
    # The past: at 3 the first bob, at 4 none, at 5 the new one.
    assert [store.lookup(["bob"], snapshot_lsn=s, missing="null").to_pylist() for s in (3, 4, 5)] == \
        [[1], [None], [again.start]]
    assert store.take([1], snapshot_lsn=3, columns=["name", "age"]).to_pylist() == [{"name": "bob", "age": 1}]


@pytest.mark.parametrize("nids, names, message", [
    ([1], ["ann"], "key 'ann' would be held by two live nodes"),
    ([1, 2], ["dan", "dan"], "key 'dan' would be held by two live nodes"),
    ([2], [None], "key column 'name' of node 2 cannot be null"),
])
def test_an_update_that_would_break_the_key_writes_nothing(db, nids, names, message):
    store = people(db, ["ann", "bob", "cy"])
    before = store.to_arrow()
    with pytest.raises(VelmoraDbError, match=message):
        store.update(nids, {"name": pa.array(names, pa.string())})
    assert store.to_arrow().equals(before)
    assert store.lookup(["ann", "bob", "cy"]).tolist() == [0, 1, 2]


def test_an_update_of_keys_moves_them_in_the_index(db):
    store = people(db, ["ann", "bob", "cy"])
    store.update([0, 1], {"name": ["bob", "dan"]})  # ann's key goes to bob's node's old one
    assert store.lookup(["bob", "dan", "cy"]).tolist() == [0, 1, 2]
    assert store.lookup(["ann"], missing="null").to_pylist() == [None]
    assert store.lookup(["ann", "bob"], snapshot_lsn=1).tolist() == [0, 1]
    with pytest.raises(VelmoraDbError, match="already held by live nid 0"):
        store.append({"name": ["bob"], "age": [9]})


@pytest.mark.parametrize("snapshot", [3, 4, 5])
def test_key_seeks_after_a_delete_answer_as_scans(twins, snapshot):
    stores = [twins.node_store(PREFIX + label, label) for label in ("Keyed", "Plain")]
    with twins.transaction():  # lsn 4
        for store in stores:
            store.delete([7], detach=True)
    with twins.transaction():  # lsn 5
        for store in stores:
            store.append({"name": ["n7"], "num": [1007]})
    query = "MATCH (v:{label}) WHERE v.name = 'n7' RETURN v.num"
    seek = twins.query(query.format(label="Keyed"), snapshot_lsn=snapshot, class_iri_prefix=PREFIX)
    scan = twins.query(query.format(label="Plain"), snapshot_lsn=snapshot, class_iri_prefix=PREFIX)
    assert seek.equals(scan) and seek.column(0).to_pylist() == {3: [7], 4: [], 5: [1007]}[snapshot]


@pytest.mark.parametrize("ids, code", [
    ([-1], "VLM-7012"),                      # negative
    ([2**64], "VLM-7012"),                   # beyond uint64
    (pa.array([0, None], pa.int64()), None),  # a null is no id
    ([0.5], None),                           # not an integer
    ("01", None),                            # text is not a sequence of ids
])
def test_ids_are_converted_once_for_take_and_delete(db, ids, code):
    store = people(db, ["ann", "bob"])
    with pytest.raises((VelmoraDbError, TypeError, ValueError)) as caught:
        store.take(ids)
    if code is not None:
        assert caught.value.code == code
    # Deletes take the same ids and refuse the same ones, with the engine's error, nothing deleted.
    with pytest.raises(VelmoraDbError, match="VLM-9000"):
        store.delete(ids)
    assert store.to_arrow().num_rows == 2
