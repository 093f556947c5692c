"""The manylinux wheel that `make wheel` leaves in dist/: what it holds, what it needs, and that
it works installed into fresh environments beside pyarrow 21, 23 and 26, away from the source tree."""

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
MODULE_NAMES = ("_velmoradb_native", "_velmoradb_ext")
# The pyarrow majors the wheel serves, as tools/abi_builds.py reads them from pyproject.toml,
# and the ones a fresh environment is tried with: the oldest, one between, the newest.
sys.path.insert(0, str(ROOT / "tools"))
from abi_builds import supported_majors  # noqa: E402

MAJORS = supported_majors()
TRIED_MAJORS = sorted({MAJORS[0], (MAJORS[0] + MAJORS[-1]) // 2, MAJORS[-1]})
PYARROW_DOWNLOADS = ROOT / "build" / "abi" / "pyarrow"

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


@pytest.fixture(scope="module", params=TRIED_MAJORS, ids=lambda major: f"pyarrow{major}")
def installed(request, wheel, tmp_path_factory):
    """The interpreter of a fresh virtual environment holding the wheel with all its extras and
    a pyarrow of the given major."""
    venv = tmp_path_factory.mktemp(f"venv-pyarrow{request.param}")
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=120, env=FRESH_ENV)
    python = venv / "bin" / "python"
    result = subprocess.run([str(python), "-m", "pip", "install", "-q", f"{wheel}[all]",
                             f"pyarrow=={request.param}.*"], capture_output=True, text=True, timeout=900,
                            env=FRESH_ENV)
    assert result.returncode == 0, result.stderr
    return request.param, python


def pyarrow_library_names():
    """Every library that a supported pyarrow release ships (from the wheels make wheel built against)."""
    names = set()
    for listing in PYARROW_DOWNLOADS.glob("pa*/pyarrow/libraries.txt"):
        names |= set(listing.read_text(encoding="utf-8").split())
    return names


def test_wheel_bundles_the_codecs_and_one_build_per_pyarrow_major(unpacked):
    bundled = [path.name for path in (unpacked / "velmoradb.libs").iterdir()]
    for library in ("liblz4", "libzstd", "libisal"):
        assert any(name.startswith(library + "-") for name in bundled), (library, bundled)
    assert not any(name.startswith(("libarrow", "libparquet")) for name in bundled), bundled
    # Nothing beside the per-major builds: the package's own directory holds no module.
    assert not list((unpacked / "velmoradb").glob("*.so"))
    builds = sorted(path.name for path in (unpacked / "velmoradb" / "_abi").iterdir())
    assert builds == sorted(f"pa{major}" for major in MAJORS)
    for major in MAJORS:
        for name in MODULE_NAMES:
            module = unpacked / "velmoradb" / "_abi" / f"pa{major}" / f"{name}.abi3.so"
            rpath = subprocess.run([tool("patchelf"), "--print-rpath", str(module)], capture_output=True,
                                   text=True, check=True).stdout.strip()
            assert "$ORIGIN/../../../pyarrow" in rpath.split(":"), (module, rpath)
            needed = subprocess.run([tool("patchelf"), "--print-needed", str(module)], capture_output=True,
                                    text=True, check=True).stdout.split()
            # Each build links its own major's Arrow, and no other.
            arrow = sorted(library for library in needed if library.startswith("libarrow.so."))
            assert arrow == [f"libarrow.so.{major}00"], (module, needed)
            # The system's copies would be found first by name if a module still asked for them.
            assert not {"liblz4.so.1", "libzstd.so.1", "libisal.so.2"} & set(needed), (module, needed)
    metadata = (unpacked / f"velmoradb-{VERSION}.dist-info" / "METADATA").read_text(encoding="utf-8")
    assert "License-Expression: Apache-2.0" in metadata
    assert re.search(rf"^Requires-Dist: pyarrow<{MAJORS[-1] + 1},>={MAJORS[0]}\.0$", metadata, re.M), metadata
    for extra in ("scipy", "progress", "dask", "all"):
        assert f"Provides-Extra: {extra}\n" in metadata
    assert "Provides-Extra: test" not in metadata and "Provides-Extra: bench" not in metadata
    for python in ("3.11", "3.12", "3.13", "3.14"):
        assert f"Classifier: Programming Language :: Python :: {python}\n" in metadata
    assert "Production/Stable" not in metadata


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


def test_installed_wheel_runs_the_readme_examples_beside_each_pyarrow_major(installed, tmp_path):
    major, python = installed
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    tour, example = re.findall(r"```python\n(.*?)```", text, re.S)[:2]
    check = ("import pyarrow, velmoradb, velmoradb._velmoradb_native as n, velmoradb._velmoradb_ext as e\n"
             "import velmoradb.chunks, velmoradb.dask\n"
             "print('modules:', n.__file__, e.__file__, velmoradb.__version__, pyarrow.__version__)\n")
    result = subprocess.run([str(python), "-c", check + tour], cwd=tmp_path, env=FRESH_ENV, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    site = str(python.parent.parent)
    modules = re.search(r"^modules: (\S+) (\S+) (\S+) (\S+)$", result.stdout, re.M)
    for path in modules.group(1, 2):
        assert path.startswith(site) and f"/velmoradb/_abi/pa{major}/" in path, result.stdout
    assert modules.group(3) == VERSION
    assert modules.group(4).startswith(f"{major}."), result.stdout
    assert "'start_nid': 0, 'end_nid': 3" in result.stdout
    assert "{'nodes': [0, 2], 'eids': []}" in result.stdout
    assert "VLM-9003: bundle directory not found: " in result.stdout
    # The package's own example, with the extras' scipy, tqdm and pandas.
    result = subprocess.run([str(python), "-c", example], cwd=tmp_path, env=FRESH_ENV, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert "[{'name': 'Barbara', 'age': 79}]" in result.stdout
    assert "VLM-7012 pass create=True to initialise a fresh node store" in result.stdout
    assert "Warning" not in result.stderr, result.stderr
