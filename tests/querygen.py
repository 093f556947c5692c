"""Random property graphs and random Wend queries over them, each answer checked against DuckDB
SQL over the stores' own scans, with walks and shortest walks counted over networkx graphs.

A graph is a list of writes (appends in several chunks, deletes, updates), each at the bundle's
next number; a query reads the latest state or the state after one of those writes. Queries are
syntax trees rendered twice: as Wend for `Bundle.query` and as SQL for the oracle. On a mismatch,
`shrink` drops writes, rows and query parts while the mismatch stays, and `reproducer` prints a
self-contained Python snippet.

As a script, `python tests/querygen.py --seeds N` runs N seeds and prints the counts by outcome
and by known fault, and a shrunk reproducer for every mismatch no known fault explains.
"""

from __future__ import annotations

import argparse
import copy
import math
import random
import sys
import tempfile
from collections import Counter, defaultdict
from dataclasses import dataclass, field
from typing import Any, Callable

import duckdb
import networkx as nx
import pyarrow as pa

import velmoradb
from velmoradb import VelmoraDbError

PREFIX = "http://example.org/"
NODE_PROPS = {"name": "str", "age": "int", "score": "float", "flag": "bool"}
EDGE_PROPS = {"w": "int"}
NODE_SCHEMA = pa.schema([("name", pa.string()), ("age", pa.int64()), ("score", pa.float64()), ("flag", pa.bool_())])
EDGE_SCHEMA = pa.schema([("src", pa.uint64()), ("dst", pa.uint64()), ("w", pa.int64())])
NAMES = ["ann", "bob", "cy", "dee", "Ann", "", "eve", "bo"]
SCORES = [0.0, -0.0, 1.5, -2.25, 3.0, 10.5, 0.5]
QUERIES_PER_SEED = 25
MAX_WALK_ROWS = 20_000


# ---------------------------------------------------------------------------------------------
# Graphs

@dataclass
class GraphRecipe:
    """Labels, relationship types with their endpoint labels, and the writes in order. Rows are
    named by keys of their own (a node's key within its label, an edge's within its type), so
    that dropping a row leaves every other reference meaning the same row."""
    labels: list[str]
    types: dict[str, tuple[str, str]]
    ops: list[tuple] = field(default_factory=list)


def _node_values(rng: random.Random) -> dict[str, Any]:
    return {"name": rng.choice(NAMES + [None]),
            "age": rng.choice([None, 0, rng.randint(-3, 60), rng.randint(0, 40)]),
            "score": rng.choice(SCORES + [None]),
            "flag": rng.choice([None, True, False])}


def random_graph(rng: random.Random) -> GraphRecipe:
    labels = ["Person", "City"] + (["Tag"] if rng.random() < 0.5 else [])
    types = {"knows": ("Person", "Person"), "livesIn": ("Person", "City")}
    if rng.random() < 0.5:
        types["near"] = ("City", "City")
    if "Tag" in labels:
        types["tagged"] = ("Tag", "Person")
    recipe = GraphRecipe(labels, types)
    live: dict[str, list[int]] = {label: [] for label in labels}
    next_key: Counter = Counter()
    edges_live: dict[str, list[int]] = {t: [] for t in types}

    def append_nodes(label: str, n: int) -> None:
        rows = []
        for _ in range(n):
            rows.append((next_key[label], _node_values(rng)))
            live[label].append(next_key[label])
            next_key[label] += 1
        recipe.ops.append(("nodes", label, rows))

    def append_edges(rel: str, n: int) -> None:
        src_label, dst_label = types[rel]
        if not live[src_label] or not live[dst_label]:
            return
        rows = []
        for _ in range(n):
            src = rng.choice(live[src_label])
            dst = src if src_label == dst_label and rng.random() < 0.15 else rng.choice(live[dst_label])
            w = rng.choice([None, 0, rng.randint(-2, 9)])
            rows.append((next_key[rel], src, dst, w))
            edges_live[rel].append(next_key[rel])
            next_key[rel] += 1
            if rng.random() < 0.15:  # a parallel edge
                rows.append((next_key[rel], src, dst, rng.randint(0, 5)))
                edges_live[rel].append(next_key[rel])
                next_key[rel] += 1
        recipe.ops.append(("edges", rel, rows))

    for label in labels:
        append_nodes(label, rng.randint(2, 6))
    for rel in types:
        append_edges(rel, rng.randint(1, 7))
    for _ in range(rng.randint(2, 7)):
        kind = rng.choice(["nodes", "edges", "edges", "delete_nodes", "delete_edges", "update_nodes", "update_edges"])
        if kind == "nodes":
            append_nodes(rng.choice(labels), rng.randint(1, 4))
        elif kind == "edges":
            append_edges(rng.choice(list(types)), rng.randint(1, 6))
        elif kind == "delete_nodes":
            label = rng.choice(labels)
            if len(live[label]) > 1:
                gone = rng.sample(live[label], rng.randint(1, min(2, len(live[label]) - 1)))
                live[label] = [k for k in live[label] if k not in gone]
                recipe.ops.append(("delete_nodes", label, gone))
        elif kind == "delete_edges":
            rel = rng.choice(list(types))
            if edges_live[rel]:
                gone = rng.sample(edges_live[rel], 1)
                edges_live[rel].remove(gone[0])
                recipe.ops.append(("delete_edges", rel, gone))
        elif kind == "update_nodes":
            label = rng.choice(labels)
            if live[label]:
                column = rng.choice(list(NODE_PROPS))
                keys = rng.sample(live[label], min(len(live[label]), rng.randint(1, 3)))
                recipe.ops.append(("update_nodes", label, column, [(k, _node_values(rng)[column]) for k in keys]))
        else:
            rel = rng.choice(list(types))
            if edges_live[rel]:
                keys = rng.sample(edges_live[rel], 1)
                recipe.ops.append(("update_edges", rel, "w", [(k, rng.choice([None, 0, rng.randint(-2, 9)])) for k in keys]))
    return recipe


@dataclass
class World:
    """A built graph: the bundle, the number after each write, and the Python that builds it."""
    db: velmoradb.Bundle
    recipe: GraphRecipe
    lsn_after: list[int]
    code: list[str]
    oracles: dict[int | None, Oracle] = field(default_factory=dict)

    def oracle(self, snapshot: int | None) -> Oracle:
        """The oracle over the stores at a snapshot, made once per snapshot."""
        if snapshot not in self.oracles:
            self.oracles[snapshot] = Oracle(self, snapshot)
        return self.oracles[snapshot]

    def lsn(self, snapshot: int | None) -> int | None:
        return None if snapshot is None else self.lsn_after[min(snapshot, len(self.lsn_after) - 1)]

    def close(self) -> None:
        for oracle in self.oracles.values():
            oracle.con.close()
        self.db.close()


def _nodes_table(values: list[dict[str, Any]]) -> pa.Table:
    return pa.table({c: pa.array([v[c] for v in values], NODE_SCHEMA.field(c).type) for c in NODE_PROPS},
                    schema=NODE_SCHEMA)


