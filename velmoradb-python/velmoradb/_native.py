"""Loads the extension modules, ``velmoradb._velmoradb_native`` and ``velmoradb._velmoradb_ext``.

They link Arrow C++ from the installed pyarrow, whose library names and C++ ABI change with every
major release. The released wheel therefore carries one build of both per supported pyarrow
major, in ``_abi/pa<major>/``, and this module puts the directory of the build that matches
``pyarrow.__version__`` on the package's search path, so that every ``from . import
_velmoradb_ext`` and every pickle naming them finds them under their own names as usual. A
development build (``make build``) installs one build beside this file instead, made against
the pyarrow it was built with: the ordinary import finds it.

This is the package's one gate to the engine: the package's ``__init__`` imports it before
anything else, and every other module takes the two modules from here (``from ._native import
ext, native``), never importing them itself.
"""

from __future__ import annotations

import importlib
import pathlib
import sys

# pyarrow loads the Arrow C++ libraries that the modules link against; importing it first makes
# them resolvable even where the modules' run path is not honoured.
import pyarrow

__all__ = ["MODULES", "load", "native", "ext"]

MODULES = ("_velmoradb_native", "_velmoradb_ext")
_PACKAGE = __name__.rpartition(".")[0]
_HERE = pathlib.Path(__file__).resolve().parent


def _builds() -> dict[int, pathlib.Path]:
    """The per-major builds the wheel carries, by pyarrow major."""
    directory = _HERE / "_abi"
    if not directory.is_dir():
        return {}
    return {int(entry.name[2:]): entry for entry in directory.iterdir()
            if entry.name.startswith("pa") and entry.name[2:].isdigit()}


def load() -> None:
    """Imports both modules: the build for the installed pyarrow's major, or the development
    build beside this file. Raises ImportError naming the supported pyarrow
    releases when the installed one is not among them."""
    builds = _builds()
    if not builds:
        return  # a development build: the ordinary import system finds the modules
    version = pyarrow.__version__
    major = int(version.split(".")[0])
    directory = builds.get(major)
    if directory is None:
        low, high = min(builds), max(builds)
        raise ImportError(
            f"velmoradb works with pyarrow {low}.0 to {high}.x, and pyarrow {version} is installed: "
            f'install a supported release, e.g. pip install "pyarrow>={low},<{high + 1}"')
    # The build's directory joins the package's search path, so that the import system finds
    # both modules there under their own names, now and whenever they are imported again
    # (importlib.reload, a module dropped from sys.modules).
    package = sys.modules[_PACKAGE]
    if str(directory) not in package.__path__:
        package.__path__.append(str(directory))
    for name in MODULES:
        importlib.import_module(f"{_PACKAGE}.{name}")


load()

from . import _velmoradb_ext as ext  # noqa: E402
from . import _velmoradb_native as native  # noqa: E402
