"""Builds the extension modules once per supported pyarrow major, for the released wheel.

Arrow C++ changes its library names (libarrow.so.2100 ... libarrow.so.2600) and its C++ ABI with
every major release, so a module compiled against one pyarrow major loads beside no other. The
wheel therefore carries one build per major, velmoradb/_abi/pa<major>/, and the package picks the
one matching the pyarrow it finds at import (velmoradb/_native.py).

The supported range is read from pyproject.toml's pyarrow dependency (">=21.0,<27" gives 21 to
26). For each major, the newest pyarrow wheel of that major is downloaded once into a cache under
the build tree and its headers and Arrow libraries unpacked; CMake builds both modules against its headers and libraries in a tree of
its own (incremental on the next run) and installs them into the stage directory that the wheel
build then packs:

    python tools/abi_builds.py build/abi              # every major of the range
    python tools/abi_builds.py build/abi --major 23   # one of them
    python tools/abi_builds.py --range                # prints "21 26"

Prints the seconds each major took.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time
import tomllib
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
# Beside each unpacked pyarrow: the names of every library its wheel ships, one a line.
LIBRARY_NAMES = "libraries.txt"


def supported_majors() -> range:
    """The pyarrow majors of pyproject.toml's dependency on pyarrow (">=LOW.x,<HIGH")."""
    dependencies = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]["dependencies"]
    for requirement in dependencies:
        match = re.fullmatch(r"pyarrow>=(\d+)(?:\.0)*,<(\d+)", requirement.replace(" ", ""))
        if match:
            return range(int(match.group(1)), int(match.group(2)))
    raise SystemExit('pyproject.toml must depend on pyarrow as "pyarrow>=LOW.0,<HIGH"')


def pyarrow_package(major: int, cache: pathlib.Path) -> pathlib.Path:
    """The package directory of the newest pyarrow wheel of `major`, unpacked (downloaded once)."""
    unpacked = cache / f"pa{major}"
    package = unpacked / "pyarrow"
    if (package / LIBRARY_NAMES).exists():
        return package
    downloads = cache / "wheels"
    downloads.mkdir(parents=True, exist_ok=True)
    subprocess.run([sys.executable, "-m", "pip", "download", "-q", "--no-deps", "--only-binary=:all:",
                    "-d", str(downloads), f"pyarrow=={major}.*"], check=True)
    wheels = sorted(downloads.glob(f"pyarrow-{major}.*.whl"))
    if not wheels:
        raise SystemExit(f"no pyarrow {major} wheel was downloaded into {downloads}")
    shutil.rmtree(unpacked, ignore_errors=True)
    with zipfile.ZipFile(wheels[-1]) as archive:
        names = archive.namelist()
        # The headers and the two libraries the modules link; of the others only the names,
        # which the wheel must leave out (LIBRARY_NAMES).
        members = [name for name in names if name.startswith("pyarrow/include/")
                   or re.fullmatch(r"pyarrow/libarrow(_compute)?\.so\.\d+", name)]
        archive.extractall(unpacked, members)
    libraries = sorted(name.removeprefix("pyarrow/") for name in names if re.fullmatch(r"pyarrow/lib[^/]*\.so[.\d]*", name))
    (package / LIBRARY_NAMES).write_text("\n".join(libraries) + "\n", encoding="utf-8")
    # What the builds need is unpacked now; the wheel itself (about 45 MB) is not kept.
    wheels[-1].unlink()
    return package


def build_major(major: int, work: pathlib.Path, jobs: int) -> None:
    package = pyarrow_package(major, work / "pyarrow")
    tree = work / "trees" / f"pa{major}"
    module_dir = f"velmoradb/_abi/pa{major}"
    cmake = pathlib.Path(sys.executable).parent / "cmake"
    subprocess.run([str(cmake), "-S", str(ROOT), "-B", str(tree), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DVELMORA_WERROR=ON", "-DVELMORA_IO_FAULTS=OFF", f"-DVELMORA_PYARROW_DIR={package}",
                    f"-DVELMORA_MODULE_DIR={module_dir}", f"-DPython_EXECUTABLE={sys.executable}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run([str(cmake), "--build", str(tree), "-j", str(jobs), "--target", "_velmoradb_native",
                    "_velmoradb_ext"], check=True)
    stage = work / "stage"
    shutil.rmtree(stage / module_dir, ignore_errors=True)
    subprocess.run([str(cmake), "--install", str(tree), "--prefix", str(stage)], check=True, stdout=subprocess.DEVNULL)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("work", nargs="?", type=pathlib.Path, help="directory for downloads, build trees and stage")
    parser.add_argument("--major", type=int, action="append", help="build only this major (repeatable)")
    parser.add_argument("--range", action="store_true", help="print the first and last supported major")
    parser.add_argument("--jobs", type=int, default=int(os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")))
    arguments = parser.parse_args()
    majors = supported_majors()
    if arguments.range:
        print(majors[0], majors[-1])
        return
    if arguments.work is None:
        parser.error("the work directory is required")
    work = arguments.work.resolve()
    for major in arguments.major or majors:
        if major not in majors:
            raise SystemExit(f"pyarrow {major} is outside the supported majors {majors[0]} to {majors[-1]}")
        started = time.monotonic()
        build_major(major, work, arguments.jobs)
        print(f"pyarrow {major}: modules built in {time.monotonic() - started:.0f} s", flush=True)
    # Stage directories of majors no longer supported would otherwise end up in the wheel.
    for stale in (work / "stage" / "velmoradb" / "_abi").glob("pa*"):
        if int(stale.name[2:]) not in majors:
            shutil.rmtree(stale)


if __name__ == "__main__":
    main()