def build(recipe: GraphRecipe, root: str) -> World:
    """Builds the bundle. References to rows that are gone (dropped by shrinking, or deleted) are
    left out, and a write left with nothing is skipped, so any sublist of writes builds."""
    db = velmoradb.connect(root + "/db", create=True)
    code = ["import pyarrow as pa, tempfile, velmoradb",
            "db = velmoradb.connect(tempfile.mkdtemp() + '/db', create=True)"]
    stores: dict[str, Any] = {}
    used_labels = {op[1] for op in recipe.ops if op[0] == "nodes" and op[2]}
    for label in recipe.labels:
        if label in used_labels:
            stores[label] = db.node_store(PREFIX + label, label, create=True)
            code.append(f"{label.lower()} = db.node_store({PREFIX + label!r}, {label!r}, create=True)")
    for rel, (src, dst) in recipe.types.items():
        if src in stores and dst in stores:
            stores[rel] = db.edge_store(PREFIX + rel, rel, src_class_iri=PREFIX + src, dst_class_iri=PREFIX + dst,
                                        create=True)
            code.append(f"{rel.lower()} = db.edge_store({PREFIX + rel!r}, {rel!r}, src_class_iri={PREFIX + src!r}, "
                        f"dst_class_iri={PREFIX + dst!r}, create=True)")
    nid: dict[tuple[str, int], int] = {}
    eid: dict[tuple[str, int], int] = {}
    dead_edges: set[tuple[str, int]] = set()
    lsn_after = []
    for op in recipe.ops:
        kind, name = op[0], op[1]
        store = stores.get(name)
        var = name.lower()
        if store is not None:
            if kind == "nodes" and op[2]:
                values = [v for _, v in op[2]]
                ids = store.append(_nodes_table(values))
                columns = {c: [v[c] for v in values] for c in NODE_PROPS}
                schema = [(f.name, str(f.type)) for f in NODE_SCHEMA]
                code.append(f"{var}.append(pa.table({columns!r}, schema=pa.schema({schema!r})))  # {ids}")
                nid.update({(name, key): i for (key, _), i in zip(op[2], ids)})
            elif kind == "edges":
                src_label, dst_label = recipe.types[name]
                rows = [r for r in op[2] if (src_label, r[1]) in nid and (dst_label, r[2]) in nid]
                if rows:
                    table = pa.table({"src": [nid[src_label, r[1]] for r in rows],
                                      "dst": [nid[dst_label, r[2]] for r in rows],
                                      "w": [r[3] for r in rows]}, schema=EDGE_SCHEMA)
                    ids = store.append(table)
                    code.append(f"{var}.append(pa.table({table.to_pydict()!r}, "
                                f"schema=pa.schema([('src', 'uint64'), ('dst', 'uint64'), ('w', 'int64')])))  # {ids}")
                    eid.update({(name, r[0]): i for r, i in zip(rows, ids)})
            elif kind == "delete_nodes":
                ids = [nid.pop((name, k)) for k in op[2] if (name, k) in nid]
                if ids:
                    store.delete(ids, detach=True)
                    code.append(f"{var}.delete({ids}, detach=True)")
                    # detached edges are gone for the shrinker's bookkeeping too
                    for rel, (s, d) in recipe.types.items():
                        for other in recipe.ops:
                            if other[0] == "edges" and other[1] == rel:
                                for r in other[2]:
                                    if (s == name and r[1] in op[2]) or (d == name and r[2] in op[2]):
                                        dead_edges.add((rel, r[0]))
            elif kind == "delete_edges":
                ids = [eid.pop((name, k)) for k in op[2] if (name, k) in eid and (name, k) not in dead_edges]
                if ids:
                    store.delete(ids)
                    code.append(f"{var}.delete({ids})")
            elif kind in ("update_nodes", "update_edges"):
                table_ids = nid if kind == "update_nodes" else eid
                column = op[2]
                rows = [(table_ids[name, k], v) for k, v in op[3]
                        if (name, k) in table_ids and (name, k) not in dead_edges]
                if rows:
                    kind_type = NODE_SCHEMA.field(column).type if kind == "update_nodes" else pa.int64()
                    data = pa.table({column: pa.array([v for _, v in rows], kind_type)})
                    store.update([i for i, _ in rows], data)
                    code.append(f"{var}.update({[i for i, _ in rows]}, pa.table({{{column!r}: "
                                f"pa.array({[v for _, v in rows]!r}, {str(kind_type)!r})}}))")
        lsn_after.append(db.lsn)
    return World(db, recipe, lsn_after, code)


# ---------------------------------------------------------------------------------------------
# Queries: syntax trees as tuples
#
#   ("prop", var, key)  ("lit", value)  ("param", name)  ("list", [values])
#   ("bin", op, l, r)   op in + - * / %        ("cmp", op, l, r)  op in = <> < <= > >=
#   ("and"|"or"|"xor", l, r)  ("not", e)  ("isnull", e, negated)  ("in", e, list_or_param)
#   ("str", op, l, r)   op in STARTS WITH, ENDS WITH, CONTAINS
#   ("func", name, [args])  ("agg", name, arg_or_None, distinct)  ("nodecmp", op, v1, v2)
#   ("exists", Path, where_or_None)  ("len", pathvar)

@dataclass
class Node:
    var: str | None
    label: str | None
    props: list[tuple[str, tuple]] = field(default_factory=list)


@dataclass
class Rel:
    var: str | None
    type: str
    direction: str            # "out", "in", "both"
    hops: tuple[int, int] | None = None
    shortest: bool = False


@dataclass
class Path:
    nodes: list[Node]
    rels: list[Rel]
    var: str | None = None


@dataclass
class Query:
    match: list[Path]
    where: tuple | None = None
    optional: Path | None = None
    opt_where: tuple | None = None
    items: list[tuple] = field(default_factory=list)
    distinct: bool = False
    order: list[tuple[int, bool]] = field(default_factory=list)
    skip: int | None = None
    limit: int | None = None
    page_params: bool = False
    params: dict[str, Any] = field(default_factory=dict)
    snapshot: int | None = None
    invalid: str | None = None   # why the query must be refused, when it must
    plain: bool = False          # items without AS, as the one-node scan texts have them
    one_line: bool = False       # clauses on one line (a one-node scan text is read by the store scan)

    def text(self) -> str:
        return render_wend(self)


def walk(e: Any):
    """Every subexpression, patterns of EXISTS included (as their Path objects)."""
    if isinstance(e, tuple):
        yield e
        for part in e[1:]:
            yield from walk(part)
    elif isinstance(e, list):
        for part in e:
            yield from walk(part)
    elif isinstance(e, Path):
        yield e
        for n in e.nodes:
            for _, v in n.props:
                yield from walk(v)


def is_aggregate(e: tuple) -> bool:
    return any(isinstance(s, tuple) and s[0] == "agg" for s in walk(e))


def path_vars(path: Path) -> list[str]:
    return [n.var for n in path.nodes if n.var] + [r.var for r in path.rels if r.var] + ([path.var] if path.var else [])


def bound_labels(q: Query) -> dict[str, str]:
    labels = {}
    for path in q.match + ([q.optional] if q.optional else []):
        for n in path.nodes:
            if n.var and n.label:
                labels.setdefault(n.var, n.label)
    return labels


