"""The manylinux wheel that `make wheel` leaves in dist/: what it holds, what it needs, and that
it works installed into a fresh environment, away from the source tree."""

import json
import os
import pathlib
import re
import subprocess
import sys
import tomllib
import zipfile

import pyarrow
import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
VERSION = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]["version"]
WHEELS = sorted((ROOT / "dist").glob(f"velmoradb-{VERSION}-cp311-abi3-manylinux_*_x86_64.whl"))
MODULES = ("velmoradb/_velmoradb_native.abi3.so", "velmoradb/_velmoradb_ext.abi3.so")

pytestmark = pytest.mark.skipif(not WHEELS, reason="no wheel in dist/ (make wheel builds it; make test runs it first)")


# The fresh environment sees nothing of this one: no module path (which would show pip a
# velmoradb already present), no library path, no preloaded sanitizer runtime.
FRESH_ENV = {key: value for key, value in os.environ.items()
             if key not in ("PYTHONPATH", "LD_LIBRARY_PATH", "LD_PRELOAD", "PYTHONMALLOC")}


def tool(name):
    return str(pathlib.Path(sys.executable).parent / name)


@pytest.fixture(scope="module")
def wheel():
    return max(WHEELS, key=lambda path: path.stat().st_mtime)


@pytest.fixture(scope="module")
def unpacked(wheel, tmp_path_factory):
    directory = tmp_path_factory.mktemp("unpacked")
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(directory)
    return directory


@pytest.fixture(scope="module")
def installed(wheel, tmp_path_factory):
    """The interpreter of a fresh virtual environment holding the wheel and what pip brings for it."""
    venv = tmp_path_factory.mktemp("venv")
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=120, env=FRESH_ENV)
    python = venv / "bin" / "python"
    result = subprocess.run([str(python), "-m", "pip", "install", "-q", str(wheel)], capture_output=True, text=True,
                            timeout=170, env=FRESH_ENV)
    assert result.returncode == 0, result.stderr
    return python


def pyarrow_library_names():
    return set(os.listdir(pyarrow.get_library_dirs()[0]))


def test_wheel_bundles_the_codecs_and_leaves_arrow_to_pyarrow(unpacked):
    bundled = [path.name for path in (unpacked / "velmoradb.libs").iterdir()]
    for library in ("liblz4", "libzstd", "libisal"):
        assert any(name.startswith(library + "-") for name in bundled), (library, bundled)
    assert not any(name.startswith(("libarrow", "libparquet")) for name in bundled), bundled
    for module in MODULES:
        rpath = subprocess.run([tool("patchelf"), "--print-rpath", str(unpacked / module)], capture_output=True,
                               text=True, check=True).stdout.strip()
        assert "$ORIGIN/../pyarrow" in rpath.split(":"), (module, rpath)
        needed = subprocess.run([tool("patchelf"), "--print-needed", str(unpacked / module)], capture_output=True,
                                text=True, check=True).stdout.split()
        # The system's copies would be found first by name if a module still asked for them.
        assert not {"liblz4.so.1", "libzstd.so.1", "libisal.so.2"} & set(needed), (module, needed)
    metadata = (unpacked / f"velmoradb-{VERSION}.dist-info" / "METADATA").read_text(encoding="utf-8")
    assert "License-Expression: Apache-2.0" in metadata
    assert re.search(r"^Requires-Dist: pyarrow<26\.1,>=26\.0$", metadata, re.M), metadata


def test_wheel_needs_nothing_beyond_manylinux_and_pyarrow(wheel):
    result = subprocess.run([tool("auditwheel"), "show", "--json", str(wheel)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    tag = re.search(r"-(manylinux_\d+_\d+_x86_64)\.whl$", wheel.name).group(1)
    assert report["sym_tag"] == tag
    # What would still have to go for the wheel's own tag is only what pyarrow ships.
    outside = set(report["policy_upgrades"].get(tag, {}).get("libs_to_eliminate", []))
    assert outside == set(report["external_libs"])
    assert outside and outside <= pyarrow_library_names(), outside


def test_installed_wheel_runs_the_readme_tour_outside_the_source_tree(installed, tmp_path):
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    tour = re.search(r"```python\n(.*?)```", text, re.S).group(1)
    # velmoradb.dask imports without Dask, which the fresh environment does not have.
    check = ("import velmoradb, velmoradb._velmoradb_native as n, velmoradb._velmoradb_ext as e\n"
             "import velmoradb.chunks, velmoradb.dask\n"
             "print('modules:', n.__file__, e.__file__, velmoradb.__version__)\n")
    result = subprocess.run([str(installed), "-c", check + tour], cwd=tmp_path, env=FRESH_ENV, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    site = str(installed.parent.parent)
    modules = re.search(r"^modules: (\S+) (\S+) (\S+)$", result.stdout, re.M)
    assert modules.group(1).startswith(site) and modules.group(2).startswith(site), result.stdout
    assert modules.group(3) == VERSION
    assert "'start_nid': 0, 'end_nid': 3" in result.stdout
    assert "{'nodes': [0, 2], 'eids': []}" in result.stdout
    assert "VLM-9003: bundle directory not found: " in result.stdout
