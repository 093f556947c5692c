"""The package as its users meet it: the top level and its guide, docstrings everywhere, the gate
that picks the extension modules for the installed pyarrow, pickling through worker processes,
the notebook tables and the warning of progress=True without tqdm."""

import concurrent.futures
import importlib
import inspect
import multiprocessing
import os
import pathlib
import pickle
import pydoc
import re
import shutil
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pyarrow as pa
import pytest

import velmoradb
from velmoradb import _velmoradb_native as native
from velmoradb import store as store_module

PACKAGE_DIR = pathlib.Path(velmoradb.__file__).parent


# --- the top level -------------------------------------------------------------------------------


def test_top_level_holds_the_package_api_and_the_engine_under_native():
    assert velmoradb.native is native
    assert set(velmoradb.__all__) == {"connect", "Bundle", "NodeStore", "EdgeStore", "Graph", "VelmoraDbError",
                                      "native"}
    engine_names = set(native.__all__) - {"VelmoraDbError"}
    assert engine_names, "the engine module lists its functions"
    assert not engine_names & set(dir(velmoradb)), sorted(engine_names & set(dir(velmoradb)))
    assert velmoradb.VelmoraDbError is native.VelmoraDbError


def test_help_reads_as_a_short_guide_with_the_package_api_first():
    text = pydoc.render_doc(velmoradb, renderer=pydoc.plaintext)
    # The guide (the module docstring) comes before anything pydoc lists, and it names the
    # package API; no engine function appears anywhere.
    description = text.index("DESCRIPTION")
    first_listing = min(text.index(section) for section in ("PACKAGE CONTENTS", "CLASSES", "FUNCTIONS")
                        if section in text)
    guide = text[description:first_listing]
    for name in ("connect", "Bundle", "NodeStore", "EdgeStore", "Graph", "VelmoraDbError", "velmoradb.native"):
        assert name in guide, name
    for name in set(native.__all__) - {"VelmoraDbError"}:
        assert not re.search(rf"\b{name}\(", text), name


def test_the_guides_example_runs(tmp_path):
    example = textwrap.dedent(re.search(r"\n\n((?:    .*\n|\n)+)", velmoradb.__doc__).group(1))
    result = subprocess.run([sys.executable, "-c", example], cwd=tmp_path, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert "Ada" in result.stdout and "[1]" in result.stdout


def public_modules():
    yield velmoradb
    for source in sorted(PACKAGE_DIR.glob("*.py")):
        if not source.stem.startswith("_"):
            yield importlib.import_module(f"velmoradb.{source.stem}")


def undocumented(module):
    """The public functions, classes, methods and properties defined in `module` without a docstring."""
    missing = []
    for name, value in vars(module).items():
        if name.startswith("_") or getattr(value, "__module__", None) != module.__name__:
            continue
        if inspect.isfunction(value) and not inspect.getdoc(value):
            missing.append(name)
        if inspect.isclass(value):
            if not value.__doc__:
                missing.append(name)
            for klass in value.__mro__:
                if klass.__module__ != module.__name__:
                    continue
                for member_name, member in vars(klass).items():
                    if member_name.startswith("_") and member_name not in ("__init__", "__reduce__"):
                        continue
                    function = member.__func__ if isinstance(member, (classmethod, staticmethod)) else member
                    code = getattr(function.fget if isinstance(function, property) else function, "__code__", None)
                    # Methods written in the module (a dataclass's generated ones are not).
                    if code is not None and code.co_filename == module.__file__ and not function.__doc__:
                        missing.append(f"{name}.{member_name}")
    return missing


def test_every_public_name_of_the_package_has_a_docstring():
    modules = list(public_modules())
    assert {module.__name__ for module in modules} >= {"velmoradb", "velmoradb.bundle", "velmoradb.store",
                                                      "velmoradb.graph", "velmoradb.dask", "velmoradb.chunks"}
    missing = [f"{module.__name__}: {name}" for module in modules for name in undocumented(module)]
    assert not missing, missing


def test_docstring_walk_finds_what_is_missing():
    # The walk itself: a class with an undocumented method and property is reported.
    fake = type(sys)("fake_module")
    fake.__file__ = __file__

    class Documented:
        """Has a docstring."""

        def method(self):
            pass

        @property
        def value(self):
            return 1

    Documented.__module__ = fake.__name__
    fake.Documented = Documented
    assert undocumented(fake) == ["Documented.method", "Documented.value"]


# --- the gate: one build per pyarrow major --------------------------------------------------------


def package_copy(tmp_path, majors, with_modules):
    """The package's Python files in a directory of its own, with per-major build directories
    under _abi/ (holding this build's modules when `with_modules`)."""
    target = tmp_path / "site" / "velmoradb"
    shutil.copytree(PACKAGE_DIR, target, ignore=shutil.ignore_patterns("*.so", "__pycache__", "_abi"))
    bundled = PACKAGE_DIR.parent / "velmoradb.libs"  # the codecs an installed wheel carries
    if bundled.is_dir():
        shutil.copytree(bundled, target.parent / bundled.name)
    for major in majors:
        directory = target / "_abi" / f"pa{major}"
        directory.mkdir(parents=True)
        if with_modules:
            # This build's modules (and the fault injector's library where the build has one),
            # wherever they were installed.
            for library in pathlib.Path(native.__file__).parent.glob("*.so"):
                shutil.copy2(library, directory / library.name)
    return target.parent


def run_in(site, code):
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    env["PYTHONPATH"] = str(site)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120,
                          cwd=site)