class QueryGen:
    """Random queries over a graph's labels and types, typed so that the oracle's SQL is valid."""

    def __init__(self, rng: random.Random, recipe: GraphRecipe) -> None:
        self.rng = rng
        self.recipe = recipe
        self.params: dict[str, Any] = {}

    # -- values and scalar expressions --
    def literal(self, kind: str) -> tuple:
        r = self.rng
        value = {"int": lambda: r.choice([0, 1, 2, r.randint(-3, 50)]),
                 "float": lambda: r.choice([0.0, 1.5, -2.25, 2.0, 10.5]),
                 "str": lambda: r.choice(NAMES),
                 "bool": lambda: r.choice([True, False])}[kind]()
        if r.random() < 0.2:
            name = f"p{len(self.params)}"
            self.params[name] = value
            return ("param", name, kind)
        return ("lit", value)

    def prop(self, scope: dict[str, str], kinds: tuple[str, ...]) -> tuple | None:
        choices = [(v, k) for v, what in scope.items() for k, t in (NODE_PROPS if what == "node" else
                                                                   EDGE_PROPS if what == "rel" else {}).items()
                   if t in kinds]
        if not choices:
            return None
        return ("prop",) + self.rng.choice(choices)

    def numeric(self, scope: dict[str, str], depth: int = 0) -> tuple:
        r = self.rng
        base = self.prop(scope, ("int", "float")) or self.literal("int")
        roll = r.random()
        if depth > 1 or roll < 0.5:
            return base
        if roll < 0.75:
            return ("bin", r.choice(["+", "-", "*"]), base, self.numeric(scope, depth + 1))
        if roll < 0.85:
            return ("bin", r.choice(["/", "%"]), base, ("lit", r.choice([2, 3, -4])))
        if roll < 0.92:
            return ("func", "abs", [base])
        return ("func", "coalesce", [base, self.literal("int")])

    def string(self, scope: dict[str, str]) -> tuple:
        base = self.prop(scope, ("str",)) or self.literal("str")
        roll = self.rng.random()
        if roll < 0.2:
            return ("func", self.rng.choice(["lower", "upper"]), [base])
        if roll < 0.3:
            return ("func", "coalesce", [base, self.literal("str")])
        return base

    def predicate(self, scope: dict[str, str], depth: int = 0) -> tuple:
        """A condition; EXISTS is left to the top of WHERE, the only place it runs today."""
        r = self.rng
        roll = r.random()
        if depth < 2 and roll < 0.25:
            return (r.choice(["and", "and", "or", "xor"]), self.predicate(scope, depth + 1),
                    self.predicate(scope, depth + 1))
        if depth < 2 and roll < 0.3:
            return ("not", self.predicate(scope, depth + 1))
        if roll < 0.55:
            return ("cmp", r.choice(["=", "<>", "<", "<=", ">", ">="]), self.numeric(scope), self.numeric(scope)
                    if r.random() < 0.4 else self.literal(r.choice(["int", "float"])))
        if roll < 0.63:
            return ("cmp", r.choice(["=", "<>", "<", ">="]), self.string(scope), self.literal("str"))
        if roll < 0.7:
            operand = self.prop(scope, ("int", "str", "float", "bool")) or self.numeric(scope)
            return ("isnull", operand, r.random() < 0.5)
        if roll < 0.76:
            values: list[Any] = [r.choice([0, 1, 2, r.randint(-3, 50)]) for _ in range(r.randint(1, 3))]
            if r.random() < 0.2:
                values.append(None)
            if r.random() < 0.3:
                name = f"p{len(self.params)}"
                self.params[name] = values
                return ("in", self.numeric(scope), ("param", name, "list"))
            return ("in", self.numeric(scope), ("list", values))
        if roll < 0.83:
            return ("str", r.choice(["STARTS WITH", "ENDS WITH", "CONTAINS"]), self.string(scope),
                    ("lit", r.choice(["a", "b", "", "n", "A"])))
        if roll < 0.88:
            flag = self.prop(scope, ("bool",))
            if flag:
                return flag if r.random() < 0.5 else ("cmp", "=", flag, self.literal("bool"))
        if roll < 0.92:
            divisor = self.prop(scope, ("int",))
            if divisor:
                # a division that the left side keeps from ever seeing a zero
                return ("and", ("cmp", "<>", divisor, ("lit", 0)),
                        ("cmp", ">", ("bin", "/", ("lit", 100), divisor), ("lit", r.choice([2, 5]))))
        nodes = [v for v, what in scope.items() if what == "node"]
        if roll < 0.96 and len(nodes) >= 2:
            return ("nodecmp", r.choice(["=", "<>"]), *r.sample(nodes, 2))
        return ("cmp", r.choice(["<", ">", "="]), self.numeric(scope), self.literal("int"))

    def exists(self, scope: dict[str, str]) -> tuple:
        labels = self.scope_labels
        nodes = [v for v, what in scope.items() if what == "node" and v in labels]
        anchor = self.rng.choice(nodes)
        path = self.hop_from(anchor, labels[anchor], "x", new_label=self.rng.random() < 0.6)
        if path is None:
            return ("isnull", ("prop", anchor, "age"), False)
        inner = dict(scope)
        inner["x"] = "node"
        where = None
        if self.rng.random() < 0.5:
            where = self.predicate(inner, 2)
        return ("exists", path, where)

    def hop_from(self, var: str, label: str, new: str, new_label: bool = True) -> Path | None:
        """One relationship from `var` (known to have `label`) to a new node `new`."""
        options = []
        for rel, (src, dst) in self.recipe.types.items():
            if src == label:
                options.append((rel, "out", dst))
            if dst == label:
                options.append((rel, "in", src))
            if src == dst == label:
                options.append((rel, "both", src))
        if not options:
            return None
        rel, direction, other = self.rng.choice(options)
        return Path([Node(var, None), Node(new, other if new_label else None)], [Rel(None, rel, direction)])

    # -- whole queries --
    def match_clause(self, q: Query) -> dict[str, str]:
        r = self.rng
        scope: dict[str, str] = {}
        roll = r.random()
        if roll < 0.2:  # one node
            label = r.choice(self.recipe.labels)
            q.match.append(Path([Node("a", label, self.inline(label))], []))
            scope["a"] = "node"
        elif roll < 0.35:  # variable length or shortest, alone in its MATCH
            rel = r.choice(list(self.recipe.types))
            src, dst = self.recipe.types[rel]
            direction = r.choice(["out", "in", "both"])
            shortest = r.random() < 0.35
            lo = r.choice([1, 1, 2]) if shortest else r.choice([0, 1, 1, 2])
            hi = r.randint(max(lo, 1), 3)
            a_label = src if direction == "out" else dst if direction == "in" else r.choice([src, dst])
            b_label = dst if direction == "out" else src if direction == "in" else r.choice([src, dst])
            if lo == 0 and a_label != b_label:
                lo = 1
            q.match.append(Path([Node("a", a_label, self.inline(a_label, 0.3 if not shortest else 0.6)),
                                 Node("b", b_label)], [Rel(None, rel, direction, (lo, hi), shortest)], "p"))
            scope.update(a="node", b="node", p="path")
        else:  # one or two hops, maybe a second pattern
            label = r.choice([t[0] for t in self.recipe.types.values()])
            first = Path([Node("a", label, self.inline(label))], [])
            current, labels = "a", {"a": label}
            for i, var in enumerate(["b", "c"][: r.randint(1, 2)]):
                hop = self.hop_from(current, labels[current], var)
                if hop is None:
                    break
                rel_var = f"r{i}" if r.random() < 0.5 else None
                hop.rels[0].var = rel_var
                first.nodes.append(hop.nodes[1])
                first.rels.append(hop.rels[0])
                labels[var] = hop.nodes[1].label
                scope[var] = "node"
                if rel_var:
                    scope[rel_var] = "rel"
                current = var
            q.match.append(first)
            scope["a"] = "node"
            if r.random() < 0.2:
                label = r.choice(self.recipe.labels)
                q.match.append(Path([Node("d", label, self.inline(label, 0.5))], []))
                scope["d"] = "node"
        return scope

    def inline(self, label: str, chance: float = 0.15) -> list[tuple[str, tuple]]:
        if self.rng.random() >= chance:
            return []
        key = self.rng.choice(["name", "age", "flag"])
        return [(key, self.literal(NODE_PROPS[key]))]

    def query(self, snapshots: int) -> Query:
        r = self.rng
        self.params = {}
        if r.random() < 0.08:
            return self.scan(snapshots)
        q = Query([])
        scope = self.match_clause(q)
        self.scope_labels = bound_labels(q)
        if r.random() < 0.6:
            q.where = self.predicate(scope)
        if r.random() < 0.25:  # EXISTS stands alone in WHERE, or under NOT, or joined by AND
            test = self.exists(scope)
            test = ("not", test) if r.random() < 0.4 else test
            q.where = test if q.where is None else ("and", q.where, test) if r.random() < 0.5 else ("and", test, q.where)
        if r.random() < 0.25:
            anchors = [v for v, what in scope.items() if what == "node"]
            anchor = r.choice(anchors)
            hop = self.hop_from(anchor, self.scope_labels[anchor], "o")
            if hop:
                q.optional = hop
                if r.random() < 0.6:
                    inner = dict(scope)
                    inner["o"] = "node"
                    outer_props = self.prop({v: w for v, w in scope.items() if w == "node"}, ("int", "float"))
                    own = ("prop", "o", r.choice(["age", "score"]))
                    q.opt_where = (("cmp", r.choice([">", "<", "<>"]), outer_props, self.literal("int"))
                                   if r.random() < 0.35 else
                                   ("cmp", r.choice([">", "<", "="]), own, outer_props) if r.random() < 0.5
                                   else self.predicate(inner, 1))
                scope["o"] = "node"
                self.scope_labels = bound_labels(q)
        self.returns(q, scope)
        q.params = self.params
        if r.random() < 0.3:
            q.snapshot = r.randrange(snapshots)
        if r.random() < 0.06:
            self.make_invalid(q)
        return q

    def scan(self, snapshots: int) -> Query:
        """One labelled node and plain `a.key` items: the texts answered by a store scan."""
        r = self.rng
        keys = r.sample(list(NODE_PROPS), r.randint(1, 3))
        q = Query([Path([Node("a", r.choice(self.recipe.labels))], [])], items=[("prop", "a", k) for k in keys],
                  plain=True, one_line=r.random() < 0.7)
        if r.random() < 0.4:
            q.snapshot = r.randrange(snapshots)
        if r.random() < 0.3:
            q.items.append(("prop", "b", r.choice(list(NODE_PROPS))))
            q.invalid = "unbound"
        return q

    def returns(self, q: Query, scope: dict[str, str]) -> None:
        r = self.rng
        scalar_kinds = ("int", "float", "str", "bool")
        if r.random() < 0.4:  # aggregation
            keys = []
            for _ in range(r.randint(0, 2)):
                keys.append(self.prop(scope, scalar_kinds) or self.numeric(scope))
            aggs = []
            for _ in range(r.randint(1, 3)):
                fn = r.choice(["count", "count", "sum", "avg", "min", "max", "collect"])
                if fn == "count" and r.random() < 0.4:
                    aggs.append(("agg", "count", None, False))
                    continue
                if fn == "count" and r.random() < 0.3:
                    node = r.choice([v for v, w in scope.items() if w == "node"])
                    aggs.append(("agg", "count", ("nodevar", node), r.random() < 0.3))
                    continue
                kinds = ("int", "float") if fn in ("sum", "avg") else ("int", "float", "str")
                arg = self.prop(scope, kinds) or ("lit", 1)
                aggs.append(("agg", fn, arg, fn in ("count", "collect", "sum", "min") and r.random() < 0.3))
            if keys and r.random() < 0.15:
                numeric_keys = [k for k in keys if expr_kind(k) == "int"]
                if numeric_keys:
                    aggs.append(("bin", "+", numeric_keys[0], ("agg", "count", None, False)))
            q.items = keys + aggs
        else:
            for _ in range(r.randint(1, 3)):
                roll = r.random()
                if roll < 0.5:
                    item = self.prop(scope, scalar_kinds) or self.numeric(scope)
                elif roll < 0.7:
                    item = self.numeric(scope)
                elif roll < 0.8:
                    item = self.string(scope)
                elif roll < 0.85 and "p" in scope:
                    item = ("len", "p")
                elif roll < 0.9:
                    nodes = [v for v, w in scope.items() if w == "node"]
                    item = ("nodecmp", r.choice(["=", "<>"]), *r.sample(nodes, 2)) if len(nodes) >= 2 else \
                        self.numeric(scope)
                elif roll < 0.95:
                    num = self.prop(scope, ("int", "float")) or ("lit", 1.0)
                    item = ("bin", "/", num, self.prop(scope, ("float",)) or ("lit", 0.0))
                else:
                    item = self.predicate(scope, 1)
                q.items.append(item)
            q.distinct = r.random() < 0.25
        if "p" in scope and r.random() < 0.5 and not any(is_aggregate(i) for i in q.items):
            q.items.append(("len", "p"))
        orderable = [i for i, e in enumerate(q.items) if expr_kind(e) in ("int", "str", "bool", "float")
                     and not has_float_division(e)]
        if orderable and r.random() < 0.5:
            q.order = [(i, r.random() < 0.4) for i in r.sample(orderable, r.randint(1, len(orderable)))]
        if r.random() < 0.35:
            q.limit = r.choice([0, 1, 2, 3, 5, 8])
        if r.random() < 0.15:
            q.skip = r.choice([0, 1, 2, 4])
        q.page_params = r.random() < 0.3

    def make_invalid(self, q: Query) -> None:
        r = self.rng
        kind = r.choice(["unbound", "unknown_property", "unknown_label", "aggregate_in_where", "missing_parameter"])
        if kind == "unbound":
            q.items.append(("prop", "zz", "age"))
        elif kind == "unknown_property":
            q.items.append(("prop", q.match[0].nodes[0].var, "height"))
        elif kind == "unknown_label":
            q.match.append(Path([Node("u", "Robot")], []))
        elif kind == "aggregate_in_where":
            q.where = ("cmp", ">", ("agg", "count", None, False), ("lit", 1))
        else:
            q.items.append(("param", "absent", "int"))
        q.invalid = kind


