"""The notebook tables, rendered by a real Jupyter kernel: what a user sees of a bundle, its
stores and a graph in a notebook's output cells."""

import html
import re

import pytest

nbformat = pytest.importorskip("nbformat")
nbclient = pytest.importorskip("nbclient")
pytest.importorskip("ipykernel")

SETUP = """
import velmoradb
db = velmoradb.connect({root!r}, create=True)
people = db.node_store("http://example.org/<Person>", "Person", create=True)
people.append({{"name": ["Ada", "Grace", "Linus"], "<age>": [36, 45, 28]}})
people.append({{"name": ["Margaret"], "<age>": [33]}})
knows = db.edge_store("http://example.org/knows", "knows", src_class_iri="http://example.org/<Person>",
                      create=True)
knows.append({{"src": [0, 1, 0], "dst": [1, 2, 2]}})
graph = knows.to_graph({graph!r}, num_vertices=4)
"""


def rendered_html(cell):
    [output] = [output for output in cell.outputs if output.output_type == "execute_result"]
    return output.data["text/html"]


def test_kernel_renders_bundle_stores_and_graph_as_escaped_tables(tmp_path):
    notebook = nbformat.v4.new_notebook()
    notebook.cells = [nbformat.v4.new_code_cell(SETUP.format(root=str(tmp_path / "db"),
                                                             graph=str(tmp_path / "knows.csr")))]
    notebook.cells += [nbformat.v4.new_code_cell(name) for name in ("db", "people", "knows", "graph")]
    nbclient.NotebookClient(notebook, timeout=120, kernel_name="python3",
                            resources={"metadata": {"path": str(tmp_path)}}).execute()
    bundle, people, knows, graph = (rendered_html(cell) for cell in notebook.cells[1:])

    # Every name that came from the user is escaped: no tag of theirs reaches the page.
    for text in (bundle, people, knows):
        assert "<Person>" not in text and "<age>" not in text
    assert re.search(r"<td>node</td><td>Person</td><td>http://example.org/&lt;Person&gt;</td><td>4</td><td>2</td>",
                     bundle), bundle
    assert "<td>edge</td><td>knows</td><td>http://example.org/knows</td><td>3</td><td>1</td>" in bundle
    assert "<th>rows</th><td>4</td>" in people and "<th>chunks</th><td>2</td>" in people
    assert "<td>&lt;age&gt;</td><td>int64</td>" in people
    assert "<th>source class</th><td>http://example.org/&lt;Person&gt;</td>" in knows
    assert "<td>src</td><td>uint64</td>" in knows
    assert "<th>vertices</th><td>4</td>" in graph and "<th>edges</th><td>3</td>" in graph
    assert "<th>degree min / mean / max</th><td>0 / 0.75 / 2</td>" in graph
    assert html.escape(str(tmp_path / "knows.csr")) in graph
