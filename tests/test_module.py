"""The module boundary: binding order, signatures, classes, argument conversion."""

import inspect
import os
import subprocess
import sys
import textwrap

import pytest

from velmoradb import _velmoradb_native as native


def test_reimport_returns_same_module(monkeypatch):
    import importlib

    again = importlib.import_module("velmoradb._velmoradb_native")
    assert again is native
    assert native.__doc__ == ""
    # Initialised anew (dropped from sys.modules), it is still the one module, bound once.
    monkeypatch.delitem(sys.modules, "velmoradb._velmoradb_native")
    assert importlib.import_module("velmoradb._velmoradb_native") is native
    assert native.__all__.count("open_bundle") == 1


SIGNATURES = [
    "open_database(path, mode=None)",
    "create_bundle(path, exist_ok=None)",
    "open_bundle(path)",
    "native_engine_version()",
    "open_node_store(bundle_path, class_iri, local_name, create=False)",
    "open_edge_store(bundle_path, property_iri, local_name, create=False)",
    "list_node_stores(bundle_path)",
    "list_edge_stores(bundle_path)",
    "scan_node_store_summary(bundle_path, class_iri, local_name)",
    "scan_edge_store_summary(bundle_path, property_iri, local_name)",
    "scan_node_store(bundle_path, class_iri, local_name, snapshot_lsn=None)",
    "scan_edge_store(bundle_path, property_iri, local_name, snapshot_lsn=None)",
    "append_node_batch(bundle_path, class_iri, local_name, ipc_stream, created_lsn=0)",
    "append_edge_batch(bundle_path, property_iri, local_name, ipc_stream, created_lsn=0)",
    "read_column_segment_info(path)",
    "decode_column_segment(path)",
    "write_column_segment_from_ipc(path, ipc_stream, codec=\"none\")",
    "build_csr(path, num_vertices, src, dst, eids=None)",
    "build_csc(path, num_vertices, src, dst, eids=None)",
    "read_csr(path)",
    "csr_neighbors(path, vertex)",
    "csr_k_hop_rows(path, seeds, min_depth, max_depth)",
    "csr_shortest_path_row(path, source, target, max_depth)",
    "csr_typed_neighbors(path, edge_type, vertex)",
    "csr_neighbor_sample_rows(path, seeds, fanout=None, replace=False)",
    "hnsw_boundary(index_name, vector_column)",
    "execute_plan(bundle_path, plan_json, snapshot_lsn=None)",
    "lower_wend_plan(text, class_iri_prefix=None)",
    "wend_diagnostic(text)",
]


def test_module_binds_every_name_in_order_with_its_signature():
    names = [signature.split("(")[0] for signature in SIGNATURES]
    assert native.__all__ == ["VelmoraDbError", "EngineHandle", *names]
    for name, signature in zip(names, SIGNATURES):
        function = getattr(native, name)
        assert function.__doc__ is None, name
        assert name + function.__text_signature__ == signature
        assert name + str(inspect.signature(function)) == signature.replace('"', "'")


def test_every_function_exposes_only_its_signature():
    for name in native.__all__[2:]:
        function = getattr(native, name)
        assert function.__doc__ is None, name
        assert function.__text_signature__ is not None, name
        inspect.signature(function)


def test_create_bundle_signature():
    signature = inspect.signature(native.create_bundle)
    assert list(signature.parameters) == ["path", "exist_ok"]
    assert signature.parameters["exist_ok"].default is None
    assert str(inspect.signature(native.native_engine_version)) == "()"


def test_error_class_layout():
    cls = native.VelmoraDbError
    assert cls.__module__ == "velmoradb_native"
    assert cls.__qualname__ == "VelmoraDbError"
    assert cls.__bases__ == (Exception,)
    assert cls.__doc__ is None
    assert native.__all__[0] == "VelmoraDbError"


def test_engine_handle_class():
    cls = native.EngineHandle
    assert cls.__name__ == "EngineHandle"
    assert cls.__module__ == "builtins"
    assert cls.__bases__ == (object,)
    assert cls.__doc__ is None
    assert native.__all__[1] == "EngineHandle"
    with pytest.raises(TypeError):
        cls()


def test_engine_errors_are_one_class(tmp_path):
    raised = []
    for _ in range(2):
        with pytest.raises(native.VelmoraDbError) as info:
            native.open_bundle(str(tmp_path / "missing"))
        raised.append(type(info.value))
        assert isinstance(info.value, Exception)
        assert info.value.args == (str(info.value),)
    assert raised[0] is raised[1] is native.VelmoraDbError


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: native.native_engine_version(1), TypeError),
        (lambda: native.native_engine_version(x=1), TypeError),
        (lambda: native.open_bundle(b"/tmp/x"), TypeError),
        (lambda: native.open_bundle(__import__("pathlib").Path("/tmp/x")), TypeError),
        (lambda: native.open_bundle(), TypeError),
        (lambda: native.open_bundle("a", "b"), TypeError),
        (lambda: native.open_bundle(path="a", other=1), TypeError),
        (lambda: native.create_bundle("a", exist_ok=1), TypeError),
        (lambda: native.open_database("a", mode=b"r"), TypeError),
    ],
)
def test_argument_errors_are_host_errors(call, error):
    with pytest.raises(error):
        call()