def expr_kind(e: tuple) -> str:
    tag = e[0]
    if tag == "prop":
        return {**NODE_PROPS, **EDGE_PROPS}.get(e[2], "int")
    if tag == "lit":
        v = e[1]
        return ("bool" if isinstance(v, bool) else "int" if isinstance(v, int) else "float" if isinstance(v, float)
                else "str" if isinstance(v, str) else "any")
    if tag == "param":
        return e[2]
    if tag == "bin":
        kinds = {expr_kind(e[2]), expr_kind(e[3])}
        return "float" if "float" in kinds else "int"
    if tag == "func":
        return {"lower": "str", "upper": "str"}.get(e[1], expr_kind(e[2][0]))
    if tag == "agg":
        if e[1] == "count":
            return "int"
        if e[1] == "collect":
            return "list"
        return "float" if e[1] == "avg" else expr_kind(e[2])
    if tag == "len":
        return "int"
    return "bool"


def has_float_division(e: tuple) -> bool:
    return any(isinstance(s, tuple) and s[0] == "bin" and s[1] == "/" and expr_kind(s) == "float" for s in walk(e))


# ---------------------------------------------------------------------------------------------
# Wend

def _value(v: Any) -> str:
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, str):
        return "'" + v.replace("'", "\\'") + "'"
    if isinstance(v, float):
        return repr(v)
    if isinstance(v, list):
        return "[" + ", ".join(_value(x) for x in v) + "]"
    return str(v)