def test_gate_refuses_a_pyarrow_without_a_build_and_names_the_supported_range(tmp_path):
    major = int(pa.__version__.split(".")[0])
    low, high = major + 1, major + 4
    site = package_copy(tmp_path, [low, low + 1, high], with_modules=False)
    result = run_in(site, "import velmoradb")
    assert result.returncode != 0
    assert f"ImportError: velmoradb works with pyarrow {low}.0 to {high}.x" in result.stderr, result.stderr
    assert f"pyarrow {pa.__version__} is installed" in result.stderr
    assert f'pip install "pyarrow>={low},<{high + 1}"' in result.stderr


def test_gate_loads_the_build_of_the_installed_major_under_the_modules_names(tmp_path):
    major = int(pa.__version__.split(".")[0])
    site = package_copy(tmp_path, [major - 1, major], with_modules=True)
    code = textwrap.dedent("""
        import pickle, sys
        import velmoradb, velmoradb._velmoradb_ext as ext
        from velmoradb import _velmoradb_native as native
        print(native.__file__)
        print(ext.__file__)
        print(velmoradb.native is sys.modules["velmoradb._velmoradb_native"], native.__name__)
        del sys.modules["velmoradb._velmoradb_ext"]
        import velmoradb._velmoradb_ext as again
        print(again.__file__ == ext.__file__)
        try:
            velmoradb.connect("missing")
        except velmoradb.VelmoraDbError as error:
            print(pickle.loads(pickle.dumps(error)).code)
    """)
    result = run_in(site, code)
    assert result.returncode == 0, result.stderr
    native_file, ext_file, same, reimported, code_line = result.stdout.splitlines()
    assert reimported == "True"
    for path, name in ((native_file, "_velmoradb_native"), (ext_file, "_velmoradb_ext")):
        assert pathlib.Path(path).parent == site / "velmoradb" / "_abi" / f"pa{major}", path
        assert pathlib.Path(path).name.startswith(name + ".")
    assert same == "True velmoradb._velmoradb_native"
    assert code_line == "VLM-9003"


# --- pickling through worker processes --------------------------------------------------------


@pytest.fixture
def populated(tmp_path):
    """A bundle with a node store, an edge store with endpoint classes, and a graph built from it."""
    db = velmoradb.connect(tmp_path / "db", create=True)
    people = db.node_store("http://example.org/Person", "Person", create=True)
    people.append({"name": ["Ada", "Grace", "Linus"]})
    people.append({"name": ["Margaret"]})
    knows = db.edge_store("http://example.org/knows", "knows", src_class_iri="http://example.org/Person",
                          dst_class_iri="http://example.org/Person", create=True)
    knows.append({"src": [0, 1, 0, 3], "dst": [1, 2, 2, 0]})
    graph = knows.to_graph(tmp_path / "knows.csr", num_vertices=5)
    yield db, people, knows, graph
    graph.close()


def use_in_worker(value):
    """What the worker can do with each object it received."""
    if isinstance(value, velmoradb.Bundle):
        return value.node_stores() + value.edge_stores()
    if isinstance(value, velmoradb.EdgeStore):
        return (value.to_arrow().column("dst").to_pylist(), value.src_class_iri)
    if isinstance(value, velmoradb.NodeStore):
        return value.to_arrow().column("name").to_pylist()
    return (value.neighbors(0).tolist(), value.shortest_path(1, 0, 3), value.num_edges)


def test_every_public_object_pickles_through_a_spawned_process_pool(populated):
    db, people, knows, graph = populated
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
        results = list(pool.map(use_in_worker, [db, people, knows, graph]))
    assert results == [
        ["Person", "knows"],
        ["Ada", "Grace", "Linus", "Margaret"],
        ([1, 2, 2, 0], "http://example.org/Person"),
        ([1, 2], None, 4),
    ]