def test_conversion_error_names_function_and_argument():
    with pytest.raises(TypeError, match=r"open_bundle\(\) argument 'path' must be str, not bytes"):
        native.open_bundle(b"x")
    with pytest.raises(TypeError, match=r"create_bundle\(\) argument 'exist_ok' must be bool"):
        native.create_bundle("x", exist_ok=0)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: native.open_bundle(), "open_bundle() missing required argument 'path' (pos 1)"),
        (lambda: native.open_bundle("a", "b"), "open_bundle() takes at most 1 argument (2 given)"),
        (lambda: native.open_bundle(path="a", x=1), "open_bundle() takes at most 1 keyword argument (2 given)"),
        (lambda: native.open_bundle(x=1), "open_bundle() missing required argument 'path' (pos 1)"),
        (lambda: native.scan_node_store("a", "b", "c", bundle_path="d"),
         "argument for scan_node_store() given by name ('bundle_path') and position (1)"),
        (lambda: native.scan_node_store("a", "b", "c", zz=1), "'zz' is an invalid keyword argument for scan_node_store()"),
        (lambda: native.scan_node_store("a", local_name="c", zz=1),
         "scan_node_store() missing required argument 'class_iri' (pos 2)"),
        (lambda: native.append_node_batch("a", "b", "c", b"", 1, 2),
         "append_node_batch() takes at most 5 arguments (6 given)"),
    ],
)
def test_binding_errors_keep_the_hosts_wording(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def _binding_cases(parameters):
    """Argument shapes around a signature: every positional count up to one too many, alone and
    with each parameter (or an unknown name) added by keyword."""
    names = [p.name for p in parameters] + ["unknown"]
    for given in range(len(parameters) + 2):
        yield given, ()
        for name in names:
            yield given, (name,)


def _module_functions():
    from velmoradb import _velmoradb_ext as ext

    for module in (native, ext):
        for name in module.__all__:
            function = getattr(module, name)
            if callable(function) and not isinstance(function, type) and getattr(function, "__text_signature__", None):
                yield pytest.param(function, id=f"{module.__name__.rsplit('.', 1)[1]}.{name}")


@pytest.mark.parametrize("function", list(_module_functions()))
def test_binding_accepts_exactly_what_the_signature_binds(function):
    # Every value given is an object no converter takes: a call the signature binds fails in
    # conversion, naming an argument, and one it does not bind fails in binding; none reaches
    # the engine.
    signature = inspect.signature(function)
    parameters = list(signature.parameters.values())
    for given, keywords in _binding_cases(parameters):
        args = [object()] * given
        kwargs = {name: object() for name in keywords}
        if not args and not kwargs:
            continue
        try:
            signature.bind(*args, **kwargs)
            binds = True
        except TypeError:
            binds = False
        with pytest.raises(TypeError) as info:
            function(*args, **kwargs)
        converted = "() argument '" in str(info.value)
        assert converted == binds, (given, keywords, str(info.value))


def test_keyword_and_positional_calls_agree(tmp_path):
    path = str(tmp_path / "kw")
    created = native.create_bundle(path=path, exist_ok=False)
    assert native.open_bundle(path=path) == native.open_bundle(path) == created


SUB_INTERPRETER_SCRIPT = textwrap.dedent(
    """
    import importlib, sys
    try:
        import _xxsubinterpreters as interpreters  # 3.11 and 3.12
        run = interpreters.run_string
    except ImportError:
        import _interpreters as interpreters  # 3.13 on: a failure comes back as a value
        def run(interp, code):
            failure = interpreters.exec(interp, code)
            if failure is not None:
                raise RuntimeError(failure.formatted)
    name = sys.argv[1]
    path = importlib.import_module(name).__file__
    load = (
        "import importlib.machinery, importlib.util\\n"
        f"loader = importlib.machinery.ExtensionFileLoader({name!r}, {path!r})\\n"
        f"loader.exec_module(importlib.util.module_from_spec(importlib.util.spec_from_loader({name!r}, loader)))\\n"
    )
    try:
        run(interpreters.create(), load)
    except Exception as error:
        print("refused", error)
    else:
        print("accepted")
    """
)


# The extension file is loaded straight into the sub-interpreter, past the package (whose pyarrow
# import refuses a second interpreter by itself), so that the module's own check is what answers.
@pytest.mark.parametrize("name", ["velmoradb._velmoradb_native", "velmoradb._velmoradb_ext"])
def test_sub_interpreter_import_is_refused(name):
    result = subprocess.run([sys.executable, "-c", SUB_INTERPRETER_SCRIPT, name], capture_output=True, text=True,
                            check=True)
    assert result.stdout.startswith("refused"), result.stdout
    assert "ImportError" in result.stdout
    assert f"{name.rsplit('.', 1)[1]} does not support being loaded in a sub-interpreter" in result.stdout


@pytest.mark.parametrize(
    "call",
    [
        lambda root: native.create_bundle(root + "/x\0y"),
        lambda root: native.build_csr(root + "/g\0.csr", 1, [], []),
        lambda root: native.read_csr(root + "/g\0.csr"),
        lambda root: native.read_column_segment_info(root + "/s\0.col"),
    ],
)
def test_paths_with_nul_never_reach_the_file_system(tmp_path, call):
    # The system call would see the path cut short at the NUL and act on another file.
    (tmp_path / "g").write_bytes(b"")
    (tmp_path / "s").write_bytes(b"")
    with pytest.raises(native.VelmoraDbError) as info:
        call(str(tmp_path))
    assert str(info.value) == "VLM-9000: file name contained an unexpected NUL byte"
    assert sorted(os.listdir(tmp_path)) == ["g", "s"]