def wend_expr(e: tuple) -> str:
    tag = e[0]
    if tag == "prop":
        return f"{e[1]}.{e[2]}"
    if tag == "lit":
        return _value(e[1])
    if tag == "list":
        return _value(e[1])
    if tag == "param":
        return "$" + e[1]
    if tag in ("bin", "cmp"):
        return f"({wend_expr(e[2])} {e[1]} {wend_expr(e[3])})"
    if tag in ("and", "or", "xor"):
        return f"({wend_expr(e[1])} {tag.upper()} {wend_expr(e[2])})"
    if tag == "not":
        return f"(NOT {wend_expr(e[1])})"
    if tag == "isnull":
        return f"({wend_expr(e[1])} IS {'NOT ' if e[2] else ''}NULL)"
    if tag == "in":
        return f"({wend_expr(e[1])} IN {wend_expr(e[2])})"
    if tag == "str":
        return f"({wend_expr(e[2])} {e[1]} {wend_expr(e[3])})"
    if tag == "func":
        return f"{e[1]}({', '.join(wend_expr(a) for a in e[2])})"
    if tag == "agg":
        arg = "*" if e[2] is None else wend_expr(e[2])
        return f"{e[1]}({'DISTINCT ' if e[3] else ''}{arg})"
    if tag == "nodevar":
        return e[1]
    if tag == "nodecmp":
        return f"({e[2]} {e[1]} {e[3]})"
    if tag == "len":
        return f"length({e[1]})"
    if tag == "exists":
        where = f" WHERE {wend_expr(e[2])}" if e[2] is not None else ""
        return f"EXISTS {{ MATCH {wend_path(e[1])}{where} }}"
    raise ValueError(tag)


def wend_path(path: Path) -> str:
    def node(n: Node) -> str:
        props = ""
        if n.props:
            props = " {" + ", ".join(f"{k}: {wend_expr(v)}" for k, v in n.props) + "}"
        return f"({n.var or ''}{':' + n.label if n.label else ''}{props})"
    out = node(path.nodes[0])
    for rel, n in zip(path.rels, path.nodes[1:]):
        hops = ""
        if rel.hops:
            hops = f"*{' SHORTEST ' if rel.shortest else ''}{rel.hops[0]}..{rel.hops[1]}"
        body = f"[{rel.var or ''}:{rel.type}{hops}]"
        out += {"out": f"-{body}->", "in": f"<-{body}-", "both": f"-{body}-"}[rel.direction] + node(n)
    return (f"{path.var} = " if path.var else "") + out


def render_wend(q: Query) -> str:
    lines = ["MATCH " + ", ".join(wend_path(p) for p in q.match)]
    if q.where is not None:
        lines.append("WHERE " + wend_expr(q.where))
    if q.optional is not None:
        lines.append("OPTIONAL MATCH " + wend_path(q.optional))
        if q.opt_where is not None:
            lines.append("WHERE " + wend_expr(q.opt_where))
    items = ", ".join(wend_expr(e) if q.plain else f"{wend_expr(e)} AS c{i}" for i, e in enumerate(q.items))
    lines.append(f"RETURN {'DISTINCT ' if q.distinct else ''}{items}")
    if q.order:
        lines.append("ORDER BY " + ", ".join(f"c{i}{' DESC' if desc else ''}" for i, desc in q.order))
    if q.skip is not None:
        lines.append(f"SKIP {'$skip' if q.page_params else q.skip}")
    if q.limit is not None:
        lines.append(f"LIMIT {'$limit' if q.page_params else q.limit}")
    return (" " if q.one_line else "\n").join(lines)


def query_params(q: Query) -> dict[str, Any]:
    used = {e[1] for e in _all_exprs(q) if isinstance(e, tuple) and e[0] == "param"}
    params = {k: v for k, v in q.params.items() if k in used}
    if q.page_params:
        if q.skip is not None:
            params["skip"] = q.skip
        if q.limit is not None:
            params["limit"] = q.limit
    return params


# ---------------------------------------------------------------------------------------------
# The oracle: SQL over the stores' scans, walk tables from networkx

