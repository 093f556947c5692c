"""The README's examples and the demo run as shipped; the examples and the package type-check."""

import ast
import importlib
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def readme_examples():
    return re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(encoding="utf-8"), re.S)


def run_python(code):
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_readme_tour_runs():
    output = run_python(readme_examples()[0])
    assert "'start_nid': 0, 'end_nid': 3" in output
    assert "VLM-9003: bundle directory not found: " in output


def test_readme_python_api_section_runs():
    output = run_python(readme_examples()[1])
    for expected in ("range(0, 3)", "range(3, 5)", "[{'name': 'Margaret', 'age': 33}, {'name': 'Barbara', 'age': 79}]",
                     "\n3\n", "[{'name': 'Barbara', 'age': 79}]", "{'nodes': [0, 2], 'eids': [2]}",
                     "VLM-7012 pass create=True to initialise a fresh node store"):
        assert expected in output


def test_demo_runs():
    result = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py")], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    for expected in ("characters visible at snapshot 1: 38", "hash_aggregate_count of all rows: 77",
                     "compression ratio", "shortest path Napoleon to Javert", "Valjean -(1)-> Babet",
                     "nids from pyarrow, polars, pandas, duckdb: 0-19, 20-39, 40-59, 60-76",
                     "Valjean met 36 characters", "agree with the store: True", "error VLM-7012",
                     "most connected: Valjean (36)", "characters within two meetings of Napoleon:",
                     "shortest chain Napoleon to Javert in Wend: Napoleon - Myriel - Valjean - Javert",
                     "loaded in one transaction at lsn 1; the bundle's clock is at 1",
                     "refused while meetings remain: node 'Character' rows are still referenced",
                     "Champmathieu leaves at lsn 2: 1 character and 6 meetings deleted, 76 characters remain "
                     "(still 77 at lsn 1)",
                     "Valjean moves at lsn 3: lives in Montreuil-sur-Mer (was Paris at lsn 1), still met 35 characters",
                     "chunks after compaction: 1 (4 merged away)",
                     "refused: VLM-7021: dst value \"Jean Valjean\" (row 0) matches no live node of store",
                     "Valjean met 36 characters by the store's own graph"):
        assert expected in result.stdout


# The installed package, as its users see it (py.typed and the extension modules' stubs).
@pytest.mark.parametrize("target", [["examples"], ["-p", "velmoradb"]])
def test_examples_and_package_pass_strict_type_checks(target):
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", *target], cwd=ROOT, capture_output=True,
                            text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("module", ["_velmoradb_native", "_velmoradb_ext"])
def test_stubs_describe_every_binding(module):
    imported = importlib.import_module(f"velmoradb.{module}")
    # The stubs sit in the package directory; the wheel keeps its modules in a directory per pyarrow major.
    package = pathlib.Path(importlib.import_module("velmoradb").__file__).parent
    stub = ast.parse((package / f"{module}.pyi").read_text(encoding="utf-8"))
    defined = [node.name for node in stub.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))]
    assert sorted(defined) == sorted(imported.__all__)