def test_graph_reopens_from_its_path_and_refuses_a_changed_or_closed_file(populated, tmp_path):
    db, people, knows, graph = populated
    copy = pickle.loads(pickle.dumps(graph))
    assert copy is not graph and copy.path == graph.path
    assert np.array_equal(copy.offsets, graph.offsets) and np.array_equal(copy.eids, graph.eids)
    copy.close()
    data = pickle.dumps(graph)
    # Replaced by rename with a graph of the same shape but other edges: the checksum differs.
    velmoradb.Graph.build(tmp_path / "other.csr", 5, [0, 1, 0, 3], [2, 2, 1, 1]).close()
    os.replace(tmp_path / "other.csr", graph.path)
    with pytest.raises(velmoradb.VelmoraDbError, match="VLM-7081: CSR file changed since the graph was pickled"):
        pickle.loads(data)
    os.remove(graph.path)
    with pytest.raises(velmoradb.VelmoraDbError, match="VLM-9000: No such file"):
        pickle.loads(data)
    graph.close()
    with pytest.raises(ValueError, match="closed graph"):
        pickle.dumps(graph)


# --- notebook tables ---------------------------------------------------------------------------


def test_html_tables_show_counts_from_manifests_and_escape_every_name(tmp_path):
    db = velmoradb.connect(tmp_path / "db", create=True)
    odd = db.node_store("http://example.org/<b>&Thing", "Thing", create=True)
    odd.append(pa.table({"<i>col</i>": [1, 2, 3]}))
    odd.append(pa.table({"<i>col</i>": [4]}))
    edges = db.edge_store("http://example.org/rel", "rel", src_class_iri="http://example.org/<b>&Thing",
                          create=True)
    bundle_html = db._repr_html_()
    assert "<b>&" not in bundle_html and "&lt;b&gt;&amp;Thing" in bundle_html
    assert re.search(r"<td>Thing</td><td>http://example.org/&lt;b&gt;&amp;Thing</td><td>4</td><td>2</td>",
                     bundle_html), bundle_html
    assert "<td>rel</td><td>http://example.org/rel</td><td>0</td><td>0</td>" in bundle_html
    store_html = odd._repr_html_()
    assert "<i>col" not in store_html and "&lt;i&gt;col&lt;/i&gt;" in store_html
    assert "<th>rows</th><td>4</td>" in store_html and "<th>chunks</th><td>2</td>" in store_html
    edge_html = edges._repr_html_()
    assert "<th>source class</th><td>http://example.org/&lt;b&gt;&amp;Thing</td>" in edge_html
    assert "<th>target class</th><td>any</td>" in edge_html
    db.close()
    assert "closed" in db._repr_html_()


def test_graph_html_summarises_degrees_from_the_offsets(tmp_path):
    with velmoradb.Graph.build(tmp_path / "g.csr", 4, [0, 0, 0, 2], [1, 2, 3, 0]) as graph:
        text = graph._repr_html_()
    assert "<th>vertices</th><td>4</td>" in text and "<th>edges</th><td>4</td>" in text
    assert "<th>degree min / mean / max</th><td>0 / 1.00 / 3</td>" in text
    assert "<th>vertices without neighbours</th><td>2</td>" in text
    assert "closed" in graph._repr_html_()


# --- progress without tqdm ------------------------------------------------------------------------


def test_progress_without_tqdm_warns_once_naming_the_extra(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    monkeypatch.setattr(store_module, "_tqdm_warned", False)
    store = velmoradb.connect(tmp_path / "db", create=True).node_store("http://example.org/P", "P", create=True)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert store.append({"x": [1, 2]}, progress=True) == range(0, 2)
        assert store.append({"x": [3]}, progress=True, chunk_rows=1) == range(2, 3)
    assert [str(warning.message) for warning in caught] == [
        'progress=True shows a bar only with tqdm installed: pip install "velmoradb[progress]"']
    assert caught[0].filename == __file__


def test_only_the_gate_imports_the_extension_modules():
    import ast
    import pathlib

    package = pathlib.Path(velmoradb.__file__).parent
    importers = set()
    for source in package.glob("*.py"):
        for node in ast.walk(ast.parse(source.read_text())):
            names = []
            if isinstance(node, ast.ImportFrom):
                names = [node.module or ""] + [alias.name for alias in node.names]
            elif isinstance(node, ast.Import):
                names = [alias.name for alias in node.names]
            if any(name.split(".")[-1] in ("_velmoradb_native", "_velmoradb_ext") for name in names):
                importers.add(source.name)
    assert importers == {"_native.py"}


def test_the_two_extension_modules_bind_no_name_twice():
    from velmoradb import _velmoradb_ext as ext

    shared = {name for name in set(dir(velmoradb.native)) & set(dir(ext)) if not name.startswith("__")}
    assert shared == set()