class Oracle:
    """A DuckDB connection over one snapshot of a world's stores."""

    def __init__(self, world: World, snapshot: int | None) -> None:
        self.world = world
        self.con = duckdb.connect(config={"threads": 1})
        self.recipe = world.recipe
        lsn = world.lsn(snapshot)
        self.present: set[str] = set()
        self.edges: dict[str, list[tuple[int, int, int, Any]]] = {}
        for label in self.recipe.labels:
            if label in world.db.node_stores():
                table = world.db.node_store(PREFIX + label, label).to_arrow(snapshot_lsn=lsn)
                self.con.register(f"n_{label}", table.select(["nid", *NODE_PROPS]))
                self.present.add(label)
        for rel in self.recipe.types:
            if rel in world.db.edge_stores():
                table = world.db.edge_store(PREFIX + rel, rel).to_arrow(snapshot_lsn=lsn)
                table = table.select(["eid", "src", "dst", "w"])
                self.con.register(f"e_{rel}", table)
                self.con.execute(f"create view u_{rel} as select eid, src, dst, w from e_{rel} union all "
                                 f"select eid, dst, src, w from e_{rel} where src <> dst")
                self.edges[rel] = [tuple(r.values()) for r in table.to_pylist()]
                self.present.add(rel)
        self.walk_tables: dict[tuple, str] = {}

    def walk_table(self, rel: Rel) -> str:
        """Rows (x, y, len): one per walk of `rel.hops` steps, or one per pair with the length of
        its shortest walk within the bounds for SHORTEST."""
        key = (rel.type, rel.direction, rel.hops, rel.shortest)
        if key in self.walk_tables:
            return self.walk_tables[key]
        src_label, dst_label = self.recipe.types[rel.type]
        graph = nx.MultiDiGraph()
        for eid, src, dst, _ in self.edges.get(rel.type, []):
            u, v = (src_label, src), (dst_label, dst)
            if rel.direction in ("out", "both"):
                graph.add_edge(u, v)
            if rel.direction == "in" or (rel.direction == "both" and u != v):
                graph.add_edge(v, u)
        labels = [src_label] if rel.direction == "out" else [dst_label] if rel.direction == "in" else \
            sorted({src_label, dst_label})
        starts = [(label, nid) for label in labels if label in self.present
                  for (nid,) in self.con.execute(f"select nid from n_{label}").fetchall()]
        lo, hi = rel.hops
        rows: list[tuple[tuple, tuple, int]] = []
        for start in starts:
            if rel.shortest:
                layer, first = {start}, {}
                for depth in range(hi + 1):
                    if depth >= lo:
                        for node in layer:
                            first.setdefault(node, depth)
                    layer = {v for u in layer if u in graph for v in graph.successors(u)}
                if lo <= 1 and start in graph:  # breadth-first distances agree for every other endpoint
                    for node, d in nx.single_source_shortest_path_length(graph, start, cutoff=hi).items():
                        assert node == start or first.get(node) == d
                rows += [(start, node, d) for node, d in first.items()]
                continue
            counts = {start: 1}
            for depth in range(hi + 1):
                if depth >= lo:
                    rows += [(start, node, depth) for node, n in counts.items() for _ in range(n)]
                following: Counter = Counter()
                for node, n in counts.items():
                    if node in graph:
                        for succ in set(graph.successors(node)):
                            following[succ] += n * graph.number_of_edges(node, succ)
                counts = dict(following)
                if len(rows) > MAX_WALK_ROWS:
                    raise OverflowError("too many walks for the oracle")
        table = pa.table({"xl": [r[0][0] for r in rows], "x": pa.array([r[0][1] for r in rows], pa.uint64()),
                          "yl": [r[1][0] for r in rows], "y": pa.array([r[1][1] for r in rows], pa.uint64()),
                          "len": pa.array([r[2] for r in rows], pa.int64())},
                         schema=pa.schema([("xl", pa.string()), ("x", pa.uint64()), ("yl", pa.string()),
                                           ("y", pa.uint64()), ("len", pa.int64())]))
        name = f"walks_{len(self.walk_tables)}"
        self.con.register(name, table)
        self.walk_tables[key] = name
        return name

    # -- SQL --
    def clause(self, paths: list[Path], prefix: str, labels: dict[str, str]) -> tuple[str, list[str]]:
        """One MATCH: a SELECT with one column per variable and property, named prefix+var+'__'+key."""
        tables, conds, cols = [], [], []
        seen_nodes: dict[str, str] = {}
        fixed_rels: list[tuple[str, str]] = []
        counter = [0]

        def alias() -> str:
            counter[0] += 1
            return f"t{counter[0]}"

        def node_alias(n: Node, label: str) -> str:
            if label not in self.present:
                raise KeyError(label)
            if n.var and n.var in seen_nodes:
                return seen_nodes[n.var]
            a = alias()
            tables.append(f"n_{label} {a}")
            if n.var:
                seen_nodes[n.var] = a
                cols.append(f'{a}.nid AS "{prefix}{n.var}__nid"')
                cols.extend(f'{a}.{k} AS "{prefix}{n.var}__{k}"' for k in NODE_PROPS)
            return a

        for path in paths:
            node_labels = []
            for i, n in enumerate(path.nodes):
                label = n.label or labels.get(n.var or "")
                if label is None:
                    rel = path.rels[i - 1] if i else path.rels[0]
                    src, dst = self.recipe.types[rel.type]
                    if i:
                        label = dst if rel.direction == "out" else src if rel.direction == "in" else dst
                    else:
                        label = src if rel.direction == "out" else dst if rel.direction == "in" else src
                node_labels.append(label)
            aliases = [node_alias(n, lab) for n, lab in zip(path.nodes, node_labels)]
            for n, lab in zip(path.nodes, node_labels):
                if n.var:
                    self.var_labels.setdefault(n.var, lab)
            for i, n in enumerate(path.nodes):
                for key, value in n.props:
                    conds.append(f"{aliases[i]}.{key} = {self.expr(value, lambda v, k: '')}")
            for i, rel in enumerate(path.rels):
                left, right = aliases[i], aliases[i + 1]
                if rel.type not in self.present:
                    raise KeyError(rel.type)
                a = alias()
                if rel.hops:
                    table = self.walk_table(rel)
                    tables.append(f"{table} {a}")
                    conds += [f"{a}.x = {left}.nid", f"{a}.y = {right}.nid",
                              f"{a}.xl = '{node_labels[i]}'", f"{a}.yl = '{node_labels[i + 1]}'"]
                    if path.var:
                        cols.append(f'{a}.len AS "{prefix}{path.var}__len"')
                    continue
                src_label, dst_label = self.recipe.types[rel.type]
                direction = rel.direction
                if direction == "both" and src_label != dst_label:
                    direction = "out" if node_labels[i] == src_label else "in"
                table = f"u_{rel.type}" if direction == "both" else f"e_{rel.type}"
                tables.append(f"{table} {a}")
                s, d = (left, right) if direction != "in" else (right, left)
                conds += [f"{a}.src = {s}.nid", f"{a}.dst = {d}.nid"]
                for other_type, other in fixed_rels:
                    if other_type == rel.type:
                        conds.append(f"{a}.eid <> {other}.eid")
                fixed_rels.append((rel.type, a))
                if rel.var:
                    cols.append(f'{a}.eid AS "{prefix}{rel.var}__eid"')
                    cols.append(f'{a}.w AS "{prefix}{rel.var}__w"')
        sql = f"select {', '.join(cols) or '1 AS one'} from {', '.join(tables)}"
        if conds:
            sql += " where " + " and ".join(conds)
        return sql, list(seen_nodes)

    def expr(self, e: tuple, col: Callable[[str, str], str]) -> str:
        tag = e[0]
        x = lambda sub: self.expr(sub, col)  # noqa: E731
        if tag == "prop":
            return col(e[1], e[2])
        if tag == "lit":
            return _sql_value(e[1])
        if tag == "param":
            return _sql_value(self.params[e[1]])
        if tag == "list":
            return "(" + ", ".join(_sql_value(v) for v in e[1]) + ")"
        if tag == "bin":
            op = e[1]
            if op == "/" and expr_kind(e) == "int":
                # integer divisions by a property stand behind a `<> 0` guard that AND evaluates first
                return f"({x(e[2])} // nullif({x(e[3])}, 0))"
            if op == "/":
                return f"(({x(e[2])})::double / ({x(e[3])})::double)"
            return f"({x(e[2])} {op} {x(e[3])})"
        if tag == "cmp":
            return f"({x(e[2])} {e[1]} {x(e[3])})"
        if tag in ("and", "or"):
            return f"({x(e[1])} {tag} {x(e[2])})"
        if tag == "xor":
            a, b = x(e[1]), x(e[2])
            return f"(({a} or {b}) and not ({a} and {b}))"
        if tag == "not":
            return f"(not {x(e[1])})"
        if tag == "isnull":
            return f"({x(e[1])} is {'not ' if e[2] else ''}null)"
        if tag == "in":
            values = e[2][1] if e[2][0] == "list" else self.params[e[2][1]]
            return f"({x(e[1])} in ({', '.join(_sql_value(v) for v in values)}))"
        if tag == "str":
            fn = {"STARTS WITH": "starts_with", "ENDS WITH": "ends_with", "CONTAINS": "contains"}[e[1]]
            return f"{fn}({x(e[2])}, {x(e[3])})"
        if tag == "func":
            return f"{e[1]}({', '.join(x(a) for a in e[2])})"
        if tag == "agg":
            name, arg, distinct = e[1], e[2], e[3]
            if arg is None:
                return "count(*)"
            inner = col(arg[1], "nid") if arg[0] == "nodevar" else x(arg)
            d = "distinct " if distinct else ""
            if name == "collect":
                return f"coalesce(list({d}{inner}) filter (where {inner} is not null), [])"
            if name == "sum":
                cast = "::bigint" if expr_kind(arg) == "int" else ""
                return f"coalesce(sum({d}{inner}){cast}, 0)"
            return f"{name}({d}{inner})"
        if tag == "nodecmp":
            a, b = col(e[2], "nid"), col(e[3], "nid")
            if self.var_labels.get(e[2]) == self.var_labels.get(e[3]):
                return f"({a} {e[1]} {b})"
            return f"(case when {a} is null or {b} is null then null else {str(e[1] == '<>').lower()} end)"
        if tag == "len":
            return col(e[1], "len")
        if tag == "exists":
            return self.exists(e, col)
        raise ValueError(tag)

    def exists(self, e: tuple, outer: Callable[[str, str], str]) -> str:
        path, where = e[1], e[2]
        self.sub += 1
        prefix = f"s{self.sub}_"
        sql, node_vars = self.clause([path], prefix, self.labels)
        inner = [v for v in path_vars(path)]
        conds = [f'sq{self.sub}."{prefix}{v}__nid" = {outer(v, "nid")}' for v in node_vars if v in self.labels]
        sub = self.sub

        def col(v: str, k: str) -> str:
            if v in inner and v not in self.labels:
                return f'sq{sub}."{prefix}{v}__{k}"'
            return outer(v, k)
        if where is not None:
            conds.append(self.expr(where, col))
        return f"exists (select 1 from ({sql}) sq{sub}{' where ' + ' and '.join(conds) if conds else ''})"

    def sql(self, q: Query) -> str:
        self.params = q.params
        self.labels = bound_labels(q)
        self.var_labels = dict(self.labels)
        self.sub = 0
        plain = lambda v, k: f'"{v}__{k}"'  # noqa: E731
        base, _ = self.clause(q.match, "", self.labels)
        if q.where is not None:
            base = f"select * from ({base}) m where {self.expr(q.where, plain)}"
        if q.optional is not None:
            main_vars = set(path_vars_all(q.match))
            opt_sql, opt_nodes = self.clause([q.optional], "o_", self.labels)
            new = [v for v in opt_nodes if v not in main_vars]
            conds = [f'o."o_{v}__nid" = f."{v}__nid"' for v in opt_nodes if v in main_vars]

            def col(v: str, k: str) -> str:
                return f'o."o_{v}__{k}"' if v in new else f'f."{v}__{k}"'
            if q.opt_where is not None:
                conds.append(self.expr(q.opt_where, col))
            extra = [f'o."o_{v}__{k}" AS "{v}__{k}"' for v in new for k in ["nid", *NODE_PROPS]]
            base = (f"select f.*{''.join(', ' + c for c in extra)} from ({base}) f left join ({opt_sql}) o on "
                    + (" and ".join(conds) or "true"))
        items = [self.expr(e, plain) for e in q.items]
        select = ", ".join(f"{s} AS c{i}" for i, s in enumerate(items))
        sql = f"select {'distinct ' if q.distinct else ''}{select} from ({base}) t"
        if any(is_aggregate(e) for e in q.items):
            keys = [f"c{i}" for i, e in enumerate(q.items) if not is_aggregate(e)]
            if keys:
                sql += " group by " + ", ".join(keys)
        if q.order:
            sql += " order by " + ", ".join(f"c{i} {'desc nulls first' if desc else 'asc nulls last'}"
                                             for i, desc in q.order)
        return sql


