"""The Wend shell, ``python -m velmoradb``: one query with ``-c``, a session from standard input
(queries over several lines, commands, errors that do not end it), and its exit codes."""

import subprocess
import sys

import pyarrow as pa
import pytest

import velmoradb
from velmoradb.__main__ import format_table


@pytest.fixture
def bundle(tmp_path):
    with velmoradb.connect(tmp_path / "db", create=True) as db:
        people = db.node_store("http://example.org/Person", "Person", create=True)
        people.append({"name": ["ann", "bob", "cid"], "age": [31, 42, 27]})
        knows = db.edge_store("http://example.org/knows", "knows", create=True)
        knows.append({"src": pa.array([0, 1], pa.uint64()), "dst": pa.array([1, 2], pa.uint64())})
        return db.path


def shell(*args, stdin=""):
    return subprocess.run([sys.executable, "-m", "velmoradb", *args], input=stdin, capture_output=True, text=True,
                          timeout=120)


def test_one_query_prints_its_table(bundle):
    done = shell(bundle, "-c", "MATCH (p:Person) WHERE p.age > 30 RETURN p.name AS name ORDER BY name")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[:4] == ["name", "----", "ann ", "bob "]
    assert lines[4].startswith("(2 rows)")


@pytest.mark.parametrize("args, code, text", [
    (["-c", "MATCH (p:Nobody) RETURN p"], 1, "WN-3001: unknown label"),
    (["-c", "MATCH (p:Person RETURN p"], 1, "WN-2002"),
])
def test_a_failed_query_prints_its_error_and_exits_nonzero(bundle, args, code, text):
    done = shell(bundle, *args)
    assert done.returncode == code
    assert text in done.stdout


def test_a_missing_bundle_is_an_error(tmp_path):
    done = shell(str(tmp_path / "nothing"))
    assert done.returncode == 1
    assert done.stderr.startswith("VLM-9003: bundle directory not found")


def test_a_session_reads_queries_over_lines_and_goes_on_after_errors(bundle):
    session = "\n".join([
        ".stores",
        "MATCH (a:Person)-[:knows]->(b:Person)",
        "RETURN a.name AS a, b.name AS b ORDER BY a;",
        "MATCH (p:Nobody) RETURN p;",
        ".explain MATCH (p:Person) RETURN count(*) AS n",
        ".bogus",
        "MATCH (p:Person) RETURN count(*) AS n",
        "",
        ".quit",
        "MATCH (p:Person) RETURN p.name AS never",
    ])
    done = shell(bundle, stdin=session)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "node stores: Person" in out and "edge stores: knows" in out
    assert "ann | bob" in out and "bob | cid" in out
    assert "WN-3001: unknown label" in out
    assert "unknown command .bogus" in out
    assert "n\n-\n3\n(1 row)" in out
    assert "never" not in out


def test_long_results_and_values_are_cut_for_the_screen():
    table = pa.table({"id": list(range(50)), "text": ["x" * 100] * 49 + [None]})
    text = format_table(table)
    lines = text.splitlines()
    assert lines[-1] == "(50 rows, 40 shown)"
    assert len(lines) == 2 + 40 + 1
    assert max(len(line) for line in lines) < 60
    assert format_table(table.slice(49)).splitlines()[2].endswith("null")
