"""A user's script that calls every public name of the package passes `mypy --strict` and runs."""

import ast
import importlib
import inspect
import pathlib
import subprocess
import sys

import velmoradb

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "tests" / "typing" / "user_script.py"
MODULES = ("velmoradb", "velmoradb.chunks", "velmoradb.dask")


def public_names():
    """Every public function and class a user calls (protocols and aliases aside), and every
    public method and property of those classes, as (qualified name, bare name)."""
    names = set()
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        for name, value in vars(module).items():
            if name.startswith("_") or not (inspect.isfunction(value) or inspect.isclass(value)):
                continue
            if not value.__module__.startswith("velmoradb") or getattr(value, "_is_protocol", False):
                continue
            names.add((f"{module_name}.{name}", name))
            if inspect.isclass(value) and value is not velmoradb.VelmoraDbError:
                for member_name, _ in inspect.getmembers(value):
                    if not member_name.startswith("_"):
                        names.add((f"{module_name}.{name}.{member_name}", member_name))
    names.update(("velmoradb.VelmoraDbError." + name, name) for name in ("code", "message", "hint"))
    names.add(("velmoradb.native", "native"))
    return names


def test_user_script_calls_every_public_name():
    tree = ast.parse(SCRIPT.read_text(encoding="utf-8"))
    used = {node.attr for node in ast.walk(tree) if isinstance(node, ast.Attribute)}
    used |= {node.id for node in ast.walk(tree) if isinstance(node, ast.Name)}
    missing = sorted(qualified for qualified, name in public_names() if name not in used)
    assert not missing, f"add these to {SCRIPT.name}: {missing}"


def test_user_script_passes_strict_type_checks_and_runs(tmp_path):
    checked = subprocess.run([sys.executable, "-m", "mypy", "--strict", str(SCRIPT)], cwd=ROOT, capture_output=True,
                             text=True, timeout=600)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    ran = subprocess.run([sys.executable, str(SCRIPT), str(tmp_path)], capture_output=True, text=True, timeout=300)
    assert ran.returncode == 0, ran.stderr
    assert "VLM-7012" in ran.stdout