def path_vars_all(paths: list[Path]) -> list[str]:
    return [v for p in paths for v in path_vars(p)]


def _sql_value(v: Any) -> str:
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    if isinstance(v, float):
        return f"{v!r}::double"
    if isinstance(v, list):
        return "[" + ", ".join(_sql_value(x) for x in v) + "]"
    return f"{v}::bigint"


# ---------------------------------------------------------------------------------------------
# Running and comparing

def _norm(v: Any) -> Any:
    if isinstance(v, bool) or v is None or isinstance(v, str):
        return v
    if isinstance(v, (int, float)):
        f = float(v)
        if math.isnan(f):
            return "NaN"
        if math.isinf(f):
            return f
        return float(f"{f:.9g}") + 0.0
    if isinstance(v, list):
        return tuple(sorted((_norm(x) for x in v), key=repr))
    return v


def _rows(table: pa.Table) -> list[tuple]:
    columns = [c.to_pylist() for c in table.columns]
    return [tuple(_norm(c[i]) for c in columns) for i in range(table.num_rows)]


@dataclass
class Outcome:
    status: str          # "agree", "refused", "mismatch", "skipped"
    kind: str = ""       # the mismatch's kind, which shrinking keeps
    detail: str = ""
    expected: Any = None
    got: Any = None


def expected_rows(world: World, q: Query) -> tuple[str, Any]:
    """("rows", (ordered list, order key count)) or ("error", text) by the oracle."""
    oracle = world.oracle(q.snapshot)
    try:
        sql = oracle.sql(q)
    except KeyError as missing:  # a label or type the (shrunk) graph has no store for
        return "invalid", f"no store {missing}"
    try:
        table = oracle.con.sql(sql).to_arrow_table()
    except duckdb.InvalidInputException as error:
        if "Division by zero" in str(error):
            return "error", "division by zero"
        raise
    return "rows", _rows(table)


def run_one(world: World, q: Query) -> Outcome:
    text, params = q.text(), query_params(q)
    try:
        got = world.db.query(text, params=params or None, snapshot_lsn=world.lsn(q.snapshot))
        engine_error = None
    except VelmoraDbError as error:
        got, engine_error = None, error
    except Exception as error:  # every failure must be a VelmoraDbError
        return Outcome("mismatch", f"raised:{type(error).__name__}", str(error))
    if q.invalid:
        if engine_error is not None and engine_error.code.startswith("WN-"):
            return Outcome("refused")
        return Outcome("mismatch", "accepted-invalid", f"answered a query that is invalid ({q.invalid})",
                       "an error", None if got is None else _rows(got))
    try:
        kind, want = expected_rows(world, q)
    except OverflowError:
        return Outcome("skipped")
    if kind == "invalid":
        if engine_error is not None:
            return Outcome("refused")
        return Outcome("mismatch", "accepted-invalid", want, "an error", _rows(got))
    if kind == "error":
        if engine_error is not None and engine_error.code == "WN-4002":
            return Outcome("refused")
        return Outcome("mismatch", "missing-error", "the oracle divides by zero", "WN-4002",
                       str(engine_error) if engine_error else _rows(got))
    if engine_error is not None:
        if engine_error.code == "WN-3007" and any(r.hops and r.hops[0] == 0 for p in q.match for r in p.rels):
            return Outcome("refused")  # walks start at one step: `*0..k` is refused by design
        return Outcome("mismatch", f"refused:{engine_error.code}", str(engine_error), want, None)
    problem = compare(q, want, _rows(got))
    if problem:
        return Outcome("mismatch", "rows", problem, want, _rows(got))
    return Outcome("agree")


def compare(q: Query, want: list[tuple], got: list[tuple]) -> str:
    """Why `got` is not an answer the query allows, or ''. `want` is the whole ordered answer,
    before SKIP and LIMIT."""
    skip = q.skip or 0
    end = None if q.limit is None else skip + q.limit
    window = want[skip:end]
    if len(got) != len(window):
        return f"{len(got)} rows instead of {len(window)}"
    if q.order:
        key = lambda row: tuple(row[i] for i, _ in q.order)  # noqa: E731
        if [key(r) for r in got] != [key(r) for r in window]:
            return "the order keys differ"
        # rows with keys tied across the window's edges may be any of the tied rows
        by_key_want, by_key_got = defaultdict(Counter), defaultdict(Counter)
        for r in want:
            by_key_want[key(r)][r] += 1
        for r in got:
            by_key_got[key(r)][r] += 1
        window_keys = Counter(key(r) for r in window)
        for k, rows in by_key_got.items():
            whole = by_key_want[k]
            if window_keys[k] == sum(whole.values()):
                if rows != whole:
                    return f"rows with order key {k} differ"
            elif rows - whole:
                return f"rows {list((rows - whole).elements())} are no rows of the answer"
        return ""
    if end is None and skip == 0:
        return "" if Counter(got) == Counter(want) else "the rows differ"
    extra = Counter(got) - Counter(want)
    return f"rows {list(extra.elements())} are no rows of the answer" if extra else ""


# ---------------------------------------------------------------------------------------------
# Seeds, shrinking and reproducers

def seed_cases(seed: int, queries: int = QUERIES_PER_SEED) -> tuple[GraphRecipe, list[Query]]:
    rng = random.Random(seed)
    recipe = random_graph(rng)
    gen = QueryGen(rng, recipe)
    return recipe, [gen.query(len(recipe.ops)) for _ in range(queries)]


def _query_variants(q: Query):
    """Smaller queries: one part dropped or one condition simplified."""
    def with_(**changes):
        v = copy.deepcopy(q)
        for k, val in changes.items():
            setattr(v, k, val)
        return v
    if q.snapshot is not None:
        yield with_(snapshot=None)
    if q.optional is not None:
        yield with_(optional=None, opt_where=None)
    if q.opt_where is not None:
        for sub in _smaller(q.opt_where):
            yield with_(opt_where=sub)
    if q.where is not None:
        for sub in _smaller(q.where):
            yield with_(where=sub)
    if q.skip:
        yield with_(skip=None)
    if q.distinct:
        yield with_(distinct=False)
    if q.order and q.limit is None:
        yield with_(order=[])
    for i in range(len(q.order)):
        if len(q.order) > 1:
            yield with_(order=q.order[:i] + q.order[i + 1:])
    if len(q.items) > 1:
        for i in range(len(q.items)):
            order = [(j - (j > i), d) for j, d in q.order if j != i]
            yield with_(items=q.items[:i] + q.items[i + 1:], order=order)
    if len(q.match) > 1:
        for i in range(len(q.match)):
            yield with_(match=q.match[:i] + q.match[i + 1:])
    for p, path in enumerate(q.match):
        for n, node in enumerate(path.nodes):
            if node.props:
                v = copy.deepcopy(q)
                v.match[p].nodes[n].props = []
                yield v


def _smaller(e: tuple | None):
    yield None
    if e is None:
        return
    if e[0] in ("and", "or", "xor"):
        yield e[1]
        yield e[2]
    if e[0] == "not":
        yield e[1]
    if e[0] == "exists" and e[2] is not None:
        yield ("exists", e[1], None)


def _recipe_variants(recipe: GraphRecipe):
    """Smaller graphs: a write dropped, then half or one of a write's rows dropped."""
    for i in range(len(recipe.ops)):
        yield GraphRecipe(recipe.labels, recipe.types, recipe.ops[:i] + recipe.ops[i + 1:])
    for i, op in enumerate(recipe.ops):
        rows_at = 3 if op[0].startswith("update") else 2
        rows = op[rows_at]
        if len(rows) <= 1:
            continue
        chunks = [rows[: len(rows) // 2], rows[len(rows) // 2:]] + [rows[:j] + rows[j + 1:] for j in range(len(rows))]
        for kept in chunks:
            new = list(op)
            new[rows_at] = kept
            yield GraphRecipe(recipe.labels, recipe.types, recipe.ops[:i] + [tuple(new)] + recipe.ops[i + 1:])


def shrink(recipe: GraphRecipe, q: Query, kind: str, budget: int = 250) -> tuple[GraphRecipe, Query, Outcome]:
    """Drops writes, rows and query parts while the mismatch keeps its kind."""
    tries = [0]

    def fails(s: GraphRecipe, query: Query) -> Outcome | None:
        tries[0] += 1
        with tempfile.TemporaryDirectory() as root:
            world = build(s, root)
            try:
                outcome = run_one(world, query)
            except Exception:  # the oracle cannot phrase a shrunk query: not this mismatch
                return None
            finally:
                world.close()
        return outcome if outcome.status == "mismatch" and outcome.kind == kind else None

    best = fails(recipe, q)
    assert best is not None, "the mismatch does not repeat on a fresh bundle"
    changed = True
    while changed and tries[0] < budget:
        changed = False
        for variant in _query_variants(q):
            if tries[0] >= budget:
                break
            outcome = fails(recipe, variant)
            if outcome:
                q, best, changed = variant, outcome, True
                break
        if changed:
            continue
        for variant in _recipe_variants(recipe):
            if tries[0] >= budget:
                break
            outcome = fails(variant, q)
            if outcome:
                recipe, best, changed = variant, outcome, True
                break
    return recipe, q, best


def reproducer(recipe: GraphRecipe, q: Query, outcome: Outcome) -> str:
    with tempfile.TemporaryDirectory() as root:
        world = build(recipe, root)
        code = list(world.code)
        lsn = world.lsn(q.snapshot)
        world.close()
    params = query_params(q)
    code.append(f"text = {q.text()!r}")
    code.append(f"print(db.query(text{', params=' + repr(params) if params else ''}"
                f"{', snapshot_lsn=' + str(lsn) if lsn is not None else ''}).to_pylist())")
    code.append(f"# {outcome.kind}: {outcome.detail}")
    code.append(f"# expected (rows before SKIP/LIMIT): {outcome.expected!r}")
    code.append(f"# got: {outcome.got!r}")
    return "\n".join(code)


# ---------------------------------------------------------------------------------------------
# Known faults: the table in test_query_differential_random.py names each by the shape of the
# queries it hits (a predicate over Query) and how it shows

@dataclass
class KnownFault:
    """A fault of the engine: which queries have its shape, and the mismatches it shows as (a kind,
    or a kind, "|" and a piece of the error's text)."""
    name: str
    reason: str
    shape: Callable[[Query], bool]
    shows_as: set[str]


def _all_exprs(q: Query) -> list:
    out = list(walk([q.where, q.opt_where, q.items]))
    for path in q.match + ([q.optional] if q.optional else []):
        out += list(walk(path))
    return [e for e in out if e is not None]


_TYPES: dict[str, tuple[str, str]] = {"livesIn": ("Person", "City"), "tagged": ("Tag", "Person"),
                                      "knows": ("Person", "Person"), "near": ("City", "City")}


def explaining_faults(q: Query, outcome: Outcome, table: list[KnownFault]) -> list[str]:
    """The faults of `table` whose shape the query has and that show as this mismatch does."""
    def shows_as(pattern: str) -> bool:
        kind, _, fragment = pattern.partition("|")
        return outcome.kind == kind and fragment in outcome.detail
    return [fault.name for fault in table if any(shows_as(p) for p in fault.shows_as) and fault.shape(q)]


# ---------------------------------------------------------------------------------------------
# The script

def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seeds", type=int, default=100)
    parser.add_argument("--start", type=int, default=1000)
    parser.add_argument("--queries", type=int, default=QUERIES_PER_SEED)
    parser.add_argument("--shrink-budget", type=int, default=250)
    args = parser.parse_args(argv)
    from test_query_differential_random import KNOWN_FAULTS as table
    counts: Counter = Counter()
    by_fault: Counter = Counter()
    unknown: dict[str, tuple[int, int, str]] = {}
    for seed in range(args.start, args.start + args.seeds):
        recipe, queries = seed_cases(seed, args.queries)
        with tempfile.TemporaryDirectory() as root:
            world = build(recipe, root)
            for n, q in enumerate(queries):
                try:
                    outcome = run_one(world, q)
                except Exception as error:  # the harness itself: name the case and go on
                    counts["harness-error"] += 1
                    print(f"seed {seed} query {n}: harness error {error!r}\n{q.text()}", file=sys.stderr)
                    continue
                counts[outcome.status] += 1
                if outcome.status != "mismatch":
                    continue
                faults = explaining_faults(q, outcome, table)
                if faults:
                    by_fault[" + ".join(faults), outcome.kind] += 1
                    continue
                by_fault["UNKNOWN", outcome.kind] += 1
                key = outcome.kind + ": " + outcome.detail.split(" ")[0]
                if key in unknown or len(unknown) > 40:
                    continue
                small_recipe, small_q, small = shrink(recipe, q, outcome.kind, args.shrink_budget)
                unknown[key] = (seed, n, reproducer(small_recipe, small_q, small))
            world.close()
        print(f"seed {seed}: {dict(counts)}", file=sys.stderr, flush=True)
    total = sum(counts.values())
    print(f"\n{total} queries over {args.seeds} seeds: " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
    per_class: Counter = Counter()
    for (names, kind), n in by_fault.items():
        for name in names.split(" + "):
            per_class[f"{name} [{kind}]"] += n
    print("\nmismatches by class (a mismatch whose query has the shape of several counts under each):")
    for name, n in per_class.most_common():
        print(f"  {n:6d}  {name}")
    print("\nmismatches by the exact set of classes their query's shape matches:")
    for (names, kind), n in by_fault.most_common():
        print(f"  {n:6d}  {names} [{kind}]")
    for key, (seed, n, code) in unknown.items():
        print(f"\n# --- {key} (seed {seed}, query {n}) ---\n{code}")
    return 0


if __name__ == "__main__":
    import querygen  # the module under its own name, as the test module imports it

    sys.exit(querygen.main())
